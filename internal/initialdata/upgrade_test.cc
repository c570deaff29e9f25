/*
 * Exercises the demonstration upgrade against a real database, and the workbook builder without
 * one. Tests start from the first layer alone or from a complete installation, often alter rows
 * with plain SQL, then run the upgrade and look at what the database holds. Three outcomes are
 * told apart: missing layers are added, a complete installation is left with nothing written, and
 * rows that contradict their markers give a fixed error with the row counts unchanged. The upgrade
 * is reached either by URL, where it connects for itself, or inside a transaction that the test
 * holds and can question before committing.
 */
#include "internal/initialdata/upgrade.h"

#include <gtest/gtest.h>

#include "internal/initialdata/initialdata.h"
#include "internal/initialdata/initialdata_testing.h"
#include "internal/initialdata/operations.h"
#include "internal/initialdata/pcces.h"

namespace initialdata {
namespace {

using testing::kAdminID;
using testing::ScratchDir;

// The rows of the third layer, as a user who never had it would lack them.
constexpr char kWithoutThirdLayer[] = R"sql(
DELETE FROM line_gateway_answer_outbox WHERE id = '00000000-0000-4024-8000-000000806131';
DELETE FROM line_gateway_imports WHERE id = '00000000-0000-4024-8000-000000806101';
DELETE FROM company_knowledge_article_paragraphs WHERE article_id IN
  ('00000000-0000-4024-8000-000000800001', '00000000-0000-4024-8000-000000800002');
DELETE FROM company_knowledge_articles WHERE id IN
  ('00000000-0000-4024-8000-000000800001', '00000000-0000-4024-8000-000000800002');
DELETE FROM item_ai_references;
DELETE FROM local_users WHERE id = '00000000-0000-4024-8000-00000000d001';
)sql";

// Gives each test its starting installation and two ways to observe an upgrade: whether its
// transaction wrote, and how many rows the layers hold. A base::Error tests true when it holds a
// failure, so ASSERT_FALSE around a call means that it succeeded.
class UpgradeTest : public testing::DemoDatabaseTest {
 protected:
  // An installation made before the later layers existed: the first layer's rows alone.
  void InstallFirstLayerOnly() {
    AddAdmin();
    auto tx = pool_.Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(installDemoV1Rows(ctx_, *tx, kAdminID));
    // The commit has to come before the upgrade by URL, which works over its own connection and
    // would not see uncommitted rows.
    ASSERT_FALSE(tx->Commit(ctx_));
  }
  void InstallAll() {
    AddAdmin();
    ASSERT_FALSE(InstallDemoV1(ctx_, db_->url(), dir_.path()));
  }
  // The upgrade in a transaction of its own; also whether it wrote anything at all.
  base::Error UpgradeInTx(bool* wrote = nullptr) {
    // An error returns before the commit, and wrote is then left untouched. Callers therefore
    // start it at the value they do not expect, so that a pass has to come from the query.
    auto tx = pool_.Begin(ctx_);
    if (!tx) return tx.error();
    if (base::Error err = UpgradeDemoAnalysisV2InTransaction(ctx_, *tx)) return err;
    if (wrote) {
      // PostgreSQL gives a transaction an id at its first write, and this function returns NULL
      // until then without assigning one itself. An UPDATE that stores the same values still
      // counts as a write, and so does a row lock. The question must be put before the commit,
      // while the transaction is still current.
      auto xid = tx->QueryRow(ctx_, "SELECT pg_current_xact_id_if_assigned() IS NOT NULL");
      if (!xid) return xid.error();
      *wrote = xid->Get<bool>(0).value();
    }
    return tx->Commit(ctx_);
  }
  // Row counts in the order analyses/results/quote cases/article paragraphs/demonstration system
  // users. The first layer alone gives 0/0/3/0/1; the second raises that to 25/87/5/0/2 and the
  // third to 25/87/5/6/3. A value changed in place does not show here, so tests that care about
  // contents query them separately.
  std::string Layers() {
    return Text(
        "SELECT (SELECT count(*) FROM cost_analyses) || '/' || (SELECT count(*) FROM "
        "cost_analysis_results) || '/' || (SELECT count(*) FROM quote_cases) || '/' || (SELECT "
        "count(*) FROM company_knowledge_article_paragraphs) || '/' || (SELECT count(*) FROM "
        "local_users WHERE local_role = 'SYSTEM' AND external_subject LIKE 'varnestra-demo-%')");
  }

