// The confirmation of a budget import into a quote draft at 10,000, 80,000 and 100,000 detail
// rows, beside the bare COPY of the same node-mapping rows into the same table, in the same run.
// Each confirmation is of an import of its own, stored (outside the timing) through the import
// store with a preview of one group per 1,000 lines; the whole confirmation is timed: the claim,
// the row lock, the project, the build, the priced draft, the mappings, the completion and the
// commit. The COPY side writes the rows that confirmation writes (sheet, row, item number, a new
// node id) under a small confirmation made at start, its rows moved clear of that one's, in one
// transaction that it rolls back. At 100,000 rows the built document is over the drafts' document
// cap, so that confirmation is refused and its error, with the document's size, is what prints.
// Needs a migrated database in DATABASE_URL: bench/confirm.sh starts one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/taipei.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/customers/customers.h"
#include "internal/publicworks/publicworks.h"
#include "internal/publicworks/workbook/preview_testing.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/draft/draft.h"
#include "platform/members/store.h"

namespace {

using base::pg::Param;
using base::uuid::Uuid;
namespace wb = publicworks::workbook;

const base::Context kCtx = base::Context::Background();
constexpr std::int64_t kLinesPerGroup = 1000;
// Above every row of a preview here, so re-written rows keep clear of the confirmation's own.
constexpr std::int64_t kRowShift = 1'000'000;

struct World {
  base::pg::Pool pool;
  Uuid actor, customer, contact;
  std::shared_ptr<wb::Store> imports;
  std::shared_ptr<wb::ConfirmationService> service;
  Uuid copy_confirmation;  // whose id the bare COPY writes its rows under
};

World& W() {
  static World w;
  return w;
}

// lines detail rows under lines / kLinesPerGroup groups, and the selection of every row.
struct Budget {
  wb::Preview preview;
  std::vector<wb::NodeSelection> selections;
};

Budget MakeBudget(std::int64_t lines) {
  Budget b;
  b.preview.filename = "b.xml";
  b.preview.sha256 = base::crypto::Sha256Hex("b");
  b.preview.contract_id = std::string(wb::kContractETenderBudgetXML);
  b.preview.sheets.emplace();
  b.preview.issues.emplace();
  b.preview.summary_fields = std::vector<wb::SummaryFieldPreview>{{"工程編號", {}, {"B1", "P-7"}},
                                                                  {"施工地點", {}, {"B2", "花蓮"}}};
  b.preview.analysis_rows.emplace();
  b.preview.analysis_blocks.emplace();
  b.preview.resource_rows.emplace();
  auto& rows = b.preview.detail_rows.emplace();
  rows.reserve(lines + lines / kLinesPerGroup + 1);
  std::int64_t row = 10;
  for (std::int64_t n = 0; n < lines; ++n) {
    if (n % kLinesPerGroup == 0) {
      b.selections.push_back({row, "GROUP", 0});
      rows.push_back(wb::testing::DetailRow(row++, std::to_string(n / kLinesPerGroup + 1), "工程",
                                            "", "", ""));
    }
    b.selections.push_back({row, "LINE", 1});
    rows.push_back(wb::testing::DetailRow(
        row++, std::to_string(n % kLinesPerGroup + 1), "項目 " + std::to_string(n), "M3",
        std::to_string(n % 97 + 1), std::to_string(n % 1000 + 5) + ".25"));
  }
  return b;
}

wb::ConfirmationCommand Command(const Uuid& import, const Budget& b, std::int64_t n) {
  wb::ConfirmationCommand c;
  c.actor_id = W().actor;
  c.import_id = import;
  c.idempotency_key = "bench-" + import.ToString();
  c.enterprise_customer_id = W().customer;
  c.project = {"NEW", {}, "Bench " + std::to_string(n) + " " + import.ToString(), W().contact};
  c.mapping.selections = b.selections;
  c.mapping.item_numbering.Mode = std::string(varnestras::numbering::kModeGenerated);
  for (int depth = 0; depth < 2; ++depth) {
    varnestras::numbering::Level level;
    level.Style = std::string(varnestras::numbering::kStyleArabic);
    level.Separator = ".";
    c.mapping.item_numbering.Levels.push_back(level);
  }
  c.mapping.price_presentation_basis = "TAX_EXCLUSIVE";
  return c;
}

// The size of the quote document that the confirmation builds, in MiB (0 when it is refused).
double DocumentMiB(const Budget& b) {
  wb::BuildDocumentInput input;
  input.import_id = base::uuid::NewV4().ToString();
  input.detail_rows = *b.preview.detail_rows;
  input.selections = b.selections;
  input.item_numbering = Command(Uuid(), b, 0).mapping.item_numbering;
  input.header = {"2027-01-15",
                  W().customer.ToString(),
                  W().contact.ToString(),
                  "花蓮縣政府",
                  "24681357",
                  base::uuid::NewV4().ToString(),
                  "Bench",
                  "TAX_EXCLUSIVE"};
  auto built = wb::BuildVarnestraDocument(input);
  return built ? static_cast<double>(built->document.size()) / (1 << 20) : 0;
}

void BM_Confirm(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  const Budget budget = MakeBudget(lines);
  state.counters["doc_MiB"] = DocumentMiB(budget);
  for (auto _ : state) {
    auto import = W().imports->Create(kCtx, W().actor, "<x/>", budget.preview);
    if (!import) return state.SkipWithError(import.error().Message().c_str());
    const wb::ConfirmationCommand cmd = Command(*import, budget, lines);
    const auto start = std::chrono::steady_clock::now();
    auto confirmed = W().service->Confirm(kCtx, cmd);
    const auto stop = std::chrono::steady_clock::now();
    if (!confirmed) {
      const std::string why = confirmed.error().Message() + " (document " +
                              std::to_string(state.counters["doc_MiB"].value) + " MiB)";
      return state.SkipWithError(why.c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.counters["rows"] = static_cast<double>(budget.selections.size());
}

void BM_CopyMappings(benchmark::State& state) {
  const Budget budget = MakeBudget(state.range(0));
  // The rows a confirmation of this budget writes, under the small confirmation made at start.
  std::vector<base::pg::CopyRow> rows;
  rows.reserve(budget.selections.size());
  for (const wb::DetailRowPreview& d : *budget.preview.detail_rows) {
    rows.push_back({W().copy_confirmation.ToString(), std::string(wb::kDetailSheet),
                    std::to_string(d.source_row + kRowShift), base::uuid::NewV4().ToString(),
                    d.item_number.value, std::nullopt});
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    base::Result<base::pg::Tx> tx = W().pool.Begin(kCtx);
    if (!tx) return state.SkipWithError(tx.error().Message().c_str());
    auto copied = tx->CopyIn(kCtx, "public_works_workbook_node_mappings",
                             {"confirmation_id", "source_sheet", "source_row", "node_id",
                              "source_item_number", "external_item_code"},
                             rows);
    if (!copied) return state.SkipWithError(copied.error().Message().c_str());
    if (base::Error err = tx->Rollback(kCtx)) return state.SkipWithError(err.Message().c_str());
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}

// 80,000 is about the most whose quote document stays under the drafts' document cap.
constexpr std::int64_t kSizes[] = {10'000, 80'000, 100'000};

// Each size under names of its own, so that the ratios find them.
void Register() {
  for (const std::int64_t lines : kSizes) {
    const std::string n = std::to_string(lines);
    const int iterations = lines > 10'000 ? 1 : 3;
    benchmark::RegisterBenchmark(("BM_Confirm_" + n).c_str(), BM_Confirm)
        ->Arg(lines)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_CopyMappings_" + n).c_str(), BM_CopyMappings)
        ->Arg(lines)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

bool Seed(const bench::Database& db) {
  World& w = W();
  w.pool = db.pool;
  w.actor = db.actor;
  w.customer = base::uuid::NewV4();
  w.contact = base::uuid::NewV4();
  for (auto step : {
           w.pool.Exec(kCtx, "UPDATE public_works_settings SET enabled = true"),
           w.pool.Exec(kCtx,
                       "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, "
                       "created_by, updated_at, updated_by) VALUES ($1, '24681357', '花蓮縣政府', "
                       "now(), $2, now(), $2)",
                       w.customer, w.actor),
           w.pool.Exec(kCtx,
                       "INSERT INTO enterprise_contacts (id, enterprise_customer_id, name, "
                       "is_active, created_at, created_by, updated_at, updated_by) VALUES ($1, "
                       "$2, '林先生', true, now(), $3, now(), $3)",
                       w.contact, w.customer, w.actor),
       }) {
    if (!step) {
      std::fprintf(stderr, "confirm_bench: seed: %s\n", step.error().Message().c_str());
      return false;
    }
  }
  const base::Clock clock = base::timeutil::SystemClock();
  auto members = std::make_shared<platform::members::Store>(w.pool, clock);
  auto access = std::make_shared<quoteaccess::Store>(w.pool, clock, members);
  auto settings = std::make_shared<publicworks::SettingsStore>(w.pool, clock);
  auto policy = std::make_shared<publicworks::ProjectFormatPolicy>(settings);
  auto customers = std::make_shared<customers::Store>(w.pool, clock, access, policy);
  auto drafts = std::make_shared<varnestras::draft::PostgresStore>(w.pool, clock, access, policy);
  w.imports = std::make_shared<wb::Store>(w.pool, access, clock);
  w.service = std::make_shared<wb::ConfirmationService>(
      w.pool, access, wb::NewProjectCreator(customers), wb::NewDraftCreator(drafts), clock,
      base::timeutil::Taipei());
  // A small confirmation first: the bare COPY needs a confirmation to write its rows under.
  const Budget small = MakeBudget(1);
  auto import = w.imports->Create(kCtx, w.actor, "<x/>", small.preview);
  if (!import) {
    std::fprintf(stderr, "confirm_bench: import: %s\n", import.error().Message().c_str());
    return false;
  }
  auto confirmed = w.service->Confirm(kCtx, Command(*import, small, 1));
  if (!confirmed) {
    std::fprintf(stderr, "confirm_bench: confirm: %s\n", confirmed.error().Message().c_str());
    return false;
  }
  auto id = w.pool.QueryRow(
      kCtx, "SELECT id FROM public_works_workbook_confirmations WHERE import_id = $1", *import);
  if (!id) {
    std::fprintf(stderr, "confirm_bench: confirmation: %s\n", id.error().Message().c_str());
    return false;
  }
  w.copy_confirmation = *base::uuid::Parse(id->Get<std::string>(0).value_or(""));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  std::optional<bench::Database> db =
      bench::OpenDatabase("confirm_bench", "bench/confirm.sh", &exit_code);
  if (!db) return exit_code;
  if (!Seed(*db)) return 1;
  Register();

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 3)) return 1;
  for (const std::int64_t lines : kSizes) {
    const std::string n = std::to_string(lines);
    const std::string what = "confirmation vs bare mapping COPY, " + n + " rows";
    bench::RatioReporter::PrintAtMost(what.c_str(), reporter.Seconds("BM_Confirm_" + n),
                                      reporter.Seconds("BM_CopyMappings_" + n), 3.0);
  }
  return 0;
}
