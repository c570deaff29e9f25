// Display numbers of a 10,000-node quote tree: 100 groups of 99 lines, numbered 壹, 壹.1, ….
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/varnestras/numbering/numbering.h"

namespace {

namespace numbering = varnestras::numbering;

constexpr int kGroups = 100;
constexpr int kLinesPerGroup = 99;
constexpr int kNodes = kGroups * (kLinesPerGroup + 1);

std::vector<numbering::Node> Tree() {
  std::vector<numbering::Node> groups(kGroups);
  for (int g = 0; g < kGroups; ++g) {
    // 'g' as a char: g++ 12 at -O2 takes "g" + a temporary string for overlapping copies (a false
    // -Wrestrict).
    groups[g].ID = 'g' + std::to_string(g);
    groups[g].Children.resize(kLinesPerGroup);
    for (int l = 0; l < kLinesPerGroup; ++l) {
      groups[g].Children[l].ID = groups[g].ID + "-" + std::to_string(l);
    }
  }
  return groups;
}

void BM_DeriveGenerated(benchmark::State& state) {
  const std::vector<numbering::Node> tree = Tree();
  const numbering::Rule rule{
      std::string(numbering::kModeGenerated),
      {numbering::Level{std::string(numbering::kStyleChineseFinancial), "", "、", ".", {}},
       numbering::Level{std::string(numbering::kStyleArabic), "", "", "", {}}},
      ""};
  for (auto _ : state) {
    auto numbers = numbering::Derive(tree, rule);
    if (!numbers || numbers->size() != kNodes) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(numbers);
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kNodes,
                                                 benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DeriveGenerated);

}  // namespace

BENCHMARK_MAIN();
