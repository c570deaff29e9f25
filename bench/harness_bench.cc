// canonicalJSONHash of a continuity input just under the 64 KiB budget (16 new messages of
// mixed Chinese and ASCII text and a previous intent with free constraints), beside
// base::json's compact writer of the same value, in the same process. Aim: at most 1.5x.
#include <benchmark/benchmark.h>

#include <string>

#include "base/crypto/sha2.h"
#include "base/json/writer.h"
#include "bench/ratios.h"
#include "llmharness/internal.h"
#include "llmharness/llmharness.h"

namespace {

const base::json::Value& Input() {
  static const base::json::Value input = [] {
    llmharness::ContinuityInput in;
    in.contract_version = "conversation-continuity-input-v1";
    in.local_inquiry_id = "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";
    in.task_type = "LINE_INQUIRY_ANSWER";
    in.locale = "zh-Hant-TW";
    in.source_conversation_hash = "sha256:" + std::string(64, 'a');
    llmharness::QueryIntent previous{
        .contract_version = "query-intent-v1",
        .task_type = "LINE_INQUIRY_ANSWER",
        .locale = "zh-Hant-TW",
        .conversation_hash = in.source_conversation_hash,
        .need = "PVC 管線報價",
        .explicit_terms = std::vector<std::string>{"PVC", "管線"},
        .constraints = base::json::Value::Object()
                           .Set("qty", base::json::Value::Number(120))
                           .Set("unit", base::json::Value::String("m"))
                           .Set("budget", base::json::Value::Double(0.75).value()),
    };
    in.previous_query_intent = previous;
    // About 3,100 bytes a message: 16 of them keep the input just under 65536 bytes.
    std::string text;
    while (text.size() < 3000) text += "請問 4 吋 PVC 管線每公尺價格 & 交期 <急件>\n";
    for (int i = 0; i < 16; ++i) {
      in.new_messages.push_back({i % 2 == 0 ? "USER" : "ASSISTANT", text});
    }
    return llmharness::continuityValue(in);
  }();
  return input;
}

void BM_CanonicalJSONHash(benchmark::State& state) {
  const base::json::Value& v = Input();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto hash = llmharness::canonicalJSONHash(v);
    benchmark::DoNotOptimize(hash);
  }
  bytes = llmharness::canonicalJSON(v).value().size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["input_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CanonicalJSONHash);

// The encoding alone, to show what of the figure is the digest.
void BM_CanonicalJSON(benchmark::State& state) {
  const base::json::Value& v = Input();
  for (auto _ : state) {
    auto bytes = llmharness::canonicalJSON(v);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_CanonicalJSON);

void BM_CompactWrite(benchmark::State& state) {
  const base::json::Value& v = Input();
  for (auto _ : state) {
    std::string out = base::json::Write(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompactWrite);

// The least any hash of these bytes can cost: the compact writer's bytes and their SHA-256 digest.
// The digest alone is most of a compact write, so it bounds the ratio above from below.
void BM_CompactWriteAndSha256(benchmark::State& state) {
  const base::json::Value& v = Input();
  for (auto _ : state) {
    std::string hex = base::crypto::Sha256Hex(base::json::Write(v));
    benchmark::DoNotOptimize(hex);
  }
}
BENCHMARK(BM_CompactWriteAndSha256);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  // Repetitions interleaved, medians compared: the machine's load varies from moment to moment.
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  bench::RatioReporter::PrintAtMost("canonicalJSONHash / base::json compact write (64 KiB)",
                                    reporter.Seconds("BM_CanonicalJSONHash"),
                                    reporter.Seconds("BM_CompactWrite"), 1.5);
  bench::RatioReporter::PrintAtMost("  floor: compact write + SHA-256 / compact write",
                                    reporter.Seconds("BM_CompactWriteAndSha256"),
                                    reporter.Seconds("BM_CompactWrite"), 1.5);
  bench::RatioReporter::PrintAtMost("  canonicalJSONHash / compact write + SHA-256",
                                    reporter.Seconds("BM_CanonicalJSONHash"),
                                    reporter.Seconds("BM_CompactWriteAndSha256"), 1.5);
  return 0;
}
