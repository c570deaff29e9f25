// Draft review through its routes against the real database.
#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "base/pg/param.h"
#include "internal/lineinquirysync/line_testing.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/auth/acting_user.h"
#include "tests/database/test_database.h"

namespace lineinquirysync {
namespace {

using base::pg::Param;
using testing::NewRFQ;
using testing::Text;

// Stands in for the user lookup: every id resolves to the one user below, which a test can alter
// to try other access rights.
class ReviewUsers : public quoteaccess::CurrentUserReader {
 public:
  base::Result<quoteaccess::CurrentUser> CurrentUserOf(const base::Context&,
                                                       const base::uuid::Uuid& id) override {
    quoteaccess::CurrentUser u = user;
    // The id asked for is put on a copy, so the shared user keeps just the settings under test.
    u.id = id;
    return u;
  }
  // An ordinary member: no administrator role.
  quoteaccess::CurrentUser user{.company_access_stage = "ACTIVE"};
};

// Runs the handler against a fresh database with one imported inquiry. The import goes through the
// real Importer, so the drafts under test hang on the rows the store's joins expect.
class AnswerCandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    importer_ = std::make_shared<Importer>(db_->pool(), clock_.AsClock());
    store_ = std::make_shared<AnswerCandidateStore>(db_->pool(), clock_.AsClock());
    handler_ = NewAnswerCandidateHandler(store_, users_);
    rfq_ = NewRFQ({Text("外牆防水", 1)}, 'A');
    auto r = importer_->Import(ctx_, rfq_);
    ASSERT_TRUE(r) << r.error().Message();
    // MarkAcked returns an error that is true on failure, hence the inverted assertion.
    ASSERT_FALSE(importer_->MarkAcked(ctx_, r->GatewayRFQID, r->LocalInquiryID, r->SourceHash,
                                      r->AckIdempotencyKey, clock_.Now()));
    // The result was returned before the acknowledgement, so its flags are set by hand before
    // Draft passes it to Enqueue.
    r->AnswerEligible = r->Acked = true;
    result_ = *r;
    inquiry_ = r->LocalInquiryID.ToString();
  }
  // A generated draft waiting for review.
  void Draft() {
    // Enqueue alone creates the outbox row; no answer is generated. The UPDATE then fills in what
    // a finished draft would hold. It has no WHERE clause and relies on this being the only row.
    // The error code 'X' is planted so that a later edit can be seen to clear it.
    AnswerWorker worker(AnswerWorkerDeps{.pool = db_->pool(), .clock = clock_.AsClock()});
    ASSERT_FALSE(worker.Enqueue(ctx_, rfq_, result_));
    ASSERT_TRUE(db_->pool().Exec(
        ctx_,
        "UPDATE line_gateway_answer_outbox SET status = 'AWAITING_REVIEW', decision = "
        "'FOLLOW_UP', missing_information = '[\"坪數\"]', message = '請補充坪數', "
        "last_error_code = 'X'"));
  }
  // Calls the handler directly, without a router, so the path value has to be set by hand to match
  // the target. The suffix is appended as is and may be a query such as "?x=1". An empty type
  // sends no Content-Type, and an empty id means the fixture's inquiry.
  base::http::ResponseRecorder Send(const std::string& method, const std::string& suffix,
                                    const std::string& body = "",
                                    const std::string& type = "application/json",
                                    const std::string& id = "") {
    const std::string target =
        "/api/v1/inquiry-todos/" + (id.empty() ? inquiry_ : id) + "/line-answer-candidate" + suffix;
    base::http::TestRequest req = base::http::NewRequest(method, target, body);
    req.SetPathValue("inquiryId", id.empty() ? inquiry_ : id);
    if (!type.empty()) req.header.Set("Content-Type", type);
    // Each request comes from a new random actor, which shows that a draft is not bound to one
    // reviewer.
    req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    handler_(rec, req);
    return rec;
  }
  // Names the imported hash and revision 1 unless told otherwise, which is the draft that Draft
  // creates.
  std::string Decision(int revision = 1, const std::string& hash = "") {
    return "{\"sourceHash\":\"" + (hash.empty() ? rfq_.SourceHash : hash) +
           "\",\"answerRevision\":" + std::to_string(revision) + "}";
  }
  // The message is pasted into the JSON unescaped, so callers supply JSON escapes themselves:
  // "a\\tb" in C++ is sent as a\tb and decoded to a real tab.
  std::string Update(const std::string& message) {
    return "{\"sourceHash\":\"" + rfq_.SourceHash + "\",\"answerRevision\":1,\"message\":\"" +
           message + "\"}";
  }
  std::string Column(const std::string& c) {
    auto row = db_->pool().QueryRow(
        ctx_, "SELECT COALESCE((" + c + ")::text, '<null>') FROM line_gateway_answer_outbox");
    return row ? row->Get<std::string>(0).value_or("?") : "<none>";
  }
  // The searched text is 8 characters long, so at + 8 is where the value starts and the next quote
  // ends it. An answer without a code gives "", which is what the table below expects for success.
  static std::string Code(const base::http::ResponseRecorder& rec) {
    const std::string& b = rec.body();
    auto at = b.find("\"code\":\"");
    return at == std::string::npos ? "" : b.substr(at + 8, b.find('"', at + 8) - at - 8);
  }