  // Shared by all installations within one test, so the case loop below installs into the same
  // directory repeatedly while the database is replaced.
  ScratchDir dir_;
};

TEST_F(UpgradeTest, BringsTheFirstLayerForwardAndThenWritesNothing) {
  InstallFirstLayerOnly();
  EXPECT_EQ(Layers(), "0/0/3/0/1");
  ASSERT_FALSE(UpgradeDemoAnalysisV2(ctx_, db_->url()));
  EXPECT_EQ(Layers(), "25/87/5/6/3");
  // Counts cannot show that a result points at the right rows, so one result is checked for its
  // type, affected item and bill-of-materials link.
  EXPECT_EQ(Text("SELECT result_type || ' ' || affected_item_id || ' ' || source_bom_link_id FROM "
                 "cost_analysis_results WHERE id = '00000000-0000-4024-8000-000000300101'"),
            "POSSIBLE_AMOUNT 00000000-0000-4024-8000-000000001021 "
            "00000000-0000-4024-8000-000000003001");
  // The upgrade is given no user, yet the analyses must belong to the administrator in whose name
  // the first layer was installed.
  EXPECT_EQ(Text("SELECT created_by::text FROM cost_analyses WHERE id = "
                 "'00000000-0000-4024-8000-000000200001'"),
            kAdminID);

  // Two runs, so that the commit of an upgrade with nothing to do is also shown to leave nothing
  // for the next one.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    bool wrote = true;
    ASSERT_FALSE(UpgradeInTx(&wrote));
    EXPECT_FALSE(wrote);
  }
  EXPECT_EQ(Layers(), "25/87/5/6/3");
}

// The deletion takes the marker user along with the rows, which makes the layer absent rather than
// damaged. Paragraphs fall from 6 to 0 and system users from 3 to 2, while the second layer's
// counts must stay the same throughout.
TEST_F(UpgradeTest, AMissingThirdLayerIsAddedAlone) {
  InstallAll();
  Exec(kWithoutThirdLayer);
  EXPECT_EQ(Layers(), "25/87/5/0/2");
  ASSERT_FALSE(UpgradeDemoAnalysisV2(ctx_, db_->url()));
  EXPECT_EQ(Layers(), "25/87/5/6/3");
  auto tx = pool_.Begin(ctx_);
  ASSERT_TRUE(tx);
  auto state = demoSmartVarnestraState(ctx_, *tx);
  ASSERT_TRUE(state) << state.error().Message();
  // The marker alone is enough for present; valid also needs the layer's other rows to be as
  // written, so both are checked.
  EXPECT_TRUE(state->present);
  EXPECT_TRUE(state->valid);
}

