// containsForbiddenAnswerContent on 65,536-byte texts that it allows (so every substring and
// every pattern is sought to the end), Chinese and ASCII, beside RE2's bare scan of the same five
// patterns over the same texts in the same run. The check adds the lower-cased copy and the 27
// substring searches; the aim is at most 2x the bare scan.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/ratios.h"
#include "internal/lineinquirysync/forbidden_content.h"

namespace {

// Times the content check against a plain loop over five regular expressions, both on the same two
// fixed texts. Each text is built once and shared by its pair of benchmarks, so a pair differs
// only in the code under test. main runs all four and prints one ratio for each language. A missed
// aim leaves the exit code at 0; it is 1 when the run itself fails.
constexpr size_t kTextBytes = 65'536;

// Whole units go in first and single-byte spaces fill the rest, so no UTF-8 character is cut. The
// 74-byte ASCII unit fits 885 times (65,490 bytes) and leaves 46 spaces. An empty unit would keep
// the first loop from ending.
std::string Fill(std::string_view unit) {
  std::string text;
  while (text.size() + unit.size() <= kTextBytes) text += unit;
  while (text.size() < kTextBytes) text += ' ';
  return text;
}

const std::string& Cjk() {
  static const std::string text = Fill("請提供現場照片與浴室尺寸，我們會安排師傅第3週到府丈量。");
  return text;
}

const std::string& Ascii() {
  static const std::string text =
      Fill("Please send photos of the site and the bathroom size; we visit in week 3. ");
  return text;
}

// Compiled on the first call and kept for the life of the process: the array is not deleted, so no
// destructor runs at exit.
const std::array<std::unique_ptr<RE2>, 5>& Patterns() {
  static const auto* patterns = [] {
    auto* p = new std::array<std::unique_ptr<RE2>, 5>{
        std::make_unique<RE2>(R"((?i)(nt\$|ntd|twd|usd|rmb|cny)\s*[0-9０-９])"),
        std::make_unique<RE2>(R"([$￥¥]\s*[0-9０-９])"),
        std::make_unique<RE2>(
            R"([0-9０-９零〇一二三四五六七八九十百千萬亿億兩两][0-9０-９零〇一二三四五六七八九十百千萬亿億兩两,，.]*\s*(元|塊|美元|美金|新台幣|人民幣))"),
        std::make_unique<RE2>(R"([0-9０-９一二三四五六七八九]\s*折)"),
        std::make_unique<RE2>(R"((?i)\bq-[0-9])"),
    };
    return p;
  }();
  return *patterns;
}

void Check(benchmark::State& state, const std::string& text) {
  // A rejected text could end the search early and time less work; the error set here keeps the
  // loop below from running.
  if (lineinquirysync::containsForbiddenAnswerContent(text)) state.SkipWithError("text forbidden");
  for (auto _ : state) {
    benchmark::DoNotOptimize(lineinquirysync::containsForbiddenAnswerContent(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BareScan(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    bool found = false;
    // The || stops at the first match, so all five patterns run only because neither text holds
    // one.
    for (const auto& p : Patterns()) found = found || RE2::PartialMatch(text, *p);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_CheckCjk(benchmark::State& state) { Check(state, Cjk()); }
void BM_BareScanCjk(benchmark::State& state) { BareScan(state, Cjk()); }
void BM_CheckAscii(benchmark::State& state) { Check(state, Ascii()); }
void BM_BareScanAscii(benchmark::State& state) { BareScan(state, Ascii()); }
BENCHMARK(BM_CheckCjk);
BENCHMARK(BM_BareScanCjk);
BENCHMARK(BM_CheckAscii);
BENCHMARK(BM_BareScanAscii);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  bench::RatioReporter::PrintAtMost("forbidden-content check, 64 KiB Chinese / bare RE2 scan",
                                    reporter.Seconds("BM_CheckCjk"),
                                    reporter.Seconds("BM_BareScanCjk"), 2.0);
  bench::RatioReporter::PrintAtMost("forbidden-content check, 64 KiB ASCII / bare RE2 scan",
                                    reporter.Seconds("BM_CheckAscii"),
                                    reporter.Seconds("BM_BareScanAscii"), 2.0);
  return 0;
}
