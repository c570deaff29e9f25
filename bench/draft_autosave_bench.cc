// The autosave (PUT) of a quote draft of 1,000 lines in five levels (four levels of groups, the
// lines in the fifth), 100 of them priced from the catalogue and refreshed on every save, through
// the draft store on the database in DATABASE_URL (migrated; bench/draft_autosave.sh gives it a
// cluster of its own). Beside it in the same run: Calculate alone on the same document, and one
// round trip to the database. Each autosave is one committed transaction; the refreshed lines
// alternate between two spellings of their price time, so every save looks them up again.
//
// The PUT is measured through the handler in process (body decoded, answer written, no socket),
// and the store call on its own. The floor that the PUT is judged against is the statements one
// autosave ran, logged by the database before the benchmarks, read back with their parameters
// (bench/lib/floor.py) and sent again on one connection in the same run, interleaved with the
// rest. Printed after the table: p50 and p95 of each, and the PUT against the floor plus
// Calculate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/draft/draft.h"
#include "platform/auth/acting_user.h"
#include "platform/members/store.h"

namespace {

using base::pg::Param;
using Clock = std::chrono::steady_clock;

const base::Context kCtx = base::Context::Background();
constexpr int kFanOut[] = {2, 5, 5, 5};  // groups under each level: 250 groups at the fourth
constexpr int kLinesPerGroup = 4;
constexpr int kLines = 2 * 5 * 5 * 5 * kLinesPerGroup;
constexpr int kPricedEvery = 10;  // 100 catalogue lines
constexpr const char* kCustomerId = "00000000-0000-4000-8000-00000000c001";

std::string ID(int kind, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-%04x-%012x", kind, n);
  return buf;
}

class StandardOnly : public varnestras::draft::VarnestraFormatPolicy {
 public:
  base::Error ValidateCreateVarnestraFormat(const base::Context&, base::pg::Tx&,
                                            std::string_view format) override {
    return format == "STANDARD" ? base::Error() : base::Error("format not allowed");
  }
};

struct Fixture {
  base::pg::Pool pool;
  base::uuid::Uuid actor;
  std::shared_ptr<varnestras::draft::PostgresStore> store;
  std::string documents[2];  // the two spellings of the refreshed lines' price time
  std::vector<std::string> refreshed;
  varnestras::draft::Response draft;
  base::http::ServeMux mux;  // the draft handler on its update route
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::string Line(int n, const char* price_time, std::vector<std::string>* refreshed) {
  const std::string id = ID(2, n);
  if (n % kPricedEvery != 0) {
    return R"({"nodeType":"LINE","id":")" + id +
           R"(","item":{"itemId":null,"code":null,"name":"Work item"},"unit":"m2","quantity":")" +
           std::to_string(1 + n % 7) +
           R"(","basePriceSnapshot":{"priceSource":"ONE_TIME","unit":"m2",)"
           R"("originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"123.4567",)"
           R"("normalizedNetUnitPrice":"123.4567"},"discountAllocations":[],)"
           R"("manualAllocationAdjustment":0,"priceLineTotal":0,"finalLineTotal":0})";
  }
  if (refreshed != nullptr) refreshed->push_back(id);
  const int item = n / kPricedEvery;
  return R"({"nodeType":"LINE","id":")" + id + R"(","item":{"itemId":")" + ID(5, item) +
         R"(","code":"BENCH-)" + std::to_string(item) +
         R"(","name":"Catalogue item"},"unit":"m2","quantity":"2",)"
         R"("basePriceSnapshot":{"priceSource":"ITEM_PRICE","itemPriceEntryId":")" +
         ID(6, item) + R"(","sourceRevision":{"priceUpdatedAt":")" + price_time +
         R"("},"unit":"m2","originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"100.0000",)"
         R"("normalizedNetUnitPrice":"100.0000"},"discountAllocations":[],)"
         R"("manualAllocationAdjustment":0,"priceLineTotal":0,"finalLineTotal":0})";
}

void Nodes(int level, int& group, int& line, const char* price_time, std::string& out,
           std::vector<std::string>* refreshed) {
  if (level == 4) {
    for (int l = 0; l < kLinesPerGroup; ++l) {
      if (l) out += ',';
      out += Line(line++, price_time, refreshed);
    }
    return;
  }
  for (int g = 0; g < kFanOut[level]; ++g) {
    if (g) out += ',';
    out += R"({"nodeType":"GROUP","id":")" + ID(1, group++) + R"(","name":"Group","children":[)";
    Nodes(level + 1, group, line, price_time, out, refreshed);
    out += "]}";
  }
}

