/*
 * Tests the installation from two sides. The FinalizeDemoV1Commit tests feed it commit errors, two
 * of them produced by a real server, and count how often the clean-up runs. The InstallDemoTest
 * cases run the whole installation against a test database and a scratch attachment folder, then
 * compare rows, files and totals with fixed expectations, so an edit to a fixture script usually
 * needs a matching edit here. Refusals are provoked by changing the database first and are checked
 * by sentinel or by message.
 */
#include "internal/initialdata/initialdata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/crypto/sha2.h"
#include "base/fsutil/files.h"
#include "base/pg/error.h"
#include "internal/initialdata/demo_attachments.h"
#include "internal/initialdata/initialdata_testing.h"
#include "internal/varnestras/calculation/document_calculation.h"

namespace initialdata {
namespace {

using testing::DemoDatabaseTest;
using testing::kAdminID;
using testing::ScratchDir;

TEST(FinalizeDemoV1Commit, SuccessfulCommitKeepsTheFiles) {
  int cleanups = 0;
  // The empty braces are an error without a failure, which is how a successful commit is reported.
  EXPECT_FALSE(FinalizeDemoV1Commit({}, [&] {
    ++cleanups;
    return base::Error();
  }));
  EXPECT_EQ(cleanups, 0);
}

TEST(FinalizeDemoV1Commit, ServerRollbackRemovesTheFiles) {
  // The commit error as base::pg gives it for a transaction whose statement failed.
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  const base::Context ctx = base::Context::Background();
  auto tx = db->pool().Begin(ctx);
  ASSERT_TRUE(tx);
  // The division by zero aborts the transaction. PostgreSQL answers the COMMIT of an aborted
  // transaction with ROLLBACK, so the commit error below is a real one and not built by hand.
  EXPECT_FALSE(tx->Exec(ctx, "SELECT 1/0"));
  const base::Error commit_err = tx->Commit(ctx);
  ASSERT_TRUE(commit_err);

  int cleanups = 0;
  // The clean-up fails as well, to show that its error is added to the commit's and does not
  // replace it.
  const base::Error cleanup_err("remove demo attachments: busy");
  const base::Error got = FinalizeDemoV1Commit(commit_err, [&] {
    ++cleanups;
    return cleanup_err;
  });
  EXPECT_EQ(cleanups, 1);
  // Joined errors stand on separate lines, the reason for the rollback first.
  EXPECT_EQ(got.Message(), "commit demo data installation rolled back: " + commit_err.Message() +
                               "\nremove demo attachments: busy");
  EXPECT_FALSE(base::Is(got, ErrCommitOutcomeUnknown));
}

TEST(FinalizeDemoV1Commit, CommitAnsweredWithAnErrorRemovesTheFiles) {
  // A deferred constraint fails at COMMIT itself: the server reports the error and has rolled
  // back, so the files must not outlive the rows.
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  const base::Context ctx = base::Context::Background();
  // The table refers to itself through a constraint that is checked only at COMMIT. Row 1 can
  // therefore point to a row 2 that does not exist, and the INSERT below still succeeds.
  ASSERT_TRUE(db->pool().Exec(ctx,
                              "CREATE TABLE deferred_check (id int PRIMARY KEY, ref int "
                              "REFERENCES deferred_check (id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = db->pool().Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO deferred_check VALUES (1, 2)"));
  const base::Error commit_err = tx->Commit(ctx);
  // 23503 is PostgreSQL's code for a foreign key violation; having any code at all is what marks
  // the commit as answered.
  ASSERT_EQ(base::pg::SqlState(commit_err), "23503") << commit_err.Message();

  int cleanups = 0;
  const base::Error got = FinalizeDemoV1Commit(commit_err, [&] {
    ++cleanups;
    return base::Error();
  });
  EXPECT_EQ(cleanups, 1);
  EXPECT_FALSE(base::Is(got, ErrCommitOutcomeUnknown));
  EXPECT_EQ(got.Message().rfind("commit demo data installation rolled back: ", 0), 0);
}

TEST(FinalizeDemoV1Commit, OtherCommitFailuresLeaveTheFiles) {
  int cleanups = 0;
  // A plain error has no SQLSTATE and is not kRolledBack, so it stands for a commit whose answer
  // never came.
  const base::Error got = FinalizeDemoV1Commit(base::Error("connection reset"), [&] {
    ++cleanups;
    return base::Error();
  });
  EXPECT_EQ(cleanups, 0);
  EXPECT_TRUE(base::Is(got, ErrCommitOutcomeUnknown));
  // The sentinel leads and the cause follows on its own line, so base::Is finds the one and a
  // reader the other.
  EXPECT_EQ(got.Message(),
            "demo data commit outcome is unknown\ncommit demo data installation: connection reset");
}

// Googletest builds a new object for each test, so every test starts with its own scratch folder
// as attachment root.
class InstallDemoTest : public DemoDatabaseTest {
 protected:
  // One installation in a transaction of its own, committed as the first setup does.
  base::Error Install() {
    auto tx = db_->pool().Begin(ctx_);
    if (!tx) return tx.error();
    auto cleanup = InstallDemoV1InTransaction(ctx_, *tx, dir_.path());
    // Returning here leaves the transaction uncommitted, so a refused installation adds no rows.
    if (!cleanup) return cleanup.error();
    return FinalizeDemoV1Commit(tx->Commit(ctx_), *cleanup);
  }
  // Lists one level only, folders included. A missing folder gives an empty set, so tests that
  // expect no files need not know whether the folder was ever made.
  std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  ScratchDir dir_;
};

TEST_F(InstallDemoTest, RefusesADatabaseNotAtTheNewestMigrationBeforeLocking) {
  AddAdmin();
  const std::string newest = Text("SELECT max(version_id)::text FROM goose_db_version");
  // Only the record of the newest migration goes; the schema stays as it is. The database then
  // claims the version before it, which is read back for the expected message.
  Exec("DELETE FROM goose_db_version WHERE version_id = " + newest);
  const std::string behind = Text("SELECT max(version_id)::text FROM goose_db_version");
  EXPECT_EQ(Install().Message(), "database migration version is " + behind + ", want " + newest);

  // With no version applied the filtered maximum is NULL, which the check turns into 0.
  Exec("UPDATE goose_db_version SET is_applied = false");
  EXPECT_EQ(Install().Message(), "database migration version is 0, want " + newest);
  // The refusal comes before the scripts, so no customer row may exist.
  EXPECT_EQ(Count("enterprise_customers"), 0);
}

TEST_F(InstallDemoTest, TheMarkerComesBeforeTheFreshnessTest) {
  AddAdmin();
  ASSERT_FALSE(Install());
  // The second attempt meets the marker and the business rows together, and the marker has to
  // decide the error.
  EXPECT_TRUE(base::Is(Install(), ErrAlreadyInstalled));
  // Still the five quotes of the first installation, so the refused one added nothing.
  EXPECT_EQ(Count("quote_cases"), 5);
}

TEST_F(InstallDemoTest, AnyBusinessRowRefusesTheInstallation) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Each case adds a single row to one business table, so the refusal can come only from that
  // table's part of the freshness query.
  const Case cases[] = {
      {"item",
       "INSERT INTO items (id, code, name, can_quote, can_use_as_bom_material, "
       "is_floating_price, is_active, created_at, created_by, updated_at, updated_by) SELECT "
       "gen_random_uuid(), 'X-1', 'x', false, false, false, true, now(), id, now(), id FROM "
       "local_users WHERE external_subject = 'local:admin'"},
      {"attachment",
       "INSERT INTO attachments (id, display_name, created_at, created_by) SELECT "
       "gen_random_uuid(), 'x', now(), id FROM local_users WHERE external_subject = 'local:admin'"},
      {"calculation result",
       "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
       "tax_total, gross_total, created_at, created_by) SELECT gen_random_uuid(), 'v', "
       "'{\"installments\":[],\"totals\":{\"netTotal\":0,\"taxTotal\":0,\"grossTotal\":0}}', 0, "
       "0, 0, now(), id FROM local_users WHERE external_subject = 'local:admin'"},
  };
  // The inserts below select their creator from the administrator's row. Without it they would
  // succeed with no row added, and the cases would test nothing.
  AddAdmin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra row and the installation share one transaction, which sees its own uncommitted
    // row. It is never committed, so the next case starts without that row.
    auto tx = db_->pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    auto added = tx->Exec(ctx_, c.sql);
    ASSERT_TRUE(added) << added.error().Message();
    auto cleanup = InstallDemoV1InTransaction(ctx_, *tx, dir_.path());
    ASSERT_FALSE(cleanup);
    EXPECT_TRUE(base::Is(cleanup.error(), ErrDatabaseNotFresh)) << cleanup.error().Message();
  }
  // The files are written last, so a refusal for business rows must leave the attachment root
  // empty.
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
}

