// The import and its acknowledgement state against the real database.
#include "internal/lineinquirysync/importer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/pg/param.h"
#include "internal/lineinquirysync/line_testing.h"
#include "tests/database/test_database.h"

namespace lineinquirysync {
namespace {

using base::pg::Param;
using testing::File;
using testing::NewRFQ;
using testing::Text;

// Answers every acknowledgement with the error programmed for its RFQ, or with success.
class StubAckClient : public AckClient {
 public:
  // Stores the call first and only then decides how to answer, so a refused acknowledgement is
  // counted in calls just like an accepted one.
  base::Result<AckResponse> Ack(const base::Context&, std::string_view rfq_id,
                                const AckRequest& req, std::string_view key) const override {
    std::lock_guard lock(mu);
    calls.push_back({std::string(rfq_id), req.LocalInquiryID, req.SourceHash, std::string(key)});
    // A default-constructed base::Error tests false and so means success. The one value in fail
    // answers every call, whatever the RFQ id.
    if (fail) return base::Fail(fail);
    // Echoes the ids and the hash of the request, so a successful answer always agrees with what
    // was sent.
    return AckResponse{.RFQID = std::string(rfq_id),
                       .SourceHash = req.SourceHash,
                       .LocalInquiryID = req.LocalInquiryID,
                       .SyncedAt = testing::At(99)};
  }
  struct Call {
    std::string rfq, inquiry, hash, key;
  };
  // Ack is const in the AckClient interface, so the lock and the record of calls have to be
  // mutable.
  mutable std::mutex mu;
  mutable std::vector<Call> calls;
  base::Error fail;
};

// Gives each test its own database and an Importer on its pool. Tests act through importer_ and
// then read the tables with SQL, so they check what was stored as well as what was returned.
class ImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    // A fatal failure in SetUp keeps the test body from running, so tests can use db_ and
    // importer_ without checking them.
    ASSERT_TRUE(db_);
    importer_ = std::make_shared<Importer>(db_->pool(), clock_.AsClock());
  }

  // Runs a query that yields one number. An empty arg means that the query takes no parameter, so
  // an empty string cannot be bound through this helper. A failed query fails the test and gives
  // -1, which no count can equal.
  std::int64_t Count(const std::string& sql, const std::string& arg = "") {
    auto row = arg.empty() ? db_->pool().QueryRow(ctx_, sql) : db_->pool().QueryRow(ctx_, sql, arg);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }
  // Reads one text value. SQL NULL comes back as "<null>", for example when string_agg finds no
  // rows or a part joined with || is null; the queries wrap nullable columns in COALESCE to avoid
  // that. The argument is passed as a string, hence the $1::uuid casts in the queries.
  std::string Text1(const std::string& sql, const std::string& arg) {
    auto row = db_->pool().QueryRow(ctx_, sql, arg);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("<null>")
               : "<error>";
  }
  // Every row the import can write, so that a test can see that a call wrote nothing.
  std::string Snapshot() {
    std::string out;
    // Row counts alone would miss an update in place, so the last two queries add up
    // entries_revision and updated_at. The time sum is in whole seconds, the same grain as the
    // step of clock_.
    for (const char* sql :
         {"SELECT count(*) FROM inquiry_todos", "SELECT count(*) FROM inquiry_entries",
          "SELECT count(*) FROM inquiry_status_events", "SELECT count(*) FROM line_gateway_imports",
          "SELECT count(*) FROM line_gateway_import_messages",
          "SELECT count(*) FROM line_gateway_import_attachments",
          "SELECT count(*) FROM line_gateway_ack_attempts",
          "SELECT COALESCE(sum(entries_revision), 0)::bigint FROM inquiry_todos",
          "SELECT COALESCE(sum(extract(epoch FROM updated_at)), 0)::bigint FROM "
          "line_gateway_imports"}) {
      // The space keeps neighbouring numbers apart; without it 1 then 12 would read the same as 11
      // then 2.
      out += std::to_string(Count(sql)) + " ";
    }
    return out;
  }

  const base::Context ctx_ = base::Context::Background();
  // Starts at At(100), apart from the message times, which the tests take from 1 to 9.
  base::timeutil::SteppingClock clock_{testing::At(100), std::chrono::seconds(1)};
  std::unique_ptr<vtest::TestDatabase> db_;
  // Declared last and so destroyed first, before the database and the clock it was built from.
  std::shared_ptr<Importer> importer_;
};

