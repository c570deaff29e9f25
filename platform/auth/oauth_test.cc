// Member sign-in against a fake login broker over real HTTPS (its certificate from a test CA,
// the production host name mapped to it) and the claim against the real database.
#include "platform/auth/oauth.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/http/client.h"
#include "base/http/cookie.h"
#include "base/http/httptest.h"
#include "base/http/url.h"
#include "platform/product/identity_testing.h"
#include "tests/database/test_database.h"
#include "tests/fakes/login_broker.h"

namespace platform::auth {
namespace {

// Each OAuthTest case gets its own database, fake broker and handler, while one test CA serves the
// whole suite. A sign-in runs in two steps: Start() calls the login route and keeps the cookie,
// state and challenge, then Callback() plays the returning browser, with the broker told
// beforehand which code and challenge to expect. Both steps go through the fixture's handler and
// read the fixture's clock, so a test can swap the handler or advance time between them. The claim
// needs the row that Bind() inserts, and a test that leaves it out exercises the unbound case. The
// last two tests check construction and address parsing without a fixture.
constexpr char kBrokerHost[] = "connector.velmaris.com";
constexpr char kCredential[] = "installation-credential-1";
// The handler's config, the login URL's installation parameter and the binding row must all carry
// this same ID.
constexpr char kInstallation[] = "6f1c2a8e-0b7d-4c39-9e51-2d4a7b8c9f01";
// Bind() uses this organisation unless told otherwise, so an identity carrying it matches the
// binding. The 32-hex-digit case further down is this value without its hyphens, which is refused
// although the digits agree.
constexpr char kOrganization[] = "0a5b3c1d-2e4f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kTxCookie[] = "__Host-sample_oauth_tx";
// This second is Fri, 15 Jan 2027 08:00:00 GMT. The expected cookie dates and expiresAt values are
// worked out from it, so changing it means changing them too.
const base::Time kStart = base::Time::FromUnixSeconds(1'800'000'000);

// Keys each whole Set-Cookie line by the text before its first '='. If a response set one name
// twice, the later line would replace the earlier in the map. Looking up a name that was not set
// with [] gives an empty line, not a failure.
std::map<std::string, std::string> SetCookieLines(const base::http::ResponseRecorder& rec) {
  std::map<std::string, std::string> out;
  for (std::string_view v :
       const_cast<base::http::ResponseRecorder&>(rec).header().Values("Set-Cookie")) {
    out[std::string(v.substr(0, v.find('=')))] = std::string(v);
  }
  return out;
}

// Takes what lies between the first '=' and the first ';': for "a=b; Path=/" these are at 1 and 3,
// so one character, "b", is returned. Without a ';' the count is clamped to the end of the line,
// and an empty line gives "".
std::string CookieValue(std::string_view line) {
  const size_t eq = line.find('=');
  return std::string(line.substr(eq + 1, line.find(';') - eq - 1));
}

// Builds the broker's success body by plain concatenation with no JSON escaping, so arguments must
// not hold quotes, backslashes or control characters.
std::string Identity(std::string_view subject, std::string_view account,
                     std::string_view display_name, std::string_view organization) {
  return R"({"data":{"subject":")" + std::string(subject) + R"(","account":")" +
         std::string(account) + R"(","displayName":")" + std::string(display_name) +
         R"(","organizationId":")" + std::string(organization) + R"("}})";
}

