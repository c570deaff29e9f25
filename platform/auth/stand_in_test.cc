#include "platform/auth/stand_in.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"

namespace platform::auth {
namespace {

TEST(NotImplementedRoutes, AnswersTheEdgesAndNotImplementedInside) {
  // The last pattern names no method and ends in a slash, so it takes a POST to
  // /api/v1/gadgets/a/b as well.
  const base::http::Handler routes = NotImplementedRoutes(
      {"GET /api/v1/widgets", "PUT /api/v1/widgets/{widgetId}", "/api/v1/gadgets/"});
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string code;
  };
  // "9" is no UUID, yet the PUT row expects 501, because no path value is listed for checking
  // here.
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
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    // The handler only asks whether an actor is present, so a random ID is enough.
    if (c.actor) req.ctx = WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    routes(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
}

TEST(NotImplementedRoutes, PreAuthenticationRoutesReadNoActor) {
  const base::http::Handler routes =
      NotImplementedRoutes({"POST /api/v1/hooks/trigger"}, StandInOptions{.require_actor = false});
  // No actor is attached; with the default options this request would get 401.
  base::http::TestRequest req = base::http::NewRequest("POST", "/api/v1/hooks/trigger");
  base::http::ResponseRecorder rec;
  routes(rec, req);
  EXPECT_EQ(rec.code(), 501);
}

TEST(NotImplementedRoutes, ChecksUuidPathValuesAndCanCarryTheStatus) {
  // Only recordId is listed, so the slot value "front" passes although it is no UUID.
  const base::http::Handler routes = NotImplementedRoutes(
      {"GET /api/v1/records/{recordId}", "GET /api/v1/records/{recordId}/parts/{slot}"},
      StandInOptions{.uuid_path_values = {"recordId"}, .status_member = true});
  struct Case {
    std::string method, target;
    bool actor;
    std::string body;
  };
  // The ID "x" is bad in three rows, but only the GET with an actor gets 400. Without an actor the
  // answer is 401, and PUT gets 405 because the UUID check runs only in the handler for matching
  // methods.
  const Case kCases[] = {
      {"GET", "/api/v1/records/x", false, R"({"error":{"status":401,"code":"UNAUTHENTICATED"}})"},
      {"GET", "/api/v1/records/x", true, R"({"error":{"status":400,"code":"INVALID_REQUEST"}})"},
      {"GET", "/api/v1/records/6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f/parts/front", true,
       R"({"error":{"status":501,"code":"NOT_IMPLEMENTED"}})"},
      {"PUT", "/api/v1/records/x", true, R"({"error":{"status":405,"code":"METHOD_NOT_ALLOWED"}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    if (c.actor) req.ctx = WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    routes(rec, req);
    EXPECT_EQ(rec.body(), c.body + "\n");
  }
}

}  // namespace
}  // namespace platform::auth
