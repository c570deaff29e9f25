/*
 * Turns a JSON payload into a MAC-protected cookie value and back, and handles the CSRF token that
 * goes with it. When a value is opened, its MAC is checked against the encoded payload first, and
 * the JSON is decoded only after that check passes. Both writing and deleting cookies go through
 * SetSessionCookies, so a deletion carries the same names, path and flags as the cookies it
 * removes. Nothing is kept between calls: key, cookie names and expected token come from the
 * caller each time.
 */
#include "platform/auth/signed_value.h"

#include <array>

#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/encoding/base64.h"

namespace platform::auth {
namespace {

constexpr std::size_t kMacBytes = 32;
// 256 bits at 6 bits per base64url character take 43 characters.
constexpr std::size_t kCSRFTokenBytes = 32;
// Browsers delete a cookie at once when its expiry lies in the past; one second after the epoch
// is the conventional "long ago".
constexpr std::int64_t kDeletedCookieExpiry = 1;

}  // namespace

std::string SignValue(base::encoding::ByteView key, std::string_view payload_json) {
  std::string value = base::encoding::Base64RawUrlEncode(payload_json);
  // At this point value holds only the encoded payload. The MAC must be taken before the full stop
  // and signature are appended, because OpenSignedValue recomputes it over the text before the
  // full stop.
  const std::array<std::uint8_t, kMacBytes> mac = base::crypto::HmacSha256(key, value);
  value.push_back('.');
  value += base::encoding::Base64RawUrlEncode(mac);
  return value;
}

std::optional<std::string> OpenSignedValue(base::encoding::ByteView key, std::string_view value) {
  const std::size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = value.substr(0, dot);
  const std::string_view signature = value.substr(dot + 1);
  // A second full stop cannot be base64url, so the signature's decoding refuses three parts.
  if (payload.empty() || signature.empty()) return std::nullopt;
  auto mac = base::encoding::Base64RawUrlDecode(signature);
  // A signature that decodes to another length, such as 31 bytes, is refused here, before the key
  // is used.
  if (!mac || mac->size() != kMacBytes) return std::nullopt;
  const std::array<std::uint8_t, kMacBytes> want = base::crypto::HmacSha256(key, payload);
  if (!base::crypto::ConstantTimeEqual(want, *mac)) return std::nullopt;
  auto json = base::encoding::Base64RawUrlDecode(payload);
  if (!json) return std::nullopt;
  return std::string(json->begin(), json->end());
}

std::string NewCSRFToken() {
  return base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(kCSRFTokenBytes));
}

void SetSessionCookies(base::http::ResponseWriter& w, const SessionCookies& cookies,
                       std::string_view signed_value, std::string_view csrf,
                       std::int64_t expires_unix, int max_age) {
  base::http::Cookie session;
  session.name = cookies.session_name;
  session.value = std::string(signed_value);
  session.path = "/";
  session.expires = expires_unix;
  session.max_age = max_age;
  session.secure = cookies.secure;
  session.http_only = true;
  session.same_site = cookies.same_site;
  base::http::SetCookie(w, session);
  // Copying the finished session cookie gives both cookies the same path, lifetime, Secure and
  // SameSite. An attribute meant for both must be set above this copy.
  base::http::Cookie token = session;
  token.name = cookies.csrf_name;
  token.value = std::string(csrf);
  // The web application has to read this value to send it back in the X-CSRF-Token header.
  token.http_only = false;
  base::http::SetCookie(w, token);
}

void ClearSessionCookies(base::http::ResponseWriter& w, const SessionCookies& cookies) {
  // A negative Max-Age is written as "Max-Age=0".
  SetSessionCookies(w, cookies, "", "", kDeletedCookieExpiry, -1);
}

bool CSRFMatches(const base::http::Request& req, std::string_view csrf_name,
                 std::string_view token) {
  if (token.empty()) return false;
  const std::optional<std::string> cookie = base::http::RequestCookie(req, csrf_name);
  const std::string_view header = req.header.Get("X-CSRF-Token");
  if (!cookie || header.empty()) return false;
  // Both comparisons run whatever the first gave, so timing tells nothing about which failed.
  const bool cookie_ok = base::crypto::ConstantTimeEqual(*cookie, token);
  const bool header_ok = base::crypto::ConstantTimeEqual(header, token);
  return cookie_ok && header_ok;
}

bool IsSafeMethod(std::string_view method) noexcept {
  // The match is exact and case-sensitive, so "get" or "TRACE" still needs the CSRF proof.
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace platform::auth
