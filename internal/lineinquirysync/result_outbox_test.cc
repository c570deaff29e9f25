// The LINE result outbox as the quote save calls it, against the real database.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/lineinquirysync/line_testing.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "internal/varnestras/save/save_testing.h"
#include "tests/database/test_database.h"
#include "tests/fakes/line_sync_gateway.h"
#include "tests/tls/test_ca.h"

namespace lineinquirysync {
namespace {

using varnestras::save::testing::SaveDatabase;

// The import and its attempt share this hash, as EnqueueResult accepts an acknowledgement only for
// the import's present hash.
const std::string kHash = "sha256:" + std::string(64, 'C');

// Uses three inquiries that differ in one respect each: an import with an acknowledged attempt, an
// import whose attempt is still open, and no import at all. Only the first may get results, and
// its results must be numbered in order.
TEST(ResultOutboxStore, QueuesNumberedResultsOfAcknowledgedImportsOnly) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  const base::uuid::Uuid acked = db.AddInquiry();
  const base::uuid::Uuid unacked = db.AddInquiry();
  const base::uuid::Uuid not_line = db.AddInquiry();
  // The third inquiry is left out on purpose, so that it has no import row.
  for (const base::uuid::Uuid& inquiry : {acked, unacked}) {
    const base::uuid::Uuid import = base::uuid::NewV4();
    db.Exec(
        "INSERT INTO line_gateway_imports (id, gateway_rfq_id, local_inquiry_todo_id, "
        "source_hash, imported_at, updated_at) VALUES ($1, $2, $3, $4, now(), now())",
        import, base::uuid::NewV4(), inquiry, kHash);
    // The CASE has no ELSE, so acked_at is NULL for the inquiry that is not acknowledged.
    db.Exec(
        "INSERT INTO line_gateway_ack_attempts (id, line_gateway_import_id, source_hash, "
        "idempotency_key, created_at, acked_at) VALUES ($1, $2, $3, $4, now(), "
        "CASE WHEN $5 THEN now() END)",
        base::uuid::NewV4(), import, kHash, base::uuid::NewV4().ToString(), inquiry == acked);
  }
  struct Case {
    std::string name;
    base::uuid::Uuid inquiry;
    std::string quote_number;
    std::string intent;
    base::Error want;  // success when empty
  };
  // The order matters for the first two cases, which must receive revisions 1 and 2. The next
  // three use bad arguments and are refused before any query; the last two pass that check and
  // fail on the import lookup.
  const Case kCases[] = {
      {"first result", acked, "Q-20270101-001", "NONE", {}},
      {"second result", acked, "Q-20270101-001", "EMAIL", {}},
      {"nil inquiry", base::uuid::Nil(), "Q-20270101-001", "NONE", ErrInvalidResultIntent},
      {"no quote number", acked, "", "NONE", ErrInvalidResultIntent},
      {"unknown intent", acked, "Q-20270101-001", "none", ErrInvalidResultIntent},
      {"attempt not acknowledged", unacked, "Q-20270101-001", "MANUAL", ErrResultSourceNotAcked},
      {"no LINE import", not_line, "Q-20270101-001", "LINE_PUSH", ErrResultSourceNotAcked},
  };
  ResultOutboxStore outbox;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has its own transaction. The first result is committed before the second is
    // queued, so the second finds revision 1 and takes 2. A refused case moves on without a
    // commit.
    auto tx = db.pool().Begin(db.ctx());
    ASSERT_TRUE(tx);
    base::Error err = outbox.EnqueueResult(db.ctx(), *tx, c.inquiry, c.quote_number, c.intent,
                                           base::Time::FromUnixSeconds(1'800'000'000));
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(tx->Commit(db.ctx()));
  }
  // Exactly two rows shows that the refused cases queued nothing for this inquiry, and the
  // conditions check the fields copied from the import.
  EXPECT_EQ(db.Count("SELECT count(*) FROM line_gateway_result_outbox o JOIN "
                     "line_gateway_imports i ON i.id = o.line_gateway_import_id WHERE "
                     "i.local_inquiry_todo_id = '" +
                     acked.ToString() +
                     "' AND o.source_hash = i.source_hash AND o.gateway_rfq_id = i.gateway_rfq_id "
                     "AND o.status = 'PENDING' AND o.state = 'QUOTE_READY'"),
            2);
  // Two distinct revisions and two distinct keys add up to 4. A key shared by both results would
  // give 3.
  EXPECT_EQ(db.Count("SELECT count(DISTINCT result_revision) + count(DISTINCT idempotency_key) "
                     "FROM line_gateway_result_outbox WHERE result_revision IN (1, 2)"),
            4);
}

}  // namespace
}  // namespace lineinquirysync

