/*
 * Sends recorded HTTP requests through the caseflow handler, mounted on a mux under its route
 * patterns, and checks statuses, exact bodies and the rows left behind. One test runs with a null
 * store, to pin down the answers that must come before data access. The others share a fixture
 * that seeds users, cases and a version in a test database and sends requests through the same
 * wrapper. State builds up within a test, so the order of requests matters: a win must come before
 * its replay, before the reminder of the winner and before the reopening.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "internal/caseflow/caseflow.h"
#include "internal/caseflow/caseflow_testing.h"
#include "platform/auth/acting_user.h"

namespace caseflow {
namespace {

using base::uuid::Uuid;
using testing::CaseDatabase;
using testing::LineNode;
using testing::Repeat;

// Tests compare error answers byte for byte, so the newline at the end belongs to the contract,
// and so does the absence of a message. ErrorBody("NOT_FOUND") gives
// {"error":{"code":"NOT_FOUND"}} and a newline.
std::string ErrorBody(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// An aggregate, so a brace list may stop early: a GET needs only method, target and actor. The
// tables fill it by position, so reordering the members would change the meaning of their rows.
struct Sent {
  std::string method, target;
  // When empty, the request context carries no actor id, which is how an unauthenticated call is
  // sent.
  std::optional<Uuid> actor;
  std::string body = "";
  std::string key = "";  // the Idempotency-Key; none when empty
};

// The handler behind its route patterns, as the route table mounts it.
class Api {
 public:
  // One handler serves every pattern and picks the action itself. EXPECT_FALSE passes on an empty
  // error, so a pattern that the mux refuses shows up as a test failure.
  explicit Api(std::shared_ptr<Store> store) {
    const base::http::Handler handler = NewHandler(std::move(store));
    for (std::string_view pattern : kRoutes) EXPECT_FALSE(mux_.Handle(pattern, handler));
  }

  // Each call builds a new request and recorder, so only the store carries state from one call to
  // the next. A Sent is not changed by sending, so a test can send the same value twice to make a
  // replay.
  base::http::ResponseRecorder Send(const Sent& s) const {
    base::http::TestRequest req = base::http::NewRequest(s.method, s.target, s.body);
    // With an empty key the header is left out rather than sent blank, so the rows "without a key"
    // test a missing header.
    if (!s.key.empty()) req.header.Set("Idempotency-Key", s.key);
    // The actor id goes straight into the context, so no login or token takes part in these tests.
    if (s.actor) req.ctx = platform::auth::WithActorID(req.ctx, *s.actor);
    base::http::ResponseRecorder rec;
    mux_.ServeHTTP(rec, req);
    return rec;
  }

 private:
  base::http::ServeMux mux_;
};

// The null store makes the order of checks visible: a handler that used it before answering would
// crash instead of giving the expected 401 or 400. The rows come from two sources, one generated
// from the route table and one written by hand.
TEST(Handler, FrameEdgesComeBeforeTheStore) {
  // Nothing below reaches the store.
  const Api api(nullptr);
  const Uuid actor = base::uuid::NewV4();
  const std::string id = base::uuid::NewV4().ToString();
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string code;
  };
  std::vector<Case> cases;
  // Every route wants an acting user first, the reason options included.
  for (std::string_view route : kRoutes) {
    // A pattern is a method, a space and a path, so the split falls on the first space: "DELETE
    // /a/{caseId}" gives "DELETE" and "/a/{caseId}".
    const std::size_t space = route.find(' ');
    std::string target(route.substr(space + 1));
    for (std::string_view name :
         {"{caseId}", "{versionId}", "{reasonId}", "{followUpId}", "{reminderId}"}) {
      // Placeholders become a well-formed UUID, so a 401 cannot be owed to a bad id. Only the
      // first occurrence of each name is replaced, which is enough while a pattern uses a name
      // once.
      if (const std::size_t at = target.find(name); at != std::string::npos) {
        target.replace(at, name.size(), id);
      }
    }
    // These requests also lack a key, a query and a body, so the missing actor has to be noticed
    // before any of those.
    cases.push_back({std::string(route.substr(0, space)), target, false, 401, "UNAUTHENTICATED"});
  }
  // Each row has an actor and still gets a 400. Scope values are matched exactly, so "Mine" and
  // "ALL" are refused. The long search repeats one escaped three-byte character 201 times, which
  // is one code point more than the 200 that TheCaseListAsJson sees accepted.
  const std::vector<Case> kEdges = {
      {"GET", "/api/v1/quote-cases?scope=Mine", true, 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/quote-cases?scope=%20all%20x", true, 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/quote-cases?enterpriseCustomerId=abc", true, 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/quote-cases?enterpriseProjectId=abc", true, 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/quote-cases?outcome=won", true, 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/quote-cases?search=" + Repeat("%E6%B8%AC", 201), true, 400,
       "INVALID_REQUEST"},
      {"GET", "/api/v1/quote-project-name-suggestions", true, 400, "INVALID_REQUEST"},
      {"GET", "/api/v1/quote-project-name-suggestions?enterpriseCustomerId=%20", true, 400,
       "INVALID_REQUEST"},
      {"GET", "/api/v1/quote-project-name-suggestions?scope=ALL&enterpriseCustomerId=" + id, true,
       400, "INVALID_REQUEST"},
      {"POST", "/api/v1/quote-cases/not-a-uuid/outcome", true, 400, "INVALID_REQUEST"},
      {"DELETE", "/api/v1/quote-cases/x", true, 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/quote-versions/x/void", true, 400, "INVALID_REQUEST"},
      {"PATCH", "/api/v1/reason-options/x", true, 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/reason-options", true, 400, "INVALID_REQUEST"},
  };
  cases.insert(cases.end(), kEdges.begin(), kEdges.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto rec =
        api.Send({c.method, c.target, c.actor ? std::optional<Uuid>(actor) : std::nullopt});
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), ErrorBody(c.code));
  }
}

// One database for the route tests: an administrator, a member who owns a case with a version,
// and another member's case.
class Routes : public ::testing::Test {
 protected:
  // Rows are added in the order they depend on each other: users, then the cases they own, then
  // the version of a case.
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so a missing database gives
    // one clear failure instead of many.
    ASSERT_TRUE(db_.ok());
    admin_ = db_.AddAdmin();
    member_ = db_.AddUser({});
    stranger_ = db_.AddUser({});
    case_ = db_.AddCaseRow({.owner = member_});
    // The list test finds this item code again with a search in lower case.
    version_ = db_.AddVersionRow(case_, {.nodes = "[" + LineNode("PIPE-250", "Pipe") + "]"});
    other_ = db_.AddCaseRow({.owner = stranger_});
    api_ = std::make_unique<Api>(db_.shared_cases());
  }
  // The tail brings its own slash; without a tail this is the path that a DELETE of the case uses.
  std::string CasePath(const Uuid& id, std::string_view tail = "") const {
    return "/api/v1/quote-cases/" + id.ToString() + std::string(tail);
  }
  // A fresh key makes a request a mutation of its own. A test that wants a replay keeps the value
  // and sends it again.
  static std::string NewKey() { return base::uuid::NewV4().ToString(); }

  // Declared before api_ and so destroyed after it; the handler does not outlive the database that
  // its store came from.
  CaseDatabase db_;
  Uuid admin_, member_, stranger_, case_, version_, other_;
  // Held by pointer because an Api cannot be built without a store, and SetUp gets that store from
  // the database.
  std::unique_ptr<Api> api_;
};

// The rows run in order on one database. Those above "win" need the case in progress, those below
// it meet a won case, and the last reopens it. Moving "post-win status of a case not won" below
// "win", for example, would turn its 409 into a 200.
TEST_F(Routes, AnswerAsTheRouteTableSays) {
  const std::string ok_case = "{\"data\":{\"caseId\":\"" + case_.ToString() + "\"}}\n";
  // Shared by the win, its replay and the row that sends the same key with another body.
  const std::string key = NewKey();
  struct Case {
    std::string name;
    Sent sent;
    int status;
    std::string body;  // the whole body, when not empty
  };
  // The closing brace is left off so that rows can add members: win + "}" is the plain win, and a
  // row may append a reason or a detail before closing.
  const std::string win = R"({"outcome":"WON","winningVersionId":")" + version_.ToString() + "\"";
  // A missing key, an unexpected member or an oversized body gives 400, a readable body with a bad
  // value 422, and a clash with the case's state 409. The note limit counts code points: 2000
  // characters of three bytes pass at 6000 bytes, and 2001 fail. AddReason runs while the table is
  // built, so that reason exists before the first request.
  const Case kCases[] = {
      {"outcome without a key",
       {"POST", CasePath(case_, "/outcome"), member_, R"({"outcome":"LOST"})"},
       400,
       ErrorBody("INVALID_REQUEST")},
      {"outcome with a malformed winner",
       {"POST", CasePath(case_, "/outcome"), member_, R"({"outcome":"WON","winningVersionId":"x"})",
        NewKey()},
       422,
       ErrorBody("VALIDATION_ERROR")},
      {"outcome of a stranger's case",
       {"POST", CasePath(other_, "/outcome"), member_, R"({"outcome":"LOST"})", NewKey()},
       404,
       ErrorBody("NOT_FOUND")},
      {"won with a reason",
       {"POST", CasePath(case_, "/outcome"), member_,
        win + R"(,"reasonOptionId":")" + db_.AddReason("LOST", "Price").ToString() + "\"}",
        NewKey()},
       422,
       ErrorBody("INVALID_REASON")},
      {"reopen with a note",
       {"POST", CasePath(case_, "/reopen"), member_, R"({"note":"x"})", NewKey()},
       400,
       ErrorBody("INVALID_REQUEST")},
      {"reopen in progress",
       {"POST", CasePath(case_, "/reopen"), member_, "{}", NewKey()},
       409,
       ErrorBody("CASE_STATE_CONFLICT")},
      {"delete in capitals",
       {"DELETE",
        "/api/v1/quote-cases/" +
            [&] {
              // The same id with its hex letters in capitals. The 405 shows that this spelling
              // does not reach the delete, even for an administrator with a key.
              std::string id = case_.ToString();
              for (char& ch : id) ch = static_cast<char>(std::toupper(ch));
              return id;
            }(),
        admin_, "", NewKey()},
       405,
       ErrorBody("METHOD_NOT_ALLOWED")},
      {"delete by the owning member",
       {"DELETE", CasePath(case_), member_, "", NewKey()},
       403,
       ErrorBody("FORBIDDEN")},
      {"restore without a key",
       {"POST", CasePath(case_, "/restore"), admin_},
       400,
       ErrorBody("INVALID_REQUEST")},
      {"follow-up of 40000 bytes",
       {"POST", CasePath(case_, "/follow-ups"), member_,
        R"({"note":")" + std::string(40000, 'a') + "\"}", NewKey()},
       400,
       ErrorBody("INVALID_REQUEST")},
      {"note of 2001 code points",
       {"POST", CasePath(case_, "/follow-ups"), member_,
        R"({"note":")" + Repeat("\xE6\xB8\xAC", 2001) + "\"}", NewKey()},
       422,
       ErrorBody("VALIDATION_ERROR")},
      {"next day not a date",
       {"POST", CasePath(case_, "/follow-ups"), member_,
        R"({"note":"call","nextFollowUpOn":"2027-02-30"})", NewKey()},
       422,
       ErrorBody("VALIDATION_ERROR")},
      {"note of 2000 code points",
       {"POST", CasePath(case_, "/follow-ups"), member_,
        R"({"note":")" + Repeat("\xE6\xB8\xAC", 2000) + R"(","nextFollowUpOn":" 2027-02-28 "})",
        NewKey()},
       200,
       ok_case},
      {"post-win status of a case not won",
       {"POST", CasePath(case_, "/post-win-status"), member_, R"({"status":"PAUSED"})", NewKey()},
       409,
       ErrorBody("CASE_STATE_CONFLICT")},
      {"win", {"POST", CasePath(case_, "/outcome"), member_, win + "}", key}, 200, ok_case},
      {"the win again",
       {"POST", CasePath(case_, "/outcome"), member_, win + "}", key},
       200,
       ok_case},
      {"the win's key on another body",
       {"POST", CasePath(case_, "/outcome"), member_, win + R"(,"detail":"x"})", key},
       409,
       ErrorBody("IDEMPOTENCY_KEY_REUSED")},
      {"post-win DONE",
       {"POST", CasePath(case_, "/post-win-status"), member_, R"({"status":"DONE"})", NewKey()},
       409,
       ErrorBody("CASE_STATE_CONFLICT")},
      {"void the winner",
       {"POST", "/api/v1/quote-versions/" + version_.ToString() + "/void", admin_, "{}", NewKey()},
       409,
       ErrorBody("CASE_STATE_CONFLICT")},
      {"void with a malformed reason",
       {"POST", "/api/v1/quote-versions/" + version_.ToString() + "/void", admin_,
        R"({"reasonOptionId":"x"})", NewKey()},
       422,
       ErrorBody("VALIDATION_ERROR")},
      {"void by the owning member",
       {"POST", "/api/v1/quote-versions/" + version_.ToString() + "/void", member_, "{}", NewKey()},
       403,
       ErrorBody("FORBIDDEN")},
      {"void of an unknown version",
       {"POST", "/api/v1/quote-versions/" + base::uuid::NewV4().ToString() + "/void", admin_, "{}",
        NewKey()},
       404,
       ErrorBody("NOT_FOUND")},
      {"reminder with a malformed installment",
       {"PUT", CasePath(case_, "/payment-reminder"), member_,
        R"({"winningVersionId":")" + version_.ToString() +
            R"(","installmentRowId":"x","expectedOn":"2027-03-01"})"},
       422,
       ErrorBody("VALIDATION_ERROR")},
      {"reminder of an installment the version lacks",
       {"PUT", CasePath(case_, "/payment-reminder"), member_,
        R"({"winningVersionId":")" + version_.ToString() + R"(","installmentRowId":")" +
            base::uuid::NewV4().ToString() + R"(","expectedOn":"2027-03-01"})"},
       409,
       ErrorBody("CASE_STATE_CONFLICT")},
      {"delete an unknown reminder",
       {"DELETE", CasePath(case_, "/payment-reminders/" + base::uuid::NewV4().ToString()), member_},
       404,
       ErrorBody("NOT_FOUND")},
      {"a reason option without isActive",
       {"POST", "/api/v1/reason-options", member_,
        R"({"category":"VOID","label":"Typo","displayOrder":1})"},
       201,
       ""},
      {"a duplicate reason option",
       {"POST", "/api/v1/reason-options", member_, R"({"category":"VOID","label":"Typo"})"},
       422,
       ErrorBody("INVALID_REASON")},
      {"a reason option of category WON",
       {"POST", "/api/v1/reason-options", member_, R"({"category":"WON","label":"Price"})"},
       422,
       ErrorBody("INVALID_REASON")},
      {"update of an unknown reason option",
       {"PATCH", "/api/v1/reason-options/" + base::uuid::NewV4().ToString(), member_,
        R"({"category":"VOID","label":"Typo"})"},
       404,
       ErrorBody("NOT_FOUND")},
      {"reopen the won case",
       {"POST", CasePath(case_, "/reopen"), member_, "{}", NewKey()},
       200,
       ok_case},
  };
  // Rows use EXPECT, so the table runs to its end after a failure; since state carries over, the
  // first failing row is the one to look at.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto rec = api_->Send(c.sent);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    // Only the created reason option leaves the body empty, because its new id cannot be known in
    // advance.
    if (!c.body.empty()) {
      EXPECT_EQ(rec.body(), c.body);
    }
  }
  EXPECT_EQ(db_.CaseState(case_), "IN_PROGRESS - -");
  // Out of all the rows only the win and the reopening left events. The replay, the refused
  // requests and the follow-up added none.
  EXPECT_EQ(db_.Text("SELECT string_agg(event_type, ' ' ORDER BY created_at) FROM "
                     "quote_case_events WHERE quote_case_id = $1",
                     case_),
            "OUTCOME_CHANGED REOPENED");
  // The date was sent with a space on either side and is stored as a plain date.
  EXPECT_EQ(db_.Text("SELECT next_follow_up_on::text FROM quote_follow_ups"), "2027-02-28");
}

// Actor, route pattern, key and body are equal in both calls; only the id in the path differs, and
// the request hash covers it.
TEST_F(Routes, OneKeyAndBodyOnTwoCasesIsAReusedKey) {
  const Uuid second = db_.AddCaseRow({.owner = member_});
  const std::string key = NewKey();
  const auto lose = [&](const Uuid& id) {
    return api_->Send({"POST", CasePath(id, "/outcome"), member_, R"({"outcome":"LOST"})", key});
  };
  EXPECT_EQ(lose(case_).code(), 200);
  const auto again = lose(second);
  EXPECT_EQ(again.code(), 409);
  EXPECT_EQ(again.body(), ErrorBody("IDEMPOTENCY_KEY_REUSED"));
  // The refusal has to come before the change runs, so the second case keeps its state and gains
  // no event.
  EXPECT_EQ(db_.CaseState(second), "IN_PROGRESS - -");
  EXPECT_EQ(db_.Events(second), 0);

  // The fingerprint is the request re-encoded: member order and escaping fixed, texts as sent.
  const auto differently = api_->Send({"POST", CasePath(case_, "/outcome"), member_,
                                       R"({ "detail": "", "outcome" : "LOST" })", key});
  // An empty detail counts the same as an absent one, so this is a replay of the first request,
  // and the single event shows that nothing ran twice.
  EXPECT_EQ(differently.code(), 200);
  EXPECT_EQ(db_.Events(case_), 1);
}

// Both halves work on the same case: version 2 is voided while the case is in progress, then
// version 3 wins and carries the reminder.
TEST_F(Routes, VoidReplayAndReminderLifecycle) {
  const Uuid second = db_.AddVersionRow(case_, {.version_no = 2});
  const std::string target = "/api/v1/quote-versions/" + second.ToString() + "/void";
  const Sent void_request{"POST", target, admin_, R"({"detail":"  B  "})", NewKey()};
  const auto first = api_->Send(void_request);
  EXPECT_EQ(first.code(), 200);
  EXPECT_EQ(first.body(), "{\"data\":{\"versionId\":\"" + second.ToString() + "\"}}\n");
  // Handled as a new request, this would meet a version already voided and answer 409. The 200
  // shows that the key was recognised.
  const auto replay = api_->Send(void_request);
  EXPECT_EQ(replay.code(), 200);
  EXPECT_EQ(replay.body(), first.body());

  // Reminders: won and executing, one installment of the winner; deleting twice.
  const std::string installment = base::uuid::NewV4().ToString();
  // The installment id is made up before the insert, so the reminder body can name the same one.
  const Uuid paid =
      db_.AddVersionRow(case_, {.version_no = 3, .installments = {{installment, 210}}});
  // The win also sets the post-win status to EXECUTING, so no further request is needed before the
  // reminder.
  ASSERT_EQ(
      api_->Send({"POST", CasePath(case_, "/outcome"), member_,
                  R"({"outcome":"WON","winningVersionId":")" + paid.ToString() + "\"}", NewKey()})
          .code(),
      200);
  const std::string reminder_body = R"({"winningVersionId":")" + paid.ToString() +
                                    R"(","installmentRowId":")" + installment +
                                    R"(","expectedOn":"2027-03-01","note":" stage 1 "})";
  EXPECT_EQ(
      api_->Send({"PUT", CasePath(case_, "/payment-reminder"), member_, reminder_body}).code(),
      200);
  const std::string reminder = db_.Text("SELECT id::text FROM payment_reminders");
  // It carries no key, so sending it again is a second delete, which finds no live reminder, and
  // not a replay.
  const Sent remove{"DELETE", CasePath(case_, "/payment-reminders/" + reminder), member_};
  const auto removed = api_->Send(remove);
  EXPECT_EQ(removed.code(), 204);
  EXPECT_EQ(removed.body(), "");
  EXPECT_EQ(api_->Send(remove).code(), 404);
}

// Leaving out isActive means true on create but false on update, so a client that only changes the
// order of an option also switches it off unless it sends the flag.
TEST_F(Routes, ReasonOptionsDefaultActiveOnCreateAndInactiveOnUpdate) {
  const auto created = api_->Send(
      {"POST", "/api/v1/reason-options", member_, R"({"category":"LOST","label":" Price "})"});
  ASSERT_EQ(created.code(), 201);
  base::Result<base::json::Value> doc = base::json::Parse(created.body());
  ASSERT_TRUE(doc);
  const std::string id(doc->Find("data")->Find("reasonId")->string_value());
  const auto listed = [&] { return api_->Send({"GET", "/api/v1/reason-options", member_}).body(); };
  // The label comes back trimmed, and the display order that was not sent is 0.
  EXPECT_EQ(listed(), "{\"data\":[{\"id\":\"" + id +
                          "\",\"category\":\"LOST\",\"label\":\"Price\",\"displayOrder\":0,"
                          "\"isActive\":true}]}\n");
  const auto updated = api_->Send({"PATCH", "/api/v1/reason-options/" + id, member_,
                                   R"({"category":"LOST","label":"Price","displayOrder":3})"});
  EXPECT_EQ(updated.code(), 200);
  EXPECT_EQ(updated.body(), "{\"data\":{\"reasonId\":\"" + id + "\"}}\n");
  // An inactive option stays in this listing.
  EXPECT_EQ(listed(), "{\"data\":[{\"id\":\"" + id +
                          "\",\"category\":\"LOST\",\"label\":\"Price\",\"displayOrder\":3,"
                          "\"isActive\":false}]}\n");
}

TEST_F(Routes, TheCaseListAsJson) {
  ASSERT_EQ(api_->Send({"POST", CasePath(case_, "/follow-ups"), member_,
                        R"({"note":"call <back>","nextFollowUpOn":"2027-02-28"})", NewKey()})
                .code(),
            200);
  // Returns a copy of the data array, as the parsed document ends with the call. A body that does
  // not parse gives an empty array, so the caller's count fails rather than the test crashing.
  // ASSERT cannot be used in a lambda that returns a value.
  const auto list = [&](const std::string& query, const Uuid& actor) {
    const auto rec = api_->Send({"GET", "/api/v1/quote-cases" + query, actor});
    EXPECT_EQ(rec.code(), 200) << rec.body();
    base::Result<base::json::Value> doc = base::json::Parse(rec.body());
    EXPECT_TRUE(doc) << rec.body();
    return doc ? *doc->Find("data") : base::json::Value::Array();
  };
  struct Case {
    std::string name, query;
    Uuid actor;
    std::size_t count;
  };
  // The member owns one of the two seeded cases, and the administrator sees both with scope=all. A
  // blank customer is no filter here, though the name suggestions refuse one.
  const Case kCases[] = {
      {"mine by default", "", member_, 1},
      {"all for an admin", "?scope=all", admin_, 2},
      {"a search of 200 code points", "?search=" + Repeat("%E6%B8%AC", 200), member_, 0},
      {"an item code", "?search=pipe-250", member_, 1},
      {"a blank customer", "?enterpriseCustomerId=%20", member_, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list(c.query, c.actor).elements().size(), c.count);
  }
  auto streamed = api_->Send({"GET", "/api/v1/quote-cases", member_});
  EXPECT_EQ(streamed.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(streamed.header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(streamed.header().Get("X-Content-Type-Options"), "nosniff");
  const base::json::Value cases = list("", member_);
  ASSERT_EQ(cases.elements().size(), 1u);
  const base::json::Value& c = cases.elements()[0];
  // Keys are joined in the order they arrive, so the test fixes their order as well as their
  // names. The loop leaves a space at the end, hence the one in the expected text.
  std::string keys;
  for (const base::json::Member& m : c.members()) keys += std::string(m.key) + " ";
  EXPECT_EQ(keys,
            "id enterpriseCustomerId enterpriseProjectId quoteNumber customerType customerName "
            "taxId address projectName outcome postWinStatus latestVersionId winningVersionId "
            "latestActivityAt deletedAt ownerId ownerName versions reminders followUps "
            "currentNextFollowUpOn events ");
  EXPECT_EQ(c.Find("customerName")->string_value(), "Lin");
  // A missing value is sent as null, not left out.
  EXPECT_TRUE(c.Find("enterpriseCustomerId")->is_null());
  EXPECT_EQ(c.Find("currentNextFollowUpOn")->string_value(), "2027-02-28");
  const base::json::Value& version = c.Find("versions")->elements()[0];
  EXPECT_EQ(version.Find("quoteDate")->string_value(), "2027-01-01T00:00:00Z");
  EXPECT_TRUE(version.Find("validUntil")->is_null());
  EXPECT_TRUE(version.Find("installments")->is_array());
  const base::json::Value& follow_up = c.Find("followUps")->elements()[0];
  EXPECT_EQ(follow_up.Find("note")->string_value(), "call <back>");
  EXPECT_EQ(follow_up.Find("nextFollowUpOn")->string_value(), "2027-02-28");
  EXPECT_TRUE(follow_up.Find("revokedBy")->is_null());
  // No reminder was made, and the member must still be an array rather than null.
  EXPECT_TRUE(c.Find("reminders")->is_array());
  EXPECT_TRUE(c.Find("events")->is_array());
  // Deleted cases come only when asked for exactly.
  ASSERT_EQ(api_->Send({"DELETE", CasePath(case_), admin_, "", NewKey()}).code(), 200);
  // Any spelling but "true" is ignored without an error, so the member's only case, now deleted,
  // drops out of the list.
  EXPECT_EQ(list("?includeDeleted=TRUE", member_).elements().size(), 0u);
  EXPECT_EQ(list("?includeDeleted=true", member_).elements().size(), 1u);
}

// The notes alone come to 60 times 1500, or 90000 bytes, enough to need more than one write.
TEST_F(Routes, AListLongerThanOneSliceArrivesWhole) {
  const std::string note(1500, 'n');
  for (int i = 0; i < 60; ++i) {
    const Uuid id = db_.AddCaseRow({.owner = member_});
    db_.Exec(
        "INSERT INTO quote_follow_ups (id, quote_case_id, note, created_at, created_by) "
        "VALUES (gen_random_uuid(), $1, $2, now(), $3)",
        id, note, member_);
  }
  const auto rec = api_->Send({"GET", "/api/v1/quote-cases", member_});
  ASSERT_EQ(rec.code(), 200);
  EXPECT_GT(rec.write_calls(), 1u);
  // The limit is raised to 16 MiB (16 << 20 is 16777216 bytes), so that the size of the body is
  // not what fails the parse.
  base::Result<base::json::Value> doc = base::json::Parse(rec.body(), {.max_bytes = 16 << 20});
  ASSERT_TRUE(doc) << doc.error().Message();
  // The 60 new cases and the member's seeded one; the stranger's case is not counted.
  EXPECT_EQ(doc->Find("data")->elements().size(), 61u);
  EXPECT_EQ(rec.body().back(), '\n');
}

}  // namespace
}  // namespace caseflow