// Entries are numbered by received time and then by message id, not by list order. The list is b,
// a, a_twin; sorted it is a_twin, a, b. The file makes no entry, so a becomes entry 1, the
// original inquiry, and b becomes entry 2, a supplement.
TEST_F(ImporterTest, FirstImportCreatesTheInquiryInMessageOrder) {
  // Listed out of order; a and its twin share an instant, so the lower id comes first.
  const Message b = Text("second question", 3);
  const Message a = Text("how long for a bathroom?", 1, "10000000-0000-4000-8000-000000000002");
  const Message a_twin = File(1, "10000000-0000-4000-8000-000000000001");
  RFQ rfq = NewRFQ({b, a, a_twin});
  // The attachment is built from rfq.ID, so it can be added only once the RFQ exists.
  rfq.Attachments.push_back(testing::AttachmentOf(rfq.ID));
  auto r = importer_->Import(ctx_, rfq);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Imported);
  // All three messages count as new, but the file is left out of the text count.
  EXPECT_EQ(r->NewMessageCount, 3);
  EXPECT_EQ(r->NewTextMessageCount, 2);
  // Import prepares the acknowledgement without sending it. The version is therefore neither
  // acknowledged nor eligible yet, although its key already exists.
  EXPECT_FALSE(r->Acked);
  EXPECT_FALSE(r->AnswerEligible);
  EXPECT_FALSE(r->AckIdempotencyKey.empty());

  const std::string inquiry = r->LocalInquiryID.ToString();
  // The revision is 2 because the import wrote two entries. Both user columns hold the system
  // actor.
  EXPECT_EQ(Text1("SELECT title || '|' || status || '|' || personal_customer_snapshot::text || '|' "
                  "|| entries_revision || '|' || created_by || '|' || updated_by "
                  "FROM inquiry_todos WHERE id = $1::uuid",
                  inquiry),
            "LINE inquiry|NEEDS_FOLLOW_UP|{\"name\": \"LINE customer\"}|2|" +
                std::string(kSystemActorID) + "|" + std::string(kSystemActorID));
  EXPECT_EQ(Text1("SELECT string_agg(entry_no || ':' || entry_type || ':' || content, ' / ' "
                  "ORDER BY entry_no) FROM inquiry_entries WHERE inquiry_todo_id = $1::uuid",
                  inquiry),
            "1:ORIGINAL_INQUIRY:how long for a bathroom? / 2:CUSTOMER_SUPPLEMENT:second question");
  // The LEFT JOIN keeps messages without an entry and shows them as "-". The file comes first
  // because it shares its instant with a and has the lower id.
  EXPECT_EQ(
      Text1("SELECT string_agg(m.message_kind || '>' || COALESCE(e.entry_no::text, '-'), ' ' "
            "ORDER BY m.received_at, m.gateway_message_id) FROM line_gateway_import_messages m "
            "LEFT JOIN inquiry_entries e ON e.id = m.inquiry_entry_id JOIN line_gateway_imports i "
            "ON i.id = m.line_gateway_import_id WHERE i.local_inquiry_todo_id = $1::uuid",
            inquiry),
      "FILE>- TEXT>1 TEXT>2");
  // The first event has no previous status. The expected "->" is the "-" that stands for null
  // followed by the separator.
  EXPECT_EQ(Text1("SELECT coalesce(previous_status, '-') || '>' || new_status FROM "
                  "inquiry_status_events WHERE inquiry_todo_id = $1::uuid",
                  inquiry),
            "->NEEDS_FOLLOW_UP");
  // The version brought text, so its hash is the answer candidate at once, while
  // answer_eligible_at stays null until the acknowledgement is confirmed.
  EXPECT_EQ(Text1("SELECT answer_candidate_source_hash || '|' || answer_customer_ref || '|' || "
                  "answer_customer_ref_captured || '|' || answer_supported || '|' || "
                  "(answer_eligible_at IS NULL) FROM line_gateway_imports WHERE "
                  "local_inquiry_todo_id = $1::uuid",
                  inquiry),
            testing::SourceHash('A') + "|line-customer-1|true|true|true");
  EXPECT_EQ(Count("SELECT count(*) FROM line_gateway_import_attachments"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM line_gateway_ack_attempts WHERE idempotency_key = $1",
                  r->AckIdempotencyKey),
            1);

  // The same version again writes nothing and keeps the key.
  const std::string before = Snapshot();
  auto again = importer_->Import(ctx_, rfq);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->Imported);
  EXPECT_EQ(again->NewMessageCount, 0);
  EXPECT_EQ(again->NewTextMessageCount, 0);
  // A retry has to carry the key of the first attempt, so importing the same version must not make
  // a new one.
  EXPECT_EQ(again->AckIdempotencyKey, r->AckIdempotencyKey);
  EXPECT_EQ(again->LocalInquiryID, r->LocalInquiryID);
  EXPECT_EQ(Snapshot(), before);
}