std::string MakeDocument(const char* price_time, std::vector<std::string>* refreshed) {
  std::string nodes;
  int group = 0, line = 0;
  Nodes(0, group, line, price_time, nodes, refreshed);
  std::string levels;
  for (int i = 0; i < 5; ++i)
    levels += std::string(i ? "," : "") + R"({"style":"ARABIC","separator":"."})";
  return R"({"schemaVersion":"varnestra-document-v1","calculationVersion":"varnestra-v2",)"
         R"("header":{"quoteDate":"2026-08-03","customer":{"customerType":"ENTERPRISE",)"
         R"("enterpriseCustomerId":")" +
         std::string(kCustomerId) +
         R"(","name":"Bench Ltd","taxId":"12345678"},"pricePresentationBasis":"TAX_EXCLUSIVE"},)"
         R"("itemNumbering":{"mode":"GENERATED","levels":[)" +
         levels + R"(]},"nodes":[)" + nodes +
         R"(],"discounts":[],"manualAdjustment":{"mode":"NONE"},"tax":{"lockedBasis":"NET",)"
         R"("lockedAmount":0,"rate":"0.05","netTotal":0,"taxTotal":0,"grossTotal":0},)"
         R"("installments":[],"installmentRemainderCarrierId":null,)"
         R"("totals":{"netTotal":0,"taxTotal":0,"grossTotal":0}})";
}

base::Error Setup(bench::Database db) {
  Fixture& f = F();
  f.pool = db.pool;
  f.actor = db.actor;
  const Param actor = Param::Uuid(f.actor.ToString());
  const std::string statements[] = {
      "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
      "updated_at, updated_by) VALUES ('" +
          std::string(kCustomerId) + "', '12345678', 'Bench Ltd', now(), $1, now(), $1)",
      "INSERT INTO items (id, code, name, item_kind, can_quote, can_use_as_bom_material, "
      "is_floating_price, is_active, created_at, created_by, updated_at, updated_by) "
      "SELECT format('00000000-0000-4000-0005-%s', lpad(to_hex(n), 12, '0'))::uuid, "
      "'BENCH-' || n, 'Catalogue item', 'MATERIAL_AND_LABOR', true, false, false, true, now(), "
      "$1, now(), $1 FROM generate_series(0, 99) AS n",
      "INSERT INTO item_price_entries (id, item_id, unit, normalized_unit, pricing_kind, "
      "original_tax_basis, original_price, normalized_net_price, price_updated_at, is_active, "
      "created_at, created_by, updated_at, updated_by) "
      "SELECT format('00000000-0000-4000-0006-%s', lpad(to_hex(n), 12, '0'))::uuid, "
      "format('00000000-0000-4000-0005-%s', lpad(to_hex(n), 12, '0'))::uuid, 'm2', 'm2', "
      "'FIXED', 'TAX_EXCLUSIVE', 100, 100, '2026-07-01T00:00:00Z', true, now(), $1, now(), $1 "
      "FROM generate_series(0, 99) AS n",
  };
  for (const std::string& sql : statements) {
    if (base::Result<std::int64_t> done = f.pool.Exec(kCtx, sql, actor); !done) return done.error();
  }
  const base::Clock clock = base::timeutil::SystemClock();
  auto members = std::make_shared<platform::members::Store>(f.pool, clock);
  auto access = std::make_shared<quoteaccess::Store>(f.pool, clock, members);
  f.store = std::make_shared<varnestras::draft::PostgresStore>(f.pool, clock, access,
                                                               std::make_shared<StandardOnly>());
  f.documents[0] = MakeDocument("2026-07-01T08:00:00+08:00", &f.refreshed);
  f.documents[1] = MakeDocument("2026-07-01T00:00:00Z", nullptr);
  base::Result<varnestras::draft::Response> created = f.store->Create(
      kCtx, {.ActorID = f.actor, .IdempotencyKey = "bench", .Document = f.documents[1]});
  if (!created) return created.error();
  f.draft = *created;
  for (std::string_view pattern : varnestras::draft::kUpdateRoutes) {
    if (base::Error err = f.mux.Handle(pattern, varnestras::draft::NewHandler(f.store))) return err;
  }
  return {};
}

