/*
 * Tests the two halves of the paired-agent check: which routes the scope gate lets through, and
 * what the middleware does with each kind of Authorization value. The gate tests need only a
 * method and a target. The middleware tests store one pairing for each state a token can be in,
 * send requests through Route with two recording handlers, and check which of them ran, or that
 * the middleware answered by itself. The last two tests cover the use stamp of a refused request
 * and a database that fails.
 */
#include "internal/agentpairing/pairing_middleware.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/rfc3339.h"
#include "platform/auth/acting_user.h"
#include "tests/database/test_database.h"

namespace agentpairing {
namespace {

// Dereferences the parse result without a check, so pass only well-formed literals.
base::Time MiddlewareAt(std::string_view rfc3339) { return *base::timeutil::ParseRfc3339(rfc3339); }

// A sample path segment. The gate does not parse ids, so only its being a single, non-empty
// segment matters.
constexpr std::string_view kId = "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";

// Asks the gate about a bare request without a token, because the gate judges the method and path
// alone; checking the token is the middleware's part.
bool Allowed(const ScopeGate& gate, std::string_view method, std::string_view target) {
  const base::http::TestRequest req = base::http::NewRequest(method, target);
  return gate.Allowed(req);
}

// One request per allowed pattern, written out with sample values.
TEST(ScopeGate, AllowsEachListedRouteWithSampleValues) {
  const std::string id(kId);
  // Written out by hand instead of being built from kAgentScopeRoutes, so a changed pattern fails
  // here and does not silently change the expectation too. The two targets with a query show that
  // the query takes no part in the match.
  const std::pair<std::string, std::string> kAllowed[] = {
      {"GET", "/api/v1/current-user"},
      {"GET", "/api/v1/ai-availability"},
      {"GET", "/api/v1/ai-provider-configuration"},
      {"PUT", "/api/v1/ai-provider-configuration"},
      {"POST", "/api/v1/ai-provider-tests"},
      {"GET", "/api/v1/ai-provider-schemas"},
      {"GET", "/api/v1/ai-provider-models?provider=openai"},
      {"GET", "/api/v1/ai-jobs/" + id},
      {"GET", "/api/v1/inquiry-todos?status=OPEN"},
      {"GET", "/api/v1/inquiry-todos/" + id},
      {"GET", "/api/v1/inquiry-todos/" + id + "/ai-analysis"},
      {"POST", "/api/v1/inquiry-todos/" + id + "/ai-analysis"},
      {"PUT", "/api/v1/inquiry-todos/" + id + "/accepted-result"},
      {"GET", "/api/v1/inquiry-todos/" + id + "/line-answer-candidate"},
      {"PATCH", "/api/v1/inquiry-todos/" + id + "/line-answer-candidate"},
      {"POST", "/api/v1/inquiry-todos/" + id + "/line-answer-candidate/discard"},
      {"POST", "/api/v1/material-impact-ai-jobs"},
      {"POST", "/api/v1/discount-ai-jobs"},
      {"GET", "/api/v1/quote-drafts"},
      {"GET", "/api/v1/quote-drafts/" + id},
      {"PUT", "/api/v1/quote-drafts/" + id},
      {"POST", "/api/v1/quote-drafts/" + id + "/item-numbering-ai-jobs"},
      {"POST", "/api/v1/print-spec-validations"},
      {"POST", "/api/v1/print-spec-templates"},
      {"GET", "/api/v1/print-spec-defaults"},
      {"GET", "/api/v1/print-spec-defaults/a4-portrait"},
      {"GET", "/api/v1/bom-items"},
      {"GET", "/api/v1/smart-varnestra/ai-context"},
      {"GET", "/api/v1/smart-varnestra/item-references/" + id},
      {"PUT", "/api/v1/smart-varnestra/item-references/" + id},
      {"DELETE", "/api/v1/smart-varnestra/item-references/" + id},
      {"POST", "/api/v1/smart-varnestra/item-references/" + id + "/publish"},
      {"POST", "/api/v1/smart-varnestra/item-references/" + id + "/unpublish"},
      {"GET", "/api/v1/smart-varnestra/knowledge-articles"},
      {"POST", "/api/v1/smart-varnestra/knowledge-articles"},
      {"GET", "/api/v1/smart-varnestra/knowledge-articles/" + id},
      {"PATCH", "/api/v1/smart-varnestra/knowledge-articles/" + id},
      {"DELETE", "/api/v1/smart-varnestra/knowledge-articles/" + id},
      {"POST", "/api/v1/smart-varnestra/knowledge-articles/" + id + "/publish"},
      {"POST", "/api/v1/smart-varnestra/knowledge-articles/" + id + "/unpublish"},
  };
  // Ties the samples to the list: adding or removing a pattern without touching this table stops
  // the build. It compares only the counts, so a swapped pattern is caught by the requests below.
  static_assert(std::size(kAllowed) == std::size(kAgentScopeRoutes));
  const ScopeGate gate = NewScopeGate();
  for (const auto& [method, target] : kAllowed) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_TRUE(Allowed(gate, method, target));
  }
}

// Pins the edges of matching, where a gate looser than the route table would open routes nobody
// listed. HEAD is allowed only where a GET pattern exists, so it is refused on the POST-only
// material-impact-ai-jobs. The path items/../current-user would clean to a listed route and is
// still refused, and "get" fails because methods are case-sensitive.
TEST(ScopeGate, MatchesAsTheRouteTableDoes) {
  struct Case {
    std::string method, target;
    bool allowed;
  };
  const Case kCases[] = {
      // A GET route serves HEAD, and a wildcard takes any one segment.
      {"HEAD", "/api/v1/current-user", true},
      {"HEAD", "/api/v1/inquiry-todos/anything/ai-analysis", true},
      {"GET", "/api/v1/print-spec-defaults/%E5%A0%B1%E5%83%B9", true},
      // Off the list: other methods of listed paths, and the routes of other families.
      {"HEAD", "/api/v1/material-impact-ai-jobs", false},
      {"PATCH", "/api/v1/current-user", false},
      {"DELETE", "/api/v1/quote-drafts/" + std::string(kId), false},
      {"POST", "/api/v1/quote-drafts", false},
      {"POST", "/api/v1/quote-drafts/d/save-version", false},
      {"POST", "/api/v1/agent-pairings", false},
      {"GET", "/api/v1/agent-pairings", false},
      {"GET", "/api/v1/items", false},
      {"GET", "/api/v1/software-update", false},
      {"POST", "/api/v1/inquiry-todos/i/line-answer-candidate/confirm", false},
      {"GET", "/api/auth/local-admin/status", false},
      // A wildcard never takes two segments or none, and paths are not cleaned into the list.
      {"GET", "/api/v1/ai-jobs/a/b", false},
      {"GET", "/api/v1/ai-jobs/", false},
      {"GET", "/api/v1/current-user/", false},
      {"GET", "/api/v1//current-user", false},
      {"GET", "/api/v1/items/../current-user", false},
      {"get", "/api/v1/current-user", false},
  };
  const ScopeGate gate = NewScopeGate();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(Allowed(gate, c.method, c.target), c.allowed);
  }
}

