/*
 * Exercises the removal of the demonstration against a real database and a scratch attachment
 * directory. Most database tests follow one path: install the demonstration, add company rows with
 * SQL, take a preview, remove, then compare the report with what the tables and the directory
 * hold. Company rows are mostly copies of fixture rows made by CloneRow, so a test changes just
 * the columns that decide whether a row is planned. The last two tests need no database and drive
 * the staging, restoring and commit handling of attachment files directly. FreshDatabase must come
 * before a second InstallDemo in the same test.
 */
#include "internal/initialdata/removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/initialdata/initialdata_testing.h"
#include "internal/initialdata/operations.h"
#include "internal/initialdata/removal_plan.h"
#include "internal/initialdata/reset.h"

namespace initialdata {
namespace {

namespace fs = std::filesystem;
using testing::kAdminID;
using testing::PutFile;
using testing::ScratchDir;

// Path below the attachment root of one demonstration upload: two shard directories, then the
// storage key, which is the id 00000000-0000-4024-8000-000000010201 without its hyphens. Tests use
// this file as the sign that the files are in place or gone.
constexpr char kFirstDemoFile[] = "/00/00/00000000000040248000000000010201";

// Lets a test look a count up by table name. Callers read the map with at(), so a table the report
// leaves out throws instead of passing as a zero.
std::map<std::string, std::int64_t> AsMap(const DemoRemovalReport& report) {
  std::map<std::string, std::int64_t> m;
  for (const DemoRemovalCount& c : report.Counts) m[c.Table] = c.Count;
  return m;
}

// The sort check alone would accept equal neighbours, so the set's size is compared with the
// list's to rule out duplicates.
TEST(DemoFixtureManifest, HoldsEveryFixtureIdOnceInOrder) {
  auto ids = demoFixtureManifestIDs();
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end()));
  EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()).size(), ids->size());
  const std::set<std::string> all(ids->begin(), ids->end());
  for (const char* id : {
           "00000000-0000-4024-8000-000000000001",  // the first layer's marker
           "00000000-0000-4024-8000-000000007201",  // a quote version of the script
           "00000000-0000-4024-8000-000000010101",  // an attachment fixture
           "00000000-0000-4024-8000-000000010301",  // its link
           "00000000-0000-4024-8000-000000600007",  // the public-works quote version
       }) {
    EXPECT_TRUE(all.count(id)) << id;
  }
  // rfind with position 0 is a starts-with test. The shared prefix matters to WithoutDemoIDs
  // below, which replaces just that prefix to make a document mention no fixture id.
  for (const std::string& id : *ids) {
    EXPECT_EQ(id.rfind("00000000-0000-4024-8000-", 0), 0u) << id;
  }
}

// Gives each test a database and an attachment root of its own, and wraps the install and the
// removal so that both use the same root.
class RemovalTest : public testing::DemoDatabaseTest {
 protected:
  // The scratch path is made canonical so that the root has no symbolic link among its parents; a
  // link inside the root is a case the removal refuses. canonical needs an existing path, so the
  // attachments directory, which the install creates later, is appended afterwards.
  void SetUp() override {
    DemoDatabaseTest::SetUp();
    root_ = fs::canonical(scratch_.path()).string() + "/attachments";
  }
  // An Error tests true when it holds a failure, hence ASSERT_FALSE for success. A failed
  // assertion here leaves this helper alone; the calling test goes on unless it wraps the call.
  void InstallDemo() {
    AddAdmin();
    ASSERT_FALSE(InstallDemoV1(ctx_, db_->url(), root_));
  }
  // Counts the rows the tables hold now, planned or not, for the tables the report names. Called
  // before and after a removal with the same report, it gives maps whose differences can be set
  // against the reported counts.
  std::map<std::string, std::int64_t> TableCounts(const DemoRemovalReport& report) {
    std::map<std::string, std::int64_t> m;
    for (const DemoRemovalCount& c : report.Counts) m[c.Table] = Count(c.Table);
    return m;
  }
  // The removal opens its own connection from the URL while the fixture is disconnected. Reconnect
  // runs before the result is returned, whether the removal succeeded or not, so Count and Text
  // also work after a refusal.
  base::Result<DemoRemovalReport> Remove() {
    Disconnect();
    auto report = RemoveDemoData(ctx_, db_->url(), root_);
    Reconnect();
    return report;
  }

  ScratchDir scratch_;
  // Attachment root, set in SetUp. It outlives FreshDatabase, so a test that installs twice clears
  // it itself when files of the first round would be in the way.
  std::string root_;
};

// A table without planned rows still gets an entry with the count 0, so the report's length stays
// at 56 whatever the database holds.
TEST_F(RemovalTest, PreviewOfAnEmptyDatabaseListsEveryTableWithNothing) {
  auto report = PreviewDemoRemoval(ctx_, db_->url());
  ASSERT_TRUE(report) << report.error().Message();
  ASSERT_EQ(report->Counts.size(), 56u);
  std::string names;
  // The names are joined in report order and handed back to PostgreSQL to sort. Sorting them here
  // by bytes could give another order, since many collations weigh the underscore differently.
  for (const DemoRemovalCount& c : report->Counts) {
    EXPECT_EQ(c.Count, 0) << c.Table;
    names += (names.empty() ? "" : ",") + c.Table;
  }
  // In the order the database sorts the names under its own collation.
  EXPECT_EQ(names, Text("SELECT string_agg(t, ',' ORDER BY t) FROM unnest(string_to_array('" +
                        names + "', ',')) t"));
}

