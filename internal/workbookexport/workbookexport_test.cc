/*
 * Checks the workbook export path at three levels without a server or a database. The first tests
 * send GET requests through a mux to a handler built on fake exporters, and compare status, body
 * and headers. The next one runs the service over an in-memory repository and checks which stage
 * an error message names. The last feeds saved documents straight to the item numbering. The tests
 * are table-driven: a row holds the input and the expected outcome, and shared state such as a
 * fake's error is set before the call that reads it.
 */
#include "internal/workbookexport/workbookexport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/taipei.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/document/documenttest.h"
#include "platform/auth/acting_user.h"

namespace workbookexport {
namespace {

using base::uuid::Uuid;

// Written in lower case because expected bodies and file names are compared with it byte for byte,
// and the fakes print the parsed id rather than the text of the path.
constexpr std::string_view kId = "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";

// Answers with the operation and id it was called with, or with error when set.
class FakeExporter : public Exporter {
 public:
  // The name becomes the first word of an answer, which is how a test sees whether the general or
  // the PCCES exporter was called.
  explicit FakeExporter(std::string name) : name_(std::move(name)) {}
  base::Result<std::string> ExportDraft(const base::Context&, const Uuid&,
                                        const Uuid& id) override {
    return Answer("draft", id);
  }
  base::Result<std::string> ExportFormal(const base::Context&, const Uuid&,
                                         const Uuid& id) override {
    return Answer("formal", id);
  }
  // A default Error converts to false and means success. It is public so that a test can set it
  // after construction and before the request.
  base::Error error;

 protected:
  // Builds the text that stands in for a file: name "general" and op "draft" give "general draft "
  // followed by the id. The error is tested first, so one field makes each operation that goes
  // through here fail.
  base::Result<std::string> Answer(std::string_view op, const Uuid& id) const {
    if (error) return base::Fail(error);
    return name_ + " " + std::string(op) + " " + id.ToString();
  }

