// The public origin against the real database: the binding, the members the session check
// admits and the current user of the company gate are all read from PostgreSQL.
#include "platform/publicruntime/router.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"
#include "platform/members/store.h"
#include "platform/product/identity_testing.h"
#include "platform/publicruntime/publicruntime.h"
#include "tests/database/test_database.h"

namespace platform::publicruntime {
namespace {

constexpr char kHost[] = "quotes.velmaris.com";
// AddUser and Bind must both use this value, because the loader joins users to the binding on it;
// with two different values no member would be admitted.
constexpr char kOrganization[] = "0a5b3c1d-2e4f-4a6b-8c7d-9e0f1a2b3c4d";
// The router's sessions and the minted ones are both timed from this fixed moment, so a session's
// age doesn't depend on when the test runs.
const base::Time kStart = base::Time::FromUnixSeconds(1'800'000'000);

// The router asks for the secret again at each request, so a test can change these fields between
// two Serve calls and see the effect without building a new router.
class SecretReader : public auth::OAuthSessionSecretReader {
 public:
  base::Result<std::vector<std::uint8_t>> ReadOAuthSessionSecret(const base::Context&) override {
    if (!available) return base::Fail(auth::ErrOAuthSessionSecretUnavailable);
    return secret;
  }
  // The length is what the tests vary: 32 bytes are accepted and 31 are refused.
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(32, 5);
  bool available = true;
};

// Puts its own name and the acting user into the body, so one string comparison shows both which
// handler was reached and whether the session's user got there: "itemList as " and the id for a
// member, plain "trigger" for a signed route.
base::http::Handler Answering(std::string name) {
  return [name](base::http::ResponseWriter& w, base::http::Request& req) {
    w.WriteHeader(200);
    std::optional<base::uuid::Uuid> actor = auth::ActingUserID(req);
    (void)w.Write(name + (actor ? " as " + actor->ToString() : ""));
  };
}

// kExpired is not a fourth user: it is the active member with a session issued too long ago.
enum class Who { kNobody, kMember, kInactive, kAdministrator, kExpired };

// Sends requests through a real Router over a test database. SetUp adds three users but no
// binding, so a test has to call Bind before it can expect more than configuration errors. Serve
// then builds a request, with a session if asked, and returns what the router wrote.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::ConfigureTestIdentity();
    db = vtest::TestDatabase::Create();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing goes on to use a
    // null database.
    ASSERT_TRUE(db);
    member = AddUser("tarnvik:member", true, false);
    inactive = AddUser("tarnvik:inactive", false, false);
    administrator = AddUser("local:admin", true, true);

    auto pre_auth = std::make_shared<base::http::ServeMux>();
    // Handle returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(pre_auth->Handle("POST /api/v1/b2b-gateway/trigger", Answering("trigger")));
    auto business = std::make_shared<base::http::ServeMux>();
    // One path with two methods and two names: the body tells which one matched, and PATCH stays
    // free for the case of a known path with an unknown method.
    ASSERT_FALSE(business->Handle("GET /api/v1/items", Answering("itemList")));
    ASSERT_FALSE(business->Handle("POST /api/v1/items", Answering("itemManagement")));
    // The endpoint is left empty, yet the sign-in test expects a redirect to the connector's
    // origin, so an empty setting still yields one.
    router = std::make_unique<Router>(Dependencies{
        .ActivationEndpoint = "",
        .ConnectorSecrets =
            std::make_shared<companyconnection::MemorySecretStore>(R"({"state":"idle"})"),
        .Bindings =
            std::make_shared<companyconnection::PostgresBindingStore>(db->pool(), clock.AsClock()),
        .SessionSecrets = secrets,
        .Claimer = std::make_shared<auth::PostgresIdentityClaimer>(db->pool(), clock.AsClock()),
        .LocalUsers = std::make_shared<PostgresLocalUserLoader>(db->pool()),
        .CurrentUsers = std::make_shared<members::Store>(db->pool(), clock.AsClock()),
        .PreAuth = pre_auth,
        .Business = business,
        .WebApp = Answering("webApp"),
        .Headers = [](base::http::Header& h) { h.Set("X-Product-Attribution", "sample"); },
        .WrapBusiness = {},
        .Clock = clock.AsClock(),
    });
  }