TEST_F(InstallDemoTest, OnlyAFullyConfiguredAdministratorOwnsTheData) {
  struct Case {
    const char* name;
    const char* change;
  };
  // Each case breaks a condition that the owner query sets, and all of them must end in the same
  // ErrOwnerNotFound. In the first, the credentials go before the user they name.
  const Case cases[] = {
      {"none",
       "DELETE FROM local_admin_credentials; DELETE FROM local_users WHERE id = "
       "'11111111-1111-4111-8111-111111111111'"},
      {"bound without a password yet",
       "UPDATE local_admin_credentials SET password_hash = NULL, session_version = 0"},
      {"inactive",
       "UPDATE local_users SET is_active = false WHERE id = "
       "'11111111-1111-4111-8111-111111111111'"},
      {"another subject",
       "UPDATE local_users SET external_subject = 'tarnvik:someone' WHERE id = "
       "'11111111-1111-4111-8111-111111111111'"},
      {"another role",
       "UPDATE local_users SET local_role = 'MEMBER' WHERE id = "
       "'11111111-1111-4111-8111-111111111111'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddAdmin();
    auto tx = db_->pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    // ExecScript is used because the first case holds two statements. The change stays inside the
    // transaction that runs the installation.
    ASSERT_FALSE(tx->ExecScript(ctx_, c.change));
    auto cleanup = InstallDemoV1InTransaction(ctx_, *tx, dir_.path());
    ASSERT_FALSE(cleanup);
    EXPECT_TRUE(base::Is(cleanup.error(), ErrOwnerNotFound)) << cleanup.error().Message();
    // The freshness check has locked both user tables by now. The DELETEs below run outside this
    // transaction and would wait for those locks, so it has to end first.
    ASSERT_FALSE(tx->Rollback(ctx_));
    // The administrator was added outside the transaction and survives the rollback; both rows go
    // so that the next round can add them again.
    Exec("DELETE FROM local_admin_credentials");
    Exec("DELETE FROM local_users WHERE id = '" + std::string(kAdminID) + "'");
  }
}

TEST_F(InstallDemoTest, InstallsEveryLayerOwnedByTheAdministrator) {
  AddAdmin();
  ASSERT_FALSE(Install());

  struct Table {
    const char* name;
    std::int64_t rows;
  };
  // These are exact counts over all layers together. The five quote_cases, for example, are the
  // three numbered Q-DEMO-20260803, the analysis quote and the public-works quote listed below.
  const Table tables[] = {
      {"enterprise_customers", 3},
      {"customer_levels", 2},
      {"customer_level_rule_versions", 2},
      {"enterprise_customer_level_assignments", 2},
      {"enterprise_customer_aliases", 1},
      {"enterprise_contacts", 3},
      {"enterprise_projects", 4},
      {"enterprise_addresses", 3},
      {"classification_trees", 1},
      {"classification_nodes", 24},
      {"items", 31},
      {"item_classifications", 31},
      {"item_price_entries", 31},
      {"item_price_change_events", 1},
      {"item_photos", 1},
      {"bom_links", 24},
      {"material_reference_costs", 7},
      {"cost_analyses", 25},
      {"cost_analysis_results", 87},
      {"inquiry_todos", 7},
      {"inquiry_entries", 11},
      {"ai_jobs", 4},
      {"inquiry_current_analysis", 1},
      {"inquiry_status_events", 16},
      {"line_gateway_imports", 2},
      {"line_gateway_import_messages", 2},
      {"line_gateway_answer_outbox", 2},
      {"item_ai_references", 6},
      {"company_knowledge_articles", 2},
      {"company_knowledge_article_paragraphs", 6},
      {"quote_cases", 5},
      {"quote_follow_ups", 4},
      {"calculation_results", 5},
      {"quote_versions", 5},
      {"quote_version_states", 5},
      {"quote_drafts", 1},
      {"payment_reminders", 1},
      {"attachments", 3},
      {"attachment_versions", 3},
      {"quote_version_attachments", 3},
      {"public_works_workbook_imports", 1},
      {"public_works_workbook_confirmations", 1},
      {"public_works_workbook_node_mappings", 2},
      {"public_works_project_extensions", 1},
      {"public_works_quote_version_snapshots", 1},
  };
  // EXPECT lets the loop go on, so one run names every table whose count is off.
  for (const Table& t : tables) EXPECT_EQ(Count(t.name), t.rows) << t.name;

  // Every fixture row has the demonstration id form.
  EXPECT_EQ(Text("SELECT count(*)::text FROM items WHERE id::text NOT LIKE "
                 "'00000000-0000-4024-8000-%'"),
            "0");
  // Besides the administrator there is one inactive SYSTEM user for each of three layers; the
  // public-works project brings none. Subjects starting with "system:" are left out.
  EXPECT_EQ(Text("SELECT string_agg(external_subject || ' ' || local_role || ' ' || is_active, "
                 "',' ORDER BY external_subject) FROM local_users WHERE external_subject NOT LIKE "
                 "'system:%'"),
            "local:admin ADMIN true,varnestra-demo-analysis-fixture-v2 SYSTEM false,"
            "varnestra-demo-fixture-v1 SYSTEM false,varnestra-demo-smart-varnestra-fixture-v3 "
            "SYSTEM false");

  // In each expected quote the tax is 5 percent of the net amount, rounded to a whole number:
  // 40252 gives 2012.6, stored as 2013, and a gross total of 42265. The last flag shows that the
  // quote case points to this version as its latest.
  EXPECT_EQ(Text("SELECT string_agg(c.quote_number || ' ' || v.net_total || '/' || v.tax_total || "
                 "'/' || v.gross_total || ' ' || c.outcome || ' ' || "
                 "COALESCE(c.post_win_status, '-') || ' ' || (c.latest_version_id = v.id), ',' "
                 "ORDER BY c.quote_number) FROM quote_cases c JOIN quote_versions v ON "
                 "v.quote_case_id = c.id"),
            "Q-DEMO-20260803-001 320000/16000/336000 WON EXECUTING true,"
            "Q-DEMO-20260803-002 166500/8325/174825 IN_PROGRESS - true,"
            "Q-DEMO-20260803-003 45000/2250/47250 IN_PROGRESS - true,"
            "Q-DEMO-20260909-ANALYSIS 40252/2013/42265 IN_PROGRESS - true,"
            "Q-DEMO-PCCES-001 4000/200/4200 IN_PROGRESS - true");

  // Whatever the owner did is the administrator's; the reporter copies the administrator's card.
  const std::string admin = kAdminID;
  // DISTINCT folds equal ids into one, so the text equals the administrator's id only when the
  // rows agree. A second creator would show up as another id after a comma.
  for (const char* sql : {
           "SELECT string_agg(DISTINCT created_by::text, ',') FROM quote_cases",
           "SELECT string_agg(DISTINCT saved_by::text, ',') FROM quote_versions",
           "SELECT string_agg(DISTINCT created_by::text, ',') FROM quote_follow_ups",
           "SELECT string_agg(DISTINCT created_by::text, ',') FROM calculation_results",
           "SELECT string_agg(DISTINCT requested_by::text, ',') FROM ai_jobs",
           "SELECT string_agg(DISTINCT created_by::text, ',') FROM payment_reminders",
           "SELECT accepted_result_snapshot->>'acceptedBy' FROM inquiry_todos WHERE "
           "accepted_result_snapshot IS NOT NULL",
       }) {
    EXPECT_EQ(Text(sql), admin) << sql;
  }
  // A single card in the answer means that all quote versions carry the same reporter.
  EXPECT_EQ(Text("SELECT string_agg(DISTINCT reporter_snapshot::text, ',') FROM quote_versions"),
            R"({"name": "示範管理員", "email": "admin@example.invalid", "phone": "02-1234-5678"})");
  // Master data differs from the quotes here: its creator is the marker user, not the
  // administrator.
  EXPECT_EQ(Text("SELECT string_agg(DISTINCT created_by::text, ',') FROM items"),
            std::string(kDemoV1MarkerID));
}

TEST_F(InstallDemoTest, StoredQuotesAreWhatThePricingEngineMakesOfThem) {
  // A fixture edited by hand that no longer prices to its own totals would show every reader a
  // quote that the engine would change on the next save.
  AddAdmin();
  ASSERT_FALSE(Install());
  // Each version is paired with the calculation result it refers to, so document, result and
  // totals are checked together.
  auto rows = db_->pool().Query(ctx_,
                                "SELECT v.document::text, r.result_document::text, v.net_total, "
                                "v.tax_total, v.gross_total FROM quote_versions v JOIN "
                                "calculation_results r ON r.id = v.calculation_result_id "
                                "ORDER BY v.id");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 5u);
  for (const auto& row : *rows) {
    const std::string document = row.Get<std::string>(0).value();
    // The stored document goes back through the engine just as it is, and the engine's output is
    // then held against what the scripts inserted.
    auto calculated = varnestras::calculation::Calculate(document);
    ASSERT_TRUE(calculated) << calculated.error().Message();
    // The message is built only when the assertion fails, so taking the first field error never
    // touches an empty list.
    ASSERT_TRUE(calculated->FieldErrors.empty()) << calculated->FieldErrors[0].Path;
    const auto& r = calculated->Result;
    EXPECT_EQ(r.NetTotal, row.Get<std::int64_t>(2).value());
    EXPECT_EQ(r.TaxTotal, row.Get<std::int64_t>(3).value());
    EXPECT_EQ(r.GrossTotal, row.Get<std::int64_t>(4).value());
    // The server compares the texts as jsonb, which ignores key order and spacing. A comparison of
    // strings would fail on formatting alone.
    auto same = db_->pool().QueryRow(ctx_, "SELECT $1::jsonb = $2::jsonb, $3::jsonb = $4::jsonb",
                                     r.Document, document, r.ResultDocument,
                                     row.Get<std::string>(1).value());
    ASSERT_TRUE(same);
    // The engine's document must equal its input, which means that calculating the quote again
    // changes nothing.
    EXPECT_TRUE(same->Get<bool>(0).value()) << "document differs";
    EXPECT_TRUE(same->Get<bool>(1).value()) << "result differs";
  }
}

