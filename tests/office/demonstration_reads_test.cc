// A fresh installation's first setup installs the demonstration data and says so in its log;
// every demonstration row is then read back through the route a user would open it with, as
// the administrator. None may answer a server error: the rows are what a new user explores
// first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/database/test_database.h"
#include "tests/office/office.h"

namespace {

const base::Context kCtx = base::Context::Background();

// A read route per kind of demonstration row: {id} stands for each id the query gives. status
// is what the route must answer, or 0 where any answer short of a server error is right (a
// demonstration item without a reference text answers 404, say).
struct RowRoute {
  const char* path;
  const char* ids;
  int status;
};

constexpr char kDemo[] = "id::text LIKE '00000000-0000-4024-8000-%'";

const std::vector<RowRoute>& RowRoutes() {
  static const std::vector<RowRoute> routes = {
      {"/api/v1/ai-jobs/{id}", "SELECT id::text FROM ai_jobs", 200},
      {"/api/v1/inquiry-todos/{id}", "SELECT id::text FROM inquiry_todos", 200},
      {"/api/v1/inquiry-todos/{id}/ai-analysis", "SELECT id::text FROM inquiry_todos", 200},
      {"/api/v1/inquiry-todos/{id}/line-answer-candidate", "SELECT id::text FROM inquiry_todos", 0},
      {"/api/v1/enterprise-customers/{id}", "SELECT id::text FROM enterprise_customers", 200},
      {"/api/v1/enterprise-customers/{id}/projects", "SELECT id::text FROM enterprise_customers",
       200},
      {"/api/v1/quote-project-name-suggestions?enterpriseCustomerId={id}",
       "SELECT id::text FROM enterprise_customers", 200},
      {"/api/v1/pcces-projects/{id}", "SELECT id::text FROM enterprise_projects", 0},
      {"/api/v1/quote-versions/{id}", "SELECT id::text FROM quote_versions", 200},
      {"/api/v1/quote-versions/{id}/attachments", "SELECT id::text FROM quote_versions", 200},
      {"/api/v1/quote-versions/{id}/attachment-candidates", "SELECT id::text FROM quote_versions",
       200},
      {"/api/v1/quote-versions/{id}/workbook-readiness?profile=PCCES",
       "SELECT id::text FROM quote_versions", 0},
      {"/api/v1/quote-versions/{id}/workbook?profile=GENERAL",
       "SELECT id::text FROM quote_versions", 0},
      {"/api/v1/quote-drafts/{id}", "SELECT id::text FROM quote_drafts", 200},
      {"/api/v1/quote-drafts/{id}/workbook-readiness?profile=PCCES",
       "SELECT id::text FROM quote_drafts", 0},
      {"/api/v1/attachment-versions/{id}/content", "SELECT id::text FROM attachment_versions", 200},
      {"/api/v1/items/{id}/photos", "SELECT id::text FROM items", 200},
      {"/api/v1/bom-links?parentItemId={id}", "SELECT id::text FROM items", 200},
      {"/api/v1/smart-varnestra/item-references/{id}", "SELECT id::text FROM items", 0},
      {"/api/v1/item-prices/{id}/changes", "SELECT id::text FROM item_price_entries", 200},
      {"/api/v1/smart-varnestra/knowledge-articles/{id}",
       "SELECT id::text FROM company_knowledge_articles", 200},
      {"/api/v1/pcces-workbook-imports/{id}", "SELECT id::text FROM public_works_workbook_imports",
       200},
      {"/api/v1/pcces-workbook-imports/{id}/preview",
       "SELECT id::text FROM public_works_workbook_imports", 200},
      {"/api/v1/pcces-workbook-imports/{id}/issues",
       "SELECT id::text FROM public_works_workbook_imports", 200},
      {"/api/v1/print-spec-defaults/{id}",
       "SELECT unnest(ARRAY['centered-logo', 'dense-grid', 'formal-sectioned', 'left-sidebar', "
       "'minimal-editorial'])",
       200},
  };
  return routes;
}

// The lists a user opens, each holding demonstration rows.
constexpr const char* kListRoutes[] = {
    "/api/v1/current-user",
    "/api/v1/items",
    "/api/v1/item-prices",
    "/api/v1/classification-trees",
    "/api/v1/bom-items",
    "/api/v1/cost-analyses",
    "/api/v1/enterprise-customers",
    "/api/v1/customer-levels",
    "/api/v1/inquiry-todos",
    "/api/v1/quote-cases",
    "/api/v1/quotes?scope=all",
    "/api/v1/quote-drafts?scope=all",
    "/api/v1/reason-options",
    "/api/v1/smart-varnestra/knowledge-articles",
    "/api/v1/smart-varnestra/ai-context",
    "/api/v1/web-print-templates",
    "/api/v1/print-spec-defaults",
    "/api/v1/company-print-profile",
    "/api/v1/company-print-default",
    "/api/v1/print-image-assets",
    "/api/v1/pcces-settings",
    "/api/v1/execution-cases",
    "/api/v1/ai-availability",
};

std::vector<std::string> Ids(vtest::TestDatabase& db, const std::string& query) {
  std::vector<std::string> ids;
  auto rows = db.pool().Query(kCtx, query);
  EXPECT_TRUE(rows) << query << ": " << rows.error().Message();
  if (!rows) return ids;
  for (const base::pg::Row& row : *rows) ids.push_back(row.Get<std::string>(0).value());
  return ids;
}

TEST(DemonstrationReadsTest, EveryDemonstrationRowReadsWithoutAServerError) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  office::Installation installation;
  const int port = office::FreePort();
  auto server = office::Server::Start(installation.Environment(db->url(), port), port);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitListening()) << server->Stop().second;
  auto admin = office::Admin::SetUp(port, "correct horse battery staple");
  ASSERT_TRUE(admin);

  for (const char* path : kListRoutes) {
    SCOPED_TRACE(path);
    const office::Answer a = admin->Get(path);
    EXPECT_EQ(a.status, 200) << a.Describe();
  }
  std::size_t reads = 0;
  for (const RowRoute& route : RowRoutes()) {
    const std::string query = route.ids;
    // Demonstration rows only (the print presets are names, not rows).
    const std::vector<std::string> ids =
        Ids(*db, query.starts_with("SELECT id::text FROM ") ? query + " WHERE " + kDemo : query);
    EXPECT_FALSE(ids.empty()) << route.ids;
    for (const std::string& id : ids) {
      std::string path = route.path;
      path.replace(path.find("{id}"), 4, id);
      SCOPED_TRACE(path);
      const office::Answer a = admin->Get(path);
      ++reads;
      EXPECT_LT(a.status, 500) << a.Describe();
      EXPECT_NE(a.status, 0) << a.Describe();
      if (route.status != 0) {
        EXPECT_EQ(a.status, route.status) << a.Describe();
      }
    }
  }
  EXPECT_GT(reads, 100u);

  // The inquiry job of the first layer reads back as the inquiry analysis it stores, with the
  // earlier quote lines it was given.
  const office::Answer job = admin->Get("/api/v1/ai-jobs/00000000-0000-4024-8000-000000006201");
  ASSERT_EQ(job.status, 200) << job.Describe();
  EXPECT_EQ(job.Text({"data", "status"}), "SUCCEEDED");
  EXPECT_EQ(job.Text({"data", "result", "lines", "0", "match", "candidateItemIds", "0"}),
            "00000000-0000-4024-8000-000000001021");
  EXPECT_TRUE(job.At({"data", "historicalCandidates"}).is_array()) << job.Describe();

  auto [status, log] = server->Stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << log;
  // The setup's log says what it installed and which program takes it out again.
  EXPECT_NE(office::Logged(log).find(
                "demonstration data installed with the first setup; varnestra-install-demo-data "
                "--remove-demo-data-preview lists what its removal deletes"),
            std::string::npos)
      << log;
}

}  // namespace
