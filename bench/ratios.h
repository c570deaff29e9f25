// Benchmarks measured beside a reference library print, after the usual table, how far each
// figure is from its reference and from the aim. Both sides run in the same process, one after
// the other, so that a busy machine slows them alike; with --benchmark_repetitions the medians
// are compared.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const double seconds =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      seconds_[r.run_name.function_name] = seconds;
      // A benchmark with arguments is also found under "name/arguments" ("BM_View/500").
      if (!r.run_name.args.empty()) {
        seconds_[r.run_name.function_name + "/" + r.run_name.args] = seconds;
      }
    }
  }

  // Runs the program's benchmarks (as BENCHMARK_MAIN would) through this reporter; false when
  // the command line has arguments it does not know.
  bool RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(this);
    benchmark::Shutdown();
    std::printf("\n");
    return true;
  }

  // RunBenchmarks with random interleaving and repetitions runs (their medians compared) unless
  // the command line says otherwise: for figures that wait on a database or a disk, whose speed
  // varies from one moment to the next, so that both sides share those moments.
  bool RunInterleaved(int argc, char** argv, int repetitions) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
    args.insert(args.begin() + 1, {interleave.data(), repeat.data()});
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    return RunBenchmarks(n, args.data());
  }

  // Seconds per iteration of a benchmark (its function name, or "name/arguments" for one of a
  // family with arguments), or 0 when it did not run.
  double Seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

  // Prints "what: ours / reference = ratio (aim …, met|missed)"; ratio is ours over reference, and
  // the aim is met when the ratio is at most max_ratio.
  static void PrintAtMost(const char* what, double ours, double reference, double max_ratio) {
    if (ours <= 0 || reference <= 0) return;
    const double ratio = ours / reference;
    std::printf("%-58s %9.3f ms / %9.3f ms = %6.2fx  (aim <= %.1fx: %s)\n", what, ours * 1e3,
                reference * 1e3, ratio, max_ratio, ratio <= max_ratio ? "met" : "missed");
  }

  // Prints a speed ratio (reference time over ours: 1.0 is as fast as the reference); the aim is
  // met when it is at least min_ratio.
  static void PrintSpeedAtLeast(const char* what, double ours, double reference, double min_ratio) {
    if (ours <= 0 || reference <= 0) return;
    const double ratio = reference / ours;
    std::printf("%-58s %9.3f ms vs %9.3f ms = %6.2fx  (aim >= %.1fx: %s)\n", what, ours * 1e3,
                reference * 1e3, ratio, min_ratio, ratio >= min_ratio ? "met" : "missed");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace bench