class OAuthTest : public ::testing::Test {
 protected:
  // The CA is made once and shared, since tests only need it to start their brokers. A failed
  // ASSERT here leaves ca_ null.
  static void SetUpTestSuite() {
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = new vtest::TestCA(std::move(*ca));
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  // The order matters: the context takes its transport from the running broker, Config() reads the
  // broker's origin, and the handler needs both the config and the claimer.
  void SetUp() override {
    product::ConfigureTestIdentity();
    db = vtest::TestDatabase::Create();
    ASSERT_TRUE(db);
    auto broker_or = vtest::FakeLoginBroker::Start(*ca_, kBrokerHost, kCredential);
    ASSERT_TRUE(broker_or) << broker_or.error().Message();
    broker = std::move(*broker_or);
    // Carries the test CA and the host mapping. Without it an exchange would use the system's CAs
    // and look up the real host name.
    ctx = WithBrokerTransport(base::Context::Background(), broker->Transport());
    claimer = std::make_shared<PostgresIdentityClaimer>(db->pool(), clock.AsClock());
    auto h = NewOAuthHandler(Config(), clock.AsClock(), secret, claimer);
    ASSERT_TRUE(h) << h.error().Message();
    handler = *h;
  }

  // Reads broker->origin(), so it may be called only after SetUp has started the broker. Tests
  // copy the result and change one field to build a variant handler.
  OAuthConfig Config() const {
    return {.BrokerBase = broker->origin(),
            .InstallationID = kInstallation,
            .OrganizationName = "Tarnvik Builders",
            .InstallationCredential = [](const base::Context&) -> base::Result<std::string> {
              return std::string(kCredential);
            }};
  }

  // Inserts the active company row that a claim is checked against. A failed ASSERT leaves only
  // this helper, not the calling test, which then goes on without a binding.
  void Bind(std::string_view organization = kOrganization) {
    ASSERT_TRUE(db->pool().Exec(ctx,
                                "INSERT INTO company_binding (installation_id, organization_id, "
                                "organization_name, hostname, stage, created_at, updated_at) "
                                "VALUES ($1, $2, 'Tarnvik Builders', 'quotes.velmaris.com', "
                                "'ACTIVE', now(), now())",
                                base::pg::Param::Uuid(kInstallation),
                                base::pg::Param::Uuid(organization)));
  }

  struct Started {
    std::string location, cookie, state, challenge;
  };
  // Runs the login step and picks its redirect and cookie apart. It uses EXPECT because gtest's
  // ASSERT cannot return from a function with a result; a missing parameter becomes "" and shows
  // up in the caller's checks.
  Started Start() {
    base::http::TestRequest req = base::http::NewRequest("GET", "/api/auth/login/tarnvik");
    base::http::ResponseRecorder rec;
    handler->ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), 302);
    Started s;
    s.location = std::string(rec.header().Get("Location"));
    s.cookie = CookieValue(SetCookieLines(rec)[kTxCookie]);
    const std::string query = s.location.substr(s.location.find('?') + 1);
    s.state = base::http::QueryValue(query, "state").value_or("");
    s.challenge = base::http::QueryValue(query, "codeChallenge").value_or("");
    return s;
  }

  // Plays the browser's return from the broker. The query is passed on as written, so callers
  // percent-encode it themselves.
  base::http::ResponseRecorder Callback(std::string_view cookie, std::string_view query) {
    base::http::TestRequest req =
        base::http::NewRequest("GET", "/api/auth/callback/velmaris?" + std::string(query));
    // An empty cookie means no Cookie header at all, as from a browser that has dropped it, rather
    // than a cookie with an empty value.
    if (!cookie.empty())
      req.header.Set("Cookie", std::string(kTxCookie) + "=" + std::string(cookie));
    // The callback is the step that calls the broker, so its request must carry the context with
    // the test transport. Start() only gets a redirect and does without.
    req.ctx = ctx;
    base::http::ResponseRecorder rec;
    handler->ServeHTTP(rec, req);
    return rec;
  }

  // A whole sign-in whose exchange the broker answers with answer.
  base::http::ResponseRecorder SignIn(vtest::FakeLoginBroker::Answer answer) {
    const Started s = Start();
    // The expectation must be in place before Callback, which triggers the exchange. It ties the
    // code to this sign-in's challenge, which differs from one Start() to the next.
    broker->Expect("code-1", s.challenge, std::move(answer));
    return Callback(s.cookie, "code=code-1&state=" + s.state);
  }

  // Cuts the first "code" value out of the body without parsing it. The searched text is 8
  // characters long: in {"code":"X1"} it starts at 1 and the closing quote is at 11, so 11 - 1 - 8
  // = 2 characters are taken. A body without a code gives "".
  static std::string ErrorCode(const base::http::ResponseRecorder& rec) {
    const std::string& b = rec.body();
    const size_t at = b.find("\"code\":\"");
    if (at == std::string::npos) return "";
    return b.substr(at + 8, b.find('"', at + 8) - at - 8);
  }

  // Compares the whole line, attributes included. A browser accepts a __Host- cookie only with
  // Secure, Path=/ and no Domain, so a clearing line lacking these would be ignored and the old
  // cookie kept.
  static void ExpectTxCleared(const base::http::ResponseRecorder& rec) {
    const std::string line = SetCookieLines(rec)[kTxCookie];
    EXPECT_EQ(line,
              "__Host-sample_oauth_tx=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
              "Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  }

  static vtest::TestCA* ca_;
  // Members are destroyed from the bottom up, so the handler and claimer go before the broker,
  // database and clock they were built on. Keep that order when adding fields.
  base::timeutil::SteppingClock clock{kStart};
  // 32 bytes is the shortest secret NewOAuthHandler accepts.
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(32, 9);
  std::unique_ptr<vtest::TestDatabase> db;
  std::unique_ptr<vtest::FakeLoginBroker> broker;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<PostgresIdentityClaimer> claimer;
  std::shared_ptr<const OAuthHandler> handler;
};

vtest::TestCA* OAuthTest::ca_ = nullptr;

TEST_F(OAuthTest, StartRedirectsToTheBrokerWithAChallengeOfTheRememberedVerifier) {
  base::http::TestRequest req = base::http::NewRequest("GET", "/api/auth/login/tarnvik");
  base::http::ResponseRecorder rec;
  handler->ServeHTTP(rec, req);
  ASSERT_EQ(rec.code(), 302);
  const std::string location(rec.header().Get("Location"));
  const std::string prefix = "https://connector.velmaris.com/api/broker/login?codeChallenge=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  const std::string query = location.substr(location.find('?') + 1);
  const std::string challenge = *base::http::QueryValue(query, "codeChallenge");
  const std::string state = *base::http::QueryValue(query, "state");
  // Rebuilding the full URL fixes the parameter order and shows that nothing else is sent, in
  // particular not the verifier.
  EXPECT_EQ(location, prefix + challenge + "&installation=" + kInstallation + "&state=" + state);
  // 32 bytes, the size of a SHA-256 digest, take 43 characters in unpadded base64url.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.size(), 43u);

  const std::string cookie = SetCookieLines(rec)[kTxCookie];
  // Skips the value, which is random, and fixes the rest. Expires is kStart plus 300 seconds:
  // 08:00:00 becomes 08:05:00, in step with Max-Age.
  EXPECT_EQ(cookie.substr(cookie.find(';')),
            "; Path=/; Expires=Fri, 15 Jan 2027 08:05:00 GMT; Max-Age=300; HttpOnly; Secure; "
            "SameSite=Lax");
  // The cookie carries the verifier whose S256 challenge the broker got.
  auto payload = base::encoding::Base64RawUrlDecode(
      CookieValue(cookie).substr(0, CookieValue(cookie).find('.')));
  ASSERT_TRUE(payload);
  const std::string json(payload->begin(), payload->end());
  // The searched text is 12 characters long, so v is the first character of the verifier itself.
  const size_t v = json.find("\"verifier\":\"") + 12;
  const std::string verifier = json.substr(v, json.find('"', v) - v);
  // The hash is taken over the verifier's text as sent, not over bytes decoded from it, as PKCE's
  // S256 method requires.
  EXPECT_EQ(base::encoding::Base64RawUrlEncode(base::crypto::Sha256(verifier)), challenge);
  // expiresAt is 1800000000 + 300. The expiry travels inside the payload, so the server can judge
  // age without relying on the browser to drop the cookie.
  EXPECT_EQ(json, "{\"state\":\"" + state + "\",\"verifier\":\"" + verifier +
                      "\",\"expiresAt\":1800000300}");
}

TEST_F(OAuthTest, CallbackRefusesEveryBrokenTransactionAndClearsTheCookie) {
  const Started s = Start();
  std::string altered = s.cookie;
  // Index 2 lies in the encoded payload, ahead of the '.', so the content changes while the
  // signature stays. The conditional makes sure the new character differs from the old.
  altered[2] = altered[2] == 'A' ? 'B' : 'A';
  std::string other_state = s.state;
  // Changing just the last character shows that the comparison reaches the end of the state.
  other_state.back() = other_state.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string cookie, query;
  };
  // Each row spoils one thing and leaves the rest valid. The "%20" row shows that a code is
  // blank-checked after decoding.
  const Case kCases[] = {
      {"no cookie", "", "code=c&state=" + s.state},
      {"altered cookie", altered, "code=c&state=" + s.state},
      {"state differs in one character", s.cookie, "code=c&state=" + other_state},
      {"no code", s.cookie, "state=" + s.state},
      {"blank code", s.cookie, "code=%20&state=" + s.state},
      {"no state", s.cookie, "code=c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::ResponseRecorder rec = Callback(c.cookie, c.query);
    EXPECT_EQ(rec.code(), 401);
    EXPECT_EQ(ErrorCode(rec), "OAUTH_TRANSACTION_INVALID");
    ExpectTxCleared(rec);
  }
  // The refusals happen before the back channel is used: no code was sent to the broker.
  EXPECT_TRUE(broker->exchanges().empty());

  // Cookie and state are still a valid pair, so only age can cause this refusal. The clock now
  // stands at the cookie's full 300 seconds.
  clock.Advance(std::chrono::seconds(300));
  base::http::ResponseRecorder expired = Callback(s.cookie, "code=c&state=" + s.state);
  EXPECT_EQ(expired.code(), 401);
  ExpectTxCleared(expired);
}

TEST_F(OAuthTest, SignInClaimsTheMemberIssuesTheSessionAndRedeemsTheStateOnce) {
  Bind();
  const Started s = Start();
  broker->Expect("code-1", s.challenge,
                 {200, Identity("tarnvik:acct-1", "ann@example.com", " Ann Lee ", kOrganization)});
  // The broker expects "code-1" but the browser brings it with encoded blanks around it, so the
  // handler has to trim the code before the exchange.
  base::http::ResponseRecorder rec = Callback(s.cookie, "code=%20code-1%20&state=" + s.state);
  ASSERT_EQ(rec.code(), 303) << rec.body();
  EXPECT_EQ(rec.header().Get("Location"), "/auth/tarnvik/complete");
  ExpectTxCleared(rec);
  // The answer clears one cookie and sets two others in separate Set-Cookie lines, which the map
  // keeps apart by name.
  auto cookies = SetCookieLines(rec);
  EXPECT_TRUE(cookies.contains("__Host-sample_session"));
  EXPECT_TRUE(cookies.contains("__Host-sample_csrf"));

  const auto exchanges = broker->exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  // The credential comes from the config's InstallationCredential reader and is sent as a bearer
  // token.
  EXPECT_EQ(exchanges[0].authorization, std::string("Bearer ") + kCredential);
  EXPECT_EQ(exchanges[0].content_type, "application/json");

  auto row = db->pool().QueryRow(ctx,
                                 "SELECT display_name, email, local_role, is_active, "
                                 "tarnvik_organization_id::text FROM local_users "
                                 "WHERE external_subject = 'tarnvik:acct-1'");
  ASSERT_TRUE(row) << row.error().Message();
  // The broker sent " Ann Lee " and the stored name has lost its outer blanks.
  EXPECT_EQ(*row->Get<std::string>(0), "Ann Lee");
  EXPECT_EQ(*row->Get<std::string>(1), "ann@example.com");
  EXPECT_EQ(*row->Get<std::string>(2), "MEMBER");
  // A member without an invitation is recorded but not active, even though the sign-in itself
  // succeeded and set a session cookie.
  EXPECT_FALSE(*row->Get<bool>(3));
  EXPECT_EQ(*row->Get<std::string>(4), kOrganization);

  // The browser took the cleared cookie: the same code and state again find no transaction.
  base::http::ResponseRecorder again = Callback("", "code=code-1&state=" + s.state);
  EXPECT_EQ(again.code(), 401);
  EXPECT_EQ(ErrorCode(again), "OAUTH_TRANSACTION_INVALID");
}

TEST_F(OAuthTest, BrokerAnswersMapToTheirRefusals) {
  Bind();
  // The prefix is 8 bytes and the filler 201, which makes 209.
  const std::string subject_209 = "tarnvik:" + std::string(201, 'x');
  struct Case {
    const char* name;
    vtest::FakeLoginBroker::Answer answer;
    int status;
    const char* code;
  };
  // The codes tell the stages apart: OAUTH_EXCHANGE_FAILED when no usable answer came back,
  // OAUTH_IDENTITY_FAILED when a 200 answer holds no valid identity, and the 403 codes when the
  // organisation or installation is refused. The oversized answer is valid JSON whose 70000-byte
  // name alone exceeds the 65536-byte limit. The last row has a well-formed organisation that
  // differs from the bound one, so it depends on Bind().
  const Case kCases[] = {
      {"two JSON values",
       {200, Identity("tarnvik:a", "a@example.com", "A", kOrganization) + "{}"},
       502,
       "OAUTH_IDENTITY_FAILED"},
      {"no data", {200, R"({"other":{}})"}, 502, "OAUTH_IDENTITY_FAILED"},
      {"null data", {200, R"({"data":null})"}, 502, "OAUTH_IDENTITY_FAILED"},
      {"subject prefix alone",
       {200, Identity("tarnvik:", "a@example.com", "A", kOrganization)},
       502,
       "OAUTH_IDENTITY_FAILED"},
      {"subject with a leading blank",
       {200, Identity(" tarnvik:a", "a@example.com", "A", kOrganization)},
       502,
       "OAUTH_IDENTITY_FAILED"},
      {"subject of 209 bytes",
       {200, Identity(subject_209, "a@example.com", "A", kOrganization)},
       502,
       "OAUTH_IDENTITY_FAILED"},
      {"organisation as 32 hex digits",
       {200, Identity("tarnvik:a", "a@example.com", "A", "0a5b3c1d2e4f4a6b8c7d9e0f1a2b3c4d")},
       403,
       "TARNVIK_COMPANY_REQUIRED"},
      {"nil organisation",
       {200, Identity("tarnvik:a", "a@example.com", "A", "00000000-0000-0000-0000-000000000000")},
       403,
       "TARNVIK_COMPANY_REQUIRED"},
      {"installation disabled",
       {500, R"({"error":{"code":"INSTALLATION_DISABLED"}})"},
       403,
       "INSTALLATION_DISABLED"},
      {"other refusal", {500, R"({"error":{"code":"BROKEN"}})"}, 502, "OAUTH_EXCHANGE_FAILED"},
      {"redirect is an answer, not a hop",
       {302,
        Identity("tarnvik:a", "a@example.com", "A", kOrganization),
        {{"Location", "https://connector.velmaris.com/api/broker/elsewhere"}}},
       502,
       "OAUTH_EXCHANGE_FAILED"},
      {"answer over 64 KiB",
       {200, Identity("tarnvik:a", "a@example.com", std::string(70000, 'n'), kOrganization)},
       502,
       "OAUTH_EXCHANGE_FAILED"},
      {"organisation of another company",
       {200, Identity("tarnvik:a", "a@example.com", "A", "1b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b")},
       403,
       "TARNVIK_COMPANY_MISMATCH"},
  };
  // A client that followed the redirect would find a valid identity there.
  broker->AnswerElsewhere({200, Identity("tarnvik:a", "a@example.com", "A", kOrganization)});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each round is a new sign-in with its own state, cookie and challenge, so the rows do not
    // affect one another.
    base::http::ResponseRecorder rec = SignIn(c.answer);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    EXPECT_EQ(ErrorCode(rec), c.code);
    ExpectTxCleared(rec);
    EXPECT_FALSE(SetCookieLines(rec).contains("__Host-sample_session"));
  }
  // The refusals must leave no trace in the table either, including the mismatch, where the
  // identity itself was well formed.
  auto count = db->pool().QueryRow(
      ctx, "SELECT count(*) FROM local_users WHERE external_subject LIKE 'tarnvik:%'");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count->Get<std::int64_t>(0), 0);
}

