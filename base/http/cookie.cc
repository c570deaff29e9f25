/*
 * Builds Set-Cookie values from a Cookie and turns Cookie fields back into Cookies. Writing starts
 * with the name, where a bad one ends the job with an empty string, and then appends the
 * attributes in a fixed order, cleaning the value and path byte by byte. Reading splits each field
 * at semicolons and keeps the pairs that pass the same token and value-byte tests. SetCookie and
 * RequestCookie are thin layers over these two paths.
 */
#include "base/http/cookie.h"

#include <arpa/inet.h>

#include "base/http/http_date.h"
#include "base/strings/strings.h"

namespace base::http {
namespace {

// What Go's textproto.TrimString cuts around cookie pairs.
constexpr std::string_view kCookieSpace = " \t\r\n";

// Used in both directions with different outcomes: the writer drops a failing byte, the reader
// skips the whole pair.
bool ValidValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

bool ValidPathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

std::string Sanitize(std::string_view v, bool (*valid)(unsigned char)) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char b : v) {
    if (valid(b)) out.push_back(static_cast<char>(b));
  }
  return out;
}

// Emptiness is tested after cleaning, so a value with no valid bytes left is written without
// quotes even when quoted is set.
std::string SanitizeValue(std::string_view v, bool quoted) {
  std::string s = Sanitize(v, ValidValueByte);
  if (s.empty()) return s;
  if (quoted || s.find_first_of(" ,") != std::string::npos) return "\"" + s + "\"";
  return s;
}

// Walks the labels with part as the current label's length and last starting as '.', so an opening
// hyphen is refused like one after a dot. "a..b" fails at the second dot, and "123.456" at the end
// because no letter was seen.
bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  char last = '.';
  bool letter = false;
  int part = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++part;
    } else if (c >= '0' && c <= '9') {
      ++part;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part;
    } else if (c == '.') {
      if (last == '.' || last == '-' || part > 63 || part == 0) return false;
      part = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && part <= 63 && letter;
}

// Dotted IPv4 addresses have no letter and fail the name test, so they get a second chance here;
// "::1" fails both.
bool ValidDomain(const std::string& d) {
  if (IsCookieDomainName(d)) return true;
  in_addr addr;
  return inet_pton(AF_INET, d.c_str(), &addr) == 1;
}

// 1601-01-01T00:00:00Z; Go writes no Expires for earlier times (and for its zero time).
constexpr std::int64_t kEarliestExpires = -11644473600;

}  // namespace

std::string SetCookieValue(const Cookie& c) {
  if (!IsToken(c.name)) return "";
  std::string b = c.name + "=" + SanitizeValue(c.value, c.quoted);
  if (!c.path.empty()) b += "; Path=" + Sanitize(c.path, ValidPathByte);
  // An invalid domain is dropped rather than sanitized, which makes the cookie host-only.
  if (!c.domain.empty() && ValidDomain(c.domain)) {
    b += "; Domain=";
    b += c.domain.front() == '.' ? c.domain.substr(1) : c.domain;
  }
  if (c.expires && *c.expires >= kEarliestExpires) b += "; Expires=" + FormatHTTPDate(*c.expires);
  if (c.max_age > 0) {
    b += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    b += "; Max-Age=0";
  }
  if (c.http_only) b += "; HttpOnly";
  if (c.secure) b += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault:
      break;
    case SameSite::kNone:
      b += "; SameSite=None";
      break;
    case SameSite::kLax:
      b += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      b += "; SameSite=Strict";
      break;
  }
  return b;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = SetCookieValue(c);
  if (!v.empty()) w.header().Add("Set-Cookie", v);
}

std::vector<Cookie> ParseCookies(const Header& h) {
  std::vector<Cookie> out;
  for (std::string_view line : h.Values("Cookie")) {
    line = strings::Trim(line, kCookieSpace);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = strings::Trim(line.substr(0, semi), kCookieSpace);
      // The rest of the line is taken before any continue below, so a skipped pair still moves the
      // loop on.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = strings::Trim(part.substr(0, eq), kCookieSpace);
      std::string_view val =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!IsToken(name)) continue;
      Cookie c;
      c.name = std::string(name);
      // The length test keeps a lone quote from counting as both ends; it stays in val and fails
      // the byte check.
      if (val.size() > 1 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
        c.quoted = true;
      }
      bool ok = true;
      for (unsigned char b : val) ok = ok && ValidValueByte(b);
      if (!ok) continue;
      c.value = std::string(val);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Names compare case-sensitively. The value can be moved out because the parsed vector is a
// temporary of this call.
std::optional<std::string> RequestCookie(const Request& req, std::string_view name) {
  for (Cookie& c : ParseCookies(req.header)) {
    if (c.name == name) return std::move(c.value);
  }
  return std::nullopt;
}

}  // namespace base::http
