// Parse and write throughput (bytes/s) of base::json, nlohmann::json and RapidJSON on the same
// generated ~1 MB document: nested objects, CJK strings with escapes, integers and decimals.
// After the table: base::json's speed as a share of RapidJSON's, for parse and for write.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "bench/rapidjson_reference.h"
#include "bench/ratios.h"

namespace {

// Builds the text once, at the first call, and hands every benchmark the same string. The
// generator's seed is constant and the standard fixes its output, so repeated runs of one build
// measure the same document.
const std::string& Document() {
  static const std::string doc = [] {
    namespace json = base::json;
    std::mt19937_64 rng(42);
    const char* kWords[] = {"報價", "工程",   "台北市",     "鋼筋混凝土", "quote",       "line",
                            "tile", "防水層", "\"quoted\"", "tab\there",  "line\nbreak", "a<b&c>"};
    // Joins n random words with blanks. Those holding quotes, a tab or a line break make the
    // writers escape and the parsers unescape.
    auto words = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += kWords[rng() % std::size(kWords)];
      }
      return s;
    };
    json::Value cases = json::Value::Array();
    // Sums the written size of each case and stops at the first that brings it to 1,048,576, so
    // the document ends slightly above 1 MiB.
    size_t approx = 0;
    for (int c = 0; approx < (1u << 20); ++c) {
      json::Value lines = json::Value::Array();
      for (int l = 0; l < 12; ++l) {
        // 1234567 gives 12345 and 10 + 1234567 % 90 = 47, hence "12345.47". The second part stays
        // within 10 to 99, so it needs no zero padding.
        const auto cents = static_cast<int64_t>(rng() % 10000000);
        lines.Push(
            json::Value::Object()
                .Set("code", json::Value::String("L-" + std::to_string(rng() % 100000)))
                .Set("description", json::Value::String(words(6)))
                .Set("qty", json::Value::Number(static_cast<int64_t>(rng() % 1000)))
                .Set("unit_price", *json::Value::NumberText(std::to_string(cents / 100) + "." +
                                                            std::to_string(10 + cents % 90)))
                .Set("taxable", json::Value::Bool(rng() % 2 == 0))
                .Set("note", rng() % 3 ? json::Value::Null() : json::Value::String(words(3))));
      }
      json::Value item = json::Value::Object()
                             .Set("id", json::Value::Number(c))
                             .Set("title", json::Value::String(words(4)))
                             .Set("customer", json::Value::Object()
                                                  .Set("name", json::Value::String(words(2)))
                                                  .Set("tax_id", json::Value::String("12345678")))
                             .Set("lines", std::move(lines))
                             .Set("total", *json::Value::NumberText("123456789.05"));
      // Measured before the move below, which gives the item's content away.
      approx += json::Write(item).size();
      cases.Push(std::move(item));
    }
    return json::Write(json::Value::Object().Set("cases", std::move(cases)));
  }();
  return doc;
}

void BM_ParseOurs(benchmark::State& state) {
  // Fetched ahead of the loop, so generating the document is not timed.
  const std::string& doc = Document();
  base::json::ReadOptions options;
  // Sets the reader's size limit to exactly this document, so it cannot be refused for its length.
  options.max_bytes = doc.size();
  for (auto _ : state) {
    auto v = base::json::Parse(doc, options);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    // Needs no check of the result: this parse throws on bad input.
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseRapidJson(benchmark::State& state) { bench::RapidJsonParse(state, Document()); }

void BM_WriteOurs(benchmark::State& state) {
  // Parsed once outside the loop, so only writing is timed.
  const auto v = *base::json::Parse(Document(), {.max_bytes = Document().size()});
  for (auto _ : state) {
    std::string out = base::json::Write(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document().size()));
}

void BM_WriteNlohmann(benchmark::State& state) {
  const auto v = nlohmann::json::parse(Document());
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  // Counts the source document and not `out`, as BM_WriteOurs does. dump() may print a decimal
  // shorter, 12345.40 as 12345.4, and the two rates still rest on equal byte counts.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document().size()));
}

void BM_WriteRapidJson(benchmark::State& state) { bench::RapidJsonWrite(state, Document()); }

BENCHMARK(BM_ParseOurs);
BENCHMARK(BM_ParseNlohmann);
BENCHMARK(BM_ParseRapidJson);
BENCHMARK(BM_WriteOurs);
BENCHMARK(BM_WriteNlohmann);
BENCHMARK(BM_WriteRapidJson);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  // A run that fails ends here, before ratios are asked for that need its times.
  if (!reporter.RunBenchmarks(argc, argv)) return 1;
  // For the same document, speed is the inverse of time: 2.5 ms against RapidJSON's 2.0 ms is a
  // share of 0.8, just the aim.
  bench::RatioReporter::PrintSpeedAtLeast("base::json parse speed / RapidJSON's",
                                          reporter.Seconds("BM_ParseOurs"),
                                          reporter.Seconds("BM_ParseRapidJson"), 0.8);
  bench::RatioReporter::PrintSpeedAtLeast("base::json write speed / RapidJSON's",
                                          reporter.Seconds("BM_WriteOurs"),
                                          reporter.Seconds("BM_WriteRapidJson"), 1.0);
  return 0;
}
