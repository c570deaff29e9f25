/*
 * Checks what the placeholder routes answer by calling the built handler directly and recording
 * the response. The tables pin the order of the checks: acting user first, then path and method,
 * then the identifier format, and 501 for what is left. Further cases vary the options that drop
 * the actor check, add the status to the error body, or change the answer to another method or an
 * unknown path. Each test builds its own handler from a list of patterns, so the tests share no
 * state.
 */
#include "platform/standin/standin.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"

namespace platform::standin {
namespace {

using platform::auth::WithActorID;

// What routes answer to method and target, sent with an acting user when actor is set.
base::http::ResponseRecorder Serve(const base::http::Handler& routes, const std::string& method,
                                   const std::string& target, bool actor) {
  base::http::TestRequest req = base::http::NewRequest(method, target);
  // A random id is enough, because the routes only ask whether an acting user is present.
  if (actor) req.ctx = WithActorID(req.ctx, base::uuid::NewV4());
  base::http::ResponseRecorder rec;
  routes(rec, req);
  return rec;
}

// One literal path, one wildcard and one method-less subtree, which takes any method at any depth
// below it.
constexpr std::string_view kWidgets[] = {"GET /api/v1/widgets", "PUT /api/v1/widgets/{widgetId}",
                                         "/api/v1/gadgets/"};
constexpr std::string_view kTrigger[] = {"POST /api/v1/hooks/trigger"};
// Both patterns carry recordId, while slot appears only in the second and is left out of the UUID
// check below.
constexpr std::string_view kRecords[] = {"GET /api/v1/records/{recordId}",
                                         "GET /api/v1/records/{recordId}/parts/{slot}"};

TEST(NotImplementedRoutes, AnswersTheEdgesAndNotImplementedInside) {
  const base::http::Handler routes = NotImplementedRoutes(kWidgets);
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string code;
  };
  // The first two rows differ only in the actor. POST on /widgets is a 405 because the path is
  // known under GET, whereas POST below /gadgets/ is served, as that pattern names no method. The
  // last path matches under no method and so is a 404.
  const Case kCases[] = {
      {"GET", "/api/v1/widgets", false, 401, "UNAUTHENTICATED"},
      {"GET", "/api/v1/widgets", true, 501, "NOT_IMPLEMENTED"},
      {"POST", "/api/v1/widgets", true, 405, "METHOD_NOT_ALLOWED"},
      {"PUT", "/api/v1/widgets/9", true, 501, "NOT_IMPLEMENTED"},
      {"DELETE", "/api/v1/widgets/9", true, 405, "METHOD_NOT_ALLOWED"},
      {"POST", "/api/v1/gadgets/a/b", true, 501, "NOT_IMPLEMENTED"},
      {"GET", "/api/v1/elsewhere", true, 404, "NOT_FOUND"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::ResponseRecorder rec = Serve(routes, c.method, c.target, c.actor);
    EXPECT_EQ(rec.code(), c.status);
    // The default shape carries the code alone, without the status number.
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
}

TEST(NotImplementedRoutes, PreAuthenticationRoutesReadNoActor) {
  const base::http::Handler routes =
      NotImplementedRoutes(kTrigger, Options{.require_actor = false});
  // The same request without an actor would stop at 401 under the default options.
  EXPECT_EQ(Serve(routes, "POST", "/api/v1/hooks/trigger", false).code(), 501);
}

TEST(NotImplementedRoutes, ChecksUuidPathValuesAndCanCarryTheStatus) {
  const base::http::Handler routes = NotImplementedRoutes(
      kRecords, Options{.uuid_path_values = {"recordId"}, .shape = {.status = true}});
  struct Case {
    std::string method, target;
    bool actor;
    std::string body;
  };
  // The malformed identifier x shows the order: 401 without an actor, 400 with one, and 405 for
  // PUT, because identifiers are read only after a pattern has matched both method and path. In
  // the third row the slot value front passes, since only recordId has to be a UUID.
  const Case kCases[] = {
      {"GET", "/api/v1/records/x", false, R"({"error":{"status":401,"code":"UNAUTHENTICATED"}})"},
      {"GET", "/api/v1/records/x", true, R"({"error":{"status":400,"code":"INVALID_REQUEST"}})"},
      {"GET", "/api/v1/records/6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f/parts/front", true,
       R"({"error":{"status":501,"code":"NOT_IMPLEMENTED"}})"},
      {"PUT", "/api/v1/records/x", true, R"({"error":{"status":405,"code":"METHOD_NOT_ALLOWED"}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::ResponseRecorder rec = Serve(routes, c.method, c.target, c.actor);
    EXPECT_EQ(rec.body(), c.body + "\n");
  }
}

// The execution-billing and diagnostics stand-ins answer another method with a bare 405 and an
// unknown path with the mux's plain 404; the LINE sync and product-exchange ones hide their
// methods behind 404.
TEST(NotImplementedRoutes, OtherMethodAndPathAnswersFollowTheOptions) {
  struct Case {
    std::string name;
    Options options;
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // Allow names HEAD beside GET because a GET pattern also serves HEAD. The two DELETE rows send
  // the same request: kNotFound turns what would be a 405 into a 404, and plain_not_found then
  // only chooses between the mux's text and the family's JSON.
  const Case kCases[] = {
      {"bare 405",
       {.other_method = OtherMethod::kBare405, .plain_not_found = true},
       "POST",
       "/api/v1/widgets",
       405,
       "",
       "GET, HEAD"},
      {"plain 404",
       {.other_method = OtherMethod::kBare405, .plain_not_found = true},
       "GET",
       "/api/v1/elsewhere",
       404,
       "404 page not found\n",
       ""},
      {"hidden method",
       {.other_method = OtherMethod::kNotFound},
       "DELETE",
       "/api/v1/widgets",
       404,
       "{\"error\":{\"code\":\"NOT_FOUND\"}}\n",
       ""},
      {"hidden method, plain 404",
       {.other_method = OtherMethod::kNotFound, .plain_not_found = true},
       "DELETE",
       "/api/v1/widgets",
       404,
       "404 page not found\n",
       ""},
      {"hidden method serves HEAD",
       {.other_method = OtherMethod::kNotFound},
       "HEAD",
       "/api/v1/widgets",
       501,
       "",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::http::Handler routes = NotImplementedRoutes(kWidgets, c.options);
    base::http::ResponseRecorder rec = Serve(routes, c.method, c.target, true);
    EXPECT_EQ(rec.code(), c.status);
    // For HEAD the 501 is what matters: hiding other methods must not hide one that the GET
    // pattern serves.
    if (c.method != "HEAD") {
      EXPECT_EQ(rec.body(), c.body);
    }
    // The expected value is empty for each 404, since an Allow header there would reveal the
    // methods being hidden.
    EXPECT_EQ(rec.header().Get("Allow"), c.allow);
  }
}

// A literal path beside a wildcard sibling is one family, not a conflict, and Allow names what
// every matching pattern serves.
TEST(NotImplementedRoutes, LiteralPathBesideAWildcardSibling) {
  // The path /things/bulk matches both patterns, because thingId can also take the value bulk.
  constexpr std::string_view kThings[] = {"POST /api/v1/things/bulk",
                                          "PATCH /api/v1/things/{thingId}"};
  const base::http::Handler routes = NotImplementedRoutes(kThings);
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  // PATCH on /things/bulk is served through the wildcard. DELETE there gathers the methods of both
  // patterns, in alphabetical order and not in the order of registration, while /things/7 matches
  // the wildcard alone and offers only PATCH.
  const Case kCases[] = {
      {"POST", "/api/v1/things/bulk", 501, ""},
      {"PATCH", "/api/v1/things/bulk", 501, ""},
      {"DELETE", "/api/v1/things/bulk", 405, "PATCH, POST"},
      {"POST", "/api/v1/things/7", 405, "PATCH"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::ResponseRecorder rec = Serve(routes, c.method, c.target, true);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.header().Get("Allow"), c.allow);
  }
}

TEST(WriteNotImplemented, AnswersInTheFamilyShape) {
  base::http::ResponseRecorder rec;
  // Called without any routes, so the shape passed here is the only source of the status number in
  // the body.
  WriteNotImplemented(rec, {.status = true});
  EXPECT_EQ(rec.code(), 501);
  EXPECT_EQ(rec.body(), "{\"error\":{\"status\":501,\"code\":\"NOT_IMPLEMENTED\"}}\n");
}

}  // namespace
}  // namespace platform::standin