TEST_F(InstallDemoTest, WritesExactlyTheThreeDocumentsTheRowsDescribe) {
  AddAdmin();
  ASSERT_FALSE(Install());
  const std::string dir = dir_.path() + "/00/00";
  // The root holds the first folder level and nothing else, so no stray file was left beside it.
  EXPECT_EQ(FilesIn(dir_.path()), std::set<std::string>{"00"});
  EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"00000000000040248000000000010201",
                                                 "00000000000040248000000000010202",
                                                 "00000000000040248000000000010203"}));
  auto rows = db_->pool().Query(ctx_,
                                "SELECT storage_key, size_bytes, sha256, mime_type, version_no "
                                "FROM attachment_versions ORDER BY storage_key");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& row : *rows) {
    const std::string key = row.Get<std::string>(0).value();
    // The key from the row finds the file, which ties the database to the disk; size and hash are
    // then taken from the bytes read and not from the fixture.
    auto bytes = base::fsutil::ReadFileCapped(dir + "/" + key, 1 << 20);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(bytes->rfind("%PDF-1.4\n", 0), 0u) << key;
    EXPECT_EQ(row.Get<std::int64_t>(1).value(), static_cast<std::int64_t>(bytes->size()));
    EXPECT_EQ(row.Get<std::string>(2).value(), base::crypto::Sha256Hex(*bytes));
    EXPECT_EQ(row.Get<std::string>(3).value(), "application/pdf");
    EXPECT_EQ(row.Get<std::int64_t>(4).value(), 1);
  }
  // The inner join keeps only versions with an attachment: three of the five. Each has one
  // document, so every display order is 0.
  EXPECT_EQ(Text("SELECT string_agg(v.id::text || ':' || l.display_order, ',' ORDER BY v.id) "
                 "FROM quote_versions v JOIN quote_version_attachments l ON "
                 "l.quote_version_id = v.id"),
            "00000000-0000-4024-8000-000000007201:0,00000000-0000-4024-8000-000000007202:0,"
            "00000000-0000-4024-8000-000000007203:0");
}

