// An issues page of one budget import, end to end: the issues route's handler over the import
// store (the switch, the actor's access, the import's visibility, the page cut from the stored
// preview in the database, its issues decoded and written), from the request to the 200 answer.
// The preview holds 100,000 detail rows and 10,000 issues, and the page asked is deep in them.
// Beside it, in the same run, the bare SELECT of the same page's issues: what is left is what the
// route adds to the database's work. Needs DATABASE_URL of a migrated database; bench/pwissues.sh
// gives it a cluster of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/auth/acting_user.h"
#include "platform/members/store.h"

namespace {

using base::uuid::Uuid;
namespace workbook = publicworks::workbook;

const base::Context kCtx = base::Context::Background();
constexpr int kDetailRows = 100'000;
constexpr int kIssues = 10'000;
// Pages count from 1, so page 400 at 20 a page is issues 7,981 to 8,000 of the 10,000. Keep kPage
// * kPageSize within kIssues, or the bare SELECT cuts a short or empty array and the two sides no
// longer compare real pages.
constexpr int kPage = 400;
constexpr int kPageSize = 20;

struct Fixture {
  base::pg::Pool pool;
  Uuid actor;
  Uuid import_id;
  std::shared_ptr<workbook::Store> store;
};

// Benchmark functions receive only their State, so what main prepares reaches them through this
// one static object. main must fill every field before the benchmarks run; they only read it.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Pairs a value with the path of its source in the XML: key "k7" and name "Unit" give
// "DetailList/PayItem[@itemKey='k7']/Unit". The key goes in unescaped, so it must not hold a
// quote.
workbook::SourceCell Cell(const std::string& key, const char* name, std::string value) {
  return {"DetailList/PayItem[@itemKey='" + key + "']/" + name, std::move(value)};
}

workbook::Preview LargePreview() {
  workbook::Preview p;
  p.filename = "budget.xml";
  p.sha256 = std::string(64, '0');
  p.contract_id = std::string(workbook::kContractETenderBudgetXML);
  // The lists this preview does not use are still emplaced, so that they are present and empty
  // instead of absent.
  p.sheets.emplace();
  p.summary_fields.emplace();
  p.analysis_rows.emplace();
  p.analysis_blocks.emplace();
  p.resource_rows.emplace();
  p.detail_rows.emplace();
  p.detail_rows->reserve(kDetailRows);
  for (int i = 1; i <= kDetailRows; ++i) {
    const std::string key = "k" + std::to_string(i);
    workbook::DetailRowPreview& r = p.detail_rows->emplace_back();
    r.source_row = i;
    r.item_number = Cell(key, "@itemNo", std::to_string(i));
    r.description = Cell(key, "Description", "鋼筋混凝土構造物 第" + std::to_string(i) + "項");
    r.unit = Cell(key, "Unit", "m3");
    r.quantity = Cell(key, "Quantity", "12.5");
    r.unit_price = Cell(key, "Price", "3150");
    // Keeps the row consistent with itself: 12.5 * 3150 = 39375.
    r.amount = Cell(key, "Amount", "39375");
    r.code_remark = Cell(key, "@refItemCode", "0321010003");
    r.node_type = "LINE";
    r.depth = 1;
  }
  p.issues.emplace();
  // Issue i names detail row i, so the issue at array index 7980 is the one for row 7981, and
  // every issue refers to a row that exists.
  for (int i = 1; i <= kIssues; ++i) {
    p.issues->push_back(workbook::NewIssue("WORKBOOK_DETAIL_ROW_UNMAPPED", {.row = i}).value());
  }
  return p;
}

void BM_IssuesPageThroughTheRoute(benchmark::State& state) {
  Fixture& f = Shared();
  // Handlers and mux are built once, outside the timed loop. The constructor wants a workbook
  // parser, but only the issues handler is mounted, so the parser just fails.
  const workbook::UploadHandler handlers = workbook::NewUploadHandler(
      f.store, [](std::string_view, std::string_view) -> base::Result<workbook::Preview> {
        return base::Fail("no uploads here");
      });
  base::http::ServeMux mux;
  if (base::Error err = mux.Handle(workbook::kIssuesRoutes[0], handlers.issues)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string target = "/api/v1/pcces-workbook-imports/" + f.import_id.ToString() +
                             "/issues?page=" + std::to_string(kPage) +
                             "&pageSize=" + std::to_string(kPageSize);
  for (auto _ : state) {
    base::http::TestRequest req = base::http::NewRequest("GET", target);
    // No session middleware stands before this mux, so the actor is put into the request's context
    // directly.
    req.ctx = platform::auth::WithActorID(req.ctx, f.actor);
    base::http::ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    // An error answer ends the run, so that a quick refusal is not timed as a page.
    if (rec.code() != 200) {
      state.SkipWithError(("issues answered " + rec.body()).c_str());
      break;
    }
    benchmark::DoNotOptimize(rec.body().data());
  }
}

void BM_BareSelectOfThePage(benchmark::State& state) {
  Fixture& f = Shared();
  const int first = (kPage - 1) * kPageSize;
  // A jsonpath range counts from 0 and includes both ends, hence the - 1: first is 399 * 20 = 7980
  // and the path "$[7980 to 7999]", 20 issues.
  const std::string path =
      "$[" + std::to_string(first) + " to " + std::to_string(first + kPageSize - 1) + "]";
  for (auto _ : state) {
    auto row = f.pool.QueryRow(
        kCtx,
        "SELECT jsonb_path_query_array(preview -> 'issues', $2::jsonpath)::text "
        "FROM public_works_workbook_imports WHERE id = $1",
        base::pg::Param::Uuid(f.import_id.ToString()), path);
    if (!row) {
      state.SkipWithError(row.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(row->Get<std::string>(0));
  }
}

// Real time is needed because the database works in another process, whose time this thread's CPU
// clock would not count.
BENCHMARK(BM_IssuesPageThroughTheRoute)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSelectOfThePage)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  std::optional<bench::Database> db =
      bench::OpenDatabase("pwissues_bench", "bench/pwissues.sh", &exit_code);
  if (!db) return exit_code;
  Fixture& f = Shared();
  f.pool = db->pool;
  f.actor = db->actor;
  const base::Clock clock = base::timeutil::SystemClock();
  auto members = std::make_shared<platform::members::Store>(f.pool, clock);
  auto access = std::make_shared<quoteaccess::Store>(f.pool, clock, members);
  f.store = std::make_shared<workbook::Store>(f.pool, access, clock);
  // This setting and the import created below are not undone at the end; they stay in the
  // database.
  if (auto on = f.pool.Exec(kCtx, "UPDATE public_works_settings SET enabled = true"); !on) {
    std::fprintf(stderr, "pwissues_bench: %s\n", on.error().Message().c_str());
    return 1;
  }
  const workbook::Preview preview = LargePreview();
  // The import is created by the same actor that the benchmark later puts in its requests.
  base::Result<Uuid> id = f.store->Create(kCtx, f.actor, "<budget/>", preview);
  if (!id) {
    std::fprintf(stderr, "pwissues_bench: %s\n", id.error().Message().c_str());
    return 1;
  }
  f.import_id = *id;
  std::printf("stored preview: %zu bytes of JSON\n", workbook::PreviewJson(preview).size());

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  // Seconds is asked by benchmark function name, so renaming one of those functions means changing
  // its string here too.
  bench::RatioReporter::PrintAtMost("issues page through the route / bare SELECT of the page",
                                    reporter.Seconds("BM_IssuesPageThroughTheRoute"),
                                    reporter.Seconds("BM_BareSelectOfThePage"), 2.0);
  return 0;
}
