// The public-works exports end to end: drafts and versions in the real database, projected by the
// general export service, checked, written and read back by the public-works exporter, and
// answered by the workbook export handler.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "base/timeutil/taipei.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/save/save_testing.h"
#include "internal/workbooks/workbooks_testing.h"
#include "platform/auth/acting_user.h"
#include "platform/members/members.h"

namespace publicworks::exports {
namespace {

using base::uuid::Uuid;
using varnestras::documenttest::Patch;
using varnestras::save::testing::IdParam;
using varnestras::save::testing::SaveDatabase;

std::string Q(std::string_view s) { return SaveDatabase::Quoted(s); }

// The fixture's lines: "Wall paint" (1 × 100, no code) and, in group "Floors", "Tiles" (2 × 100);
// a 10% discount over both.
const std::string kWallPaint = "/nodes/0";
const std::string kTiles = "/nodes/1/children/0";

// Line 1 priced by analysis U1 (labour, and 3.6 of U2: 920 a unit); the tiles line priced by U2,
// which U1 links to: a linked analysis that a line also uses.
std::vector<Patch> LinkedAnalyses() {
  const std::string u1 = "00000000-0000-4000-8000-0000000000e1";
  const std::string u2 = "00000000-0000-4000-8000-0000000000e2";
  const std::string zero = R"({"labor":"0","material":"0","equipment":"0","miscellaneous":"0"})";
  return {
      {kWallPaint + "/unitPriceAnalysisId", Q(u1)},
      {kWallPaint + "/basePriceSnapshot/originalUnitPrice", Q("920")},
      {kWallPaint + "/basePriceSnapshot/normalizedNetUnitPrice", Q("920")},
      {kTiles + "/unitPriceAnalysisId", Q(u2)},
      {"/unitPriceAnalyses",
       R"([{"id":")" + u1 +
           R"(","analysisNo":"U1","name":"牆面","outputUnit":"m2","outputQuantity":"1",)"
           R"("rows":[{"id":"00000000-0000-4000-8000-0000000000f1","rowKind":"RESOURCE",)"
           R"("category":"LABOR","name":"技術工","code":"L0101","unit":"工","quantity":"2",)"
           R"("priceSource":"DIRECT","unitPrice":"280","amount":"560","note":"含夜間"},)"
           R"({"id":"00000000-0000-4000-8000-0000000000f2","rowKind":"WORK_ITEM",)"
           R"("name":"磁磚","code":"*同U2","unit":"m2","quantity":"3.6",)"
           R"("priceSource":"LINKED_ANALYSIS","linkedAnalysisId":")" +
           u2 + R"(","unitPrice":"0","amount":"0"}],"categoryTotals":)" + zero +
           R"(,"calculatedUnitPrice":"920","adoptedUnitPrice":"920"},)" + R"({"id":")" + u2 +
           R"(","analysisNo":"U2","name":"磁磚","outputUnit":"m2","outputQuantity":"1",)"
           R"("rows":[{"id":"00000000-0000-4000-8000-0000000000f3","rowKind":"RESOURCE",)"
           R"("category":"MATERIAL","name":"磁磚材料","code":"M0101","unit":"m2",)"
           R"("quantity":"1","priceSource":"DIRECT","unitPrice":"100","amount":"100"}],)"
           R"("categoryTotals":)" +
           zero + R"(,"calculatedUnitPrice":"100","adoptedUnitPrice":"100"}])"},
  };
}

