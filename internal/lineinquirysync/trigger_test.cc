// The signed trigger route, its queue and the worker against the real database.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/http/httptest.h"
#include "base/pg/param.h"
#include "internal/lineinquirysync/line_testing.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/b2b/gateway/b2bgateway.h"
#include "tests/database/test_database.h"

namespace lineinquirysync {
namespace {

using base::pg::Param;

const std::string kTriggerCredential =
    std::string(CredentialPrefix()) + "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
const std::string kTriggerInstallation = "6f1d3c52-8a4b-4e0f-9c7d-2b5a1e9f0c31";
const std::string kTriggerHost = "line-co.example";

// A test changes bound or installation between calls, and the next request sees the new binding.
// organization_id is new on each Load, so no expectation may depend on it.
class TriggerBindings : public platform::companyconnection::BindingLoader {
 public:
  base::Result<platform::companyconnection::CompanyBinding> Load(const base::Context&) override {
    if (!bound) return base::Fail(platform::companyconnection::ErrCompanyBindingNotFound);
    return platform::companyconnection::CompanyBinding{
        .installation_id = installation,
        .organization_id = base::uuid::NewV4().ToString(),
        .organization_name = "Co",
        .hostname = kTriggerHost,
        .stage = "ACTIVE"};
  }
  bool bound = true;
  std::string installation = kTriggerInstallation;
};

class TriggerCredential : public CredentialStore {
 public:
  base::Result<std::string> Read(const base::Context&) override {
    if (value.empty()) return base::Fail(ErrCredentialUnavailable);
    return value;
  }
  base::Error Replace(const base::Context&, std::string_view) override { return {}; }
  base::Error Delete(const base::Context&) override { return {}; }
  std::string value = kTriggerCredential;
};

// The defaults describe a call that is accepted with 202; a case changes the fields it is about.
// Call fills in an empty issued with the clock's current time.
struct SignedCall {
  std::string installation = kTriggerInstallation;
  std::string dispatch = "0b6c1f2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e";
  std::string issued;
  std::string signature;  // empty: the right one
  std::string body;
  std::string host = kTriggerHost;
  std::string target = "/api/v1/line-sync/trigger";
  std::string sign_path = "/api/v1/line-sync/trigger";
  bool repeat_dispatch_header = false;
  bool unknown_length = false;
  bool omit_issued = false;
};

class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    queue_ = std::make_shared<PostgresTriggerQueue>(db_->pool(), clock_.AsClock());
    handler_ = NewTriggerHandler(bindings_, credentials_, queue_, clock_.AsClock());
  }
  std::string Now(int offset = 0) { return std::to_string(clock_.Now().UnixSeconds() + offset); }

  base::http::ResponseRecorder Call(SignedCall c) {
    if (c.issued.empty()) c.issued = Now();
    // issued has to be settled first because the signature covers it. The signed text is taken
    // from c, so an odd id or time is signed exactly as it is sent.
    if (c.signature.empty()) {
      c.signature = platform::b2b::gateway::TriggerSignature(kTriggerCredential, c.sign_path,
                                                             c.installation, c.dispatch, c.issued);
    }
    base::http::TestRequest req = base::http::NewRequest("POST", c.target, c.body);
    if (c.body.empty()) {
      req.owned_body = std::make_shared<base::http::StringBodyReader>("");
      req.body = req.owned_body.get();
    }
    if (c.unknown_length) req.content_length = -1;
    req.host = c.host;
    req.header.Set("X-Velmaris-Installation-Id", c.installation);
    req.header.Set("X-Velmaris-Dispatch-Id", c.dispatch);
    // Add puts a second copy of the same value next to the one from Set, so the refusal is for the
    // repetition and not for a mismatch.
    if (c.repeat_dispatch_header) req.header.Add("X-Velmaris-Dispatch-Id", c.dispatch);
    if (!c.omit_issued) req.header.Set("X-Velmaris-Issued-At", c.issued);
    req.header.Set("X-Velmaris-Signature", c.signature);
    base::http::ResponseRecorder rec;
    handler_(rec, req);
    return rec;
  }
  // Condenses a queue row into state/attempts/error/due time, such as
  // PENDING/1/LINE_SYNC_UNAVAILABLE/ followed by the epoch second. COALESCE is needed because in
  // SQL joining a NULL with || makes the whole text NULL.
  std::string Row(const std::string& dispatch) {
    auto row = db_->pool().QueryRow(
        ctx_,
        "SELECT state || '/' || attempt_count || '/' || COALESCE(last_error_code, '-') || '/' || "
        "extract(epoch FROM next_attempt_at)::bigint FROM line_sync_trigger_queue WHERE "
        "dispatch_id = $1",
        Param::Uuid(dispatch));
    if (!row) return "<none>";
    return row->Get<std::string>(0).value_or("<error>");
  }

