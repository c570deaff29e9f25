/*
 * Drives the local administrator's handler through whole HTTP exchanges against a test database,
 * with a clock the tests move by hand. Browser plays the client: it sends each Call from a
 * loopback address and carries the cookies it gets into the next call, so the order of calls in a
 * test holds the sign-in state. The fixture gives two entry points over one handler: auth_routes
 * for the handler's own paths, and business for a route that only answers 200 behind both
 * wrappers. Expect runs a list of calls and compares the answers.
 */
#include "platform/localadmin/handler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/http/cookie.h"
#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"
#include "platform/product/identity_testing.h"
#include "tests/database/test_database.h"

namespace platform::localadmin {
namespace {

const base::Time kHandlerStart = base::Time::FromUnixSeconds(1'800'000'000);
// Fifteen characters, inside the 8 to 64 that the password policy accepts.
const std::string kPassword = R"({"password":"a good password"})";

// Fields left out at the end of the braces keep their defaults, so a call that turns csrf off must
// spell out headers first, if only as {}.
struct Call {
  std::string method, target, body;
  // Two names are special: "Host" also replaces req.host, and "Peer" sets the remote address
  // without becoming a header. An empty value removes the header.
  std::map<std::string, std::string> headers = {};
  bool csrf = true;  // send the CSRF header from the cookie jar
};

// A browser on the loopback: keeps the cookies it is given and sends them back.
class Browser {
 public:
  base::http::ResponseRecorder Send(const base::http::Handler& h, const Call& c) {
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target, c.body);
    req.host = "localhost:18088";
    req.remote_addr = "127.0.0.1:50000";
    req.header.Set("Host", req.host);
    if (!c.body.empty()) req.header.Set("Content-Type", "application/json");
    std::string cookie;
    for (const auto& [name, value] : jar)
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    // Before a sign-in the jar holds no CSRF cookie, so the header is left out even when csrf is
    // true.
    if (c.csrf && jar.contains("sample_local_csrf")) {
      req.header.Set("X-CSRF-Token", jar["sample_local_csrf"]);
    }
    // Runs after the defaults and the jar so that a call can override both: a forged X-CSRF-Token
    // replaces the value from the jar, and an empty Content-Type takes the media type away again.
    for (const auto& [name, value] : c.headers) {
      if (name == "Host") req.host = value;
      if (name == "Peer") {
        req.remote_addr = value;
      } else if (value.empty()) {
        req.header.Del(name);
      } else {
        req.header.Set(name, value);
      }
    }
    base::http::ResponseRecorder rec;
    h(rec, req);
    // Each value is cut at its first semicolon, leaving name=value, which the parser for request
    // cookies can read; the attributes are looked up in the uncut text.
    for (std::string_view set : rec.header().Values("Set-Cookie")) {
      base::http::Header parsed;
      parsed.Set("Cookie", set.substr(0, set.find(';')));
      for (const base::http::Cookie& got : base::http::ParseCookies(parsed)) {
        // Max-Age=0 tells a browser to delete the cookie; the empty jar expected after sign-out
        // depends on this.
        if (set.find("Max-Age=0") != std::string_view::npos) {
          jar.erase(got.name);
        } else {
          jar[got.name] = got.value;
        }
      }
    }
    return rec;
  }

  // Copied along with the Browser, so a copy taken earlier still presents the old session.
  std::map<std::string, std::string> jar;
};

// The final newline is part of the expected body, because bodies are compared whole.
std::string ErrorBody(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + "\"}}\n";
}

class HandlerTest : public ::testing::Test {
 protected:
  // If an ASSERT fails here, googletest skips the test body, so the tests use db without checking
  // it.
  void SetUp() override {
    product::ConfigureTestIdentity();
    db = vtest::TestDatabase::Create();
    ASSERT_TRUE(db);
    // Store, session manager and limiter read the same clock, so one Advance or Set moves all
    // three.
    store = std::make_shared<Store>(db->pool(), clock.AsClock());
    handler = std::make_shared<Handler>(
        store, std::make_shared<SessionManager>(std::vector<std::uint8_t>(32, 9), clock.AsClock()),
        std::make_shared<FailureLimiter>(clock.AsClock()));
    auth_routes = [h = handler](base::http::ResponseWriter& w, base::http::Request& req) {
      h->ServeHTTP(w, req);
    };
    // Middleware must be the outer wrapper: it supplies the acting user, without whom
    // TermsMiddleware answers 500. The innermost handler sets no headers, so the no-store that
    // Expect demands on its 200 has to come from the wrappers.
    business = handler->Middleware(
        handler->TermsMiddleware([this](base::http::ResponseWriter& w, base::http::Request& req) {
          actor = auth::ActorID(req.ctx);
          w.WriteHeader(200);
        }));
  }

