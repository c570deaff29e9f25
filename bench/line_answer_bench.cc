// Two LINE answer figures, each beside its floor measured in the same run:
//  - One "REVIEW_REQUIRED" sync run with one new eligible RFQ against the loopback gateway fake:
//    import, acknowledgement, the answer job made, the result step and the generation of its
//    draft through a model that answers at once (intent and answer). Its floor is the same run in
//    "DISABLED" mode plus the statements that only the review path sends (the job's insert, the
//    reconcile look, the claim, the conversation, the intent look-up and store, the snapshot and
//    the draft), taken from the database's log of one review run and replayed with the same
//    parameters, fresh keys and the imports of new disabled runs. Aim: at most 1.5x, our own
//    overhead around the two model calls. The three run interleaved.
//  - The claim step of the answer outbox and of the trigger queue (nothing due) with 100,000
//    finished rows in each table, beside the same step on empty tables. Aim: at most 1.5x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/pg/param.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "bench/database.h"
#include "bench/ratios.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "tests/fakes/line_sync_gateway.h"
#include "tests/tls/test_ca.h"

namespace {

namespace line = lineinquirysync;

// Bound as $1 in both fill statements of main. The benchmark names and the printed labels spell
// the number out themselves, so they have to be changed with it.
constexpr int kFinishedRows = 100'000;
// The binding, the sync client and the filled trigger rows all carry this one id, so that they
// belong to the same installation.
const std::string kInstallation = "3f1c2b7a-8d4e-4f6a-9b0c-1d2e3f4a5b6c";
const std::string kCredential = "vmqmXXZATyFKDssVDOhAZG0VWuIFVgEWKSFNWGyzOhdaEc7";

// Built on the first call and shared by every database call and run here; being a background
// context, it sets no deadline of its own.
const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// What the benchmarks share. main fills it in order, because each part needs the one before: the
// gateway starts from the CA, and the client takes the gateway's URL and transport. BenchRunner
// and the benchmarks read it unchecked, so they may run only after that. Members are destroyed in
// reverse order, so the client and the gateway go before the CA.
struct World {
  base::pg::Pool pool;
  base::pg::Pool empty_pool;
  std::unique_ptr<vtest::TestCA> ca;
  std::unique_ptr<vtest::FakeLineSyncGateway> gateway;
  std::shared_ptr<line::Client> client;
};
// The first call makes the World with its members still default-made; main then assigns them
// through the returned reference.
World& W() {
  static World w;
  return w;
}

// Gives the same active binding at each call from constants, so that looking it up adds no round
// trip to the timed run.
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

// Read gives the same credential that main hands to the client. Replace and Delete report success
// and change nothing, so no run can alter what the next one reads.
class BenchCredential : public line::CredentialStore {
 public:
  base::Result<std::string> Read(const base::Context&) override { return kCredential; }
  base::Error Replace(const base::Context&, std::string_view) override { return {}; }
  base::Error Delete(const base::Context&) override { return {}; }
};

// Fixes the reply mode for the life of a runner. It is the one thing in which BenchRunner's
// runners differ, so the gap between a disabled and a review run comes from the mode and from the
// RFQ's answerSupported flag.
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
    // The schema name tells the two model calls of a run apart: the intent schema gets an intent,
    // and any other name gets the follow-up answer.
    std::string text;
    if (schema_name == line::kIntentSchemaName) {
      // The intent names the conversation it was made for, so the hash is copied from the input
      // instead of being fixed; an input without one gives an empty hash.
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
    // The text is parsed anew at each call and handed to the caller's target, so parsing and the
    // target's own work count in the timed run, while waiting for a model does not. A parse error
    // or the target's error goes back to the caller.
    auto v = base::json::Parse(text);
    if (!v) return v.error();
    return target(*v);
  }
};

// Builds the snapshot in memory from the intent it is given, with no search behind it. The two ids
// are new at each call, and the two hashes tie the snapshot to the intent and its conversation.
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