struct Samples {
  std::vector<double> seconds;
  double Percentile(double p) const {
    if (seconds.empty()) return 0;
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[at];
  }
};

Samples& AutosaveSamples() {
  static Samples s;
  return s;
}
Samples& PutSamples() {
  static Samples s;
  return s;
}
Samples& CalculateSamples() {
  static Samples s;
  return s;
}
Samples& RoundTripSamples() {
  static Samples s;
  return s;
}
Samples& FloorSamples() {
  static Samples s;
  return s;
}

void BM_Autosave(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    const std::string& document = f.documents[(f.draft.Revision + 1) % 2];
    const auto start = Clock::now();
    base::Result<varnestras::draft::Response> saved =
        f.store->Update(kCtx, {.DraftID = f.draft.DraftID,
                               .ActorID = f.actor,
                               .ExpectedRevision = f.draft.Revision,
                               .Document = document,
                               .RefreshCatalogRowIDs = f.refreshed});
    AutosaveSamples().seconds.push_back(
        std::chrono::duration<double>(Clock::now() - start).count());
    if (!saved) {
      state.SkipWithError(saved.error().Message().c_str());
      break;
    }
    f.draft.Revision = saved->Revision;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// The same autosave as a request through the handler: the body read and decoded, the answer
// written. The time of the handler's call goes to samples when given.
base::Error Put(Samples* samples) {
  Fixture& f = F();
  std::string refresh;
  for (const std::string& id : f.refreshed) refresh += (refresh.empty() ? "\"" : ",\"") + id + "\"";
  std::string body = "{\"expectedRevision\":" + std::to_string(f.draft.Revision) +
                     ",\"refreshCatalogRowIds\":[" + refresh +
                     "],\"document\":" + f.documents[(f.draft.Revision + 1) % 2] + "}";
  base::http::TestRequest req = base::http::NewRequest(
      "PUT", "/api/v1/quote-drafts/" + f.draft.DraftID.ToString(), std::move(body));
  req.ctx = platform::auth::WithActorID(req.ctx, f.actor);
  base::http::ResponseRecorder rec;
  const auto start = Clock::now();
  f.mux.ServeHTTP(rec, req);
  if (samples != nullptr) {
    samples->seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (rec.code() != 200) return base::Error(rec.body().substr(0, 300));
  ++f.draft.Revision;
  return {};
}

void BM_AutosavePut(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Error err = Put(&PutSamples())) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}

// The statements one autosave ran, as the database logged them with their parameters; each run
// of the floor sends them again, one after the other on one connection, and rolls back where the
// autosave committed, so that the draft keeps the revision the next autosave expects.
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

std::vector<Statement>& FloorStatements() {
  static std::vector<Statement> s;
  return s;
}

// Logs one autosave and reads its statements back through bench/lib/floor.py (its path and the
// database's log in VARNESTRA_BENCH_FLOOR and VARNESTRA_BENCH_PG_LOG, which
// bench/draft_autosave.sh sets); without them there is no floor.
base::Error LoadFloor() {
  const char* script = std::getenv("VARNESTRA_BENCH_FLOOR");
  const char* log = std::getenv("VARNESTRA_BENCH_PG_LOG");
  if (script == nullptr || log == nullptr) return {};
  if (base::Error err = bench::LogStatements(F().pool, [] { return Put(nullptr); })) return err;
  const std::string file = std::string(log) + ".statements.json";
  const std::string command =
      "python3 '" + std::string(script) + "' '" + log + "' 0 --emit '" + file + "'";
  if (std::system(command.c_str()) != 0) return base::Error("floor.py failed");
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return base::Error("no statements file");
  std::string text;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  std::fclose(in);
  base::Result<base::json::Value> list =
      base::json::Parse(text, {.max_bytes = text.size(), .max_depth = 8});
  if (!list || !list->is_array()) return base::Error("statements file does not read");
  for (const base::json::Value& v : list->elements()) {
    const base::json::Value* sql = v.Find("sql");
    const base::json::Value* params = v.Find("params");
    if (sql == nullptr || !sql->is_string() || params == nullptr || !params->is_array()) {
      return base::Error("statements file does not read");
    }
    Statement st{.sql = std::string(sql->string_value()), .params = {}};
    if (st.sql == "COMMIT") st.sql = "ROLLBACK";
    for (const base::json::Value& p : params->elements()) {
      st.params.push_back(p.is_string() ? Param(p.string_value()) : Param());
    }
    FloorStatements().push_back(std::move(st));
  }
  return {};
}

void BM_CalculateAlone(benchmark::State& state) {
  const std::string& document = F().documents[0];
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = varnestras::calculation::Calculate(document);
    CalculateSamples().seconds.push_back(
        std::chrono::duration<double>(Clock::now() - start).count());
    if (!r || !r->FieldErrors.empty()) {
      state.SkipWithError(r ? (r->FieldErrors[0].Path + " " + r->FieldErrors[0].Code).c_str()
                            : r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Result.Document.data());
  }
}

void BM_RoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    base::Result<base::pg::Rows> rows = F().pool.Query(kCtx, "SELECT 1");
    RoundTripSamples().seconds.push_back(
        std::chrono::duration<double>(Clock::now() - start).count());
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      break;
    }
  }
}

