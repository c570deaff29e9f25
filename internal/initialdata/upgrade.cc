/*
 * Brings an installation that has the first demonstration layer up to the later ones: the analysis
 * layer together with the public-works project, then the smart-varnestra layer. The entry point
 * opens one connection and one transaction, and the checks and scripts run inside it, so a refusal
 * or failure at any step commits nothing. Layers are inspected under table locks before they are
 * written: one that is present and intact is left as it is, one that is changed or partly there is
 * refused, and an absent one is installed. The order matters, because each step checks the records
 * of the earlier ones.
 */
#include "internal/initialdata/upgrade.h"

#include <string>

#include "base/pg/error.h"
#include "base/pg/pool.h"
#include "internal/initialdata/fixture_scripts.h"
#include "internal/initialdata/initialdata.h"
#include "internal/initialdata/operations.h"
#include "internal/initialdata/pcces.h"
#include "internal/initialdata/reset.h"

namespace initialdata {
namespace {

// Whether the second layer's marker is there, and how many rows already sit in the layer's id
// space: a layer is either wholly there with its marker or not there at all.
struct V2Space {
  // True only when id, subject, role and the inactive flag all match. A marker user that someone
  // activated therefore reads as false.
  bool marker = false;
  // A sum over nine tables; zero is the only value that lets the layer be installed.
  std::int64_t occupied = 0;
};

// One statement reads both values. Reference costs are found by their material, not by an id of
// their own: the prefix ending in 100 followed by g = 1 to 7 gives the items ending in 1001 to
// 1007, which belong to the first layer.
base::Result<V2Space> InspectV2Space(const base::Context& ctx, base::pg::Tx& tx) {
  auto row = tx.QueryRow(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM local_users WHERE id = "
      "'00000000-0000-4024-8000-00000000c001' AND external_subject = "
      "'varnestra-demo-analysis-fixture-v2' AND local_role = 'SYSTEM' AND NOT is_active), "
      "(SELECT count(*) FROM bom_links WHERE id::text LIKE '00000000-0000-4024-8000-00000000b0%') "
      "+ (SELECT count(*) FROM material_reference_costs WHERE material_item_id IN "
      "(SELECT ('00000000-0000-4024-8000-00000000100' || g)::uuid FROM generate_series(1, 7) g)) "
      "+ (SELECT count(*) FROM ai_jobs WHERE id IN ('00000000-0000-4024-8000-000000210023', "
      "'00000000-0000-4024-8000-000000210024', '00000000-0000-4024-8000-000000210025')) "
      "+ (SELECT count(*) FROM cost_analyses WHERE id::text LIKE "
      "'00000000-0000-4024-8000-0000002%') "
      "+ (SELECT count(*) FROM cost_analysis_results WHERE cost_analysis_id::text LIKE "
      "'00000000-0000-4024-8000-0000002%') "
      "+ (SELECT count(*) FROM quote_cases WHERE id = '00000000-0000-4024-8000-000000400101') "
      "+ (SELECT count(*) FROM calculation_results WHERE id = "
      "'00000000-0000-4024-8000-000000400001') "
      "+ (SELECT count(*) FROM quote_versions WHERE id = '00000000-0000-4024-8000-000000400201') "
      "+ (SELECT count(*) FROM quote_version_states WHERE quote_version_id = "
      "'00000000-0000-4024-8000-000000400201')");
  if (!row) return base::Fail(base::Wrap(row.error(), "inspect demo analysis marker"));
  auto marker = row->Get<bool>(0);
  auto occupied = row->Get<std::int64_t>(1);
  if (!marker) return base::Fail(base::Wrap(marker.error(), "inspect demo analysis marker"));
  if (!occupied) return base::Fail(base::Wrap(occupied.error(), "inspect demo analysis marker"));
  return V2Space{*marker, *occupied};
}

// The creator of the first quote case, while the first layer's marker and first customer are
// as the first layer wrote them.
base::Result<std::string> SelectAnalysisOwner(const base::Context& ctx, base::pg::Tx& tx) {
  auto row = tx.QueryRow(
      ctx,
      "SELECT c.created_by::text FROM quote_cases c WHERE c.id = "
      "'00000000-0000-4024-8000-000000007101' AND c.quote_number = 'Q-DEMO-20260803-001' "
      "AND EXISTS (SELECT 1 FROM enterprise_customers e WHERE e.id = "
      "'00000000-0000-4024-8000-000000000101' AND e.legal_name = '示範圍籬工程股份有限公司' AND "
      "e.deleted_at IS NULL) AND EXISTS (SELECT 1 FROM local_users u WHERE u.id = "
      "'00000000-0000-4024-8000-000000000001' AND u.external_subject = "
      "'varnestra-demo-fixture-v1' AND u.local_role = 'SYSTEM' AND NOT u.is_active)");
  if (!row) {
    // No row means that the first layer is missing or altered. Other errors are passed on as they
    // are, so that a lost connection is not reported as a missing layer.
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrDemoV1Required);
    return base::Fail(base::Wrap(row.error(), "select demo analysis owner"));
  }
  auto owner = row->Get<std::string>(0);
  if (!owner) return base::Fail(base::Wrap(owner.error(), "select demo analysis owner"));
  return *owner;
}

// The eighteen items and six links of the first layer that the second builds on, as that layer
// wrote them.
base::Error CheckV1Records(const base::Context& ctx, base::pg::Tx& tx) {
  // The query gives three numbers: intact items, links found by id, and links whose every compared
  // column matches and whose two items are intact. With the quantity of link 3002 changed from 0.5
  // to 0.6 they are 18, 6 and 5, and the upgrade is refused.
  auto row = tx.QueryRow(
      ctx,
      "WITH expected_items (id, code, name) AS (VALUES "
      "('00000000-0000-4024-8000-000000001001'::uuid, 'DEMO-M-001', '鍍鋅鋼板'), "
      "('00000000-0000-4024-8000-000000001002'::uuid, 'DEMO-M-002', 'H型鋼立柱'), "
      "('00000000-0000-4024-8000-000000001003'::uuid, 'DEMO-M-003', '圍籬基座'), "
      "('00000000-0000-4024-8000-000000001004'::uuid, 'DEMO-M-004', '大門鋼框'), "
      "('00000000-0000-4024-8000-000000001005'::uuid, 'DEMO-M-005', '大門門片'), "
      "('00000000-0000-4024-8000-000000001006'::uuid, 'DEMO-M-006', '大門五金'), "
      "('00000000-0000-4024-8000-000000001007'::uuid, 'DEMO-M-007', '配電盤'), "
      "('00000000-0000-4024-8000-000000001008'::uuid, 'DEMO-M-008', '電纜'), "
      "('00000000-0000-4024-8000-000000001021'::uuid, 'DEMO-C-001', '鋼板圍籬組立'), "
      "('00000000-0000-4024-8000-000000001022'::uuid, 'DEMO-C-002', '工地大門製作安裝'), "
      "('00000000-0000-4024-8000-000000001023'::uuid, 'DEMO-C-003', '臨時配電盤設置'), "
      "('00000000-0000-4024-8000-000000001024'::uuid, 'DEMO-C-004', '圍籬拆除清運'), "
      "('00000000-0000-4024-8000-000000001025'::uuid, 'DEMO-C-005', '大門維修保養'), "
      "('00000000-0000-4024-8000-000000001026'::uuid, 'DEMO-C-006', '臨時電纜佈設'), "
      "('00000000-0000-4024-8000-000000001027'::uuid, 'DEMO-C-007', '工地照明設置'), "
      "('00000000-0000-4024-8000-000000001028'::uuid, 'DEMO-C-008', '臨時電力維護'), "
      "('00000000-0000-4024-8000-000000001029'::uuid, 'DEMO-C-009', '圍籬廣告帆布'), "
      "('00000000-0000-4024-8000-000000001030'::uuid, 'DEMO-C-010', '大門門禁設置')), "
      "intact_items AS (SELECT i.id FROM items i JOIN expected_items e ON e.id = i.id AND e.code = "
      "i.code AND e.name = i.name WHERE i.created_by = '00000000-0000-4024-8000-000000000001' AND "
      "i.deleted_at IS NULL), "
      "expected_links (id, parent, material, quantity, unit) AS (VALUES "
      "('00000000-0000-4024-8000-000000003001'::uuid, "
      "'00000000-0000-4024-8000-000000001021'::uuid, "
      "'00000000-0000-4024-8000-000000001001'::uuid, 1::numeric, '片'), "
      "('00000000-0000-4024-8000-000000003002'::uuid, "
      "'00000000-0000-4024-8000-000000001021'::uuid, "
      "'00000000-0000-4024-8000-000000001002'::uuid, 0.5, '支'), "
      "('00000000-0000-4024-8000-000000003003'::uuid, "
      "'00000000-0000-4024-8000-000000001021'::uuid, "
      "'00000000-0000-4024-8000-000000001003'::uuid, 0.5, '個'), "
      "('00000000-0000-4024-8000-000000003006'::uuid, "
      "'00000000-0000-4024-8000-000000001022'::uuid, "
      "'00000000-0000-4024-8000-000000001004'::uuid, 1, '組'), "
      "('00000000-0000-4024-8000-000000003007'::uuid, "
      "'00000000-0000-4024-8000-000000001022'::uuid, "
      "'00000000-0000-4024-8000-000000001005'::uuid, 2, '片'), "
      "('00000000-0000-4024-8000-000000003008'::uuid, "
      "'00000000-0000-4024-8000-000000001022'::uuid, "
      "'00000000-0000-4024-8000-000000001006'::uuid, 1, '組')) "
      "SELECT (SELECT count(*) FROM intact_items), "
      "(SELECT count(*) FROM bom_links l JOIN expected_links e ON e.id = l.id), "
      "(SELECT count(*) FROM bom_links l JOIN expected_links e ON e.id = l.id AND e.parent = "
      "l.parent_item_id AND e.material = l.material_item_id AND l.mode = 'QUANTITY' AND "
      "l.quantity = e.quantity AND l.unit = e.unit AND l.cost_share IS NULL WHERE "
      "l.parent_item_id IN (SELECT id FROM intact_items) AND l.material_item_id IN (SELECT id "
      "FROM intact_items))");
  if (!row) return base::Wrap(row.error(), "inspect demo version 1 records");
  // In the order of the query's columns; the first number that differs ends the check.
  const std::int64_t want[] = {18, 6, 6};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = row->Get<std::int64_t>(i);
    if (!n) return base::Wrap(n.error(), "inspect demo version 1 records");
    if (*n != want[i]) return ErrDemoV1Required;
  }
  return {};
}