TEST_F(UpgradeTest, RowsThatDisagreeWithTheirMarkersAreRefusedNotPatched) {
  // One starting installation, one change to it and the error expected. The change is a
  // std::string because one case joins the deletion script to an INSERT, and want points at the
  // shared error object instead of copying it.
  struct Case {
    const char* name;
    bool first_layer_only;
    std::string change;
    const base::Error* want;
  };
  // The first four cases damage a complete installation; the last three alter a first layer that
  // has yet to be upgraded. Taking an article id after the third layer was removed shows that a
  // missing marker is not enough for adding the layer: its ids must be free too. A changed first
  // layer gives ErrDemoV1Required, whereas a reference cost in the second layer's way gives that
  // layer's conflict.
  const Case cases[] = {
      {"a demonstration cost analysis deleted", false,
       "DELETE FROM cost_analysis_results WHERE cost_analysis_id = "
       "'00000000-0000-4024-8000-000000200005'; DELETE FROM cost_analyses WHERE id = "
       "'00000000-0000-4024-8000-000000200005'",
       &ErrDemoAnalysisV2Conflict},
      {"a node mapping of the public-works project deleted", false,
       "DELETE FROM public_works_workbook_node_mappings WHERE source_row = (SELECT "
       "max(source_row) FROM public_works_workbook_node_mappings)",
       &ErrDemoAnalysisV2Conflict},
      {"a knowledge article unpublished", false,
       "UPDATE company_knowledge_articles SET published_at = NULL, published_by = NULL WHERE id "
       "= '00000000-0000-4024-8000-000000800002'",
       &ErrDemoSmartVarnestraConflict},
      {"the third layer's id space taken without its marker", false,
       std::string(kWithoutThirdLayer) +
           "INSERT INTO company_knowledge_articles (id, title, created_at, created_by, "
           "updated_at, updated_by) VALUES ('00000000-0000-4024-8000-000000800001', '自己的文章', "
           "now(), '11111111-1111-4111-8111-111111111111', now(), "
           "'11111111-1111-4111-8111-111111111111')",
       &ErrDemoSmartVarnestraConflict},
      {"a first-layer item renamed", true,
       "UPDATE items SET name = '改名的圍籬' WHERE code = 'DEMO-C-001'", &ErrDemoV1Required},
      {"the first quote case gone", true,
       "UPDATE quote_cases SET quote_number = 'Q-OWN-1' WHERE id = "
       "'00000000-0000-4024-8000-000000007101'",
       &ErrDemoV1Required},
      {"a reference cost entered for a material the second layer prices", true,
       "INSERT INTO material_reference_costs (material_item_id, unit, reference_cost, "
       "cost_updated_at, updated_at, updated_by) VALUES "
       "('00000000-0000-4024-8000-000000001003', '個', 400, now(), now(), "
       "'11111111-1111-4111-8111-111111111111')",
       &ErrDemoAnalysisV2Conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each change would spoil the next case, so the database is replaced first. A fatal assertion
    // inside a helper returns from the helper alone; this macro makes it end the test as well.
    ASSERT_NO_FATAL_FAILURE(FreshDatabase());
    if (c.first_layer_only) {
      InstallFirstLayerOnly();
    } else {
      InstallAll();
    }
    Exec(c.change);
    // Counted after the change, because some changes remove rows themselves: deleting one analysis
    // leaves 24, and the refused upgrade must keep it at 24 instead of restoring 25.
    const std::string before = Layers();
    const base::Error got = UpgradeDemoAnalysisV2(ctx_, db_->url());
    EXPECT_TRUE(base::Is(got, *c.want)) << got.Message();
    // The text must be exactly the shared error's own, with no context wrapped around it.
    EXPECT_EQ(got.Message(), c.want->Message());
    EXPECT_EQ(Layers(), before);
  }
}

TEST_F(UpgradeTest, TheMigrationVersionIsCheckedFirst) {
  InstallFirstLayerOnly();
  // Both versions are read from the database, so a new migration needs no edit here. Deleting the
  // highest row makes the next lower one count as applied.
  const std::string newest = Text("SELECT max(version_id)::text FROM goose_db_version");
  Exec("DELETE FROM goose_db_version WHERE version_id = " + newest);
  const std::string behind = Text("SELECT max(version_id)::text FROM goose_db_version");
  EXPECT_EQ(UpgradeDemoAnalysisV2(ctx_, db_->url()).Message(),
            "database migration version is " + behind + ", want " + newest);
  // The first layer is intact and would otherwise be upgraded, so unchanged counts show that the
  // version check stopped the run before any layer was added.
  EXPECT_EQ(Layers(), "0/0/3/0/1");
  // Nothing is expected to listen on port 1. The rest of the message depends on the system, so
  // just its beginning is compared; rfind from position 0 returns 0 exactly when the text starts
  // with the prefix.
  EXPECT_EQ(UpgradeDemoAnalysisV2(ctx_, "postgresql://127.0.0.1:1/none?sslmode=disable")
                .Message()
                .rfind("connect database: ", 0),
            0u);
}

TEST(DemoPCCESWorkbook, EveryBuildReadsBackTheSameWithoutIssues) {
  auto first = buildDemoPCCESWorkbook();
  ASSERT_TRUE(first) << first.error().Message();
  auto second = buildDemoPCCESWorkbook();
  ASSERT_TRUE(second) << second.error().Message();
  const auto& p = first->preview;
  EXPECT_TRUE(!p.issues || p.issues->empty());
  // These are dereferenced below, so an absent one has to end the test here.
  ASSERT_TRUE(p.detail_rows && p.analysis_blocks && p.resource_rows);
  EXPECT_EQ(p.detail_rows->size(), 2u);
  EXPECT_EQ(p.analysis_blocks->size(), 2u);
  EXPECT_EQ(p.resource_rows->size(), 2u);
  EXPECT_EQ(p.contract_id, "PCCES_BUDGET_WORKBOOK_V1");
  // Stored rows are compared with a fresh build in the public-works test, which works as long as
  // separate builds agree.
  EXPECT_EQ(p.detail_rows, second->preview.detail_rows);
  EXPECT_EQ(p.analysis_blocks, second->preview.analysis_blocks);
  EXPECT_EQ(p.resource_rows, second->preview.resource_rows);
  EXPECT_EQ((*p.detail_rows)[1].code_remark.value.rfind("A-201", 0), 0u)
      << (*p.detail_rows)[1].code_remark.value;
}

// The first layer's inquiry analysis job as the earlier script wrote it: documents that the
// job read cannot decode, and placeholder hashes.
constexpr char kEarlierInquiryJob[] = R"sql(
UPDATE ai_jobs SET input_snapshot_hash = 'sha256:demo-inquiry-decompose',
  request_document = jsonb_build_object('inquiryTodoId', '00000000-0000-4024-8000-000000004004', 'entriesRevision', 2),
  result_document = '{"proposedLines":[{"itemId":"00000000-0000-4024-8000-000000001021","itemCode":"DEMO-C-001","name":"鋼板圍籬組立","unit":"m","quantity":"100"}],"missingInformation":[],"questions":[]}'::jsonb
  WHERE id = '00000000-0000-4024-8000-000000006201';
UPDATE inquiry_current_analysis SET result_hash = 'sha256:demo-inquiry-decompose-result',
  result_document = '{"proposedLines":[{"itemId":"00000000-0000-4024-8000-000000001021","itemCode":"DEMO-C-001","name":"鋼板圍籬組立","unit":"m","quantity":"100"}],"missingInformation":[],"questions":[]}'::jsonb
  WHERE ai_job_id = '00000000-0000-4024-8000-000000006201';
UPDATE inquiry_todos SET accepted_result_snapshot = replace('{"aiJobId":"00000000-0000-4024-8000-000000006201","acceptedBy":"__OWNER__","acceptedAt":"2026-08-03T02:45:00Z","lines":[{"itemId":"00000000-0000-4024-8000-000000001021","itemCode":"DEMO-C-001","name":"鋼板圍籬組立","unit":"m","quantity":"100"}]}', '__OWNER__', '11111111-1111-4111-8111-111111111111')::jsonb
  WHERE id = '00000000-0000-4024-8000-000000004004';
)sql";