namespace lineinquirysync {
namespace {

TEST(ResultRetryDelay, DoublesFromAMinuteToThirtyTwoThenWaitsAnHour) {
  // Index 0 holds the wait after attempt 1. The value 32 is the last doubling and the first above
  // 30 minutes; from attempt 7 on the wait stays at 60.
  const int kMinutes[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int attempt = 1; attempt <= 9; ++attempt) {
    EXPECT_EQ(resultRetryDelay(attempt), std::chrono::minutes(kMinutes[attempt - 1])) << attempt;
  }
}

// Reports through a function the test gives, so that a test can act while a report is out.
class ScriptedReporter : public ResultReporter {
 public:
  explicit ScriptedReporter(
      std::function<base::Result<ResultResponse>(const ResultRequest&)> answer)
      : answer_(std::move(answer)) {}
  base::Result<ResultResponse> ReportResult(const base::Context&, std::string_view,
                                            std::string_view,
                                            const ResultRequest& req) const override {
    // Only the request reaches the function; the context, RFQ id and idempotency key are ignored.
    // The function runs inside RunOnce, after the claim and before the outcome is recorded.
    return answer_(req);
  }

 private:
  std::function<base::Result<ResultResponse>(const ResultRequest&)> answer_;
};

// Gives each test a database with one imported inquiry, and a real client that talks to a fake
// gateway. Tests add outbox rows with AddResult, run a worker at the fixed time run_at_, and read
// the row back in compact form with State.
class ResultWorkerTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the gateway needs the CA, the client needs the running
  // gateway's address and transport, and the import needs the database.
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto gateway = vtest::FakeLineSyncGateway::Start(*ca_);
    ASSERT_TRUE(gateway);
    gateway_ = std::move(*gateway);
    auto client =
        Client::New(gateway_->base_url(), "3f1c2b7a-8d4e-4f6a-9b0c-1d2e3f4a5b6c",
                    "vmlsAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", gateway_->Transport());
    ASSERT_TRUE(client);
    client_ = *client;
    // Creates the import that AddResult copies from; its ids and hash are kept in import_ for
    // building gateway answers.
    Importer importer(db_->pool(), clock_.AsClock());
    auto imported = importer.Import(ctx_, testing::NewRFQ({testing::Text("hello", 1)}));
    ASSERT_TRUE(imported) << imported.error().Message();
    import_ = *imported;
  }

  // A due row of the import, numbered revision, after attempts earlier tries.
  base::uuid::Uuid AddResult(int revision, int attempts = 0,
                             const std::string& quote_number = "Q-20270101-001",
                             base::Time due = testing::At(0)) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    // The SELECT has no WHERE clause and relies on there being a single import; a second one would
    // insert the same id twice. Earlier attempts decide the status, so 0 gives PENDING and 2 gives
    // RETRY, and due serves as both the creation time and the next attempt time.
    auto added = db_->pool().Exec(
        ctx_,
        "INSERT INTO line_gateway_result_outbox (id, line_gateway_import_id, gateway_rfq_id, "
        "source_hash, local_inquiry_todo_id, result_revision, state, quote_number, "
        "notification_intent, idempotency_key, status, created_at, attempt_count, "
        "next_attempt_at) SELECT $1, i.id, i.gateway_rfq_id, i.source_hash, "
        "i.local_inquiry_todo_id, $2, 'QUOTE_READY', $3, 'LINE_PUSH', $4, "
        "CASE WHEN $5 > 0 THEN 'RETRY' ELSE 'PENDING' END, $6, $5, $6 FROM line_gateway_imports i",
        base::pg::Param::Uuid(id.ToString()), revision, quote_number,
        base::uuid::NewV4().ToString(), attempts, base::pg::Param::Timestamptz(due.UnixMicros()));
    EXPECT_TRUE(added) << added.error().Message();
    return id;
  }

  // Joins the outcome columns into one string, so a case can state its whole expectation at once.
  // The order is status, error code, attempts, seconds from run_at_ to the next attempt, whether
  // the lease is cleared, delivery state, delivery revision and report time. Nullable columns are
  // replaced by "-", because one NULL would make the whole string NULL. R stands where the next
  // attempt time equals the report time.
  std::string State(const base::uuid::Uuid& id) {
    auto row = db_->pool().QueryRow(
        ctx_,
        "SELECT status || '|' || COALESCE(last_error_code, '-') || '|' || attempt_count || '|' "
        "|| CASE WHEN next_attempt_at = reported_at THEN 'R' ELSE extract(epoch FROM "
        "next_attempt_at - $2::timestamptz)::bigint::text END || '|' || "
        "(lease_token IS NULL AND lease_until IS NULL) || '|' || COALESCE(delivery_state, '-') "
        "|| '|' || COALESCE(delivery_revision::text, '-') || '|' || "
        "COALESCE(to_char(reported_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), '-') "
        "FROM line_gateway_result_outbox WHERE id = $1",
        base::pg::Param::Uuid(id.ToString()), base::pg::Param::Timestamptz(run_at_.UnixMicros()));
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::string>(0).value_or("") : "";
  }

  // Without a reporter the real client is used, so the report goes through the fake gateway. The
  // clock is fixed, which makes retry times exact to the second.
  ResultOutboxWorker Worker(std::shared_ptr<const ResultReporter> reporter = nullptr) {
    return ResultOutboxWorker(db_->pool(), reporter ? reporter : client_,
                              base::timeutil::FixedClock(run_at_));
  }

  const base::Context ctx_ = base::Context::Background();
  base::timeutil::SteppingClock clock_{testing::At(0)};
  const base::Time run_at_ = testing::At(1000);
  // Members are destroyed in reverse order, so the client and the gateway go before the CA and the
  // database they were set up with.
  std::unique_ptr<vtest::TestDatabase> db_;
  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<vtest::FakeLineSyncGateway> gateway_;
  std::shared_ptr<Client> client_;
  ImportResult import_;
};

