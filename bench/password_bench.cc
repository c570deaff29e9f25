// The local administrator's sign-in cost: one argon2id verify (64 MiB, 3 passes, 4 lanes) on one
// pinned core, and the sign-ins per second that 2, 4 and 8 callers get at once while the module
// lets only two hashes run. Each figure is printed beside the same work done by
// argon2id_hash_raw directly, in the same run: one call on the same core, and two calls at once
// (the most the module allows) on the cores this process may use. Figures are medians of three
// interleaved runs.
// Run under taskset to choose the cores; the one-core figures use the first of them.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    auto h = localadmin::HashPasswordWithSalt(kPassword,
                                              base::encoding::ByteView(kSalt.data(), kSalt.size()));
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

// One hash an iteration, on one pinned core.
template <bool (*Work)()>
void OneCore(benchmark::State& state) {
  if (!PinToOneCore()) state.SkipWithError("sched_setaffinity failed");
  for (auto _ : state) {
    if (!Work()) state.SkipWithError("hash failed");
  }
  state.counters["sign-ins/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// state.range(0) callers at once, each hashing kPerCaller times an iteration, timed from the
// first start to the last end. Not benchmark's own threads: each of those keeps its own clock,
// and a caller that keeps winning the module's semaphore finishes early, so their mean time
// would overstate the rate.
constexpr int kPerCaller = 2;
template <bool (*Work)()>
void AtOnce(benchmark::State& state) {
  if (!UseStartCores()) state.SkipWithError("sched_setaffinity failed");
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<bool> failed = false;
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&failed] {
          for (int n = 0; n < kPerCaller; ++n) {
            if (!Work()) failed = true;
          }
        });
      }
    }
    if (failed) state.SkipWithError("hash failed");
  }
  state.counters["sign-ins/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * callers * kPerCaller, benchmark::Counter::kIsRate);
}

void BM_RawOneCore(benchmark::State& s) { OneCore<RawHash>(s); }
void BM_VerifyOneCore(benchmark::State& s) { OneCore<Verify>(s); }
void BM_RawAtOnce(benchmark::State& s) { AtOnce<RawHash>(s); }
void BM_VerifyAtOnce(benchmark::State& s) { AtOnce<Verify>(s); }

// A few seconds a run, three runs each, interleaved (see main): on a busy machine the medians of
// runs spread over the whole program are steadier than one long run each.
void Configure(benchmark::internal::Benchmark* b) {
  b->MinTime(2.0)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(BM_RawOneCore)->Apply(Configure);
BENCHMARK(BM_VerifyOneCore)->Apply(Configure);
// Two raw hashes at once: the most the module ever runs, so the ceiling of its sign-in rate.
BENCHMARK(BM_RawAtOnce)->ArgName("callers")->Arg(2)->Apply(Configure);
BENCHMARK(BM_VerifyAtOnce)->ArgName("callers")->Arg(2)->Arg(4)->Arg(8)->Apply(Configure);

// Keeps the sign-in rate of every run, by function and number of callers, beside the seconds
// RatioReporter keeps.
class RateReporter : public bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    bench::RatioReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("sign-ins/s");
      if (it != r.counters.end()) rates_[{r.run_name.function_name, r.run_name.args}] = it->second;
    }
  }

  // The rate of function name run with args (as benchmark names them: "callers:2").
  double Rate(const std::string& name, const std::string& args) const {
    auto it = rates_.find({name, args});
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  StartCores();
  if (StoredHash().empty()) {
    std::fprintf(stderr, "password_bench: HashPasswordWithSalt failed\n");
    return 1;
  }
  // Interleaved unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  RateReporter reporter;
  if (!reporter.RunBenchmarks(n, args.data())) return 1;

  std::printf("one core (CPU %d), argon2id m=%u KiB t=%u p=%u:\n", FirstCore(), kMemoryKiB, kPasses,
              kLanes);
  const double verify_one = reporter.Seconds("BM_VerifyOneCore");
  const double raw_one = reporter.Seconds("BM_RawOneCore");
  if (verify_one > 0 && raw_one > 0) {
    std::printf("  VerifyPassword %.1f ms, argon2id_hash_raw %.1f ms: %.2fx the raw call\n",
                verify_one * 1e3, raw_one * 1e3, verify_one / raw_one);
  }
  const double raw_two = reporter.Rate("BM_RawAtOnce", "callers:2");
  std::printf(
      "\nsign-ins/s with callers at once, on %d CPUs; floor: two raw hashes at once"
      " (%.2f/s; two pinned cores' worth would be %.2f/s):\n",
      CPU_COUNT(&StartCores()), raw_two, raw_one > 0 ? 2 / raw_one : 0.0);
  std::printf("  %8s %12s %14s\n", "callers", "sign-ins/s", "vs floor");
  for (int callers : {2, 4, 8}) {
    const double rate = reporter.Rate("BM_VerifyAtOnce", "callers:" + std::to_string(callers));
    if (rate <= 0 || raw_two <= 0) continue;
    std::printf("  %8d %12.2f %13.2fx\n", callers, rate, rate / raw_two);
  }
  return 0;
}