// An inquiry needs an original entry even when no message has usable text, so the fallback text
// fills it. That entry is not linked to the files: two files give one entry and the links "FILE>-
// FILE>-".
TEST_F(ImporterTest, FileOnlyAndBlankTextsLeaveTheFileEvidenceText) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    // Both are written as the queries below print them: entries as number:type:content, links as
    // kind>entry number, with "-" for a message without an entry.
    std::string entries, links;
  };
  const Case kCases[] = {
      {"files only",
       {File(1), File(2)},
       "1:ORIGINAL_INQUIRY:LINE file evidence received",
       "FILE>- FILE>-"},
      // A blank text is no evidence: skipped whole, so "x" is the original inquiry.
      {"blank then text", {Text("   ", 1), Text("x", 2)}, "1:ORIGINAL_INQUIRY:x", "TEXT>1"},
      {"empty text and a file",
       {Text("", 1), File(2)},
       "1:ORIGINAL_INQUIRY:LINE file evidence received",
       "FILE>-"},
      // A line feed is not blank to the table: kept, linked, with the fallback for the entry.
      {"text then only line feeds",
       {Text("y", 1), Text("\n\n", 2)},
       "1:ORIGINAL_INQUIRY:y / 2:CUSTOMER_SUPPLEMENT:LINE file evidence received",
       "TEXT>1 TEXT>2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Each imports an RFQ of its own, and the queries filter by its
    // inquiry, so earlier cases do not show up.
    auto r = importer_->Import(ctx_, NewRFQ(c.messages));
    ASSERT_TRUE(r) << r.error().Message();
    const std::string inquiry = r->LocalInquiryID.ToString();
    EXPECT_EQ(Text1("SELECT string_agg(entry_no || ':' || entry_type || ':' || content, ' / ' "
                    "ORDER BY entry_no) FROM inquiry_entries WHERE inquiry_todo_id = $1::uuid",
                    inquiry),
              c.entries);
    EXPECT_EQ(Text1("SELECT string_agg(m.message_kind || '>' || COALESCE(e.entry_no::text, '-'), "
                    "' ' ORDER BY m.received_at) FROM line_gateway_import_messages m LEFT JOIN "
                    "inquiry_entries e ON e.id = m.inquiry_entry_id JOIN line_gateway_imports i ON "
                    "i.id = m.line_gateway_import_id WHERE i.local_inquiry_todo_id = $1::uuid",
                    inquiry),
              c.links);
  }
}

// A skipped blank text is sent again with every listing. It must not count as new the second time,
// or conflict with evidence that was never stored.
TEST_F(ImporterTest, BlankTextsDoNotStallLaterRuns) {
  auto client = std::make_shared<StubAckClient>();
  SyncOrchestrator run(importer_, client, clock_.AsClock());
  const RFQ rfq = NewRFQ({Text("   ", 1), Text("x", 2)});
  auto first = run.ImportAndAck(ctx_, rfq);
  ASSERT_TRUE(first) << first.error().Message();
  // Two messages were listed, but the blank one is skipped and not counted.
  EXPECT_EQ(first->Result.NewMessageCount, 1);
  EXPECT_TRUE(first->Result.Acked);
  client->fail = base::Error();
  auto second = run.ImportAndAck(ctx_, rfq);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Result.NewMessageCount, 0);
  EXPECT_TRUE(second->Result.Acked);
  // The first run confirmed this version. Acked now comes from the stored attempt, and the gateway
  // is not called again.
  EXPECT_FALSE(second->AckAttempted);
  EXPECT_EQ(Count("SELECT count(*) FROM line_gateway_import_messages"), 1);
}

