#include "base/pg/url_text.h"

namespace base::pg::internal {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t UrlSchemeEnd(std::string_view url) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (url.starts_with(scheme)) return scheme.size();
  }
  return std::string_view::npos;
}

std::size_t CredentialsEnd(std::string_view url, std::size_t authority) {
  const std::size_t stop = url.find_first_of("@/", authority);
  return stop != std::string_view::npos && url[stop] == '@' ? stop + 1 : authority;
}

std::size_t QueryStart(std::string_view url, std::size_t authority) {
  return url.find('?', CredentialsEnd(url, authority));
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigit(s[i + 1]);
    const int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace base::pg::internal
