// The local administrator's sign-in cost: one argon2id verify (64 MiB, 3 passes, 4 lanes) on one
// pinned core, and the sign-ins per second that 2, 4 and 8 callers get at once while the module
// lets only two hashes run. Each figure is printed beside the same work done by
// argon2id_hash_raw directly, in the same run: one call on the same core, and two calls at once
// (the most the module allows) on the cores this process may use.
// Run under taskset to choose the cores; the one-core figures use the first of them.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sched.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "bench/ratios.h"
#include "platform/localadmin/password.h"

namespace {

namespace localadmin = platform::localadmin;

constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kMemoryKiB = 65536;
constexpr std::uint32_t kLanes = 4;
constexpr std::string_view kPassword = "correct horse battery";
constexpr std::array<std::uint8_t, 16> kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The cores the process was started with, taken before any benchmark narrows its thread.
cpu_set_t& StartCores() {
  static cpu_set_t cores = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    sched_getaffinity(0, sizeof s, &s);
    return s;
  }();
  return cores;
}

int FirstCore() {
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &StartCores())) return c;
  }
  return 0;
}

// argon2's lane threads inherit the mask of the thread that starts the hash, so pinning the
// caller pins the whole hash.
bool PinToOneCore() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(FirstCore(), &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

bool UseStartCores() { return sched_setaffinity(0, sizeof(cpu_set_t), &StartCores()) == 0; }

const std::string& StoredHash() {
  static const std::string stored = [] {
    auto h = localadmin::HashPasswordWithSalt(
        kPassword, base::encoding::ByteView(kSalt.data(), kSalt.size()));
    return h ? *h : std::string();
  }();
  return stored;
}

bool RawHash() {
  std::array<std::uint8_t, 32> key{};
  return argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, kPassword.data(), kPassword.size(),
                           kSalt.data(), kSalt.size(), key.data(), key.size()) == ARGON2_OK;
}

bool Verify() {
  auto ok = localadmin::VerifyPassword(kPassword, StoredHash());
  return ok && *ok;
}

template <bool (*Work)(), bool (*Place)()>
void Run(benchmark::State& state) {
  if (!Place()) state.SkipWithError("sched_setaffinity failed");
  for (auto _ : state) {
    if (!Work()) state.SkipWithError("hash failed");
  }
  state.counters["sign-ins/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawOneCore(benchmark::State& s) { Run<RawHash, PinToOneCore>(s); }
void BM_VerifyOneCore(benchmark::State& s) { Run<Verify, PinToOneCore>(s); }
void BM_RawAtOnce(benchmark::State& s) { Run<RawHash, UseStartCores>(s); }
void BM_VerifyAtOnce(benchmark::State& s) { Run<Verify, UseStartCores>(s); }

constexpr double kMinSeconds = 3.0;
BENCHMARK(BM_RawOneCore)->MinTime(kMinSeconds)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyOneCore)->MinTime(kMinSeconds)->UseRealTime()->Unit(benchmark::kMillisecond);
// Two raw hashes at once: the most the module ever runs, so the ceiling of its sign-in rate.
BENCHMARK(BM_RawAtOnce)
    ->Threads(2)
    ->MinTime(kMinSeconds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyAtOnce)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->MinTime(kMinSeconds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps the sign-in rate of every run, by function and thread count, beside the seconds
// RatioReporter keeps.
class RateReporter : public bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    bench::RatioReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type == Run::RT_Aggregate) continue;
      auto it = r.counters.find("sign-ins/s");
      if (it != r.counters.end()) rates_[{r.run_name.function_name, r.threads}] = it->second;
    }
  }

  double Rate(const std::string& name, int threads) const {
    auto it = rates_.find({name, threads});
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::pair<std::string, int>, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  StartCores();
  if (StoredHash().empty()) {
    std::fprintf(stderr, "password_bench: HashPasswordWithSalt failed\n");
    return 1;
  }
  RateReporter reporter;
  if (!reporter.RunBenchmarks(argc, argv)) return 1;

  std::printf("one core (CPU %d), argon2id m=%u KiB t=%u p=%u:\n", FirstCore(), kMemoryKiB,
              kPasses, kLanes);
  bench::RatioReporter::PrintAtMost("  VerifyPassword / argon2id_hash_raw, latency",
                                    reporter.Seconds("BM_VerifyOneCore"),
                                    reporter.Seconds("BM_RawOneCore"), 1.1);
  const double raw_one = reporter.Seconds("BM_RawOneCore");
  const double raw_two = reporter.Rate("BM_RawAtOnce", 2);
  std::printf("\nsign-ins/s with callers at once, on %d CPUs; floor: two raw hashes at once"
              " (%.2f/s; two pinned cores' worth would be %.2f/s):\n",
              CPU_COUNT(&StartCores()), raw_two, raw_one > 0 ? 2 / raw_one : 0.0);
  std::printf("  %8s %12s %14s\n", "callers", "sign-ins/s", "vs floor");
  for (int threads : {2, 4, 8}) {
    const double rate = reporter.Rate("BM_VerifyAtOnce", threads);
    if (rate <= 0 || raw_two <= 0) continue;
    std::printf("  %8d %12.2f %13.2fx\n", threads, rate, rate / raw_two);
  }
  return 0;
}
