// Diagnostics of an eTender file at the analysis limits: 5,000 pay items against a dictionary of
// 20,000 records, each item finding candidates through its code, its name and its name's prefix
// (one in five an exact match, the others normalised or text hints; every name shares its first
// two characters with every record, so each prefix lookup runs over its cap), beside libxml2's bare
// streaming parse of both files in the same run. After the table: the analysis time against its aim
// (under 2 s on one core) and as a multiple of the bare parse.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cstdio>
#include <string>

#include "bench/ratios.h"
#include "platform/pcces/diagnostics/diagnostics.h"

namespace {

constexpr int kItems = 5000;
constexpr int kRecords = 20000;

std::string Code(int i) {
  std::string code = "0";
  code += std::to_string(3000000000 + i);
  return code;
}
std::string Name(int i) {
  return "工項" + std::to_string(i / 100) + "-混凝土澆置與養護第" + std::to_string(i) + "號";
}

const std::string& Dictionary() {
  static const std::string doc = [] {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NewDataSet>\n";
    for (int i = 0; i < kRecords; ++i) {
      out += "  <mrsbaseA><pccesCode>" + Code(i) + "</pccesCode><cName>" + Name(i) +
             "</cName><unitName>M3</unitName></mrsbaseA>\n";
    }
    return out + "</NewDataSet>\n";
  }();
  return doc;
}

const std::string& ETender() {
  static const std::string doc = [] {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ETenderSheet xmlns=\"http://pcstd.pcc.gov.tw/2003/eTender\" "
        "documentType=\"budget\">\n<DetailList>\n";
    for (int i = 0; i < kItems; ++i) {
      const int r = i * 4;
      // Every fifth item is exact; the others differ in case, spacing or unit.
      const std::string unit = i % 5 == 0 ? "M3" : i % 5 == 1 ? "m3" : "式";
      out += "  <PayItem refItemCode=\"" + Code(r) + "\"><Description language=\"zh-TW\">" +
             Name(r) + "</Description><Unit>" + unit +
             "</Unit><Quantity>12.5</Quantity><Price>100</Price><Amount>1250</Amount></PayItem>\n";
    }
    return out + "</DetailList>\n</ETenderSheet>\n";
  }();
  return doc;
}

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
