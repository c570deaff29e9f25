/*
 * Splits a URL by cutting pieces off rest, which holds the text not yet assigned: the fragment
 * first, then scheme, query and authority, with the path as what remains. The order matters, since
 * a "?" or "/" behind "#" belongs to the fragment and a "/" or "@" behind "?" to the query.
 * Splitting comes before percent-decoding, so an escaped delimiter never divides anything. host
 * keeps its port and brackets, and Hostname and Port take it apart on each call with the port test
 * that ParseHost uses.
 */
#include "base/http/url.h"

#include <cctype>

#include "base/encoding/hex.h"
#include "base/strings/strings.h"

namespace base::http {
namespace {

// "invalid url: <why>", still kInvalidURL.
Error Invalid(std::string_view why) {
  return WithMessage(kInvalidURL, "invalid url: " + std::string(why));
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty port, or ":" followed by digits only (":" alone included), as Go accepts it.
bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The characters below 0x80 that a host may hold unescaped: letters, digits, the unreserved
// marks, the sub-delimiters, ":" and the brackets of an IPv6 literal (and "<", ">" and '"',
// which Go lets through for zone identifiers).
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Percent-decodes s; in a host only "%25" may stand for a byte below 0x80 and every other byte
// below 0x80 must be a host character.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2 and fails at i = 0, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = encoding::HexDigitValue(s[i + 1]);
      const int lo = encoding::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A high digit under 8 means a byte below 0x80, so "%41" is refused in a host and "%C3" is
      // decoded.
      if (host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // The colons inside the brackets are not port separators, so only the text after "]" is
    // tested: "[::1]:443" leaves ":443".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Invalid("missing ']' in host"));
    if (!ValidOptionalPort(host.substr(close + 1))) return Fail(Invalid("invalid port"));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Fail(Invalid("invalid port"));
  }
  std::optional<std::string> decoded = Unescape(host, true);
  if (!decoded) return Fail(Invalid("invalid host"));
  return *decoded;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  // In "[::1]" the last colon starts ":1]", which is no port, so nothing is cut and the next line
  // strips the brackets to give "::1".
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return {};
  return std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Invalid("control character"));
    }
  }
  URL u;
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is decoded only to check its escapes; the URL keeps just the fact that there
    // was one.
    if (!Unescape(rest.substr(hash + 1), false)) return Fail(Invalid("invalid fragment"));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // Tested after the fragment is cut, so "#top" alone counts as empty too.
  if (rest.empty()) return Fail(Invalid("empty url"));

  // A scheme is letters first, then letters, digits, "+", "-" or "."; anything else before the
  // ":" makes the whole text a relative path.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or mark in first place rules out a scheme, so "1a:b" goes on as a relative text
      // and fails at the colon test below.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Invalid("missing protocol scheme"));
      u.scheme = strings::ToLowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    const size_t colon = rest.find(':');
    // Without a slash find gives npos, the largest value, so any colon then counts as in the first
    // segment. "./a:b" passes, its slash coming first.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Fail(Invalid("first path segment cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" ends the userinfo, so "u@v@h" has the host "h".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.has_user = true;
      if (!Unescape(authority.substr(0, at), false)) return Fail(Invalid("invalid userinfo"));
      authority = authority.substr(at + 1);
    }
    Result<std::string> host = ParseHost(authority);
    if (!host) return Fail(host.error());
    u.host = std::move(*host);
  }

  std::optional<std::string> path = Unescape(rest, false);
  if (!path) return Fail(Invalid("invalid path escape"));
  u.path = std::move(*path);
  return u;
}

}  // namespace base::http
