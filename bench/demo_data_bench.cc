// The demonstration data's three costly operations, each beside its floor in the same run:
// - the first local-administrator setup with the demonstration installed in its transaction,
//   beside the same setup with the first-run hook off (aim: at most 2 s, printed as a ratio);
// - the removal preview on a database holding 100,000 company quote versions, beside one
//   SELECT count(*) that walks the same JSON documents of those versions once (aim: at most 3x);
// - the business-data reset of a full installation, beside the installation alone, whose
//   difference is the reset's own work (aim: at most 10 s plus the reinstall).
// Each setup gets a database of its own, cloned from the migrated one outside the timing. Needs a
// migrated database in DATABASE_URL: bench/demo_data.sh starts one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/pg/pool.h"
#include "bench/ratios.h"
#include "internal/initialdata/initialdata.h"
#include "internal/initialdata/operations.h"
#include "platform/localadmin/store.h"

namespace {

namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();
constexpr char kAdminID[] = "11111111-1111-4111-8111-111111111111";
constexpr int kQuoteVersions = 100000;

std::string g_url;      // the migrated database, used as the template of every other
std::string g_scratch;  // a folder of our own for attachment roots

// The URL with the database name replaced; the bench cluster's URLs are all of one form.
std::string WithDatabase(const std::string& name) {
  const std::size_t slash = g_url.rfind('/');
  const std::size_t query = g_url.find('?', slash);
  return g_url.substr(0, slash + 1) + name +
         (query == std::string::npos ? std::string() : g_url.substr(query));
}

base::pg::Pool Admin() {
  static base::pg::Pool pool = base::pg::Pool::Open(kCtx, WithDatabase("postgres")).value();
  return pool;
}

void Check(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "demo_data_bench: %s: %s\n", what, err.Message().c_str());
    std::exit(1);
  }
}
template <typename T>
void Check(const base::Result<T>& r, const char* what) {
  if (!r) Check(r.error(), what);
}

// A fresh database cloned from the migrated one; no session of it is left open.
std::string CloneDatabase(const std::string& name) {
  Check(Admin().Exec(kCtx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"), "drop database");
  Check(Admin().Exec(kCtx, "CREATE DATABASE " + name + " TEMPLATE varnestra"), "clone database");
  return WithDatabase(name);
}

void Exec(const std::string& url, const std::string& sql) {
  auto pool = base::pg::Pool::Open(kCtx, url);
  Check(pool, "open database");
  auto conn = pool->Acquire(kCtx);
  Check(conn, "acquire");
  Check(conn->ExecScript(kCtx, sql), "run statements");
  conn->Release();
  pool->Close();
}

std::string AdminRows() {
  return std::string(
             "INSERT INTO local_users (id, external_subject, display_name, local_role, "
             "is_active, is_system_administrator, created_at, updated_at) VALUES ('") +
         kAdminID +
         "', 'local:admin', '管理員', 'ADMIN', true, true, now(), now()); INSERT INTO "
         "local_admin_credentials (singleton, user_id, password_hash, session_version, "
         "created_at, updated_at) VALUES (true, '" +
         kAdminID + "', 'hash', 1, now(), now());";
}

// The first setup as the server runs it, with the demonstration or without.
void Setup(benchmark::State& state, bool with_demonstration) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "demo_setup_" + std::to_string(n++);
    const std::string url = CloneDatabase(name);
    const std::string root = g_scratch + "/" + name + "/attachments";
    auto pool = base::pg::Pool::Open(kCtx, url);
    Check(pool, "open setup database");
    std::vector<platform::localadmin::Option> options = {
        platform::localadmin::WithBusinessTables(std::vector<std::string>(
            initialdata::kBusinessTables.begin(), initialdata::kBusinessTables.end()))};
    if (with_demonstration) {
      options.push_back(platform::localadmin::WithInitialData(
          [root](const base::Context& ctx,
                 base::pg::Tx& tx) -> base::Result<platform::localadmin::FirstRunFinisher> {
            auto cleanup = initialdata::InstallDemoV1InTransaction(ctx, tx, root);
            if (!cleanup) return base::Fail(cleanup.error());
            return [cleanup = *cleanup](const base::Error& commit_err) {
              return initialdata::FinalizeDemoV1Commit(commit_err, cleanup);
            };
          }));
    }
    platform::localadmin::Store store(*pool, nullptr, options);
    state.ResumeTiming();
    Check(store.Setup(kCtx, "a long enough pass phrase 42"), "setup");
    state.PauseTiming();
    pool->Close();
    Check(Admin().Exec(kCtx, "DROP DATABASE " + name + " WITH (FORCE)"), "drop setup database");
    fs::remove_all(g_scratch + "/" + name);
    state.ResumeTiming();
  }
}