// An installation made by the earlier first layer gets, on upgrade, the inquiry job that a fresh
// installation has; a row that no longer holds what that script wrote is left as it is.
TEST_F(UpgradeTest, AnEarlierFirstLayersInquiryJobIsMendedOnUpgrade) {
  InstallAll();
  // Joins the three rows that hold the inquiry's analysis into one text, so a single comparison
  // covers them all. A NULL in any part would make the whole NULL. The input hash comes first and
  // has no spaces, which the split_part below relies on.
  const std::string kJob =
      "SELECT j.input_snapshot_hash || ' ' || j.request_document::text || ' ' || "
      "j.result_document::text || ' ' || a.result_hash || ' ' || a.result_document::text || ' ' "
      "|| t.accepted_result_snapshot::text FROM ai_jobs j JOIN inquiry_current_analysis a ON "
      "a.ai_job_id = j.id JOIN inquiry_todos t ON t.id = a.inquiry_todo_id WHERE j.id = "
      "'00000000-0000-4024-8000-000000006201'";
  const std::string fresh = Text(kJob);
  // The hashes are of the documents' encoded bytes.
  EXPECT_EQ(Text("SELECT count(*)::text FROM ai_jobs j JOIN inquiry_current_analysis a ON "
                 "a.ai_job_id = j.id WHERE j.input_snapshot_hash ~ '^sha256:[0-9a-f]{64}$' AND "
                 "a.result_hash ~ '^sha256:[0-9a-f]{64}$' AND j.request_document ? "
                 "'catalogCandidates' AND j.result_document = a.result_document"),
            "1");

  Exec(kEarlierInquiryJob);
  // Without a real difference here, the comparison after the upgrade would pass with nothing
  // mended.
  ASSERT_NE(Text(kJob), fresh);
  bool wrote = false;
  ASSERT_FALSE(UpgradeInTx(&wrote));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(Text(kJob), fresh);
  ASSERT_FALSE(UpgradeInTx(&wrote));
  EXPECT_FALSE(wrote);

  // A user has since changed the inquiry's current analysis: it stays, the rest is mended.
  Exec(kEarlierInquiryJob);
  // Just the document changes; the placeholder hash beside it stays, and the upgrade must leave
  // that alone too. The expected text below has spaces after colons and commas because that is how
  // jsonb prints.
  Exec(
      "UPDATE inquiry_current_analysis SET result_document = '{\"lines\":[],"
      "\"followUpQuestions\":[]}' WHERE ai_job_id = '00000000-0000-4024-8000-000000006201'");
  ASSERT_FALSE(UpgradeInTx());
  EXPECT_EQ(
      Text("SELECT result_document::text || ' ' || result_hash FROM inquiry_current_analysis"),
      "{\"lines\": [], \"followUpQuestions\": []} sha256:demo-inquiry-decompose-result");
  // The job row is mended although the analysis row was skipped, so the rows are judged
  // separately. Dollar quoting lets the saved text, which is full of JSON quotes, stand in the
  // query unescaped.
  EXPECT_EQ(
      Text("SELECT (input_snapshot_hash = split_part($$" + fresh +
           "$$, ' ', 1))::text FROM ai_jobs WHERE id = '00000000-0000-4024-8000-000000006201'"),
      "true");
}

