// cloudflared readiness: Start on a fake tunnel program that writes its PID file at once and then
// waits to be interrupted, in 100 starts (each on a freshly prepared folder, the stop not
// counted), beside the bare fork, exec and wait of the same fake told to end once its PID file is
// written. Start polls the PID file every 25 ms, so its aim is to return within two poll
// intervals (50 ms) every time; the slowest start is printed beside that bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/proc/child.h"
#include "bench/ratios.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/companyconnection/cloudflared.h"

namespace {

namespace cc = platform::companyconnection;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 100;
constexpr char kToken[] = "bench-token";
// The token that tells the fake to end once its PID file is written.
constexpr char kExitToken[] = "exit-when-ready";

std::string& FakePath() {
  static std::string path;
  return path;
}

double& SlowestStart() {
  static double seconds = 0;
  return seconds;
}

// The fake: its PID into the file cloudflared's --pidfile names (the sixth argument), then
// either an end or a wait that the interrupt of the stop ends.
std::string WriteFake(const std::string& dir) {
  const std::string path = dir + "/cloudflared";
  std::ofstream out(path);
  out << "#!/bin/sh\n"
      << "echo \"$$\" > \"$6\"\n"
      << "[ \"$TUNNEL_TOKEN\" = " << kExitToken << " ] && exit 0\n"
      << "exec /bin/sleep 600\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

void BM_CloudflaredStart(benchmark::State& state) {
  for (auto _ : state) {
    auto prepared = cc::prepareCloudflared(FakePath());
    if (!prepared) {
      state.SkipWithError(prepared.error().Message().c_str());
      return;
    }
    const Clock::time_point begin = Clock::now();
    auto tunnel = (*prepared)->Start(base::Context::Background(), kToken);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!tunnel) {
      state.SkipWithError(tunnel.error().Message().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    SlowestStart() = std::max(SlowestStart(), seconds);
    if (base::Error err = cc::stopTunnel(**tunnel)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}

// The same program, arguments and environment as Start gives it, with nothing around them.
void BM_ForkExecWait(benchmark::State& state) {
  const std::string dir = std::filesystem::path(FakePath()).parent_path().string();
  const std::string pid_file = dir + "/bare.pid";
  for (auto _ : state) {
    base::proc::SpawnOptions options;
    options.path = FakePath();
    options.args = {"tunnel",    "--no-autoupdate", "--loglevel", "error",
                    "--pidfile", pid_file,          "run"};
    options.env = {std::string("TUNNEL_TOKEN=") + kExitToken};
    options.stdout_mode = base::proc::Stream::kNull;
    options.stderr_mode = base::proc::Stream::kNull;
    const Clock::time_point begin = Clock::now();
    base::Result<base::proc::Child> child = base::proc::Spawn(options);
    if (!child) {
      state.SkipWithError(child.error().Message().c_str());
      return;
    }
    base::Result<base::proc::ExitStatus> status = child->Wait(base::Context::Background());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!status || !status->Success()) {
      state.SkipWithError("the fake did not end cleanly");
      return;
    }
    std::filesystem::remove(pid_file);
  }
}

BENCHMARK(BM_CloudflaredStart)->Iterations(kStarts)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForkExecWait)->Iterations(kStarts)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  varnestraproduct::ConfigureIdentity();
  std::string tmpl = (std::filesystem::temp_directory_path() / "cloudflared-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("cloudflared_start_bench: mkdtemp");
    return 1;
  }
  FakePath() = WriteFake(tmpl);
  bench::RatioReporter reporter;
  const bool ran = reporter.RunBenchmarks(argc, argv);
  std::filesystem::remove_all(tmpl);
  if (!ran) return 1;
  // The floor has no aim of its own: the poll interval, not the start of the process, sets how
  // long Start takes.
  const double start = reporter.Seconds("BM_CloudflaredStart");
  const double bare = reporter.Seconds("BM_ForkExecWait");
  if (start > 0 && bare > 0) {
    std::printf("%-58s %9.3f ms / %9.3f ms = %6.2fx\n",
                "cloudflared Start (mean) / fork, exec and wait of the fake", start * 1e3,
                bare * 1e3, start / bare);
  }
  bench::RatioReporter::PrintAtMost("slowest of the starts / two poll intervals (50 ms)",
                                    SlowestStart(), 0.050, 1.0);
  return 0;
}