// Takes one RFQ through three versions: A has a text, B adds a file, C adds a second text. The
// entries revision goes 1, 1, 2, and what depends on the entries changes only at C.
TEST_F(ImporterTest, LaterVersionsAddOnlyWhatIsNew) {
  const Message a = Text("first", 1);
  const Message f = File(2);
  // The fixed RFQ id makes the later imports land on the same inquiry.
  auto first = importer_->Import(ctx_, NewRFQ({a}, 'A', "20000000-0000-4000-8000-000000000001"));
  ASSERT_TRUE(first) << first.error().Message();
  const std::string inquiry = first->LocalInquiryID.ToString();
  const std::string rfq_id = first->GatewayRFQID.ToString();
  // An analysis of the first revision, which a supplement makes stale.
  const std::string job = base::uuid::NewV4().ToString();
  ASSERT_TRUE(db_->pool().Exec(
      ctx_,
      "INSERT INTO ai_jobs (id, task_type, status, contract_version, source_resource_type, "
      "source_resource_id, source_revision, input_snapshot_hash, request_document, created_at, "
      "finished_at, expires_at) VALUES ($1, 'INQUIRY_DECOMPOSE', 'SUCCEEDED', 'v1', 'inquiry', "
      "$2, 1, 'h', '{}', now(), now(), now())",
      Param::Uuid(job), Param::Uuid(inquiry)));
  // source_entries_revision is 1, the revision after the first text, so this analysis is current
  // until another entry is added.
  ASSERT_TRUE(db_->pool().Exec(
      ctx_,
      "INSERT INTO inquiry_current_analysis (inquiry_todo_id, ai_job_id, source_entries_revision, "
      "result_document, result_hash, updated_at) VALUES ($1, $2, 1, '{}', 'h', now())",
      Param::Uuid(inquiry), Param::Uuid(job)));

  // The listing repeats a, which is already stored unchanged, so f is the one new message.
  auto file_only = importer_->Import(ctx_, NewRFQ({a, f}, 'B', rfq_id));
  ASSERT_TRUE(file_only) << file_only.error().Message();
  EXPECT_EQ(file_only->NewMessageCount, 1);
  EXPECT_EQ(file_only->NewTextMessageCount, 0);
  EXPECT_NE(file_only->AckIdempotencyKey, first->AckIdempotencyKey);
  // The stored version moves on to B, but a version that brings only a file leaves no answer
  // candidate.
  EXPECT_EQ(Text1("SELECT source_hash || '|' || COALESCE(answer_candidate_source_hash, 'null') "
                  "FROM line_gateway_imports WHERE local_inquiry_todo_id = $1::uuid",
                  inquiry),
            testing::SourceHash('B') + "|null");
  EXPECT_EQ(Count("SELECT count(*) FROM inquiry_entries WHERE inquiry_todo_id = $1::uuid", inquiry),
            1);
  // The file added no entry, so the analysis still matches the entries and stays.
  EXPECT_EQ(Count("SELECT count(*) FROM inquiry_current_analysis"), 1);

  auto text = importer_->Import(ctx_, NewRFQ({a, f, Text("one more thing", 3)}, 'C', rfq_id));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->NewTextMessageCount, 1);
  EXPECT_EQ(Text1("SELECT entries_revision || '|' || (current_analysis_job_id IS NULL) FROM "
                  "inquiry_todos WHERE id = $1::uuid",
                  inquiry),
            "2|true");
  // The new text raised the revision to 2, so the analysis of revision 1 is removed and the
  // inquiry's pointer to it is null.
  EXPECT_EQ(Count("SELECT count(*) FROM inquiry_current_analysis"), 0);
  EXPECT_EQ(Text1("SELECT answer_candidate_source_hash FROM line_gateway_imports WHERE "
                  "local_inquiry_todo_id = $1::uuid",
                  inquiry),
            testing::SourceHash('C'));
  // A, B and C have one key each. Attempts of superseded versions stay in the table.
  EXPECT_EQ(Count("SELECT count(DISTINCT idempotency_key) FROM line_gateway_ack_attempts"), 3);

  // An acknowledged version becomes eligible; flipping answerSupported alone clears it.
  ASSERT_FALSE(importer_->MarkAcked(ctx_, text->GatewayRFQID, text->LocalInquiryID,
                                    text->SourceHash, text->AckIdempotencyKey, clock_.Now()));
  // Leaves out the text "one more thing" under the unchanged hash C. A stored message that is
  // missing from a listing is no conflict, and the eligibility set by MarkAcked is read back.
  auto listed = importer_->Import(ctx_, NewRFQ({a, f}, 'C', rfq_id));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->AnswerEligible);
  EXPECT_TRUE(listed->Acked);
  RFQ unsupported = NewRFQ({a, f}, 'C', rfq_id);
  // The hash stays C, so an unchanged hash alone must not make the import skip the flag.
  unsupported.AnswerSupported = false;
  auto changed = importer_->Import(ctx_, unsupported);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->AnswerEligible);
  EXPECT_EQ(Text1("SELECT answer_supported || '|' || (answer_eligible_at IS NULL) FROM "
                  "line_gateway_imports WHERE local_inquiry_todo_id = $1::uuid",
                  inquiry),
            "false|true");
}