 private:
  std::string name_;
};

// Adds XML export and readiness to the plain exporter. The routing test passes it on as a
// shared_ptr to Exporter, so the handler can reach the two extra interfaces only by finding them
// on the object at run time.
class FakePCCES : public FakeExporter, public XMLExporter, public ReadinessProvider {
 public:
  FakePCCES() : FakeExporter("pcces") {}
  base::Result<std::string> ExportDraftXML(const base::Context&, const Uuid&,
                                           const Uuid& id) override {
    return Answer("draft-xml", id);
  }
  base::Result<std::string> ExportFormalXML(const base::Context&, const Uuid&,
                                            const Uuid& id) override {
    return Answer("formal-xml", id);
  }
  base::Result<ReadinessResult> ReadinessDraft(const base::Context&, const Uuid&,
                                               const Uuid&) override {
    // Readiness has a result type of its own and can't go through Answer, so the shared error is
    // checked here again.
    if (error) return base::Fail(error);
    // Issues is left unset here, which the routing test expects to see as "issues":null in the
    // JSON.
    return ReadinessResult{.Ready = true, .Sheets = {"預算總表"}};
  }
  base::Result<ReadinessResult> ReadinessFormal(const base::Context&, const Uuid&,
                                                const Uuid&) override {
    if (error) return base::Fail(error);
    // An Issues list that is present but empty must come out as [], not null. Together with the
    // draft answer this pins down both forms.
    return ReadinessResult{.Ready = false, .Sheets = {}, .Issues = std::vector<ReadinessIssue>{}};
  }
};

// Registers the handler's two entry points under the package's own pattern lists, so the tests
// follow the real routes. Handle's result tests false when a pattern was accepted; a rejected one
// is reported as a test failure.
struct Routes {
  explicit Routes(const Handler& h) {
    for (std::string_view p : kRoutes) EXPECT_FALSE(mux.Handle(p, h.serve));
    for (std::string_view p : kReadinessRoutes) EXPECT_FALSE(mux.Handle(p, h.readiness));
  }
  base::http::ServeMux mux;
};

TEST(Handler, RoutesProfilesToTheirExporters) {
  const std::string draft = "/api/v1/quote-drafts/" + std::string(kId);
  const std::string version = "/api/v1/quote-versions/" + std::string(kId);
  // The same id as kId in upper case. The row that uses it expects the lower-case form in both
  // body and file name, so echoing the path segment would fail.
  const std::string upper = "/api/v1/quote-drafts/6F2B8C1E-3D4A-4B5C-9E8F-0A1B2C3D4E5F";
  constexpr std::string_view kXlsx =
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  // What the handler gets as its PCCES exporter: a null pointer, an exporter for plain workbooks
  // only, or one that also offers XML and readiness. A profile that the given exporter can't serve
  // is expected to answer 400.
  enum class PCCES { kNone, kPlain, kFull };
  struct Case {
    std::string target;
    bool actor;
    PCCES pcces;
    int status;
    std::string body;            // the error code, or the whole body
    std::string file_name = {};  // when a file is expected
    std::string_view type = {};
  };
  const std::string file = std::string(kId);
  // Rows worth knowing before a change: %50CCES must be decoded to PCCES before it is matched,
  // while lower-case "general", a repeated profile and an additional parameter are refused. The
  // row with a malformed id and no actor expects 401, which fixes that the actor is checked before
  // the id.
  const Case kCases[] = {
      {draft + "/workbook?profile=GENERAL", true, PCCES::kNone, 200, "general draft " + file,
       "varnestra-draft-" + file + ".xlsx", kXlsx},
      {version + "/workbook?profile=GENERAL", true, PCCES::kNone, 200, "general formal " + file,
       "varnestra-version-" + file + ".xlsx", kXlsx},
      {upper + "/workbook?profile=GENERAL", true, PCCES::kNone, 200, "general draft " + file,
       "varnestra-draft-" + file + ".xlsx", kXlsx},
      {version + "/workbook?profile=%50CCES", true, PCCES::kPlain, 200, "pcces formal " + file,
       "varnestra-version-" + file + "-pcces.xlsx", kXlsx},
      {draft + "/workbook?profile=PCCES", true, PCCES::kFull, 200, "pcces draft " + file,
       "varnestra-draft-" + file + "-pcces.xlsx", kXlsx},
      {version + "/workbook?profile=PCCES_XML", true, PCCES::kFull, 200, "pcces formal-xml " + file,
       "varnestra-version-" + file + "-pcces.xml", "application/xml"},
      {draft + "/workbook?profile=PCCES_XML", true, PCCES::kFull, 200, "pcces draft-xml " + file,
       "varnestra-draft-" + file + "-pcces.xml", "application/xml"},
      {draft + "/workbook-readiness?profile=PCCES", true, PCCES::kFull, 200,
       R"({"data":{"ready":true,"sheets":["預算總表"],"issues":null}})"},
      {version + "/workbook-readiness?profile=PCCES", true, PCCES::kFull, 200,
       R"({"data":{"ready":false,"sheets":[],"issues":[]}})"},
      // Refusals, in the order the handler checks.
      {version + "/workbook?profile=GENERAL", false, PCCES::kFull, 401, "UNAUTHENTICATED"},
      {"/api/v1/quote-drafts/not-a-uuid/workbook?profile=GENERAL", false, PCCES::kFull, 401,
       "UNAUTHENTICATED"},
      {version + "/workbook-readiness?profile=PCCES", false, PCCES::kFull, 401, "UNAUTHENTICATED"},
      {version + "/workbook", true, PCCES::kFull, 400, "INVALID_REQUEST"},
      {version + "/workbook?profile=general", true, PCCES::kFull, 400, "INVALID_REQUEST"},
      {version + "/workbook?profile=", true, PCCES::kFull, 400, "INVALID_REQUEST"},
      {version + "/workbook?profile=GENERAL&profile=GENERAL", true, PCCES::kFull, 400,
       "INVALID_REQUEST"},
      {version + "/workbook?profile=GENERAL&lang=zh", true, PCCES::kFull, 400, "INVALID_REQUEST"},
      {version + "/workbook?profile=PCCES%ZZ", true, PCCES::kFull, 400, "INVALID_REQUEST"},
      {draft + "/workbook?profile=PCCES", true, PCCES::kNone, 400, "INVALID_REQUEST"},
      {draft + "/workbook?profile=PCCES_XML", true, PCCES::kNone, 400, "INVALID_REQUEST"},
      {draft + "/workbook?profile=PCCES_XML", true, PCCES::kPlain, 400, "INVALID_REQUEST"},
      {"/api/v1/quote-drafts/not-a-uuid/workbook?profile=GENERAL", true, PCCES::kFull, 400,
       "INVALID_REQUEST"},
      {"/api/v1/quote-versions/12/workbook?profile=PCCES_XML", true, PCCES::kFull, 400,
       "INVALID_REQUEST"},
      {version + "/workbook-readiness?profile=GENERAL", true, PCCES::kFull, 400, "INVALID_REQUEST"},
      {version + "/workbook-readiness", true, PCCES::kFull, 400, "INVALID_REQUEST"},
      {version + "/workbook-readiness?profile=PCCES", true, PCCES::kPlain, 400, "INVALID_REQUEST"},
      {"/api/v1/quote-versions/nope/workbook-readiness?profile=PCCES", true, PCCES::kFull, 400,
       "INVALID_REQUEST"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    // Stays null for kNone, the case of a handler without PCCES support.
    std::shared_ptr<Exporter> pcces;
    if (c.pcces == PCCES::kPlain) pcces = std::make_shared<FakeExporter>("pcces");
    if (c.pcces == PCCES::kFull) pcces = std::make_shared<FakePCCES>();
    Routes routes(NewHandlerWithPCCES(std::make_shared<FakeExporter>("general"), pcces));
    base::http::TestRequest req = base::http::NewRequest("GET", c.target);
    // A random id is enough, because the fakes ignore the actor; what the rows vary is whether the
    // context holds one.
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    routes.mux.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    // Asserted before the branches below, so refusals must forbid caching just as successful
    // answers do.
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    if (c.status >= 400) {
      EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.body + "\"}}\n");
      continue;
    }
    // An empty file name marks a readiness row, whose answer is JSON ending in a line feed. The
    // downloads below must match the exporter's bytes with nothing added.
    if (c.file_name.empty()) {
      EXPECT_EQ(rec.body(), c.body + "\n");
      EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
      continue;
    }
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(rec.header().Get("Content-Type"), c.type);
    EXPECT_EQ(rec.header().Get("Content-Disposition"), "attachment; filename=" + c.file_name);
    // The length counts the bytes of the body: "general draft " is 14 and the id 36, so that row
    // expects 50.
    EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(c.body.size()));
  }
}

// Sends each error through four targets, so the mapping to a status must be the same for
// workbooks, XML and readiness.
TEST(Handler, MapsExportErrors) {
  struct Case {
    std::string name;
    base::Error error;
    int status;
    std::string code;
  };
  // Most errors are wrapped, so the handler has to look through the chain instead of comparing the
  // outermost one. Forbidden shares 404 with not found, which keeps a caller from learning that a
  // quote exists. The last row's message must not reach the client: the expected body holds
  // nothing but the code.
  const Case kCases[] = {
      {"invalid export", base::Wrap(ErrInvalidExport, "readiness"), 422, "INVALID_EXPORT"},
      // A refused export that also names a missing quote is still a refusal.
      {"invalid export over not found",
       base::Join({base::Wrap(ErrInvalidExport, "x"), quoteaccess::ErrNotFound}), 422,
       "INVALID_EXPORT"},
      {"unauthenticated", base::Wrap(quoteaccess::ErrUnauthenticated, "view"), 401,
       "UNAUTHENTICATED"},
      {"not found", base::Wrap(quoteaccess::ErrNotFound, "load"), 404, "NOT_FOUND"},
      {"forbidden", quoteaccess::ErrForbidden, 404, "NOT_FOUND"},
      {"anything else", base::Error("decode saved varnestra: bad"), 500, "INTERNAL_ERROR"},
  };
  const std::string targets[] = {
      "/api/v1/quote-drafts/" + std::string(kId) + "/workbook?profile=GENERAL",
      "/api/v1/quote-versions/" + std::string(kId) + "/workbook?profile=PCCES",
      "/api/v1/quote-versions/" + std::string(kId) + "/workbook?profile=PCCES_XML",
      "/api/v1/quote-drafts/" + std::string(kId) + "/workbook-readiness?profile=PCCES",
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto general = std::make_shared<FakeExporter>("general");
    auto pcces = std::make_shared<FakePCCES>();
    // Both fakes get the error, because the targets are split between them: the GENERAL one
    // reaches this exporter and the PCCES ones the other.
    general->error = c.error;
    pcces->error = c.error;
    Routes routes(NewHandlerWithPCCES(general, pcces));
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      base::http::TestRequest req = base::http::NewRequest("GET", target);
      req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
      base::http::ResponseRecorder rec;
      routes.mux.ServeHTTP(rec, req);
      EXPECT_EQ(rec.code(), c.status);
      EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
      EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
    }
  }
}

