#include "base/pg/error.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/pg/session.h"
#include "base/pg/url_text.h"

namespace base::pg {
namespace {

using internal::CredentialsEnd;
using internal::PercentDecode;
using internal::QueryStart;
using internal::UrlSchemeEnd;

constexpr std::string_view kMask = "xxxxx";

// A span of the URL or connection string that holds a password.
struct Span {
  std::size_t pos;
  std::size_t len;
  bool keyword;  // a key=value value, as written (quotes and backslashes), not percent-encoded
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void UrlPasswordSpans(std::string_view url, std::size_t authority, std::vector<Span>& spans) {
  const std::size_t creds_end = CredentialsEnd(url, authority);
  if (creds_end > authority) {
    const std::size_t colon = url.find(':', authority);
    if (colon < creds_end - 1) {
      // libpq's password ends at the first '@'. One typed with a bare '@' in it reads as a longer
      // host name, which may come back in a message, so the mask reaches the last '@' before the
      // host's end.
      const std::size_t host_end = std::min(url.find_first_of("/?", creds_end), url.size());
      const std::size_t at = url.substr(0, host_end).rfind('@');
      spans.push_back({colon + 1, at - colon - 1, false});
    }
  }
  const std::size_t query = QueryStart(url, authority);
  if (query == std::string_view::npos) return;
  for (std::size_t p = query + 1; p <= url.size();) {
    const std::size_t end = std::min(url.find('&', p), url.size());
    const std::string_view param = url.substr(p, end - p);
    const std::size_t eq = param.find('=');
    // libpq decodes keys too, so "%70assword" names the password as well.
    if (eq != std::string_view::npos && PercentDecode(param.substr(0, eq)) == "password") {
      spans.push_back({p + eq + 1, param.size() - eq - 1, false});
    }
    p = end + 1;
  }
}

// The key=value form as libpq reads it: keywords, '=' with optional white space around it, and
// values bare or in single quotes, a backslash escaping the next character in either.
void KeywordPasswordSpans(std::string_view s, std::vector<Span>& spans) {
  std::size_t p = 0;
  auto skip_space = [&] {
    while (p < s.size() && IsSpace(s[p])) ++p;
  };
  for (;;) {
    skip_space();
    if (p >= s.size()) return;
    const std::size_t key_start = p;
    while (p < s.size() && !IsSpace(s[p]) && s[p] != '=') ++p;
    const std::string_view key = s.substr(key_start, p - key_start);
    skip_space();
    // libpq refuses the string here and names only the keyword; what follows may still be a
    // password typed after it, so reading goes on with the next word.
    if (p >= s.size() || s[p] != '=') continue;
    ++p;
    skip_space();
    const std::size_t value_start = p;
    if (p < s.size() && s[p] == '\'') {
      for (++p; p < s.size() && s[p] != '\''; ++p) {
        if (s[p] == '\\') ++p;
      }
      p = std::min(p + 1, s.size());
    } else {
      for (; p < s.size() && !IsSpace(s[p]); ++p) {
        if (s[p] == '\\') ++p;
      }
      p = std::min(p, s.size());
    }
    if (key == "password" && p > value_start) spans.push_back({value_start, p - value_start, true});
  }
}

std::vector<Span> PasswordSpans(std::string_view url) {
  std::vector<Span> spans;
  const std::size_t authority = UrlSchemeEnd(url);
  if (authority != std::string_view::npos) {
    UrlPasswordSpans(url, authority, spans);
  } else {
    KeywordPasswordSpans(url, spans);
  }
  return spans;
}

// A key=value value as libpq reads it: without its quotes, each backslash dropped and the
// character after it kept.
std::string Unescape(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
    raw = raw.substr(1, raw.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out.push_back(raw[i]);
  }
  return out;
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
  auto add = [&secrets](std::string secret) {
    if (secret.empty()) return;
    for (const std::string& s : secrets) {
      if (s == secret) return;
    }
    secrets.push_back(std::move(secret));
  };
  for (const Span& s : PasswordSpans(url)) {
    const std::string_view raw = url.substr(s.pos, s.len);
    if (s.keyword) {
      add(Unescape(raw));
      if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
        add(std::string(raw.substr(1, raw.size() - 2)));
      }
      add(std::string(raw));
      continue;
    }
    if (std::optional<std::string> decoded = PercentDecode(raw)) add(std::move(*decoded));
    add(std::string(raw));
  }
  return secrets;
}

}  // namespace internal
}  // namespace base::pg
