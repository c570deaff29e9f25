/*
 * Tests the job service against a test database and a fake chat-completions server. One fixture
 * seeds ai_jobs and ai_usage_ledger rows directly, runs RecoverInterruptedJobs and reads the rows
 * back. The other drives whole jobs over HTTP: Configure points the stored provider settings at
 * the fake, Script sets the fake's answer, Post starts a job, and WaitIdle blocks until its
 * background task has given back the slot, after which the stored outcome can be read. An answer
 * scripted with hold keeps a job open until Release, which makes the checks on a running job
 * repeatable. The last two tests need no database: they check the schema catalogue and that the
 * handlers can be built.
 */
#include "internal/ai/inquiry_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "platform/product/identity_testing.h"
#include "tests/database/test_database.h"
#include "tests/fakes/chat_completions.h"

namespace ai {
namespace {

constexpr std::int64_t kStartMicros = 1765000000000000;  // 2025-12-06
// 800,000 seconds after kStartMicros, so a finish time written by recovery can be told apart from
// one that a row already had.
constexpr std::int64_t kNowMicros = 1765800000000000;

base::pg::Param At(std::int64_t micros) { return base::pg::Param::Timestamptz(micros); }

// Seeds rows in chosen states without running a job, because recovery works only on what an
// earlier process left in the tables.
class RecoverInterruptedJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    // The usage rows name this user as their actor, so the user is inserted before any test adds
    // one.
    user_ = base::uuid::NewV4().ToString();
    ASSERT_TRUE(db_->pool().Exec(ctx_,
                                 "INSERT INTO local_users (id, external_subject, display_name, "
                                 "local_role, created_at, updated_at) "
                                 "VALUES ($1, 'local:test', 'Tester', 'ADMIN', $2, $2)",
                                 user_, At(kStartMicros)));
  }

  // Inserts a job row as its own source: $1 fills both id and source_resource_id. A status other
  // than QUEUED or RUNNING also gets a finish time, kStartMicros, which recovery must leave as it
  // is.
  std::string InsertJob(std::string_view status) {
    const std::string id = base::uuid::NewV4().ToString();
    const bool finished = status != "QUEUED" && status != "RUNNING";
    auto inserted = db_->pool().Exec(
        ctx_,
        "INSERT INTO ai_jobs (id, task_type, status, contract_version, source_resource_type, "
        "source_resource_id, source_revision, input_snapshot_hash, request_document, "
        "created_at, finished_at, expires_at) "
        "VALUES ($1, 'INQUIRY_DECOMPOSE', $2, 'v1', 'inquiry', $1, 0, 'h', '{}', $3, $4, $3)",
        id, status, At(kStartMicros), finished ? At(kStartMicros) : base::pg::Param());
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // string. A failed insert is recorded here, and the returned id then finds no row in Read.
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return id;
  }

  // Inserts a ledger row that follows its status: PENDING has no finish time, only SUCCEEDED has
  // metadata_status REPORTED, and an empty failure_code is stored as null. The row's id also
  // serves as its logical_job_id.
  std::string InsertUsage(std::string_view status, std::string_view failure_code) {
    const std::string id = base::uuid::NewV4().ToString();
    const bool finished = status != "PENDING";
    auto inserted = db_->pool().Exec(
        ctx_,
        "INSERT INTO ai_usage_ledger (id, actor_id, logical_job_id, task_type, "
        "contract_version, provider, configured_model, status, metadata_status, failure_code, "
        "started_at, finished_at) "
        "VALUES ($1, $2, $1, 'INQUIRY_DECOMPOSE', 'v1', 'openai', 'm', $3, $4, $5, $6, $7)",
        id, user_, status, status == "SUCCEEDED" ? base::pg::Param("REPORTED") : base::pg::Param(),
        failure_code.empty() ? base::pg::Param() : base::pg::Param(failure_code), At(kStartMicros),
        finished ? At(kStartMicros) : base::pg::Param());
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return id;
  }

