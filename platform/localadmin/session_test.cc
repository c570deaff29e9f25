/*
 * Drives the session manager through real request and response objects under a clock the test
 * controls. The first test issues a session, checks the exact cookie attributes, feeds the cookie
 * back through Parse and then clears it. The second signs payloads by hand with the manager's own
 * key, so that a bad value gets past the signature and must be caught by the check meant for it.
 */
#include "platform/localadmin/session.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding/base64.h"
#include "base/http/httptest.h"
#include "platform/auth/signed_value.h"
#include "platform/product/identity_testing.h"

namespace platform::localadmin {
namespace {

// Shared by the fixture's manager and the hand-made cookies; with different keys, the payload
// cases would all fail at the signature and test nothing else.
const std::vector<std::uint8_t> kKey(32, 3);
// 15 January 2027, 08:00:00 UTC. One day later is the Expires date the first test looks for.
const base::Time kStart = base::Time::FromUnixSeconds(1'800'000'000);

class LocalSessionTest : public ::testing::Test {
 protected:
  // The cookie names are built from the product slug at each call, so the identity must be set
  // before the first Issue or Parse. The test identity's slug yields the "sample" prefix used in
  // the literals below.
  void SetUp() override { product::ConfigureTestIdentity(); }

  base::Result<Session> ParseCookie(const std::string& value) {
    base::http::TestRequest req = base::http::NewRequest("GET", "/api/v1/items");
    // The unrelated cookie in front makes Parse find its own by name and not by position.
    req.header.Set("Cookie", "other=1; sample_local_session=" + value);
    return sessions.Parse(req);
  }

  // Declared before the manager because members are built in this order and the manager's
  // initializer uses the clock.
  base::timeutil::SteppingClock clock{kStart};
  SessionManager sessions{kKey, clock.AsClock()};
};

TEST_F(LocalSessionTest, IssueSetsStrictCookiesForADayAndParseReadsThemBack) {
  const Principal principal{.user_id = base::uuid::NewV4(), .session_version = 3};
  base::http::ResponseRecorder rec;
  EXPECT_TRUE(base::Is(sessions.Issue(rec, {.user_id = principal.user_id, .session_version = 0}),
                       ErrUnauthenticated));
  EXPECT_TRUE(base::Is(sessions.Issue(rec, {.user_id = base::uuid::Nil(), .session_version = 1}),
                       ErrUnauthenticated));
  // Both refused calls wrote to the same recorder, so an empty list shows that neither left a
  // cookie behind.
  ASSERT_TRUE(rec.header().Values("Set-Cookie").empty());

  ASSERT_FALSE(sessions.Issue(rec, principal));
  const auto set = rec.header().Values("Set-Cookie");
  ASSERT_EQ(set.size(), 2u);
  const std::string_view tail = "; Path=/; Expires=Sat, 16 Jan 2027 08:00:00 GMT; Max-Age=86400";
  EXPECT_TRUE(set[0].starts_with("sample_local_session="));
  // Only the session cookie is HttpOnly. The CSRF cookie stays readable to page script, which has
  // to copy its value into the X-CSRF-Token header.
  EXPECT_TRUE(set[0].ends_with(std::string(tail) + "; HttpOnly; SameSite=Strict")) << set[0];
  EXPECT_TRUE(set[1].starts_with("sample_local_csrf="));
  EXPECT_TRUE(set[1].ends_with(std::string(tail) + "; SameSite=Strict")) << set[1];

  // The offsets are the lengths of the names with their '=': 21 for "sample_local_session=" and 18
  // for "sample_local_csrf=". The value ends at the first ';'.
  const std::string value(set[0].substr(21, set[0].find(';') - 21));
  const std::string csrf(set[1].substr(18, set[1].find(';') - 18));
  base::Result<Session> parsed = ParseCookie(value);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->principal, principal);
  EXPECT_EQ(parsed->csrf, csrf);

  base::http::ResponseRecorder cleared;
  sessions.Clear(cleared);
  const auto gone = cleared.header().Values("Set-Cookie");
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0],
            "sample_local_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
            "HttpOnly; SameSite=Strict");
  EXPECT_EQ(gone[1],
            "sample_local_csrf=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
            "SameSite=Strict");
}

