// The case store and its HTTP interface against the test PostgreSQL, fixtures written as rows.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/quoteaccess/quoteaccess_testing.h"

namespace executionbilling {
namespace {

using base::json::Value;

// GoogleTest builds a new fixture for each test, so every test starts with its own database
// object, store and default user. The helpers act over HTTP instead of calling the store, which
// means that even the setup steps pass through routing, the status codes and the JSON envelope.
class CaseApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion here leaves SetUp at once, so no store is built on a pool that failed to
    // open. The handler and the listener then share one store and one pairing object.
    ASSERT_TRUE(db_.ok());
    store_ = std::make_shared<Store>(db_.pool(), db_.clock().AsClock(), db_.quote_access(), nullptr,
                                     "data/attachments");
    auto pairing = std::make_shared<exchange::productPairing>();
    handler_ = std::make_unique<Handler>(
        store_, pairing, std::make_shared<exchange::productListener>(store_, pairing));
    served_ = std::make_unique<platform::members::testing::ServedHandler>(
        handler_->AsHandler(), std::initializer_list<std::span<const std::string_view>>{kRoutes});
    user_ = db_.AddUser({});
  }

  // Acts as user_, who thereby owns every case made by NewCase. Tests that need another actor, or
  // none, call served_->Do directly.
  base::http::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  std::string body = "") {
    return served_->Do(method, target, user_, std::move(body));
  }
  // Unwraps the "data" envelope and returns a copy, because the parsed tree ends with this call. A
  // body that does not parse records a failure and prints itself; a body without "data" merely
  // gives a default Value, so callers should check the status first.
  static Value Data(const base::http::ResponseRecorder& rec) {
    base::Result<Value> v = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
    EXPECT_TRUE(v) << rec.body();
    const Value* data = v ? v->Find("data") : nullptr;
    return data != nullptr ? *data : Value();
  }
  // caps is pasted in as raw JSON, so it must be a complete array. MANAGE is not listed because
  // the server adds it by itself. EXPECT is used since ASSERT cannot appear in a function that
  // returns a value. The new case stands at revision 1.
  std::string NewCase(std::string caps = R"(["FINANCE","REVIEW"])") {
    const auto rec =
        Do("POST", "/api/v1/execution-cases",
           R"({"name":"Tower","acceptanceBasis":"signed","initialCapabilities":)" + caps + "}");
    EXPECT_EQ(rec.code(), 201) << rec.body();
    return std::string(Data(rec).Find("id")->string_value());
  }
  // payload is raw JSON, and type and op are inserted without escaping. With op left empty each
  // call becomes a new operation; a test that wants a replay must pass the same op again.
  base::http::ResponseRecorder Command(const std::string& id, int64_t revision,
                                       const std::string& type, const std::string& payload,
                                       std::string op = "") {
    if (op.empty()) op = base::uuid::NewV4().ToString();
    return Do("POST", "/api/v1/execution-cases/" + id + "/commands",
              R"({"expectedRevision":)" + std::to_string(revision) + R"(,"operationId":")" + op +
                  R"(","type":")" + type + R"(","payload":)" + payload + "}");
  }
  // Asks the server again instead of trusting a command's answer, so it shows what was really
  // stored. The case must exist and be readable by user_, since the lookups are dereferenced
  // directly.
  int64_t Revision(const std::string& id) {
    return *Data(Do("GET", "/api/v1/execution-cases/" + id)).Find("revision")->Int64();
  }

  quoteaccess::testing::QuoteAccessDatabase db_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::members::testing::ServedHandler> served_;
  base::uuid::Uuid user_;
};