// The expected numbers are a selection of tables, not the whole report. They depend on the
// fixtures, so a change to the demonstration's rows has to be carried over here.
TEST_F(RemovalTest, PreviewCountsTheDemonstrationAndChangesNothing) {
  InstallDemo();
  auto first = PreviewDemoRemoval(ctx_, db_->url());
  ASSERT_TRUE(first) << first.error().Message();
  const auto counts = AsMap(*first);
  const std::map<std::string, std::int64_t> want = {
      {"enterprise_customers", 3},
      {"items", 31},
      {"quote_cases", 5},
      {"quote_versions", 5},
      {"quote_drafts", 1},
      {"attachments", 3},
      {"attachment_versions", 3},
      {"local_users", 3},
      {"inquiry_todos", 7},
      {"classification_nodes", 24},
      {"ai_jobs", 4},
      {"bom_links", 24},
      {"cost_analyses", 25},
      {"cost_analysis_results", 87},
      {"company_knowledge_article_paragraphs", 6},
      {"line_gateway_answer_outbox", 2},
      {"public_works_workbook_preview_rows", 26},
      {"public_works_workbook_node_mappings", 2},
  };
  for (const auto& [table, n] : want) EXPECT_EQ(counts.at(table), n) << table;
  // The totals are read between the two previews and so show whether the second one changed a
  // table. Had the first one deleted rows, the second would plan fewer than the first.
  const auto tables = TableCounts(*first);
  auto second = PreviewDemoRemoval(ctx_, db_->url());
  ASSERT_TRUE(second);
  EXPECT_EQ(AsMap(*second), counts);
  EXPECT_EQ(TableCounts(*second), tables);
}