  const base::Context ctx_ = base::Context::Background();
  // The step of zero keeps time still between reads; it moves only when a test calls Advance.
  // Handler, queue and worker share this clock, so a boundary such as 300 s against 301 s is
  // exact.
  base::timeutil::SteppingClock clock_{testing::At(100), std::chrono::seconds(0)};
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<TriggerBindings> bindings_ = std::make_shared<TriggerBindings>();
  std::shared_ptr<TriggerCredential> credentials_ = std::make_shared<TriggerCredential>();
  std::shared_ptr<PostgresTriggerQueue> queue_;
  base::http::Handler handler_;
};

TEST_F(TriggerTest, SignedCalls) {
  struct Case {
    std::string name;
    SignedCall call;
    int status;
    std::string code;  // empty: accepted
    bool unbound = false;
  };
  // The right signature with one base64 padding character added: the text has to match, not just
  // the bytes it would decode to. Signing here, ahead of Call, works because the clock stands
  // still and both read the same second.
  SignedCall padded;
  padded.signature =
      platform::b2b::gateway::TriggerSignature(kTriggerCredential, padded.sign_path,
                                               padded.installation, padded.dispatch, Now()) +
      "=";
  SignedCall unprefixed;
  unprefixed.signature =
      platform::b2b::gateway::TriggerSignature(kTriggerCredential, unprefixed.sign_path,
                                               unprefixed.installation, unprefixed.dispatch, Now())
          .substr(3);
  // Call signs the altered ids and times as sent, so the upper-case, braced, plus-sign and
  // leading-zero cases carry a matching signature and are refused for their spelling. The time
  // window includes its ends: 300 s either way gives 202, 301 s gives 401. The other host differs
  // from the bound one only in letter case and still gives 404.
  const Case cases[] = {
      {"with a body", {.body = "x"}, 400, "INVALID_REQUEST"},
      {"unknown length", {.unknown_length = true}, 400, "INVALID_REQUEST"},
      {"repeated header", {.repeat_dispatch_header = true}, 400, "INVALID_REQUEST"},
      {"missing header", {.omit_issued = true}, 400, "INVALID_REQUEST"},
      {"signed by another key", {.signature = "v1=AAAA"}, 401, "INVALID_SIGNATURE"},
      {"upper-case id",
       {.dispatch = "0B6C1F2E-3D4A-4B5C-8D9E-0F1A2B3C4D5E"},
       401,
       "INVALID_SIGNATURE"},
      {"braced id",
       {.dispatch = "{0b6c1f2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e}"},
       401,
       "INVALID_SIGNATURE"},
      {"plus sign", {.issued = "+" + Now()}, 401, "INVALID_SIGNATURE"},
      {"leading zero", {.issued = "0" + Now()}, 401, "INVALID_SIGNATURE"},
      {"301 s early", {.issued = Now(-301)}, 401, "INVALID_SIGNATURE"},
      {"301 s late", {.issued = Now(301)}, 401, "INVALID_SIGNATURE"},
      {"300 s late", {.issued = Now(300)}, 202, ""},
      {"300 s early", {.issued = Now(-300)}, 202, ""},
      {"other host", {.host = "LINE-co.example"}, 404, "NOT_FOUND"},
      {"other installation",
       {.installation = "7f1d3c52-8a4b-4e0f-9c7d-2b5a1e9f0c31"},
       404,
       "NOT_FOUND"},
      {"not bound", {}, 404, "NOT_FOUND", true},
      {"query", {.target = "/api/v1/line-sync/trigger?x"}, 404, "NOT_FOUND"},
      {"signed over another path",
       {.sign_path = "/api/v1/b2b-gateway/trigger"},
       401,
       "INVALID_SIGNATURE"},
      {"padded mac", padded, 401, "INVALID_SIGNATURE"},
      {"no v1= prefix", unprefixed, 401, "INVALID_SIGNATURE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one dispatch id by default, so a row left by an accepted case would make a
    // later refusal look as if it had been queued.
    ASSERT_TRUE(db_->pool().Exec(ctx_, "DELETE FROM line_sync_trigger_queue"));
    bindings_->bound = !c.unbound;
    auto rec = Call(c.call);
    EXPECT_EQ(rec.code(), c.status);
    if (c.code.empty()) {
      EXPECT_EQ(rec.body(), "{\"data\":{\"state\":\"ACCEPTED\"}}\n");
      EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
      EXPECT_EQ(Row(c.call.dispatch).substr(0, 10), "PENDING/0/");
    } else {
      EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
      EXPECT_EQ(Row(c.call.dispatch), "<none>");
    }
  }
}

TEST_F(TriggerTest, ARepeatLeavesTheRowAndAnotherInstallationConflicts) {
  SignedCall call;
  ASSERT_EQ(Call(call).code(), 202);
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "UPDATE line_sync_trigger_queue SET state = 'COMPLETED', "
                               "completed_at = now(), attempt_count = 1"));
  // A repeat that rewrote the due time would now store a later value, and the comparison with
  // before would show it.
  clock_.Advance(std::chrono::seconds(10));
  const std::string before = Row(call.dispatch);
  EXPECT_EQ(Call(call).code(), 202);
  EXPECT_EQ(Row(call.dispatch), before);

  // The binding changes together with the call; otherwise the request would stop at 404, as in the
  // other-installation case, and never reach the stored row that belongs to the first
  // installation.
  bindings_->installation = "7f1d3c52-8a4b-4e0f-9c7d-2b5a1e9f0c31";
  call.installation = bindings_->installation;
  auto rec = Call(call);
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"DISPATCH_CONFLICT\"}}\n");
  EXPECT_EQ(Row(call.dispatch), before);
}

