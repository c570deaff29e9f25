#include "base/pg/error.h"

#include "base/encoding/hex.h"
#include "base/pg/session.h"
#include "base/pg/url_text.h"

namespace base::pg {
namespace {

constexpr std::string_view kMask = "xxxxx";

// A span of the URL or connection string that holds a password.
struct Span {
  std::size_t pos;
  std::size_t len;
};

std::vector<Span> PasswordSpans(std::string_view url) {
  std::vector<Span> spans;
  const std::size_t start = internal::UrlSchemeEnd(url);
  if (start != std::string_view::npos) {
    const std::size_t authority_end = std::min(url.find_first_of("/?", start), url.size());
    const std::string_view authority = url.substr(start, authority_end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) spans.push_back({start + colon + 1, at - colon - 1});
    }
    const std::size_t query = url.find('?', start);
    if (query != std::string_view::npos) {
      std::size_t p = query + 1;
      while (p < url.size()) {
        std::size_t end = std::min(url.find('&', p), url.size());
        std::string_view param = url.substr(p, end - p);
        if (param.starts_with("password=")) spans.push_back({p + 9, param.size() - 9});
        p = end + 1;
      }
    }
    return spans;
  }
  // key=value form: password = value, the value bare or in single quotes.
  for (std::size_t p = url.find("password"); p != std::string_view::npos;
       p = url.find("password", p + 1)) {
    std::size_t q = p + 8;
    while (q < url.size() && url[q] == ' ') ++q;
    if (q >= url.size() || url[q] != '=') continue;
    ++q;
    while (q < url.size() && url[q] == ' ') ++q;
    std::size_t end = q;
    if (q < url.size() && url[q] == '\'') {
      end = q + 1;
      while (end < url.size() && url[end] != '\'') end += url[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, url.size());
    } else {
      while (end < url.size() && url[end] != ' ') ++end;
    }
    spans.push_back({q, end - q});
  }
  return spans;
}

}  // namespace

std::string_view SqlState(const Error& err) {
  const PgError* e = As<PgError>(err);
  return e ? std::string_view(e->sqlstate) : std::string_view();
}

std::string_view ConstraintName(const Error& err) {
  const PgError* e = As<PgError>(err);
  return e ? std::string_view(e->constraint) : std::string_view();
}

bool IsUniqueViolation(const Error& err) { return SqlState(err) == "23505"; }

bool IsRetryable(const Error& err) {
  std::string_view state = SqlState(err);
  return state == "40001" || state == "40P01";
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  std::vector<Span> spans = PasswordSpans(url);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    out.replace(it->pos, it->len, kMask);
  }
  return out;
}

namespace internal {

std::vector<std::string> SecretsOf(std::string_view url) {
  std::vector<std::string> secrets;
  for (const Span& s : PasswordSpans(url)) {
    std::string raw(url.substr(s.pos, s.len));
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      raw = raw.substr(1, raw.size() - 2);
    }
    if (raw.empty()) continue;
    std::optional<std::string> decoded = PercentDecode(raw);
    if (decoded && *decoded != raw) secrets.push_back(std::move(*decoded));
    secrets.push_back(std::move(raw));
  }
  return secrets;
}

}  // namespace internal
}  // namespace base::pg
