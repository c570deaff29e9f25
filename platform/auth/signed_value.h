// The signed cookie value every session of the system uses: the payload's compact JSON as
// unpadded base64url, a full stop, and the unpadded base64url HMAC-SHA256 of that encoded text
// (the MAC covers the encoded text, not the JSON). Each session brings its own payload and key;
// what the payload must hold is for its reader to judge.
// Also the companion pieces both session kinds share: the CSRF token and the pair of cookies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/byte_view.h"
#include "base/http/cookie.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace platform::auth {

// The signed value of payload_json under key.
std::string SignValue(base::encoding::ByteView key, std::string_view payload_json);

// The payload's JSON text when value is exactly two non-empty parts, the second decoding to the
// 32-byte MAC of the first (compared in constant time) and the first decoding as base64url;
// nullopt otherwise.
std::optional<std::string> OpenSignedValue(base::encoding::ByteView key, std::string_view value);

// A fresh CSRF token: 32 random bytes as unpadded base64url (43 characters).
std::string NewCSRFToken();

// The cookie pair of one session kind: the signed session value (HttpOnly) and its CSRF token in
// clear (readable by the web application), with the attributes both share.
struct SessionCookies {
  std::string session_name;
  std::string csrf_name;
  bool secure = false;
  base::http::SameSite same_site = base::http::SameSite::kStrict;
};

// Sets the session cookie, then the CSRF cookie, with Path "/", Expires and Max-Age.
void SetSessionCookies(base::http::ResponseWriter& w, const SessionCookies& cookies,
                       std::string_view signed_value, std::string_view csrf,
                       std::int64_t expires_unix, int max_age_seconds);
// Deletes both cookies: empty values, Expires 1970-01-01 00:00:01 UTC, Max-Age 0.
void ClearSessionCookies(base::http::ResponseWriter& w, const SessionCookies& cookies);

// True when the CSRF cookie csrf_name and the X-CSRF-Token header are both present and non-empty
// and each equals token (non-empty), compared in constant time.
bool CSRFMatches(const base::http::Request& req, std::string_view csrf_name,
                 std::string_view token);

// GET, HEAD and OPTIONS: the methods that need no CSRF proof.
bool IsSafeMethod(std::string_view method) noexcept;

}  // namespace platform::auth
