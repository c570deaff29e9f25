// The answer outbox against the real database: job creation, generation through a scripted
// model and a stub retrieval, delivery through a stub gateway, leases and attempt limits.
#include "internal/lineinquirysync/answer_outbox.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/pg/param.h"
#include "internal/lineinquirysync/answer_testing.h"
#include "internal/lineinquirysync/answer_validation.h"
#include "internal/lineinquirysync/line_testing.h"
#include "internal/lineinquirysync/price_blind.h"
#include "tests/database/test_database.h"

namespace lineinquirysync {
namespace {

using base::pg::Param;
using testing::NewRFQ;
using testing::Text;

// Hands out the retrieval the test set, sealed for the intent it is asked about.
class StubRetrieval : public RetrievalSelector {
 public:
  // Seals the snapshot to the intent it is handed: the intent hash and conversation hash are taken
  // from that intent, so one stub fits whatever the scripted model replied. Tenant and intent are
  // recorded first, which lets a test see how many selections a job needed.
  base::Result<llmharness::RetrievalSnapshot> Select(const base::Context&,
                                                     const std::string& tenant,
                                                     const llmharness::QueryIntent& intent,
                                                     const smartvarnestra::AIContext&) override {
    std::lock_guard lock(mu);
    tenants.push_back(tenant);
    intents.push_back(intent);
    llmharness::RetrievalSnapshot s;
    s.retrieval_snapshot_id = base::uuid::NewV4().ToString();
    s.contract_version = std::string(llmharness::kRetrievalSnapshotContract);
    s.retrieval_generation = 1;
    s.query_intent_hash = llmharness::QueryIntentHash(intent).value_or("");
    s.source_conversation_hash = intent.conversation_hash;
    s.created_at = testing::At(50);
    s.created_by_job_id = base::uuid::NewV4().ToString();
    s.index_version = "index-v1";
    s.ranking_policy_version = "ranking-v1";
    s.embedding_model_id = "model-1";
    s.lexical_policy_id = "lexical-v1";
    // The price source is ranked first on purpose. The worker has to drop it by its kind, so a
    // stored snapshot ends up with one of these two sources, ref-1.
    s.sources = std::vector<llmharness::RetrievalSource>{Source("price-1", "PRICE_UNIT", 1),
                                                         Source("ref-1", "ITEM_REFERENCE", 2)};
    return s;
  }
  // Both sources carry the same text with a price in it. A source that survives the filter
  // therefore still shows whether its text was redacted.
  static llmharness::RetrievalSource Source(std::string id, std::string kind, int rank) {
    llmharness::RetrievalSource s;
    s.citation_id = std::move(id);
    s.source_kind = std::move(kind);
    s.source_id = base::uuid::NewV4().ToString();
    s.source_revision = 1;
    s.label = "防水塗料";
    s.text = "耐候，每坪 NT$ 800";
    s.acl_scope = "COMPANY";
    s.access_labels = {"COMPANY"};
    s.published_at = testing::At(1);
    s.retrieval.final_score = 0.5;
    s.retrieval.rank = rank;
    return s;
  }
  // Guards the two recordings below while Select appends to them; the tests read them after
  // RunOnce has returned.
  std::mutex mu;
  std::vector<std::string> tenants;
  std::vector<llmharness::QueryIntent> intents;
};

// Answers every report as programmed: the echo of the request, or an error.
class StubAnswerGateway : public SyncClient {
 public:
  // Ack, ReportResult and List fail with ErrUnavailable because delivery needs none of them. A
  // worker that called one would get an error instead of a plausible answer.
  base::Result<AckResponse> Ack(const base::Context&, std::string_view, const AckRequest&,
                                std::string_view) const override {
    return base::Fail(ErrUnavailable);
  }
  base::Result<ResultResponse> ReportResult(const base::Context&, std::string_view,
                                            std::string_view, const ResultRequest&) const override {
    return base::Fail(ErrUnavailable);
  }
  base::Result<Page> List(const base::Context&, std::optional<std::string>, int) const override {
    return base::Fail(ErrUnavailable);
  }
  // Records the request and key before it decides the outcome, so failed reports are recorded too.
  // An empty requests list therefore proves that the worker did not reach the gateway at all.
  base::Result<AnswerResponse> ReportAnswer(const base::Context&, std::string_view rfq_id,
                                            std::string_view key,
                                            const AnswerRequest& req) const override {
    std::lock_guard lock(mu);
    requests.push_back(req);
    keys.emplace_back(key);
    if (fail) return base::Fail(fail);
    // Source hash, inquiry, revision and decision are copied from the request, because the worker
    // checks the response against what it sent and refuses one that does not match.
    AnswerResponse r{.RFQID = std::string(rfq_id),
                     .SourceHash = req.SourceHash,
                     .LocalInquiryID = req.LocalInquiryID,
                     .AnswerRevision = req.AnswerRevision,
                     .Decision = req.Decision,
                     .Delivery = {"INQUIRY_ANSWER_PUSH", "PENDING", req.AnswerRevision},
                     .ReportedAt = testing::At(300)};
    // Breaks the echo in one field: a request for revision 1 is answered as revision 2.
    if (wrong_revision) r.AnswerRevision += 1;
    return r;
  }
  // Mutable because SyncClient declares its calls const and the worker holds the gateway as a
  // pointer to const, yet the stub has to record.
  mutable std::mutex mu;
  mutable std::vector<AnswerRequest> requests;
  mutable std::vector<std::string> keys;
  // An empty error means success. Tests set this and wrong_revision between runs, and both stay in
  // force until they are set again.
  base::Error fail;
  bool wrong_revision = false;
};

class AnswerOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests count rows over whole tables, so they depend on a database without jobs left by
    // another test.
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    importer_ = std::make_shared<Importer>(db_->pool(), clock_.AsClock());
    model_ = std::make_shared<testing::ScriptedModel>();
    // The model factory reads model_ through the fixture at each call. Knowledge is left null,
    // which the worker takes as an empty knowledge context and not as a failure.
    worker_ = std::make_shared<AnswerWorker>(AnswerWorkerDeps{
        .pool = db_->pool(),
        .reporter = gateway_,
        .models = [this](const base::Context&)
            -> base::Result<std::shared_ptr<platform::ai::ModelClient>> { return model_; },
        .knowledge = nullptr,
        .retrieval = retrieval_,
        .clock = clock_.AsClock(),
    });
  }