  // The columns that recovery may change, in one shape for both tables, whose code columns have
  // different names.
  struct State {
    std::string status;
    std::optional<std::string> code;
    std::optional<base::pg::UnixMicros> finished_at;
  };

  State Read(std::string_view table, std::string_view code_column, const std::string& id) {
    // The table and column come from the test's own fixed list below, never from input.
    const std::string sql = "SELECT status, " + std::string(code_column) + ", finished_at FROM " +
                            std::string(table) + " WHERE id = $1";
    auto row = db_->pool().QueryRow(ctx_, sql, base::pg::Param::Uuid(id));
    EXPECT_TRUE(row) << row.error().Message();
    // Without a row the empty State has an empty status and no finish time, so the caller's
    // comparisons fail as well instead of reading a missing row.
    if (!row) return {};
    return {*row->Get<std::string>(0), *row->Get<std::optional<std::string>>(1),
            *row->Get<std::optional<base::pg::UnixMicros>>(2)};
  }

  base::Context ctx_ = base::Context::Background();
  // Created anew in SetUp, so rows and altered constraints of one test do not reach the next.
  std::unique_ptr<vtest::TestDatabase> db_;
  std::string user_;
};

// Mixes open and finished rows in both tables, so that it shows both what recovery changes and
// what it must leave alone. A RUNNING job has to end as FAILED, SERVICE_RESTARTED, finished at
// kNowMicros; a SUCCEEDED one has to keep its status, its missing code and kStartMicros.
TEST_F(RecoverInterruptedJobsTest, FailsOpenJobsAndMarksPendingUsageUncertain) {
  struct JobCase {
    std::string status, want_status;
    std::optional<std::string> want_code;
    std::int64_t want_finished;
  };
  const JobCase kJobs[] = {
      {"QUEUED", "FAILED", "SERVICE_RESTARTED", kNowMicros},
      {"RUNNING", "FAILED", "SERVICE_RESTARTED", kNowMicros},
      {"SUCCEEDED", "SUCCEEDED", std::nullopt, kStartMicros},
      {"CANCELLED", "CANCELLED", std::nullopt, kStartMicros},
  };
  struct UsageCase {
    std::string status, failure_code, want_status, want_code;
    std::int64_t want_finished;
  };
  // The FAILED row already carries PROVIDER_TIMEOUT, which shows that recovery does not overwrite
  // the code of a call whose outcome is known.
  const UsageCase kUsage[] = {
      {"PENDING", "", "UNKNOWN", "RESULT_UNCERTAIN", kNowMicros},
      {"SUCCEEDED", "", "SUCCEEDED", "", kStartMicros},
      {"FAILED", "PROVIDER_TIMEOUT", "FAILED", "PROVIDER_TIMEOUT", kStartMicros},
  };
  std::vector<std::string> job_ids, usage_ids;
  for (const JobCase& c : kJobs) job_ids.push_back(InsertJob(c.status));
  for (const UsageCase& c : kUsage) usage_ids.push_back(InsertUsage(c.status, c.failure_code));

  // Recovery needs only the pool and the clock, so there is no provider configuration and no agent
  // process. The fixed clock makes the written finish time exact. The object is not owned by a
  // shared_ptr, so shared_from_this would throw on it; use it only for calls that need no shared
  // owner.
  InquiryService service(db_->pool(), db_->pool(), nullptr,
                         base::timeutil::FixedClock(base::Time::FromUnixMicros(kNowMicros)), {},
                         nullptr);
  base::Error err = service.RecoverInterruptedJobs(ctx_);
  ASSERT_FALSE(err) << err.Message();

  // The ids were collected in table order, so index i pairs a row with its expected values.
  for (size_t i = 0; i < std::size(kJobs); ++i) {
    SCOPED_TRACE("job " + kJobs[i].status);
    const State got = Read("ai_jobs", "error_code", job_ids[i]);
    EXPECT_EQ(got.status, kJobs[i].want_status);
    EXPECT_EQ(got.code, kJobs[i].want_code);
    // An empty optional never equals a value, so a finish time that is still null fails here too.
    EXPECT_EQ(got.finished_at, base::pg::UnixMicros{kJobs[i].want_finished});
  }
  for (size_t i = 0; i < std::size(kUsage); ++i) {
    SCOPED_TRACE("usage " + kUsage[i].status);
    const State got = Read("ai_usage_ledger", "failure_code", usage_ids[i]);
    EXPECT_EQ(got.status, kUsage[i].want_status);
    // The usage table writes "no code" as an empty string, so a null column is mapped to that
    // before comparing.
    EXPECT_EQ(got.code.value_or(""), kUsage[i].want_code);
    EXPECT_EQ(got.finished_at, base::pg::UnixMicros{kUsage[i].want_finished});
  }
}

