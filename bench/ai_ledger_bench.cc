// One structured completion through the ledgered model client, as every AI task makes it: the
// pending ledger row, the chat-completions POST to a loopback fake provider answering a fixed
// 2 KB structured output, the schema compiled and checked, the output decoded and the row
// finalised. Beside it, in the same run, a bare client POST of the very same request bytes to the
// same fake and the two ledger statements alone: the aim is at most 1.5 times their sum. Needs
// DATABASE_URL of a migrated database; bench/ai_ledger.sh gives it a cluster of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http/client.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/timeutil/clock.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "platform/ai/openai_adapter.h"
#include "platform/ai/runtime.h"
#include "platform/ai/usage_ledger.h"
#include "platform/product/identity_testing.h"
#include "tests/fakes/chat_completions.h"

namespace {

const base::Context kCtx = base::Context::Background();

struct Setup {
  std::unique_ptr<vtest::FakeChatCompletions> fake;
  std::shared_ptr<platform::ai::ModelClient> client;
  std::shared_ptr<platform::ai::ProviderAdapter> adapter;
  base::uuid::Uuid actor;
  base::json::Value schema;
  std::string request_body;
  std::shared_ptr<platform::ai::PostgresUsageLedger> ledger;
};

Setup& S() {
  static Setup s;
  return s;
}

base::Context Attributed() {
  return platform::ai::WithUsageAttribution(kCtx, {.ActorID = S().actor,
                                                   .CompanyOrganizationID = std::nullopt,
                                                   .LogicalJobID = base::uuid::NewV4(),
                                                   .AIJobID = std::nullopt,
                                                   .TaskType = "BENCH",
                                                   .ContractVersion = "1"});
}

base::Error CallOnce() {
  std::string text;
  return S().client->CompleteJSON(Attributed(), "bench", S().schema, "Answer.",
                                  base::json::Value::Object(), [&text](const base::json::Value& v) {
                                    base::json::ObjectDecoder d(v, "");
                                    d.Required("text", text);
                                    return d.Finish();
                                  });
}

void BM_LedgeredCompletion(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Error err = CallOnce()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}

// The same completion without the ledger: what the contract (schema compile and check, strict
// envelope, decoding) adds alone.
void BM_AdapterAlone(benchmark::State& state) {
  for (auto _ : state) {
    std::string text;
    auto [meta, err] = S().adapter->CompleteJSON(
        kCtx, {"bench", "1", S().schema, "Answer.", base::json::Value::Object(), 0},
        [&text](const base::json::Value& v) {
          base::json::ObjectDecoder d(v, "");
          d.Required("text", text);
          return d.Finish();
        });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}

// The pending insert and the final update of one call, with whatever runs between them.
base::Error LedgerStatementsAround(const std::function<base::Error()>& between) {
  static const base::Clock now = base::timeutil::SystemClock();
  static const platform::ai::Usage usage{.Metadata = std::string(platform::ai::kUsageReported),
                                         .InputTokens = 10,
                                         .OutputTokens = 20,
                                         .TotalTokens = 30};
  const base::uuid::Uuid id = base::uuid::NewV4();
  if (base::Error err =
          S().ledger->CreatePending(kCtx, {.ID = id,
                                           .ActorID = S().actor,
                                           .LogicalJobID = base::uuid::NewV4(),
                                           .TaskType = "BENCH",
                                           .ContractVersion = "1",
                                           .Provider = "OPENAI_COMPATIBLE",
                                           .ConfiguredModel = "m",
                                           .Status = std::string(platform::ai::kUsagePending),
                                           .StartedAt = now()})) {
    return err;
  }
  if (base::Error err = between()) return err;
  return S().ledger->Finalize(kCtx, {.AttemptID = id,
                                     .Status = std::string(platform::ai::kUsageSucceeded),
                                     .usage = usage,
                                     .FinishedAt = now()});
}

// The bare client POST of the very request bytes a call sends, its answer parsed.
base::Error BarePostOnce() {
  static const base::http::Client client;
  static const base::http::ClientRequest req = [] {
    base::http::ClientRequest r{.method = "POST",
                                .url = S().fake->origin() + "/v1/chat/completions",
                                .header = {},
                                .body = S().request_body};
    r.header.Set("Content-Type", "application/json");
    return r;
  }();
  auto resp = client.Do(kCtx, req);
  if (!resp || resp->status != 200) return base::Error("bare post failed");
  auto doc = base::json::Parse(resp->body);
  benchmark::DoNotOptimize(doc);
  return {};
}

// The two ledger statements alone, as a call makes them (pending insert, final update) but with
// no provider between them: what the ledger costs at the least, whatever the client around it.
void BM_LedgerStatementsAlone(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Error err = LedgerStatementsAround([] { return base::Error(); })) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}

void BM_BarePost(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Error err = BarePostOnce()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}

// The floor's work in the order a call does it: insert, bare POST, update. Each of the three
// then finds its peer (the database backend, the fake provider) idle since the previous round,
// which the two measured apart, each in a tight loop, never do.
void BM_FloorInCallOrder(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Error err = LedgerStatementsAround(BarePostOnce)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}

BENCHMARK(BM_LedgeredCompletion)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdapterAlone)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerStatementsAlone)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorInCallOrder)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  std::optional<bench::Database> db =
      bench::OpenDatabase("ai_ledger_bench", "bench/ai_ledger.sh", &exit_code);
  if (!db) return exit_code;
  platform::product::ConfigureTestIdentity();
  auto fake = vtest::FakeChatCompletions::StartHTTP();
  if (!fake) {
    std::fprintf(stderr, "ai_ledger_bench: %s\n", fake.error().Message().c_str());
    return 1;
  }
  S().fake = std::move(*fake);
  S().actor = db->actor;
  S().schema = *base::json::Parse(
      R"({"type":"object","properties":{"text":{"type":"string","maxLength":4000}},)"
      R"("required":["text"],"additionalProperties":false})");
  const std::string content = R"({"text":")" + std::string(2000, 'x') + R"("})";
  S().fake->Script({{.content = content}});

  auto runtime_adapter =
      platform::ai::NewOpenAICompatibleAdapter(S().fake->origin() + "/v1", "m", "NONE", "", true);
  S().adapter = runtime_adapter;
  auto model = std::make_shared<platform::ai::ConfiguredCompletionModel>(
      runtime_adapter, platform::ai::TaskContracts{});
  S().ledger = platform::ai::NewPostgresUsageLedger(db->pool);
  S().client =
      platform::ai::NewUsageLedgerClient({"OPENAI_COMPATIBLE", "m"}, model, S().ledger, {});
  if (base::Error err = CallOnce()) {
    std::fprintf(stderr, "ai_ledger_bench: %s\n", err.Message().c_str());
    return 1;
  }
  S().request_body = S().fake->received().at(0).body;

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  // The floor holds the work a ledgered call cannot leave out: the exchange itself and the two
  // committed statements.
  bench::RatioReporter::PrintAtMost(
      "ledgered completion / (bare POST + two ledger statements)",
      reporter.Seconds("BM_LedgeredCompletion"),
      reporter.Seconds("BM_BarePost") + reporter.Seconds("BM_LedgerStatementsAlone"), 1.5);
  // The same work in the call's order: what the floor above leaves out is the cost of going back
  // and forth between the database and the provider, which no client can save either.
  bench::RatioReporter::PrintAtMost("ledgered completion / the floor's work in the call's order",
                                    reporter.Seconds("BM_LedgeredCompletion"),
                                    reporter.Seconds("BM_FloorInCallOrder"), 1.5);
  bench::RatioReporter::PrintAtMost("ledgered structured completion / bare POST",
                                    reporter.Seconds("BM_LedgeredCompletion"),
                                    reporter.Seconds("BM_BarePost"), 1.5);
  bench::RatioReporter::PrintAtMost("  of which without the ledger / bare POST",
                                    reporter.Seconds("BM_AdapterAlone"),
                                    reporter.Seconds("BM_BarePost"), 1.5);
  // Two committed statements are two round trips to the database that no client can save: with
  // this beside the bare POST, the least ratio the ledgered call can reach shows.
  bench::RatioReporter::PrintAtMost("  the two ledger statements alone / bare POST",
                                    reporter.Seconds("BM_LedgerStatementsAlone"),
                                    reporter.Seconds("BM_BarePost"), 1.5);
  return 0;
}