TEST_F(OAuthTest, CredentialFailureAndUnboundInstallation) {
  // Without a binding row the claim has no company to join.
  base::http::ResponseRecorder unbound =
      SignIn({200, Identity("tarnvik:a", "a@example.com", "A", kOrganization)});
  EXPECT_EQ(unbound.code(), 409);
  EXPECT_EQ(ErrorCode(unbound), "COMPANY_NOT_ACTIVATED");

  OAuthConfig config = Config();
  // The reader is called at exchange time, not at construction, so the handler below is still
  // created and the failure appears only in the callback.
  config.InstallationCredential = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(base::Error("connector secret unavailable"));
  };
  auto h = NewOAuthHandler(config, clock.AsClock(), secret, claimer);
  ASSERT_TRUE(h);
  // SignIn goes through this member, so replacing it sends both the login and the callback to the
  // new handler.
  handler = *h;
  base::http::ResponseRecorder rec =
      SignIn({200, Identity("tarnvik:a", "a@example.com", "A", kOrganization)});
  // There is still no binding row, so reaching the claim would give 409 as above. The 502 shows
  // that the sign-in stopped before it.
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(ErrorCode(rec), "OAUTH_EXCHANGE_FAILED");
}

TEST_F(OAuthTest, ClaimKeepsRoleAndActivityTakesInvitesAndNamesBlankUsers) {
  Bind();
  // Seeds a system administrator under a subject of the broker's form. It serves first as the
  // inviter and later as the account that must not be taken over.
  base::Result<std::int64_t> admin = db->pool().Exec(
      ctx,
      "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
      "is_system_administrator, created_at, updated_at) VALUES "
      "(gen_random_uuid(), 'tarnvik:root', 'Root', 'ADMIN', true, true, now(), now())");
  ASSERT_TRUE(admin) << admin.error().Message();
  auto inviter = db->pool().QueryRow(
      ctx, "SELECT id::text FROM local_users WHERE external_subject = 'tarnvik:root'");
  ASSERT_TRUE(inviter);
  ASSERT_TRUE(db->pool().Exec(
      ctx,
      "INSERT INTO member_invites (id, email, local_role, is_active, created_at, created_by) "
      "VALUES (gen_random_uuid(), 'Bo@Example.com', 'ADMIN', true, now(), $1)",
      base::pg::Param::Uuid(*inviter->Get<std::string>(0))));

  const base::uuid::Uuid org = *base::uuid::Parse(kOrganization);
  // Calls the claimer directly, without broker or callback, so names and addresses reach it
  // exactly as written here. The organisation matches Bind()'s default, which keeps the binding
  // check out of the way.
  auto claim = [&](std::string subject, std::string name, std::string email) {
    return claimer->ClaimIdentity(ctx, {.Subject = std::move(subject),
                                        .DisplayName = std::move(name),
                                        .Phone = "",
                                        .Email = std::move(email),
                                        .OrganizationID = org,
                                        .OrganizationName = "Tarnvik Builders"});
  };
  struct Row {
    std::string name, email, role;
    bool active;
  };
  // Returns a snapshot, so r has to be read again after each claim.
  auto read = [&](base::uuid::Uuid id) -> Row {
    auto r = db->pool().QueryRow(
        ctx, "SELECT display_name, email, local_role, is_active FROM local_users WHERE id = $1",
        base::pg::Param::Uuid(id.ToString()));
    EXPECT_TRUE(r);
    return {*r->Get<std::string>(0), *r->Get<std::string>(1), *r->Get<std::string>(2),
            *r->Get<bool>(3)};
  };

  // The invitation, in another letter case, decides role and activity, and is used up.
  auto bo = claim("tarnvik:bo", "Bo", "bo@example.com");
  ASSERT_TRUE(bo) << bo.error().Message();
  Row r = read(*bo);
  // Without the invitation this member would get MEMBER and inactive, as the "tarnvik:cy" claim
  // below does.
  EXPECT_EQ(r.role, "ADMIN");
  EXPECT_TRUE(r.active);
  auto invites = db->pool().QueryRow(ctx, "SELECT count(*) FROM member_invites");
  EXPECT_EQ(*invites->Get<std::int64_t>(0), 0);

  // A later sign-in keeps role, activity and the stored address when the broker sends none;
  // a blank name becomes the placeholder in place of the stored one.
  auto again = claim("tarnvik:bo", "  ", "");
  ASSERT_TRUE(again);
  // The subject identifies the member: a second claim with another name and no address updates the
  // same row instead of adding one.
  EXPECT_EQ(*again, *bo);
  r = read(*bo);
  EXPECT_EQ(r.name, "Tarnvik User");
  EXPECT_EQ(r.email, "bo@example.com");
  EXPECT_EQ(r.role, "ADMIN");
  EXPECT_TRUE(r.active);

  // An empty name gets the same placeholder as a blank one, and with no invitation to match, the
  // defaults apply.
  auto fresh = claim("tarnvik:cy", "", "");
  ASSERT_TRUE(fresh);
  r = read(*fresh);
  EXPECT_EQ(r.name, "Tarnvik User");
  EXPECT_EQ(r.role, "MEMBER");
  EXPECT_FALSE(r.active);

  auto root = claim("tarnvik:root", "Intruder", "");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Message(), "Tarnvik identity cannot claim a system administrator");
  // The refused claim must not have written anything: the name is still "Root", not the one the
  // claim brought.
  EXPECT_EQ(read(*base::uuid::Parse(*inviter->Get<std::string>(0))).name, "Root");

  // The prefix with nothing after it counts as no subject, also when the claimer is called without
  // the callback in front of it.
  EXPECT_EQ(claim("tarnvik:", "X", "").error().Message(), "Tarnvik subject is required");
}