// Recovery has to be one transaction: if the jobs cannot be failed, the ledger must not keep its
// UNKNOWN rows either.
TEST_F(RecoverInterruptedJobsTest, ChangesNothingWhenEitherUpdateFails) {
  const std::string job = InsertJob("RUNNING");
  const std::string usage = InsertUsage("PENDING", "");
  // A job that cannot take the failed state makes the second update fail after the first ran.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "ALTER TABLE ai_jobs ADD CONSTRAINT test_no_failed "
                               "CHECK (status <> 'FAILED') NOT VALID"));

  InquiryService service(db_->pool(), db_->pool(), nullptr,
                         base::timeutil::FixedClock(base::Time::FromUnixMicros(kNowMicros)), {},
                         nullptr);
  EXPECT_TRUE(service.RecoverInterruptedJobs(ctx_));

  EXPECT_EQ(Read("ai_jobs", "error_code", job).status, "RUNNING");
  // This is the row that proves the rollback, since its update had already run when the job update
  // was refused.
  EXPECT_EQ(Read("ai_usage_ledger", "failure_code", usage).status, "PENDING");
}

using platform::members::testing::ServedHandler;

// The defaults make a usable customer entry, so a test names only the fields that matter to it.
struct Entry {
  std::string type = "ORIGINAL_INQUIRY";
  std::string content;
  bool cancelled = false;
};

