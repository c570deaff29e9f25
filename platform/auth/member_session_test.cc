/*
 * Exercises session issue, verification, the request guard, sign-out and the secret reader without
 * a network, a database or a machine secret. The fixture joins a settable clock to a real
 * SessionManager, and its Issue helper turns the Set-Cookie output into values that later requests
 * send back. A fake loader takes the place of the user store, and tables of cases pair cookies,
 * headers and loader behaviour with the expected answer. One test signs payloads itself with
 * kSessionKey, to reach Verify with content that Issue would not produce.
 */
#include "platform/auth/member_session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/encoding/base64.h"
#include "base/http/cookie.h"
#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"
#include "platform/auth/signed_value.h"
#include "platform/product/identity_testing.h"

namespace platform::auth {
namespace {

// With parentheses this is 32 bytes of value 7; braces would make a vector of the two bytes 32 and
// 7.
const std::vector<std::uint8_t> kSessionKey(32, 7);
// 2027-01-15 08:00:00 UTC, so eight hours later is the 16:00:00 GMT expected in the Expires
// attribute.
const base::Time kStart = base::Time::FromUnixSeconds(1'800'000'000);

// Answers from a map filled by the test. With fail set it gives an error that is not
// ErrLocalUserNotFound, which drives Middleware to its 500 answer instead of 401.
class FakeLoader : public LocalUserLoader {
 public:
  base::Result<LocalUser> LoadLocalUser(const base::Context&,
                                        const base::uuid::Uuid& user_id) override {
    if (fail) return base::Fail("database is down");
    auto it = users.find(user_id);
    if (it == users.end()) return base::Fail(ErrLocalUserNotFound);
    return it->second;
  }
  std::map<base::uuid::Uuid, LocalUser> users;
  bool fail = false;
};

// Reads back the cookies a response sets, by name. Each Set-Cookie value is cut at its first
// semicolon, which leaves name=value, and is parsed as a Cookie request header. Attributes are
// lost on the way, so tests of attributes read the raw header values.
std::map<std::string, base::http::Cookie> SetCookies(base::http::ResponseRecorder& rec) {
  std::map<std::string, base::http::Cookie> out;
  for (std::string_view v : rec.header().Values("Set-Cookie")) {
    base::http::Header h;
    h.Set("Cookie", v.substr(0, v.find(';')));
    for (base::http::Cookie& c : base::http::ParseCookies(h)) out[c.name] = c;
  }
  return out;
}

class MemberSessionTest : public ::testing::Test {
 protected:
  // Cookie names are built from the product slug at each call, so setting the test identity here
  // is early enough even though sessions is constructed before SetUp runs. The "__Host-sample_"
  // literals depend on it.
  void SetUp() override { product::ConfigureTestIdentity(); }

  // Issues a session for id and returns the session value and the CSRF token.
  std::pair<std::string, std::string> Issue(const base::uuid::Uuid& id) {
    base::http::ResponseRecorder rec;
    EXPECT_FALSE(sessions.Issue(rec, id));
    auto cookies = SetCookies(rec);
    return {cookies["__Host-sample_session"].value, cookies["__Host-sample_csrf"].value};
  }

  // clock must be declared before sessions, whose initializer uses it; the other way round it
  // would be used before it is constructed.
  base::timeutil::SteppingClock clock{kStart};
  SessionManager sessions{kSessionKey, clock.AsClock()};
};

TEST_F(MemberSessionTest, IssueSetsBothCookiesWithTheirAttributes) {
  base::http::ResponseRecorder rec;
  // The nil id is refused before a cookie is set, so no half-made session reaches the browser.
  EXPECT_TRUE(base::Is(sessions.Issue(rec, base::uuid::Nil()), kLocalUserIDRequired));
  EXPECT_TRUE(rec.header().Values("Set-Cookie").empty());

  const base::uuid::Uuid id = base::uuid::NewV4();
  ASSERT_FALSE(sessions.Issue(rec, id));
  const auto values = rec.header().Values("Set-Cookie");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[0].starts_with("__Host-sample_session="));
  EXPECT_TRUE(values[1].starts_with("__Host-sample_csrf="));
  // The session cookie is kept from scripts, while the CSRF cookie stays readable so that page
  // code can copy its token into the request header.
  EXPECT_NE(values[0].find("; HttpOnly"), std::string_view::npos);
  EXPECT_EQ(values[1].find("HttpOnly"), std::string_view::npos);
  for (std::string_view v : values) {
    EXPECT_NE(v.find("; Path=/; Expires=Fri, 15 Jan 2027 16:00:00 GMT; Max-Age=28800"),
              std::string_view::npos)
        << v;
    EXPECT_NE(v.find("; Secure"), std::string_view::npos);
    EXPECT_NE(v.find("; SameSite=Lax"), std::string_view::npos);
    EXPECT_EQ(v.find("Domain"), std::string_view::npos);
  }
  // "__Host-sample_session=" is 22 characters long and "__Host-sample_csrf=" is 19, so each substr
  // runs from after the equals sign to the first semicolon.
  const std::string session(values[0].substr(22, values[0].find(';') - 22));
  auto payload = OpenSignedValue(kSessionKey, session);
  ASSERT_TRUE(payload);
  const std::string csrf(values[1].substr(19, values[1].find(';') - 19));
  EXPECT_EQ(*payload, R"({"userId":")" + id.ToString() + R"(","csrf":")" + csrf +
                          R"(","expiresAt":1800028800})");
}

