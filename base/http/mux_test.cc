/*
 * Tests routing by calling the mux directly with built requests and a recorder, without a server.
 * Register installs handlers that echo their pattern and path values, and Serve sends one request
 * and returns what was recorded, so comparing the body shows both which pattern won and what it
 * captured. The tests are mostly tables of cases, covering precedence, error answers, redirects,
 * refused registrations, unclean paths and allowed overlaps.
 */
#include "base/http/mux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/httptest.h"

namespace base::http {
namespace {

// Each registered handler answers with its own pattern and the path values it saw, so a test
// can tell which pattern won.
void Register(ServeMux& mux, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    // The pattern is captured by value, because the handler runs after the loop, when the caller's
    // temporary list is gone.
    Error err = mux.Handle(p, [p](ResponseWriter& w, Request& req) {
      std::string body = p;
      for (const auto& [k, v] : req.path_values) body += " " + k + "=" + v;
      EXPECT_EQ(req.pattern, p);
      (void)w.Write(body);
    });
    // A failed ASSERT leaves only this helper, not the test that called it, so later checks in
    // that test still run and may fail as a consequence.
    ASSERT_FALSE(err) << p << ": " << err.Message();
  }
}

ResponseRecorder Serve(const ServeMux& mux, std::string_view method, std::string_view target,
                       std::string_view host = "example.com") {
  TestRequest req = NewRequest(method, target);
  // The default host matters to the cases that leave it out: the pattern "example.com/c/../d"
  // further down is reached only because of it.
  req.host = std::string(host);
  ResponseRecorder rec;
  mux.ServeHTTP(rec, req);
  return rec;
}

// All patterns share one mux, so each case is decided against the full set. Adding a pattern here
// can change the winner of existing cases.
TEST(ServeMux, MostSpecificPatternWins) {
  ServeMux mux;
  Register(mux, {
                    "/",
                    "/{$}",
                    "/items/",
                    "GET /items/{id}",
                    "GET /items/new",
                    "POST /items/{id}",
                    "/items/{id}/parts/{rest...}",
                    "GET /items/{id}/parts/{$}",
                    "/files/{path...}",
                    "GET api.example.com/items/{id}",
                    "/static/",
                    "GET /static/app.js",
                    "/raw/{seg}/end",
                    "/deep/b/c",
                    "/deep/{x}/d",
                });
  struct Case {
    std::string method, target, host, want;
  };
  // Some winners follow from the order of the trees. "POST /items/new" gives id=new, since the
  // literal "new" is registered for GET alone. On api.example.com the same path with GET also
  // gives id=new, because the host is looked up before the more specific path. "/items/1/2" fails
  // below "{id}" and falls back to the subtree "/items/".
  const Case kCases[] = {
      {"GET", "/", "example.com", "/{$}"},
      {"GET", "/other", "example.com", "/"},
      {"GET", "/items/12", "example.com", "GET /items/{id} id=12"},
      {"HEAD", "/items/12", "example.com", "GET /items/{id} id=12"},
      {"GET", "/items/new", "example.com", "GET /items/new"},
      {"POST", "/items/new", "example.com", "POST /items/{id} id=new"},
      {"GET", "/items/", "example.com", "/items/"},
      {"GET", "/items/1/2", "example.com", "/items/"},
      {"GET", "/items/7/parts/", "example.com", "GET /items/{id}/parts/{$} id=7"},
      {"DELETE", "/items/7/parts/", "example.com", "/items/{id}/parts/{rest...} id=7 rest="},
      {"GET", "/items/7/parts/a/b", "example.com", "/items/{id}/parts/{rest...} id=7 rest=a/b"},
      {"GET", "/files/a%2Fb/c%20d", "example.com", "/files/{path...} path=a/b/c d"},
      {"GET", "/items/5", "api.example.com", "GET api.example.com/items/{id} id=5"},
      {"GET", "/items/5", "api.example.com:8443", "GET api.example.com/items/{id} id=5"},
      {"GET", "/items/new", "api.example.com", "GET api.example.com/items/{id} id=new"},
      {"GET", "/items/", "api.example.com", "/items/"},
      {"GET", "/static/app.js", "example.com", "GET /static/app.js"},
      {"POST", "/static/app.js", "example.com", "/static/"},
      {"GET", "/raw/a%2Fb/end", "example.com", "/raw/{seg}/end seg=a/b"},
      {"GET", "/raw/%7Bx%7D/end", "example.com", "/raw/{seg}/end seg={x}"},
      {"GET", "/items/about", "example.com", "GET /items/{id} id=about"},
      // The literal branch "b" fails further down, so the wildcard branch is tried.
      {"GET", "/deep/b/d", "example.com", "/deep/{x}/d x=b"},
      {"GET", "/deep/b/c", "example.com", "/deep/b/c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.host + c.target);
    ResponseRecorder rec = Serve(mux, c.method, c.target, c.host);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), c.want);
  }
}