  // Runs calls in order, each expecting its status and body ("" for any body).
  void Expect(Browser& b, const base::http::Handler& h,
              const std::vector<std::tuple<Call, int, std::string>>& steps) {
    for (const auto& [call, status, body] : steps) {
      SCOPED_TRACE(call.method + " " + call.target + " " + call.body.substr(0, 80));
      base::http::ResponseRecorder rec = b.Send(h, call);
      EXPECT_EQ(rec.code(), status);
      if (!body.empty()) {
        EXPECT_EQ(rec.body(), body);
      }
      EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    }
  }

  // Declared first and so destroyed last, after the store and the handler that work on its pool.
  std::unique_ptr<vtest::TestDatabase> db;
  base::timeutil::SteppingClock clock{kHandlerStart};
  std::shared_ptr<Store> store;
  std::shared_ptr<Handler> handler;
  base::http::Handler auth_routes;
  base::http::Handler business;
  // Written only by the innermost business handler, so it stays empty until a request has passed
  // both wrappers.
  std::optional<base::uuid::Uuid> actor;
};

TEST_F(HandlerTest, StatusOfAFreshDatabaseWithAndWithoutCloudState) {
  const std::string fresh =
      R"({"data":{"state":"SETUP_REQUIRED","companyAccessStage":"LOCAL","hostname":null,)"
      R"("cloudState":null,"termsVersion":"2026-11-01",)"
      R"("termsUrl":"https://www.velmaris.com/legal/tarnvik/2026-11-01.html"}})"
      "\n";
  Browser b;
  Expect(b, auth_routes, {{{"GET", "/api/auth/local-admin/status", ""}, 200, fresh}});
  std::string cloud;
  // Captures cloud by reference, so the later assignment shows in the next request. While it is
  // empty the body must still say null, exactly as with no callback installed.
  handler->WithCloudState([&] { return cloud; });
  Expect(b, auth_routes, {{{"GET", "/api/auth/local-admin/status", ""}, 200, fresh}});
  cloud = "ACTIVE";
  base::http::ResponseRecorder rec =
      b.Send(auth_routes, {"GET", "/api/auth/local-admin/status", ""});
  EXPECT_NE(rec.body().find(R"("cloudState":"ACTIVE")"), std::string::npos) << rec.body();
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
}

TEST_F(HandlerTest, AnswersOnlyLoopbackCallersOnItsOwnPaths) {
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string code, allow;
  };
  const Case kCases[] = {
      {"GET", "/api/auth/local-admin/status", {{"Host", "LOCALHOST:18088"}}, 200, "", ""},
      {"GET", "/api/auth/local-admin/status", {{"Host", "127.0.0.1"}}, 200, "", ""},
      {"GET", "/api/auth/local-admin/status", {{"Peer", "[::ffff:127.0.0.1]:9"}}, 200, "", ""},
      {"GET", "/api/auth/local-admin/status", {{"Host", "example.com"}}, 403, "LOCAL_ONLY", ""},
      {"GET",
       "/api/auth/local-admin/status",
       {{"Host", "localhost.example:18088"}},
       403,
       "LOCAL_ONLY",
       ""},
      {"GET", "/api/auth/local-admin/status", {{"Peer", "[::1]:9"}}, 403, "LOCAL_ONLY", ""},
      {"GET", "/api/auth/local-admin/status", {{"Peer", "10.0.0.2:9"}}, 403, "LOCAL_ONLY", ""},
      {"GET", "/api/auth/unknown", {{"Peer", "10.0.0.2:9"}}, 403, "LOCAL_ONLY", ""},
      {"GET", "/api/auth/local-admin/setup", {}, 405, "METHOD_NOT_ALLOWED", "POST"},
      {"POST", "/api/auth/local-admin/status", {}, 405, "METHOD_NOT_ALLOWED", "GET"},
      {"HEAD", "/api/auth/local-admin/status", {}, 405, "METHOD_NOT_ALLOWED", "GET"},
      {"GET", "/api/auth/local-admin/password", {}, 405, "METHOD_NOT_ALLOWED", "PUT"},
      {"POST", "/api/auth/session", {}, 405, "METHOD_NOT_ALLOWED", "DELETE"},
      {"GET", "/api/auth/local-admin/status/", {}, 404, "NOT_FOUND", ""},
      {"GET", "/api/auth/local-admin/elsewhere", {}, 404, "NOT_FOUND", ""},
  };
  Browser b;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::ResponseRecorder rec = b.Send(auth_routes, {c.method, c.target, "", c.headers});
    EXPECT_EQ(rec.code(), c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(rec.body(), ErrorBody(c.code));
    }
    // Compared in every case, so an answer other than 405 must not carry Allow.
    EXPECT_EQ(rec.header().Get("Allow"), c.allow);
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  }
}

