/*
 * Checks the signed value and the CSRF comparison through their public functions. The first test
 * fixes the format and the round trip. The other two run tables in which one valid value, or one
 * fresh token, is altered in a different way per row, with SCOPED_TRACE naming the row that fails.
 */
#include "platform/auth/signed_value.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding/base64.h"
#include "base/http/httptest.h"

namespace platform::auth {
namespace {

// The wrong key in the table below is also 32 bytes long, so its refusal comes from the key's
// content and not from its length.
const std::string kKey(32, 'k');

TEST(SignedValue, IsEncodedPayloadDotMacOfTheEncodedText) {
  const std::string value = SignValue(kKey, R"({"a":1})");
  const std::string payload = base::encoding::Base64RawUrlEncode(std::string(R"({"a":1})"));
  ASSERT_TRUE(value.starts_with(payload + "."));
  // The 7-byte payload encodes to 10 characters, so the whole value is 10 + 1 + 43 = 54.
  EXPECT_EQ(value.size(), payload.size() + 1 + 43);
  EXPECT_EQ(OpenSignedValue(kKey, value), R"({"a":1})");
}

TEST(SignedValue, RefusesEveryAlteredForm) {
  const std::string good = SignValue(kKey, R"({"userId":"x"})");
  const std::size_t dot = good.find('.');
  const std::string payload = good.substr(0, dot);
  const std::string mac = good.substr(dot + 1);
  std::string flipped = good;
  // Index 2 lies inside the payload, and picking B when the character is already A guarantees a
  // real change.
  flipped[2] = flipped[2] == 'A' ? 'B' : 'A';
  auto mac_bytes = base::encoding::Base64RawUrlDecode(mac);
  ASSERT_TRUE(mac_bytes);
  // The shortened MAC is encoded again so that it stays valid base64url and only its length is
  // wrong.
  const std::string short_mac = base::encoding::Base64RawUrlEncode(
      std::vector<std::uint8_t>(mac_bytes->begin(), mac_bytes->begin() + 31));
  struct Case {
    std::string name, value, key;
  };
  const Case kCases[] = {
      {"changed payload byte", flipped, kKey},
      {"other key", good, std::string(32, 'o')},
      {"signature cut off", payload + ".", kKey},
      {"no full stop", payload + mac, kKey},
      {"three parts", good + "." + mac, kKey},
      {"31-byte signature", payload + "." + short_mac, kKey},
      {"padded signature", good + "=", kKey},
      {"empty payload", "." + mac, kKey},
      {"empty", "", kKey},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(OpenSignedValue(c.key, c.value));
  }
}

TEST(CSRFMatches, NeedsCookieAndHeaderBothEqualToTheToken) {
  const std::string token = NewCSRFToken();
  ASSERT_EQ(token.size(), 43u);
  struct Case {
    std::string name, cookie, header, token;
    bool want;
  };
  const Case kCases[] = {
      {"both equal", token, token, token, true},
      {"no cookie", "", token, token, false},
      {"no header", token, "", token, false},
      {"cookie and header agree, not the session", "other", "other", token, false},
      {"header differs", token, token + "x", token, false},
      {"empty session token", "", "", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::TestRequest req = base::http::NewRequest("POST", "/x");
    // An empty field in the table means the header is not sent at all, so these rows test absence
    // and not an empty value.
    if (!c.cookie.empty()) req.header.Set("Cookie", "t_csrf=" + c.cookie);
    if (!c.header.empty()) req.header.Set("X-CSRF-Token", c.header);
    EXPECT_EQ(CSRFMatches(req, "t_csrf", c.token), c.want);
  }
}

}  // namespace
}  // namespace platform::auth
