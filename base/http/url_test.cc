#include "base/http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace base::http {
namespace {

TEST(ParseURL, SplitsAsGoPeersSplit) {
  struct Case {
    std::string raw;
    std::string scheme, opaque, host, hostname, port, path, query;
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
    EXPECT_TRUE(Is(u.error(), kInvalidURL));
    EXPECT_EQ(u.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace base::http
