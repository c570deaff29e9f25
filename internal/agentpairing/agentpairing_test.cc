/*
 * Drives the pairing administration routes by calling the handler directly, against a real test
 * database, a clock the tests move by hand and a fake reader of the current user. Requests run
 * through the fixture's Serve and come back as recorded answers, which are checked against exact
 * statuses and JSON bodies. Where the answer alone proves too little, a test goes past the handler
 * to the shared store or to table agent_pairing. The cases cover who may administer, which
 * creation bodies are accepted, what the list shows and hides, and how revocation and unsupported
 * methods answer.
 */
#include "internal/agentpairing/agentpairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/json/reader.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/rfc3339.h"
#include "platform/auth/acting_user.h"
#include "tests/database/test_database.h"

namespace agentpairing {
namespace {

// Dereferences the parse result without a check, so pass only well-formed RFC 3339 literals.
base::Time PairingAt(std::string_view rfc3339) { return *base::timeutil::ParseRfc3339(rfc3339); }

// The other side of PairingUserReader: whatever the test says the current user is.
class FakeUsers : public PairingUserReader {
 public:
  // Answers with the id it was asked about, so a test sets only the rights and the stage. The id
  // that reaches the store is then the acting user's own, which CreationBodies checks against
  // admin_.
  base::Result<quoteaccess::CurrentUser> CurrentUserOf(const base::Context&,
                                                       const base::uuid::Uuid& id) override {
    // A failure is handed back as it is, so a test can choose which error the handler has to turn
    // into a status.
    if (!result) return result;
    quoteaccess::CurrentUser user = *result;
    user.id = id;
    return user;
  }
  base::Result<quoteaccess::CurrentUser> result;
};

// Sets just the two fields the access rule depends on; FakeUsers fills in the id at the time of
// the call.
quoteaccess::CurrentUser User(bool system_administrator, std::string stage) {
  quoteaccess::CurrentUser u;
  u.is_system_administrator = system_administrator;
  u.company_access_stage = std::move(stage);
  return u;
}

// The whole body of an error answer, with the newline that ends it: FORBIDDEN gives
// {"error":{"code":"FORBIDDEN"}} and a line feed. Comparing it in full also shows that no internal
// error message reaches the caller.
std::string ErrorBody(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + "\"}}\n";
}

// Each test gets its own fixture, and so its own database, clock and administrator. The handler,
// the store and the tests share users_, so changing users_->result takes effect on the next
// request without building anything again.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    users_->result = User(true, "LOCAL");
    store_ = std::make_shared<Store>(db_->pool(), clock_.AsClock(), users_);
    handler_ = NewHandler(store_);
  }

  // Calls the handler without a mux in front of it, so it has to supply what the mux and the
  // session check would: the path value and the acting user. With actor false the context carries
  // no acting user.
  base::http::ResponseRecorder Serve(std::string_view method, std::string_view target,
                                     std::string body = "", bool actor = true) {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    // Stands in for the {id} wildcard by taking everything after the last slash of the prefix. A
    // target that ends in that slash gives an empty id, while the collection path without the
    // slash sets none.
    if (target.starts_with("/api/v1/agent-pairings/")) {
      req.SetPathValue("id", target.substr(std::string_view("/api/v1/agent-pairings/").size()));
    }
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, admin_);
    base::http::ResponseRecorder rec;
    handler_(rec, req);
    return rec;
  }

  // Takes the "data" member out of an answer. A body that does not parse is reported as a failure
  // but does not stop the test; a missing member gives a default value.
  base::json::Value Data(const base::http::ResponseRecorder& rec) {
    auto doc = base::json::Parse(rec.body());
    EXPECT_TRUE(doc) << rec.body();
    if (!doc || doc->Find("data") == nullptr) return {};
    return *doc->Find("data");
  }

  // Declared first and so destroyed last, after the store and the handler that work on its pool.
  std::unique_ptr<vtest::TestDatabase> db_;
  // Time stands still between calls of Advance, which is what lets the tests compare timestamps
  // exactly, down to the half second.
  base::timeutil::SteppingClock clock_{PairingAt("2026-12-15T10:20:30.5Z")};
  std::shared_ptr<FakeUsers> users_ = std::make_shared<FakeUsers>();
  std::shared_ptr<Store> store_;
  base::http::Handler handler_;
  const base::uuid::Uuid admin_ = base::uuid::NewV4();
};