// supported: whether the RFQ may be answered. Disabled runs import RFQs that may not, so that a
// later review run's Reconcile finds no job to make for them and each run does its own work.
std::string RFQJson(int n, bool supported) {
  // 64 hex digits and the closing NUL. The format has to stay the same as in SourceHash, because
  // KeysOfImport finds the imported row again by this hash; the RFQ and message ids are random and
  // could not serve for that.
  char digits[65];
  std::snprintf(digits, sizeof digits, "%064X", n);
  const std::string at = "2027-01-15T08:00:00Z";
  return "{\"id\":\"" + base::uuid::NewV4().ToString() +
         "\",\"source\":\"LINE\",\"sourceHash\":\"sha256:" + digits +
         "\",\"lineAccountBindingId\":\"7c0b8f0e-5a7d-4c11-9a43-2b1f7d9e6a10\","
         "\"customerRef\":\"customer\",\"answerSupported\":" +
         std::string(supported ? "true" : "false") +
         ",\"state\":\"READY\","
         "\"messages\":[{\"id\":\"" +
         base::uuid::NewV4().ToString() +
         "\",\"kind\":\"TEXT\",\"text\":\"浴室翻修，請問防水怎麼做？預算 NT$ 30,000\","
         "\"receivedAt\":\"" +
         at +
         "\"}],\"attachments\":[],\"referenceItemsSnapshot\":[],\"aiProposal\":null,"
         "\"createdAt\":\"" +
         at + "\",\"updatedAt\":\"" + at + "\"}";
}

// Wires a Runner to the shared pool, gateway and client, with the given mode. The lambdas hold
// their own copies of pool and clock because they are called after this function has returned. W()
// has to be filled before the call, since the pool and the gateway's URL are read at once.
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
        // One model is made for each answer worker, and the models function hands out that same
        // one at every call. The worker reports through the sync client that it is given.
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

// Counts the RFQs of the whole process, across all benchmarks and the capture, so no two of them
// share a source hash. It is raised before use, so the first is 1 and 0 stays free to mean
// failure. A new process starts at 1 again and repeats the hashes.
int serial = 0;

// The hash that RFQJson wrote for serial n, with n in upper-case hex padded to 64 digits: for n =
// 26 it ends in 1A after 62 zeros.
std::string SourceHash(int n) {
  char digits[65];
  std::snprintf(digits, sizeof digits, "%064X", n);
  return "sha256:" + std::string(digits);
}

// One run with one new RFQ; the RFQ's serial, or 0 when the run did not do its work.
int RunWithOneRFQ(line::Runner& runner, bool expect_draft, std::string* failure) {
  // expect_draft also decides whether the RFQ may be answered, so the RFQ offered and the result
  // demanded below always agree.
  W().gateway->SetRFQs({RFQJson(++serial, expect_draft)});
  auto [summary, err] = runner.RunOnce(Ctx());
  // A run without an error may still have done less than its work, so the counts are checked too:
  // one import, one acknowledgement, and one draft exactly when one is expected.
  if (err || summary.Imported != 1 || summary.Acked != 1 ||
      summary.AnswerGenerated != (expect_draft ? 1 : 0)) {
    *failure = err ? err.Message() : "the run did not do its work";
    return 0;
  }
  return serial;
}

// The timed form of the function above: only RunOnce is on the clock. The runner is made once
// before the loop, so its construction is not measured.
void RunWithOneRFQ(benchmark::State& state, const std::string& mode, bool expect_draft) {
  auto runner = BenchRunner(mode);
  std::string failure;
  for (auto _ : state) {
    // Making the RFQ's text and handing it to the gateway is preparation, so the clock stands
    // still for it.
    state.PauseTiming();
    W().gateway->SetRFQs({RFQJson(++serial, expect_draft)});
    state.ResumeTiming();
    auto [summary, err] = runner->RunOnce(Ctx());
    if (err || summary.Imported != 1 || summary.Acked != 1 ||
        summary.AnswerGenerated != (expect_draft ? 1 : 0)) {
      // SkipWithError marks the benchmark as failed but does not leave the loop, hence the return.
      state.SkipWithError(err ? err.Message().c_str() : "the run did not do its work");
      return;
    }
  }
}