TEST_F(CaseApi, RoutingAnswers) {
  // Well formed but not stored: it gets past the id check that answers 422 for "not-a-uuid" and
  // shows the 404 behind it.
  const std::string unknown = base::uuid::NewV4().ToString();
  const std::string invalid = "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n";
  const std::string not_found = "{\"error\":{\"code\":\"EXECUTION_NOT_FOUND\"}}\n";
  // The two subtrees treat a wrong method differently. PUT on the case collection is 405 with an
  // empty body, while POST on the exchange's device path is the plain 404 page, as if the route
  // did not exist. GET on that same path is found, but is forbidden to this user.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } const kCases[] = {
      {"GET", "/api/v1/execution-cases/not-a-uuid", 422, invalid},
      {"GET", "/api/v1/execution-cases/not-a-uuid/source-history", 422, invalid},
      {"PUT", "/api/v1/execution-cases", 405, ""},
      {"PUT", "/api/v1/execution-cases/" + unknown, 404, not_found},
      {"GET", "/api/v1/execution-cases/" + unknown, 404, not_found},
      {"GET", "/api/v1/execution-cases/" + unknown + "/commands", 404, not_found},
      {"GET", "/api/v1/product-exchange/unknown", 404, "404 page not found\n"},
      {"POST", "/api/v1/product-exchange/device", 404, "404 page not found\n"},
      {"PUT", "/api/v1/product-exchange/lan-pairing", 404, "404 page not found\n"},
      {"GET", "/api/v1/product-exchange/lan-pairing/confirm", 404, "404 page not found\n"},
      {"GET", "/api/v1/product-exchange/device", 403,
       "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto rec = Do(c.method, c.target);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    // Only the JSON errors carry these two headers by contract here; the rows with an empty body
    // or the plain 404 page are left out of the check.
    if (c.body.starts_with("{\"error\":{\"code\":\"EXECUTION")) {
      EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
      EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    }
  }
  // nullopt stands for a request without a signed-in user. Its code lacks the EXECUTION_ prefix of
  // the other errors.
  const auto anonymous = served_->Do("GET", "/api/v1/execution-cases", std::nullopt);
  EXPECT_EQ(anonymous.code(), 401);
  EXPECT_EQ(anonymous.body(), "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n");
}