// Runs one row per case through a worker and compares the complete stored state. All cases share
// one import and one gateway, so each has to undo what the case before it left behind.
TEST_F(ResultWorkerTest, RecordsEachOutcomeOfTheReport) {
  const std::string route =
      "POST /api/line-sync/v1/rfqs/" + import_.GatewayRFQID.ToString() + "/result";
  using Program = std::function<void(vtest::FakeLineSyncGateway&, int revision)>;
  // The returned function copies status and code, because it runs after the call to refuse has
  // ended.
  const auto refuse = [&](int status, std::string code) -> Program {
    return [=](vtest::FakeLineSyncGateway& g, int) { g.Refuse(route, status, code); };
  };
  struct Case {
    std::string name;
    int attempts_before;
    Program program;
    std::string quote_number;
    std::string want;  // status|code|attempts|seconds after the run (R: at reported_at)|…
  };
  // The claim adds one to attempts_before, so 2 becomes attempt 3 and waits 60 * 2 * 2 = 240
  // seconds, while 6 becomes attempt 7 and waits 3600. The 503 is retried despite its listed code,
  // since the status is looked at first. The padded quote number ends as INVALID_REQUEST, and its
  // attempt is counted all the same.
  const Case kCases[] = {
      {"429 on attempt 3", 2, refuse(429, "RATE_LIMITED"), "Q-1",
       "RETRY|RATE_LIMITED|3|240|true|-|-|-"},
      {"429 on attempt 7", 6, refuse(429, "RATE_LIMITED"), "Q-1",
       "RETRY|RATE_LIMITED|7|3600|true|-|-|-"},
      {"404 not found", 0, refuse(404, "RFQ_NOT_FOUND"), "Q-1",
       "FAILED|RFQ_NOT_FOUND|1|0|true|-|-|-"},
      {"400 unlisted", 0, refuse(400, "SOMETHING_NEW"), "Q-1",
       "FAILED|GATEWAY_ERROR|1|0|true|-|-|-"},
      {"503 validation", 0, refuse(503, "VALIDATION_ERROR"), "Q-1",
       "RETRY|SERVICE_UNAVAILABLE|1|60|true|-|-|-"},
      {"409 stale", 5, refuse(409, "RFQ_SOURCE_STALE"), "Q-1",
       "FAILED|RFQ_SOURCE_STALE|6|0|true|-|-|-"},
      {"502 page", 0,
       [&](vtest::FakeLineSyncGateway& g, int) {
         // A plain text page is not an error the client can read as the gateway's own. It
         // therefore ends as MALFORMED_RESPONSE and is not retried, unlike the 503 above.
         g.Program(route, {502, "bad gateway", "text/plain"});
       },
       "Q-1", "FAILED|MALFORMED_RESPONSE|1|0|true|-|-|-"},
      {"mismatching echo", 0,
       [&](vtest::FakeLineSyncGateway& g, int revision) {
         // Everything in this answer echoes the row except the quote number, Q-OTHER instead of
         // Q-1, so that difference alone makes Matches return false.
         g.Program(route, {200, R"({"data":{"rfqId":")" + import_.GatewayRFQID.ToString() +
                                    R"(","sourceHash":")" + import_.SourceHash +
                                    R"(","localInquiryId":")" + import_.LocalInquiryID.ToString() +
                                    R"(","resultRevision":)" + std::to_string(revision) +
                                    R"(,"state":"QUOTE_READY","quoteNumber":"Q-OTHER",)"
                                    R"("notificationIntent":"LINE_PUSH","deliveryIntent":null,)"
                                    R"("reportedAt":"2027-01-02T03:04:05Z"}})"});
       },
       "Q-1", "FAILED|MALFORMED_RESPONSE|1|0|true|-|-|-"},
      {"padded quote number", 0, [](vtest::FakeLineSyncGateway&, int) {}, " Q-1 ",
       "FAILED|INVALID_REQUEST|1|0|true|-|-|-"},
      {"delivered", 0, [](vtest::FakeLineSyncGateway&, int) {}, "Q-1",
       "DELIVERED|-|1|R|true|PENDING|{rev}|2027-01-02 03:04:05"},
      {"delivered without push", 0,
       [](vtest::FakeLineSyncGateway& g, int) { g.SetResultDelivery(false); }, "Q-1",
       "DELIVERED|-|1|R|true|-|-|2027-01-02 03:04:05"},
  };
  // Rows of earlier cases stay in the table, so each case takes the next revision of the shared
  // import.
  int revision = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Programmed answers and the delivery setting belong to the shared gateway, so both are reset
    // before the case sets its own.
    gateway_->Clear(route);
    gateway_->SetResultDelivery(true);
    // The number is raised here, before the row exists, because a programmed echo must carry the
    // same revision that AddResult stores below.
    c.program(*gateway_, ++revision);
    // Each case's row is the only one due: earlier retries wait past this run.
    ASSERT_TRUE(db_->pool().Exec(ctx_,
                                 "UPDATE line_gateway_result_outbox SET next_attempt_at = "
                                 "next_attempt_at + interval '1 day' WHERE status = 'RETRY'"));
    const base::uuid::Uuid row = AddResult(revision, c.attempts_before, c.quote_number);
    ResultOutboxWorker worker = Worker();
    const base::Error run = worker.RunOnce(ctx_);
    ASSERT_FALSE(run) << run.Message();
    std::string want = c.want;
    // The revision is known only while the loop runs. "delivered" is the tenth case, so its
    // expectation ends up with "PENDING|10".
    if (size_t at = want.find("{rev}"); at != std::string::npos) {
      want.replace(at, 5, std::to_string(revision));
    }
    EXPECT_EQ(State(row), want);
  }

  // No answer at all is worth another try.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "UPDATE line_gateway_result_outbox SET next_attempt_at = "
                               "next_attempt_at + interval '1 day' WHERE status = 'RETRY'"));
  const base::uuid::Uuid offline = AddResult(++revision);
  ResultOutboxWorker unreachable = Worker(
      std::make_shared<ScriptedReporter>([](const ResultRequest&) -> base::Result<ResultResponse> {
        // This error is neither a gateway answer nor one of the two final client errors, so it
        // reaches the last line of classifyResultError and is retried after 60 seconds.
        return base::Fail(ErrUnavailable);
      }));
  ASSERT_FALSE(unreachable.RunOnce(ctx_));
  EXPECT_EQ(State(offline), "RETRY|SERVICE_UNAVAILABLE|1|60|true|-|-|-");

  // Nothing due: nothing is sent.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "UPDATE line_gateway_result_outbox SET next_attempt_at = "
                               "next_attempt_at + interval '1 day' WHERE status = 'RETRY'"));
  // Forgets the calls of the cases above, so that an empty list speaks for the idle run alone.
  gateway_->ClearCalls();
  ResultOutboxWorker idle = Worker();
  EXPECT_FALSE(idle.RunOnce(ctx_));
  EXPECT_TRUE(gateway_->calls().empty());
}