// Covers an installation where company rows and files live beside the demonstration. What the
// preview promises, what the removal reports and what disappears from the tables must be the same
// numbers.
TEST_F(RemovalTest, RemovesExactlyTheReportedRowsAndTheFiles) {
  InstallDemo();
  Exec(testing::kCompanyDataSQL);
  // The print template's AI job concerns a demonstration inquiry, yet the template keeps it.
  Exec(
      "UPDATE ai_jobs SET source_resource_type = 'INQUIRY_TODO', source_resource_id = "
      "'00000000-0000-4024-8000-000000004001' WHERE id = '" +
      std::string(testing::kTemplateJobID) + "'");
  // An answer awaiting review for a demonstration inquiry is work that goes with it.
  Exec("UPDATE line_gateway_answer_outbox SET status = 'AWAITING_REVIEW'");
  // Another upload beside the demonstration files keeps their shard directory.
  PutFile(root_ + "/00/00/00000000000000000000000000000099", "someone's upload");
  auto preview = PreviewDemoRemoval(ctx_, db_->url());
  ASSERT_TRUE(preview) << preview.error().Message();
  // Taken before Remove, because afterwards the earlier totals can no longer be read.
  const auto before = TableCounts(*preview);

  auto report = Remove();
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(AsMap(*report), AsMap(*preview));
  const auto after = TableCounts(*report);
  for (const DemoRemovalCount& c : report->Counts) {
    // Equality catches both directions: a planned row left behind makes the difference too small,
    // and a row deleted without being reported, for example by a cascade, makes it too large.
    EXPECT_EQ(before.at(c.Table) - after.at(c.Table), c.Count) << c.Table;
  }
  EXPECT_EQ(Text("SELECT string_agg(external_subject, ',' ORDER BY external_subject) FROM "
                 "local_users WHERE external_subject NOT LIKE 'system:%'"),
            "local:admin,tarnvik:member");
  EXPECT_EQ(Text("SELECT string_agg(code, ',') FROM items"), "OWN-001");
  // The job left over is the template's. It was pointed at a demonstration inquiry above, which
  // would otherwise be a reason to plan it.
  EXPECT_EQ(Count("ai_jobs"), 1);
  EXPECT_EQ(Count("web_print_template_versions WHERE id = '66666666-6666-4666-8666-666666666666'"),
            1);
  for (const char* table : {"quote_cases", "enterprise_customers", "inquiry_todos", "attachments",
                            "line_gateway_answer_outbox", "cost_analyses"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  EXPECT_FALSE(fs::exists(root_ + kFirstDemoFile));
  // The one entry left is the other upload, whose name ends in 99, so the shard directory that
  // holds it must stay. The next check finds just the directory 00 in the root, which also shows
  // that no staging directory was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/00/00"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  // The immutability triggers are on again.
  EXPECT_EQ(Text("SELECT count(*)::text FROM pg_trigger WHERE NOT tgisinternal AND tgenabled = "
                 "'D'"),
            "0");
}

TEST_F(RemovalTest, AnInstallationWithTheAdministratorAloneEndsEmpty) {
  InstallDemo();
  auto report = Remove();
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->Counts.size(), 56u);
  // local_users still holds the administrator and the system users, so it cannot be empty and is
  // checked by name below.
  for (std::string_view table : kBusinessLockTables) {
    if (table == "local_users" || table == "public_works_settings") continue;
    EXPECT_EQ(Count(std::string(table)), 0) << table;
  }
  EXPECT_EQ(Text("SELECT string_agg(external_subject, ',') FROM local_users WHERE "
                 "external_subject NOT LIKE 'system:%'"),
            "local:admin");
  EXPECT_EQ(Count("local_admin_credentials"), 1);
  // The emptied shard directories went too; the root stays.
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_FALSE(fs::exists(root_ + "/00"));
  // A second removal finds nothing to do.
  auto again = Remove();
  ASSERT_TRUE(again) << again.error().Message();
  for (const DemoRemovalCount& c : again->Counts) EXPECT_EQ(c.Count, 0) << c.Table;
}

// Each case makes the removal fail for another reason and then checks the same outcome: an error
// of the expected kind, unchanged row totals, the demonstration file at its path and no staging
// directory left.
TEST_F(RemovalTest, RefusalsLeaveRowsAndFilesAsTheyWere) {
  struct Case {
    const char* name;
    // SQL run after the install, or null when the case concerns files alone.
    const char* sql;
    std::function<void(const std::string& root)> files;
    // The beginning of the expected message, since some messages go on with a path or a database
    // error. An empty string skips the check.
    std::string want;
    // The sentinel the error must match, or null when the message is the only thing to check.
    const base::Error* is;
  };
  const Case cases[] = {
      {"a pending LINE trigger",
       "INSERT INTO line_sync_trigger_queue (dispatch_id, installation_id, next_attempt_at, "
       "created_at) VALUES (gen_random_uuid(), gen_random_uuid(), now(), now())",
       nullptr, "demo data removal requires an idle LINE sync queue: 1 active rows",
       &ErrDemoRemovalLineQueueActive},
      {"a symbolic link for a shard directory", nullptr,
       [](const std::string& root) {
         // The real directory moves aside and a link takes its place, so the demonstration file
         // can still be reached under its old path. The removal has to notice the link itself, and
         // the existence check at the end of the loop still holds because it follows the link.
         fs::rename(root + "/00/00", root + "/elsewhere");
         fs::create_directory_symlink(root + "/elsewhere", root + "/00/00");
       },
       "", &ErrUnsafeAttachmentRoot},
      {"a row outside the plan still points at a demonstration actor",
       "INSERT INTO web_print_templates (id, name, is_system, created_by, created_at) VALUES "
       "(gen_random_uuid(), '示範者的版型', false, '00000000-0000-4024-8000-000000000001', now())",
       nullptr, "delete demo data: ", nullptr},
      {"an earlier stage is left in the root", nullptr,
       [](const std::string& root) { fs::create_directories(root + "/.reset-stage-1"); },
       "attachment root contains an earlier staging directory \"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an untouched installation: the case before left its rows, its files and
    // whatever it planted in the root. The database is replaced and the root deleted before the
    // install puts the demonstration back.
    ASSERT_NO_FATAL_FAILURE(FreshDatabase());
    fs::remove_all(root_);
    InstallDemo();
    if (c.sql) Exec(c.sql);
    if (c.files) c.files(root_);
    // The preview succeeds in every one of these cases, so the obstacles stop the removal alone.
    auto preview = PreviewDemoRemoval(ctx_, db_->url());
    ASSERT_TRUE(preview) << preview.error().Message();
    const auto before = TableCounts(*preview);
    auto got = Remove();
    ASSERT_FALSE(got);
    if (c.is) {
      EXPECT_TRUE(base::Is(got.error(), *c.is)) << got.error().Message();
    }
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want);
    }
    EXPECT_EQ(TableCounts(*preview), before);
    EXPECT_TRUE(fs::exists(root_ + kFirstDemoFile));
    // A refused removal may not leave its staging directory behind. The check looks at the name's
    // beginning, so the .reset-stage-1 that one case creates itself does not count.
    for (const auto& e : fs::directory_iterator(root_)) {
      EXPECT_NE(e.path().filename().string().rfind(".demo-removal-stage-", 0), 0u)
          << e.path().string();
    }
  }
}

// Rows and files can have drifted apart before a removal. A missing file, or a missing root,
// neither fails the removal nor lowers the reported counts, and an absent root is not created
// again.
TEST_F(RemovalTest, MissingFilesAndAnAbsentRootDoNotStopTheRows) {
  InstallDemo();
  fs::remove(root_ + kFirstDemoFile);
  auto report = Remove();
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(AsMap(*report).at("attachments"), 3);
  EXPECT_FALSE(fs::exists(root_ + "/00"));

  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  InstallDemo();
  fs::remove_all(root_);
  report = Remove();
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(Count("attachments"), 0);
  EXPECT_FALSE(fs::exists(root_));
}

// Copies of a demonstration row under new values: the company's own records, built the way a
// user would build them on top of the demonstration.
std::string CloneRow(const std::string& table, const std::string& id, const std::string& changes) {
  // The row becomes JSON, the changes are laid over it and the result is read back as a row of the
  // same table. With || the right side wins: {"id":1,"a":2} || {"id":9} gives {"id":9,"a":2}.
  // Columns not named in changes are copied, so id must be among them. The changes are an SQL
  // expression that yields jsonb, not JSON text. If no row has the id, the statement inserts
  // nothing and raises no error.
  return "INSERT INTO " + table + " SELECT (jsonb_populate_record(NULL::" + table +
         ", to_jsonb(t) || " + changes + ")).* FROM " + table + " t WHERE id = '" + id + "';\n";
}