// The RFQ may be answered, and each pass has to end with one generated draft or the benchmark
// stops.
void BM_ReviewRequiredRun(benchmark::State& state) {
  RunWithOneRFQ(state, "REVIEW_REQUIRED", true);
}
// The RFQ may not be answered, and a pass that generates a draft counts as failed. This is the
// first part of the floor that main adds up.
void BM_DisabledRun(benchmark::State& state) { RunWithOneRFQ(state, "DISABLED", false); }

// A logged statement: its text and the parameters it was bound with, as text (nullopt: NULL).
struct LoggedStatement {
  std::string sql;
  std::vector<std::optional<std::string>> params;
};

// What the replay maps: the rows of the logged run's import, which each replay takes from a new
// disabled run, and the keys the logged run made, which each replay makes anew.
struct ImportKeys {
  // Kept as text because the logged parameters are text too: they are compared with these ids and
  // replaced by plain string work.
  std::string import_id, rfq_id, inquiry_id, source_hash;
};

// Filled once by CaptureReviewStatements before the benchmarks start and only read afterwards. The
// order of statements is the order in which they were sent, and StatementTimes uses their
// positions as its keys. Without a capture it stays empty, and the replay benchmark skips itself.
struct Replay {
  std::vector<LoggedStatement> statements;  // those only the review path sent
  ImportKeys logged;
  std::vector<std::string> fresh_uuids;  // every other uuid bound whole
  std::string stable_input_hash;         // unique per intent version
};

Replay& TheReplay() {
  static Replay r;
  return r;
}

// The review path's statements are required, one by one: the job's insert under the import's
// lock (one statement, one transaction), the reconcile look, the claim, the conversation, the
// intent look-up (the stored version or the latest earlier one), the intent's store, the
// snapshot's store before the answer call, and the draft's.
constexpr std::size_t kRequiredReviewStatements = 8;

// Finds the import of RFQ n by its source hash, the one key known before the run. A failed query
// gives an error, while a column that cannot be read gives an empty string.
base::Result<ImportKeys> KeysOfImport(int n) {
  auto row = W().pool.QueryRow(Ctx(),
                               "SELECT id::text, gateway_rfq_id::text, local_inquiry_todo_id::text "
                               "FROM line_gateway_imports WHERE source_hash = $1",
                               SourceHash(n));
  if (!row) return base::Fail(row.error());
  ImportKeys k;
  k.import_id = row->Get<std::string>(0).value_or("");
  k.rfq_id = row->Get<std::string>(1).value_or("");
  k.inquiry_id = row->Get<std::string>(2).value_or("");
  k.source_hash = SourceHash(n);
  return k;
}