// The second layer and the public-works project both as their installation left them.
base::Result<bool> V2AndProjectValid(const base::Context& ctx, base::pg::Tx& tx,
                                     std::string_view v2_stage, std::string_view project_stage) {
  auto v2 = demoAnalysisV2InstalledIsValid(ctx, tx);
  if (!v2) return base::Fail(base::Wrap(v2.error(), std::string(v2_stage)));
  auto project = demoPCCESInstalledIsValid(ctx, tx);
  if (!project) return base::Fail(base::Wrap(project.error(), std::string(project_stage)));
  return *v2 && *project;
}

}  // namespace

// Errors go back without a stage text, because the callers wrap them with their own. The script
// must return a single boolean in its first column.
base::Result<bool> demoAnalysisV2InstalledIsValid(const base::Context& ctx, base::pg::Tx& tx) {
  auto row = tx.QueryRow(ctx, demoFixtureFile("demo_analysis_v2_valid.sql"));
  if (!row) return base::Fail(row.error());
  return row->Get<bool>(0);
}

// Present and valid are kept apart because callers treat them differently: absent means install,
// present and valid means nothing to do, present but not valid is a conflict.
base::Result<DemoSmartVarnestraState> demoSmartVarnestraState(const base::Context& ctx,
                                                              base::pg::Tx& tx) {
  auto row = tx.QueryRow(ctx, demoFixtureFile("demo_smart_varnestra_v3_state.sql"));
  if (!row) return base::Fail(row.error());
  auto present = row->Get<bool>(0);
  auto valid = row->Get<bool>(1);
  if (!present) return base::Fail(present.error());
  if (!valid) return base::Fail(valid.error());
  return DemoSmartVarnestraState{*present, *valid};
}

