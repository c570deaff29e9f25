// Two LINE answer figures, each beside its floor measured in the same run:
//  - One "REVIEW_REQUIRED" sync run with one new eligible RFQ against the loopback gateway fake:
//    import, acknowledgement, the answer job made, the result step and the generation of its
//    draft through a model that answers at once (intent and answer). Beside it the same run in
//    "DISABLED" mode. Aim: at most 1.5x, our own overhead around the two model calls.
//  - The claim step of the answer outbox and of the trigger queue (nothing due) with 100,000
//    finished rows in each table, beside the same step on empty tables. Aim: at most 1.5x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json/reader.h"
#include "base/pg/param.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "bench/ratios.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "tests/fakes/line_sync_gateway.h"
#include "tests/tls/test_ca.h"

namespace {

namespace line = lineinquirysync;

constexpr int kFinishedRows = 100'000;
const std::string kInstallation = "3f1c2b7a-8d4e-4f6a-9b0c-1d2e3f4a5b6c";
const std::string kCredential = "vmlsAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

struct World {
  base::pg::Pool pool;
  base::pg::Pool empty_pool;
  std::unique_ptr<vtest::TestCA> ca;
  std::unique_ptr<vtest::FakeLineSyncGateway> gateway;
  std::shared_ptr<line::Client> client;
};
World& W() {
  static World w;
  return w;
}

class BenchBinding : public platform::companyconnection::BindingLoader {
 public:
  base::Result<platform::companyconnection::CompanyBinding> Load(const base::Context&) override {
    return platform::companyconnection::CompanyBinding{
        .installation_id = kInstallation,
        .organization_id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
        .organization_name = "Bench",
        .hostname = "bench.example",
        .stage = "ACTIVE"};
  }
};

class BenchCredential : public line::CredentialStore {
 public:
  base::Result<std::string> Read(const base::Context&) override { return kCredential; }
  base::Error Replace(const base::Context&, std::string_view) override { return {}; }
  base::Error Delete(const base::Context&) override { return {}; }
};

class BenchMode : public line::AutoReplySettingsReader {
 public:
  explicit BenchMode(std::string mode) : mode_(std::move(mode)) {}
  base::Result<line::AutoReplySettings> Read(const base::Context&) override {
    return line::AutoReplySettings{.ReplyMode = mode_};
  }

