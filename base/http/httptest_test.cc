/*
 * Checks the test helpers themselves: how a target is split into host, path and query, how a body
 * reader follows its request through moves, and which status the recorder keeps.
 */
#include "base/http/httptest.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

TEST(NewRequest, SplitsTheTarget) {
  struct Case {
    std::string target, host, path, raw_path, raw_query;
  };
  const Case kCases[] = {
      {"/", "example.com", "/", "/", ""},
      {"/a%20b/c%2Fd?x=1&y=%20", "example.com", "/a b/c/d", "/a%20b/c%2Fd", "x=1&y=%20"},
      {"http://api.example.com:8080/p?q", "api.example.com:8080", "/p", "/p", "q"},
      {"https://h.example", "h.example", "/", "/", ""},
      {"/bad%zzescape", "example.com", "/bad%zzescape", "/bad%zzescape", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    TestRequest r = NewRequest("GET", c.target);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.header.Get("Host"), c.host);
    // An escaped slash tells the two paths apart: "c%2Fd" is "c/d" in path but stays escaped in
    // raw_path. An escape that cannot be decoded leaves path equal to raw_path.
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.raw_query, c.raw_query);
    EXPECT_EQ(r.body, nullptr);
    EXPECT_EQ(r.content_length, 0);
  }
}

TEST(NewRequest, BodySurvivesMovesAndHonoursChunkSize) {
  TestRequest moved = [] { return NewRequest("POST", "/u", "abcdefg", 3); }();
  TestRequest r = std::move(moved);
  EXPECT_EQ(r.content_length, 7);
  ASSERT_NE(r.body, nullptr);
  char buf[16];
  ASSERT_EQ(r.body->Read(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "abc");
  // Four bytes remain and the reader gives at most three at a time, so ReadBody has to join "def"
  // and "g".
  Result<std::string> rest = r.ReadBody(100);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "defg");
}

TEST(ResponseRecorder, KeepsStatusHeaderAndBody) {
  ResponseRecorder rec;
  EXPECT_EQ(rec.status(), 0);
  EXPECT_EQ(rec.code(), 200);
  EXPECT_FALSE(rec.wrote_header());
  rec.header().Set("X-A", "1");
  ASSERT_FALSE(rec.Write("hi "));
  // Comes too late: the first Write has already settled the status at 200.
  rec.WriteHeader(500);
  ASSERT_FALSE(rec.Write("there"));
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "hi there");
  EXPECT_EQ(rec.header().Get("X-A"), "1");
  EXPECT_EQ(rec.write_calls(), 2u);
}

}  // namespace
}  // namespace base::http