// An active member with an external subject, and no local administrator, puts the database in
// BINDING_REQUIRED. Sign-in then gives 401 instead of the 409 LOCAL_ADMIN_SETUP_REQUIRED that an
// empty database gives.
TEST_F(HandlerTest, SetupIsRefusedWhileABindingIsRequired) {
  ASSERT_TRUE(db->pool().Exec(base::Context::Background(),
                              "INSERT INTO local_users (id, external_subject, display_name, "
                              "local_role, is_active, created_at, updated_at) VALUES "
                              "(gen_random_uuid(), 'tarnvik:1', 'Member', 'MEMBER', true, now(), "
                              "now())"));
  Browser b;
  base::http::ResponseRecorder status =
      b.Send(auth_routes, {"GET", "/api/auth/local-admin/status", ""});
  EXPECT_NE(status.body().find(R"({"data":{"state":"BINDING_REQUIRED",)"), std::string::npos);
  Expect(b, auth_routes,
         {{{"POST", "/api/auth/local-admin/setup", kPassword},
           409,
           ErrorBody("LOCAL_ADMIN_SETUP_NOT_ALLOWED")},
          {{"POST", "/api/auth/local-admin/session", kPassword},
           401,
           ErrorBody("INVALID_CREDENTIALS")}});
  EXPECT_TRUE(b.jar.empty());
}