// Holds four pairings made for the same administrator: one active, one revoked, one expired and
// one without a principal id. Their tokens are generated anew for each test.
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    // No user reader is needed, since the middleware calls nothing but ResolveActive on the store.
    store_ = std::make_shared<Store>(db_->pool(), clock_.AsClock(), nullptr);
    // One input is reused for all four pairings and changed between calls, so the order of the
    // steps below decides what each pairing gets.
    CreateInput in;
    in.principal_kind = "LOCAL_ADMIN";
    in.principal_id = admin_;
    in.created_by = admin_;
    // The store receives only the hash; the plain token stays in the fixture and goes into the
    // request header.
    auto active = store_->Create(ctx_, active_.hash, in);
    ASSERT_TRUE(active);
    auto revoked = store_->Create(ctx_, revoked_.hash, in);
    ASSERT_TRUE(revoked);
    // Revoke returns an error, so false means that it worked.
    ASSERT_FALSE(store_->Revoke(ctx_, revoked->id));
    // Made at 10:20:30 on 15 December, this pairing expires at 10:20:30 on the 16th, which is
    // exactly where the clock stands once SetUp ends. The expired case therefore also proves that
    // a pairing is already dead at the instant of its expiry.
    in.expires_in_days = 1;
    ASSERT_TRUE(store_->Create(ctx_, expired_.hash, in));
    // Back to no expiry, or the pairing without an id would run out as well and its 401 would
    // prove nothing about the missing id.
    in.expires_in_days = 0;
    in.principal_id.reset();
    ASSERT_TRUE(store_->Create(ctx_, without_id_.hash, in));
    // The day-long pairing has run out; the others stay as they are.
    clock_.Advance(std::chrono::days(1));
  }

  // Who answered: "next", "authenticated", or the status of the middleware's own answer.
  struct Outcome {
    std::string by;
    int status = 0;
    std::string body;
    // The acting user as the called handler saw it; empty when the middleware answered by itself
    // or passed on a request without one.
    std::optional<base::uuid::Uuid> actor;
    bool paired = false;
  };

  // Sends one request through Route and reports who handled it. Without an authorization value the
  // header is left out altogether, which is not the same as sending an empty one.
  Outcome Serve(const PairingMiddleware& m, std::string_view method, std::string_view target,
                std::optional<std::string> authorization) {
    Outcome out;
    // Makes a handler that notes its own name and what the request context carries. The name is
    // captured by value because the handler outlives this call; out is captured by reference,
    // which holds because the handlers run before Serve returns.
    auto record = [&out](std::string by) {
      return [&out, by](base::http::ResponseWriter& w, base::http::Request& req) {
        out.by = by;
        out.actor = platform::auth::ActingUserID(req);
        out.paired = platform::auth::IsPairedAgentRequest(req);
        // A status the middleware never sends itself, so 299 in the outcome can only come from one
        // of the two recording handlers.
        w.WriteHeader(299);
      };
    };
    base::http::TestRequest req = base::http::NewRequest(method, target);
    if (authorization) req.header.Set("Authorization", *authorization);
    base::http::ResponseRecorder rec;
    m.Route(record("next"), record("authenticated"))(rec, req);
    // Neither recording handler ran, so the answer is the middleware's own refusal.
    if (out.by.empty()) out.by = "self";
    out.status = rec.code();
    out.body = rec.body();
    return out;
  }

  // Declared first and so destroyed last, after the store that uses its pool.
  std::unique_ptr<vtest::TestDatabase> db_;
  base::timeutil::SteppingClock clock_{MiddlewareAt("2026-12-15T10:20:30Z")};
  std::shared_ptr<Store> store_;
  const base::Context ctx_ = base::Context::Background();
  const base::uuid::Uuid admin_ = base::uuid::NewV4();
  const Token active_ = GenerateToken();
  const Token revoked_ = GenerateToken();
  const Token expired_ = GenerateToken();
  const Token without_id_ = GenerateToken();
};