  // The administrator is put into the same organisation as the members, so only the
  // is_system_administrator condition in the loader's query can keep that user out.
  base::uuid::Uuid AddUser(std::string_view subject, bool active, bool administrator) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    auto done = db->pool().Exec(
        base::Context::Background(),
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
        "is_system_administrator, tarnvik_organization_id, created_at, updated_at) "
        "VALUES ($1, $2, 'Someone', $3, $4, $5, $6, now(), now())",
        base::pg::Param::Uuid(id.ToString()), subject, administrator ? "ADMIN" : "MEMBER", active,
        administrator, base::pg::Param::Uuid(kOrganization));
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(done) << done.error().Message();
    return id;
  }

  // Can be called again in the same test: the conflict on singleton then changes just the stage
  // and the host name, while the installation and organisation ids of the first call stay.
  void Bind(std::string_view stage, std::string_view hostname = kHost) {
    auto done = db->pool().Exec(
        base::Context::Background(),
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES "
        "(gen_random_uuid(), $1, 'Tarnvik Builders', $2, $3, now(), now()) "
        "ON CONFLICT (singleton) DO UPDATE SET stage = EXCLUDED.stage, "
        "hostname = EXCLUDED.hostname",
        base::pg::Param::Uuid(kOrganization), hostname, stage);
    ASSERT_TRUE(done) << done.error().Message();
  }

  struct Answer {
    int status;
    std::string body, location;
    base::http::Header header;
  };
  struct Request {
    std::string method = "GET";
    std::string target = "/";
    std::string host = kHost;
    Who who = Who::kNobody;
    // Matters only with a session: for kNobody there is no token to send.
    bool csrf_header = true;
    // Handed to the router as the origin's state, not sent with the request.
    bool ready = true;
  };
  // Signs the user in without the sign-in flow: a SessionManager with the router's secret issues a
  // session into a recorder, and its cookies are copied into the request as a browser would send
  // them back.
  Answer Serve(const Request& r) {
    base::http::TestRequest req = base::http::NewRequest(r.method, r.target);
    req.host = r.host;
    if (r.who != Who::kNobody) {
      const base::uuid::Uuid id = r.who == Who::kInactive        ? inactive
                                  : r.who == Who::kAdministrator ? administrator
                                                                 : member;
      // The router's clock starts at kStart, so a session issued nine hours earlier is nine hours
      // old when it is checked, which the tests expect to be refused.
      base::timeutil::SteppingClock issued(r.who == Who::kExpired ? kStart - std::chrono::hours(9)
                                                                  : kStart);
      // Takes the secret straight from the field, so a session can be minted even while the reader
      // reports the secret as unavailable.
      auth::SessionManager sessions(secrets->secret, issued.AsClock());
      base::http::ResponseRecorder minted;
      EXPECT_FALSE(sessions.Issue(minted, id));
      std::string cookies, csrf;
      for (std::string_view line : minted.header().Values("Set-Cookie")) {
        // Only the part before the first semicolon goes back to a server: "a=1; Path=/" becomes
        // "a=1". Without a semicolon find gives npos and the whole line is kept.
        const std::string pair(line.substr(0, line.find(';')));
        // The token travels twice, in its cookie and in a header, so its value is picked out here
        // to fill X-CSRF-Token below.
        if (pair.starts_with("__Host-sample_csrf=")) csrf = pair.substr(pair.find('=') + 1);
        cookies += (cookies.empty() ? "" : "; ") + pair;
      }
      req.header.Set("Cookie", cookies);
      if (r.csrf_header) req.header.Set("X-CSRF-Token", csrf);
    }
    base::http::ResponseRecorder rec;
    // The tunnel's name is kHost whatever host the request carries, so changing Request::host
    // alone makes a mismatch.
    router->ServePublicHTTP(rec, req, {.hostname = kHost, .ready = r.ready});
    return {rec.code(), rec.body(), std::string(rec.header().Get("Location")), rec.header()};
  }

  // The newline at the end belongs to the body, because the bodies are compared whole.
  static std::string Error(std::string_view code) {
    return R"({"error":{"code":")" + std::string(code) + "\"}}\n";
  }

  base::timeutil::SteppingClock clock{kStart};
  std::shared_ptr<SecretReader> secrets = std::make_shared<SecretReader>();
  std::unique_ptr<vtest::TestDatabase> db;
  // Declared after db and so destroyed before it: the stores the router holds never outlive the
  // database they read.
  std::unique_ptr<Router> router;
  base::uuid::Uuid member, inactive, administrator;
};