// The first demonstration customer as one of the company's own, 77777777-…-000000000001.
std::string OwnCustomerCopy() {
  const std::string admin = kAdminID;
  // The creator has to change along with the id, because a row made by a demonstration actor is
  // planned, and this customer is meant to stay.
  return CloneRow("enterprise_customers", "00000000-0000-4024-8000-000000000101",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-000000000001', 'tax_id', "
                  "'99999999', 'created_by', '" +
                      admin + "', 'updated_by', '" + admin + "')");
}

// The same row with every demonstration id in its JSON documents replaced, so that it mentions
// none of them.
std::string WithoutDemoIDs(const std::string& column) {
  // Returns a key and a value to place inside a jsonb_build_object call, not a whole object. The
  // value reads the alias t that CloneRow gives the source row, so it works only inside CloneRow's
  // changes. An id such as 00000000-0000-4024-8000-000000001021 becomes
  // 99999999-0000-4024-8000-000000001021, which is no fixture id.
  return "'" + column + "', replace(t." + column +
         "::text, '00000000-0000-4024-8000-', '99999999-0000-4024-8000-')::jsonb";
}

// Two company quotes are built for a customer of the company's own. A is tied to the demonstration
// by what its documents mention, B only by a link to a demonstration attachment, and the two ties
// have different consequences: a mention takes the quote along, while a link keeps the document.
TEST_F(RemovalTest, QuotesThatMentionTheDemonstrationGoAndLinkedDocumentsStay) {
  InstallDemo();
  const std::string admin = kAdminID;
  std::string sql = OwnCustomerCopy();
  // Shared by both cases. The customer becomes the company's own, and the references to a project,
  // an inquiry and versions are cleared, so that the copied case row does not hang off the
  // demonstration by those columns. The version references also could not name versions that are
  // inserted later.
  const std::string real_case =
      "'enterprise_customer_id', '77777777-0000-4000-8000-000000000001', "
      "'enterprise_project_id', null, 'source_inquiry_todo_id', null, 'latest_version_id', "
      "null, 'winning_version_id', null, 'outcome', 'IN_PROGRESS', 'post_win_status', null, "
      "'created_by', '" +
      admin + "'";
  // Case A: its version's documents still name demonstration items and the customer.
  sql += CloneRow("quote_cases", "00000000-0000-4024-8000-000000007102",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-00000000000a', "
                  "'quote_number', 'Q-REAL-A', " +
                      real_case + ")");
  // The result document is copied unchanged, unlike in case B, so it keeps whatever fixture ids it
  // mentions. The result goes in before the version that refers to it.
  sql += CloneRow("calculation_results", "00000000-0000-4024-8000-000000007002",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000ca', "
                  "'created_by', '" +
                      admin + "')");
  sql += CloneRow("quote_versions", "00000000-0000-4024-8000-000000007202",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000fa', "
                  "'quote_case_id', '77777777-0000-4000-8000-00000000000a', "
                  "'calculation_result_id', '77777777-0000-4000-8000-0000000000ca', 'saved_by', '" +
                      admin + "')");
  // Case B: nothing in it names the demonstration, but it links a demonstration document.
  sql += CloneRow("quote_cases", "00000000-0000-4024-8000-000000007103",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-00000000000b', "
                  "'quote_number', 'Q-REAL-B', " +
                      real_case + ")");
  sql += CloneRow("calculation_results", "00000000-0000-4024-8000-000000007003",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000cb', "
                  "'created_by', '" +
                      admin + "', " + WithoutDemoIDs("result_document") + ")");
  sql += CloneRow("quote_versions", "00000000-0000-4024-8000-000000007203",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000fb', "
                  "'quote_case_id', '77777777-0000-4000-8000-00000000000b', "
                  "'calculation_result_id', '77777777-0000-4000-8000-0000000000cb', 'saved_by', '" +
                      admin + "', " + WithoutDemoIDs("document") + ", " +
                      WithoutDemoIDs("customer_snapshot") + ", " +
                      WithoutDemoIDs("header_snapshot") + ")");
  sql +=
      "INSERT INTO quote_version_attachments (id, quote_version_id, attachment_id, "
      "attachment_version_id, display_order, linked_at, linked_by) VALUES "
      "('77777777-0000-4000-8000-0000000000a1', '77777777-0000-4000-8000-0000000000fb', "
      "'00000000-0000-4024-8000-000000010102', '00000000-0000-4024-8000-000000010202', 0, now(), "
      "'" +
      admin + "');\n";
  Exec(sql);

  // The plan keeps the document the company's quote links, and its version.
  auto preview = PreviewDemoRemoval(ctx_, db_->url());
  ASSERT_TRUE(preview) << preview.error().Message();
  // The demonstration has three attachments and the company's link holds one back, which leaves
  // two. For quotes it runs the other way: the five demonstration cases and versions plus those of
  // case A make six, and case B is not counted.
  EXPECT_EQ(AsMap(*preview).at("attachments"), 2);
  EXPECT_EQ(AsMap(*preview).at("attachment_versions"), 2);
  EXPECT_EQ(AsMap(*preview).at("quote_version_attachments"), 3);
  EXPECT_EQ(AsMap(*preview).at("quote_versions"), 6);
  EXPECT_EQ(AsMap(*preview).at("quote_cases"), 6);
  EXPECT_EQ(AsMap(*preview).at("calculation_results"), 6);
  EXPECT_EQ(AsMap(*preview).at("enterprise_customers"), 3);

  // That document's row still names the first layer's marker as its creator, so the deletion
  // refuses, and everything, files included, stays as it was.
  auto refused = Remove();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("delete demo data: ", 0), 0u)
      << refused.error().Message();
  // The constraint's name shows that the refusal came from the attachment's creator and not from
  // some other reference.
  EXPECT_NE(refused.error().Message().find("attachments_created_by_fkey"), std::string::npos);
  // Five demonstration cases and the two copies, so nothing of the failed deletion remained.
  EXPECT_EQ(Count("quote_cases"), 7);
  EXPECT_TRUE(fs::exists(root_ + kFirstDemoFile));

  // Without that link, case A goes with the demonstration for what its documents mention.
  Exec(
      "ALTER TABLE quote_version_attachments DISABLE TRIGGER USER; DELETE FROM "
      "quote_version_attachments WHERE id = '77777777-0000-4000-8000-0000000000a1'; ALTER TABLE "
      "quote_version_attachments ENABLE TRIGGER USER");
  // The link's own row had to be deleted with the user triggers off, as they guard that table.
  // With it gone, the third attachment is planned again and no kept row refers to a demonstration
  // actor.
  auto report = Remove();
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(Text("SELECT string_agg(quote_number, ',') FROM quote_cases"), "Q-REAL-B");
  EXPECT_EQ(Text("SELECT string_agg(id::text, ',') FROM calculation_results"),
            "77777777-0000-4000-8000-0000000000cb");
  EXPECT_EQ(Count("enterprise_customers"), 1);
  EXPECT_EQ(AsMap(*report).at("quote_versions"), 6);
  EXPECT_FALSE(fs::exists(root_ + kFirstDemoFile));
}

