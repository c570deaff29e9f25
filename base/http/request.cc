/*
 * Looks up a request's path values, gathers its body under a size cap, and splits raw query
 * strings into decoded pairs. Both query functions run on one walker and differ in how they treat
 * bad input: QueryValue skips a pair that does not decode, while ParseQuery refuses the whole
 * query.
 */
#include "base/http/request.h"

#include <algorithm>

#include "base/http/url.h"

namespace base::http {

// The view points into path_values, so a later SetPathValue may leave it dangling. A missing name
// and an empty value look the same.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  path_values.emplace_back(std::string(name), std::string(value));
}

Result<std::string> Request::ReadBody(size_t max) {
  std::string out;
  if (body == nullptr || content_length == 0) return out;
  // The sign is tested before the cast: -1 (chunked) would turn into a huge unsigned number and be
  // refused unread.
  if (content_length > 0 && static_cast<std::uint64_t>(content_length) > max) {
    return Fail(kBodyTooLarge);
  }
  if (content_length > 0) out.reserve(static_cast<size_t>(content_length));
  char buf[16384];
  for (;;) {
    // One byte past the cap tells a body of exactly max bytes from a longer one.
    size_t want = std::min(sizeof buf, max + 1 - out.size());
    Result<size_t> n = body->Read(buf, want);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    // With max 10 and 10 bytes held, the next read asks for one byte: none ends the body, one
    // makes 11 and fails.
    if (out.size() > max) return Fail(kBodyTooLarge);
  }
}

namespace {

struct QueryPair {
  std::optional<std::string> name, value;  // nullopt: did not decode
};

// Walks the "&"-separated pairs of a raw query, each decoded as a form decodes it ("+" is a
// blank); fn returns false to stop.
template <typename Fn>
void ForEachQueryPair(std::string_view raw_query, Fn fn) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Blanks are put in before decoding, so an escaped plus survives: "a%2Bb+c" gives "a+b c".
    for (std::string* s : {&name, &value}) std::replace(s->begin(), s->end(), '+', ' ');
    if (!fn(pair, QueryPair{encoding::PercentDecode(name), encoding::PercentDecode(value)})) return;
  }
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  std::optional<std::string> found;
  ForEachQueryPair(raw_query, [&](std::string_view, QueryPair p) {
    if (!p.name || !p.value || *p.name != key) return true;
    found = std::move(p.value);
    return false;
  });
  return found;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool malformed = false;
  ForEachQueryPair(raw_query, [&](std::string_view raw, QueryPair p) {
    // The raw text is searched, so an escaped "%3B" is accepted.
    if (raw.find(';') != std::string_view::npos || !p.name || !p.value) {
      malformed = true;
      return false;
    }
    // Skips the empty pair in "a=1&&b=2"; a bare "=" is kept.
    if (!raw.empty()) pairs.emplace_back(std::move(*p.name), std::move(*p.value));
    return true;
  });
  if (malformed) return Fail(kMalformedQuery);
  return pairs;
}

}  // namespace base::http