struct Case {
  const char* name;
  std::string method, target;
  Who who;
  int status;
  std::string body;  // "*" for any
  // Compared in each case, so leaving it empty asserts that there is no redirect.
  std::string location = "";
};

void Check(const Case& c, int status, const std::string& body, const std::string& location) {
  EXPECT_EQ(status, c.status);
  if (c.body != "*") {
    EXPECT_EQ(body, c.body);
  }
  EXPECT_EQ(location, c.location);
}

TEST_F(RouterTest, HostCheckComesFirstAndEveryAnswerCarriesThePublicHeaders) {
  Bind("ACTIVE");
  // The refused hosts include kHost with a port and kHost with one capital letter, which a looser
  // comparison would let through.
  const struct {
    const char* host;
    int status;
  } kHosts[] = {{"quotes.velmaris.com:443", 404},
                {"Quotes.velmaris.com", 404},
                {"", 404},
                {"other.example.tw", 404},
                {kHost, 200}};
  for (const auto& h : kHosts) {
    SCOPED_TRACE(h.host);
    // "/settings" is a page anyone may fetch from an active company, so a 404 here can only come
    // from the host check.
    Answer a = Serve({.target = "/settings", .host = h.host});
    EXPECT_EQ(a.status, h.status);
    if (h.status == 404) {
      EXPECT_EQ(a.body, "");
    }
    // Checked on the refusals as well as on the page that is served, since the headers are set
    // before the host is compared.
    EXPECT_EQ(a.header.Get("X-Product-Attribution"), "sample");
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
              "frame-ancestors 'none'");
  }
}