// Sends each kind of user through all three routes, so that a route that skipped the access check
// would show up. The stage has to be one of the three known names; an administrator with an empty
// or unknown stage is refused like a plain member.
TEST_F(HandlerTest, OnlyTheSystemAdministratorOfAKnownStageAdministers) {
  struct Case {
    std::string name;
    bool actor;
    base::Result<quoteaccess::CurrentUser> user;
    int status;  // of every route; 0: the routes' own success
    std::string code;
  };
  // The two reader failures differ on purpose: an error that wraps ErrUnauthenticated answers 401,
  // any other error 500. The handler must therefore look through the wrapping and not compare the
  // outer error.
  const Case kCases[] = {
      {"no acting user", false, User(true, "LOCAL"), 401, "UNAUTHENTICATED"},
      {"not an active user", true,
       base::Fail(base::Wrap(quoteaccess::ErrUnauthenticated, "read current user")), 401,
       "UNAUTHENTICATED"},
      {"reader failure", true, base::Fail(base::Error("connection refused")), 500,
       "INTERNAL_ERROR"},
      {"a member", true, User(false, "ACTIVE"), 403, "FORBIDDEN"},
      {"an unknown stage", true, User(true, "RETIRED"), 403, "FORBIDDEN"},
      {"no stage", true, User(true, ""), 403, "FORBIDDEN"},
      {"local", true, User(true, "LOCAL"), 0, ""},
      {"pending", true, User(true, "COMPANY_PENDING"), 0, ""},
      {"active", true, User(true, "ACTIVE"), 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    users_->result = c.user;
    auto created = Serve("POST", "/api/v1/agent-pairings", "{}", c.actor);
    auto listed = Serve("GET", "/api/v1/agent-pairings", "", c.actor);
    auto revoked =
        Serve("DELETE", "/api/v1/agent-pairings/" + base::uuid::NewV4().ToString(), "", c.actor);
    // Success differs by route. The DELETE names a random id that no pairing has, so 404 here
    // means the request got past the access check and reached the lookup.
    if (c.status == 0) {
      EXPECT_EQ(created.code(), 201) << created.body();
      EXPECT_EQ(listed.code(), 200) << listed.body();
      EXPECT_EQ(revoked.code(), 404) << revoked.body();
      continue;
    }
    for (auto* rec : {&created, &listed, &revoked}) {
      EXPECT_EQ(rec->code(), c.status);
      EXPECT_EQ(rec->body(), ErrorBody(c.code));
      EXPECT_EQ(rec->header().Get("Content-Type"), "application/json");
    }
  }
}

TEST_F(HandlerTest, CreationBodies) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string label;
    // The expected expiry; nullopt means the answer must hold a JSON null. Rows with status 400 do
    // not use this field or the label.
    std::optional<std::string> expires_at;
  };
  // The text around the label, {"label":" and "}, takes 12 bytes, so this label makes a body of
  // exactly 4096 bytes. One more x makes 4097, which is refused.
  const std::string long_label(4096 - 12, 'x');
  // Labels are kept untrimmed, keys match in any letter case, and zero or negative days mean no
  // expiry. The large numbers fail at different limits: 9223372036854775808 is one more than int64
  // holds, while 9223372036854775807 fits but gives a date far too late. From 15 December 2026,
  // 2912094 days end on 31 December 9999, and one day more would need a five-digit year.
  const Case kCases[] = {
      {"empty object", "{}", 201, "", std::nullopt},
      {"label as sent", R"({"label":"  CI 機器人 "})", 201, "  CI 機器人 ", std::nullopt},
      {"keys in another case", R"({"LABEL":"a","ExpiresInDays":2})", 201, "a",
       "2026-12-17T10:20:30.5Z"},
      {"one day", R"({"expiresInDays":1})", 201, "", "2026-12-16T10:20:30.5Z"},
      {"zero", R"({"expiresInDays":0})", 201, "", std::nullopt},
      {"negative", R"({"expiresInDays":-30})", 201, "", std::nullopt},
      {"null members", R"({"label":null,"expiresInDays":null})", 201, "", std::nullopt},
      {"body of exactly the cap", R"({"label":")" + long_label + "\"}", 201, long_label,
       std::nullopt},
      {"body past the cap", R"({"label":")" + long_label + "x\"}", 400, "", std::nullopt},
      {"empty body", "", 400, "", std::nullopt},
      {"not json", "label=x", 400, "", std::nullopt},
      {"two values", "{} {}", 400, "", std::nullopt},
      {"an array", "[]", 400, "", std::nullopt},
      {"unknown member", R"({"label":"a","scope":"AGENT_OPERABLE"})", 400, "", std::nullopt},
      {"label not text", R"({"label":7})", 400, "", std::nullopt},
      {"days as text", R"({"expiresInDays":"1"})", 400, "", std::nullopt},
      {"days with a fraction", R"({"expiresInDays":1.5})", 400, "", std::nullopt},
      {"days past int64", R"({"expiresInDays":9223372036854775808})", 400, "", std::nullopt},
      {"expiry past year 9999", R"({"expiresInDays":9223372036854775807})", 400, "", std::nullopt},
      {"expiry just past year 9999", R"({"expiresInDays":2912095})", 400, "", std::nullopt},
      {"expiry in year 9999", R"({"expiresInDays":2912094})", 201, "", "9999-12-31T10:20:30.5Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Serve("POST", "/api/v1/agent-pairings", c.body);
    // Stops here on a wrong status, since the checks below read members that only a created
    // pairing has.
    ASSERT_EQ(rec.code(), c.status) << rec.body();
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
    if (c.status != 201) {
      EXPECT_EQ(rec.body(), ErrorBody("INVALID_REQUEST"));
      continue;
    }
    base::json::Value data = Data(rec);
    std::vector<std::string> keys;
    for (const auto& m : data.members()) keys.emplace_back(m.key);
    // Compares names and order in full, so an added member, such as the token's hash, fails the
    // test too.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "token", "principalKind", "label", "createdAt",
                                              "expiresAt"}));
    const std::string token(data.Find("token")->string_value());
    EXPECT_EQ(token.size(), 48u);
    EXPECT_TRUE(token.starts_with(kTokenPrefix));
    EXPECT_EQ(data.Find("principalKind")->string_value(), "LOCAL_ADMIN");
    EXPECT_EQ(data.Find("label")->string_value(), c.label);
    EXPECT_EQ(data.Find("createdAt")->string_value(), "2026-12-15T10:20:30.5Z");
    if (c.expires_at) {
      EXPECT_EQ(data.Find("expiresAt")->string_value(), *c.expires_at);
    } else {
      EXPECT_TRUE(data.Find("expiresAt")->is_null());
    }
    // The answer's token is the one the stored pairing resolves, as the administrator who made
    // it.
    auto principal = store_->ResolveActive(base::Context::Background(), token);
    ASSERT_TRUE(principal) << principal.error().Message();
    EXPECT_EQ(principal->id, admin_);
  }
  // All rows of the table above ran against one database, so the count covers the whole loop. It
  // also checks that each counted pairing acts for its creator and has the one scope.
  auto count = db_->pool().QueryRow(base::Context::Background(),
                                    "SELECT count(*) FROM agent_pairing WHERE created_by = $1 AND "
                                    "principal_id = created_by AND scope = 'AGENT_OPERABLE'",
                                    admin_.ToString());
  ASSERT_TRUE(count);
  // Nine rows expect 201. A different count would mean that an accepted body stored nothing or a
  // refused one still left a pairing behind.
  EXPECT_EQ(*count->Get<std::int64_t>(0), 9);
}