// Stores a valid RFQ first, then sends altered copies of it. Evidence that differs from what is
// stored refuses the whole import, including the parts that would be acceptable alone.
TEST_F(ImporterTest, RefusalsWriteNothing) {
  const Message a = Text("first", 1);
  RFQ rfq = NewRFQ({a, File(2)});
  rfq.Attachments.push_back(testing::AttachmentOf(rfq.ID));
  ASSERT_TRUE(importer_->Import(ctx_, rfq));
  struct Case {
    std::string name;
    std::function<void(RFQ&)> change;
    base::Error want;
  };
  const Case kCases[] = {
      {"changed text", [](RFQ& r) { r.Messages[0].Text = "edited"; }, ErrMessageConflict},
      {"changed time", [](RFQ& r) { r.Messages[0].ReceivedAt = testing::At(5); },
       ErrMessageConflict},
      {"text became a file",
       [](RFQ& r) {
         r.Messages[0].Kind = "FILE";
         // The text goes together with the kind, so the message has really turned into a file and
         // the expected error is the conflict, not ErrInvalidRFQ.
         r.Messages[0].Text.reset();
       },
       ErrMessageConflict},
      {"changed attachment", [](RFQ& r) { r.Attachments[0].ContentLength = 7; },
       ErrAttachmentConflict},
      {"invalid", [](RFQ& r) { r.State = "NEW"; }, ErrInvalidRFQ},
  };
  const std::string before = Snapshot();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RFQ changed = rfq;
    // The new hash and the extra message give the import something valid to write. If it stored
    // part of its work before refusing, the snapshot would change.
    changed.SourceHash = testing::SourceHash('D');
    changed.Messages.push_back(Text("new", 9));
    c.change(changed);
    auto got = importer_->Import(ctx_, changed);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
    EXPECT_EQ(Snapshot(), before);
  }

  // Once the inquiry is deleted, a later sight of its RFQ is refused with ErrImportNotFound; no
  // second inquiry takes its place.
  ASSERT_TRUE(db_->pool().Exec(ctx_, "UPDATE inquiry_todos SET deleted_at = now(), deleted_by = $1",
                               Param::Uuid(kSystemActorID)));
  RFQ later = rfq;
  later.Messages.push_back(Text("after the deletion", 9));
  auto deleted = importer_->Import(ctx_, later);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(base::Is(deleted.error(), ErrImportNotFound)) << deleted.error().Message();

  // The system actor has to be an inactive user: switching is_active on is enough for the import
  // to refuse.
  ASSERT_TRUE(db_->pool().Exec(ctx_, "UPDATE local_users SET is_active = true WHERE id = $1",
                               Param::Uuid(kSystemActorID)));
  // Uses a new RFQ, so the deleted inquiry above cannot be the cause of the refusal.
  auto actor = importer_->Import(ctx_, NewRFQ({Text("hi", 1)}));
  ASSERT_FALSE(actor);
  EXPECT_TRUE(base::Is(actor.error(), ErrSystemActor));
}