TEST_F(MemberSessionTest, VerifyIgnoresUnknownMembersButNeedsUserAndToken) {
  const std::string id = base::uuid::NewV4().ToString();
  struct Case {
    std::string payload;
    bool valid;
  };
  // expiresAt 1 is long past in both accepted rows, which shows that Verify leaves the expiry to
  // CurrentSession. The refused rows are correctly signed as well, so it is their content that
  // fails: the nil user, an empty token, a text expiry, a second JSON value after the first, and
  // an unparsable user ID.
  const Case kCases[] = {
      {R"({"userId":")" + id + R"(","csrf":"t","expiresAt":1,"extra":true})", true},
      {R"({"USERID":")" + id + R"(","csrf":"t","expiresAt":1})", true},
      {R"({"userId":"00000000-0000-0000-0000-000000000000","csrf":"t","expiresAt":1})", false},
      {R"({"userId":")" + id + R"(","csrf":"","expiresAt":1})", false},
      {R"({"userId":")" + id + R"(","csrf":"t","expiresAt":"1"})", false},
      {R"({"userId":")" + id + R"(","csrf":"t","expiresAt":1} {})", false},
      {R"({"userId":"not-a-uuid","csrf":"t","expiresAt":1})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(sessions.Verify(SignValue(kSessionKey, c.payload)).has_value(), c.valid);
  }
}

TEST_F(MemberSessionTest, MiddlewareAdmitsOnlyAnActiveMemberWithCSRFProofOnWrites) {
  const base::uuid::Uuid member = base::uuid::NewV4();
  const base::uuid::Uuid inactive = base::uuid::NewV4();
  const base::uuid::Uuid renamed = base::uuid::NewV4();
  const base::uuid::Uuid unknown = base::uuid::NewV4();
  auto loader = std::make_shared<FakeLoader>();
  loader->users[member] = {member, "MEMBER", true};
  loader->users[inactive] = {inactive, "MEMBER", false};
  // Stored under one id but carrying another, so the lookup succeeds and the id comparison in
  // Middleware has to catch it.
  loader->users[renamed] = {base::uuid::NewV4(), "MEMBER", true};

  // Filled by the inner handler, so it shows both whether next ran and which actor it saw.
  std::optional<base::uuid::Uuid> seen;
  const base::http::Handler guarded =
      sessions.Middleware(loader, [&](base::http::ResponseWriter& w, base::http::Request& req) {
        seen = ActorID(req.ctx);
        w.WriteHeader(204);
      });

  const auto [session, csrf] = Issue(member);
  const auto [inactive_session, inactive_csrf] = Issue(inactive);
  const auto [renamed_session, renamed_csrf] = Issue(renamed);
  const auto [unknown_session, unknown_csrf] = Issue(unknown);
  std::string tampered = session;
  // Writing B over an A, and A over anything else, guarantees a change whatever the signed value
  // holds.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, method, session, csrf_cookie, csrf_header;
    int status;
    std::string code;
    bool fail_loader = false;
  };
  // The PATCH row sends a cookie and a header that agree with each other but not with the token in
  // the session, so agreement alone must not be enough. Rows refused because of the user use GET,
  // which keeps the CSRF check out of the result.
  const Case kCases[] = {
      {"GET without CSRF", "GET", session, "", "", 204, ""},
      {"HEAD without CSRF", "HEAD", session, "", "", 204, ""},
      {"OPTIONS without CSRF", "OPTIONS", session, "", "", 204, ""},
      {"POST with both", "POST", session, csrf, csrf, 204, ""},
      {"POST without header", "POST", session, csrf, "", 403, "CSRF_REJECTED"},
      {"PUT without cookie", "PUT", session, "", csrf, 403, "CSRF_REJECTED"},
      {"PATCH with other token in both", "PATCH", session, "abc", "abc", 403, "CSRF_REJECTED"},
      {"DELETE without either", "DELETE", session, "", "", 403, "CSRF_REJECTED"},
      {"no cookie", "GET", "", "", "", 401, "UNAUTHENTICATED"},
      {"tampered cookie", "GET", tampered, "", "", 401, "UNAUTHENTICATED"},
      {"user not found", "GET", unknown_session, "", "", 401, "UNAUTHENTICATED"},
      {"inactive member", "GET", inactive_session, "", "", 403, "ACCESS_NOT_GRANTED"},
      {"loader gives another id", "GET", renamed_session, "", "", 403, "ACCESS_NOT_GRANTED"},
      {"loader fails", "GET", session, "", "", 500, "INTERNAL_ERROR", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    loader->fail = c.fail_loader;
    // The rows share one handler, so what the row before left here must be cleared.
    seen.reset();
    base::http::TestRequest req = base::http::NewRequest(c.method, "/api/v1/items");
    std::string cookie;
    if (!c.session.empty()) cookie = "__Host-sample_session=" + c.session;
    if (!c.csrf_cookie.empty()) cookie += "; __Host-sample_csrf=" + c.csrf_cookie;
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    if (!c.csrf_header.empty()) req.header.Set("X-CSRF-Token", c.csrf_header);
    base::http::ResponseRecorder rec;
    guarded(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    if (c.status == 204) {
      EXPECT_EQ(seen, member);
    } else {
      EXPECT_FALSE(seen);
      EXPECT_EQ(rec.body(), R"({"error":{"code":")" + c.code + "\"}}\n");
      EXPECT_TRUE(rec.header().Values("Set-Cookie").empty());
    }
  }
}

TEST_F(MemberSessionTest, SessionExpiresAtItsExpirySecond) {
  const base::uuid::Uuid member = base::uuid::NewV4();
  auto loader = std::make_shared<FakeLoader>();
  loader->users[member] = {member, "MEMBER", true};
  const base::http::Handler guarded = sessions.Middleware(
      loader, [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(204); });
  const std::string session = Issue(member).first;
  struct Case {
    std::chrono::seconds after;
    int status;
  };
  // At 28799 seconds the session still holds; at 28800 the clock equals the expiry and the request
  // is refused.
  for (const Case& c : {Case{std::chrono::seconds(kMemberSessionSeconds - 1), 204},
                        Case{std::chrono::seconds(kMemberSessionSeconds), 401}}) {
    SCOPED_TRACE(c.after.count());
    clock.Set(kStart + c.after);
    base::http::TestRequest req = base::http::NewRequest("GET", "/api/v1/items");
    req.header.Set("Cookie", "__Host-sample_session=" + session);
    base::http::ResponseRecorder rec;
    guarded(rec, req);
    EXPECT_EQ(rec.code(), c.status);
  }
}

TEST_F(MemberSessionTest, LogoutChecksSessionAndCSRFThenDeletesBothCookies) {
  // No loader knows this user, as sign-out checks the session and not the member.
  const auto [session, csrf] = Issue(base::uuid::NewV4());
  const base::http::Handler logout = sessions.LogoutHandler();
  struct Case {
    std::string name, method, target;
    bool with_session, with_csrf;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"GET", "GET", "/api/auth/session", true, true, 405, "method not allowed\n"},
      {"other path", "DELETE", "/api/auth/session/x", true, true, 405, "method not allowed\n"},
      {"no session", "DELETE", "/api/auth/session", false, true, 401,
       "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n"},
      {"no CSRF", "DELETE", "/api/auth/session", true, false, 403,
       "{\"error\":{\"code\":\"CSRF_REJECTED\"}}\n"},
      {"signed out", "DELETE", "/api/auth/session", true, true, 204, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    // The CSRF cookie is sent in each row; with_csrf decides only about the header.
    std::string cookie = "__Host-sample_csrf=" + csrf;
    if (c.with_session) cookie += "; __Host-sample_session=" + session;
    req.header.Set("Cookie", cookie);
    if (c.with_csrf) req.header.Set("X-CSRF-Token", csrf);
    base::http::ResponseRecorder rec;
    logout(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    const auto set = rec.header().Values("Set-Cookie");
    if (c.status != 204) {
      EXPECT_TRUE(set.empty());
      continue;
    }
    ASSERT_EQ(set.size(), 2u);
    // Name, path and Secure match the cookies that Issue set, so the browser replaces those; the
    // empty value, an Expires one second after the epoch and Max-Age=0 make it drop them.
    EXPECT_EQ(set[0],
              "__Host-sample_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
              "HttpOnly; Secure; SameSite=Lax");
    EXPECT_EQ(set[1],
              "__Host-sample_csrf=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
              "Secure; SameSite=Lax");
  }
}

// Hands the same text back on each Read, so a test can choose the bytes the reader judges. Replace
// and Delete change nothing and report success.
class FixedSecret : public runtimeconfig::SecretStore {
 public:
  explicit FixedSecret(std::string value) : value_(std::move(value)) {}
  base::Result<std::string> Read(const base::Context&) override { return value_; }
  base::Error Replace(const base::Context&, std::string_view) override { return {}; }
  base::Error Delete(const base::Context&) override { return {}; }

 private:
  std::string value_;
};

TEST(OAuthSessionSecretReader, AcceptsOnlyPrintableLinesOf32To1024Bytes) {
  struct Case {
    std::string name, secret;
    bool available;
  };
  // The lengths sit on both sides of each limit. The rows with a line feed, carriage return or NUL
  // are 41 bytes long, well inside the range, so the character alone refuses them. The NUL is
  // built by count because a string made from a plain literal would end at it.
  const Case kCases[] = {
      {"32 bytes", std::string(32, 's'), true},
      {"1024 bytes", std::string(1024, 's'), true},
      {"31 bytes", std::string(31, 's'), false},
      {"1025 bytes", std::string(1025, 's'), false},
      {"line feed", std::string(40, 's') + "\n", false},
      {"carriage return", std::string(20, 's') + "\r" + std::string(20, 's'), false},
      {"NUL", std::string(20, 's') + std::string(1, '\0') + std::string(20, 's'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MachineOAuthSessionSecretReader reader(std::make_shared<FixedSecret>(c.secret));
    auto got = reader.ReadOAuthSessionSecret(base::Context::Background());
    ASSERT_EQ(got.has_value(), c.available);
    if (c.available) {
      EXPECT_EQ(std::string(got->begin(), got->end()), c.secret);
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrOAuthSessionSecretUnavailable));
    }
  }
  auto development = NewOAuthSessionSecretReader("development");
  auto got = development->ReadOAuthSessionSecret(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "OAuth session secret unavailable");
}

}  // namespace
}  // namespace platform::auth