  // An imported, acknowledged and therefore answer-eligible RFQ.
  ImportResult EligibleImport(const RFQ& rfq) {
    auto r = importer_->Import(ctx_, rfq);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    // A base::Error is true when it holds an error, while a Result is true on success.
    // EXPECT_FALSE here and EXPECT_TRUE on the import above thus both mean that the call worked.
    EXPECT_FALSE(importer_->MarkAcked(ctx_, r->GatewayRFQID, r->LocalInquiryID, r->SourceHash,
                                      r->AckIdempotencyKey, clock_.Now()));
    // MarkAcked updates the database, not this copy made before the acknowledgement. Enqueue also
    // looks at the flags of the result, so they are set by hand to match the row.
    r->Acked = true;
    r->AnswerEligible = true;
    return *r;
  }

  std::string Column(const std::string& column, const ImportResult& r) {
    auto row = db_->pool().QueryRow(ctx_,
                                    "SELECT COALESCE((" + column +
                                        ")::text, '<null>') FROM line_gateway_answer_outbox "
                                        "WHERE local_inquiry_todo_id = $1 ORDER BY answer_revision "
                                        "DESC LIMIT 1",
                                    Param::Uuid(r.LocalInquiryID.ToString()));
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::string>(0).value_or("<error>") : "<none>";
  }
  // A failed query gives -1, which no row count can equal, so it cannot pass as an empty table.
  std::int64_t Count(const std::string& sql) {
    auto row = db_->pool().QueryRow(ctx_, sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

  // Builds a scripted intent whose conversation hash matches the one the worker computes. Call it
  // after the import, since the messages are read back from the import tables.
  std::string IntentReply(const ImportResult& r) {
    // The conversation hash the worker will ask about; computed as the worker does.
    auto timeline = std::vector<llmharness::Message>{};
    // Order matters because the hash covers the sequence of messages. The message id breaks ties
    // between messages received at the same time.
    auto rows = db_->pool().Query(
        ctx_,
        "SELECT m.message_text FROM line_gateway_import_messages m JOIN line_gateway_imports i "
        "ON i.id = m.line_gateway_import_id WHERE i.local_inquiry_todo_id = $1 AND "
        "m.message_kind = 'TEXT' ORDER BY m.received_at, m.gateway_message_id::text",
        Param::Uuid(r.LocalInquiryID.ToString()));
    EXPECT_TRUE(rows);
    // Prices are redacted before hashing. A hash over the raw text would differ for a message such
    // as the one with NT$ 1,200, and the reply would not belong to the conversation the worker
    // asked about.
    for (const auto& row : *rows)
      timeline.push_back({"USER", redactPrices(*row.Get<std::string>(0))});
    auto conv = llmharness::NormalizeConversation(timeline);
    auto hash = llmharness::ConversationHash(*conv);
    // The budget is a price written by the model itself, not by the customer. It shows that intent
    // constraints are masked before the answer call, while a plain number such as floors passes
    // through.
    return "{\"contractVersion\":\"query-intent-v1\",\"taskType\":\"LINE_INQUIRY_ANSWER\","
           "\"locale\":\"zh-Hant-TW\",\"conversationHash\":\"" +
           *hash + "\",\"need\":\"外牆防水\",\"constraints\":{\"budget\":\"3萬元\",\"floors\":3}}";
  }

  const base::Context ctx_ = base::Context::Background();
  // With a step of zero the clock stands still between calls. Leases and retry times are reached
  // when a test calls Advance or Set, so exact boundaries can be checked.
  base::timeutil::SteppingClock clock_{testing::At(100), std::chrono::seconds(0)};
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<Importer> importer_;
  std::shared_ptr<testing::ScriptedModel> model_;
  std::shared_ptr<StubRetrieval> retrieval_ = std::make_shared<StubRetrieval>();
  std::shared_ptr<StubAnswerGateway> gateway_ = std::make_shared<StubAnswerGateway>();
  // Declared last and therefore destroyed first, ahead of the database whose pool it holds and the
  // clock it was built with.
  std::shared_ptr<AnswerWorker> worker_;
};

// Cites nothing, and its message differs from the text that is stored, so a test can tell the
// template from the model's wording.
const char kFollowUpAnswer[] =
    "{\"decision\":\"FOLLOW_UP\",\"confirmedPoints\":[],\"missingInformation\":[\"坪數\",\"樓層\"],"
    "\"message\":\"請提供資料\",\"citations\":[]}";
// Cites ref-1, the source that remains after the price source is filtered out.
const char kCitedAnswer[] =
    "{\"decision\":\"CONFIRM\",\"confirmedPoints\":[\"耐候\"],\"missingInformation\":[],"
    "\"message\":\"此塗料耐候。\",\"citations\":[\"ref-1\"]}";

// A job belongs to one source version. Repeating a version is harmless, a new version gets the
// next revision, and a result that does not match the import row is refused.
TEST_F(AnswerOutboxTest, EnqueueMakesOneJobPerSourceVersion) {
  const RFQ rfq = NewRFQ({Text("需要外牆防水", 1)}, 'A');
  const ImportResult r = EligibleImport(rfq);
  ASSERT_FALSE(worker_->Enqueue(ctx_, rfq, r));
  // The repeat reports success and adds no row, so a caller may enqueue the same import again.
  ASSERT_FALSE(worker_->Enqueue(ctx_, rfq, r));
  EXPECT_EQ(Count("SELECT count(*) FROM line_gateway_answer_outbox"), 1);
  EXPECT_EQ(Column("answer_revision", r), "1");
  EXPECT_EQ(Column("status", r), "AI_PENDING");
  EXPECT_EQ(Column("input_document->'messages'->0->>'text'", r), "需要外牆防水");

  ImportResult lower = r;
  // Same inquiry and flags, but a hash other than the imported one: the result has to name the
  // exact version held in the import row.
  lower.SourceHash = "sha256:" + std::string(64, 'a');
  EXPECT_TRUE(base::Is(worker_->Enqueue(ctx_, rfq, lower), ErrAnswerNotEligible));
  ImportResult not_eligible = r;
  // The database row is still eligible here; the cleared flag on the result is enough for a
  // refusal.
  not_eligible.AnswerEligible = false;
  EXPECT_TRUE(base::Is(worker_->Enqueue(ctx_, rfq, not_eligible), ErrAnswerNotEligible));

  RFQ next = rfq;
  // The RFQ keeps its identity and changes its hash, which makes it a new version of the same
  // inquiry and so revision 2 instead of a second revision 1.
  next.SourceHash = testing::SourceHash('B');
  next.Messages.push_back(Text("還有屋頂", 2));
  const ImportResult r2 = EligibleImport(next);
  ASSERT_FALSE(worker_->Enqueue(ctx_, next, r2));
  EXPECT_EQ(Column("answer_revision", r2), "2");
  // The older version's import row no longer matches, so it gets nothing new.
  EXPECT_TRUE(base::Is(worker_->Enqueue(ctx_, rfq, r), ErrAnswerNotEligible));

  // An import whose answer candidate is of another version gets no job either.
  RFQ third = next;
  third.SourceHash = testing::SourceHash('C');
  third.Messages.push_back(Text("還有陽台", 3));
  const ImportResult r3 = EligibleImport(third);
  // The import row itself stands at version C, and just its answer candidate is moved to D.
  // Enqueue needs both to agree with the result, so the count below stays at two.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "UPDATE line_gateway_imports SET answer_candidate_source_hash = "
                               "'sha256:' || repeat('D', 64) WHERE gateway_rfq_id = $1",
                               base::pg::Param::Uuid(r3.GatewayRFQID.ToString())));
  EXPECT_TRUE(base::Is(worker_->Enqueue(ctx_, third, r3), ErrAnswerNotEligible));
  EXPECT_EQ(Count("SELECT count(*) FROM line_gateway_answer_outbox"), 2);
}