// Runs the service behind its HTTP handler, with a real database and a fake provider. SetUp leaves
// the provider unconfigured; a test that wants jobs to run calls Configure first.
class InquiryJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::product::ConfigureTestIdentity();
    // The database is built together with the fixture, before SetUp, so this is the first place
    // where its failure can stop the test.
    ASSERT_TRUE(db_.ok());
    auto fake = vtest::FakeChatCompletions::StartHTTP();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    store_ = std::make_shared<platform::ai::ProviderConfigurationStore>(db_.pool(),
                                                                        db_.clock().AsClock());
    // A share of a single connection, so that one holder is enough to make a start wait.
    history_reads_ = db_.pool().Share(1);
    service_ = NewConfiguredInquiryService(db_.pool(), history_reads_, store_,
                                           db_.clock().AsClock(), {}, nullptr);
    served_ = std::make_unique<ServedHandler>(
        NewInquiryHandler(service_),
        std::initializer_list<std::span<const std::string_view>>{kInquiryRoutes});
    user_ = db_.AddUser({});
  }
  // Release comes first: an answer still held would keep the job on the slot, and WaitIdle would
  // block until the job's time limit. Waiting then lets the background task finish before the
  // fixture's members are destroyed.
  void TearDown() override {
    fake_->Release();
    service_->WaitIdle();
  }
  // An UPDATE, so it relies on the configuration row being there already. It can run after the
  // service is built because each start takes its own snapshot of the settings.
  void Configure() {
    db_.Exec(
        "UPDATE ai_provider_configuration SET enabled = true, endpoint = $1, model = 'm', "
        "structured_text_verified_at = now()",
        fake_->origin() + "/v1");
  }
  base::uuid::Uuid AddInquiry(const std::vector<Entry>& entries) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    db_.Exec(
        "INSERT INTO inquiry_todos (id, personal_customer_snapshot, title, status, created_at, "
        "created_by, updated_at, updated_by) VALUES ($1, '{}', 'Inquiry', 'NEEDS_FOLLOW_UP', "
        "now(), $2, now(), $2)",
        id, user_);
    // Entries are numbered from 1 in list order. An empty list leaves the inquiry without entries,
    // for tests that number their own.
    for (size_t i = 0; i < entries.size(); ++i) AddEntry(id, entries[i], i + 1);
    return id;
  }
  // no sets the entry's place in the inquiry, whatever the order of the calls.
  base::uuid::Uuid AddEntry(const base::uuid::Uuid& inquiry, const Entry& e, size_t no) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    db_.Exec(
        "INSERT INTO inquiry_entries (id, inquiry_todo_id, entry_no, entry_type, content, "
        "created_at, created_by) VALUES ($1, $2, $3, $4, $5, now(), $6)",
        id, inquiry, static_cast<std::int64_t>(no), e.type, e.content, user_);
    // A cancellation is a row of its own; the entry itself stays in inquiry_entries, so the start
    // has to leave it out when it collects the entries.
    if (e.cancelled) {
      db_.Exec(
          "INSERT INTO inquiry_entry_cancellations (inquiry_entry_id, cancelled_at, "
          "cancelled_by) VALUES ($1, now(), $2)",
          id, user_);
    }
    return id;
  }
  // The answer content for one line of the first sent entry with this quantity.
  static std::string Answer(const std::string& entry, const std::string& quantity) {
    // Both arguments are pasted in without escaping, so pass only plain ids and numbers. The
    // quantity is a JSON string: "10" becomes "quantity":"10". NO_MATCH with empty candidate lists
    // means that no catalogue items are needed.
    return R"({"lines":[{"proposalId":"proposal-1","sourceEntryIds":[")" + entry +
           R"("],"name":"PVC 管","spec":null,"quantity":")" + quantity +
           R"(","unit":"支","match":{"type":"NO_MATCH","candidateItemIds":[],)"
           R"("historicalCandidateIds":[]},"missingInformation":[],"uncertainty":"低"}],)"
           R"("followUpQuestions":["何時施工？"]})";
  }
  base::http::ResponseRecorder Post(const base::uuid::Uuid& inquiry, const base::uuid::Uuid& as) {
    return served_->Do("POST", "/api/v1/inquiry-todos/" + inquiry.ToString() + "/ai-analysis", as);
  }
  // Gives a null value when the body does not parse or has no data member, so callers must check
  // the kind before reading members where that can happen.
  base::json::Value Data(const base::http::ResponseRecorder& rec) {
    auto body = base::json::Parse(rec.body());
    EXPECT_TRUE(body) << rec.body();
    return body && body->Find("data") ? *body->Find("data") : base::json::Value();
  }
  // Expects 202, which a reused job answers just like a new one; only comparing ids tells the two
  // apart. A reply without a data object gives an empty string.
  std::string JobId(const base::http::ResponseRecorder& rec) {
    EXPECT_EQ(rec.status(), 202) << rec.body();
    const base::json::Value data = Data(rec);
    return data.is_object() ? std::string(data.Find("jobId")->string_value()) : "";
  }
  std::string Rows() { return db_.Text("SELECT count(*)::text FROM ai_jobs"); }

  // Members are destroyed in reverse order, so the database, declared first, outlives the handler,
  // the service and the store that use it.
  quoteaccess::testing::QuoteAccessDatabase db_;
  std::unique_ptr<vtest::FakeChatCompletions> fake_;
  std::shared_ptr<platform::ai::ProviderConfigurationStore> store_;
  base::pg::Pool history_reads_;
  std::shared_ptr<InquiryService> service_;
  std::unique_ptr<ServedHandler> served_;
  base::uuid::Uuid user_;
};