// Builds one revoked, never used pairing and one live, used pairing, so that every nullable time
// of the list appears once set and once null.
TEST_F(HandlerTest, ListShowsEveryPairingButNoTokenOrHash) {
  auto first = Serve("POST", "/api/v1/agent-pairings", R"({"label":"first","expiresInDays":1})");
  ASSERT_EQ(first.code(), 201);
  clock_.Advance(std::chrono::seconds(1));
  auto second = Serve("POST", "/api/v1/agent-pairings", R"({"label":"second"})");
  ASSERT_EQ(second.code(), 201);
  const std::string first_id(Data(first).Find("id")->string_value());
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(Serve("DELETE", "/api/v1/agent-pairings/" + first_id).code(), 204);
  // Resolving a token stamps its last use, here at 10:20:32.5, two seconds after the start. The
  // first token is never resolved, so its lastUsedAt stays null.
  ASSERT_TRUE(store_->ResolveActive(base::Context::Background(),
                                    Data(second).Find("token")->string_value()));

  auto rec = Serve("GET", "/api/v1/agent-pairings");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  for (const auto* created : {&first, &second}) {
    const std::string token(Data(*created).Find("token")->string_value());
    // Searches for the part after the prefix, which would also find a token printed without it.
    EXPECT_EQ(rec.body().find(token.substr(kTokenPrefix.size())), std::string::npos);
    EXPECT_EQ(rec.body().find(HashToken(token)), std::string::npos);
  }
  // The list names the kind of principal but must not give the id of the user behind it.
  EXPECT_EQ(rec.body().find(admin_.ToString()), std::string::npos);
  const std::string second_id(Data(second).Find("id")->string_value());
  // The newest pairing comes first: second was made at 10:20:31.5, first at 10:20:30.5. The
  // revoked one stays in the list with its revocation time.
  EXPECT_EQ(rec.body(),
            R"({"data":{"pairings":[)"
            R"({"id":")" +
                second_id +
                R"(","principalKind":"LOCAL_ADMIN","label":"second","scope":"AGENT_OPERABLE",)"
                R"("createdAt":"2026-12-15T10:20:31.5Z","expiresAt":null,"revokedAt":null,)"
                R"("lastUsedAt":"2026-12-15T10:20:32.5Z"},)"
                R"({"id":")" +
                first_id +
                R"(","principalKind":"LOCAL_ADMIN","label":"first","scope":"AGENT_OPERABLE",)"
                R"("createdAt":"2026-12-15T10:20:30.5Z","expiresAt":"2026-12-16T10:20:30.5Z",)"
                R"("revokedAt":"2026-12-15T10:20:32.5Z","lastUsedAt":null}]}})"
                "\n");

  // An empty table lists an empty array, not null.
  ASSERT_TRUE(db_->pool().Exec(base::Context::Background(), "DELETE FROM agent_pairing"));
  EXPECT_EQ(Serve("GET", "/api/v1/agent-pairings").body(), "{\"data\":{\"pairings\":[]}}\n");
}