void BM_SetupWithDemonstration(benchmark::State& state) { Setup(state, true); }
void BM_SetupWithoutDemonstration(benchmark::State& state) { Setup(state, false); }

// The installation with 100,000 quote versions of the company's own (copies of a demonstration
// quote whose ids no longer name the demonstration), each with its case and calculation result.
const std::string& PreviewDatabase() {
  static const std::string url = [] {
    const std::string u = CloneDatabase("demo_preview");
    Exec(u, AdminRows());
    Check(initialdata::InstallDemoV1(kCtx, u, g_scratch + "/preview/attachments"), "install");
    const std::string n = std::to_string(kQuoteVersions);
    const std::string own =
        "'99999999-0000-4024-8000-'";  // the fixture prefix, moved out of the demonstration's
    // Copies of rows the triggers already passed: loaded without them, as a restore would.
    Exec(u,
         "SET session_replication_role = replica;"
         "INSERT INTO enterprise_customers SELECT (jsonb_populate_record(NULL::"
         "enterprise_customers, to_jsonb(c) || jsonb_build_object('id', "
         "'77777777-0000-4000-8000-000000000001', 'tax_id', '99999999', 'created_by', '" +
             std::string(kAdminID) + "', 'updated_by', '" + kAdminID +
             "'))).* FROM enterprise_customers c WHERE id = "
             "'00000000-0000-4024-8000-000000000103';"
             "INSERT INTO quote_cases SELECT (jsonb_populate_record(NULL::quote_cases, to_jsonb(c) "
             "|| jsonb_build_object('id', md5('case' || g)::uuid, 'quote_number', 'Q-OWN-' || g, "
             "'enterprise_customer_id', '77777777-0000-4000-8000-000000000001', "
             "'enterprise_project_id', null, 'source_inquiry_todo_id', null, "
             "'latest_version_id', null, 'created_by', '" +
             kAdminID + "'))).* FROM quote_cases c, generate_series(1, " + n +
             ") g WHERE c.id = '00000000-0000-4024-8000-000000007103';"
             "INSERT INTO calculation_results SELECT (jsonb_populate_record(NULL::"
             "calculation_results, to_jsonb(r) || jsonb_build_object('id', md5('calc' || g)::uuid, "
             "'created_by', '" +
             kAdminID + "', 'result_document', replace(r.result_document::text, " +
             "'00000000-0000-4024-8000-', " + own +
             ")::jsonb))).* FROM calculation_results r, generate_series(1, " + n +
             ") g WHERE r.id = '00000000-0000-4024-8000-000000007003';"
             "INSERT INTO quote_versions SELECT (jsonb_populate_record(NULL::quote_versions, "
             "to_jsonb(v) || jsonb_build_object('id', md5('version' || g)::uuid, "
             "'quote_case_id', md5('case' || g)::uuid, 'calculation_result_id', md5('calc' || "
             "g)::uuid, 'saved_by', '" +
             kAdminID + "', 'document', replace(v.document::text, '00000000-0000-4024-8000-', " +
             own + ")::jsonb, 'customer_snapshot', replace(v.customer_snapshot::text, " +
             "'00000000-0000-4024-8000-', " + own +
             ")::jsonb, 'header_snapshot', replace(v.header_snapshot::text, " +
             "'00000000-0000-4024-8000-', " + own +
             ")::jsonb))).* FROM quote_versions v, generate_series(1, " + n +
             ") g WHERE v.id = '00000000-0000-4024-8000-000000007203';");
    Exec(u, "VACUUM ANALYZE");
    return u;
  }();
  return url;
}

void BM_PreviewOfManyVersions(benchmark::State& state) {
  const std::string& url = PreviewDatabase();
  std::int64_t versions = 0;
  for (auto _ : state) {
    auto report = initialdata::PreviewDemoRemoval(kCtx, url);
    Check(report, "preview");
    for (const auto& c : report->Counts) {
      if (c.Table == "quote_versions") versions = c.Count;
    }
  }
  state.counters["demo_versions"] = static_cast<double>(versions);
}