// The answers to requests off the routes, through both sides' mounts: the loopback subtrees
// reach the handler for every path below them, the public origin only for its routes (and HEAD
// of its GET routes). Each folder answers after the checks its routes make first.
TEST_F(CaseApi, AnswersOffTheRoutesOnBothSides) {
  // One stored and one unknown case are needed to tell the layers apart: an unknown id gives the
  // JSON 404 even under field-link, where a stored case with a bad subpath gives a 404 with an
  // empty body.
  const std::string id = NewCase();
  const std::string base = "/api/v1/execution-cases/" + id;
  const std::string unknown = "/api/v1/execution-cases/" + base::uuid::NewV4().ToString();
  const std::string invalid = "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n";
  const std::string not_found = "{\"error\":{\"code\":\"EXECUTION_NOT_FOUND\"}}\n";
  const std::string not_implemented = "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n";
  const std::string plain = "404 page not found\n";
  struct Case {
    std::string method, target;
    int status;
    std::optional<std::string> body;  // unchecked when absent
  };
  // The 404s come in three forms, and the rows pin which one applies: JSON not_found from the case
  // routes, the plain page under source-history and the exchange, and an empty body under
  // field-link. HEAD is not served as GET: on the collection it is 405, on a single case 404.
  const Case kLoopback[] = {
      {"GET", "/api/v1/execution-cases/", 200, std::nullopt},
      {"POST", "/api/v1/execution-cases/", 422, invalid},
      {"DELETE", "/api/v1/execution-cases/", 405, ""},
      {"HEAD", "/api/v1/execution-cases", 405, ""},
      {"GET", base + "/", 200, std::nullopt},
      {"HEAD", base, 404, not_found},
      {"PUT", base + "/commands", 404, not_found},
      {"POST", base + "/costs/export.xlsx", 404, not_found},
      {"GET", base + "/assignments/a/export/more", 404, not_found},
      {"GET", base + "/source-history/", 200, std::nullopt},
      {"HEAD", base + "/source-history", 404, plain},
      {"POST", base + "/source-history/export.xlsx", 404, plain},
      {"GET", base + "/source-history/other", 404, plain},
      {"GET", "/api/v1/execution-cases/not-a-uuid/field-link/status", 422, invalid},
      {"GET", base + "/field-link/status/", 200, std::nullopt},
      {"GET", base + "/field-link", 404, ""},
      {"HEAD", base + "/field-link/status", 404, ""},
      {"GET", unknown + "/field-link/other", 404, not_found},
      {"GET", "/api/v1/execution-cases/not-a-uuid/work-catalog/deliveries", 422, invalid},
      // A store without outbound deliveries answers their routes with the stand-ins.
      {"GET", base + "/work-catalog/deliveries", 501, not_implemented},
      {"HEAD", base + "/work-catalog/deliveries", 501, not_implemented},
      {"GET", base + "/work-catalog/deliveries/", 404, plain},
      {"POST", base + "/report-results", 404, plain},
      {"HEAD", "/api/v1/execution-source-versions", 404, not_found},
      {"POST", "/api/v1/execution-source-versions", 405, "Method Not Allowed\n"},
      {"GET", "/api/v1/product-exchange/device/", 404, plain},
      {"HEAD", "/api/v1/product-exchange/device", 404, plain},
      {"DELETE", "/api/v1/product-exchange/lan-pairing/peers/", 422, invalid},
      {"DELETE", "/api/v1/product-exchange/lan-pairing/peers/a/b", 422, invalid},
  };
  // Wraps the same handler as served_ with other route lists, so any difference between the two
  // tables comes from the mounting. For example, GET on a case with a trailing slash is 200 on
  // loopback and the plain 404 here, and PUT on commands changes from 404 to 405.
  const platform::members::testing::ServedHandler public_side(
      handler_->AsHandler(), {kProductExchangeRoutes, kDispatchedRoutes});
  const Case kPublic[] = {
      {"GET", base, 200, std::nullopt},
      {"HEAD", base, 404, not_found},
      {"GET", base + "/", 404, plain},
      {"PUT", base + "/commands", 405, "Method Not Allowed\n"},
      {"HEAD", base + "/source-history", 404, plain},
      {"HEAD", base + "/field-link/status", 404, ""},
      {"HEAD", base + "/work-catalog/deliveries", 501, not_implemented},
      {"HEAD", "/api/v1/execution-cases", 405, ""},
      {"HEAD", "/api/v1/execution-source-versions", 404, not_found},
      {"HEAD", "/api/v1/product-exchange/device", 404, plain},
      {"DELETE", "/api/v1/product-exchange/lan-pairing/peers/a%2Fb", 422, invalid},
  };
  // Holds a pointer to each side and spans over the tables above, so all of them must stay in
  // scope for the loop.
  const std::pair<const platform::members::testing::ServedHandler*, std::span<const Case>>
      kSides[] = {{served_.get(), kLoopback}, {&public_side, kPublic}};
  for (const auto& [side, cases] : kSides) {
    for (const Case& c : cases) {
      SCOPED_TRACE((side == served_.get() ? "loopback " : "public ") + c.method + " " + c.target);
      auto rec = side->Do(c.method, c.target, user_);
      EXPECT_EQ(rec.code(), c.status);
      // An absent body skips the comparison, whereas an empty string is compared and demands an
      // empty answer.
      if (c.body) {
        EXPECT_EQ(rec.body(), *c.body);
      }
    }
  }
}

