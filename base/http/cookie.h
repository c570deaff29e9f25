// HTTP cookies with the rules of Go's net/http: Set-Cookie values built as http.Cookie.String
// builds them (invalid names give "", bad bytes in values and paths dropped, values with a space
// or comma quoted, bad domains dropped) and Cookie headers read as readCookies reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/header.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::int64_t> expires;  // unix seconds; omitted before the year 1601
  int max_age = 0;                      // 0: omitted; negative: "Max-Age=0" (delete now)
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;
  bool quoted = false;  // the value is (or was sent) in double quotes
};

// The Set-Cookie header value, or "" when the name is not a valid token.
std::string SetCookieValue(const Cookie& c);

// Adds a Set-Cookie field; a cookie with an invalid name is not sent.
void SetCookie(ResponseWriter& w, const Cookie& c);

// Every well-formed cookie of every Cookie field, in order; malformed pairs are skipped.
std::vector<Cookie> ParseCookies(const Header& h);

// The value of the first cookie called name.
std::optional<std::string> RequestCookie(const Request& req, std::string_view name);

}  // namespace base::http