// Tells a path that exists under other methods (405) from one that no method serves (404).
TEST(ServeMux, MethodNotAllowedAndNotFound) {
  ServeMux mux;
  Register(mux, {"GET /a", "POST /a", "DELETE /a/{x}", "PUT /b/", "GET /c/{$}"});
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  // The Allow list is sorted by name and gains HEAD wherever GET is present, so PATCH on "/a"
  // yields "GET, HEAD, POST" whatever the order of registration.
  const Case kCases[] = {
      {"PATCH", "/a", 405, "GET, HEAD, POST"},
      {"GET", "/a/1", 405, "DELETE"},
      {"GET", "/b/x", 405, "PUT"},
      {"POST", "/c/", 405, "GET, HEAD"},
      // The allowed methods of "/c/" count for "/c" too, as a GET there would be redirected.
      {"POST", "/c", 405, "GET, HEAD"},
      {"GET", "/nothing", 404, ""},
      {"GET", "/c/x", 404, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder rec = Serve(mux, c.method, c.target);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.header().Get("Allow"), c.allow);
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.body(), c.status == 405 ? "Method Not Allowed\n" : "404 page not found\n");
  }
}

TEST(ServeMux, Redirects) {
  ServeMux mux;
  Register(mux, {"/dir/", "GET /exact/{$}", "/a/b", "GET /both", "GET /both/"});
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // "/both" is served as it is, because its own pattern matches exactly and the redirect to
  // "/both/" is not considered. A redirect keeps the query: "/dir?x=1&y=2" goes to
  // "/dir/?x=1&y=2". Rows with status 200 expect an empty Location.
  const Case kCases[] = {
      {"GET", "/dir", 301, "/dir/"},
      {"GET", "/dir?x=1&y=2", 301, "/dir/?x=1&y=2"},
      {"POST", "/dir", 301, "/dir/"},
      {"GET", "/exact", 301, "/exact/"},
      {"GET", "//a/b", 301, "/a/b"},
      {"GET", "/a/./b?q", 301, "/a/b?q"},
      {"GET", "/x/../a/b", 301, "/a/b"},
      {"GET", "/dir//sub/", 301, "/dir/sub/"},
      {"GET", "/both", 200, ""},
      {"GET", "/dir/x", 200, ""},
      // CONNECT paths are not cleaned.
      {"CONNECT", "//a/b", 404, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder rec = Serve(mux, c.method, c.target);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.header().Get("Location"), c.location);
  }
  // The table checks only status and Location, so the HTML type and body of a redirect are checked
  // once here.
  ResponseRecorder rec = Serve(mux, "GET", "/dir");
  EXPECT_EQ(rec.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.body(), "<a href=\"/dir/\">Moved Permanently</a>.\n\n");
}

TEST(ServeMux, RegistrationErrors) {
  struct Case {
    std::vector<std::string> first;
    std::string pattern;
    bool conflict;  // false: invalid pattern
  };
  // Conflicts need not look alike. "GET /a/{x}" has the narrower method and "/a/b" the narrower
  // path, so neither wins for a GET of "/a/b". "GET /a/{x}/c" and "GET /a/b/{y}" both match
  // "/a/b/c". "%62" decodes to "b", which makes "/a%62/{x}" and "/ab/{y}" the same pattern.
  const Case kCases[] = {
      {{"GET /a/{x}"}, "GET /a/{y}", true},
      {{"/a"}, "/a", true},
      {{"GET /a/{x}/c"}, "GET /a/b/{y}", true},
      {{"GET /a/{x}"}, "/a/b", true},
      {{"GET /items/{$}"}, "GET /items/{$}", true},
      {{"/files/{p...}"}, "/files/", true},
      {{"/a%62/{x}"}, "/ab/{y}", true},
      {{}, "", false},
      {{}, "GET", false},
      {{}, "BAD(METHOD) /a", false},
      {{}, "GET /a/{x", false},
      {{}, "GET /a/x{y}", false},
      {{}, "GET /a/{x}/{x}", false},
      {{}, "GET /a/{$}/b", false},
      {{}, "GET /a/{x...}/b", false},
      {{}, "GET /a/{}", false},
      {{}, "GET /a/{1x}", false},
      {{}, "GET /a/../b", false},
      {{}, "GET //a", false},
      {{}, "GET host{x}/a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern);
    ServeMux mux;
    // The earlier patterns must be accepted, or the refusal checked below would say nothing about
    // the conflict. A new mux for each case keeps the rows independent.
    for (const std::string& p : c.first) ASSERT_FALSE(mux.Handle(p, [](auto&, auto&) {}));
    Error err = mux.Handle(c.pattern, [](ResponseWriter&, Request&) {});
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, c.conflict ? kPatternConflict : kInvalidPattern)) << err.Message();
  }
}