// Hands out the draft and the version it was given.
class FixedRepository : public SourceRepository {
 public:
  base::Result<DraftSource> LoadDraft(const base::Context&, const Uuid&, const Uuid&) override {
    if (error) return base::Fail(error);
    return draft;
  }
  base::Result<FormalSource> LoadFormal(const base::Context&, const Uuid&, const Uuid&) override {
    if (error) return base::Fail(error);
    return formal;
  }
  // When set, it wins over the stored sources in both loads. The ids passed in are ignored, so
  // callers may use random ones.
  base::Error error;
  DraftSource draft;
  FormalSource formal;
};

TEST(Service, NamesTheStageThatFailed) {
  using varnestras::documenttest::Fixture;
  using varnestras::documenttest::Patched;
  const std::string doc = Fixture("two_lines.json");
  // The formal source needs calculation results that belong to its document, so they are computed
  // from the fixture instead of being written out by hand.
  const auto saved = varnestras::calculation::Calculate(doc);
  ASSERT_TRUE(saved.has_value() && saved->FieldErrors.empty());
  // Refers into saved, which therefore has to outlive the loop that copies from it.
  const varnestras::document::Result& r = saved->Result;
  // Both projections are expected to return this message unchanged, with no stage put in front,
  // and to keep the sentinel underneath recognisable.
  const base::Error kGone = base::Wrap(quoteaccess::ErrNotFound, "quote draft");
  struct Case {
    std::string name;
    // Applied to sources that project without error, so that a failure comes from the row's own
    // change.
    std::function<void(FixedRepository&)> change;
    std::string draft_error;  // empty: projected
    std::string formal_error;
  };
  const Case kCases[] = {
      {"as stored", [](FixedRepository&) {}, "", ""},
      {"repository error", [&](FixedRepository& f) { f.error = kGone; }, kGone.Message(),
       kGone.Message()},
      {"documents the engine refuses",
       [](FixedRepository& f) {
         // Turns a quantity into the text "x". The draft is expected to report one field error
         // from calculation, whereas the formal source, whose stored results still belong to the
         // unpatched document, is refused as invalid evidence.
         f.draft.Document = Patched(f.draft.Document, {{"/nodes/0/quantity", R"("x")"}});
         f.formal.Document = Patched(f.formal.Document, {{"/nodes/0/quantity", R"("x")"}});
       },
       "calculate draft workbook: saved document has 1 field errors",
       "project formal workbook: invalid stored formal workbook evidence"},
      {"revision and version 0",
       [](FixedRepository& f) {
         f.draft.Revision = 0;
         f.formal.Version = 0;
       },
       "project draft workbook: invalid workbook projection source metadata",
       "project formal workbook: invalid workbook projection source metadata"},
      {"stored rule of another shape",
       [](FixedRepository& f) {
         // Only the formal document changes, so the draft must still project. The mode becomes a
         // number, and the failure has to be named as one of item numbering.
         f.formal.Document = Patched(f.formal.Document, {{"/itemNumbering/mode", "1"}});
       },
       "", "derive formal item numbers: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto repository = std::make_shared<FixedRepository>();
    repository->draft = {base::uuid::NewV4(), 3, doc};
    repository->formal = {base::uuid::NewV4(),  2,          r.Document, r.ResultDocument,
                          r.CalculationVersion, r.NetTotal, r.TaxTotal, r.GrossTotal};
    c.change(*repository);
    Service service(repository, base::timeutil::FixedClock(base::Time::FromUnixSeconds(1)),
                    base::timeutil::Taipei());
    const auto draft =
        service.ProjectDraft(base::Context::Background(), base::uuid::NewV4(), Uuid());
    const auto formal =
        service.ProjectFormal(base::Context::Background(), base::uuid::NewV4(), Uuid());
    // A failed ASSERT in a lambda leaves just the lambda, so the formal result is still checked
    // when the draft one is wrong.
    const auto check = [](const base::Result<VarnestraExportProjection>& got,
                          const std::string& want) {
      if (want.empty()) {
        EXPECT_TRUE(got.has_value()) << got.error().Message();
        return;
      }
      ASSERT_FALSE(got.has_value());
      // A wanted text ending in ": " names the stage only; the rest is the decoder's.
      if (want.ends_with(": ")) {
        EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
      } else {
        EXPECT_EQ(got.error().Message(), want);
      }
    };
    check(draft, c.draft_error);
    check(formal, c.formal_error);
    // Selected by the row's name: renaming that row without changing this text would silently drop
    // the two checks.
    if (c.name == "repository error") {
      EXPECT_TRUE(base::Is(draft.error(), quoteaccess::ErrNotFound));
      EXPECT_TRUE(base::Is(formal.error(), quoteaccess::ErrNotFound));
    }
  }
}

TEST(DeriveItemNumbers, NumbersEveryNodeByTheDocumentsRule) {
  using varnestras::documenttest::Fixture;
  using varnestras::documenttest::Patched;
  // The ids are listed in document order, a parent before its children: A, then the group, then B
  // inside the group. Sorting by id would put the group first, so the comparison below also guards
  // the order.
  const std::string kA = "00000000-0000-4000-8000-000000000011";
  const std::string kGroup = "00000000-0000-4000-8000-000000000001";
  const std::string kB = "00000000-0000-4000-8000-000000000012";
  struct Case {
    std::string name;
    std::string document;
    // Left empty, it marks a row that must fail.
    std::vector<std::string> fulls;  // A, the group, B
    std::string error;               // the whole message when it fails
  };
  const std::string doc = Fixture("two_lines.json");
  // In the generated row B is the first child of the second node, hence "2.a". With source
  // fragments the group's "B" and the child's "7" are joined by the rule's separator "-" into
  // "B-7".
  const Case kCases[] = {
      {"generated", doc, {"1", "2", "2.a"}, ""},
      {"source fragments",
       Patched(doc, {{"/itemNumbering", R"({"mode":"SOURCE_PRESERVED","separator":"-"})"},
                     {"/nodes/0/sourceFragment", R"("A")"},
                     {"/nodes/1/sourceFragment", R"("B")"},
                     {"/nodes/1/children/0/sourceFragment", R"("7")"}}),
       {"A", "B", "B-7"},
       ""},
      {"null rule",
       Patched(doc, {{"/itemNumbering", "null"}}),
       {},
       "saved varnestra requires item numbering"},
      {"node id not a text",
       Patched(doc, {{"/nodes/1/children/0/id", "12"}}),
       {},
       "decode saved varnestra: json: node member id is not a string"},
      {"nodes not a list",
       Patched(doc, {{"/nodes", "{}"}}),
       {},
       "decode saved varnestra: json: /nodes is not an array"},
      {"not JSON", "{", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto numbers = DeriveItemNumbers(c.document);
    if (c.fulls.empty()) {
      ASSERT_FALSE(numbers.has_value());
      if (c.error.empty()) {
        // A row without a message checks the prefix alone, as the rest is the JSON parser's own
        // wording.
        EXPECT_TRUE(numbers.error().Message().starts_with("decode saved varnestra: "))
            << numbers.error().Message();
      } else {
        EXPECT_EQ(numbers.error().Message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(numbers.has_value()) << numbers.error().Message();
    std::vector<std::string> ids, fulls;
    for (const auto& n : *numbers) {
      ids.push_back(n.ID);
      fulls.push_back(n.Full);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{kA, kGroup, kB}));
    EXPECT_EQ(fulls, c.fulls);
  }
}

}  // namespace
}  // namespace workbookexport