TEST_F(CaseApi, Creation) {
  // Each row breaks one rule: MANAGE may not be requested, a name of nothing but an ideographic
  // space (U+3000) counts as blank, and an unexpected member is refused. A well-formed source
  // version that does not exist is 404 and not 422.
  struct Case {
    std::string body;
    int status;
  } const kCases[] = {
      {R"({"name":"a","acceptanceBasis":"b","initialCapabilities":["MANAGE"]})", 422},
      {R"({"name":"\u3000","acceptanceBasis":"b"})", 422},
      {R"({"name":"a","acceptanceBasis":"b","extra":1})", 422},
      {R"({"name":"a","acceptanceBasis":"b","sourceVersionId":")" + base::uuid::NewV4().ToString() +
           R"("})",
       404},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Do("POST", "/api/v1/execution-cases", c.body).code(), c.status);
  }
  // The repeated FINANCE is dropped and MANAGE is put first, so FINANCE, REVIEW, FINANCE comes
  // back as MANAGE, FINANCE, REVIEW.
  const auto rec = Do("POST", "/api/v1/execution-cases",
                      R"({"name":"a","acceptanceBasis":"b",)"
                      R"("initialCapabilities":["FINANCE","REVIEW","FINANCE"]})");
  ASSERT_EQ(rec.code(), 201);
  const Value c = Data(rec);
  EXPECT_EQ(base::json::Write(*c.Find("capabilities")), R"(["MANAGE","FINANCE","REVIEW"])");
  EXPECT_EQ(c.Find("revision")->number_text(), "1");
  ASSERT_EQ(c.Find("events")->elements().size(), 1u);
  EXPECT_EQ(c.Find("events")->elements()[0].Find("type")->string_value(), "CREATE");
  // Empty collections are not written alike: a new case has null for costs but an array for lines.
  // Clients see this difference, so it is pinned here.
  EXPECT_TRUE(c.Find("costs")->is_null());
  EXPECT_TRUE(c.Find("lines")->is_array());
  // The case document writes its members in ascending byte order. The strict comparison also rules
  // out a repeated name, and the empty start value lets the first name pass.
  std::string prev;
  for (const base::json::Member& m : c.members()) {
    EXPECT_LT(prev, std::string(m.key.view()));
    prev = m.key.view();
  }
}

// The lines come from LINE nodes at any depth, in document order, named after their item; the
// stages from the installments; the quote document is stored as it is but never shown.
TEST_F(CaseApi, CreationFromAWonQuoteCopiesLinesAndStages) {
  const base::uuid::Uuid quote = db_.AddCase(user_);
  const base::uuid::Uuid version = db_.AddVersion(quote, 1, false, R"({
    "totals": {"netTotal": 100, "taxTotal": 5, "grossTotal": 105},
    "nodes": [
      {"id": "g1", "nodeType": "GROUP", "name": "Ground floor", "children": [
        {"id": "l1", "nodeType": "LINE", "name": "row 1", "unit": "m2", "quantity": "12.5",
         "finalLineTotal": 60, "item": {"name": "Tiling"}, "note": "ignored"}]},
      {"id": "l2", "nodeType": "LINE", "name": "row 2", "unit": "set", "quantity": "1",
       "item": {"name": "Door"}},
      {"id": "t1", "nodeType": "TEXT", "name": "Remarks"}],
    "installments": [
      {"id": "i1", "name": "Deposit", "description": "on signing", "grossAmount": 30},
      {"id": "i2", "name": "", "grossAmount": 75}]})");
  const std::string create =
      R"({"name":"Tower","acceptanceBasis":"signed","initialCapabilities":["FINANCE"],)"
      R"("sourceVersionId":")" +
      version.ToString() + R"("})";
  // Not won yet, then won.
  EXPECT_EQ(Do("POST", "/api/v1/execution-cases", create).code(), 422);
  EXPECT_EQ(Data(Do("GET", "/api/v1/execution-source-versions")).elements().size(), 0u);
  // Sets the outcome by SQL, so that nothing but the state of the quote changes between the
  // refused request and the accepted one; both send the same body.
  db_.Exec("UPDATE quote_cases SET outcome = 'WON', winning_version_id = $2 WHERE id = $1", quote,
           version);
  const Value sources = Data(Do("GET", "/api/v1/execution-source-versions"));
  ASSERT_EQ(sources.elements().size(), 1u);
  EXPECT_EQ(sources.elements()[0].Find("versionId")->string_value(), version.ToString());
  EXPECT_EQ(sources.elements()[0].Find("grossTotal")->number_text(), "105");

  const auto rec = Do("POST", "/api/v1/execution-cases", create);
  ASSERT_EQ(rec.code(), 201) << rec.body();
  const Value c = Data(rec);
  EXPECT_EQ(c.Find("sourceVersionId")->string_value(), version.ToString());
  EXPECT_EQ(c.Find("sourceCaseId")->string_value(), quote.ToString());
  EXPECT_EQ(c.Find("sourceDocument"), nullptr);
  EXPECT_TRUE(c.Find("contractSegments")->is_null());
  // l1 sits inside a group and still comes first. Its name is the item's "Tiling", not "row 1",
  // its finalLineTotal of 60 becomes the contract amount, and its note is dropped. l2 has no total
  // and gets 0. The TEXT node t1 gives no line.
  EXPECT_EQ(base::json::Write(*c.Find("lines")),
            R"([{"contractAmount":60,"contractQuantity":"12.5","id":"l1","name":"Tiling",)"
            R"("revision":0,"sourceLineId":"l1","unit":"m2"},)"
            R"({"contractAmount":0,"contractQuantity":"1","id":"l2","name":"Door",)"
            R"("revision":0,"sourceLineId":"l2","unit":"set"}])");
  // The empty name of i2 is replaced by "Payment stage", and the description of i1 is not carried
  // over. Copied stages start at revision 1, copied lines at revision 0.
  EXPECT_EQ(base::json::Write(*c.Find("stages")),
            R"([{"conditions":[],"grossAmount":30,"id":"i1","name":"Deposit","revision":1},)"
            R"({"conditions":[],"grossAmount":75,"id":"i2","name":"Payment stage","revision":1}])");
  // The comparison is left to PostgreSQL. Equality on jsonb ignores member order and spacing, so
  // this checks that the content was kept and not that the text is identical.
  const base::Result<base::pg::Row> stored = db_.pool().QueryRow(
      db_.ctx(),
      "SELECT c.document->'sourceDocument' = v.document FROM execution_billing_cases c, "
      "quote_versions v WHERE c.id = $1 AND v.id = $2",
      base::pg::Param::Uuid(c.Find("id")->string_value()), version);
  ASSERT_TRUE(stored);
  // A missing sourceDocument would make the comparison NULL, which value_or turns into a failure.
  EXPECT_TRUE(stored->Get<bool>(0).value_or(false));
}