// The 201 after the refusals shows that none of them created the administrator, since a second
// setup gets 409. The long password makes a body of 13 + 4082 + 2 = 4097 bytes, one over
// kMaxBodyBytes; its 400 instead of 422 shows that the limit acts before the password policy.
TEST_F(HandlerTest, SetupChecksOriginMediaTypeAndBodyBeforeItSignsIn) {
  const std::string setup = "/api/auth/local-admin/setup";
  Browser b;
  // Another scheme or port, a query, a user name or the literal null in Origin each give 403. The
  // password 1234567 is one character short of the minimum, hence 422.
  Expect(
      b, auth_routes,
      {
          {{"POST", "/api/auth/local-admin/session", kPassword},
           409,
           ErrorBody("LOCAL_ADMIN_SETUP_REQUIRED")},
          {{"POST", setup, kPassword, {{"Content-Type", "text/plain"}}},
           400,
           ErrorBody("INVALID_REQUEST")},
          {{"POST", setup, kPassword, {{"Content-Type", ""}}}, 400, ErrorBody("INVALID_REQUEST")},
          {{"POST", setup, R"({"password":")" + std::string(4097 - 15, 'x') + "\"}"},
           400,
           ErrorBody("INVALID_REQUEST")},
          {{"POST", setup, R"({"password":"a good password","extra":1})"},
           400,
           ErrorBody("INVALID_REQUEST")},
          {{"POST", setup, kPassword + kPassword}, 400, ErrorBody("INVALID_REQUEST")},
          {{"POST", setup, R"({"password":null})"}, 400, ErrorBody("INVALID_REQUEST")},
          {{"POST", setup, "{}"}, 400, ErrorBody("INVALID_REQUEST")},
          {{"POST", setup, kPassword, {{"Sec-Fetch-Site", "cross-site"}}},
           403,
           ErrorBody("CSRF_REJECTED")},
          {{"POST", setup, kPassword, {{"Origin", "https://localhost:18088"}}},
           403,
           ErrorBody("CSRF_REJECTED")},
          {{"POST", setup, kPassword, {{"Origin", "http://localhost:18089"}}},
           403,
           ErrorBody("CSRF_REJECTED")},
          {{"POST", setup, kPassword, {{"Origin", "http://localhost:18088/?x"}}},
           403,
           ErrorBody("CSRF_REJECTED")},
          {{"POST", setup, kPassword, {{"Origin", "http://u@localhost:18088"}}},
           403,
           ErrorBody("CSRF_REJECTED")},
          {{"POST", setup, kPassword, {{"Origin", "null"}}}, 403, ErrorBody("CSRF_REJECTED")},
          {{"POST", setup, R"({"password":"1234567"})"},
           422,
           ErrorBody("PASSWORD_POLICY_VIOLATION")},
      });
  EXPECT_TRUE(b.jar.empty());
  Expect(b, auth_routes,
         {{{"POST",
            setup,
            kPassword,
            {{"Content-Type", "application/json; charset=utf-8"},
             {"Origin", "http://LOCALHOST:18088"},
             {"Sec-Fetch-Site", "same-origin"}}},
           201,
           "{\"data\":{}}\n"},
          {{"POST", setup, kPassword}, 409, ErrorBody("LOCAL_ADMIN_ALREADY_CONFIGURED")}});
  EXPECT_TRUE(b.jar.contains("sample_local_session"));
  EXPECT_TRUE(b.jar.contains("sample_local_csrf"));
}

// The failures fall at seconds 0 to 4, and the fifth is itself answered 429. While the limiter is
// closed even the right password gets 429 and no cookie.
TEST_F(HandlerTest, FiveWrongPasswordsCloseSignInUntilTheOldestIsFiveMinutesOld) {
  Browser admin;
  Expect(admin, auth_routes, {{{"POST", "/api/auth/local-admin/setup", kPassword}, 201, ""}});
  const Call wrong{"POST", "/api/auth/local-admin/session", R"({"password":"not the password"})"};
  const Call right{"POST", "/api/auth/local-admin/session", kPassword};
  Browser b;
  for (int i = 0; i < 4; ++i) {
    Expect(b, auth_routes, {{wrong, 401, ErrorBody("INVALID_CREDENTIALS")}});
    clock.Advance(std::chrono::seconds(1));
  }
  Expect(b, auth_routes,
         {{wrong, 429, ErrorBody("RATE_LIMITED")}, {right, 429, ErrorBody("RATE_LIMITED")}});
  // At 299 seconds the failure of second 0 still counts; at 300 it has aged out and sign-in opens
  // again.
  clock.Set(kHandlerStart + std::chrono::seconds(299));
  Expect(b, auth_routes, {{right, 429, ErrorBody("RATE_LIMITED")}});
  EXPECT_TRUE(b.jar.empty());
  clock.Set(kHandlerStart + std::chrono::seconds(300));
  // The failures of seconds 1 to 4 are still under five minutes old, so one more would be the
  // fifth and give 429. The 401 expected here needs the successful sign-in to have cleared the
  // count.
  Expect(b, auth_routes, {{right, 204, ""}, {wrong, 401, ErrorBody("INVALID_CREDENTIALS")}});
  EXPECT_TRUE(b.jar.contains("sample_local_session"));
}