TEST_F(LocalSessionTest, ParseRefusesEveryFlaw) {
  const std::string id = base::uuid::NewV4().ToString();
  const std::string csrf = auth::NewCSRFToken();
  const std::int64_t expires = kStart.UnixSeconds() + 60;
  // The version is passed as text and extra is pasted in before the closing brace, so a case can
  // add a member such as ,"x":1 without building its own JSON.
  auto payload = [&](const std::string& user, const std::string& token, std::int64_t exp,
                     const std::string& version, const std::string& extra = "") {
    return R"({"userId":")" + user + R"(","csrf":")" + token + R"(","expiresAt":)" +
           std::to_string(exp) + R"(,"sessionVersion":)" + version + extra + "}";
  };
  const std::string good = auth::SignValue(kKey, payload(id, csrf, expires, "1"));
  // The unaltered payload must parse first; otherwise a mistake in the helper would make all the
  // refusals below pass for the wrong reason.
  ASSERT_TRUE(ParseCookie(good));
  const std::string mac = good.substr(good.find('.') + 1);
  auto mac_bytes = base::encoding::Base64RawUrlDecode(mac);
  ASSERT_TRUE(mac_bytes);
  // Leaves the first 31 bytes of a correct 32-byte MAC, so a comparison that stopped at the
  // shorter length would accept it.
  mac_bytes->pop_back();
  // 42 characters decode to 31 bytes.
  const std::string short_csrf = base::encoding::Base64RawUrlEncode(std::string(31, 'c'));
  ASSERT_EQ(short_csrf.size(), 42u);
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, value;
  };
  // Apart from the first three cases, which alter the signature or its key, the cookies are
  // correctly signed and differ from the good one in a single point of the payload. "expires now"
  // uses the clock's own second to pin the boundary.
  const Case kCases[] = {
      {"three parts", good + "." + mac},
      {"31-byte signature",
       good.substr(0, good.find('.') + 1) + base::encoding::Base64RawUrlEncode(*mac_bytes)},
      {"another key (a restart)",
       auth::SignValue(std::string(32, 'x'), payload(id, csrf, expires, "1"))},
      {"extra member", auth::SignValue(kKey, payload(id, csrf, expires, "1", R"(,"x":1)"))},
      {"upper-case userId", auth::SignValue(kKey, payload(upper, csrf, expires, "1"))},
      {"nil userId",
       auth::SignValue(kKey, payload("00000000-0000-0000-0000-000000000000", csrf, expires, "1"))},
      {"session version 0", auth::SignValue(kKey, payload(id, csrf, expires, "0"))},
      {"42-character CSRF token", auth::SignValue(kKey, payload(id, short_csrf, expires, "1"))},
      {"padded CSRF token", auth::SignValue(kKey, payload(id, csrf + "=", expires, "1"))},
      {"expires now", auth::SignValue(kKey, payload(id, csrf, kStart.UnixSeconds(), "1"))},
      {"missing member",
       auth::SignValue(kKey, R"({"userId":")" + id + R"(","csrf":")" + csrf + R"(","expiresAt":)" +
                                 std::to_string(expires) + "}")},
      {"trailing data", auth::SignValue(kKey, payload(id, csrf, expires, "1") + "{}")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<Session> got = ParseCookie(c.value);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrUnauthenticated));
  }
  // No Cookie header at all takes the earliest exit in Parse, before any signature is looked at.
  base::http::TestRequest none = base::http::NewRequest("GET", "/api/v1/items");
  EXPECT_FALSE(sessions.Parse(none));
}

}  // namespace
}  // namespace platform::localadmin
