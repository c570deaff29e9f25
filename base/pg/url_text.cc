/*
 * Finds the parts of a connection URL by offset, without copying: the scheme's end feeds the
 * credentials search, which in turn bounds the query search.
 */
#include "base/pg/url_text.h"

#include "base/encoding/percent.h"

namespace base::pg::internal {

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
  std::optional<std::string> out = encoding::PercentDecode(s);
  // libpq refuses an escaped NUL; the text itself cannot hold a raw one.
  if (out && out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace base::pg::internal
