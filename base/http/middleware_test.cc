/*
 * Calls handlers directly with a built request and a recorder to pin down the order of chained
 * middleware, what a wrapping response writer reports, and how a prefix is cut from a path. No
 * test shares state with another, and the table tests make a fresh recorder for each case because
 * a status, once written, sticks.
 */
#include "base/http/middleware.h"

#include <gtest/gtest.h>

#include "base/http/httptest.h"

namespace base::http {
namespace {

// The name is copied into both closures, but the trace is held by reference, so the vector must
// outlive the handler. Entries are pushed on both sides of next, which makes the way in and the
// way out visible.
Middleware Tag(std::string name, std::vector<std::string>& trace) {
  return [name, &trace](Handler next) -> Handler {
    return [name, &trace, next](ResponseWriter& w, Request& req) {
      trace.push_back(name + ">");
      next(w, req);
      trace.push_back("<" + name);
    };
  };
}

TEST(Chain, FirstListedIsOutermost) {
  std::vector<std::string> trace;
  Handler h = Chain([&](ResponseWriter&, Request&) { trace.push_back("handler"); },
                    {Tag("a", trace), Tag("b", trace), Tag("c", trace)});
  TestRequest req = NewRequest("GET", "/");
  ResponseRecorder rec;
  h(rec, req);
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "c>", "handler", "<c", "<b", "<a"}));
}

TEST(StatusRecorder, SeesWhatTheHandlerWrote) {
  struct Case {
    std::string name;
    Handler handler;
    int status;
    std::uint64_t bytes;
  };
  const Case kCases[] = {
      {"nothing", [](ResponseWriter&, Request&) {}, 200, 0},
      {"explicit", [](ResponseWriter& w, Request&) { w.WriteHeader(404); }, 404, 0},
      {"implicit",
       [](ResponseWriter& w, Request&) {
         (void)w.Write("abc");
         (void)w.Write("de");
       },
       200, 5},
      {"first status counts",
       [](ResponseWriter& w, Request&) {
         // The later 500 must change neither the status sr reports nor the one that reaches rec,
         // while the byte written after it still counts.
         w.WriteHeader(201);
         w.WriteHeader(500);
         (void)w.Write("x");
       },
       201, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    StatusRecorder sr(rec);
    TestRequest req = NewRequest("GET", "/");
    c.handler(sr, req);
    EXPECT_EQ(sr.status(), c.status);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(sr.bytes_written(), c.bytes);
  }
}

TEST(StripPrefix, RemovesPrefixOrAnswers404) {
  Handler h = StripPrefix("/static", [](ResponseWriter& w, Request& req) {
    (void)w.Write(req.path + "|" + req.raw_path);
  });
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Both forms of the path lose the prefix: /static/a%20b reaches the handler as path "/a b" and
  // raw_path "/a%20b".
  const Case kCases[] = {
      {"/static/app.js", 200, "/app.js|/app.js"},
      {"/static/a%20b", 200, "/a b|/a%20b"},
      {"/other/app.js", 404, "404 page not found\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    TestRequest req = NewRequest("GET", c.target);
    ResponseRecorder rec;
    h(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

}  // namespace
}  // namespace base::http
