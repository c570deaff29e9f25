/*
 * Checks URL splitting and query parsing with tables of inputs, one loop per table. The accepted
 * URLs are compared part by part, including what Hostname and Port derive from host; the refused
 * ones by error kind and exact message, which pins down the check that fired. The query table also
 * serves QueryValue, whose expected answers are worked out from the expected pairs. SCOPED_TRACE
 * adds the input to a failure, since the rows share the same assertion lines.
 */
#include "base/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base::http {
namespace {

TEST(ParseURL, SplitsAsGoPeersSplit) {
  struct Case {
    std::string raw;
    std::string scheme, opaque, host, hostname, port, path, query;
    // The flags are last and default to false, so a row writes them only as far as the last one it
    // sets: "false, true" at the end means force_query without a user.
    bool user = false, force_query = false, fragment = false;
  } const kCases[] = {
      {"https://downloads.example.test/linux-x64/latest.json", "https", "",
       "downloads.example.test", "downloads.example.test", "", "/linux-x64/latest.json", ""},
      {"HTTPS://Host.Example:8443/a%20b?x=1&y=%26", "https", "", "Host.Example:8443",
       "Host.Example", "8443", "/a b", "x=1&y=%26"},
      {"https://[::1]:443/p", "https", "", "[::1]:443", "::1", "443", "/p", ""},
      {"https://h/", "https", "", "h", "h", "", "/", ""},
      {"https://h?", "https", "", "h", "h", "", "", "", false, true},
      {"https://@h/p", "https", "", "h", "h", "", "/p", "", true},
      {"https://user:pw@h/p", "https", "", "h", "h", "", "/p", "", true},
      {"https://h/p#top", "https", "", "h", "h", "", "/p", "", false, false, true},
      {"https://h/p#", "https", "", "h", "h", "", "/p", "", false, false, true},
      {"https:h/p", "https", "h/p", "", "", "", "", ""},
      {"mailto:a@b?subject=x", "mailto", "a@b", "", "", "", "", "subject=x"},
      {"https:///p", "https", "", "", "", "", "/p", ""},
      {"https://h:/p", "https", "", "h:", "h", "", "/p", ""},
      {"/relative/path?q", "", "", "", "", "", "/relative/path", "q"},
      {"//h/p", "", "", "h", "h", "", "/p", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    // ASSERT rather than EXPECT, because the lines below read through u; a failure here ends the
    // test and leaves later rows unrun.
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->has_user, c.user);
    EXPECT_EQ(u->force_query, c.force_query);
    EXPECT_EQ(u->has_fragment, c.fragment);
  }
}

TEST(ParseURL, RefusesWhatGoRefuses) {
  struct Case {
    // An empty message marks a row that must parse.
    std::string raw, message;
  } const kCases[] = {
      {"", "invalid url: empty url"},
      {"https://h/a\nb", "invalid url: control character"},
      {"https://h/\x7f", "invalid url: control character"},
      {"://h/p", "invalid url: missing protocol scheme"},
      {"https://h:8x/p", "invalid url: invalid port"},
      {"https://[::1/p", "invalid url: missing ']' in host"},
      {"https://[::1]x/p", "invalid url: invalid port"},
      {"https://h h/p", "invalid url: invalid host"},
      {"https://h%41/p", "invalid url: invalid host"},
      {"https://h/%zz", "invalid url: invalid path escape"},
      {"https://h/%4", "invalid url: invalid path escape"},
      {"https://h/p#%g0", "invalid url: invalid fragment"},
      {"https://u%x@h/p", "invalid url: invalid userinfo"},
      {"a:b/c:d", ""},  // a scheme "a" and an opaque part: not an error
      {"1a:b", "invalid url: first path segment cannot contain colon"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    if (c.message.empty()) {
      EXPECT_TRUE(u);
      continue;
    }
    ASSERT_FALSE(u);
    // The kind and the text are checked apart: the added reason changes the message, yet callers
    // must still be able to match kInvalidURL.
    EXPECT_TRUE(Is(u.error(), kInvalidURL));
    EXPECT_EQ(u.error().Message(), c.message);
  }
}

TEST(ParseQuery, PairsInOrderWithRepeatsOrOneFailureForTheWholeQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    // An empty list is not nullopt: the query "" succeeds with no pairs.
    std::optional<Pairs> want;  // nullopt: malformed
  };
  const Case kCases[] = {
      {"", Pairs{}},
      {"page=2&pageSize=10", Pairs{{"page", "2"}, {"pageSize", "10"}}},
      {"page=1&page=2", Pairs{{"page", "1"}, {"page", "2"}}},
      {"page&&pageSize=", Pairs{{"page", ""}, {"pageSize", ""}}},
      {"a+b=c%20d%2B", Pairs{{"a b", "c d+"}}},
      {"a=%zz", std::nullopt},
      {"a=1&b=%", std::nullopt},
      {"%4=1", std::nullopt},
      {"a=1;b=2", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    auto got = ParseQuery(c.query);
    if (!c.want) {
      ASSERT_FALSE(got);
      // One bad pair is enough: "a=1&b=%" must fail although its first pair is well formed.
      EXPECT_TRUE(Is(got.error(), kMalformedQuery));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
    // QueryValue reads the first value of the same pairs.
    for (const auto& [name, value] : *c.want) {
      // Finds the first expected pair with this name and stops there. For "page=1&page=2" both
      // outer rounds therefore expect "1". The name passed is the decoded one, so "a+b" is looked
      // up as "a b".
      for (const auto& [n, v] : *c.want) {
        if (n == name) {
          EXPECT_EQ(QueryValue(c.query, name), v);
          break;
        }
      }
    }
  }
  // QueryValue goes on past a pair that does not decode.
  EXPECT_EQ(QueryValue("a=%zz&a=2", "a"), "2");
}

}  // namespace
}  // namespace base::http