  const base::Context ctx_ = base::Context::Background();
  base::timeutil::SteppingClock clock_{testing::At(100), std::chrono::seconds(1)};
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<Importer> importer_;
  std::shared_ptr<AnswerCandidateStore> store_;
  // The handler shares this object, so a change to its user takes effect with the next request.
  std::shared_ptr<ReviewUsers> users_ = std::make_shared<ReviewUsers>();
  base::http::Handler handler_;
  RFQ rfq_;
  ImportResult result_;
  std::string inquiry_;
};

// The import alone yields no draft, so the first request shows the null answer; the same route
// then returns the draft once one exists.
TEST_F(AnswerCandidatesTest, GetShowsTheCurrentDraftInAnyIdForm) {
  auto none = Send("GET", "");
  EXPECT_EQ(none.code(), 200);
  EXPECT_EQ(none.body(), "{\"data\":null}\n");
  Draft();
  std::string hex = inquiry_;
  // Leaves the 32 hex digits without hyphens, the last of the four spellings tried below.
  std::erase(hex, '-');
  for (const std::string& id : {inquiry_, "{" + inquiry_ + "}", "urn:uuid:" + inquiry_, hex}) {
    SCOPED_TRACE(id);
    auto rec = Send("GET", "", "", "", id);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_NE(rec.body().find("\"message\":\"請補充坪數\""), std::string::npos) << rec.body();
    EXPECT_NE(rec.body().find("\"missingInformation\":[\"坪數\"]"), std::string::npos);
    EXPECT_NE(rec.body().find("\"status\":\"AWAITING_REVIEW\""), std::string::npos);
  }
  EXPECT_EQ(Send("GET", "", "", "", "not-a-uuid").code(), 400);
  EXPECT_EQ(Send("GET", "?x=1").code(), 404);
  // Comes last because the flag stays set for the rest of the test. The stage is still ACTIVE, so
  // the 403 is due to the flag alone.
  users_->user.is_system_administrator = true;
  auto admin = Send("GET", "");
  EXPECT_EQ(admin.code(), 403);
  EXPECT_EQ(Code(admin), "FORBIDDEN");
}