// The source list writes each version's members in their documented order, not sorted.
TEST_F(CaseApi, SourceVersionMembersStandInTheirOrder) {
  const base::uuid::Uuid quote = db_.AddCase(user_);
  const base::uuid::Uuid version = db_.AddVersion(quote, 2);
  // Only the outcome, the winning version and the quote number are set here; the customer "Lin",
  // the empty project name and the total of 105 come from the fixture's default rows.
  db_.Exec(
      "UPDATE quote_cases SET outcome = 'WON', winning_version_id = $2, "
      "quote_number = 'Q-20270101-001' WHERE id = $1",
      quote, version);
  auto rec = Do("GET", "/api/v1/execution-source-versions");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  // Compared as text, because looking members up in a parsed tree would not reveal their order.
  // The closing newline belongs to the body.
  EXPECT_EQ(rec.body(), R"({"data":[{"versionId":")" + version.ToString() + R"(","caseId":")" +
                            quote.ToString() +
                            R"(","quoteNumber":"Q-20270101-001","versionNo":2,)"
                            R"("customerName":"Lin","projectName":"",)"
                            R"("grossTotal":105}]})" +
                            "\n");
}

TEST_F(CaseApi, ListWithAndWithoutTrailingSlash) {
  const std::string a = NewCase();
  const auto list = Do("GET", "/api/v1/execution-cases");
  ASSERT_EQ(list.code(), 200);
  EXPECT_EQ(list.body(), Do("GET", "/api/v1/execution-cases/").body());
  // A list entry is a summary of four members, again in sorted order, and the body shows that the
  // case appears once.
  EXPECT_EQ(list.body(), R"({"data":[{"capabilities":["MANAGE","FINANCE","REVIEW"],"id":")" + a +
                             R"(","name":"Tower","revision":1}]})" + "\n");
  EXPECT_EQ(Do("GET", "/api/v1/execution-cases/" + a + "/").code(), 200);
}