// A start reads the quote history within the history reads' share of the pool: while others
// hold the share it waits its turn, and starts once the share is free again.
TEST_F(InquiryJobTest, AStartWaitsItsTurnOfTheHistoryReads) {
  Configure();
  const base::uuid::Uuid inquiry = AddInquiry({{.content = "PVC 管十支"}});
  fake_->Script({{.content = R"({"lines":[],"followUpQuestions":[]})"}});
  std::promise<void> give_back;
  std::promise<bool> holding;
  // Takes the share's only connection, reports whether that worked, and keeps it until give_back
  // is set. The connection goes back when the lambda ends and conn is destroyed.
  std::thread holder([&, returned = give_back.get_future()] {
    base::Result<base::pg::Conn> conn = history_reads_.Acquire(base::Context::Background());
    holding.set_value(conn.has_value());
    returned.wait();
  });
  // Waits until the holder has tried, so the start cannot get the connection first. If the holder
  // got none, held is false and the loop below is skipped; otherwise it would wait for a queue
  // that may never form.
  const bool held = holding.get_future().get();
  auto started = std::async(std::launch::async, [&] { return Post(inquiry, user_); });
  while (held && history_reads_.stats().share_waiting < 1) std::this_thread::yield();
  // With the start queued for the history reads, no job row has been inserted yet.
  EXPECT_EQ(Rows(), "0");
  give_back.set_value();
  // Joined before the fatal check below: returning from the test with a joinable thread would end
  // the whole program through std::terminate.
  holder.join();
  ASSERT_TRUE(held);
  EXPECT_FALSE(JobId(started.get()).empty());
  service_->WaitIdle();
}

TEST_F(InquiryJobTest, NotConfiguredRefusesEveryStartBeforeLookingAtTheInquiry) {
  // The inquiry id is random and matches no row, so 503 instead of an error about the inquiry
  // shows that the configuration is checked first.
  const auto rec = Post(base::uuid::NewV4(), user_);
  EXPECT_EQ(rec.status(), 503);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"AI_NOT_CONFIGURED\"}}\n");
  EXPECT_EQ(Rows(), "0");
}

// Covers the order of a start: first look for the caller's own open job, then claim the single
// slot.
TEST_F(InquiryJobTest, OneSlotReusesTheRequestersOpenJobAndRefusesOthers) {
  Configure();
  const base::uuid::Uuid other = db_.AddUser({});
  const base::uuid::Uuid inquiry = AddInquiry({{.content = "PVC 管十支"}});
  const std::string entry =
      db_.Text("SELECT id::text FROM inquiry_entries WHERE inquiry_todo_id = $1", inquiry);
  fake_->Script({{.content = Answer(entry, "10"), .hold = true}});

  const std::string job = JobId(Post(inquiry, user_));
  // A job is marked RUNNING before it calls the model, so once the request has arrived the status
  // read below is certain and the slot is taken.
  ASSERT_TRUE(fake_->AwaitRequests(1));
  EXPECT_EQ(JobId(Post(inquiry, user_)), job);
  // The actor is part of what an open job is matched on. Another user at the same inquiry
  // therefore finds no job to reuse and meets the full slot.
  const auto refused = Post(inquiry, other);
  EXPECT_EQ(refused.status(), 429);
  EXPECT_NE(refused.body().find("AI_CAPACITY_FULL"), std::string::npos);
  // The same user with a different inquiry has no open job there either, so this start is refused
  // as well.
  EXPECT_EQ(Post(AddInquiry({{.content = "水泥"}}), user_).status(), 429);
  // Four starts, one row: neither the reuse nor the two refusals left a job behind.
  EXPECT_EQ(Rows(), "1");

  // An open job reads without an error code or end; another member cannot see it.
  const base::json::Value open = Data(served_->Do("GET", "/api/v1/ai-jobs/" + job, user_));
  EXPECT_EQ(open.Find("status")->string_value(), "RUNNING");
  EXPECT_EQ(open.Find("errorCode")->string_value(), "");
  EXPECT_TRUE(open.Find("finishedAt")->is_null());
  EXPECT_EQ(served_->Do("GET", "/api/v1/ai-jobs/" + job, other).status(), 404);

  fake_->Release();
  service_->WaitIdle();
  // Read by an admin who did not start the job; the ordinary other user above got 404 for the same
  // id.
  const auto done = served_->Do("GET", "/api/v1/ai-jobs/" + job, db_.AddAdmin());
  ASSERT_EQ(done.status(), 200) << done.body();
  const base::json::Value read = Data(done);
  EXPECT_EQ(read.Find("status")->string_value(), "SUCCEEDED");
  // Both sides go through the same parser and writer, so differences in spacing do not count.
  EXPECT_EQ(base::json::Write(*read.Find("result")),
            base::json::Write(*base::json::Parse(Answer(entry, "10"))));
  // A succeeded job has an array here even if no candidate was found; a failed job has null.
  EXPECT_TRUE(read.Find("historicalCandidates")->is_array());
  EXPECT_EQ(db_.Text("SELECT ai_job_id::text FROM inquiry_current_analysis"), job);
  // A new start after the end is a new job.
  EXPECT_NE(JobId(Post(inquiry, user_)), job);
}