// Four rows differ in due time: 5, 10 and 20, all before the run, and one a second after it. The
// row due at 5 is locked from outside, so workers must pass over it and take 10, then 20.
TEST_F(ResultWorkerTest, ClaimsTheFirstDueRowThatNoOneHolds) {
  // The later row is inserted before the earlier one, so taking rows in insertion order would fail
  // the check on sent.
  const base::uuid::Uuid later = AddResult(1, 0, "Q-1", testing::At(20));
  const base::uuid::Uuid first = AddResult(2, 0, "Q-2", testing::At(10));
  const base::uuid::Uuid held = AddResult(3, 0, "Q-3", testing::At(5));
  const base::uuid::Uuid future = AddResult(4, 0, "Q-4", run_at_ + std::chrono::seconds(1));
  // Another worker's transaction, on a thread of its own, holds the earliest row.
  std::promise<void> locked, release;
  // The lock needs an open transaction that outlives several worker runs, so a second thread keeps
  // it until release is set.
  std::future<base::Error> other = std::async(std::launch::async, [&]() -> base::Error {
    auto tx = db_->pool().Begin(ctx_);
    if (!tx) return tx.error();
    auto held_row =
        tx->Exec(ctx_, "SELECT 1 FROM line_gateway_result_outbox WHERE id = $1 FOR UPDATE",
                 base::pg::Param::Uuid(held.ToString()));
    locked.set_value();
    // The row lock lasts as long as the transaction, so waiting here is what keeps the row held.
    release.get_future().wait();
    if (!held_row) return held_row.error();
    return tx->Rollback(ctx_);
  });
  // Workers start only once the other thread has passed its locking statement; otherwise the first
  // run could claim Q-3.
  locked.get_future().wait();
  // The holder lets go however this test ends, so that its thread can be joined.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      // Setting a promise twice throws, so the flag lets both the explicit call and the destructor
      // run.
      if (!done) p.set_value();
      done = true;
    }
    // let_go is declared after other and so is destroyed first. The future of std::async waits for
    // its thread when destroyed, and would wait forever if the release had not been given.
    ~Release() { (*this)(); }
  } let_go{release};
  std::vector<std::string> sent;
  auto reporter = std::make_shared<ScriptedReporter>(
      [&sent](const ResultRequest& r) -> base::Result<ResultResponse> {
        sent.push_back(r.QuoteNumber);
        return base::Fail(ErrUnavailable);
      });
  // There is one run more than there are free due rows. The third finds only the locked row and
  // the future one and must succeed without sending. Q-2 and Q-1 do not come back, as their
  // retries lie 60 seconds after the run.
  for (int i = 0; i < 3; ++i) {
    ResultOutboxWorker worker = Worker(reporter);
    const base::Error run = worker.RunOnce(ctx_);
    ASSERT_FALSE(run) << run.Message();
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Q-2", "Q-1"}));
  let_go();
  // Waits for the rollback to finish, so the lock is gone before the next worker looks for a row.
  ASSERT_FALSE(other.get());
  ResultOutboxWorker worker = Worker(reporter);
  ASSERT_FALSE(worker.RunOnce(ctx_));
  EXPECT_EQ(sent.back(), "Q-3");
  // Ten characters cover "PENDING|-|", the status and the missing error code; the row due a second
  // too late was not touched.
  EXPECT_EQ(State(future).substr(0, 10), "PENDING|-|");
  EXPECT_EQ(State(first).substr(0, 5), "RETRY");
  EXPECT_EQ(State(later).substr(0, 5), "RETRY");
}