// Reconcile receives no RFQ, so the job's input document has to be rebuilt from the stored import
// messages. The second call finds the job in place and adds nothing.
TEST_F(AnswerOutboxTest, ReconcileCreatesMissingJobsOnlyForAckedVersions) {
  const RFQ acked = NewRFQ({Text("需要外牆防水", 1)}, 'A');
  const ImportResult r = EligibleImport(acked);
  const RFQ unacked = NewRFQ({Text("只問問", 1)}, 'C');
  // Imported but not acknowledged, so it must not get a job: the count below is one, not two.
  ASSERT_TRUE(importer_->Import(ctx_, unacked));
  ASSERT_FALSE(worker_->Reconcile(ctx_));
  ASSERT_FALSE(worker_->Reconcile(ctx_));
  EXPECT_EQ(Count("SELECT count(*) FROM line_gateway_answer_outbox"), 1);
  EXPECT_EQ(Column("input_document->'messages'->0->>'text'", r), "需要外牆防水");
  EXPECT_EQ(Column("input_document->'messages'->0->>'kind'", r), "TEXT");
}

TEST_F(AnswerOutboxTest, GeneratesAPriceBlindDraftAndReusesTheIntentOnRetry) {
  const RFQ rfq = NewRFQ({Text("外牆防水 預算 NT$ 1,200，參考 Q-20250101-001", 1)}, 'A');
  const ImportResult r = EligibleImport(rfq);
  ASSERT_FALSE(worker_->Enqueue(ctx_, rfq, r));
  // The replies are used up in order. The first run takes the intent and then the timeout; the
  // second run takes the cited answer, which works only if the stored intent is reused and not
  // asked for again.
  model_->Reply(IntentReply(r));
  model_->Fail(platform::ai::ErrProviderTimeout);
  model_->Reply(kCitedAnswer);

  auto first = worker_->RunOnce(ctx_);
  ASSERT_TRUE(first) << first.error().Message();
  // A failed job is counted in the summary while RunOnce itself succeeds, so one bad job does not
  // look like a broken worker.
  EXPECT_EQ(first->Errors, 1);
  EXPECT_EQ(Column("status", r), "AI_PENDING");
  EXPECT_EQ(Column("last_error_code", r), "AI_UNAVAILABLE");
  auto early = worker_->RunOnce(ctx_);  // not due before a minute
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Errors + early->Generated, 0);

  clock_.Advance(std::chrono::minutes(1));
  auto second = worker_->RunOnce(ctx_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Generated, 1);
  EXPECT_EQ(Column("status", r), "AWAITING_REVIEW");
  EXPECT_EQ(Column("message", r), "此塗料耐候。");
  EXPECT_EQ(Column("citations", r), "[\"ref-1\"]");
  // The source text ended in NT$ 800; the stored citation keeps the wording and masks the price,
  // so the reviewer's copy is price-blind as well.
  EXPECT_EQ(Column("citation_sources->0->>'text'", r), "耐候，每坪 *");
  EXPECT_EQ(Column("jsonb_array_length(retrieval_snapshot->'sources')", r), "1");
  // The claim that timed out counts as an attempt, so the successful retry is the second one.
  EXPECT_EQ(Column("attempt_count", r), "2");

  const auto calls = model_->calls();
  ASSERT_EQ(calls.size(), 3u);  // one intent call, two answer calls
  EXPECT_EQ(calls[0].schema_name, kIntentSchemaName);
  EXPECT_EQ(calls[1].schema_name, kAnswerSchemaName);
  EXPECT_EQ(calls[2].schema_name, kAnswerSchemaName);
  // Both the price and the quotation number from the customer's message must be gone before the
  // first model call.
  const std::string sent = base::json::Write(calls[0].input);
  EXPECT_EQ(sent.find("1,200"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Q-2025"), std::string::npos) << sent;
  const std::string answer_input = base::json::Write(calls[2].input);
  EXPECT_NE(answer_input.find("\"budget\":\"*\""), std::string::npos) << answer_input;
  EXPECT_NE(answer_input.find("\"floors\":3"), std::string::npos) << answer_input;
  EXPECT_EQ(answer_input.find("price-1"), std::string::npos) << answer_input;
  EXPECT_EQ(retrieval_->tenants, std::vector<std::string>{"unbound"});  // selected once
  // One intent row after two runs confirms the reuse from the storage side; it has no
  // organization, in line with the tenant key "unbound" above.
  EXPECT_EQ(Count("SELECT count(*) FROM line_inquiry_query_intent_versions WHERE "
                  "company_organization_id IS NULL AND source_message_count = 1"),
            1);
}

TEST_F(AnswerOutboxTest, UncitedFollowUpIsStoredAsTheTemplate) {
  const RFQ rfq = NewRFQ({Text("外牆防水", 1)}, 'A');
  const ImportResult r = EligibleImport(rfq);
  ASSERT_FALSE(worker_->Enqueue(ctx_, rfq, r));
  model_->Reply(IntentReply(r));
  model_->Reply(kFollowUpAnswer);
  auto run = worker_->RunOnce(ctx_);
  ASSERT_TRUE(run) << run.error().Message();
  // The model's own message is dropped. The stored text is a fixed sentence with the missing items
  // joined into it, here the two from the scripted reply.
  EXPECT_EQ(Column("message", r), "已收到您的詢價，請補充：坪數、樓層。補充後我們會再確認需求。");
  EXPECT_EQ(Column("missing_information", r), "[\"坪數\", \"樓層\"]");
}

TEST_F(AnswerOutboxTest, RetryableGenerationFailuresEndAtTheFifthAttempt) {
  const RFQ rfq = NewRFQ({Text("外牆防水", 1)}, 'A');
  const ImportResult r = EligibleImport(rfq);
  ASSERT_FALSE(worker_->Enqueue(ctx_, rfq, r));
  // Minutes to wait after attempts one to four, doubling each time. There is no fifth entry
  // because the fifth failure is final.
  const int delays[] = {1, 2, 4, 8};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    // Each attempt fails at its first model call, the intent. One failure is scripted per attempt,
    // and the early run below must not use one up.
    model_->Fail(platform::ai::ErrModelUnavailable);
    auto run = worker_->RunOnce(ctx_);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->Errors, 1);
    if (attempt < 5) {
      EXPECT_EQ(Column("status", r), "AI_PENDING");
      // Stops one second short of the due time. After attempt 3 the clock moves 3:59, nothing is
      // claimed, and the last second makes the job due for attempt 4.
      clock_.Advance(std::chrono::minutes(delays[attempt - 1]) - std::chrono::seconds(1));
      auto early = worker_->RunOnce(ctx_);
      ASSERT_TRUE(early);
      EXPECT_EQ(early->Errors, 0);
      clock_.Advance(std::chrono::seconds(1));
    }
  }
  EXPECT_EQ(Column("status", r), "FAILED");
  // On the last attempt this code replaces the provider's own error code, which earlier attempts
  // leave on the row.
  EXPECT_EQ(Column("last_error_code", r), "LINE_ANSWER_MAX_ATTEMPTS");
  EXPECT_EQ(Column("attempt_count", r), "5");
}