TEST_F(UpgradeTest, ThePublicWorksProjectLooksConfirmedByItsOwner) {
  InstallAll();
  EXPECT_EQ(Text("SELECT enabled || ' ' || updated_by FROM public_works_settings"),
            "true " + std::string(kAdminID));
  // The inner joins give no row unless the case has its project, draft and latest version. The
  // totals must add up: 4000 net and 200 tax make 4200 gross.
  EXPECT_EQ(
      Text("SELECT p.varnestra_format || ' ' || c.latest_version_id || ' ' || d.revision "
           "|| ' ' || d.locked_by || ' ' || v.net_total || '/' || v.tax_total || '/' || "
           "v.gross_total FROM quote_cases c JOIN enterprise_projects p ON p.id = "
           "c.enterprise_project_id JOIN quote_drafts d ON d.quote_case_id = c.id JOIN "
           "quote_versions v ON v.id = c.latest_version_id WHERE c.quote_number = "
           "'Q-DEMO-PCCES-001'"),
      "PCCES 00000000-0000-4024-8000-000000600007 1 " + std::string(kAdminID) + " 4000/200/4200");
  auto workbook = buildDemoPCCESWorkbook();
  ASSERT_TRUE(workbook);
  EXPECT_EQ(Count("public_works_workbook_preview_rows"),
            static_cast<std::int64_t>(workbook->preview.source_rows.size()));
  // Equal counts could hide a gap or a repeated ordinal, so the whole sequence is compared. The
  // database side is sorted and the builder's is taken as it comes, so source_rows must itself be
  // in ascending order.
  EXPECT_EQ(Text("SELECT string_agg(ordinal::text, ',' ORDER BY ordinal) FROM "
                 "public_works_workbook_preview_rows"),
            [&] {
              std::string s;
              for (const auto& r : workbook->preview.source_rows) {
                s += (s.empty() ? "" : ",") + std::to_string(r.ordinal);
              }
              return s;
            }());
  auto tx = pool_.Begin(ctx_);
  ASSERT_TRUE(tx);
  auto valid = demoPCCESInstalledIsValid(ctx_, *tx);
  ASSERT_TRUE(valid) << valid.error().Message();
  EXPECT_TRUE(*valid);
  // A changed mapping is no longer the project the builder makes.
  ASSERT_TRUE(tx->Exec(ctx_,
                       "UPDATE public_works_workbook_node_mappings SET external_item_code = "
                       "'X-1' WHERE external_item_code IS NOT NULL"));
  // Asked in the same transaction, which sees its own uncommitted UPDATE. The change is never
  // committed.
  valid = demoPCCESInstalledIsValid(ctx_, *tx);
  ASSERT_TRUE(valid);
  EXPECT_FALSE(*valid);
}

}  // namespace
}  // namespace initialdata