// Covers the four verdicts of Check through the handler that Route builds, with one middleware for
// all rows to show that no request leaves state behind for the next.
TEST_F(MiddlewareTest, DecidesPairingRequestsAndPassesEverythingElseOn) {
  const PairingMiddleware m(store_, std::make_shared<const ScopeGate>());
  const std::string bearer = "Bearer " + active_.plain;
  const std::string invalid = "{\"error\":{\"code\":\"INVALID_PAIRING\"}}\n";
  const std::string forbidden = "{\"error\":{\"code\":\"PAIRED_AGENT_FORBIDDEN\"}}\n";
  struct Case {
    std::string name;
    std::string method, target;
    std::optional<std::string> authorization;
    std::string by;  // "next", "authenticated" or "self"
    int status;
    std::string body;
  };
  // A revoked token off the list answers 401, not 403, because the token is resolved before the
  // route is looked at. The bare prefix counts as a pairing attempt and is refused, while "Bearer
  // " alone does not. With two spaces the token would start with a space, not with the prefix, so
  // the request goes to the session check even though the rest is a valid token.
  const Case kCases[] = {
      {"valid token on a listed route", "GET", "/api/v1/current-user", bearer, "authenticated", 299,
       ""},
      {"valid token, HEAD of a listed GET", "HEAD", "/api/v1/quote-drafts", bearer, "authenticated",
       299, ""},
      {"valid token, listed write", "PUT", "/api/v1/quote-drafts/d", bearer, "authenticated", 299,
       ""},
      {"valid token off the list", "GET", "/api/v1/items", bearer, "self", 403, forbidden},
      {"pairings cannot create pairings", "POST", "/api/v1/agent-pairings", bearer, "self", 403,
       forbidden},
      {"revoked token", "GET", "/api/v1/current-user", "Bearer " + revoked_.plain, "self", 401,
       invalid},
      {"revoked token off the list", "GET", "/api/v1/items", "Bearer " + revoked_.plain, "self",
       401, invalid},
      {"expired token", "GET", "/api/v1/current-user", "Bearer " + expired_.plain, "self", 401,
       invalid},
      {"unknown token of the pairing form", "GET", "/api/v1/current-user",
       "Bearer " + GenerateToken().plain, "self", 401, invalid},
      {"bare prefix", "GET", "/api/v1/current-user", "Bearer " + std::string(kTokenPrefix), "self",
       401, invalid},
      {"principal without an id", "GET", "/api/v1/current-user", "Bearer " + without_id_.plain,
       "self", 401, invalid},
      {"no authorization", "GET", "/api/v1/current-user", std::nullopt, "next", 299, ""},
      {"lower-case scheme", "GET", "/api/v1/current-user", "bearer " + active_.plain, "next", 299,
       ""},
      {"lower-case bearer x", "POST", "/api/v1/items", "bearer x", "next", 299, ""},
      {"scheme alone", "GET", "/api/v1/current-user", "Bearer ", "next", 299, ""},
      {"two spaces", "GET", "/api/v1/current-user", "Bearer  " + active_.plain, "next", 299, ""},
      {"bearer of another form", "GET", "/api/v1/current-user", "Bearer eyJhbGciOi.x.y", "next",
       299, ""},
      {"basic", "GET", "/api/v1/current-user", "Basic YWRtaW46eA==", "next", 299, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Serve(m, c.method, c.target, c.authorization);
    EXPECT_EQ(got.by, c.by);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    if (c.by == "authenticated") {
      // The agent acts as the pairing's principal, and the mark lets later handlers tell it from
      // the administrator's own session.
      EXPECT_EQ(got.actor, admin_);
      EXPECT_TRUE(got.paired);
    } else if (c.by == "next") {
      // A request passed on must look untouched, with neither an acting user nor the mark, so that
      // the session check decides from scratch.
      EXPECT_FALSE(got.actor);
      EXPECT_FALSE(got.paired);
    }
  }
}

// Holds the order inside Check: if the gate were asked before the token was resolved, this 403
// would leave no trace in last_used_at.
TEST_F(MiddlewareTest, ARefusedRouteStillCountsAsAUse) {
  const PairingMiddleware m(store_, std::make_shared<const ScopeGate>());
  ASSERT_EQ(Serve(m, "GET", "/api/v1/items", "Bearer " + active_.plain).status, 403);
  auto used = db_->pool().QueryRow(
      ctx_, "SELECT last_used_at FROM agent_pairing WHERE token_hash = $1", active_.hash);
  ASSERT_TRUE(used);
  // The clock has not moved since SetUp advanced it, so the stamp must equal the present reading
  // to the microsecond.
  EXPECT_EQ(used->Get<base::pg::UnixMicros>(0)->value, clock_.Peek().UnixMicros());
}

// The token is valid in the fixture's database and the route is on the list, so the broken pool is
// the only reason for a refusal. If the failure fell through to the session check, the outcome
// would name "next" with status 299.
TEST_F(MiddlewareTest, ADatabaseFailureRefusesTheAgent) {
  // A pool that was never opened fails every statement.
  const PairingMiddleware m(std::make_shared<Store>(base::pg::Pool(), clock_.AsClock(), nullptr),
                            std::make_shared<const ScopeGate>());
  const Outcome got = Serve(m, "GET", "/api/v1/current-user", "Bearer " + active_.plain);
  EXPECT_EQ(got.by, "self");
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, "{\"error\":{\"code\":\"INVALID_PAIRING\"}}\n");
}

}  // namespace
}  // namespace agentpairing
