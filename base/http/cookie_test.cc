/*
 * Checks cookie writing, cookie reading and the HTTP date functions against tables of inputs and
 * exact results. Writing is tested as a pure string and then through a ResponseRecorder; reading
 * goes through Header and through a test request. The date cases matter to cookies as well,
 * because SetCookieValue calls FormatHTTPDate for Expires.
 */
#include "base/http/cookie.h"

#include <gtest/gtest.h>

#include "base/http/http_date.h"
#include "base/http/httptest.h"

namespace base::http {
namespace {

TEST(SetCookieValue, FormatsAsGoDoes) {
  auto make = [](std::string name, std::string value) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
  };
  struct Case {
    Cookie cookie;
    std::string want;
  };
  // Invalid names give an empty string, while bad bytes in a value vanish one by one: the row with
  // a quote, semicolon, backslash, 0x01 and DEL leaves abcd. A value whose bytes are all outside
  // ASCII ends as an empty, unquoted one.
  std::vector<Case> cases = {
      {make("cookie-1", "v$1"), "cookie-1=v$1"},
      {make("empty-value", ""), "empty-value="},
      {make("", "x"), ""},
      {make("a b", "x"), ""},
      {make("a\nb", "x"), ""},
      {make("a;b", "x"), ""},
      {make("s", "a z"), "s=\"a z\""},
      {make("s", " z"), "s=\" z\""},
      {make("s", "a,z"), "s=\"a,z\""},
      {make("s", ","), "s=\",\""},
      {make("s", "a\"b;c\\d\x01\x7f"), "s=abcd"},
      {make("s", "\xe4\xb8\xad"), "s="},
  };
  {
    Cookie c = make("q", "v");
    c.quoted = true;
    cases.push_back({c, "q=\"v\""});
  }
  {
    // Setting several attributes at once pins their order. The semicolon and 0x02 drop out of the
    // path, and the domain loses its leading dot.
    Cookie c = make("id", "abc");
    c.path = "/api;x\x02";
    c.domain = ".example.com";
    c.max_age = 3600;
    c.http_only = true;
    c.secure = true;
    c.same_site = SameSite::kLax;
    cases.push_back({c,
                     "id=abc; Path=/apix; Domain=example.com; Max-Age=3600; HttpOnly; Secure; "
                     "SameSite=Lax"});
  }
  struct DomainCase {
    std::string domain, want;
  };
  for (const DomainCase& d : std::vector<DomainCase>{
           {"wrong;bad.abc", "d=v"},
           {"bad-.abc", "d=v"},
           {"a..b", "d=v"},
           {"127.0.0.1", "d=v; Domain=127.0.0.1"},
           {"::1", "d=v"},
           {"123.456", "d=v"},
           {"x-y.example", "d=v; Domain=x-y.example"},
       }) {
    Cookie c = make("d", "v");
    c.domain = d.domain;
    cases.push_back({c, d.want});
  }
  struct ExpiryCase {
    std::int64_t expires;
    int max_age;
    SameSite same_site;
    std::string want;
  };
  // The last two times lie on either side of the lower limit: -11644469939 is 3661 seconds after
  // the start of 1601, hence 01:01:01, and -11644473601 is one second before it, so Expires is
  // left out.
  for (const ExpiryCase& e : std::vector<ExpiryCase>{
           {1257894000, 0, SameSite::kDefault, "e=v; Expires=Tue, 10 Nov 2009 23:00:00 GMT"},
           {-11644469939, 0, SameSite::kStrict,
            "e=v; Expires=Mon, 01 Jan 1601 01:01:01 GMT; SameSite=Strict"},
           {-11644473601, -1, SameSite::kNone, "e=v; Max-Age=0; SameSite=None"},
       }) {
    Cookie c = make("e", "v");
    c.expires = e.expires;
    c.max_age = e.max_age;
    c.same_site = e.same_site;
    cases.push_back({c, e.want});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SetCookieValue(c.cookie), c.want);
  }
}

TEST(SetCookie, AddsOneFieldPerValidCookie) {
  ResponseRecorder rec;
  Cookie a;
  a.name = "a";
  a.value = "1";
  Cookie bad;
  bad.name = "b c";
  SetCookie(rec, a);
  SetCookie(rec, bad);
  a.name = "z";
  SetCookie(rec, a);
  auto values = rec.header().Values("Set-Cookie");
  // Fatal on a mismatch, since the lines below index the vector.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "a=1");
  EXPECT_EQ(values[1], "z=1");
}

TEST(ParseCookies, ReadsAsGoDoes) {
  struct Want {
    std::string name, value;
    bool quoted;
  };
  struct Case {
    std::vector<std::string> lines;
    std::vector<Want> want;
  };
  // In the row with the bad name, the space breaks the token rule, the unpaired quote stays part
  // of a's value and fails the byte test, and the backslash fails it too, so ok alone survives. A
  // space inside a value is accepted on reading without quotes.
  const Case kCases[] = {
      {{"Cookie-1=v$1", "c2=v2"}, {{"Cookie-1", "v$1", false}, {"c2", "v2", false}}},
      {{"Cookie-1=v$1; c2=v2"}, {{"Cookie-1", "v$1", false}, {"c2", "v2", false}}},
      {{"  Cookie-1=v$1;  c2=v2  ;"}, {{"Cookie-1", "v$1", false}, {"c2", "v2", false}}},
      {{"Cookie-1=\"v$1\"; c2=\"v2\""}, {{"Cookie-1", "v$1", true}, {"c2", "v2", true}}},
      {{"c1=; c2=\"\"; c3"}, {{"c1", "", false}, {"c2", "", true}, {"c3", "", false}}},
      {{""}, {}},
      {{"bad name=x; a=\"b; c=d\\e; ok=1"}, {{"ok", "1", false}}},
      {{"x=a b"}, {{"x", "a b", false}}},
      {{"x=\xe4\xb8\xad; y=2"}, {{"y", "2", false}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lines.front());
    Header h;
    for (const std::string& l : c.lines) h.Add("Cookie", l);
    std::vector<Cookie> got = ParseCookies(h);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].value, c.want[i].value);
      EXPECT_EQ(got[i].quoted, c.want[i].quoted);
    }
  }
}

TEST(RequestCookie, FirstMatchWins) {
  // Fields are read in the order added, so sid from the first one wins; SID finds nothing because
  // names compare case-sensitively.
  TestRequest req = NewRequest("GET", "/");
  req.header.Add("Cookie", "sid=first; other=x");
  req.header.Add("Cookie", "sid=second");
  EXPECT_EQ(RequestCookie(req, "sid"), "first");
  EXPECT_EQ(RequestCookie(req, "other"), "x");
  EXPECT_EQ(RequestCookie(req, "SID"), std::nullopt);
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // The first three rows are one instant in the three forms, with the two-digit year 94 read as
  // 1994. Impossible dates such as 31 April or 29 February 2023 are refused rather than rolled
  // over.
  const Case kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Tue, 31 Apr 2024 00:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHTTPDate(c.text), c.want);
  }
  // Formatting and then parsing must give back the same second, also before 1970 and at the
  // earliest time a cookie may carry.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{784111777}, std::int64_t{-1},
                         std::int64_t{4102444800}, std::int64_t{-11644473600}}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t);
  }
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

}  // namespace
}  // namespace base::http