// The office's own work built on the demonstration goes with it, as the removal's rule says;
// the preview and the removal name each such row first, so that nobody confirms blind.
TEST_F(RemovalTest, ThePreviewAndTheRemovalNameTheOfficesOwnRowsThatGo) {
  InstallDemo();
  const std::string admin = kAdminID;
  const std::string by_admin = "'created_by', '" + admin + "'";
  // A quote of the first demonstration customer and its items, won, with the contract attached.
  std::string sql = CloneRow("quote_cases", "00000000-0000-4024-8000-000000007101",
                             "jsonb_build_object('id', '77777777-0000-4000-8000-00000000000a', "
                             "'quote_number', 'Q-20261005-001', 'source_inquiry_todo_id', null, "
                             "'latest_version_id', null, 'winning_version_id', null, 'outcome', "
                             "'IN_PROGRESS', 'post_win_status', null, " +
                                 by_admin + ")");
  sql += CloneRow(
      "calculation_results", "00000000-0000-4024-8000-000000007001",
      "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000ca', " + by_admin + ")");
  sql += CloneRow("quote_versions", "00000000-0000-4024-8000-000000007201",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000fa', "
                  "'quote_case_id', '77777777-0000-4000-8000-00000000000a', "
                  "'calculation_result_id', '77777777-0000-4000-8000-0000000000ca', 'saved_by', '" +
                      admin + "')");
  // Case and version refer to each other, so the case goes in first without versions and as
  // IN_PROGRESS, and is marked WON only once its version exists.
  sql +=
      "UPDATE quote_cases SET latest_version_id = '77777777-0000-4000-8000-0000000000fa', "
      "winning_version_id = '77777777-0000-4000-8000-0000000000fa', outcome = 'WON', "
      "post_win_status = 'EXECUTING' WHERE id = '77777777-0000-4000-8000-00000000000a';\n";
  sql += CloneRow("attachments", "00000000-0000-4024-8000-000000010101",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000d1', "
                  "'display_name', '合約', " +
                      by_admin + ")");
  // The storage key is the new version's id without hyphens. No file is written for it, so the
  // removal also meets a planned attachment whose file is missing.
  sql += CloneRow("attachment_versions", "00000000-0000-4024-8000-000000010201",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000d2', "
                  "'attachment_id', '77777777-0000-4000-8000-0000000000d1', 'storage_key', "
                  "'777777770000400080000000000000d2', 'original_filename', '工程合約.pdf', " +
                      by_admin + ")");
  sql += CloneRow("quote_version_attachments", "00000000-0000-4024-8000-000000010301",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000d3', "
                  "'quote_version_id', '77777777-0000-4000-8000-0000000000fa', 'attachment_id', "
                  "'77777777-0000-4000-8000-0000000000d1', 'attachment_version_id', "
                  "'77777777-0000-4000-8000-0000000000d2', 'linked_by', '" +
                      admin + "')");
  // An inquiry of the same customer, analysed twice, with what the analyses cost.
  sql += CloneRow("inquiry_todos", "00000000-0000-4024-8000-000000004001",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000e1', 'title', "
                  "'自家詢價：圍籬延伸五十公尺', 'current_analysis_job_id', null, "
                  "'accepted_result_snapshot', null, " +
                      by_admin + ", 'updated_by', '" + admin + "')");
  // The administrator requested these jobs, so they are planned through their source, the office's
  // inquiry above, which in turn is planned through its customer. The chain is two steps long.
  for (const char* job :
       {"77777777-0000-4000-8000-0000000000b1", "77777777-0000-4000-8000-0000000000b2"}) {
    sql += CloneRow("ai_jobs", "00000000-0000-4024-8000-000000006201",
                    "jsonb_build_object('id', '" + std::string(job) +
                        "', 'source_resource_id', '77777777-0000-4000-8000-0000000000e1', "
                        "'requested_by', '" +
                        admin + "')");
    sql +=
        "INSERT INTO ai_usage_ledger (id, actor_id, logical_job_id, ai_job_id, task_type, "
        "contract_version, provider, configured_model, status, metadata_status, started_at, "
        "finished_at) VALUES (gen_random_uuid(), '" +
        admin + "', '" + job + "', '" + job +
        "', 'INQUIRY_DECOMPOSE', 'inquiry-decompose-v3', 'OPENAI_COMPATIBLE', 'm', 'SUCCEEDED', "
        "'UNAVAILABLE', now(), now());\n";
  }
  Exec(sql);
  // Each entry is kind, name and detail with a space between, so an empty detail leaves a trailing
  // space. The attachment appears under its version's original filename, not its display name 合約.
  // The ledger rows are one entry whose name is their number, here 2.
  const std::vector<std::string> want = {
      "quote Q-20261005-001 WON",
      "attachment 工程合約.pdf ",
      "inquiry 自家詢價：圍籬延伸五十公尺 ",
      "AI job 77777777-0000-4000-8000-0000000000b1 INQUIRY_DECOMPOSE",
      "AI job 77777777-0000-4000-8000-0000000000b2 INQUIRY_DECOMPOSE",
      "AI usage ledger rows 2 ",
  };
  auto named = [](const DemoRemovalReport& report) {
    std::vector<std::string> out;
    for (const DemoRemovalOtherRow& r : report.OtherRows) {
      out.push_back(r.Kind + " " + r.Name + " " + r.Detail);
    }
    return out;
  };

  auto preview = PreviewDemoRemoval(ctx_, db_->url());
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(named(*preview), want);
  EXPECT_EQ(AsMap(*preview).at("quote_cases"), 6);
  auto report = Remove();
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(named(*report), want);
  // Counts cannot be negative, so a sum of zero means that each of the four tables is empty.
  EXPECT_EQ(Count("quote_cases") + Count("attachments") + Count("inquiry_todos") +
                Count("ai_usage_ledger"),
            0);

  // An installation with nothing of its own on the demonstration names nothing.
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  fs::remove_all(root_);
  InstallDemo();
  auto plain = PreviewDemoRemoval(ctx_, db_->url());
  ASSERT_TRUE(plain) << plain.error().Message();
  // Fixture rows are planned as well but are not listed here, so a plain installation gives an
  // empty list.
  EXPECT_EQ(named(*plain), std::vector<std::string>{});
}