TEST_F(RouterTest, PendingCompanyServesSignInAndAssetsOnly) {
  Bind("COMPANY_PENDING");
  // The two 403 cases differ only in the session and get the same answer, because the stage is
  // tested first. The unknown business path gets 404 and not 403, because the route table is asked
  // before the stage.
  const Case kCases[] = {
      {"root goes to sign-in", "GET", "/", Who::kNobody, 303, "", "/api/auth/login/tarnvik"},
      {"root with a query", "GET", "/?x=1", Who::kNobody, 404, ""},
      {"assets", "GET", "/assets/app.js", Who::kNobody, 200, "webApp"},
      {"sign-in landing page", "GET", "/auth/tarnvik/complete", Who::kNobody, 200, "webApp"},
      {"other page", "GET", "/settings", Who::kNobody, 404, ""},
      {"business route", "GET", "/api/v1/items", Who::kNobody, 403, Error("COMPANY_NOT_ACTIVE")},
      {"business route as a member", "GET", "/api/v1/items", Who::kMember, 403,
       Error("COMPANY_NOT_ACTIVE")},
      {"unknown business path", "GET", "/api/v1/nothing", Who::kNobody, 404, ""},
      {"health", "GET", "/health", Who::kNobody, 204, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Serve({.method = c.method, .target = c.target, .who = c.who});
    Check(c, a.status, a.body, a.location);
  }
  // Kept out of the table because the redirect ends in a challenge that isn't known beforehand, so
  // only its beginning can be compared.
  Answer login = Serve({.target = "/api/auth/login/tarnvik"});
  EXPECT_EQ(login.status, 302);
  EXPECT_TRUE(
      login.location.starts_with("https://connector.velmaris.com/api/broker/login?codeChallenge="))
      << login.location;
  EXPECT_NE(login.header.Get("Set-Cookie").find("__Host-sample_oauth_tx="), std::string::npos);
}

TEST_F(RouterTest, ActiveCompanyAdmitsMembersOnly) {
  Bind("ACTIVE");
  // The user's id is random for each run, so the expected body has to be put together here.
  const std::string as_member = "itemList as " + member.ToString();
  // The refusals come from different places: no session and an expired one fail in the session
  // check, the deactivated member passes it and is stopped by the company gate, and the
  // administrator isn't found by the loader, which gives 401. "/" now serves the web application
  // where a pending company was redirected to sign-in.
  const Case kCases[] = {
      {"member reads", "GET", "/api/v1/items", Who::kMember, 200, as_member},
      {"member writes", "POST", "/api/v1/items", Who::kMember, 200,
       "itemManagement as " + member.ToString()},
      {"no session", "GET", "/api/v1/items", Who::kNobody, 401, Error("UNAUTHENTICATED")},
      {"expired session", "GET", "/api/v1/items", Who::kExpired, 401, Error("UNAUTHENTICATED")},
      {"deactivated member", "GET", "/api/v1/items", Who::kInactive, 403,
       Error("ACCESS_NOT_GRANTED")},
      {"system administrator", "GET", "/api/v1/items", Who::kAdministrator, 401,
       Error("UNAUTHENTICATED")},
      {"known path, other method", "PATCH", "/api/v1/items", Who::kMember, 404, ""},
      {"unknown business path", "GET", "/api/v1/software-update", Who::kMember, 404, ""},
      {"pre-authentication route without a cookie", "POST", "/api/v1/b2b-gateway/trigger",
       Who::kNobody, 200, "trigger"},
      {"pre-authentication path with GET", "GET", "/api/v1/b2b-gateway/trigger", Who::kNobody, 404,
       ""},
      {"pages", "GET", "/settings", Who::kNobody, 200, "webApp"},
      {"root", "GET", "/", Who::kNobody, 200, "webApp"},
      {"unclean path", "GET", "/a/../b", Who::kNobody, 404, ""},
      {"doubled slash", "GET", "/a//b", Who::kNobody, 404, ""},
      {"POST of a page", "POST", "/settings", Who::kNobody, 404, ""},
      {"other auth path", "GET", "/api/auth/local-admin/status", Who::kNobody, 404, ""},
      {"health with a query", "GET", "/health?x=1", Who::kNobody, 404, ""},
      {"health below", "GET", "/health/live", Who::kNobody, 404, ""},
      {"sign-out", "DELETE", "/api/auth/session", Who::kMember, 204, ""},
      {"sign-out expired", "DELETE", "/api/auth/session", Who::kExpired, 401,
       Error("UNAUTHENTICATED")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Serve({.method = c.method, .target = c.target, .who = c.who});
    Check(c, a.status, a.body, a.location);
  }
  // The cookies are still sent and only the header is left out, so the 403 shows that a session
  // alone isn't enough for a write.
  Answer no_token = Serve(
      {.method = "POST", .target = "/api/v1/items", .who = Who::kMember, .csrf_header = false});
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(no_token.body, Error("CSRF_REJECTED"));

  // A failed sign-out leaves the cookies alone.
  Answer expired = Serve({.method = "DELETE", .target = "/api/auth/session", .who = Who::kExpired});
  EXPECT_TRUE(expired.header.Values("Set-Cookie").empty());
}

TEST_F(RouterTest, ReadinessBindingAndSecretDecideBeforeAnySession) {
  // Not bound: every request but the health probe is a configuration fault.
  EXPECT_EQ(Serve({.target = "/health"}).status, 503);
  // The session is valid, but without a binding the router stops before it would look at it.
  EXPECT_EQ(Serve({.target = "/api/v1/items", .who = Who::kMember}).body,
            Error("OAUTH_CONFIGURATION_INVALID"));

  Bind("ACTIVE");
  // Bound now, so readiness is the only thing missing: the probe reports it with 503, while other
  // requests get the bare 404 of an unknown host.
  EXPECT_EQ(Serve({.target = "/health", .ready = false}).status, 503);
  Answer not_ready = Serve({.target = "/api/v1/items", .who = Who::kMember, .ready = false});
  EXPECT_EQ(not_ready.status, 404);
  EXPECT_EQ(not_ready.body, "");
  // With a query this is no longer the probe, so the readiness check answers it.
  EXPECT_EQ(Serve({.target = "/health?x=1", .ready = false}).status, 404);

  secrets->available = false;
  Answer health = Serve({.target = "/health"});
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "");
  // A sign-in, an asset and a business call all need the sign-in handler, so each is refused with
  // the same code, even with a member's session.
  for (const char* target : {"/api/auth/login/tarnvik", "/assets/app.js", "/api/v1/items"}) {
    SCOPED_TRACE(target);
    Answer a = Serve({.target = target, .who = Who::kMember});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, Error("OAUTH_SECRET_UNAVAILABLE"));
  }
  // The signed route is matched before the secret is needed and goes on working.
  EXPECT_EQ(Serve({.method = "POST", .target = "/api/v1/b2b-gateway/trigger"}).body, "trigger");

  secrets->available = true;
  // One byte short: the secret can be read but not used, so the code changes from an unavailable
  // secret to an invalid configuration.
  secrets->secret.resize(31);
  EXPECT_EQ(Serve({.target = "/api/auth/login/tarnvik"}).body,
            Error("OAUTH_CONFIGURATION_INVALID"));

  // The binding names another host: the tunnel serves somebody else's name.
  secrets->secret.resize(32);
  // The earlier binding is updated, not added to, so only the host name differs from the state
  // that worked.
  Bind("ACTIVE", "elsewhere.velmaris.com");
  // The probe says 503 where a page gets 404: the mismatch is reported to the tunnel but not to a
  // visitor.
  EXPECT_EQ(Serve({.target = "/health"}).status, 503);
  Answer other = Serve({.target = "/settings"});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "");
}