TEST_F(AnswerOutboxTest, AbandonedLeasesAreClaimedAgainOrEnded) {
  const RFQ rfq = NewRFQ({Text("外牆防水", 1)}, 'A');
  const ImportResult r = EligibleImport(rfq);
  ASSERT_FALSE(worker_->Enqueue(ctx_, rfq, r));
  // Imitates a worker that died during generation. The lease runs five seconds past the clock's
  // At(100), and four attempts are already used, so one claim is left.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "UPDATE line_gateway_answer_outbox SET status = 'AI_IN_FLIGHT', "
                               "lease_token = gen_random_uuid(), lease_until = $1, "
                               "attempt_count = 4",
                               Param::Timestamptz(testing::At(105).UnixMicros())));
  model_->Fail(platform::ai::ErrProviderQuota);
  auto held = worker_->RunOnce(ctx_);  // the lease still runs
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Errors, 0);
  // Exactly the end of the lease: a lease counts as expired at lease_until, not after it.
  clock_.Set(testing::At(105));
  auto taken = worker_->RunOnce(ctx_);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(Column("attempt_count", r), "5");
  EXPECT_EQ(Column("status", r), "FAILED");  // a retryable failure at the fifth attempt

  // The same abandonment during delivery, with the count still at five from above. No claim is
  // left, so the job is ended without another send. Clearing last_error_code makes sure the code
  // checked below was written by this run.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "UPDATE line_gateway_answer_outbox SET status = 'SEND_IN_FLIGHT', "
                               "decision = 'CONFIRM', message = 'ok', last_error_code = NULL, "
                               "lease_token = gen_random_uuid(), lease_until = $1",
                               Param::Timestamptz(testing::At(105).UnixMicros())));
  auto swept = worker_->RunOnce(ctx_);
  ASSERT_TRUE(swept);
  EXPECT_EQ(Column("status", r), "FAILED");
  EXPECT_EQ(Column("last_error_code", r), "LINE_ANSWER_MAX_ATTEMPTS");
  EXPECT_TRUE(gateway_->requests.empty());
}