TEST(NewOAuthHandler, RefusesEachMissingPieceInOrder) {
  // A default pool and clock are enough because construction only checks that a claimer is present
  // and never calls it. The same goes for the credential reader, whose empty answer does not
  // matter here.
  auto claimer = std::make_shared<PostgresIdentityClaimer>(base::pg::Pool(), base::Clock());
  const auto credential = [](const base::Context&) -> base::Result<std::string> { return ""; };
  const OAuthConfig good{.BrokerBase = "https://broker.example",
                         .InstallationID = kInstallation,
                         .OrganizationName = "Org",
                         .InstallationCredential = credential};
  struct Case {
    const char* name;
    std::string broker, installation, organization;
    bool credential;
    size_t secret_bytes;
    bool claimer;
    const char* error;  // "" for success
  };
  // Each failing row differs from the valid one in a single field, so the message names that field
  // alone. The port row also writes the scheme in capitals, which is accepted. The secret rows lie
  // on both sides of the limit: 32 bytes pass, 31 fail.
  const Case kCases[] = {
      {"valid", good.BrokerBase, kInstallation, "Org", true, 32, true, ""},
      {"with a port", "HTTPS://broker.example:8443", kInstallation, "Org", true, 32, true, ""},
      {"lone slash", "https://broker.example/", kInstallation, "Org", true, 32, true,
       "login broker must be an HTTPS origin"},
      {"path", "https://broker.example/x", kInstallation, "Org", true, 32, true,
       "login broker must be an HTTPS origin"},
      {"http", "http://broker.example", kInstallation, "Org", true, 32, true,
       "login broker must be an HTTPS origin"},
      {"user", "https://u@broker.example", kInstallation, "Org", true, 32, true,
       "login broker must be an HTTPS origin"},
      {"query", "https://broker.example?x", kInstallation, "Org", true, 32, true,
       "login broker must be an HTTPS origin"},
      {"empty", "", kInstallation, "Org", true, 32, true, "login broker must be an HTTPS origin"},
      {"nil installation", good.BrokerBase, "00000000-0000-0000-0000-000000000000", "Org", true, 32,
       true, "installation ID is required"},
      {"blank organisation", good.BrokerBase, kInstallation, " ", true, 32, true,
       "organization name is required"},
      {"no credential", good.BrokerBase, kInstallation, "Org", false, 32, true,
       "installation credential reader is required"},
      {"short secret", good.BrokerBase, kInstallation, "Org", true, 31, true,
       "session secret must be at least 32 bytes"},
      {"no claimer", good.BrokerBase, kInstallation, "Org", true, 32, false,
       "identity claimer is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OAuthConfig config{.BrokerBase = c.broker,
                       .InstallationID = c.installation,
                       .OrganizationName = c.organization,
                       .InstallationCredential = {}};
    // Left out, the std::function stays empty, and that is what counts as a missing reader.
    if (c.credential) config.InstallationCredential = credential;
    // The empty clock is allowed and stands for the system clock, so no row expects an error for
    // it.
    auto h = NewOAuthHandler(config, {}, std::vector<std::uint8_t>(c.secret_bytes, 1),
                             c.claimer ? claimer : nullptr);
    if (*c.error == '\0') {
      EXPECT_TRUE(h) << h.error().Message();
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.error);
    }
  }
}

TEST(EmailFromAccount, OnlyABareAddress) {
  struct Case {
    std::string account, email;
  };
  // "@example.com" is 12 bytes, so 243 letters make 255 and are refused while 242 make 254 and
  // pass. A display name, angle brackets or a second address also give "", even where a valid
  // address could be picked out.
  const Case kCases[] = {
      {"ann@example.com", "ann@example.com"},
      {"Ann Lee <ann@example.com>", ""},
      {"<ann@example.com>", ""},
      {"not an address", ""},
      {"a@example.com, b@example.com", ""},
      {std::string(243, 'a') + "@example.com", ""},
      {std::string(242, 'a') + "@example.com", std::string(242, 'a') + "@example.com"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(EmailFromAccount(c.account), c.email);
  }
}

}  // namespace
}  // namespace platform::auth
