// The save of a 5,000-line draft as a quote version, end to end: the save route's handler over
// the PostgreSQL save store with CalculateDocument, from the request to the 201 answer, each in
// one committed transaction (claim, locks, calculation, numbering, the result and version rows,
// the case, the draft's deletion, audit and completion). Beside it, in the same run, Calculate
// alone on the same document: the difference is what the save adds to the pricing. Every
// iteration saves a fresh draft of a fresh case, written while the clock is stopped. Then one
// more save runs with the database logging its statements, which bench/save.sh replays through
// libpq as the floor; the figures go to the file named by VARNESTRA_BENCH_FIGURES for it. Needs
// DATABASE_URL of a migrated database; bench/save.sh gives it a cluster of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/taipei.h"
#include "base/uuid/uuid.h"
#include "bench/database.h"
#include "bench/large_document.h"
#include "bench/ratios.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/save/save.h"
#include "platform/auth/acting_user.h"

namespace {

using base::pg::Param;
using base::uuid::Uuid;

const base::Context kCtx = base::Context::Background();

base::pg::Pool& Pool() {
  static base::pg::Pool pool;
  return pool;
}

Uuid& Actor() {
  static Uuid actor;
  return actor;
}

const std::string& Document() {
  static const std::string text = bench::LargeDocument();
  return text;
}

// The save's access checks pass for the benchmark's one user; their own cost is two small
// selects, measured with quote access.
class Allowed : public varnestras::save::QuoteAccess {
 public:
  base::Error Resolve(const base::Context&, const Uuid&) override { return {}; }
  base::Error RequireDraftEdit(const base::Context&, base::pg::Tx&, const Uuid&,
                               const Uuid&) override {
    return {};
  }
};

base::Result<Uuid> AddDraft() {
  const Uuid quote_case = base::uuid::NewV4();
  const Uuid draft = base::uuid::NewV4();
  const Param actor = Param::Uuid(Actor().ToString());
  auto inserted = Pool().Exec(
      kCtx,
      "INSERT INTO quote_cases (id, customer_type, personal_customer_snapshot, "
      "latest_activity_at, created_at, created_by, updated_at, updated_by) VALUES ($1, "
      "'PERSONAL', '{\"customerType\":\"PERSONAL\",\"name\":\"Lin\"}', now(), now(), $2, now(), "
      "$2)",
      Param::Uuid(quote_case.ToString()), actor);
  if (!inserted) return base::Fail(inserted.error());
  inserted = Pool().Exec(
      kCtx,
      "INSERT INTO quote_drafts (id, quote_case_id, document, document_schema_version, "
      "calculation_version, revision, locked_by, locked_at, created_at, created_by, updated_at, "
      "updated_by) VALUES ($1, $2, $3::jsonb, 'varnestra-document-v1', 'varnestra-v2', 1, $4, "
      "now(), now(), $4, now(), $4)",
      Param::Uuid(draft.ToString()), Param::Uuid(quote_case.ToString()), Document(), actor);
  if (!inserted) return base::Fail(inserted.error());
  return draft;
}

// The save route's handler over the PostgreSQL save store, built once.
const base::http::ServeMux& Route() {
  static const std::unique_ptr<base::http::ServeMux> mux = [] {
    auto store = std::make_shared<varnestras::save::PostgresStore>(
        Pool(), base::timeutil::SystemClock(), base::timeutil::Taipei(),
        std::make_shared<Allowed>(), nullptr, nullptr);
    auto m = std::make_unique<base::http::ServeMux>();
    if (base::Error err =
            m->Handle(varnestras::save::kRoutes[0], varnestras::save::NewHandler(store))) {
      std::fprintf(stderr, "save_bench: %s\n", err.Message().c_str());
      std::exit(1);
    }
    return m;
  }();
  return *mux;
}

// The request that saves draft, answered 201 or an error with the answer.
base::Error Save(const Uuid& draft) {
  base::http::TestRequest req =
      base::http::NewRequest("POST", "/api/v1/quote-drafts/" + draft.ToString() + "/save-version",
                             R"({"expectedRevision":1})");
  req.ctx = platform::auth::WithActorID(req.ctx, Actor());
  req.header.Set("Idempotency-Key", draft.ToString());
  base::http::ResponseRecorder rec;
  Route().ServeHTTP(rec, req);
  return rec.code() == 201 ? base::Error() : base::Error("save answered " + rec.body());
}

void BM_SaveThroughTheRoute(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    base::Result<Uuid> draft = AddDraft();
    if (!draft) {
      state.SkipWithError(draft.error().Message().c_str());
      break;
    }
    state.ResumeTiming();
    if (base::Error err = Save(*draft)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["lines"] = bench::kLargeDocumentLines;
}

void BM_CalculateAlone(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    auto calculated = varnestras::calculation::Calculate(text);
    if (!calculated || !calculated->FieldErrors.empty()) {
      state.SkipWithError("the document does not calculate");
      break;
    }
    benchmark::DoNotOptimize(calculated);
  }
  state.counters["lines"] = bench::kLargeDocumentLines;
}

BENCHMARK(BM_SaveThroughTheRoute)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalculateAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  std::optional<bench::Database> db =
      bench::OpenDatabase("save_bench", "bench/save.sh", &exit_code);
  if (!db) return exit_code;
  Pool() = db->pool;
  Actor() = db->actor;

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  const double save = reporter.Seconds("BM_SaveThroughTheRoute");
  const double calculate = reporter.Seconds("BM_CalculateAlone");
  if (save > 0 && calculate > 0) {
    std::printf("%d-line draft:\n", bench::kLargeDocumentLines);
    std::printf("  %-40s %9.2f ms\n", "Calculate alone", calculate * 1e3);
    std::printf("  %-40s %9.2f ms  = %.2fx, %+.2f ms for the save\n", "save through the route",
                save * 1e3, save / calculate, (save - calculate) * 1e3);
  }
  // One more save with the database logging its statements, for bench/save.sh to replay through
  // libpq as the floor; the draft left unsaved beside it is what each replay copies.
  base::Result<Uuid> model = AddDraft();
  base::Result<Uuid> draft = AddDraft();
  if (!model || !draft) {
    std::fprintf(stderr, "save_bench: add draft: %s\n",
                 (model ? draft : model).error().Message().c_str());
    return 1;
  }
  if (base::Error err = bench::LogStatements(Pool(), [&] { return Save(*draft); })) {
    std::fprintf(stderr, "save_bench: logged save: %s\n", err.Message().c_str());
    return 1;
  }
  if (const char* path = std::getenv("VARNESTRA_BENCH_FIGURES")) {
    if (std::FILE* out = std::fopen(path, "w")) {
      std::fprintf(out, "save_ms=%.3f calc_ms=%.3f draft=%s model=%s actor=%s\n", save * 1e3,
                   calculate * 1e3, draft->ToString().c_str(), model->ToString().c_str(),
                   Actor().ToString().c_str());
      std::fclose(out);
    }
  }
  return 0;
}