// Starts at the delivery step by writing the confirmed state straight into the row, so these tests
// script no model replies.
class AnswerDeliveryTest : public AnswerOutboxTest {
 protected:
  // A draft a reviewer confirmed, as the review leaves it.
  ImportResult Confirmed(const std::string& message, int attempts = 1) {
    const RFQ rfq = NewRFQ({Text("外牆防水", 1)}, 'A');
    ImportResult r = EligibleImport(rfq);
    EXPECT_FALSE(worker_->Enqueue(ctx_, rfq, r));
    // The update has no WHERE clause and changes every job in the table, so the table must hold
    // just the one enqueued above. The default of one attempt stands for the generation that made
    // the draft.
    EXPECT_TRUE(db_->pool().Exec(
        ctx_,
        "UPDATE line_gateway_answer_outbox SET status = 'SEND_PENDING', decision = 'FOLLOW_UP', "
        "message = $1, attempt_count = $2",
        message, attempts));
    return r;
  }
};

TEST_F(AnswerDeliveryTest, DeliversTheOutboundTextAndStoresIt) {
  const ImportResult r = Confirmed("第3週可到場 (AI)");
  auto run = worker_->RunOnce(ctx_);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->Succeeded, 1);
  // The draft's trailing (AI) mark is removed and the notice goes in front on its own line. The
  // row must then hold the same text that the gateway received.
  const std::string sent = std::string(kAINotice) + "\n第3週可到場";
  ASSERT_EQ(gateway_->requests.size(), 1u);
  EXPECT_EQ(gateway_->requests[0].Message, sent);
  EXPECT_EQ(gateway_->requests[0].Decision, "FOLLOW_UP");
  // The key is the one stored with the job, so a repeated send of the same job can carry the same
  // key.
  EXPECT_EQ(gateway_->keys[0], Column("idempotency_key", r));
  EXPECT_EQ(Column("status", r), "DELIVERED");
  EXPECT_EQ(Column("message", r), sent);
  EXPECT_EQ(Column("reported_at = next_attempt_at", r), "true");
  // Generation and delivery share one counter: the draft came with one attempt and the send adds
  // the second.
  EXPECT_EQ(Column("attempt_count", r), "2");
}