TEST(ServeMux, UncleanPatternPathsAreForCONNECTOnly) {
  struct Registration {
    std::string pattern;
    bool accepted;
  };
  // A host in front makes no difference, as only the path is checked for being clean. What decides
  // is the method: none or CONNECT is accepted, and the others in this table are refused.
  const Registration kRegistrations[] = {
      {"/a/../b", true},
      {"//x", true},
      {"/a/./b", true},
      {"example.com/c/../d", true},
      {"CONNECT /e/../f", true},
      {"GET /a/../b", false},
      {"HEAD /a/./b", false},
      {"POST //x", false},
      {"GET example.com/c/../d", false},
  };
  for (const auto& c : kRegistrations) {
    SCOPED_TRACE(c.pattern);
    ServeMux mux;
    Error err = mux.Handle(c.pattern, [](ResponseWriter&, Request&) {});
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, kInvalidPattern)) << err.Message();
    // The message is checked too, because other faults in a pattern also give kInvalidPattern.
    EXPECT_NE(err.Message().find("non-CONNECT pattern with unclean path can never match"),
              std::string::npos)
        << err.Message();
  }

  ServeMux mux;
  Register(mux, {"/a/../b", "//x", "/a/./b", "example.com/c/../d", "CONNECT /e/../f"});
  struct Case {
    std::string method, target;
    int status;
    std::string location;  // for 301
    std::string body;      // for 200
  };
  // For CONNECT, "/a/../b" is matched as the three literals "a", ".." and "b". For GET it is
  // cleaned to "/b" and redirected even though nothing serves "/b", which the later 404 row
  // confirms.
  const Case kCases[] = {
      {"CONNECT", "/a/../b", 200, "", "/a/../b"},
      {"CONNECT", "//x", 200, "", "//x"},
      {"CONNECT", "/a/./b", 200, "", "/a/./b"},
      {"CONNECT", "/c/../d", 200, "", "example.com/c/../d"},
      {"CONNECT", "/e/../f", 200, "", "CONNECT /e/../f"},
      // Every other method goes to the clean path first, which no pattern here serves.
      {"GET", "/a/../b", 301, "/b", ""},
      {"POST", "//x?y=1", 301, "/x?y=1", ""},
      {"DELETE", "/a/./b", 301, "/a/b", ""},
      {"GET", "/c/../d", 301, "/d", ""},
      {"GET", "/e/../f", 301, "/f", ""},
      {"GET", "/b", 404, "", ""},
      {"CONNECT", "/b", 404, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder rec = Serve(mux, c.method, c.target);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.header().Get("Location"), c.location);
    if (c.status == 200) {
      EXPECT_EQ(rec.body(), c.body);
    }
  }
  // Matches reports the same split: a request that would be redirected does not count as a match.
  EXPECT_TRUE(mux.Matches("CONNECT", "/a/../b"));
  EXPECT_FALSE(mux.Matches("GET", "/a/../b"));
}

TEST(ServeMux, NonConflictingOverlaps) {
  // Each pair overlaps but one side is strictly more specific (or hosts differ), so both
  // register.
  const std::vector<std::vector<std::string>> kPairs = {
      {"/a/{x}", "/a/b"},      {"GET /a/{x}", "/a/{x}"},  {"GET /a", "HEAD /a"},
      {"/a/", "/a/{x}"},       {"/a/{x...}", "/a/b/{y}"}, {"/", "/{$}"},
      {"example.com/a", "/a"}, {"GET /a/", "GET /a/{$}"},
  };
  // "GET /a" and "HEAD /a" are accepted together since GET also serves HEAD, which makes the HEAD
  // pattern the narrower of the two. "/a/{x...}" and "/a/b/{y}" overlap on "/a/b/c", where the
  // second is narrower.
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(pair[0] + " | " + pair[1]);
    ServeMux mux;
    for (const std::string& p : pair) {
      Error err = mux.Handle(p, [](ResponseWriter&, Request&) {});
      EXPECT_FALSE(err) << err.Message();
    }
    // Also checks that the patterns are listed in registration order, which here is the order of
    // the pair.
    EXPECT_EQ(mux.RegisteredPatterns(), pair);
  }
}

// HEAD matches through the GET pattern. "/api/v1/items" lacks the segment that "{id}" needs, and
// adding a "/" gives no exact match either, so it is a plain miss and not a redirect.
TEST(ServeMux, MatchesWithoutServing) {
  ServeMux mux;
  Register(mux, {"GET /api/v1/items/{id}"});
  EXPECT_TRUE(mux.Matches("GET", "/api/v1/items/3"));
  EXPECT_TRUE(mux.Matches("HEAD", "/api/v1/items/3"));
  EXPECT_FALSE(mux.Matches("POST", "/api/v1/items/3"));
  EXPECT_FALSE(mux.Matches("GET", "/api/v1/items"));
}

}  // namespace
}  // namespace base::http
