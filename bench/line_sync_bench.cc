// Two LINE sync figures, each beside its floor measured in the same run:
//  - The first import of 2,500 RFQs of 20 messages (15 texts, 5 files), the orchestrator driven
//    page by page (50 RFQs a page) against the loopback gateway fake, each RFQ imported and
//    acknowledged, beside COPY of the same rows into the same tables in one transaction. Aim: at
//    most 5x per RFQ. The import alone, without the gateway, shows the database's part of it.
//  - One result outbox step (claim, report to a reporter that answers at once, mark) with
//    100,000 finished rows in the table, beside the same step on an empty table. Aim: at most
//    1.5x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/rfc3339.h"
#include "base/uuid/uuid.h"
#include "bench/ratios.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "tests/fakes/line_sync_gateway.h"
#include "tests/tls/test_ca.h"

namespace {

namespace line = lineinquirysync;

// Drives the import and result-outbox code against PostgreSQL databases and prints the times as
// ratios. main must fill the shared World before the benchmarks run, as they use it without
// checks. The import benchmarks load generated RFQs into the gateway fake, list them through the
// client and import them, while the COPY benchmark builds its own rows and writes them to the same
// database. The outbox benchmarks share ClaimStep, which prepares its database once and then
// queues one row before each timed worker step.
constexpr int kRFQs = 2'500;
// Message numbers become the minute of receivedAt in MakeRFQs, so this has to stay at 60 or less.
// The COPY rows hold a literal 15 for the texts among these 20, which must change with it.
constexpr int kMessages = 20;
constexpr int kPage = 50;
constexpr int kFinishedResults = 100'000;
const std::string kInstallation = "3f1c2b7a-8d4e-4f6a-9b0c-1d2e3f4a5b6c";
const std::string kCredential = "vmqmXXZATyFKDssVDOhAZG0VWuIFVgEWKSFNWGyzOhdaEc7";
constexpr std::string_view kSystemActor = "00000000-0000-4000-8000-000000000055";

// Members are destroyed in reverse order, so the client goes before the gateway it talks to, and
// the gateway before the CA it was started with. Keep that order when adding members.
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
const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Zero-padded to the 64 hex digits of a SHA-256, plus the terminator: 255 becomes 62 zeros and FF.
// Equal n gives an equal hash, so RFQs of different repetitions share hashes and differ by their
// ids.
std::string Hash(int n) {
  char digits[65];
  std::snprintf(digits, sizeof digits, "%064X", n);
  return "sha256:" + std::string(digits);
}

// The gateway records and the COPY rows both take their texts from here, so the two sides carry
// the same bytes. MakeRFQs puts the text into JSON unescaped, so it must stay free of quotes,
// backslashes and control characters.
std::string MessageText(int rfq, int m) {
  return "第" + std::to_string(m) + "則：浴室翻修，請問地磚與防水要怎麼安排？客戶 " +
         std::to_string(rfq);
}

struct Fixture {
  std::vector<std::string> json;  // gateway records
  std::vector<std::string> ids;
};

// Every call draws new UUIDs for the RFQs and their messages, so each repetition is again a first
// import and not a repeat of known RFQs.
Fixture MakeRFQs() {
  Fixture f;
  const std::string at = "2027-01-15T08:00:00Z";
  for (int r = 0; r < kRFQs; ++r) {
    const std::string id = base::uuid::NewV4().ToString();
    std::string j = "{\"id\":\"" + id + "\",\"source\":\"LINE\",\"sourceHash\":\"" + Hash(r) +
                    "\",\"lineAccountBindingId\":\"7c0b8f0e-5a7d-4c11-9a43-2b1f7d9e6a10\","
                    "\"customerRef\":\"customer-" +
                    std::to_string(r) +
                    "\",\"answerSupported\":true,\"state\":\"READY\",\"messages\":[";
    for (int m = 0; m < kMessages; ++m) {
      // True for m = 3, 7, 11, 15 and 19. BM_CopyOfTheSameRows applies the same test, and the two
      // have to agree for the row counts to match.
      const bool file = m % 4 == 3;
      char when[32];
      std::snprintf(when, sizeof when, "2027-01-15T08:%02d:00Z", m);
      j += (m ? "," : "");
      // '"' as a char: g++ 12 at -O2 takes "\"" + a temporary string for overlapping copies (a
      // false -Wrestrict).
      j += "{\"id\":\"" + base::uuid::NewV4().ToString() + "\",\"kind\":\"" +
           (file ? "FILE" : "TEXT") +
           "\",\"text\":" + (file ? "null" : '"' + MessageText(r, m) + '"') + ",\"receivedAt\":\"" +
           when + "\"}";
    }
    j += "],\"attachments\":[],\"referenceItemsSnapshot\":[],\"aiProposal\":null,\"createdAt\":\"" +
         at + "\",\"updatedAt\":\"" + at + "\"}";
    f.json.push_back(std::move(j));
    f.ids.push_back(id);
  }
  return f;
}

void BM_FirstImportThroughTheGateway(benchmark::State& state) {
  auto importer = std::make_shared<line::Importer>(W().pool, base::timeutil::SystemClock());
  line::SyncOrchestrator run(importer, W().client, base::timeutil::SystemClock());
  for (auto _ : state) {
    state.PauseTiming();
    W().gateway->SetRFQs(MakeRFQs().json);
    W().gateway->ClearCalls();
    state.ResumeTiming();
    // An empty cursor asks for the first page; the loop then follows NextCursor until a page comes
    // without one, 50 pages for 2,500 RFQs.
    std::optional<std::string> cursor;
    int imported = 0;
    do {
      auto page = W().client->List(Ctx(), cursor, kPage);
      if (!page) {
        state.SkipWithError(page.error().Message().c_str());
        return;
      }
      for (const line::RFQ& rfq : page->RFQs) {
        auto outcome = run.ImportAndAck(Ctx(), rfq);
        // A call can succeed and still leave the RFQ unacknowledged. That ends the run as an
        // error, since the time would lack part of the work.
        if (!outcome || !outcome->Result.Acked) {
          state.SkipWithError(outcome ? "not acknowledged" : outcome.error().Message().c_str());
          return;
        }
        ++imported;
      }
      cursor = page->NextCursor;
    } while (cursor);
    // Catches a listing that ends early, whose shorter time would look like a gain.
    if (imported != kRFQs) state.SkipWithError("not every RFQ imported");
  }
  // The inverted rate is seconds / (iterations x 2.5), which equals milliseconds per RFQ: one pass
  // of 10 s gives 10 / 2.5 = 4, the same as 10,000 ms / 2,500.
  state.counters["per_rfq_ms"] = benchmark::Counter(
      static_cast<double>(kRFQs) * 1e-3,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same import without the gateway: the RFQs listed beforehand, each imported and its
// attempt left unacknowledged, so that the figure shows the database's part of the one above.
void BM_FirstImportOnly(benchmark::State& state) {
  line::Importer importer(W().pool, base::timeutil::SystemClock());
  for (auto _ : state) {
    state.PauseTiming();
    W().gateway->SetRFQs(MakeRFQs().json);
    // Filled while the clock is stopped, so paging and decoding stay out of the figure, yet the
    // importer gets RFQs decoded by the same client as in the benchmark above.
    std::vector<line::RFQ> rfqs;
    std::optional<std::string> cursor;
    do {
      auto page = W().client->List(Ctx(), cursor, kPage);
      if (!page) {
        state.SkipWithError(page.error().Message().c_str());
        return;
      }
      for (line::RFQ& rfq : page->RFQs) rfqs.push_back(std::move(rfq));
      cursor = page->NextCursor;
    } while (cursor);
    state.ResumeTiming();
    for (const line::RFQ& rfq : rfqs) {
      auto r = importer.Import(Ctx(), rfq);
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
  }
}

// The rows the first import of the same RFQs leaves, written with COPY in one transaction.
void BM_CopyOfTheSameRows(benchmark::State& state) {
  using base::pg::CopyRow;
  for (auto _ : state) {
    state.PauseTiming();
    // One timestamp serves all rows. They are prepared off the clock, so the floor is the
    // transaction alone: 97,500 rows, of which 50,000 are messages and 37,500 entries.
    const std::string now =
        base::pg::FormatTimestamptz(base::timeutil::SystemClock()().UnixMicros());
    std::vector<CopyRow> todos, entries, events, imports, messages, attempts;
    for (int r = 0; r < kRFQs; ++r) {
      const std::string todo = base::uuid::NewV4().ToString();
      const std::string import = base::uuid::NewV4().ToString();
      todos.push_back({todo, std::string(R"({"name":"LINE customer"})"), "LINE inquiry",
                       "NEEDS_FOLLOW_UP", "15", now, std::string(kSystemActor), now,
                       std::string(kSystemActor)});
      events.push_back({base::uuid::NewV4().ToString(), todo, std::nullopt, "NEEDS_FOLLOW_UP", now,
                        std::string(kSystemActor)});
      imports.push_back({import, base::uuid::NewV4().ToString(), todo, Hash(r), now, now,
                         "customer-" + std::to_string(r), "t", "t", Hash(r)});
      // Counts texts only: m = 0, 1, 2 give entries 1, 2, 3, the file at m = 3 gives none, m = 4
      // gives entry 4, and m = 18 gives the last, 15.
      int entry_no = 0;
      for (int m = 0; m < kMessages; ++m) {
        const bool file = m % 4 == 3;
        // Stays empty for a file, whose message row then has no inquiry_entry_id.
        std::optional<std::string> entry;
        if (!file) {
          entry = base::uuid::NewV4().ToString();
          ++entry_no;
          entries.push_back({*entry, todo, std::to_string(entry_no),
                             entry_no == 1 ? "ORIGINAL_INQUIRY" : "CUSTOMER_SUPPLEMENT",
                             MessageText(r, m), now, std::string(kSystemActor)});
        }
        messages.push_back({base::uuid::NewV4().ToString(), import, base::uuid::NewV4().ToString(),
                            file ? "FILE" : "TEXT",
                            file ? std::nullopt : std::optional<std::string>(MessageText(r, m)),
                            now, entry, now});
      }
      attempts.push_back({base::uuid::NewV4().ToString(), import, Hash(r),
                          base::uuid::NewV4().ToString(), now, now});
    }
    state.ResumeTiming();
    auto tx = W().pool.Begin(Ctx());
    if (!tx) {
      state.SkipWithError(tx.error().Message().c_str());
      return;
    }
    const std::vector<std::pair<
        std::string_view, std::pair<std::vector<std::string_view>, const std::vector<CopyRow>*>>>
        tables = {
            {"inquiry_todos",
             {{"id", "personal_customer_snapshot", "title", "status", "entries_revision",
               "created_at", "created_by", "updated_at", "updated_by"},
              &todos}},
            {"inquiry_entries",
             {{"id", "inquiry_todo_id", "entry_no", "entry_type", "content", "created_at",
               "created_by"},
              &entries}},
            {"inquiry_status_events",
             {{"id", "inquiry_todo_id", "previous_status", "new_status", "created_at",
               "created_by"},
              &events}},
            {"line_gateway_imports",
             {{"id", "gateway_rfq_id", "local_inquiry_todo_id", "source_hash", "imported_at",
               "updated_at", "answer_customer_ref", "answer_customer_ref_captured",
               "answer_supported", "answer_candidate_source_hash"},
              &imports}},
            {"line_gateway_import_messages",
             {{"id", "line_gateway_import_id", "gateway_message_id", "message_kind", "message_text",
               "received_at", "inquiry_entry_id", "created_at"},
              &messages}},
            {"line_gateway_ack_attempts",
             {{"id", "line_gateway_import_id", "source_hash", "idempotency_key", "created_at",
               "acked_at"},
              &attempts}},
        };
    for (const auto& [table, layout] : tables) {
      auto copied = tx->CopyIn(Ctx(), table, layout.first, *layout.second);
      if (!copied) {
        state.SkipWithError(copied.error().Message().c_str());
        return;
      }
    }
    if (base::Error err = tx->Commit(Ctx())) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.counters["per_rfq_ms"] = benchmark::Counter(
      static_cast<double>(kRFQs) * 1e-3,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Answers every report at once with the echo of its request, so the figure is the database's.
class EchoReporter : public line::ResultReporter {
 public:
  base::Result<line::ResultResponse> ReportResult(const base::Context&, std::string_view rfq_id,
                                                  std::string_view,
                                                  const line::ResultRequest& r) const override {
    // Delivery stays empty and ReportedAt is a constant; the other fields repeat the arguments,
    // with no state kept and no I/O done.
    return line::ResultResponse{.RFQID = std::string(rfq_id),
                                .SourceHash = r.SourceHash,
                                .LocalInquiryID = r.LocalInquiryID,
                                .ResultRevision = r.ResultRevision,
                                .State = r.State,
                                .QuoteNumber = r.QuoteNumber,
                                .NotificationIntent = r.NotificationIntent,
                                .Delivery = std::nullopt,
                                .ReportedAt = base::Time::FromUnixSeconds(1'900'000'000)};
  }
};

// One import of the database whose results the claim benchmark queues.
base::Error PrepareResults(base::pg::Pool& pool, int finished, std::string* import_id) {
  line::Importer importer(pool, base::timeutil::SystemClock());
  auto r = importer.Import(Ctx(), [] {
    line::RFQ rfq;
    rfq.ID = base::uuid::NewV4().ToString();
    rfq.Source = "LINE";
    rfq.SourceHash = Hash(7);
    rfq.LineAccountBindingID = "7c0b8f0e-5a7d-4c11-9a43-2b1f7d9e6a10";
    rfq.CustomerRef = "customer";
    rfq.State = "READY";
    rfq.Messages.push_back({.ID = base::uuid::NewV4().ToString(),
                            .Kind = "TEXT",
                            .Text = "hello",
                            .ReceivedAt = base::Time::FromUnixSeconds(1'800'000'000)});
    rfq.ReferenceItemsSnapshot = "[]";
    rfq.AIProposal = "null";
    rfq.CreatedAt = rfq.UpdatedAt = base::Time::FromUnixSeconds(1'800'000'000);
    return rfq;
  }());
  if (!r) return r.error();
  auto row =
      pool.QueryRow(Ctx(), "SELECT id::text FROM line_gateway_imports WHERE gateway_rfq_id = $1",
                    base::pg::Param::Uuid(r->GatewayRFQID.ToString()));
  if (!row) return row.error();
  *import_id = row->Get<std::string>(0).value_or("");
  if (finished == 0) return {};
  // One statement makes the finished rows, with n as the revision. Odd n is FAILED with an error
  // code, even n DELIVERED without one, so 100,000 rows split evenly. next_attempt_at lies a day
  // back, so no row is held off merely by a time still to come.
  auto added = pool.Exec(
      Ctx(),
      "INSERT INTO line_gateway_result_outbox (id, line_gateway_import_id, gateway_rfq_id, "
      "source_hash, local_inquiry_todo_id, result_revision, state, quote_number, "
      "notification_intent, idempotency_key, status, created_at, attempt_count, next_attempt_at, "
      "last_error_code, reported_at) SELECT gen_random_uuid(), i.id, i.gateway_rfq_id, "
      "i.source_hash, i.local_inquiry_todo_id, n, 'QUOTE_READY', 'Q-' || n, 'NONE', "
      "gen_random_uuid()::text, CASE WHEN n % 2 = 0 THEN 'DELIVERED' ELSE 'FAILED' END, now(), 1, "
      "now() - interval '1 day', CASE WHEN n % 2 = 1 THEN 'RFQ_NOT_FOUND' END, now() "
      "FROM line_gateway_imports i, generate_series(1, $2) n WHERE i.id = $1::uuid",
      base::pg::Param::Uuid(*import_id), finished);
  if (!added) return added.error();
  // Gives the planner current statistics after the bulk insert; until then it could choose plans
  // meant for a much smaller table.
  auto analysed = pool.Exec(Ctx(), "ANALYZE line_gateway_result_outbox");
  return analysed ? base::Error() : analysed.error();
}

// Called anew for each repetition, so the import id and last revision live in statics keyed by
// finished. The key stands for the database too: the same count with another pool would reuse an
// import id from the wrong database.
void ClaimStep(benchmark::State& state, base::pg::Pool& pool, int finished) {
  static std::map<int, std::string> imports;
  static std::map<int, int> revisions;
  if (!imports.count(finished)) {
    std::string id;
    if (base::Error err = PrepareResults(pool, finished, &id)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    // Recorded only after success, so a failed preparation is tried again at the next call.
    // Revisions 1 to finished are taken, so the first queued row gets finished + 1: 1 for the
    // empty table, 100,001 for the full one.
    imports[finished] = id;
    revisions[finished] = finished;
  }
  auto reporter = std::make_shared<EchoReporter>();
  line::ResultOutboxWorker worker(pool, reporter, base::timeutil::SystemClock());
  for (auto _ : state) {
    state.PauseTiming();
    // Queues a PENDING row for this step, off the clock. Revisions run on across repetitions: 3 x
    // 2,000 steps end at 6,000 and 106,000.
    auto queued = pool.Exec(
        Ctx(),
        "INSERT INTO line_gateway_result_outbox (id, line_gateway_import_id, gateway_rfq_id, "
        "source_hash, local_inquiry_todo_id, result_revision, state, quote_number, "
        "notification_intent, idempotency_key, status, created_at) SELECT gen_random_uuid(), "
        "i.id, i.gateway_rfq_id, i.source_hash, i.local_inquiry_todo_id, $2, 'QUOTE_READY', "
        "'Q-1', 'NONE', gen_random_uuid()::text, 'PENDING', now() FROM line_gateway_imports i "
        "WHERE i.id = $1::uuid",
        base::pg::Param::Uuid(imports[finished]), ++revisions[finished]);
    state.ResumeTiming();
    if (!queued) {
      state.SkipWithError(queued.error().Message().c_str());
      return;
    }
    if (base::Error err = worker.RunOnce(Ctx())) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}

void BM_ResultStepEmptyTable(benchmark::State& state) { ClaimStep(state, W().empty_pool, 0); }
void BM_ResultStep100kFinished(benchmark::State& state) {
  ClaimStep(state, W().pool, kFinishedResults);
}

// One iteration is already a whole import of 2,500 RFQs. Wall time is used because waiting for the
// database would not show in this process's CPU time.
BENCHMARK(BM_FirstImportThroughTheGateway)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FirstImportOnly)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CopyOfTheSameRows)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The fixed count gives both sides the same number of steps and bounds the untimed inserts that
// come with them.
BENCHMARK(BM_ResultStepEmptyTable)
    ->Iterations(2000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ResultStep100kFinished)
    ->Iterations(2000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("DATABASE_URL");
  const char* empty = std::getenv("EMPTY_DATABASE_URL");
  // An unset and an empty variable are treated alike. The exit code is 0, so a run without
  // databases does not count as a failure.
  if (url == nullptr || empty == nullptr || !*url || !*empty) {
    std::printf(
        "line_sync_bench: needs DATABASE_URL and EMPTY_DATABASE_URL; run bench/line_sync.sh\n");
    return 0;
  }
  auto pool = base::pg::Pool::Open(Ctx(), url);
  auto empty_pool = base::pg::Pool::Open(Ctx(), empty);
  auto ca = vtest::TestCA::Create();
  if (!pool || !empty_pool || !ca) {
    std::fprintf(stderr, "line_sync_bench: cannot open the databases or make the CA\n");
    return 1;
  }
  W().pool = *pool;
  W().empty_pool = *empty_pool;
  // The CA is moved to its lasting place before Start receives it; passing the local object and
  // moving it afterwards would leave the gateway started from an emptied one.
  W().ca = std::make_unique<vtest::TestCA>(std::move(*ca));
  auto gateway = vtest::FakeLineSyncGateway::Start(*W().ca);
  if (!gateway) return 1;
  W().gateway = std::move(*gateway);
  auto client = line::Client::New(W().gateway->base_url(), kInstallation, kCredential,
                                  W().gateway->Transport());
  if (!client) return 1;
  W().client = *client;

  bench::RatioReporter reporter;
  if (!reporter.RunBenchmarks(argc, argv)) return 1;
  // Both sides handle 2,500 RFQs in an iteration, so the ratio of their times is also the ratio
  // per RFQ.
  bench::RatioReporter::PrintAtMost("first import of 2,500 RFQs x 20 messages / COPY",
                                    reporter.Seconds("BM_FirstImportThroughTheGateway"),
                                    reporter.Seconds("BM_CopyOfTheSameRows"), 5.0);
  bench::RatioReporter::PrintAtMost("  of which the import alone (no gateway) / COPY",
                                    reporter.Seconds("BM_FirstImportOnly"),
                                    reporter.Seconds("BM_CopyOfTheSameRows"), 5.0);
  bench::RatioReporter::PrintAtMost("result outbox step, 100,000 finished rows / empty table",
                                    reporter.Seconds("BM_ResultStep100kFinished"),
                                    reporter.Seconds("BM_ResultStepEmptyTable"), 1.5);
  // The ratios are there to be read: a missed aim does not change the exit code.
  return 0;
}