// Reads a JSON array of objects, each with the statement's "sql" and its "params". A JSON null
// becomes nullopt, which keeps a bound NULL apart from an empty string.
base::Result<std::vector<LoggedStatement>> ReadEmitted(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  // The parser's limit is set to the file's own size, so that a long log is not refused for its
  // length. The maximum with 1 keeps the limit above zero for an empty file.
  auto v = base::json::Parse(bytes, {.max_bytes = std::max<std::size_t>(bytes.size(), 1)});
  if (!v) return base::Fail(v.error());
  std::vector<LoggedStatement> out;
  for (const base::json::Value& e : v->elements()) {
    LoggedStatement s;
    s.sql = std::string(e.Find("sql")->string_value());
    for (const base::json::Value& p : e.Find("params")->elements()) {
      s.params.push_back(p.is_null() ? std::nullopt
                                     : std::optional<std::string>(std::string(p.string_value())));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// True when the whole text is a uuid: 36 characters, dashes at 8, 13, 18 and 23, and hex digits of
// either case elsewhere; the version is not looked at. A JSON document that merely contains a uuid
// does not pass.
bool WholeUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing dash and a dash in the wrong place. The cast in the next check is
    // needed because isxdigit is undefined for negative char values.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Logs one disabled run and one review run, and keeps the review run's statements that the
// disabled run did not send (by text, each as many times as the review run sent it more).
base::Error CaptureReviewStatements(const std::string& log, const std::string& floor_py,
                                    const std::string& work) {
  // The lambdas below have to return an Error, so the serial of each logged run and the text of a
  // failure leave them through these variables.
  std::string failure;
  int disabled_serial = 0, review_serial = 0;
  auto disabled = BenchRunner("DISABLED");
  auto review = BenchRunner("REVIEW_REQUIRED");
  // One of each first, so that the logged runs find the connections and statements prepared.
  if (!RunWithOneRFQ(*disabled, false, &failure) || !RunWithOneRFQ(*review, true, &failure)) {
    return base::Error(failure);
  }
  if (base::Error err = bench::LogStatements(
          W().pool,
          [&]() -> base::Error {
            disabled_serial = RunWithOneRFQ(*disabled, false, &failure);
            return disabled_serial ? base::Error() : base::Error(failure);
          },
          "disabled")) {
    return err;
  }
  if (base::Error err = bench::LogStatements(
          W().pool,
          [&]() -> base::Error {
            // Kept for after the logging: this serial leads to the rows that the logged statements
            // refer to.
            review_serial = RunWithOneRFQ(*review, true, &failure);
            return review_serial ? base::Error() : base::Error(failure);
          },
          "review")) {
    return err;
  }
  std::map<std::string, std::vector<LoggedStatement>> emitted;
  // The markers are the names given to LogStatements above and have to match them, since floor.py
  // is told by the marker which run to extract. Each run gets its own file in the work directory.
  for (const std::string marker : {"disabled", "review"}) {
    const std::string file = work + "/" + marker + ".json";
    const std::string command =
        "python3 '" + floor_py + "' '" + log + "' 1 --marker " + marker + " --emit '" + file + "'";
    // Any exit status but 0 ends the capture. The paths stand in single quotes in the shell
    // command, so they may contain spaces but no single quote.
    if (std::system(command.c_str()) != 0) return base::Error("floor.py failed: " + command);
    auto read = ReadEmitted(file);
    if (!read) return read.error();
    emitted[marker] = std::move(*read);
  }
  // Counts how often the disabled run sent each text; parameters play no part, as they differ from
  // run to run.
  std::map<std::string, int> sent_by_disabled;
  for (const LoggedStatement& s : emitted["disabled"]) ++sent_by_disabled[s.sql];
  Replay& r = TheReplay();
  for (LoggedStatement& s : emitted["review"]) {
    // Each match uses up one of the disabled run's sendings. If it sent a text twice and the
    // review run three times, the count goes 2, 1, 0: the first two are dropped and the third is
    // kept. A text that the disabled run did not send starts at 0 and is kept at once. The order
    // of those kept does not change.
    if (sent_by_disabled[s.sql]-- > 0) continue;
    r.statements.push_back(std::move(s));
  }
  // Looked up only after both logged runs, so that these queries do not land among the captured
  // statements.
  auto keys = KeysOfImport(review_serial);
  if (!keys) return base::Wrap(keys.error(), "the logged run's import");
  r.logged = *keys;
  // The review run stored its intent version under its inquiry, so the inquiry's id leads to the
  // hash that each replay has to replace.
  auto stable =
      W().pool.QueryRow(Ctx(),
                        "SELECT stable_input_hash FROM line_inquiry_query_intent_versions "
                        "WHERE local_inquiry_todo_id = $1::uuid",
                        r.logged.inquiry_id);
  if (!stable) return base::Wrap(stable.error(), "the logged run's intent version");
  r.stable_input_hash = stable->Get<std::string>(0).value_or("");
  for (const LoggedStatement& s : r.statements) {
    for (const auto& p : s.params) {
      // NULLs and texts that are not whole uuids need no new key, and the import's own three ids
      // are left out because a replay maps them to the rows of its new import.
      if (!p || !WholeUuid(*p) || *p == r.logged.import_id || *p == r.logged.rfq_id ||
          *p == r.logged.inquiry_id) {
        continue;
      }
      // Each key is kept once, however many statements bind it, so that a replay gives it a single
      // new value and the rows still refer to one another.
      if (std::find(r.fresh_uuids.begin(), r.fresh_uuids.end(), *p) == r.fresh_uuids.end()) {
        r.fresh_uuids.push_back(*p);
      }
    }
  }
  return {};
}

// Each replayed statement's round trips in milliseconds, for the table printed after the run.
std::map<std::size_t, std::vector<double>>& StatementTimes() {
  // The key is the statement's position in Replay::statements. As a std::map is sorted, the table
  // comes out in the order in which the statements were sent.
  static std::map<std::size_t, std::vector<double>> times;
  return times;
}

// Prints the median, which a few slow round trips hardly move. After sorting it is the element at
// size / 2, the upper of the two middle ones for an even count: with 4 times, the third smallest.
// A statement gets an entry only with its first time, so no list is empty, and without a replay
// nothing is printed.
void PrintStatementTimes() {
  const Replay& r = TheReplay();
  for (auto& [i, times] : StatementTimes()) {
    std::sort(times.begin(), times.end());
    // The first 90 bytes are enough to recognise a statement, and with the line breaks replaced it
    // stays on one row.
    std::string sql = r.statements[i].sql.substr(0, 90);
    std::replace(sql.begin(), sql.end(), '\n', ' ');
    std::printf("  %8.3f ms  %s\n", times[times.size() / 2], sql.c_str());
  }
}

// Applies the pairs one after the other to the whole text, so ids inside a longer text such as a
// JSON document are replaced too. The search goes on behind the inserted text, so a replacement
// that contains its own pattern is not replaced again: "aXa" with a to aa gives "aaXaa".
// Precondition: no pattern is empty, since an empty one is found at every position.
std::string ReplaceAll(std::string s, const std::vector<std::pair<std::string, std::string>>& m) {
  for (const auto& [from, to] : m) {
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// The review path's statements replayed after a disabled run (untimed) has imported and
// acknowledged a new RFQ: they make its job, claim it and store its intent, snapshot and draft.
void BM_ReviewStatementsReplayed(benchmark::State& state) {
  const Replay& r = TheReplay();
  // Without the capture there is nothing to replay, and an empty loop would give a floor of almost
  // nothing.
  if (r.statements.empty()) {
    state.SkipWithError("no review statements captured");
    return;
  }
  auto runner = BenchRunner("DISABLED");
  std::string failure;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass needs an import of its own, because the replayed statements make a job and a draft
    // for it.
    const int n = RunWithOneRFQ(*runner, false, &failure);
    // Puts a failed run and a failed look-up into one Result, so that a single check below reports
    // either.
    auto keys = n ? KeysOfImport(n) : base::Result<ImportKeys>(base::Fail(base::Error(failure)));
    if (!keys) {
      state.SkipWithError(keys.error().Message().c_str());
      return;
    }
    // The state a review run's import has when its job is made.
    if (auto made = W().pool.Exec(Ctx(),
                                  "UPDATE line_gateway_imports SET answer_supported = true, "
                                  "answer_eligible_at = now() WHERE id = $1::uuid",
                                  keys->import_id);
        !made || *made != 1) {
      state.SkipWithError("cannot make the import answerable");
      return;
    }
    // Maps the logged run's values to those of this pass. The new input hash keeps the usual
    // length: 8 hex digits from a new uuid, which come before its first dash, and 56 zeros make
    // 64.
    std::vector<std::pair<std::string, std::string>> swap = {
        {r.logged.import_id, keys->import_id},
        {r.logged.rfq_id, keys->rfq_id},
        {r.logged.inquiry_id, keys->inquiry_id},
        {r.logged.source_hash, keys->source_hash},
        {r.stable_input_hash,
         "sha256:" + base::uuid::NewV4().ToString().substr(0, 8) + std::string(56, '0')}};
    // New values in every pass, as the rows stored by earlier passes stay in the tables and their
    // keys are taken.
    for (const std::string& u : r.fresh_uuids) swap.emplace_back(u, base::uuid::NewV4().ToString());
    // All parameters are made before the clock starts, so that replacing text does not count as
    // part of the floor. A NULL stays a NULL.
    std::vector<std::vector<base::pg::Param>> bound;
    for (const LoggedStatement& s : r.statements) {
      std::vector<base::pg::Param> params;
      for (const auto& p : s.params) {
        params.emplace_back(p ? std::optional<std::string>(ReplaceAll(*p, swap)) : std::nullopt);
      }
      bound.push_back(std::move(params));
    }
    state.ResumeTiming();
    // The logged order has to be kept, because later statements work on the rows of earlier ones:
    // the claim needs the job that the insert made.
    for (std::size_t i = 0; i < r.statements.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      // The statement's text is the same in every pass and just the parameters change, so one
      // prepared statement can serve them all.
      auto done = W().pool.QueryPreparedParams(Ctx(), r.statements[i].sql, bound[i]);
      StatementTimes()[i].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!done) {
        state.SkipWithError(done.error().Message().c_str());
        return;
      }
    }
    state.PauseTiming();
    // A replayed update that matches no row is not an error in SQL, so success above does not
    // prove that the path was followed. The job's final status does: it has to be waiting for
    // review.
    auto drafted = W().pool.QueryRow(Ctx(),
                                     "SELECT status FROM line_gateway_answer_outbox "
                                     "WHERE line_gateway_import_id = $1::uuid",
                                     keys->import_id);
    if (!drafted || drafted->Get<std::string>(0).value_or("") != "AWAITING_REVIEW") {
      state.SkipWithError("the replay did not make its draft");
      return;
    }
    // The clock has to run again at the end of a pass, since the next one begins by pausing it.
    state.ResumeTiming();
  }
}

// Times a pass of the worker that finds nothing to do. The worker gets just a pool and a clock,
// which suffices because no row may reach the model or the reporter here.
void AnswerClaim(benchmark::State& state, base::pg::Pool pool) {
  line::AnswerWorker worker(
      line::AnswerWorkerDeps{.pool = pool, .clock = base::timeutil::SystemClock()});
  for (auto _ : state) {
    auto r = worker.RunOnce(Ctx());
    // A pass that generated, delivered or failed something has measured more than the claim, so
    // its time is of no use and the benchmark stops.
    if (!r || r->Generated + r->Succeeded + r->Errors != 0) {
      state.SkipWithError("the claim found work");
      return;
    }
  }
}
void BM_AnswerClaimEmpty(benchmark::State& state) { AnswerClaim(state, W().empty_pool); }
// This database also receives the jobs of the run and replay benchmarks, which the claim has to
// pass over like the filled rows.
void BM_AnswerClaim100kFinished(benchmark::State& state) { AnswerClaim(state, W().pool); }

// The second argument may be null here because no trigger is due. RunOnce returns just an error,
// so that is what is checked.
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

// Real time is reported because a run spends much of its time waiting for the database and the
// gateway, which this thread's CPU time would not show. The iterations are fixed because each pass
// adds rows: the two runs and the replay make equally many passes.
BENCHMARK(BM_ReviewRequiredRun)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisabledRun)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReviewStatementsReplayed)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// An idle claim is short and makes no jobs, so it can be repeated far more often than a whole run.
// The empty and the filled benchmark use the same settings, so that their ratio compares like with
// like.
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

// Sets up the World, fills the finished rows, captures the review statements, and only then
// measures and prints. The order matters: the capture needs the shared pool and gateway, and the
// replay needs the capture.
int main(int argc, char** argv) {
  const char* url = std::getenv("DATABASE_URL");
  const char* empty = std::getenv("EMPTY_DATABASE_URL");
  // Without its two databases the program explains what it needs and returns 0, so a plain call of
  // it does not count as a failure. An empty variable is treated like a missing one.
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
  // The CA gets its lasting place in the World first, and the gateway is then started from that
  // object and not from the local one, which is left moved-from.
  W().ca = std::make_unique<vtest::TestCA>(std::move(*ca));
  auto gateway = vtest::FakeLineSyncGateway::Start(*W().ca);
  if (!gateway) return 1;
  W().gateway = std::move(*gateway);
  // Uses the installation id and credential that BenchBinding and BenchCredential give to the
  // runner, so both sides name the same connection.
  auto client = line::Client::New(W().gateway->base_url(), kInstallation, kCredential,
                                  W().gateway->Transport());
  if (!client) return 1;
  W().client = *client;
  // One statement makes an inquiry, an import for it, and 100,000 outbox rows that all belong to
  // that import. The series value g keeps the rows apart as revision and as hash: g = 255 gives 62
  // zeros and FF. The import's hash of 64 times A is out of reach for an RFQ's serial, which fills
  // at most 8 hex digits. next_attempt_at is already reached, so the status 'FAILED' has to keep
  // the rows from being claimed.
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
  // Here too next_attempt_at is reached at once, so it is the state 'COMPLETED' that marks the
  // rows as finished.
  auto triggers = W().pool.Exec(
      Ctx(),
      "INSERT INTO line_sync_trigger_queue (dispatch_id, installation_id, state, attempt_count, "
      "next_attempt_at, created_at, completed_at) SELECT gen_random_uuid(), $2, 'COMPLETED', 1, "
      "now(), now(), now() FROM generate_series(1, $1)",
      kFinishedRows, base::pg::Param::Uuid(kInstallation));
  // ANALYZE runs only when both inserts succeeded. It gives the planner the new table sizes now,
  // so that the plans do not depend on when autovacuum comes by.
  if (!answers || !triggers ||
      !W().pool.Exec(Ctx(), "ANALYZE line_gateway_answer_outbox, line_sync_trigger_queue")) {
    std::fprintf(stderr, "line_answer_bench: cannot fill the finished rows\n");
    return 1;
  }

  const char* log = std::getenv("LINE_ANSWER_PG_LOG");
  const char* floor_py = std::getenv("LINE_ANSWER_FLOOR_PY");
  const char* work = std::getenv("LINE_ANSWER_WORK_DIR");
  // The capture needs all three settings. If one is missing, the other benchmarks still run, but
  // the replay is skipped and the line with the floor's sum is left out.
  if (log && floor_py && work) {
    // A successful capture uses up the serials 1 to 4, two runs to warm up and two logged, so the
    // benchmarks begin at 5.
    if (base::Error err = CaptureReviewStatements(log, floor_py, work)) {
      std::fprintf(stderr, "line_answer_bench: capture the review statements: %s\n",
                   err.Message().c_str());
      return 1;
    }
  }

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 9)) return 1;
  // The results are looked up by name, so these strings have to follow any renaming of the
  // benchmark functions.
  const double review = reporter.Seconds("BM_ReviewRequiredRun");
  const double disabled = reporter.Seconds("BM_DisabledRun");
  const double statements = reporter.Seconds("BM_ReviewStatementsReplayed");
  // Shows when the review path has begun to send more statements than it needs, which the ratio
  // alone would hide, because extra statements raise the floor as well. It is a remark in the
  // output and leaves the exit code alone.
  std::printf(
      "review-only statements a REVIEW_REQUIRED run sends: %zu (required: %zu)%s\n",
      TheReplay().statements.size(), kRequiredReviewStatements,
      TheReplay().statements.size() > kRequiredReviewStatements ? "  MORE THAN REQUIRED" : "");
  std::printf("the review statements replayed, each one's median round trip:\n");
  PrintStatementTimes();
  // The floor is printed only when both parts have a time. Seconds become milliseconds: 0.020 s
  // and 0.004 s give 20.000 + 4.000 = 24.000 ms.
  if (disabled > 0 && statements > 0) {
    std::printf("%-58s %9.3f ms + %9.3f ms = %9.3f ms\n",
                "floor: DISABLED run + the review statements replayed", disabled * 1e3,
                statements * 1e3, (disabled + statements) * 1e3);
  }
  bench::RatioReporter::PrintAtMost("REVIEW_REQUIRED run with one RFQ / floor", review,
                                    disabled + statements, 1.5);
  bench::RatioReporter::PrintAtMost("REVIEW_REQUIRED run with one RFQ / DISABLED run alone", review,
                                    disabled, 1.5);
  // The empty table is the floor for the claims: a ratio near 1 means that finished rows cost the
  // claim almost nothing.
  bench::RatioReporter::PrintAtMost("answer outbox claim, 100,000 finished rows / empty table",
                                    reporter.Seconds("BM_AnswerClaim100kFinished"),
                                    reporter.Seconds("BM_AnswerClaimEmpty"), 1.5);
  bench::RatioReporter::PrintAtMost("trigger queue claim, 100,000 finished rows / empty table",
                                    reporter.Seconds("BM_TriggerClaim100kFinished"),
                                    reporter.Seconds("BM_TriggerClaimEmpty"), 1.5);
  // No ratio is read back here, so the exit code tells whether the setup and the runs worked, not
  // whether the aims were met.
  return 0;
}