// The entries are added as numbers 5, 3, 2 and 1, against their order in the inquiry. The note (3)
// and the cancelled entry (2) drop out, which leaves 1 and then 5: "第四,第二".
TEST_F(InquiryJobTest, SendsOnlyUsableEntriesInOrderAndStoresWhatWasSent) {
  Configure();
  const base::uuid::Uuid inquiry = AddInquiry({});
  AddEntry(inquiry, {.type = "CUSTOMER_SUPPLEMENT", .content = "第二"}, 5);
  AddEntry(inquiry, {.type = "USER_NOTE", .content = "內部備註"}, 3);
  AddEntry(inquiry, {.content = "取消的", .cancelled = true}, 2);
  AddEntry(inquiry, {.type = "USER_CORRECTION", .content = "第四"}, 1);
  fake_->Script({{.content = R"({"lines":[],"followUpQuestions":[]})"}});
  const std::string job = JobId(Post(inquiry, user_));
  service_->WaitIdle();
  // Reads the stored request document, not the HTTP request, to show that the row records the
  // entries that were used.
  const std::string sent = db_.Text(
      "SELECT string_agg(e->>'text', ',') FROM ai_jobs, "
      "jsonb_array_elements(request_document->'sourceEntries') e");
  EXPECT_EQ(sent, "第四,第二");
  const auto requests = fake_->received();
  ASSERT_EQ(requests.size(), 1u);
  // The limit from TaskContracts for inquiry_decompose has to reach the provider's request.
  EXPECT_NE(requests[0].body.find(R"("max_tokens":8000)"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("內部備註"), std::string::npos);
  EXPECT_EQ(db_.Text("SELECT input_snapshot_hash ~ '^sha256:[0-9a-f]{64}$' FROM ai_jobs"), "t");
  EXPECT_EQ(db_.Text("SELECT status FROM ai_jobs"), "SUCCEEDED");
}

TEST_F(InquiryJobTest, ModelFailuresEndTheJobWithTheirCode) {
  Configure();
  const base::uuid::Uuid inquiry = AddInquiry({{.content = "PVC 管"}});
  const std::string entry =
      db_.Text("SELECT id::text FROM inquiry_entries WHERE inquiry_todo_id = $1", inquiry);
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  // The log goes to a temporary file while the job runs, because the detailed reason,
  // INVALID_QUANTITY, is looked for in the log line, while the job's errorCode is only the general
  // MODEL_OUTPUT_INVALID.
  base::log::Default().SetOutput(fileno(log));
  // A quantity of "0" is well-formed JSON but breaks the output rules, so the failure comes from
  // validation and not from parsing.
  fake_->Script({{.content = Answer(entry, "0")}});
  const std::string job = JobId(Post(inquiry, user_));
  service_->WaitIdle();
  // Set back to standard error once the job has ended and before the file is closed, so that no
  // later log line goes to a closed descriptor.
  base::log::Default().SetOutput(2);
  std::string logged(4096, '\0');
  std::rewind(log);
  // At most 4096 bytes are read, and the string is cut to what was there, so the search sees no
  // padding.
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  std::fclose(log);

  // An answer that fails validation is asked for again: three requests for this one job before it
  // fails.
  EXPECT_EQ(fake_->received().size(), 3u);
  EXPECT_NE(logged.find("AI inquiry job " + job +
                        " failed validation: MODEL_OUTPUT_INVALID/INVALID_QUANTITY"),
            std::string::npos)
      << logged;
  const base::json::Value read = Data(served_->Do("GET", "/api/v1/ai-jobs/" + job, user_));
  EXPECT_EQ(read.Find("status")->string_value(), "FAILED");
  EXPECT_EQ(read.Find("errorCode")->string_value(), "MODEL_OUTPUT_INVALID");
  EXPECT_TRUE(read.Find("result")->is_null());
  EXPECT_TRUE(read.Find("historicalCandidates")->is_null());
  EXPECT_FALSE(read.Find("finishedAt")->is_null());

  // A provider that does not answer within the job's time: one call, no retry.
  service_->set_job_timeout(std::chrono::milliseconds(300));
  fake_->Script({{.content = Answer(entry, "1"), .hold = true}});
  const std::string timed_out = JobId(Post(inquiry, user_));
  service_->WaitIdle();
  // The fake's count goes on from the three earlier requests, so four means that the timed-out job
  // made a single call.
  EXPECT_EQ(fake_->received().size(), 4u);
  EXPECT_EQ(db_.Text("SELECT error_code FROM ai_jobs WHERE id = $1",
                     base::uuid::Parse(timed_out).value()),
            "PROVIDER_TIMEOUT");
}

// A job belongs to the inquiry revision it started from. If the entries change meanwhile, it still
// succeeds but must not become the current analysis.
TEST_F(InquiryJobTest, AnalysisOfChangedEntriesIsNotCurrent) {
  Configure();
  const base::uuid::Uuid inquiry = AddInquiry({{.content = "PVC 管"}});
  const std::string entry =
      db_.Text("SELECT id::text FROM inquiry_entries WHERE inquiry_todo_id = $1", inquiry);
  const std::string path = "/api/v1/inquiry-todos/" + inquiry.ToString() + "/ai-analysis";
  fake_->Script({{.content = Answer(entry, "1"), .hold = true}});
  const std::string job = JobId(Post(inquiry, user_));
  // Makes sure the job has read its entries and revision before the update below changes them.
  ASSERT_TRUE(fake_->AwaitRequests(1));
  // What an entry change does, while the model is still thinking.
  db_.Exec(
      "UPDATE inquiry_todos SET entries_revision = entries_revision + 1, "
      "current_analysis_job_id = NULL WHERE id = $1",
      inquiry);
  fake_->Release();
  service_->WaitIdle();
  EXPECT_EQ(db_.Text("SELECT status FROM ai_jobs"), "SUCCEEDED");
  EXPECT_EQ(db_.Text("SELECT count(*)::text FROM inquiry_current_analysis"), "0");
  // Having no current analysis is a normal answer, 200 with null data, not a 404.
  const auto rec = served_->Do("GET", path, user_);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "{\"data\":null}\n");

  // At the current revision the requester sees the analysis, another user does not.
  fake_->Script({{.content = Answer(entry, "1")}});
  // This start reads the raised revision, so its result matches the inquiry and becomes current.
  const std::string current = JobId(Post(inquiry, user_));
  service_->WaitIdle();
  EXPECT_EQ(Data(served_->Do("GET", path, user_)).Find("id")->string_value(), current);
  // Stricter than reading a job by its id: even an admin gets null for an analysis that someone
  // else requested.
  EXPECT_TRUE(Data(served_->Do("GET", path, db_.AddAdmin())).is_null());
  // An unknown inquiry answers the same as one without an analysis, so the reply does not tell
  // whether the id exists.
  EXPECT_EQ(
      served_
          ->Do("GET", "/api/v1/inquiry-todos/" + base::uuid::NewV4().ToString() + "/ai-analysis",
               user_)
          .body(),
      "{\"data\":null}\n");
}