 private:
  std::string mode_;
};

// Answers at once: the intent for the conversation it is asked about, then a follow-up draft.
class InstantModel : public platform::ai::ModelClient {
 public:
  base::Error CompleteJSON(const base::Context&, const std::string& schema_name,
                           const base::json::Value&, const std::string&,
                           const base::json::Value& input,
                           const platform::ai::Target& target) override {
    std::string text;
    if (schema_name == line::kIntentSchemaName) {
      const base::json::Value* hash = input.Find("sourceConversationHash");
      text =
          "{\"contractVersion\":\"query-intent-v1\",\"taskType\":\"LINE_INQUIRY_ANSWER\","
          "\"locale\":\"zh-Hant-TW\",\"conversationHash\":\"" +
          std::string(hash ? hash->string_value() : "") + "\",\"need\":\"浴室防水\"}";
    } else {
      text =
          "{\"decision\":\"FOLLOW_UP\",\"confirmedPoints\":[],\"missingInformation\":["
          "\"坪數\"],\"message\":\"請補充坪數\",\"citations\":[]}";
    }
    auto v = base::json::Parse(text);
    if (!v) return v.error();
    return target(*v);
  }
};

class InstantRetrieval : public line::RetrievalSelector {
 public:
  base::Result<llmharness::RetrievalSnapshot> Select(const base::Context&, const std::string&,
                                                     const llmharness::QueryIntent& intent,
                                                     const smartvarnestra::AIContext&) override {
    llmharness::RetrievalSnapshot s;
    s.retrieval_snapshot_id = base::uuid::NewV4().ToString();
    s.contract_version = std::string(llmharness::kRetrievalSnapshotContract);
    s.retrieval_generation = 1;
    s.query_intent_hash = llmharness::QueryIntentHash(intent).value_or("");
    s.source_conversation_hash = intent.conversation_hash;
    s.created_at = base::timeutil::SystemClock()();
    s.created_by_job_id = base::uuid::NewV4().ToString();
    s.index_version = "index-v1";
    s.ranking_policy_version = "ranking-v1";
    s.embedding_model_id = "model-1";
    s.lexical_policy_id = "lexical-v1";
    s.sources.emplace();
    return s;
  }
};

std::string RFQJson(int n) {
  char digits[65];
  std::snprintf(digits, sizeof digits, "%064X", n);
  const std::string at = "2027-01-15T08:00:00Z";
  return "{\"id\":\"" + base::uuid::NewV4().ToString() +
         "\",\"source\":\"LINE\",\"sourceHash\":\"sha256:" + digits +
         "\",\"lineAccountBindingId\":\"7c0b8f0e-5a7d-4c11-9a43-2b1f7d9e6a10\","
         "\"customerRef\":\"customer\",\"answerSupported\":true,\"state\":\"READY\","
         "\"messages\":[{\"id\":\"" +
         base::uuid::NewV4().ToString() +
         "\",\"kind\":\"TEXT\",\"text\":\"浴室翻修，請問防水怎麼做？預算 NT$ 30,000\","
         "\"receivedAt\":\"" +
         at +
         "\"}],\"attachments\":[],\"referenceItemsSnapshot\":[],\"aiProposal\":null,"
         "\"createdAt\":\"" +
         at + "\",\"updatedAt\":\"" + at + "\"}";
}

std::shared_ptr<line::Runner> BenchRunner(const std::string& mode) {
  const base::Clock clock = base::timeutil::SystemClock();
  auto pool = W().pool;
  return std::make_shared<line::Runner>(line::RunnerConfig{
      .bindings = std::make_shared<BenchBinding>(),
      .credentials = std::make_shared<BenchCredential>(),
      .acknowledgements = std::make_shared<line::Importer>(pool, clock),
      .result_workers =
          [pool, clock](std::shared_ptr<const line::ResultReporter> reporter) {
            return std::make_shared<line::ResultOutboxWorker>(pool, std::move(reporter), clock);
          },
      .base_url = W().gateway->base_url(),
      .sync_clients = [](const std::string&, const std::string&, const std::string&)
          -> base::Result<std::shared_ptr<line::SyncClient>> { return W().client; },
      .answer_workers = [pool, clock](std::shared_ptr<const line::SyncClient> client)
          -> std::shared_ptr<line::AnswerRunWorker> {
        auto model = std::make_shared<InstantModel>();
        return std::make_shared<line::AnswerWorker>(line::AnswerWorkerDeps{
            .pool = pool,
            .reporter = std::move(client),
            .models = [model](const base::Context&)
                -> base::Result<std::shared_ptr<platform::ai::ModelClient>> { return model; },
            .knowledge = nullptr,
            .retrieval = std::make_shared<InstantRetrieval>(),
            .clock = clock,
        });
      },
      .settings = std::make_shared<BenchMode>(mode),
      .clock = clock,
  });
}

void RunWithOneRFQ(benchmark::State& state, const std::string& mode, bool expect_draft) {
  auto runner = BenchRunner(mode);
  static int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    W().gateway->SetRFQs({RFQJson(++serial)});
    state.ResumeTiming();
    auto [summary, err] = runner->RunOnce(Ctx());
    if (err || summary.Imported != 1 || summary.Acked != 1 ||
        summary.AnswerGenerated != (expect_draft ? 1 : 0)) {
      state.SkipWithError(err ? err.Message().c_str() : "the run did not do its work");
      return;
    }
  }
}

void BM_ReviewRequiredRun(benchmark::State& state) {
  RunWithOneRFQ(state, "REVIEW_REQUIRED", true);
}
void BM_DisabledRun(benchmark::State& state) { RunWithOneRFQ(state, "DISABLED", false); }

void AnswerClaim(benchmark::State& state, base::pg::Pool pool) {
  line::AnswerWorker worker(
      line::AnswerWorkerDeps{.pool = pool, .clock = base::timeutil::SystemClock()});
  for (auto _ : state) {
    auto r = worker.RunOnce(Ctx());
    if (!r || r->Generated + r->Succeeded + r->Errors != 0) {
      state.SkipWithError("the claim found work");
      return;
    }
  }
}
void BM_AnswerClaimEmpty(benchmark::State& state) { AnswerClaim(state, W().empty_pool); }
void BM_AnswerClaim100kFinished(benchmark::State& state) { AnswerClaim(state, W().pool); }

