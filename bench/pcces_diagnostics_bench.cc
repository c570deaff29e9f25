// POST /api/v1/pcces-diagnostics at the full analysis limits (bench/pcces_documents.h) and the GET
// of the job it made, through the diagnostics handler over the PostgreSQL store on the database in
// DATABASE_URL (migrated; bench/pcces_diagnostics.sh gives it a cluster of its own), beside
// Analyze alone on the same two files, each the median of a few interleaved runs. The POST is the
// multipart body read and spilled, Analyze, the row inserted and the job answered; the GET is
// the row read and the job answered. Then one more POST and one more GET run with the database
// logging their statements, which bench/pcces_diagnostics.sh replays through libpq as their
// floors; the figures go to the file named by VARNESTRA_BENCH_FIGURES for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/pg/pool.h"
#include "bench/database.h"
#include "bench/pcces_documents.h"
#include "bench/ratios.h"
#include "platform/auth/acting_user.h"
#include "platform/pcces/diagnostics/diagnostics.h"

namespace {

namespace diagnostics = platform::pcces::diagnostics;

constexpr std::string_view kBoundary = "bench-boundary-5d1c";
constexpr std::string_view kJobs = "/api/v1/pcces-diagnostics";

struct Fixture {
  base::pg::Pool pool;
  base::uuid::Uuid actor;
  std::string temp_root;
  std::string form;  // the upload's multipart body
  std::string job;   // the id of the job the first POST made
  std::unique_ptr<base::http::ServeMux> mux;
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::string Form() {
  std::string out;
  const auto part = [&out](std::string_view name, std::string_view filename,
                           std::string_view content) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
           std::string(name) + "\"";
    if (!filename.empty()) out += "; filename=\"" + std::string(filename) + "\"";
    out += "\r\n\r\n";
    out += content;
    out += "\r\n";
  };
  part("file", "budget.xml", bench::pcces::ETender());
  part("dictionary", "dictionary.xml", bench::pcces::Dictionary());
  part("dictionaryVersion", "", "2026-01");
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// One request through the handler; its answer.
base::http::ResponseRecorder Send(std::string_view method, std::string_view target,
                                  std::string body) {
  base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
  if (method == "POST") {
    req.header.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
  }
  req.ctx = platform::auth::WithActorID(req.ctx, F().actor);
  base::http::ResponseRecorder rec;
  F().mux->ServeHTTP(rec, req);
  return rec;
}

base::Error Post() {
  base::http::ResponseRecorder rec = Send("POST", kJobs, F().form);
  if (rec.code() != 201) return base::Error("POST answered " + rec.body().substr(0, 300));
  if (F().job.empty()) {
    // {"data":{"id":"…
    const std::size_t at = rec.body().find("\"id\":\"");
    if (at == std::string::npos) return base::Error("POST answered no job id");
    F().job = rec.body().substr(at + 6, 36);
  }
  return {};
}

base::Error Get() {
  base::http::ResponseRecorder rec = Send("GET", std::string(kJobs) + "/" + F().job, "");
  if (rec.code() != 200) return base::Error("GET answered " + rec.body().substr(0, 300));
  return {};
}

void BM_Post(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Error err = Post()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}

void BM_Get(benchmark::State& state) {
  if (F().job.empty()) {
    if (base::Error err = Post()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    if (base::Error err = Get()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}

void BM_Analyze(benchmark::State& state) {
  for (auto _ : state) {
    auto job = diagnostics::Analyze(bench::pcces::ETender(), bench::pcces::Dictionary(), "2026-01");
    if (!job) state.SkipWithError("analysis refused");
    benchmark::DoNotOptimize(job);
  }
}

BENCHMARK(BM_Post)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Get)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  std::optional<bench::Database> db =
      bench::OpenDatabase("pcces_diagnostics_bench", "bench/pcces_diagnostics.sh", &exit_code);
  if (!db) return exit_code;
  Fixture& f = F();
  f.pool = db->pool;
  f.actor = db->actor;
  std::string root = (std::filesystem::temp_directory_path() / "diag-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) {
    std::fprintf(stderr, "pcces_diagnostics_bench: no spill folder\n");
    return 1;
  }
  f.temp_root = root;
  f.form = Form();
  f.mux = std::make_unique<base::http::ServeMux>();
  const base::http::Handler handler =
      diagnostics::NewHandler(diagnostics::NewPostgresStore(f.pool), f.temp_root);
  for (std::string_view route : diagnostics::kRoutes) {
    if (base::Error err = f.mux->Handle(route, handler)) {
      std::fprintf(stderr, "pcces_diagnostics_bench: %s\n", err.Message().c_str());
      return 1;
    }
  }
  std::printf("eTender %.1f MiB with %d items, dictionary %.1f MiB with %d records\n",
              static_cast<double>(bench::pcces::ETender().size()) / (1 << 20), bench::pcces::kItems,
              static_cast<double>(bench::pcces::Dictionary().size()) / (1 << 20),
              bench::pcces::kRecords);

  bench::RatioReporter reporter;
  const bool ran = reporter.RunInterleaved(argc, argv, 5);
  const double post = reporter.Seconds("BM_Post");
  const double get = reporter.Seconds("BM_Get");
  const double analyze = reporter.Seconds("BM_Analyze");

  // One more of each with the database logging their statements, for the floors.
  base::Error err = ran ? bench::LogStatements(f.pool, Post, "post") : base::Error();
  if (ran && !err) err = bench::LogStatements(f.pool, Get, "get");
  std::filesystem::remove_all(f.temp_root);
  if (!ran) return 1;
  if (err) {
    std::fprintf(stderr, "pcces_diagnostics_bench: logged requests: %s\n", err.Message().c_str());
    return 1;
  }
  if (const char* path = std::getenv("VARNESTRA_BENCH_FIGURES")) {
    if (std::FILE* out = std::fopen(path, "w")) {
      std::fprintf(out, "post_ms=%.3f get_ms=%.3f analyze_ms=%.3f actor=%s\n", post * 1e3,
                   get * 1e3, analyze * 1e3, f.actor.ToString().c_str());
      std::fclose(out);
    }
  }
  return 0;
}