TEST_F(CaseApi, SaveLineQuantities) {
  const std::string id = NewCase();
  struct Case {
    std::string quantity;
    bool ok;
  } const kCases[] = {
      {"12", true},
      {"0.5", true},
      {"1000000000", true},
      {"999999999.999999", true},
      {"0", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-1", false},
      {"+1", false},
      {"1e3", false},
      {"1.1234567", false},
      {"1000000000.000001", false},
      {" 1", false},
  };
  // Follows the server's count: an accepted row raises it by one and a refused row leaves it, so
  // the next row still sends a valid revision. The four accepted rows take it from 1 to 5.
  int64_t revision = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.quantity);
    const auto rec =
        Command(id, revision, "SAVE_LINE",
                R"({"name":"Wall","unit":"m","contractQuantity":")" + c.quantity + "\"}");
    EXPECT_EQ(rec.code(), c.ok ? 200 : 422) << rec.body();
    if (c.ok) ++revision;
    EXPECT_EQ(Revision(id), revision);
  }
}

TEST_F(CaseApi, OperationReplayReuseAndConflict) {
  const std::string id = NewCase();
  const std::string op = base::uuid::NewV4().ToString();
  const auto first =
      Command(id, 1, "SAVE_LINE", R"({"name":"a","unit":"m","contractQuantity":"1"})", op);
  ASSERT_EQ(first.code(), 200);
  ASSERT_EQ(Command(id, 2, "SAVE_LINE", R"({"name":"b","unit":"m","contractQuantity":"1"})").code(),
            200);
  // Sends revision 1 although the case now stands at 3. It succeeds because a known operation is
  // answered with its first result before the revision is judged; a client that lost the answer
  // can therefore send the request again.
  const auto replay =
      Command(id, 1, "SAVE_LINE", R"({"name":"a","unit":"m","contractQuantity":"1"})", op);
  EXPECT_EQ(replay.code(), 200);
  EXPECT_EQ(replay.body(), first.body());
  // Other spacing and member order still count as the same request, so the comparison does not
  // work on the raw payload text.
  const auto reordered =
      Command(id, 1, "SAVE_LINE", R"({ "contractQuantity":"1","unit":"m","name":"a"})", op);
  EXPECT_EQ(reordered.body(), first.body());
  EXPECT_EQ(Revision(id), 3);
  // Same operation and payload, but expectedRevision is 3 instead of 1. That is enough to make it
  // a different request, and the answer is a conflict even though 3 is the current revision.
  const auto reused =
      Command(id, 3, "SAVE_LINE", R"({"name":"a","unit":"m","contractQuantity":"1"})", op);
  EXPECT_EQ(reused.code(), 409);
  EXPECT_EQ(reused.body(), "{\"error\":{\"code\":\"EXECUTION_OPERATION_REUSED\"}}\n");
  // A fresh operation id with revision 2 against the current 3, which separates a stale revision
  // from a reused operation; both are 409 and differ in their code.
  const auto stale =
      Command(id, 2, "SAVE_LINE", R"({"name":"c","unit":"m","contractQuantity":"1"})");
  EXPECT_EQ(stale.code(), 409);
  EXPECT_EQ(stale.body(), "{\"error\":{\"code\":\"EXECUTION_REVISION_CONFLICT\"}}\n");
  EXPECT_EQ(Revision(id), 3);
  // One row for each of the two commands that changed the case. Creation, the replays and the two
  // refused commands leave none.
  const base::Result<base::pg::Row> ops = db_.pool().QueryRow(
      db_.ctx(), "SELECT count(*) FROM execution_billing_operations WHERE case_id = $1",
      base::pg::Param::Uuid(id));
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->Get<int64_t>(0).value_or(0), 2);
}