// An execution case is the office's own record and stays, but the quote version it was made
// from may go: the preview and the removal name each such case, whatever spelling of the
// version id its creator sent, and leave every case as it was.
TEST_F(RemovalTest, ExecutionCasesOfVersionsThatGoAreNamedAndKept) {
  InstallDemo();
  const std::string admin = kAdminID;
  // The office's quote of demonstration items (it goes) and one of its own customer that names
  // nothing of the demonstration (it stays).
  std::string sql = OwnCustomerCopy();
  sql += CloneRow("quote_cases", "00000000-0000-4024-8000-000000007101",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-00000000000a', "
                  "'quote_number', 'Q-20261005-001', 'source_inquiry_todo_id', null, "
                  "'latest_version_id', null, 'winning_version_id', null, 'outcome', "
                  "'IN_PROGRESS', 'post_win_status', null, 'created_by', '" +
                      admin + "')");
  sql +=
      CloneRow("calculation_results", "00000000-0000-4024-8000-000000007001",
               "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000ca', 'created_by', '" +
                   admin + "')");
  sql += CloneRow("quote_versions", "00000000-0000-4024-8000-000000007201",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000fa', "
                  "'quote_case_id', '77777777-0000-4000-8000-00000000000a', "
                  "'calculation_result_id', '77777777-0000-4000-8000-0000000000ca', 'saved_by', '" +
                      admin + "')");
  sql += CloneRow("quote_cases", "00000000-0000-4024-8000-000000007103",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-00000000000b', "
                  "'quote_number', 'Q-REAL-B', 'enterprise_customer_id', "
                  "'77777777-0000-4000-8000-000000000001', 'enterprise_project_id', null, "
                  "'source_inquiry_todo_id', null, 'latest_version_id', null, "
                  "'winning_version_id', null, 'outcome', 'IN_PROGRESS', 'post_win_status', "
                  "null, 'created_by', '" +
                      admin + "')");
  sql += CloneRow("calculation_results", "00000000-0000-4024-8000-000000007003",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000cb', "
                  "'created_by', '" +
                      admin + "', " + WithoutDemoIDs("result_document") + ")");
  sql += CloneRow("quote_versions", "00000000-0000-4024-8000-000000007203",
                  "jsonb_build_object('id', '77777777-0000-4000-8000-0000000000fb', "
                  "'quote_case_id', '77777777-0000-4000-8000-00000000000b', "
                  "'calculation_result_id', '77777777-0000-4000-8000-0000000000cb', 'saved_by', '" +
                      admin + "', " + WithoutDemoIDs("document") + ", " +
                      WithoutDemoIDs("customer_snapshot") + ", " +
                      WithoutDemoIDs("header_snapshot") + ")");
  // One execution case to insert and what the report should say of it.
  struct ExecutionCase {
    const char* name;
    const char* members;  // the document's members besides id and name
    const char* named;    // the quote numbers the report gives, or null when it names none
  };
  // The spellings are forms that PostgreSQL or common UUID parsers accept: with hyphens, without
  // them, in braces, in capitals and with a URN prefix. Each must lead to the same version. In the
  // third case the own source and the first segment stay, so just the quotes of the other two
  // segments are named. The last two cases hold a null list, an id that is no UUID and a list that
  // is a string; these must neither be named nor stop the report.
  const ExecutionCase kCases[] = {
      {"新工地圍籬", R"("sourceVersionId": "77777777-0000-4000-8000-0000000000fa")",
       "Q-20261005-001"},
      {"示範工地圍籬", R"("sourceVersionId": "00000000000040248000000000007201")",
       "Q-DEMO-20260803-001"},
      // Its own contract stays; two supplements came from versions that go.
      {"自家工程追加",
       R"("sourceVersionId": "{77777777-0000-4000-8000-0000000000FB}", "contractSegments": [)"
       R"({"sourceVersionId": "{77777777-0000-4000-8000-0000000000FB}"},)"
       R"({"sourceVersionId": "URN:UUID:77777777-0000-4000-8000-0000000000FA"},)"
       R"({"sourceVersionId": "00000000-0000-4024-8000-000000007201"}])",
       "Q-20261005-001, Q-DEMO-20260803-001"},
      {"自家工程", R"("sourceVersionId": "77777777-0000-4000-8000-0000000000fb")", nullptr},
      {"無報價來源", R"("contractSegments": null)", nullptr},
      {"來源不明", R"("sourceVersionId": "not-a-version", "contractSegments": "x")", nullptr},
  };
  std::vector<std::string> want;
  // The index supplies the last digit of the id, so there is room for ten cases. It also shifts
  // created_at by as many seconds, which makes the order of insertion the oldest-first order of
  // the report and lets want be filled in the same loop.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const ExecutionCase& c = kCases[i];
    sql +=
        "INSERT INTO execution_billing_cases (id, owner_id, revision, document, created_at, "
        "updated_at) VALUES ('88888888-0000-4000-8000-00000000000" +
        std::to_string(i) + "', '" + admin +
        "', 1, '{\"id\": \"88888888-0000-4000-8000-00000000000" + std::to_string(i) +
        "\", \"name\": \"" + c.name + "\", " + c.members + "}', now() + interval '" +
        std::to_string(i) + " seconds', now());\n";
    if (c.named != nullptr) want.push_back("execution case " + std::string(c.name) + " " + c.named);
  }
  Exec(sql);
  // Joins owner, revision and document of the execution cases into one text, so a single
  // comparison before and after the removal shows a changed, missing or added case.
  const std::string cases_sql =
      "SELECT string_agg(id::text || owner_id::text || revision || document::text, ',' ORDER BY "
      "id) FROM execution_billing_cases";
  const std::string cases = Text(cases_sql);
  auto kept = [](const DemoRemovalReport& report) {
    std::vector<std::string> out;
    for (const DemoRemovalOtherRow& r : report.KeptRows) {
      out.push_back(r.Kind + " " + r.Name + " " + r.Detail);
    }
    return out;
  };

  auto preview = PreviewDemoRemoval(ctx_, db_->url());
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(kept(*preview), want);
  auto report = Remove();
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(kept(*report), want);
  EXPECT_EQ(Text("SELECT string_agg(quote_number, ',') FROM quote_cases"), "Q-REAL-B");
  EXPECT_EQ(Text(cases_sql), cases);
}

