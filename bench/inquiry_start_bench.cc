// Starting an inquiry decomposition (POST /api/v1/inquiry-todos/{id}/ai-analysis through its
// handler) on a catalogue of 20,000 quotable items and 5,000 visible saved versions of 100 lines
// each, with a model that answers at once. The start locks the inquiry, reads the catalogue and
// streams every visible version to rank the historical candidates, then inserts the job. Beside
// it, in the same run: the two bare SELECTs it rests on (the catalogue and the visible versions)
// through psql, output discarded (aim: the start at most 2 times those). Then the peak memory the
// start adds, beside what must be held at once in any case: the catalogue as read and as sent,
// and the largest version as text and decoded (aim: under 4 times that).
// Needs DATABASE_URL of a migrated database; bench/inquiry_start.sh gives it a cluster of its
// own.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/tx.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/ai/inquiry_service.h"
#include "platform/auth/acting_user.h"

// posix_spawnp takes the child's environment as an argument; handing it environ lets psql see the
// same variables as this process.
extern char** environ;

namespace {

const base::Context kCtx = base::Context::Background();
// The seed SQL spells these numbers out as 20000 and 5000, and its ten groups of ten lines make up
// the 100, so a change here has to be made there too. main also compares kItems with the row count
// of items to decide whether to seed.
constexpr int kItems = 20000;
constexpr int kVersions = 5000;
constexpr int kLinesPerVersion = 100;

// The catalogue and the visible versions as the start reads them, for psql and the memory floor.
constexpr std::string_view kCatalogueSelect =
    "SELECT i.id::text, i.code, i.name, COALESCE(i.description, ''), "
    "array_to_json(array_agg(DISTINCT p.unit ORDER BY p.unit))::text "
    "FROM items i JOIN item_price_entries p ON p.item_id = i.id "
    "AND p.is_active WHERE i.can_quote AND i.is_active "
    "AND i.deleted_at IS NULL GROUP BY i.id ORDER BY i.code";
// The id is pasted in as a literal because psql's -c takes no bound parameters. The LEFT JOIN
// keeps a version that has no state row: its deleted_at and voided_at come out null, so it counts
// as neither deleted nor voided. A missing settings row is read as true, that is, restricted to
// the owner; the seeded cases still all show, since the actor created them.
std::string VersionsSelect(const std::string& actor) {
  // The actor is the program's own id.
  return "SELECT c.quote_number, v.saved_at, v.document::text FROM quote_versions v "
         "JOIN quote_cases c ON c.id = v.quote_case_id "
         "JOIN local_users u ON u.id = '" +
         actor +
         "' AND u.is_active "
         "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
         "WHERE c.deleted_at IS NULL AND c.quote_number IS NOT NULL "
         "AND s.deleted_at IS NULL AND s.voided_at IS NULL "
         "AND (u.local_role = 'ADMIN' OR c.created_by = u.id OR NOT COALESCE(("
         "SELECT restrict_non_admin_to_owner FROM company_quote_visibility_settings "
         "WHERE singleton), true)) "
         "ORDER BY v.saved_at DESC, v.id";
}

// The model of a benchmark: every answer is an empty analysis, given at once.
class InstantModel : public platform::ai::ModelClient {
 public:
  // Ignores every argument but target, and returns target's error as its own, so the caller's
  // handling of an answer still runs while the model itself costs next to nothing. The literal is
  // valid JSON, which is what allows the dereference of Parse's result.
  base::Error CompleteJSON(const base::Context&, const std::string&, const base::json::Value&,
                           const std::string&, const base::json::Value&,
                           const platform::ai::Target& target) override {
    return target(*base::json::Parse(R"({"lines":[],"followUpQuestions":[]})"));
  }
};

// What main prepares and the benchmarks use. Members are destroyed in reverse order, so the mux
// and the service go before the database whose pool the service was given; keep db first.
struct Setup {
  std::optional<bench::Database> db;
  std::shared_ptr<ai::InquiryService> service;
  base::http::ServeMux mux;
  std::string inquiry;
  std::string url;
};

// Benchmark functions receive nothing but a State, so they reach the prepared objects through this
// one static, built at the first call.
Setup& S() {
  static Setup s;
  return s;
}

// Fills the catalogue and the saved versions in one transaction. A failure returns before the
// commit and so leaves no partial catalogue behind, which main relies on when it judges by the
// number of items alone.
base::Error Seed(bench::Database& db) {
  const base::pg::Param actor = base::pg::Param::Uuid(db.actor.ToString());
  const char* kStatements[] = {
      "INSERT INTO items (id, code, name, description, item_kind, can_quote, "
      "can_use_as_bom_material, is_floating_price, is_active, created_at, created_by, updated_at, "
      "updated_by) SELECT gen_random_uuid(), 'BEN-' || lpad(n::text, 6, '0'), "
      "(ARRAY['不鏽鋼水管 ', 'PVC 管 ', '水泥砂漿 ', '矽酸鈣板 ', '鋁窗 '])[1 + n % 5] || n, "
      "'型錄第 ' || n || ' 項', 'MATERIAL_AND_LABOR', true, false, false, true, now(), $1, now(), "
      "$1 FROM generate_series(1, 20000) n",
      "INSERT INTO item_price_entries (id, item_id, unit, normalized_unit, pricing_kind, "
      "original_tax_basis, original_price, normalized_net_price, price_updated_at, is_active, "
      "created_at, created_by, updated_at, updated_by) SELECT gen_random_uuid(), i.id, u.unit, "
      "u.unit, 'FIXED', 'TAX_EXCLUSIVE', 100, 100, now(), true, now(), $1, now(), $1 "
      "FROM items i CROSS JOIN (VALUES ('支'), ('式')) u (unit)",
      "CREATE TEMP TABLE bench_versions AS SELECT gen_random_uuid() AS id, gen_random_uuid() AS "
      "case_id, gen_random_uuid() AS result_id, n FROM generate_series(1, 5000) n",
      "INSERT INTO quote_cases (id, quote_number, customer_type, personal_customer_snapshot, "
      "latest_activity_at, created_at, created_by, updated_at, updated_by) SELECT case_id, "
      "'Q-BENCH-' || lpad(n::text, 5, '0'), 'PERSONAL', '{\"name\":\"Lin\"}', now(), now(), $1, "
      "now(), $1 FROM bench_versions",
      "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
      "tax_total, gross_total, created_at, created_by) SELECT result_id, 'varnestra-v1', "
      "'{\"totals\":{\"netTotal\":100,\"taxTotal\":5,\"grossTotal\":105},\"installments\":[]}', "
      "100, 5, 105, now(), $1 FROM bench_versions",
      // Ten groups of ten lines of catalogue items in six sizes, repeating across versions as a
      // company's quotes do.
      "INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
      "customer_snapshot, header_snapshot, document, document_schema_version, "
      "calculation_version, net_total, tax_total, gross_total, quote_date, customer_type, "
      "customer_name, saved_at, saved_by, varnestra_format) SELECT v.id, v.case_id, 1, "
      "v.result_id, '{}', '{}', jsonb_build_object('totals', jsonb_build_object('netTotal', 100, "
      "'taxTotal', 5, 'grossTotal', 105), 'nodes', (SELECT jsonb_agg(jsonb_build_object("
      "'nodeType', 'GROUP', 'id', 'g' || g, 'name', '第 ' || g || ' 區', 'children', (SELECT "
      "jsonb_agg(jsonb_build_object('nodeType', 'LINE', 'id', 'l' || g || '-' || l, "
      "'item', jsonb_build_object('name', (ARRAY['不鏽鋼水管 ', 'PVC 管 ', '水泥砂漿 ', "
      "'矽酸鈣板 ', '鋁窗 '])[1 + k.k % 5] || k.k), 'specification', (10 + 5 * ((v.n + l) % 6)) || "
      "'mm', 'unit', '支', "
      "'quantity', '1', 'unitPrice', '100')) FROM generate_series(1, 10) l, LATERAL (SELECT "
      "1 + (v.n * 37 + g * 101 + l * 7) % 20000 AS k) k))) "
      "FROM generate_series(1, 10) g)), 'varnestra-document-v1', 'varnestra-v1', 100, 5, 105, "
      "'2027-01-01', 'PERSONAL', 'Lin', now() - make_interval(mins => v.n), $1, 'STANDARD' "
      "FROM bench_versions v",
      "DROP TABLE bench_versions",
  };
  // All statements have to share this transaction's connection, because a temporary table exists
  // only in the session that created it.
  auto tx = db.pool.Begin(kCtx);
  if (!tx) return tx.error();
  for (const char* sql : kStatements) {
    // PostgreSQL refuses a bind whose parameter count differs from the statement's, so the actor
    // is passed just to the statements that mention $1; creating and dropping the temporary table
    // do not.
    auto done = std::string_view(sql).find("$1") == std::string_view::npos
                    ? tx->Exec(kCtx, sql)
                    : tx->Exec(kCtx, sql, actor);
    if (!done) return done.error();
  }
  if (base::Error err = tx->Commit(kCtx)) return err;
  // Gives the planner statistics on the rows just loaded. Without them the measured queries could
  // be planned as if the tables were still almost empty, until autovacuum caught up.
  auto analysed = db.pool.Exec(kCtx, "ANALYZE");
  return analysed ? base::Error() : analysed.error();
}

// Adds one inquiry with its first entry on each run, also when the catalogue is already there from
// an earlier one. The id is made here rather than by the database because both inserts and the
// request path need it. The text asks for 20mm and 25mm goods, two of the six sizes the seeded
// lines carry.
base::Result<std::string> AddInquiry(bench::Database& db) {
  const std::string id = base::uuid::NewV4().ToString();
  const base::pg::Param actor = base::pg::Param::Uuid(db.actor.ToString());
  auto todo = db.pool.Exec(
      kCtx,
      "INSERT INTO inquiry_todos (id, personal_customer_snapshot, title, status, created_at, "
      "created_by, updated_at, updated_by) VALUES ($1, '{}', '工地詢價', 'NEEDS_FOLLOW_UP', now(), "
      "$2, now(), $2)",
      base::pg::Param::Uuid(id), actor);
  if (!todo) return base::Fail(todo.error());
  auto entry = db.pool.Exec(
      kCtx,
      "INSERT INTO inquiry_entries (id, inquiry_todo_id, entry_no, entry_type, content, "
      "created_at, created_by) VALUES (gen_random_uuid(), $1, 1, 'ORIGINAL_INQUIRY', "
      "'請報價不鏽鋼水管 20mm 一百支、PVC 管 25mm 五十支，以及矽酸鈣板隔間約 120 平方公尺。', "
      "now(), $2)",
      base::pg::Param::Uuid(id), actor);
  if (!entry) return base::Fail(entry.error());
  return id;
}

// Sends one request straight into the mux, with no socket or HTTP client in the measured time. The
// actor is put into the request's context here, as no login takes place. Callers treat 202 as
// success and then call WaitIdle.
int StartOnce() {
  base::http::TestRequest req =
      base::http::NewRequest("POST", "/api/v1/inquiry-todos/" + S().inquiry + "/ai-analysis");
  req.ctx = platform::auth::WithActorID(req.ctx, S().db->actor);
  base::http::ResponseRecorder rec;
  S().mux.ServeHTTP(rec, req);
  return rec.status();
}

void BM_StartAnalysis(benchmark::State& state) {
  for (auto _ : state) {
    if (int status = StartOnce(); status != 202) {
      state.SkipWithError(("start answered " + std::to_string(status)).c_str());
      return;
    }
    // The timer stops while the service finishes what the start set going, so the figure is for
    // the start alone. Without the wait, that work could overlap the next iteration, which starts
    // the same inquiry again.
    state.PauseTiming();
    S().service->WaitIdle();
    state.ResumeTiming();
  }
}
// Real time is needed because much of the work happens in the database server, which this
// process's CPU time does not show.
BENCHMARK(BM_StartAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Runs the statements one after another in a single psql session and returns its exit status, 127
// if it could not be started, or 128 if it did not exit normally. -X skips the user's psqlrc,
// which could change the output or the timing; -At drops alignment and headings, so little
// formatting is added to the cost of the SELECTs.
int Psql(const std::vector<std::string>& sql) {
  std::vector<std::string> args = {"psql", S().url, "-X", "-q", "-At", "-o", "/dev/null"};
  for (const std::string& s : sql) {
    args.push_back("-c");
    args.push_back(s);
  }
  // The pointers are taken only once args is complete, since a later push_back could move the
  // strings and leave them dangling. The closing null marks the end of the list for posix_spawnp.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "psql", nullptr, nullptr, argv.data(), environ) != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The statements are built before the loop, but each iteration does pay for starting psql and
// connecting, not just for the two queries.
void BM_BareSelectsPsql(benchmark::State& state) {
  const std::vector<std::string> sql = {std::string(kCatalogueSelect),
                                        VersionsSelect(S().db->actor.ToString())};
  for (auto _ : state) {
    if (Psql(sql) != 0) {
      state.SkipWithError("psql failed");
      return;
    }
  }
}
BENCHMARK(BM_BareSelectsPsql)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Resident memory in KiB: the current figure, and the peak since the last ResetPeak.
long StatusKiB(std::string_view field) {
  // The field name must include its colon. From a line such as "VmHWM:    51200 kB", atol skips
  // the blanks after the name and stops before the unit, giving 51200. If no line matches, the
  // result is -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}
// The trim comes first: it hands free heap pages back to the kernel, so that later growth is not
// hidden by reuse of pages that are still resident. Writing 5 to clear_refs then sets VmHWM back
// to the current resident size. The temporary stream is closed, and so flushed, at the end of the
// statement.
void ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// What must be held at once whatever the ranking does: the catalogue rows, its records and its
// JSON text as sent, and the largest version as text and decoded (versions arrive one by one).
base::Result<long> FloorGrowthKiB() {
  // The rows, the records, the JSON text, the largest document and its decoded form are all locals
  // of this function, so they are alive together when the peak is read. Moving one into an inner
  // scope would lower the floor and raise the printed ratio.
  ResetPeak();
  const long before = StatusKiB("VmRSS:");
  auto tx = S().db->pool.Begin(kCtx);
  if (!tx) return base::Fail(tx.error());
  auto catalogue = tx->Query(kCtx, kCatalogueSelect);
  if (!catalogue) return base::Fail(catalogue.error());
  ai::InquiryModelInput input;
  for (const base::pg::Row& row : *catalogue) {
    ai::CatalogCandidate c;
    // The indexes follow the column order of kCatalogueSelect. COALESCE keeps column 3 from being
    // null, and the inner join gives every group at least one unit, so column 4 is an array with
    // something in it.
    c.ItemID = *row.Get<std::string>(0);
    c.Code = *row.Get<std::string>(1);
    c.Name = *row.Get<std::string>(2);
    c.Description = *row.Get<std::string>(3);
    // The units come as the text of a JSON array, two for each seeded item, and are decoded into
    // the record's own list.
    auto units = base::json::Parse(*row.Get<std::string>(4));
    if (!units) return base::Fail(units.error());
    if (base::Error err = base::json::DecodeInto(*units, "", c.Units)) return base::Fail(err);
    input.CatalogCandidates.push_back(std::move(c));
  }
  const std::string sent = base::json::Write(ai::InquiryModelInputJSON(input));
  auto largest_row = tx->QueryRow(kCtx,
                                  "SELECT document::text FROM quote_versions "
                                  "ORDER BY length(document::text) DESC LIMIT 1");
  if (!largest_row) return base::Fail(largest_row.error());
  const std::string largest = *largest_row->Get<std::string>(0);
  base::json::ReadOptions read;
  // Raises the reader's limit to 1 GiB, so that the largest version is not turned away for its
  // size.
  read.max_bytes = std::size_t{1} << 30;
  auto decoded = base::json::Parse(largest, read);
  if (!decoded) return base::Fail(decoded.error());
  const long peak = StatusKiB("VmHWM:");
  // Uses the text after the peak has been read, so the optimiser has no ground to drop the string
  // early.
  benchmark::DoNotOptimize(sent.data());
  return peak - before;
}

// The peak is read after WaitIdle, so it covers the work the start leaves running as well as the
// request itself.
base::Result<long> StartGrowthKiB() {
  ResetPeak();
  const long before = StatusKiB("VmRSS:");
  if (int status = StartOnce(); status != 202) {
    return base::Fail(base::Error("start answered " + std::to_string(status)));
  }
  S().service->WaitIdle();
  return StatusKiB("VmHWM:") - before;
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  S().db = bench::OpenDatabase("inquiry_start_bench", "bench/inquiry_start.sh", &exit_code);
  // Without a database the program ends with the code that OpenDatabase was given to fill in.
  if (!S().db) return exit_code;
  S().url = std::getenv("DATABASE_URL");
  auto items = S().db->pool.QueryRow(kCtx, "SELECT count(*) FROM items");
  if (!items) return std::fprintf(stderr, "%s\n", items.error().Message().c_str()), 1;
  // A database that an earlier run has filled is used as it stands; anything below 20,000 items
  // gets the full seed.
  if (*items->Get<std::int64_t>(0) < kItems) {
    if (base::Error err = Seed(*S().db)) {
      std::fprintf(stderr, "inquiry_start_bench: seed: %s\n", err.Message().c_str());
      return 1;
    }
  }
  auto inquiry = AddInquiry(*S().db);
  if (!inquiry) return std::fprintf(stderr, "%s\n", inquiry.error().Message().c_str()), 1;
  S().inquiry = *inquiry;
  S().service =
      std::make_shared<ai::InquiryService>(S().db->pool, std::make_shared<InstantModel>(), nullptr);
  // The handlers share the one service, so WaitIdle on S().service covers whatever a request
  // through the mux has started.
  for (std::string_view pattern : ai::kInquiryRoutes) {
    (void)S().mux.Handle(pattern, ai::NewInquiryHandler(S().service));
  }
  std::printf("%d quotable items, %d visible versions x %d lines\n", kItems, kVersions,
              kLinesPerVersion);

  // Memory first, on a heap that nothing else has grown yet.
  auto start = StartGrowthKiB();
  auto floor = FloorGrowthKiB();
  if (!start || !floor) {
    std::fprintf(stderr, "inquiry_start_bench: %s\n",
                 (!start ? start.error() : floor.error()).Message().c_str());
    return 1;
  }

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 3)) return 1;
  bench::RatioReporter::PrintAtMost("Start of an inquiry analysis / the bare SELECTs via psql",
                                    reporter.Seconds("BM_StartAnalysis"),
                                    reporter.Seconds("BM_BareSelectsPsql"), 2.0);
  // Growth of 40,000 KiB over a floor of 16,000 KiB prints 2.50x and "met". A missed aim is only
  // printed and leaves the exit code at 0.
  const double ratio = static_cast<double>(*start) / static_cast<double>(*floor);
  std::printf("%-58s %9ld KiB / %9ld KiB = %6.2fx  (aim < 4.0x: %s)\n",
              "Peak RSS growth of a start / what must be held", *start, *floor, ratio,
              ratio < 4.0 ? "met" : "missed");
  return 0;
}