void BM_Floor(benchmark::State& state) {
  if (FloorStatements().empty()) {
    state.SkipWithError("no floor statements: run bench/draft_autosave.sh");
    return;
  }
  base::Result<base::pg::Conn> conn = F().pool.Acquire(kCtx);
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const Statement& st : FloorStatements()) {
      if (base::Result<base::pg::Rows> rows = conn->QueryParams(kCtx, st.sql, st.params); !rows) {
        state.SkipWithError(rows.error().Message().c_str());
        return;
      }
    }
    FloorSamples().seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

// Twenty of each at a time, in a random order of the benchmarks, ten times over: the figures
// and the floor share the machine's moments.
BENCHMARK(BM_Autosave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_AutosavePut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_CalculateAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  std::optional<bench::Database> db =
      bench::OpenDatabase("draft_autosave_bench", "bench/draft_autosave.sh", &exit_code);
  if (!db) return exit_code;
  if (base::Error err = Setup(*db)) {
    std::fprintf(stderr, "draft_autosave_bench: setup: %s\n", err.Message().c_str());
    return 1;
  }
  if (base::Error err = LoadFloor()) {
    std::fprintf(stderr, "draft_autosave_bench: floor: %s\n", err.Message().c_str());
    return 1;
  }
  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 10)) return 1;

  const Samples& put = PutSamples();
  const Samples& save = AutosaveSamples();
  const Samples& calc = CalculateSamples();
  const Samples& trip = RoundTripSamples();
  std::printf("%d lines in five levels, %zu refreshed catalogue lines, %zu bytes:\n", kLines,
              F().refreshed.size(), F().documents[0].size());
  std::printf("  %-28s p50 %9.3f ms   p95 %9.3f ms\n", "autosave PUT (handler)",
              put.Percentile(0.5) * 1e3, put.Percentile(0.95) * 1e3);
  std::printf("  %-28s p50 %9.3f ms   p95 %9.3f ms\n", "autosave (store call)",
              save.Percentile(0.5) * 1e3, save.Percentile(0.95) * 1e3);
  std::printf("  %-28s p50 %9.3f ms   p95 %9.3f ms\n", "Calculate alone",
              calc.Percentile(0.5) * 1e3, calc.Percentile(0.95) * 1e3);
  std::printf("  %-28s p50 %9.3f ms   p95 %9.3f ms\n", "database round trip",
              trip.Percentile(0.5) * 1e3, trip.Percentile(0.95) * 1e3);
  const Samples& floor = FloorSamples();
  std::printf("  %-28s p50 %9.3f ms   p95 %9.3f ms\n", "floor (its statements)",
              floor.Percentile(0.5) * 1e3, floor.Percentile(0.95) * 1e3);
  bench::RatioReporter::PrintAtMost("PUT p95 / (statements p95 + Calculate p95)",
                                    put.Percentile(0.95),
                                    floor.Percentile(0.95) + calc.Percentile(0.95), 1.5);
  bench::RatioReporter::PrintAtMost("PUT p50 / (statements p50 + Calculate p50)",
                                    put.Percentile(0.5),
                                    floor.Percentile(0.5) + calc.Percentile(0.5), 1.5);
  return 0;
}