// Fixes what counts as a mention: a JSON string equal to the id, at any depth or as the whole
// document. An id used as a key, with a digit appended or inside a longer sentence does not count.
TEST_F(RemovalTest, OnlyAStringValueOfTheCanonicalIdIsAMention) {
  InstallDemo();
  const std::string admin = kAdminID;
  std::string sql = OwnCustomerCopy();
  struct Case {
    const char* id;
    const char* snapshot;
    bool demo;
  };
  const std::string item = "00000000-0000-4024-8000-000000001021";
  // ITEM stands for the fixture id and is filled in below. With it, the third snapshot's value
  // ends in 0000000010210, one digit longer than the id, which a search by substring would wrongly
  // take for a mention.
  const Case cases[] = {
      {"77777777-0000-4000-8000-0000000000e1", "{\"lines\":[{\"deep\":[\"ITEM\"]}]}", true},
      {"77777777-0000-4000-8000-0000000000e2", "{\"ITEM\":1}", false},
      {"77777777-0000-4000-8000-0000000000e3", "{\"itemId\":\"ITEM0\"}", false},
      {"77777777-0000-4000-8000-0000000000e4", "{\"note\":\"see ITEM\"}", false},
      {"77777777-0000-4000-8000-0000000000e5", "\"ITEM\"", true},
  };
  for (const Case& c : cases) {
    std::string snapshot = c.snapshot;
    // Ends because the inserted id does not contain ITEM. The search heeds case, so the key itemId
    // is left alone.
    for (std::size_t at; (at = snapshot.find("ITEM")) != std::string::npos;) {
      snapshot.replace(at, 4, item);
    }
    // Customer, creator and updater are the company's, so those columns give no reason to plan the
    // inquiry and its snapshot decides.
    sql += CloneRow("inquiry_todos", "00000000-0000-4024-8000-000000004001",
                    "jsonb_build_object('id', '" + std::string(c.id) +
                        "', 'enterprise_customer_id', '77777777-0000-4000-8000-000000000001', "
                        "'created_by', '" +
                        admin + "', 'updated_by', '" + admin + "', 'accepted_result_snapshot', '" +
                        snapshot + "'::jsonb)");
  }
  Exec(sql);
  auto tx = pool_.Begin(ctx_);
  ASSERT_TRUE(tx);
  // The plan is built directly, without a removal. Its sets are temporary tables, visible only to
  // the session that created them, so the queries below must go through the same transaction.
  ASSERT_FALSE(buildDemoRemovalPlan(ctx_, *tx));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot);
    auto row =
        tx->QueryRow(ctx_, "SELECT EXISTS (SELECT 1 FROM demo_inquiries WHERE id = $1::uuid)",
                     std::string(c.id));
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Get<bool>(0).value(), c.demo);
  }
}