// Works in the caller's transaction and leaves commit and rollback to it. The analysis layer and
// the project must already be in place and intact, unless this layer is present, which is settled
// first.
base::Error UpgradeDemoSmartVarnestraInTransaction(const base::Context& ctx, base::pg::Tx& tx) {
  // This mode lets readers go on but holds back writers until the transaction ends, so what is
  // inspected below is still true when the script writes. Tables the transaction has already
  // locked, such as local_users, are granted again at once.
  if (auto locked = tx.Exec(ctx,
                            "LOCK TABLE company_knowledge_article_paragraphs, "
                            "company_knowledge_articles, item_ai_references, "
                            "line_gateway_answer_outbox, line_gateway_imports, local_users IN "
                            "SHARE ROW EXCLUSIVE MODE");
      !locked) {
    return base::Wrap(locked.error(), "lock demo smart varnestra tables");
  }
  auto state = demoSmartVarnestraState(ctx, tx);
  if (!state) return base::Wrap(state.error(), "inspect demo smart varnestra state");
  // A repeated upgrade ends here with success and writes nothing. A layer that is present but
  // altered is refused rather than repaired.
  if (state->present) return state->valid ? base::Error() : ErrDemoSmartVarnestraConflict;
  // Needed only when there is something to install. A missing earlier layer and an altered one
  // both end in the same conflict.
  auto ready =
      V2AndProjectValid(ctx, tx, "validate demo analysis fixture before smart varnestra upgrade",
                        "validate demo PCCES fixture before smart varnestra upgrade");
  if (!ready) return ready.error();
  if (!*ready) return ErrDemoAnalysisV2Conflict;
  // The layer was reported absent, but its ids and its marker's subject must be free as well. A
  // single leftover paragraph makes the sum 1 and stops the upgrade before the script can collide
  // with it.
  auto reserved = tx.QueryRow(
      ctx,
      "SELECT (SELECT count(*) FROM local_users WHERE id = "
      "'00000000-0000-4024-8000-00000000d001' OR external_subject = "
      "'varnestra-demo-smart-varnestra-fixture-v3') + (SELECT count(*) FROM "
      "company_knowledge_articles WHERE id::text LIKE '00000000-0000-4024-8000-0000008000%') + "
      "(SELECT count(*) FROM company_knowledge_article_paragraphs WHERE id::text LIKE "
      "'00000000-0000-4024-8000-000000800%') + (SELECT count(*) FROM line_gateway_imports WHERE "
      "id = '00000000-0000-4024-8000-000000806101') + (SELECT count(*) FROM "
      "line_gateway_answer_outbox WHERE id = '00000000-0000-4024-8000-000000806131')");
  if (!reserved) return base::Wrap(reserved.error(), "inspect reserved demo smart varnestra rows");
  auto taken = reserved->Get<std::int64_t>(0);
  if (!taken) return base::Wrap(taken.error(), "inspect reserved demo smart varnestra rows");
  if (*taken != 0) return ErrDemoSmartVarnestraConflict;
  if (base::Error err = tx.ExecScript(ctx, demoSmartVarnestraSource())) {
    return base::Wrap(err, "upgrade demo smart varnestra data");
  }
  // The state is read again after the script. If the new rows do not pass the layer's own check,
  // the error makes the caller give up the transaction, and the rows go with it.
  auto after = demoSmartVarnestraState(ctx, tx);
  if (!after) return base::Wrap(after.error(), "inspect demo smart varnestra state");
  return after->valid ? base::Error() : ErrDemoSmartVarnestraConflict;
}

