// Diagnostics of an eTender file at the analysis limits (bench/pcces_documents.h), beside
// libxml2's bare streaming parse of both files in the same run. After the table: the analysis
// time against its aim (under 2 s on one core) and as a multiple of the bare parse.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cstdio>
#include <string>

#include "bench/pcces_documents.h"
#include "bench/ratios.h"
#include "platform/pcces/diagnostics/diagnostics.h"

namespace {

using bench::pcces::Dictionary;
using bench::pcces::ETender;
using bench::pcces::kItems;
using bench::pcces::kRecords;

bool BareParse(const std::string& doc) {
  xmlTextReaderPtr reader = xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr,
                                               "UTF-8", XML_PARSE_NONET);
  int r = 0;
  while ((r = xmlTextReaderRead(reader)) == 1) {
  }
  xmlFreeTextReader(reader);
  return r == 0;
}

void BM_Analyze(benchmark::State& state) {
  for (auto _ : state) {
    auto job = platform::pcces::diagnostics::Analyze(ETender(), Dictionary(), "2026-01");
    if (!job || job->rows.size() != kItems) state.SkipWithError("analysis refused");
    benchmark::DoNotOptimize(job);
  }
}

void BM_BareStreamingParse(benchmark::State& state) {
  for (auto _ : state) {
    if (!BareParse(ETender()) || !BareParse(Dictionary())) state.SkipWithError("parse failed");
  }
}

BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStreamingParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  xmlInitParser();
  std::printf("eTender %.1f MiB with %d items, dictionary %.1f MiB with %d records\n",
              static_cast<double>(ETender().size()) / (1 << 20), kItems,
              static_cast<double>(Dictionary().size()) / (1 << 20), kRecords);
  bench::RatioReporter reporter;
  if (!reporter.RunBenchmarks(argc, argv)) return 1;
  const double analyze = reporter.Seconds("BM_Analyze");
  const double bare = reporter.Seconds("BM_BareStreamingParse");
  std::printf("%-58s %9.3f ms  (aim < 2000 ms: %s)\n", "analysis", analyze * 1e3,
              analyze > 0 && analyze < 2.0 ? "met" : "missed");
  if (analyze > 0 && bare > 0) {
    std::printf("%-58s %9.3f ms / %9.3f ms = %6.2fx\n",
                "analysis / libxml2 streaming parse of both", analyze * 1e3, bare * 1e3,
                analyze / bare);
  }
  return 0;
}