// Checks that putting staged files back never overwrites a file that has appeared at the old place
// in the meantime.
TEST(RestoreDemoAttachmentFiles, AFileBackAtItsPlaceKeepsTheStagedCopy) {
  ScratchDir scratch;
  const std::string root = scratch.path() + "/attachments";
  const std::string key = "00000000000040248000000000010201";
  PutFile(root + "/00/00/" + key, "demo");
  auto staged = stageDemoAttachmentFiles(root, {key});
  ASSERT_TRUE(staged) << staged.error().Message();
  ASSERT_EQ(staged->files.size(), 1u);
  EXPECT_FALSE(fs::exists(root + "/00/00/" + key));

  // Someone wrote the file again while the commit was being rolled back.
  PutFile(root + "/00/00/" + key, "new");
  // kRolledBack says that the rows are certainly still there, so the files should go back too. The
  // place is taken, so the staged copy stays where it is and the error names its path, which lets
  // someone settle the conflict by hand.
  const base::Error got =
      finalizeDemoRemovalCommit(base::pg::kRolledBack, staged->stage, staged->files);
  EXPECT_TRUE(base::Is(got, ErrConcurrentAttachmentWrite));
  EXPECT_NE(got.Message().find("preserve staged attachment \"" + staged->files[0].staged + "\""),
            std::string::npos)
      << got.Message();
  EXPECT_TRUE(fs::exists(staged->files[0].staged));
  std::ifstream in(root + "/00/00/" + key);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");

  // Without the newcomer, the move back succeeds, even into a shard that went missing.
  fs::remove_all(root + "/00");
  // Calls the restore directly with the same staged list, which is still valid because the refused
  // attempt left the copy in place. Once the file is back, the stage directory goes as well.
  ASSERT_FALSE(restoreDemoAttachmentFiles(staged->stage, staged->files));
  EXPECT_TRUE(fs::exists(root + "/00/00/" + key));
  EXPECT_FALSE(fs::exists(staged->stage));
}

TEST(FinalizeDemoRemovalCommit, AnUnknownOutcomeLeavesTheStageAndSaysWhere) {
  ScratchDir scratch;
  const std::string root = scratch.path() + "/attachments";
  const std::string key = "00000000000040248000000000010202";
  PutFile(root + "/00/00/" + key, "demo");
  // One bad key refuses the whole call, even though the key before it is valid and has a file. The
  // caller gets no staged list in that case, so the call itself must leave that file at its place.
  auto staged = stageDemoAttachmentFiles(root, {key, "not-a-key"});
  ASSERT_FALSE(staged);
  EXPECT_TRUE(base::Is(staged.error(), ErrUnsafeAttachmentRoot));
  EXPECT_TRUE(fs::exists(root + "/00/00/" + key)) << "moved back after the refusal";

  staged = stageDemoAttachmentFiles(root, {key});
  ASSERT_TRUE(staged);
  // An error other than kRolledBack, such as a lost connection, does not tell whether the rows are
  // gone. Restoring could leave files without rows and deleting could leave rows without files, so
  // the stage is left as it is.
  const base::Error got =
      finalizeDemoRemovalCommit(base::Error("connection reset"), staged->stage, staged->files);
  EXPECT_TRUE(base::Is(got, ErrCommitOutcomeUnknown));
  // The whole text is compared: the sentinel, the cause and the directions for the staged files,
  // each on a line of its own. The last part comes from the function that builds it, so its
  // wording is not repeated here.
  EXPECT_EQ(got.Message(),
            "demo data commit outcome is unknown\ncommit demo removal: connection "
            "reset\n" +
                stagedInsideRootReconciliationError(root, staged->stage).Message());
  EXPECT_TRUE(fs::exists(staged->files[0].staged));
}

}  // namespace
}  // namespace initialdata