TEST_F(CaseApi, ViewsFollowCapabilities) {
  const base::uuid::Uuid manager = db_.AddUser({});
  const base::uuid::Uuid finance = db_.AddUser({});
  const std::string id = NewCase();
  int64_t revision = 1;
  // Both users join by GRANT, one without any sight of money and one without MANAGE. Each command
  // raises the revision by one, so the four commands of this setup send 1 to 4.
  for (const auto& [who, caps] : {std::pair{manager, std::string(R"(["MANAGE"])")},
                                  std::pair{finance, std::string(R"(["FINANCE","REVIEW"])")}}) {
    ASSERT_EQ(Command(id, revision++, "GRANT",
                      R"({"userId":")" + who.ToString() + R"(","capabilities":)" + caps + "}")
                  .code(),
              200);
  }
  ASSERT_EQ(Command(id, revision++, "SAVE_LINE",
                    R"({"name":"a","unit":"m","contractQuantity":"1","contractAmount":5})")
                .code(),
            200);
  ASSERT_EQ(Command(id, revision++, "SAVE_STAGE", R"({"name":"s","grossAmount":7})").code(), 200);
  auto view = [&](const base::uuid::Uuid& who) {
    return Data(served_->Do("GET", "/api/v1/execution-cases/" + id, who));
  };
  const Value m = view(manager);
  // The members must be missing altogether. A null would tell the manager that they exist, and
  // Find returns nullptr only for a missing one.
  for (std::string_view gone : {"costs", "payments", "invoices", "estimates", "corrections",
                                "contractSegments", "sourceDocument"}) {
    EXPECT_EQ(m.Find(gone), nullptr) << gone;
  }
  EXPECT_NE(m.Find("grants"), nullptr);
  // Lines and stages stay visible to a manager, but without their amounts.
  EXPECT_EQ(m.Find("lines")->elements()[0].Find("contractAmount"), nullptr);
  EXPECT_EQ(m.Find("stages")->elements()[0].Find("grossAmount"), nullptr);
  const Value f = view(finance);
  EXPECT_EQ(f.Find("grants"), nullptr);
  EXPECT_EQ(f.Find("dailyJournals"), nullptr);
  EXPECT_EQ(f.Find("sourceDocument"), nullptr);
  // Checks presence and not content: a null passes too, as costs has no entries in this case.
  for (std::string_view kept : {"costs", "payments", "invoices", "estimates", "corrections",
                                "contractSegments", "lines", "events"}) {
    EXPECT_NE(f.Find(kept), nullptr) << kept;
  }
  EXPECT_EQ(f.Find("lines")->elements()[0].Find("contractAmount")->number_text(), "5");
  EXPECT_EQ(base::json::Write(*f.Find("capabilities")), R"(["FINANCE","REVIEW"])");
}

TEST_F(CaseApi, GrantNeedsAnActiveUserOfTheSameOrganisation) {
  const std::string id = NewCase();
  const base::uuid::Uuid inactive = db_.AddUser({.active = false});
  const base::uuid::Uuid stranger =
      db_.AddUser({.org = quoteaccess::testing::UserRow::Org::kOther});
  // Both kinds of user get the same 403. Revision 1 is sent each time because a refused grant does
  // not move the case.
  for (const base::uuid::Uuid& u : {inactive, stranger}) {
    EXPECT_EQ(
        Command(id, 1, "GRANT", R"({"userId":")" + u.ToString() + R"(","capabilities":["REVIEW"]})")
            .code(),
        403);
  }
  EXPECT_EQ(Command(id, 1, "grant", "{}").code(), 422);
}

TEST_F(CaseApi, OversizedCommandBodyIsRefused) {
  const std::string id = NewCase();
  std::string body =
      R"({"expectedRevision":1,"operationId":")" + base::uuid::NewV4().ToString() +
      R"(","type":"SAVE_LINE","payload":{"name":"a","unit":"m","contractQuantity":"1"}})";
  // 10485761 is 10 MiB plus one byte. JSON allows trailing spaces, so the padded body stays valid
  // and its size alone causes the refusal.
  body.append(10'485'761 - body.size(), ' ');
  const auto rec = Do("POST", "/api/v1/execution-cases/" + id + "/commands", body);
  EXPECT_EQ(rec.code(), 422);
  EXPECT_EQ(Revision(id), 1);
  // One byte less is exactly 10 MiB and is accepted, which fixes the limit as inclusive. The
  // operation id is the same as before, so the refused attempt has not used it up.
  body.pop_back();
  EXPECT_EQ(Do("POST", "/api/v1/execution-cases/" + id + "/commands", body).code(), 200);
}

}  // namespace
}  // namespace executionbilling