void TriggerClaim(benchmark::State& state, base::pg::Pool pool) {
  line::TriggerQueueWorker worker(pool, nullptr, base::timeutil::SystemClock());
  for (auto _ : state) {
    if (base::Error err = worker.RunOnce(Ctx())) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}
void BM_TriggerClaimEmpty(benchmark::State& state) { TriggerClaim(state, W().empty_pool); }
void BM_TriggerClaim100kFinished(benchmark::State& state) { TriggerClaim(state, W().pool); }

BENCHMARK(BM_ReviewRequiredRun)
    ->Iterations(200)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DisabledRun)
    ->Iterations(200)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AnswerClaimEmpty)
    ->Iterations(2000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_AnswerClaim100kFinished)
    ->Iterations(2000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_TriggerClaimEmpty)
    ->Iterations(2000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_TriggerClaim100kFinished)
    ->Iterations(2000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("DATABASE_URL");
  const char* empty = std::getenv("EMPTY_DATABASE_URL");
  if (url == nullptr || empty == nullptr || !*url || !*empty) {
    std::printf(
        "line_answer_bench: needs DATABASE_URL and EMPTY_DATABASE_URL; run bench/line_answer.sh\n");
    return 0;
  }
  auto pool = base::pg::Pool::Open(Ctx(), url);
  auto empty_pool = base::pg::Pool::Open(Ctx(), empty);
  auto ca = vtest::TestCA::Create();
  if (!pool || !empty_pool || !ca) {
    std::fprintf(stderr, "line_answer_bench: cannot open the databases or make the CA\n");
    return 1;
  }
  W().pool = *pool;
  W().empty_pool = *empty_pool;
  W().ca = std::make_unique<vtest::TestCA>(std::move(*ca));
  auto gateway = vtest::FakeLineSyncGateway::Start(*W().ca);
  if (!gateway) return 1;
  W().gateway = std::move(*gateway);
  auto client = line::Client::New(W().gateway->base_url(), kInstallation, kCredential,
                                  W().gateway->Transport());
  if (!client) return 1;
  W().client = *client;
  auto answers = W().pool.Exec(
      Ctx(),
      "WITH t AS (INSERT INTO inquiry_todos (id, personal_customer_snapshot, title, status, "
      "entries_revision, created_at, created_by, updated_at, updated_by) VALUES "
      "(gen_random_uuid(), '{\"name\":\"bench\"}', 'bench', 'NEEDS_FOLLOW_UP', 1, now(), "
      "'00000000-0000-4000-8000-000000000055', now(), '00000000-0000-4000-8000-000000000055') "
      "RETURNING id), i AS (INSERT INTO line_gateway_imports (id, gateway_rfq_id, "
      "local_inquiry_todo_id, source_hash, imported_at, updated_at) SELECT gen_random_uuid(), "
      "gen_random_uuid(), t.id, 'sha256:' || repeat('A', 64), now(), now() FROM t RETURNING id, "
      "local_inquiry_todo_id, gateway_rfq_id) INSERT INTO line_gateway_answer_outbox (id, "
      "line_gateway_import_id, gateway_rfq_id, source_hash, local_inquiry_todo_id, "
      "answer_revision, input_document, idempotency_key, status, created_at, next_attempt_at, "
      "last_error_code) SELECT gen_random_uuid(), i.id, i.gateway_rfq_id, 'sha256:' || "
      "lpad(upper(to_hex(g)), 64, '0'), i.local_inquiry_todo_id, g, '{\"messages\":[]}', "
      "gen_random_uuid()::text, 'FAILED', now(), now(), 'AI_OUTPUT_INVALID' FROM i, "
      "generate_series(1, $1) g",
      kFinishedRows);
  auto triggers = W().pool.Exec(
      Ctx(),
      "INSERT INTO line_sync_trigger_queue (dispatch_id, installation_id, state, attempt_count, "
      "next_attempt_at, created_at, completed_at) SELECT gen_random_uuid(), $2, 'COMPLETED', 1, "
      "now(), now(), now() FROM generate_series(1, $1)",
      kFinishedRows, base::pg::Param::Uuid(kInstallation));
  if (!answers || !triggers ||
      !W().pool.Exec(Ctx(), "ANALYZE line_gateway_answer_outbox, line_sync_trigger_queue")) {
    std::fprintf(stderr, "line_answer_bench: cannot fill the finished rows\n");
    return 1;
  }

  bench::RatioReporter reporter;
  if (!reporter.RunBenchmarks(argc, argv)) return 1;
  bench::RatioReporter::PrintAtMost("REVIEW_REQUIRED run with one RFQ / DISABLED run",
                                    reporter.Seconds("BM_ReviewRequiredRun"),
                                    reporter.Seconds("BM_DisabledRun"), 1.5);
  bench::RatioReporter::PrintAtMost("answer outbox claim, 100,000 finished rows / empty table",
                                    reporter.Seconds("BM_AnswerClaim100kFinished"),
                                    reporter.Seconds("BM_AnswerClaimEmpty"), 1.5);
  bench::RatioReporter::PrintAtMost("trigger queue claim, 100,000 finished rows / empty table",
                                    reporter.Seconds("BM_TriggerClaim100kFinished"),
                                    reporter.Seconds("BM_TriggerClaimEmpty"), 1.5);
  return 0;
}