TEST_F(ImporterTest, ConcurrentImportsOfOneRFQMakeOneInquiry) {
  const RFQ rfq = NewRFQ({Text("hello", 1), Text("again", 2)});
  std::atomic<bool> go{false};
  // Both threads spin on go, so their imports begin as close together as possible and compete for
  // the same RFQ.
  auto import = [&] {
    while (!go.load()) std::this_thread::yield();
    return importer_->Import(ctx_, rfq);
  };
  // std::launch::async forces a thread of its own. A deferred call would run inside get(), one
  // after the other, and nothing would compete.
  auto one = std::async(std::launch::async, import);
  auto two = std::async(std::launch::async, import);
  go = true;
  auto r1 = one.get();
  auto r2 = two.get();
  ASSERT_TRUE(r1) << r1.error().Message();
  ASSERT_TRUE(r2) << r2.error().Message();
  // Exactly one of the two calls created the import; the other found it and returned the same
  // inquiry and key.
  EXPECT_NE(r1->Imported, r2->Imported);
  EXPECT_EQ(r1->LocalInquiryID, r2->LocalInquiryID);
  EXPECT_EQ(r1->AckIdempotencyKey, r2->AckIdempotencyKey);
  EXPECT_EQ(Count("SELECT count(*) FROM inquiry_todos"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM inquiry_entries"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM line_gateway_import_messages"), 2);
}

// Follows one attempt from no outcome, through a stored error, to a confirmation that later calls
// leave as it is.
TEST_F(ImporterTest, AcknowledgementsChangeOnlyUnconfirmedAttempts) {
  auto r = importer_->Import(ctx_, NewRFQ({Text("hello", 1)}));
  ASSERT_TRUE(r);
  // Prints the attempt as error code, then whether it is confirmed: "-|false" is a fresh attempt
  // and "-|true" a confirmed one.
  const auto attempt = [&] {
    return Text1(
        "SELECT COALESCE(last_error_code, '-') || '|' || (acked_at IS NOT NULL) FROM "
        "line_gateway_ack_attempts WHERE idempotency_key = $1",
        r->AckIdempotencyKey);
  };
  EXPECT_TRUE(base::Is(importer_->RecordAckError(ctx_, r->GatewayRFQID, r->LocalInquiryID,
                                                 r->SourceHash, r->AckIdempotencyKey, "NOPE"),
                       ErrInvalidRequest));
  EXPECT_EQ(attempt(), "-|false");
  ASSERT_FALSE(importer_->RecordAckError(ctx_, r->GatewayRFQID, r->LocalInquiryID, r->SourceHash,
                                         r->AckIdempotencyKey, "RFQ_SOURCE_STALE"));
  EXPECT_EQ(attempt(), "RFQ_SOURCE_STALE|false");
  EXPECT_TRUE(base::Is(importer_->MarkAcked(ctx_, r->GatewayRFQID, r->LocalInquiryID, r->SourceHash,
                                            "no-such-key", clock_.Now()),
                       ErrAckAttemptNotFound));
  // The key exists here but the inquiry id is another one. The key alone does not select an
  // attempt; the ids have to match too.
  EXPECT_TRUE(base::Is(importer_->RecordAckError(ctx_, r->GatewayRFQID, base::uuid::NewV4(),
                                                 r->SourceHash, r->AckIdempotencyKey, "ACK_FAILED"),
                       ErrAckAttemptNotFound));
  // The first pass clears the stored RFQ_SOURCE_STALE and confirms the attempt. The second shows
  // that confirming again succeeds and changes nothing visible.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(importer_->MarkAcked(ctx_, r->GatewayRFQID, r->LocalInquiryID, r->SourceHash,
                                      r->AckIdempotencyKey, clock_.Now()));
    EXPECT_EQ(attempt(), "-|true");
  }
  // An error that arrives after the confirmation is accepted without complaint but not stored, so
  // a late failure cannot undo it.
  ASSERT_FALSE(importer_->RecordAckError(ctx_, r->GatewayRFQID, r->LocalInquiryID, r->SourceHash,
                                         r->AckIdempotencyKey, "GATEWAY_ERROR"));
  EXPECT_EQ(attempt(), "-|true");
  // Confirming the attempt also made the import eligible for an answer.
  EXPECT_EQ(Count("SELECT count(*) FROM line_gateway_imports WHERE answer_eligible_at IS NOT NULL"),
            1);
}