// Drafts and saved versions as the quote save leaves them, of a PCCES and a STANDARD project of
// one customer, with the public-works switch on and the PCCES project's fields filled in.
class ExportDatabase {
 public:
  ExportDatabase() {
    if (!db_.ok()) return;
    contact_ = db_.AddContact(db_.customer());
    pcces_ = db_.AddProject(db_.customer(), contact_, "PCCES");
    standard_ = db_.AddProject(db_.customer(), contact_, "STANDARD");
    db_.Exec(
        "INSERT INTO public_works_project_extensions (enterprise_project_id, project_code, "
        "accounting_subject, work_location, agency_name, updated_at, updated_by) "
        "VALUES ($1, 'PW-2026-001', '公共建設', '花蓮市', '花蓮縣政府', now(), $2)",
        IdParam(pcces_), IdParam(db_.owner()));
    SetSwitch(true);

    auto members = std::make_shared<platform::members::Store>(db_.pool(), db_.clock().AsClock());
    auto access =
        std::make_shared<quoteaccess::Store>(db_.pool(), db_.clock().AsClock(), std::move(members));
    auto general = std::make_shared<workbookexport::Service>(
        std::make_shared<workbookexport::PostgresRepository>(
            db_.pool(), workbookexport::NewViewAuthorizer(access)),
        db_.clock().AsClock(), base::timeutil::Taipei());
    service_ = std::make_shared<PCCESExportService>(
        general, std::make_shared<PostgresPCCESProjectRepository>(db_.pool()));
    handler_ = workbookexport::NewHandlerWithPCCES(general, service_);
    for (std::string_view route : workbookexport::kRoutes) {
      EXPECT_FALSE(mux_.Handle(route, handler_.serve));
    }
    for (std::string_view route : workbookexport::kReadinessRoutes) {
      EXPECT_FALSE(mux_.Handle(route, handler_.readiness));
    }
  }
  bool ok() const { return db_.ok(); }

  void SetSwitch(bool on) {
    db_.Exec("UPDATE public_works_settings SET enabled = $1, updated_at = now(), updated_by = $2",
             on, IdParam(db_.owner()));
  }

  // A draft of a new case of the project: the fixture document with the wall paint coded and the
  // patches.
  Uuid AddDraft(const Uuid& project, std::vector<Patch> patches = {}) {
    patches.insert(patches.begin(),
                   {{"/header/enterpriseProjectId", Q(project.ToString())},
                    {"/header/customer/enterpriseContactId", Q(contact_.ToString())},
                    {kWallPaint + "/item/code", Q("WP-1")}});
    return db_.AddDrafted({.project = project}, {.document = db_.Document(std::move(patches))})
        .draft;
  }

  // The draft saved as a version, which freezes the project's public-works fields beside it.
  Uuid Save(const Uuid& draft) {
    auto saved = db_.Save(db_.CommandFor(draft, "save-" + draft.ToString()));
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? saved->QuoteVersionID : Uuid();
  }

  base::http::ResponseRecorder Get(const std::string& target) {
    base::http::TestRequest req = base::http::NewRequest("GET", target);
    req.ctx = platform::auth::WithActorID(req.ctx, db_.owner());
    base::http::ResponseRecorder rec;
    mux_.ServeHTTP(rec, req);
    return rec;
  }

  const Uuid& pcces() const { return pcces_; }
  const Uuid& standard() const { return standard_; }
  PCCESExportService& service() { return *service_; }
  const base::Context& ctx() const { return db_.ctx(); }
  const Uuid& owner() const { return db_.owner(); }

 private:
  SaveDatabase db_{std::make_shared<workbook::VersionSnapshotWriter>()};
  Uuid contact_, pcces_, standard_;
  std::shared_ptr<PCCESExportService> service_;
  workbookexport::Handler handler_;
  base::http::ServeMux mux_;
};

std::string DraftTarget(const Uuid& draft, std::string_view what, std::string_view profile) {
  return "/api/v1/quote-drafts/" + draft.ToString() + "/" + std::string(what) +
         "?profile=" + std::string(profile);
}

std::string ErrorCode(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v) return "<not json: " + body + ">";
  const base::json::Value* error = v->Find("error");
  const base::json::Value* code = error ? error->Find("code") : nullptr;
  return code && code->is_string() ? std::string(code->string_value()) : "<no code: " + body + ">";
}