// The rows run in order against one pairing, so "revoke again" depends on "revoke" before it.
// PATCH names the same, by then revoked, id and still answers 405, not 404, and HEAD is not served
// as a GET.
TEST_F(HandlerTest, RevocationAndMethods) {
  auto created = Serve("POST", "/api/v1/agent-pairings", "{}");
  ASSERT_EQ(created.code(), 201);
  const std::string id(Data(created).Find("id")->string_value());
  struct Case {
    std::string name;
    std::string method, target;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"not a uuid", "DELETE", "/api/v1/agent-pairings/abc", 400, ErrorBody("INVALID_REQUEST")},
      {"no id", "DELETE", "/api/v1/agent-pairings/", 400, ErrorBody("INVALID_REQUEST")},
      {"unknown id", "DELETE", "/api/v1/agent-pairings/" + base::uuid::NewV4().ToString(), 404,
       ErrorBody("NOT_FOUND")},
      {"revoke", "DELETE", "/api/v1/agent-pairings/" + id, 204, ""},
      {"revoke again", "DELETE", "/api/v1/agent-pairings/" + id, 404, ErrorBody("NOT_FOUND")},
      {"patch", "PATCH", "/api/v1/agent-pairings/" + id, 405, ErrorBody("METHOD_NOT_ALLOWED")},
      {"put", "PUT", "/api/v1/agent-pairings", 405, ErrorBody("METHOD_NOT_ALLOWED")},
      {"head", "HEAD", "/api/v1/agent-pairings", 405, ErrorBody("METHOD_NOT_ALLOWED")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Serve(c.method, c.target);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
  auto principal = store_->ResolveActive(base::Context::Background(),
                                         Data(created).Find("token")->string_value());
  // The failure is tested first because error() is only meaningful on a failed result. A revoked
  // token must give the same error as one that was never known.
  EXPECT_TRUE(!principal && base::Is(principal.error(), ErrPairingNotFound));
}

}  // namespace
}  // namespace agentpairing
