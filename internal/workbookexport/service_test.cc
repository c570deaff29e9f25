// The export service and its repository against the real database: drafts and saved versions
// written as the draft store and the quote save leave them, and the quote-access store's view
// rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/taipei.h"
#include "base/xlsx/workbook.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/save/save_testing.h"
#include "internal/workbookexport/workbookexport.h"
#include "platform/auth/acting_user.h"
#include "platform/members/members.h"

namespace workbookexport {
namespace {

using base::uuid::Uuid;
using varnestras::save::testing::SaveDatabase;

// Given to the service as its fixed clock, so GeneratedAt can be compared exactly.
const base::Time kNow = base::Time::FromUnixSeconds(1'740'809'109);

// Joins the service to a real database and puts it behind a mux, so a test can call a projection
// directly or go through a route. When the database is not available the constructor stops early
// and leaves service null and the mux without routes; a test therefore has to assert db.ok()
// before it uses either.
class ExportDatabase {
 public:
  ExportDatabase() {
    if (!db.ok()) return;
    auto members = std::make_shared<platform::members::Store>(db.pool(), db.clock().AsClock());
    auto access =
        std::make_shared<quoteaccess::Store>(db.pool(), db.clock().AsClock(), std::move(members));
    // Only the service runs on the fixed time; the members and access stores follow the clock of
    // the database fixture.
    service = std::make_shared<Service>(
        std::make_shared<PostgresRepository>(db.pool(), NewViewAuthorizer(access)),
        base::timeutil::FixedClock(kNow), base::timeutil::Taipei());
    const Handler h = NewHandlerWithPCCES(service, nullptr);
    for (std::string_view p : kRoutes) EXPECT_FALSE(mux.Handle(p, h.serve));
  }

  // A saved version of a new draft of the fixture document changed by patches.
  Uuid SavedVersion(std::vector<varnestras::documenttest::Patch> patches = {}) {
    const auto d = db.AddDrafted({}, {.document = db.Document(std::move(patches))});
    auto saved = db.Save(db.CommandFor(d.draft, "save-" + d.draft.ToString()));
    // EXPECT and not ASSERT, because the method returns a value; after a failed save the caller
    // gets a default Uuid.
    EXPECT_TRUE(saved.has_value()) << saved.error().Message();
    return saved ? saved->QuoteVersionID : Uuid();
  }

  // Puts the actor straight into the request context, so no sign-in takes part. Whether the actor
  // is active is still checked behind the route, as the 401 case below shows.
  base::http::ResponseRecorder Get(const std::string& target, const Uuid& actor) {
    base::http::TestRequest req = base::http::NewRequest("GET", target);
    req.ctx = platform::auth::WithActorID(req.ctx, actor);
    base::http::ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    return rec;
  }

  // Declared first and so destroyed last: the service and the handler in the mux work on its pool.
  SaveDatabase db;
  std::shared_ptr<Service> service;
  base::http::ServeMux mux;
};

std::string DraftTarget(const Uuid& id) {
  return "/api/v1/quote-drafts/" + id.ToString() + "/workbook?profile=GENERAL";
}
std::string VersionTarget(const Uuid& id) {
  return "/api/v1/quote-versions/" + id.ToString() + "/workbook?profile=GENERAL";
}

// Every cell text of every sheet.
std::set<std::string> CellTexts(const std::string& bytes) {
  // A set drops position and repeats, so a test can say that a text is somewhere in the book, but
  // not where or how often.
  std::set<std::string> out;
  auto book = base::xlsx::Workbook::Open(bytes);
  EXPECT_TRUE(book.has_value()) << book.error().Message();
  if (!book) return out;
  for (std::size_t i = 0; i < book->Sheets().size(); ++i) {
    base::Error err = book->ReadRows(i, [&](base::xlsx::Row& row) {
      for (const base::xlsx::Cell& c : row.cells) out.insert(c.value);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.Message();
  }
  return out;
}

// Follows one quote through both states: projected and downloaded as a draft, then saved and read
// again as a version. The draft's projection is taken before the save and kept, so that the final
// line totals of the two can be compared.
TEST(Service, ProjectsAndDownloadsADraftAndItsSavedVersion) {
  ExportDatabase e;
  ASSERT_TRUE(e.db.ok());
  const auto ctx = e.db.ctx();
  const auto d = e.db.AddDrafted();

  auto draft = e.service->ProjectDraft(ctx, e.db.owner(), d.draft);
  ASSERT_TRUE(draft.has_value()) << draft.error().Message();
  EXPECT_EQ(draft->Source.QuoteID, d.quote_case.ToString());
  EXPECT_EQ(draft->Source.State, "DRAFT");
  // A draft is identified by its revision and has version 0; for the saved version below it is the
  // other way round.
  EXPECT_EQ(draft->Source.Revision, 1);
  EXPECT_EQ(draft->Source.Version, 0);
  EXPECT_EQ(draft->Source.GeneratedAt, kNow);
  ASSERT_EQ(draft->Lines.size(), 2u);
  EXPECT_EQ(draft->Lines[1]->FullItemNumber, "2.a");
  // Net, tax and gross, in that order: 270 + 14 = 284.
  EXPECT_EQ(draft->Totals, (ProjectionTotals{270, 14, 284}));

  auto file = e.Get(DraftTarget(d.draft), e.db.owner());
  ASSERT_EQ(file.code(), 200) << file.body();
  EXPECT_EQ(file.header().Get("Content-Disposition"),
            "attachment; filename=varnestra-draft-" + d.draft.ToString() + ".xlsx");
  const std::set<std::string> draft_cells = CellTexts(file.body());
  for (const char* want : {"Wall paint", "Tiles", "Office fit-out", "270", "284"}) {
    EXPECT_TRUE(draft_cells.contains(want)) << want;
  }

  auto saved = e.db.Save(e.db.CommandFor(d.draft, "save-1"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  auto formal = e.service->ProjectFormal(ctx, e.db.owner(), saved->QuoteVersionID);
  ASSERT_TRUE(formal.has_value()) << formal.error().Message();
  EXPECT_EQ(formal->Source.QuoteID, d.quote_case.ToString());
  EXPECT_EQ(formal->Source.State, "FORMAL");
  EXPECT_EQ(formal->Source.Revision, 0);
  EXPECT_EQ(formal->Source.Version, saved->VersionNo);
  EXPECT_EQ(formal->Totals,
            (ProjectionTotals{saved->NetTotal, saved->TaxTotal, saved->GrossTotal}));
  ASSERT_EQ(formal->Lines.size(), 2u);
  EXPECT_EQ(formal->Lines[0]->FinalLineTotal, draft->Lines[0]->FinalLineTotal);
  EXPECT_EQ(formal->Lines[1]->BudgetLineTotal, 200);

  auto version_file = e.Get(VersionTarget(saved->QuoteVersionID), e.db.owner());
  ASSERT_EQ(version_file.code(), 200) << version_file.body();
  EXPECT_EQ(version_file.header().Get("Content-Disposition"),
            "attachment; filename=varnestra-version-" + saved->QuoteVersionID.ToString() + ".xlsx");
  const std::set<std::string> version_cells = CellTexts(version_file.body());
  for (const char* want : {"Wall paint", "Tiles", "270"}) {
    EXPECT_TRUE(version_cells.contains(want)) << want;
  }
}

// A quote the actor may not see answers 404, the same as the random ids at the end, so the answer
// does not reveal that it exists. Draft and version are both requested under each setup because
// they can differ: voiding or deleting the version leaves the draft at 200, while deleting the
// case hides both.
TEST(Service, HidesQuotesTheActorMayNotSee) {
  using Setup = std::function<void(SaveDatabase&, const Uuid& version, const Uuid& quote_case)>;
  struct Case {
    std::string name;
    Setup setup;
    bool other_actor;
    // Unset is a third state and not the same as false: with no row a colleague is kept out, just
    // as when the company restricts.
    std::optional<bool> restrict;  // the company setting; no row when unset
    int draft_status;
    int version_status;
  };
  const Setup kNothing = [](SaveDatabase&, const Uuid&, const Uuid&) {};
  const Case kCases[] = {
      {"owner", kNothing, false, true, 200, 200},
      {"colleague while the company shows all quotes", kNothing, true, false, 200, 200},
      {"colleague while the company restricts", kNothing, true, true, 404, 404},
      {"colleague before the company chose", kNothing, true, std::nullopt, 404, 404},
      {"deleted case",
       [](SaveDatabase& db, const Uuid&, const Uuid& quote_case) {
         db.Exec("UPDATE quote_cases SET deleted_at = now(), deleted_by = created_by WHERE id = $1",
                 quote_case);
       },
       false, true, 404, 404},
      {"voided version",
       [](SaveDatabase& db, const Uuid& version, const Uuid&) {
         db.Exec(
             "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by, "
             "void_reason) VALUES ($1, now(), $2, 'wrong customer')",
             version, db.owner());
       },
       false, true, 200, 404},
      {"deleted version",
       [](SaveDatabase& db, const Uuid& version, const Uuid&) {
         db.Exec(
             "INSERT INTO quote_version_states (quote_version_id, deleted_at, deleted_by) "
             "VALUES ($1, now(), $2)",
             version, db.owner());
       },
       false, true, 200, 404},
      // A saved version always carries its quote's number; without one it is not repaired.
      {"case without a quote number",
       [](SaveDatabase& db, const Uuid&, const Uuid& quote_case) {
         // The draft still downloads without a number, but the version answers 500: it counts as a
         // broken record, not as a hidden one.
         db.Exec("UPDATE quote_cases SET quote_number = NULL WHERE id = $1", quote_case);
       },
       false, true, 200, 500},
      {"inactive owner",
       [](SaveDatabase& db, const Uuid&, const Uuid&) {
         // 401 and not 404: here it is the actor who is refused, not the quote.
         db.Exec("UPDATE local_users SET is_active = false WHERE id = $1", db.owner());
       },
       false, true, 401, 401},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExportDatabase e;
    ASSERT_TRUE(e.db.ok());
    // One case with a saved version and a new draft after it.
    const auto d = e.db.AddDrafted();
    auto saved = e.db.Save(e.db.CommandFor(d.draft, "save-1"));
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    // The draft requested below is this second one, not the draft that was saved.
    const Uuid draft = e.db.AddDraft(d.quote_case, {.document = e.db.Document()});
    // Cleared first, so that an unset value really leaves no row and a set one leaves exactly one.
    e.db.Exec("DELETE FROM company_quote_visibility_settings");
    if (c.restrict) {
      e.db.Exec(
          "INSERT INTO company_quote_visibility_settings (restrict_non_admin_to_owner, "
          "updated_at) VALUES ($1, now())",
          *c.restrict);
    }
    // Runs after the save because it needs the id of the version, and so that the save itself
    // still works on unchanged data.
    c.setup(e.db, saved->QuoteVersionID, d.quote_case);
    const Uuid actor = c.other_actor ? e.db.other() : e.db.owner();
    EXPECT_EQ(e.Get(DraftTarget(draft), actor).code(), c.draft_status);
    EXPECT_EQ(e.Get(VersionTarget(saved->QuoteVersionID), actor).code(), c.version_status);
  }
  ExportDatabase e;
  ASSERT_TRUE(e.db.ok());
  EXPECT_EQ(e.Get(DraftTarget(base::uuid::NewV4()), e.db.owner()).code(), 404);
  EXPECT_EQ(e.Get(VersionTarget(base::uuid::NewV4()), e.db.owner()).code(), 404);
}

TEST(Service, RefusesAVersionStoredWithoutItemNumbering) {
  ExportDatabase e;
  ASSERT_TRUE(e.db.ok());
  // Today's save refuses such a document, so the stored version of an earlier release is made
  // by copying a saved one, its calculation row included, without the rule.
  // One level of lines, as the demonstration quotes have.
  const Uuid saved = e.SavedVersion(
      {{"/nodes/1", ""},
       {"/discounts/0/eligibleRowIds", "[\"00000000-0000-4000-8000-000000000011\"]"}});
  const Uuid result = base::uuid::NewV4();
  const Uuid legacy = base::uuid::NewV4();
  // Copies the row without naming its columns: to_jsonb turns it into an object, || replaces the
  // keys given on its right, and jsonb_populate_record turns the object back into a row of the
  // table. The calculation row is copied first, because the version copied next points to it.
  e.db.Exec(
      "INSERT INTO calculation_results SELECT (jsonb_populate_record(NULL::calculation_results, "
      "to_jsonb(c) || jsonb_build_object('id', $2::uuid))).* FROM calculation_results c "
      "JOIN quote_versions v ON v.calculation_result_id = c.id WHERE v.id = $1",
      saved, result);
  // The copy takes the next version number, so the two versions of the quote do not share one, and
  // the minus operator drops the top-level itemNumbering key from the document.
  e.db.Exec(
      "INSERT INTO quote_versions SELECT (jsonb_populate_record(NULL::quote_versions, "
      "to_jsonb(v) || jsonb_build_object('id', $3::uuid, 'version_no', v.version_no + 1, "
      "'calculation_result_id', $2::uuid, 'document', v.document - 'itemNumbering'))).* "
      "FROM quote_versions v WHERE v.id = $1",
      saved, result, legacy);

  // The version it was copied from still downloads, which ties the refusal below to the missing
  // rule.
  EXPECT_EQ(e.Get(VersionTarget(saved), e.db.owner()).code(), 200);
  auto answer = e.Get(VersionTarget(legacy), e.db.owner());
  EXPECT_EQ(answer.code(), 500);
  // The response carries only the general code; the reason is read from the service directly, just
  // below.
  EXPECT_EQ(answer.body(), "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n");
  auto formal = e.service->ProjectFormal(e.db.ctx(), e.db.owner(), legacy);
  ASSERT_FALSE(formal.has_value());
  EXPECT_EQ(formal.error().Message(),
            "derive formal item numbers: saved varnestra requires item numbering");

  // The demonstration quotes were stored so before the rule existed; they get the generated one.
  e.db.Exec(
      "UPDATE quote_cases SET quote_number = 'Q-DEMO-20260803-001' WHERE id = "
      "(SELECT quote_case_id FROM quote_versions WHERE id = $1)",
      legacy);
  // Same version and same document: only the quote number of the case has changed since the
  // refusal, so that number decides whether a numbering rule is generated.
  auto demo = e.service->ProjectFormal(e.db.ctx(), e.db.owner(), legacy);
  ASSERT_TRUE(demo.has_value()) << demo.error().Message();
  ASSERT_EQ(demo->Tree.size(), 1u);
  EXPECT_EQ(demo->Tree[0].FullItemNumber, "1");
}

}  // namespace
}  // namespace workbookexport