// One send per case, showing which failures are retried and which are final, and which code is
// kept on the row.
TEST_F(AnswerDeliveryTest, DeliveryOutcomes) {
  struct Case {
    std::string name;
    std::string message;
    base::Error fail;
    bool wrong_revision;
    std::string status, code;
  };
  // The 503 goes back to SEND_PENDING; the others end the job. Gateway errors keep their own code,
  // an error that is not from the gateway becomes ANSWER_FAILED, and the last case is stopped by
  // the content check although the gateway would accept it.
  const Case cases[] = {
      {"gateway 503", "好", NewGatewayError({503, "SERVICE_UNAVAILABLE"}), false, "SEND_PENDING",
       "SERVICE_UNAVAILABLE"},
      {"gateway stale", "好", NewGatewayError({409, "RFQ_SOURCE_STALE"}), false, "FAILED",
       "RFQ_SOURCE_STALE"},
      {"refused request", "好", ErrInvalidRequest, false, "FAILED", "ANSWER_FAILED"},
      {"answer of another revision", "好", {}, true, "FAILED", "MALFORMED_RESPONSE"},
      {"forbidden message", "保證完工", {}, false, "FAILED", "ANSWER_CONTENT_BLOCKED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the next Confirmed would also reset the previous case's job to SEND_PENDING,
    // and the single RunOnce might pick that one.
    ASSERT_TRUE(db_->pool().Exec(ctx_, "DELETE FROM line_gateway_answer_outbox"));
    gateway_->fail = c.fail;
    gateway_->wrong_revision = c.wrong_revision;
    const ImportResult r = Confirmed(c.message);
    auto run = worker_->RunOnce(ctx_);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->Errors, 1);
    EXPECT_EQ(Column("status", r), c.status);
    EXPECT_EQ(Column("last_error_code", r), c.code);
  }
}

// The limit holds for delivery too: five used attempts end a confirmed draft before it is sent,
// and the run still returns normally.
TEST_F(AnswerDeliveryTest, ConfirmedDraftWithoutAttemptsLeftIsEnded) {
  const ImportResult r = Confirmed("好", 5);
  auto run = worker_->RunOnce(ctx_);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(Column("status", r), "FAILED");
  EXPECT_EQ(Column("last_error_code", r), "LINE_ANSWER_MAX_ATTEMPTS");
  EXPECT_TRUE(gateway_->requests.empty());
}

}  // namespace
}  // namespace lineinquirysync