TEST_F(RouterTest, CallbackWithoutTransactionIsRefusedAndTheCookieCleared) {
  Bind("ACTIVE");
  // Code and state are present, but the request has no transaction cookie to match them with.
  Answer a = Serve({.target = "/api/auth/callback/velmaris?code=c&state=s"});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, Error("OAUTH_TRANSACTION_INVALID"));
  // An empty value with Max-Age=0 makes the browser drop the cookie, so a refused callback leaves
  // no transaction behind.
  EXPECT_NE(a.header.Get("Set-Cookie")
                .find("__Host-sample_oauth_tx=; Path=/; Expires=Thu, 01 "
                      "Jan 1970 00:00:01 GMT; Max-Age=0"),
            std::string::npos);
}

// The loopback side's maintenance gate over the members store, as the server wires it: an actor
// whose user was deactivated (the system administrator behind a paired agent, or anyone else) is
// answered as unauthenticated on every route, maintenance routes included, and reaches nothing.
TEST_F(RouterTest, MaintenanceGateAnswersAnInactiveActorUnauthenticated) {
  auto users = std::make_shared<members::Store>(db->pool(), clock.AsClock());
  // The gate gets a function instead of the store, so the lambda reduces the store's user to the
  // two fields the gate is given and passes a failed read on as an error.
  base::http::Handler gate = NewSystemMaintenanceGate(
      [users](base::Context& ctx, const base::uuid::Uuid& id) -> base::Result<MaintenanceUser> {
        base::Result<members::CurrentUser> user = users->CurrentUserOf(ctx, id);
        if (!user) return base::Fail(user.error());
        return MaintenanceUser{user->is_system_administrator, user->company_access_stage};
      },
      [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(204); });
  struct GateCase {
    const char* name;
    base::uuid::Uuid actor;
    const char* path;
    int status;
    std::string body;
  };
  const auto check = [&](const GateCase& c) {
    SCOPED_TRACE(c.name);
    base::http::TestRequest req = base::http::NewRequest("GET", c.path);
    // The actor is put into the context directly, with no session or router involved, so the
    // answer is the gate's own.
    req.ctx = auth::WithActorID(req.ctx, c.actor);
    base::http::ResponseRecorder rec;
    gate(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  };
  // The unknown id was never inserted, so its read fails, and it must look the same from outside
  // as a deactivated user.
  const GateCase kBefore[] = {
      {"inactive member", inactive, "/api/v1/items", 401, Error("UNAUTHENTICATED")},
      {"unknown id", base::uuid::NewV4(), "/api/v1/ai-availability", 401, Error("UNAUTHENTICATED")},
      {"active member", member, "/api/v1/items", 204, ""},
      {"active administrator, local stage", administrator, "/api/v1/items", 204, ""},
  };
  for (const GateCase& c : kBefore) check(c);

  // The system administrator deactivated since the pairing was made.
  ASSERT_TRUE(db->pool().Exec(base::Context::Background(),
                              "UPDATE local_users SET is_active = false WHERE id = $1",
                              base::pg::Param::Uuid(administrator.ToString())));
  // The same gate is used again without being rebuilt. It let the administrator through in the
  // first table, so these refusals show that the user is read anew for each request.
  const GateCase kDeactivated[] = {
      {"maintenance route", administrator, "/api/v1/current-user", 401, Error("UNAUTHENTICATED")},
      {"business route", administrator, "/api/v1/ai-jobs/j1", 401, Error("UNAUTHENTICATED")},
  };
  for (const GateCase& c : kDeactivated) check(c);
}

}  // namespace
}  // namespace platform::publicruntime