// A run that fails, succeeds, or starts the worker again while it runs.
class ScriptedRuns : public RunService {
 public:
  std::pair<RunSummary, base::Error> RunOnce(const base::Context& ctx) override {
    ++runs;
    if (nested) {
      // nested is cleared before the inner call so that a run started by it would not start the
      // worker again without end.
      auto inner = nested;
      nested = nullptr;
      inner_error = inner->RunOnce(ctx);
    }
    return {RunSummary{}, fail};
  }
  int runs = 0;
  base::Error fail;
  TriggerQueueWorker* nested = nullptr;
  base::Error inner_error;
};

class TriggerWorkerTest : public TriggerTest {
 protected:
  void SetUp() override {
    TriggerTest::SetUp();
    coordinator_ = std::make_shared<SyncCoordinator>(runs_);
    worker_ = std::make_shared<TriggerQueueWorker>(db_->pool(), coordinator_, clock_.AsClock());
  }
  // Queues a trigger directly, without the HTTP route, then sets how many attempts it has behind
  // it: with 4, the next failed run is the fifth and last.
  std::string Accepted(std::string dispatch, int attempts = 0) {
    EXPECT_FALSE(queue_->Accept(ctx_, clock_.Now(), *base::uuid::Parse(kTriggerInstallation),
                                *base::uuid::Parse(dispatch)));
    EXPECT_TRUE(db_->pool().Exec(
        ctx_, "UPDATE line_sync_trigger_queue SET attempt_count = $2 WHERE dispatch_id = $1",
        Param::Uuid(dispatch), attempts));
    return dispatch;
  }
  std::string Due(std::chrono::microseconds d) {
    return std::to_string((clock_.Now() + d).UnixSeconds());
  }

  std::shared_ptr<ScriptedRuns> runs_ = std::make_shared<ScriptedRuns>();
  std::shared_ptr<SyncCoordinator> coordinator_;
  std::shared_ptr<TriggerQueueWorker> worker_;
};

// The wait doubles after each failure: 1, 2, 4 and 8 minutes follow attempts 1 to 4, and the fifth
// failure ends the row. RunOnce itself returns no error for a failed run; the failure is recorded
// in the row.
TEST_F(TriggerWorkerTest, FailedRunsAreRetriedThenFail) {
  const std::string d = Accepted("1b6c1f2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e");
  runs_->fail = ErrUnavailable;
  const int delays[] = {1, 2, 4, 8};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_FALSE(worker_->RunOnce(ctx_));
    if (attempt == 5) break;
    EXPECT_EQ(Row(d), "PENDING/" + std::to_string(attempt) + "/LINE_SYNC_UNAVAILABLE/" +
                          Due(std::chrono::minutes(delays[attempt - 1])));
    const int before = runs_->runs;
    // Stops one second short of the due time, then goes the last second. After attempt 3 that is
    // 239 s, where nothing runs, and 240 s, where the next pass picks the row up: a row is due at
    // its exact second.
    clock_.Advance(std::chrono::minutes(delays[attempt - 1]) - std::chrono::seconds(1));
    ASSERT_FALSE(worker_->RunOnce(ctx_));
    EXPECT_EQ(runs_->runs, before);  // not yet due
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(Row(d).substr(0, 31), "FAILED/5/LINE_SYNC_UNAVAILABLE/");
  EXPECT_EQ(runs_->runs, 5);
}