TEST(PCCESExportTest, DraftsExportAndReadBack) {
  struct Case {
    const char* name;
    std::vector<Patch> patches;
  };
  const Case kCases[] = {
      {"discounted", {}},
      {"a linked analysis that a line also uses", LinkedAnalyses()},
  };
  ExportDatabase db;
  ASSERT_TRUE(db.ok());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Uuid draft = db.AddDraft(db.pcces(), c.patches);

    base::http::ResponseRecorder readiness =
        db.Get(DraftTarget(draft, "workbook-readiness", "PCCES"));
    EXPECT_EQ(readiness.code(), 200) << readiness.body();
    EXPECT_NE(readiness.body().find("\"ready\":true"), std::string::npos) << readiness.body();
    EXPECT_NE(readiness.body().find("\"issues\":null"), std::string::npos) << readiness.body();

    base::http::ResponseRecorder workbook = db.Get(DraftTarget(draft, "workbook", "PCCES"));
    ASSERT_EQ(workbook.code(), 200) << workbook.body();
    EXPECT_NE(workbook.header()
                  .Get("Content-Disposition")
                  .find("varnestra-draft-" + draft.ToString() + "-pcces.xlsx"),
              std::string::npos)
        << workbook.header().Get("Content-Disposition");
    const base::Error opens = workbooks::testing::ConvertsWithLibreOffice(workbook.body(), "xlsx");
    EXPECT_FALSE(opens) << opens.Message();

    base::http::ResponseRecorder xml = db.Get(DraftTarget(draft, "workbook", "PCCES_XML"));
    EXPECT_EQ(xml.code(), 200) << xml.body();
  }
}

TEST(PCCESExportTest, VersionExportsSubmitXML) {
  ExportDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid version = db.Save(db.AddDraft(db.pcces()));
  const std::string base = "/api/v1/quote-versions/" + version.ToString() + "/workbook";
  base::http::ResponseRecorder xml = db.Get(base + "?profile=PCCES_XML");
  ASSERT_EQ(xml.code(), 200) << xml.body();
  EXPECT_EQ(xml.header().Get("Content-Type").substr(0, 15), "application/xml");
  EXPECT_NE(xml.header()
                .Get("Content-Disposition")
                .find("varnestra-version-" + version.ToString() + "-pcces.xml"),
            std::string::npos)
      << xml.header().Get("Content-Disposition");
  EXPECT_TRUE(xml.body().starts_with("<?xml")) << xml.body().substr(0, 80);

  base::http::ResponseRecorder workbook = db.Get(base + "?profile=PCCES");
  EXPECT_EQ(workbook.code(), 200) << workbook.body();
}

TEST(PCCESExportTest, RefusedQuotes) {
  ExportDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid standard = db.AddDraft(db.standard());
  for (std::string_view what : {"workbook-readiness", "workbook"}) {
    SCOPED_TRACE(what);
    base::http::ResponseRecorder rec = db.Get(DraftTarget(standard, what, "PCCES"));
    EXPECT_EQ(rec.code(), 422) << rec.body();
    EXPECT_EQ(ErrorCode(rec.body()), "INVALID_EXPORT");
  }
  auto refused = db.service().ReadinessDraft(db.ctx(), db.owner(), standard);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "workbook export validation failed: varnestra format is \"STANDARD\"");

  const Uuid pcces = db.AddDraft(db.pcces());
  db.SetSwitch(false);
  base::http::ResponseRecorder readiness =
      db.Get(DraftTarget(pcces, "workbook-readiness", "PCCES"));
  EXPECT_EQ(readiness.code(), 200) << readiness.body();
  EXPECT_NE(readiness.body().find("\"ready\":false"), std::string::npos) << readiness.body();
  EXPECT_NE(readiness.body().find("PCCES_DISABLED"), std::string::npos) << readiness.body();
  for (std::string_view profile : {"PCCES", "PCCES_XML"}) {
    SCOPED_TRACE(profile);
    base::http::ResponseRecorder rec = db.Get(DraftTarget(pcces, "workbook", profile));
    EXPECT_EQ(rec.code(), 422) << rec.body();
    EXPECT_EQ(ErrorCode(rec.body()), "INVALID_EXPORT");
  }
  auto export_refused = db.service().ExportDraft(db.ctx(), db.owner(), pcces);
  ASSERT_FALSE(export_refused);
  const ReadinessError* detail = base::As<ReadinessError>(export_refused.error());
  ASSERT_NE(detail, nullptr) << export_refused.error().Message();
  ASSERT_EQ(detail->Issues.size(), 1u);
  EXPECT_EQ(detail->Issues[0].Code, "PCCES_DISABLED");
  EXPECT_EQ(detail->Issues[0].Field, "publicWorksEnabled");
}

}  // namespace
}  // namespace publicworks::exports
