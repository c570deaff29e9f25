// ValidateSpec and RenderSpec of each built-in print preset, one spec per iteration on one
// thread: the work of the template list (which renders all five on every request) and of a
// template creation. After the table: the time per spec beside the aim of 50 µs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratios.h"
#include "internal/printdesign/presets.h"
#include "internal/printdesign/render.h"
#include "internal/printdesign/validate.h"

namespace {

constexpr double kAimSeconds = 50e-6;

const printdesign::builtInDefaultRegistry& Registry() {
  static const printdesign::builtInDefaultRegistry registry = [] {
    auto loaded = printdesign::LoadBuiltInDefaults();
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
      std::abort();
    }
    return std::move(*loaded);
  }();
  return registry;
}

// ValidateSpec runs twice per iteration, as a template creation does: once on its own, once
// inside RenderSpec.
void BM_ValidateAndRender(benchmark::State& state, std::string key) {
  const printdesign::PrintSpec& spec = (*Registry().Lookup(key))->spec;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (base::Error err = printdesign::ValidateSpec(spec)) state.SkipWithError("invalid preset");
    auto rendered = printdesign::RenderSpec(spec);
    if (!rendered) state.SkipWithError("render failed");
    bytes = rendered->html.size() + rendered->css.size();
    benchmark::DoNotOptimize(rendered);
  }
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [key, entry] : Registry().entries()) {
    benchmark::RegisterBenchmark(("BM_ValidateAndRender/" + key).c_str(), BM_ValidateAndRender,
                                 key);
  }
  bench::RatioReporter reporter;
  if (!reporter.RunBenchmarks(argc, argv)) return 1;
  for (const auto& [key, entry] : Registry().entries()) {
    const double seconds = reporter.Seconds("BM_ValidateAndRender/" + key);
    if (seconds <= 0) continue;
    std::printf("%-58s %9.2f µs per spec  (aim < %.0f µs: %s)\n", key.c_str(), seconds * 1e6,
                kAimSeconds * 1e6, seconds < kAimSeconds ? "met" : "missed");
  }
  return 0;
}