// The migration version is checked first, before any lock is taken or any script runs against the
// tables.
base::Error UpgradeDemoAnalysisV2InTransaction(const base::Context& ctx, base::pg::Tx& tx) {
  if (base::Error err = checkDemoMigrationVersion(ctx, tx)) return err;
  if (base::Error err = upgradeDemoLayersInTransaction(ctx, tx)) return err;
  // Installations of the earlier first layer answered their own inquiry job with a server error.
  if (base::Error err = tx.ExecScript(ctx, demoFixtureFile("demo_v1_inquiry_job_mend.sql"))) {
    return base::Wrap(err, "mend demo inquiry analysis job");
  }
  return {};
}

// Leaves the migration check and the mending of the inquiry job to its caller. There are two ways
// through: with the marker present the layers are only verified, without it they are installed;
// both go on to the smart-varnestra layer.
base::Error upgradeDemoLayersInTransaction(const base::Context& ctx, base::pg::Tx& tx) {
  // Taken before the first look at the rows, so that no other session can add or change any
  // between the checks and the scripts.
  if (auto locked = tx.Exec(ctx,
                            "LOCK TABLE local_users, enterprise_customers, items, bom_links, "
                            "material_reference_costs, ai_jobs, cost_analyses, "
                            "cost_analysis_results, idempotency_records, quote_cases, "
                            "calculation_results, quote_versions, quote_version_states IN SHARE "
                            "ROW EXCLUSIVE MODE");
      !locked) {
    return base::Wrap(locked.error(), "lock demo analysis upgrade tables");
  }
  auto space = InspectV2Space(ctx, tx);
  if (!space) return space.error();
  // The occupied count is not used on this path, since an installed layer fills its own id space;
  // whether the rows are right is left to the validity check.
  if (space->marker) {
    auto valid = V2AndProjectValid(ctx, tx, "validate installed demo analysis data",
                                   "validate installed demo PCCES data");
    if (!valid) return valid.error();
    if (!*valid) return ErrDemoAnalysisV2Conflict;
    return UpgradeDemoSmartVarnestraInTransaction(ctx, tx);
  }
  // The marker test above wants every column to match, while this one asks for the id or the
  // subject alone. For an activated marker user the first says false and this count is 1, so the
  // upgrade stops instead of inserting a second marker.
  auto reserved = tx.QueryRow(ctx,
                              "SELECT count(*) FROM local_users WHERE id = "
                              "'00000000-0000-4024-8000-00000000c001' OR external_subject = "
                              "'varnestra-demo-analysis-fixture-v2'");
  if (!reserved) return base::Wrap(reserved.error(), "inspect reserved demo analysis marker");
  auto taken = reserved->Get<std::int64_t>(0);
  if (!taken) return base::Wrap(taken.error(), "inspect reserved demo analysis marker");
  // Rows in the id space without the marker count as half a layer, which is neither completed nor
  // overwritten.
  if (*taken != 0 || space->occupied != 0) return ErrDemoAnalysisV2Conflict;
  // Only now is the first layer examined, because an installation that already has the second is
  // judged by the validity checks instead.
  auto owner = SelectAnalysisOwner(ctx, tx);
  if (!owner) return owner.error();
  if (base::Error err = CheckV1Records(ctx, tx)) return err;
  // The last argument, true, limits the setting to this transaction, so the session does not carry
  // the owner further. It has to be set before the script runs.
  auto set = tx.Exec(ctx, "SELECT set_config('varnestra.demo_owner_id', $1, true)", *owner);
  if (!set) return base::Wrap(set.error(), "set demo analysis owner");
  if (base::Error err = tx.ExecScript(ctx, demoAnalysisV2Source())) {
    return base::Wrap(err, "upgrade demo analysis data");
  }
  // The project gets the same owner as the analysis data. It must come before the next call, which
  // checks the project and would otherwise refuse with ErrDemoAnalysisV2Conflict.
  if (base::Error err = installDemoPCCES(ctx, tx, *owner)) return err;
  return UpgradeDemoSmartVarnestraInTransaction(ctx, tx);
}

// The pool's single session carries the whole upgrade, and once it is open every path closes it
// again.
base::Error UpgradeDemoAnalysisV2(const base::Context& ctx, std::string_view database_url) {
  auto pool = openSingleConnection(ctx, database_url);
  if (!pool) return base::Wrap(pool.error(), "connect database");
  base::Error result;
  {
    // The inner block ends the transaction object's life before the pool is closed. Commit is
    // called in the last branch only, so each earlier error leaves the transaction uncommitted.
    auto tx = pool->Begin(ctx);
    if (!tx) {
      result = base::Wrap(tx.error(), "begin demo analysis upgrade");
    } else if (base::Error err = UpgradeDemoAnalysisV2InTransaction(ctx, *tx)) {
      result = err;
    } else {
      // Relies on Wrap leaving an empty error empty, so that a successful commit gives a
      // successful result.
      result = base::Wrap(tx->Commit(ctx), "commit demo analysis upgrade");
    }
  }
  pool->Close();
  return result;
}

}  // namespace initialdata