TEST_F(TriggerWorkerTest, OutcomesOfOneStep) {
  const std::string ok = Accepted("2b6c1f2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e");
  ASSERT_FALSE(worker_->RunOnce(ctx_));
  EXPECT_EQ(Row(ok).substr(0, 14), "COMPLETED/1/-/");
  ASSERT_FALSE(worker_->RunOnce(ctx_));  // nothing due
  EXPECT_EQ(runs_->runs, 1);

  // The error is wrapped to show that the code in the row comes from the sentinel inside. Four
  // earlier attempts make this failure the fifth, which is final.
  runs_->fail = base::Wrap(ErrCredentialUnavailable, "read");
  const std::string cred = Accepted("3b6c1f2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e", 4);
  ASSERT_FALSE(worker_->RunOnce(ctx_));
  EXPECT_EQ(Row(cred).substr(0, 32), "FAILED/5/CREDENTIAL_UNAVAILABLE/");
}

TEST_F(TriggerWorkerTest, ATriggerMeetingARunIsReleasedWithItsAttemptGivenBack) {
  const std::string first = Accepted("4b6c1f2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e");
  // Makes first due a second earlier than second, so the outer pass takes first and the nested one
  // finds second.
  clock_.Advance(std::chrono::seconds(1));
  const std::string second = Accepted("5b6c1f2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e", 4);
  const std::string due_before = Row(second);
  // The run for first calls the worker again. That inner pass meets second while the coordinator
  // is busy, so it starts no run, returns no error and puts the row back. Were its attempt
  // counted, second would stand at 5 and lose its last run.
  runs_->nested = worker_.get();
  ASSERT_FALSE(worker_->RunOnce(ctx_));
  EXPECT_FALSE(runs_->inner_error) << runs_->inner_error.Message();
  EXPECT_EQ(runs_->runs, 1);
  EXPECT_EQ(Row(first).substr(0, 10), "COMPLETED/");
  EXPECT_EQ(Row(second), due_before);  // PENDING, 4 attempts, due time kept

  runs_->fail = ErrUnavailable;
  ASSERT_FALSE(worker_->RunOnce(ctx_));  // the fifth and last attempt
  EXPECT_EQ(Row(second).substr(0, 9), "FAILED/5/");
  ASSERT_FALSE(worker_->RunOnce(ctx_));
  EXPECT_EQ(runs_->runs, 2);
}

TEST_F(TriggerWorkerTest, AbandonedLeaseWithEveryAttemptUsedIsExhausted) {
  const std::string d = Accepted("6b6c1f2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e", 5);
  // Sets up a row that was claimed and never finished. lease_until comes from the test clock, not
  // from now(), since the worker judges the lease by that clock.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "UPDATE line_sync_trigger_queue SET state = 'IN_FLIGHT', "
                               "lease_token = gen_random_uuid(), lease_until = $1",
                               Param::Timestamptz(clock_.Now().UnixMicros())));
  ASSERT_FALSE(worker_->RunOnce(ctx_));
  EXPECT_EQ(Row(d).substr(0, 10), "IN_FLIGHT/");  // the lease ends only after this instant
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(worker_->RunOnce(ctx_));
  EXPECT_EQ(Row(d).substr(0, 25), "FAILED/5/RETRY_EXHAUSTED/");
  EXPECT_EQ(runs_->runs, 0);
}

TEST_F(TriggerWorkerTest, SchedulerReturnsWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The lambda takes its own copy of the context. The cancel may come before or after the
  // scheduler begins its work, and RunScheduler has to return in both cases; if it did not, get
  // would hang the test.
  std::future<void> done =
      std::async(std::launch::async, [&, c = ctx] { worker_->RunScheduler(c); });
  cancel();
  done.get();
}

}  // namespace
}  // namespace lineinquirysync