// Sixty RFQs are imported and the first then gets a newer version. Its old attempt drops out and
// the new one is the youngest, so sixty are still pending and the limit of 50 returns those of
// RFQs 1 to 50.
TEST_F(ImporterTest, PendingAcksAreTheOldestFiftyOfCurrentVersions) {
  std::vector<ImportResult> imported;
  for (int i = 0; i < 60; ++i) {
    auto r = importer_->Import(ctx_, NewRFQ({Text("rfq " + std::to_string(i), 1)}));
    ASSERT_TRUE(r);
    imported.push_back(*r);
  }
  // A newer version supersedes the first RFQ's attempt, which is then never retried.
  auto newer =
      importer_->Import(ctx_, NewRFQ({Text("rfq 0", 1)}, 'B', imported[0].GatewayRFQID.ToString()));
  ASSERT_TRUE(newer);
  imported[0].GatewayRFQID = base::uuid::Nil();
  auto pending = importer_->ListPendingAcks(ctx_);
  ASSERT_TRUE(pending) << pending.error().Message();
  // Has to be fatal, because the loop below indexes fifty elements.
  ASSERT_EQ(pending->size(), 50u);
  for (size_t i = 0; i < 50; ++i) {
    // The offset of one skips RFQ 0, whose first attempt was superseded: pending[0] belongs to RFQ
    // 1 and pending[49] to RFQ 50.
    EXPECT_EQ((*pending)[i].IdempotencyKey, imported[i + 1].AckIdempotencyKey) << i;
    EXPECT_EQ((*pending)[i].LocalInquiryID, imported[i + 1].LocalInquiryID);
  }
}

// A refused acknowledgement still gives a successful result, with its code both returned and
// stored. A listed gateway code is kept as it came; other failures map to a fixed code.
TEST_F(ImporterTest, ImportAndAckRecordsTheOutcome) {
  struct Case {
    std::string name;
    base::Error fail;
    std::string code;  // stored; empty: acknowledged
  };
  const Case kCases[] = {
      {"accepted", {}, ""},
      {"stale", NewGatewayError({.Status = 409, .Code = "RFQ_SOURCE_STALE"}), "RFQ_SOURCE_STALE"},
      {"unlisted code", NewGatewayError({.Status = 400, .Code = "SOMETHING_ELSE"}),
       "GATEWAY_ERROR"},
      {"no answer", ErrUnavailable, "SERVICE_UNAVAILABLE"},
      {"malformed", ErrMalformedResponse, "MALFORMED_RESPONSE"},
      {"refused locally", ErrInvalidRequest, "INVALID_REQUEST"},
      {"other", base::Error("boom"), "ACK_FAILED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new client for each case starts with no calls, so the expected size of 1 counts this case
    // alone.
    auto client = std::make_shared<StubAckClient>();
    client->fail = c.fail;
    SyncOrchestrator run(importer_, client, clock_.AsClock());
    auto got = run.ImportAndAck(ctx_, NewRFQ({Text("hello", 1)}));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->AckAttempted);
    ASSERT_EQ(client->calls.size(), 1u);
    EXPECT_EQ(client->calls[0].inquiry, got->Result.LocalInquiryID.ToString());
    // The key sent is the stored one, so a retry after a failure can repeat it.
    EXPECT_EQ(client->calls[0].key, got->Result.AckIdempotencyKey);
    EXPECT_EQ(got->Result.AckErrorCode, c.code);
    EXPECT_EQ(got->Result.Acked, c.code.empty());
    EXPECT_EQ(got->Result.AnswerEligible, c.code.empty());
    // A confirmed attempt has a null code, which COALESCE turns into the empty string used by the
    // accepted case.
    EXPECT_EQ(Text1("SELECT COALESCE(last_error_code, '') FROM line_gateway_ack_attempts WHERE "
                    "idempotency_key = $1",
                    got->Result.AckIdempotencyKey),
              c.code);
  }
}

}  // namespace
}  // namespace lineinquirysync