// The floor: one count whose single pass walks the same documents of every version (its four
// and its calculation result's) with the same test for a demonstration id, against a set of the
// demonstration's items and customers.
void BM_CountOverTheSameWalk(benchmark::State& state) {
  const std::string& url = PreviewDatabase();
  auto pool = base::pg::Pool::Open(kCtx, url);
  Check(pool, "open preview database");
  const std::string mention =
      "EXISTS (SELECT 1 FROM jsonb_path_query(DOC, 'strict $.** ? (@.type() == \"string\")') "
      "AS m(v) WHERE (CASE WHEN (m.v #>> '{}') ~ "
      "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN (m.v #>> "
      "'{}')::uuid END) IN (SELECT s.id FROM walk_ids s))";
  std::string where;
  for (const char* doc : {"v.customer_snapshot", "v.header_snapshot", "v.document",
                          "v.reporter_snapshot", "r.result_document"}) {
    std::string m = mention;
    m.replace(m.find("DOC"), 3, doc);
    where += (where.empty() ? "" : " OR ") + m;
  }
  std::int64_t found = 0;
  for (auto _ : state) {
    auto tx = pool->Begin(kCtx);
    Check(tx, "begin count");
    Check(tx->Exec(kCtx,
                   "CREATE TEMPORARY TABLE walk_ids ON COMMIT DROP AS SELECT id FROM items WHERE "
                   "id::text LIKE '00000000-0000-4024-8000-%' UNION SELECT id FROM "
                   "enterprise_customers WHERE id::text LIKE '00000000-0000-4024-8000-%'"),
          "walk ids");
    Check(tx->Exec(kCtx, "CREATE UNIQUE INDEX ON walk_ids (id)"), "walk index");
    auto row = tx->QueryRow(kCtx,
                            "SELECT count(*) FROM quote_versions v JOIN calculation_results r ON "
                            "r.id = v.calculation_result_id WHERE " +
                                where);
    Check(row, "count walk");
    found = row->Get<std::int64_t>(0).value_or(-1);
    (void)tx->Rollback(kCtx);
  }
  state.counters["demo_versions"] = static_cast<double>(found);
  pool->Close();
}

const std::string& ResetDatabase() {
  static const std::string url = [] {
    const std::string u = CloneDatabase("demo_reset");
    Exec(u, AdminRows());
    Check(initialdata::InstallDemoV1(kCtx, u, g_scratch + "/reset/attachments"), "install");
    return u;
  }();
  return url;
}

// Every reset installs the demonstration again, so the same installation serves each run.
void BM_ResetFullInstallation(benchmark::State& state) {
  const std::string& url = ResetDatabase();
  for (auto _ : state) {
    Check(initialdata::ResetAndInstallDemoV1(kCtx, url, g_scratch + "/reset/attachments"), "reset");
  }
}

// The reinstall alone, on an installation emptied outside the timing.
void BM_InstallAlone(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "demo_install_" + std::to_string(n++);
    const std::string url = CloneDatabase(name);
    Exec(url, AdminRows());
    state.ResumeTiming();
    Check(initialdata::InstallDemoV1(kCtx, url, g_scratch + "/" + name + "/attachments"),
          "install");
    state.PauseTiming();
    Check(Admin().Exec(kCtx, "DROP DATABASE " + name + " WITH (FORCE)"), "drop install database");
    fs::remove_all(g_scratch + "/" + name);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_SetupWithDemonstration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SetupWithoutDemonstration)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_PreviewOfManyVersions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CountOverTheSameWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ResetFullInstallation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_InstallAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::printf(
        "demo_data_bench: needs DATABASE_URL of a migrated database; run "
        "bench/demo_data.sh\n");
    return 0;
  }
  g_url = url;
  std::string pattern = (fs::temp_directory_path() / "demo-data-bench-XXXXXX").string();
  g_scratch = ::mkdtemp(pattern.data());
  bench::RatioReporter reporter;
  if (!reporter.RunBenchmarks(argc, argv)) return 1;
  const double with = reporter.Seconds("BM_SetupWithDemonstration");
  const double without = reporter.Seconds("BM_SetupWithoutDemonstration");
  std::printf("first setup with the demonstration: %.3f s (aim <= 2 s: %s)\n", with,
              with > 0 && with <= 2.0 ? "met" : "missed");
  if (with > 0 && without > 0) {
    std::printf("first setup, demonstration / hook off: %.3f ms / %.3f ms = %.2fx\n", with * 1e3,
                without * 1e3, with / without);
  }
  bench::RatioReporter::PrintAtMost("preview of 100,000 versions / one count over the walk",
                                    reporter.Seconds("BM_PreviewOfManyVersions"),
                                    reporter.Seconds("BM_CountOverTheSameWalk"), 3.0);
  const double reset = reporter.Seconds("BM_ResetFullInstallation");
  const double install = reporter.Seconds("BM_InstallAlone");
  std::printf(
      "reset of a full installation: %.3f s, of which the reinstall %.3f s; the reset's "
      "own work %.3f s (aim <= 10 s: %s)\n",
      reset, install, reset - install, reset > 0 && reset - install <= 10.0 ? "met" : "missed");
  fs::remove_all(g_scratch);
  return 0;
}