// Each step relies on the cookies and stored state left by the steps before it, so the calls
// cannot be reordered.
TEST_F(HandlerTest, BusinessRoutesNeedTheSessionTheTermsAndCSRFOnWrites) {
  Browser b;
  Expect(b, business, {{{"GET", "/api/v1/items", ""}, 401, ErrorBody("UNAUTHENTICATED")}});
  Expect(b, auth_routes, {{{"POST", "/api/auth/local-admin/setup", kPassword}, 201, ""}});
  const std::string terms = "/api/auth/local-admin/terms-acceptance";
  const std::string password = "/api/auth/local-admin/password";
  const std::string change =
      R"({"currentPassword":"a good password","newPassword":"a newer password"})";
  // Setup signs in but does not accept the terms, so the session passes Middleware and stops at
  // the terms gate. With a foreign Host the same session is refused earlier, by the loopback
  // check.
  Expect(b, business,
         {{{"GET", "/api/v1/items", ""}, 403, ErrorBody("TERMS_ACCEPTANCE_REQUIRED")},
          {{"GET", "/api/v1/items", "", {{"Host", "example.com"}}}, 403, ErrorBody("LOCAL_ONLY")}});
  // A password change also waits for the terms. Accepting needs the CSRF header and a literal
  // true, and accepting twice is harmless: both answers are 204.
  Expect(b, auth_routes,
         {{{"PUT", password, change}, 403, ErrorBody("TERMS_ACCEPTANCE_REQUIRED")},
          {{"POST", terms, R"({"accepted":true})", {}, false}, 403, ErrorBody("CSRF_REJECTED")},
          {{"POST", terms, R"({"accepted":false})"}, 400, ErrorBody("INVALID_REQUEST")},
          {{"POST", terms, R"({"accepted":null})"}, 400, ErrorBody("INVALID_REQUEST")},
          {{"POST", terms, R"({"accepted":true})"}, 204, ""},
          {{"POST", terms, R"({"accepted":true})"}, 204, ""}});
  // Reads pass without the CSRF header; a write needs it to equal the cookie.
  Expect(b, business,
         {{{"GET", "/api/v1/items", "", {}, false}, 200, ""},
          {{"POST", "/api/v1/items", "{}", {}, false}, 403, ErrorBody("CSRF_REJECTED")},
          {{"POST", "/api/v1/items", "{}", {{"X-CSRF-Token", "forged"}}},
           403,
           ErrorBody("CSRF_REJECTED")},
          {{"POST", "/api/v1/items", "{}"}, 200, ""}});
  ASSERT_TRUE(actor);

  // Keeps the cookies from before the password change, to show below that the change ends older
  // sessions.
  const Browser before = b;
  // The new password whatever1 satisfies the policy, so the first 401 is due to the wrong current
  // password alone.
  Expect(b, auth_routes,
         {{{"PUT", password, R"({"currentPassword":"wrong password","newPassword":"whatever1"})"},
           401,
           ErrorBody("INVALID_CREDENTIALS")},
          {{"PUT", password, R"({"currentPassword":"a good password","newPassword":"short"})"},
           422,
           ErrorBody("PASSWORD_POLICY_VIOLATION")},
          {{"PUT", password, R"({"currentPassword":"a good password"})"},
           400,
           ErrorBody("INVALID_REQUEST")},
          {{"PUT", password, change}, 204, ""}});
  EXPECT_NE(b.jar, before.jar);
  // The change moves the account to a new session version: the old cookies get 401, while the
  // browser that made the change received new ones and carries on.
  Browser old = before;
  Expect(old, business, {{{"GET", "/api/v1/items", ""}, 401, ErrorBody("UNAUTHENTICATED")}});
  Expect(b, business, {{{"GET", "/api/v1/items", ""}, 200, ""}});

  Expect(b, auth_routes,
         {{{"DELETE", "/api/auth/session", "", {}, false}, 403, ErrorBody("CSRF_REJECTED")},
          {{"DELETE", "/api/auth/session", ""}, 204, ""}});
  EXPECT_TRUE(b.jar.empty());
  // The jar is empty, so both session and CSRF header are gone; 401 instead of 403 shows that the
  // session is checked first.
  Expect(b, auth_routes,
         {{{"DELETE", "/api/auth/session", ""}, 401, ErrorBody("UNAUTHENTICATED")}});
}

// Calls the gate without Middleware in front. A missing acting user must end in 500 and not let
// the request through to the handler.
TEST_F(HandlerTest, TermsGateNeedsAnActingUser) {
  base::http::TestRequest req = base::http::NewRequest("GET", "/api/v1/items");
  base::http::ResponseRecorder rec;
  handler->TermsMiddleware(
      [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(200); })(rec, req);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), ErrorBody("INTERNAL_ERROR"));
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace platform::localadmin