// The provider is left unconfigured on purpose: these reads have to give their own errors without
// it. The second and third cases differ only in the sign-in, which turns 404 into 401.
TEST_F(InquiryJobTest, RequestsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string method, target;
    bool signed_in;
    int status;
    std::string code;
  };
  const Case kCases[] = {
      {"GET", "/api/v1/ai-jobs/not-a-uuid", true, 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/ai-jobs/" + base::uuid::NewV4().ToString(), true, 404, "NOT_FOUND"},
      {"GET", "/api/v1/ai-jobs/" + base::uuid::NewV4().ToString(), false, 401, "UNAUTHENTICATED"},
      {"GET", "/api/v1/inquiry-todos/x/ai-analysis", true, 400, "INVALID_REQUEST"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto rec =
        served_->Do(c.method, c.target, c.signed_in ? std::optional(user_) : std::nullopt);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_NE(rec.body().find(c.code), std::string::npos) << rec.body();
  }
}

TEST(SchemaCatalog, ListsTheFourJobSchemasAsIndependentCopies) {
  auto first = SchemaCatalog();
  ASSERT_EQ(first.size(), 4u);
  // The names are compared by position, so the order of the catalogue is fixed along with its
  // names and versions.
  const std::string kNames[] = {"INQUIRY_DECOMPOSE/inquiry_decompose/inquiry-decompose-v3",
                                "MATERIAL_IMPACT_CANDIDATES/material_impact_candidates/"
                                "material-impact-candidates-v1",
                                "DISCOUNT_SUGGESTIONS/discount_suggestions/discount-suggestions-v1",
                                "ITEM_NUMBERING_PROPOSAL/item_numbering_proposal/"
                                "item-numbering-proposal-v1"};
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].FunctionName + "/" + first[i].SchemaName + "/" + first[i].SchemaVersion,
              kNames[i]);
    EXPECT_FALSE(first[i].RequiresImage);
    ASSERT_TRUE(first[i].Schema.is_object());
    EXPECT_EQ(first[i].Schema.Find("type")->string_value(), "object");
  }
  // Changes the first copy and then asks for a new catalogue; if the two shared the schema, the
  // new one would read "changed".
  first[0].Schema.Set("type", base::json::Value::String("changed"));
  EXPECT_EQ(SchemaCatalog()[0].Schema.Find("type")->string_value(), "object");
  EXPECT_EQ(TaskContracts().TokenLimits.at("inquiry_decompose"), 8000);
  // A task without a limit of its own has no entry at all, so code that looks one up must handle a
  // missing key.
  EXPECT_FALSE(TaskContracts().TokenLimits.contains("discount_suggestions"));
}

// No request is sent, so a null service is enough: building a handler only registers its routes
// and does not touch the service.
TEST(InquiryHandlers, RoutesRegisterWithoutConflict) {
  EXPECT_TRUE(NewInquiryHandler(nullptr));
  EXPECT_TRUE(NewMaterialHandler(nullptr));
  EXPECT_TRUE(NewDiscountHandler(nullptr));
  EXPECT_TRUE(NewItemNumberingHandler(nullptr));
}

}  // namespace
}  // namespace ai