TEST_F(InstallDemoTest, ARolledBackCommitTakesTheWrittenFilesWithIt) {
  AddAdmin();
  auto tx = db_->pool().Begin(ctx_);
  ASSERT_TRUE(tx);
  auto cleanup = InstallDemoV1InTransaction(ctx_, *tx, dir_.path());
  ASSERT_TRUE(cleanup) << cleanup.error().Message();
  // The files are on disk before the commit, which is why a refused commit has to remove them.
  EXPECT_EQ(FilesIn(dir_.path() + "/00/00").size(), 3u);
  // The installation itself has succeeded; this failing statement spoils the transaction only
  // afterwards, so the COMMIT is answered with ROLLBACK.
  EXPECT_FALSE(tx->Exec(ctx_, "SELECT 1/0"));
  const base::Error got = FinalizeDemoV1Commit(tx->Commit(ctx_), *cleanup);
  EXPECT_TRUE(got);
  EXPECT_TRUE(FilesIn(dir_.path() + "/00/00").empty());
  // Rows and files must disappear together: the rows through the server, the files through the
  // clean-up.
  EXPECT_EQ(Count("quote_cases"), 0);
}

TEST_F(InstallDemoTest, AFailedAttachmentRowRemovesTheFilesOfThisCall) {
  AddAdmin();
  Exec(
      "CREATE FUNCTION refuse_demo_link() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'links refused'; END$$");
  // The link row is the last of the three inserted for an attachment. Refusing it makes the
  // failure come after all files are written and after earlier rows have gone in.
  Exec(
      "CREATE TRIGGER refuse_demo_link BEFORE INSERT ON quote_version_attachments "
      "FOR EACH ROW EXECUTE FUNCTION refuse_demo_link()");
  auto tx = db_->pool().Begin(ctx_);
  ASSERT_TRUE(tx);
  auto cleanup = InstallDemoV1InTransaction(ctx_, *tx, dir_.path());
  ASSERT_FALSE(cleanup);
  // rfind with position 0 tests for a prefix. The text after it is the server's, so the trigger's
  // own words are looked for separately.
  EXPECT_EQ(cleanup.error().Message().rfind("install demo attachment: ", 0), 0u)
      << cleanup.error().Message();
  EXPECT_NE(cleanup.error().Message().find("links refused"), std::string::npos);
  // No clean-up function is returned on failure, so the installation must have removed the files
  // itself.
  EXPECT_TRUE(FilesIn(dir_.path() + "/00/00").empty());
}

TEST_F(InstallDemoTest, OwnConnectionInstallsAndCommits) {
  AddAdmin();
  // The installation opens its own connection from the URL, so it depends on the administrator
  // being committed already.
  ASSERT_FALSE(InstallDemoV1(ctx_, db_->url(), dir_.path()));
  EXPECT_EQ(Count("quote_cases"), 5);
  // A new connection finds the marker, which shows that the first call really committed.
  EXPECT_TRUE(base::Is(InstallDemoV1(ctx_, db_->url(), dir_.path()), ErrAlreadyInstalled));
  // Nothing is expected to listen on port 1, so opening the pool fails. Only the prefix is
  // compared, as the rest of the message depends on the system.
  const base::Error bad =
      InstallDemoV1(ctx_, "postgresql://127.0.0.1:1/none?sslmode=disable", dir_.path());
  EXPECT_EQ(bad.Message().rfind("connect database: ", 0), 0u) << bad.Message();
}

}  // namespace
}  // namespace initialdata