// Two workers overlap on one row. The first claims it and is still reporting when its lease ends;
// the second claims it anew and delivers. The first then tries to store a retry with its old token
// and must get ErrResultOutboxLeaseLost.
TEST_F(ResultWorkerTest, AWorkerWhoseLeaseWasTakenOverLosesIt) {
  const base::uuid::Uuid row = AddResult(1);
  // Both workers read this clock, so advancing it inside the first report changes the time the
  // second one sees.
  base::timeutil::SteppingClock clock(run_at_);
  base::Error second_run;
  // While the first report is out, its lease runs out and a second worker takes the row over.
  auto slow =
      std::make_shared<ScriptedReporter>([&](const ResultRequest&) -> base::Result<ResultResponse> {
        // One second more than the 300-second lease, so the row counts as abandoned for the second
        // worker.
        clock.Advance(std::chrono::seconds(301));
        ResultOutboxWorker second(db_->pool(), client_, clock.AsClock());
        // The result is kept and checked after the first run, as this lambda can only return a
        // report result.
        second_run = second.RunOnce(ctx_);
        return base::Fail(ErrUnavailable);
      });
  ResultOutboxWorker first(db_->pool(), slow, clock.AsClock());
  EXPECT_TRUE(base::Is(first.RunOnce(ctx_), ErrResultOutboxLeaseLost));
  EXPECT_FALSE(second_run) << second_run.Message();
  auto state = db_->pool().QueryRow(
      ctx_, "SELECT status || '|' || attempt_count FROM line_gateway_result_outbox WHERE id = $1",
      base::pg::Param::Uuid(row.ToString()));
  ASSERT_TRUE(state);
  // Both claims were counted, and the first worker's failed report did not turn the delivered row
  // back into RETRY.
  EXPECT_EQ(state->Get<std::string>(0).value_or(""), "DELIVERED|2");
}

}  // namespace
}  // namespace lineinquirysync