// All cases run in order against one draft. Only the last is accepted, so each refusal before it
// meets the draft unchanged.
TEST_F(AnswerCandidatesTest, ChangesAndTheirRefusals) {
  Draft();
  struct Case {
    std::string name, method, suffix, body, type;
    int status;
    std::string code;
  };
  // Right in prefix and length, 7 + 64 = 71, so that only the letter case can be the reason for
  // the refusal.
  const std::string lower = "sha256:" + std::string(64, 'a');
  // The statuses show which step refuses. Content that does not decode gives 400, decoded but
  // unacceptable values give 422, and a well-formed decision on revision 2 gives 404 because no
  // such row exists. The extra-member case has a bad hash as well, yet answers 400, since decoding
  // comes before validation.
  const Case cases[] = {
      {"lower-case hash", "POST", "/confirm", Decision(1, lower), "application/json", 422,
       "VALIDATION_ERROR"},
      {"revision 0", "POST", "/confirm", Decision(0), "application/json", 422, "VALIDATION_ERROR"},
      {"missing members", "POST", "/discard", "{}", "application/json", 422, "VALIDATION_ERROR"},
      {"wrong revision", "POST", "/confirm", Decision(2), "application/json", 404, "NOT_FOUND"},
      {"extra member", "POST", "/confirm",
       "{\"sourceHash\":\"x\",\"answerRevision\":1,\"message\":\"m\"}", "application/json", 400,
       "INVALID_REQUEST"},
      {"text/plain", "POST", "/confirm", Decision(), "text/plain", 400, "INVALID_REQUEST"},
      {"trailing data", "POST", "/confirm", Decision() + "{}", "application/json", 400,
       "INVALID_REQUEST"},
      {"other ending", "POST", "/send", Decision(), "application/json", 404, "NOT_FOUND"},
      {"保證", "PATCH", "", Update("保證三天完工"), "application/json", 422, "VALIDATION_ERROR"},
      {"NTD 500", "PATCH", "", Update("NTD 500"), "application/json", 422, "VALIDATION_ERROR"},
      {"a tab", "PATCH", "", Update("a\\tb"), "application/json", 422, "VALIDATION_ERROR"},
      {"501 characters", "PATCH", "", Update(std::string(501, 'a')), "application/json", 422,
       "VALIDATION_ERROR"},
      {"only spaces", "PATCH", "", Update("   "), "application/json", 422, "VALIDATION_ERROR"},
      {"charset accepted", "PATCH", "", Update("  第3週可到場  "),
       "Application/JSON; charset=utf-8", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Send(c.method, c.suffix, c.body, c.type);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    EXPECT_EQ(Code(rec), c.code);
  }
  // The accepted edit was sent with two spaces on either side; they are gone, the planted 'X' is
  // cleared, and the draft still awaits review.
  EXPECT_EQ(Column("message"), "第3週可到場");
  EXPECT_EQ(Column("last_error_code"), "<null>");
  EXPECT_EQ(Column("status"), "AWAITING_REVIEW");
}

TEST_F(AnswerCandidatesTest, ConfirmAndDiscardAreRepeatableAndFinal) {
  Draft();
  auto first = Send("POST", "/confirm", Decision());
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_NE(first.body().find("\"status\":\"SEND_PENDING\""), std::string::npos);
  auto again = Send("POST", "/confirm", Decision());
  EXPECT_EQ(again.code(), 200);
  // Equal bodies show only that the candidate's visible fields did not change; next_attempt_at is
  // not part of the answer.
  EXPECT_EQ(again.body(), first.body());
  // Evaluates a comparison in SQL: confirming has moved the next attempt away from the creation
  // time.
  EXPECT_EQ(Column("next_attempt_at = created_at"), "false");
  // Still shown while it waits to be sent, but no longer editable.
  EXPECT_NE(Send("GET", "").body().find("SEND_PENDING"), std::string::npos);
  EXPECT_EQ(Code(Send("PATCH", "", Update("新訊息"))), "CANDIDATE_NOT_EDITABLE");
  EXPECT_EQ(Code(Send("POST", "/discard", Decision())), "CANDIDATE_NOT_EDITABLE");

  // Puts the confirmed draft back into review directly in the database, as no route does so, to
  // try the discard path on the same row.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "UPDATE line_gateway_answer_outbox SET status = "
                               "'AWAITING_REVIEW'"));
  auto discarded = Send("POST", "/discard", Decision());
  ASSERT_EQ(discarded.code(), 200);
  EXPECT_EQ(Send("POST", "/discard", Decision()).body(), discarded.body());
  EXPECT_EQ(Code(Send("PATCH", "", Update("新訊息"))), "CANDIDATE_NOT_EDITABLE");
  EXPECT_EQ(Code(Send("POST", "/confirm", Decision())), "CANDIDATE_NOT_EDITABLE");
  // A discarded draft is no longer shown, although its row is still there to answer the repeated
  // discard.
  EXPECT_EQ(Send("GET", "").body(), "{\"data\":null}\n");
}

// A second import with a new source hash makes the existing draft stale without touching the
// draft's own row.
TEST_F(AnswerCandidatesTest, NewCustomerMessagesMakeTheDraftStale) {
  Draft();
  // A copy, so rfq_ keeps the old hash and Decision and Update go on naming the earlier draft.
  // That draft is still found, which is why the answer is 409 and not 404.
  RFQ next = rfq_;
  next.SourceHash = testing::SourceHash('B');
  next.Messages.push_back(Text("還有屋頂", 2));
  ASSERT_TRUE(importer_->Import(ctx_, next));
  for (const char* suffix : {"/confirm", "/discard"}) {
    SCOPED_TRACE(suffix);
    auto rec = Send("POST", suffix, Decision());
    EXPECT_EQ(rec.code(), 409);
    EXPECT_EQ(Code(rec), "STALE_SOURCE");
  }
  EXPECT_EQ(Code(Send("PATCH", "", Update("新訊息"))), "STALE_SOURCE");
  EXPECT_EQ(Send("GET", "").body(), "{\"data\":null}\n");
  // The refused edit left the stored text as it was.
  EXPECT_EQ(Column("message"), "請補充坪數");
}

}  // namespace
}  // namespace lineinquirysync
