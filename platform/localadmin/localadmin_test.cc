/*
 * Checks in one table how Handler dispatches by path and method, and that each answer has the
 * exact error body and no-store. It works without a test database: the store gets a
 * default-constructed pool.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/httptest.h"
#include "platform/localadmin/handler.h"
#include "platform/localadmin/session.h"
#include "platform/localadmin/store.h"

namespace platform::localadmin {
namespace {

TEST(Handler, AnswersEveryRouteUnderAuthWithoutASession) {
  // Creating the manager can fail, so the result is asserted before it is dereferenced below.
  auto sessions = NewRandomSessionManager({});
  ASSERT_TRUE(sessions);
  Handler handler(std::make_shared<Store>(base::pg::Pool(), base::Clock{}), *sessions,
                  std::make_shared<FailureLimiter>(base::Clock{}));
  struct Case {
    std::string method, target;
    int status;
    std::string code, allow;
  };
  const Case kCases[] = {
      {"GET", "/api/auth/local-admin/status", 501, "NOT_IMPLEMENTED", ""},
      {"POST", "/api/auth/local-admin/setup", 501, "NOT_IMPLEMENTED", ""},
      {"POST", "/api/auth/local-admin/session", 501, "NOT_IMPLEMENTED", ""},
      {"PUT", "/api/auth/local-admin/password", 501, "NOT_IMPLEMENTED", ""},
      {"POST", "/api/auth/local-admin/terms-acceptance", 501, "NOT_IMPLEMENTED", ""},
      {"DELETE", "/api/auth/session", 501, "NOT_IMPLEMENTED", ""},
      {"POST", "/api/auth/local-admin/status", 405, "METHOD_NOT_ALLOWED", "GET, HEAD"},
      {"GET", "/api/auth/local-admin/setup", 405, "METHOD_NOT_ALLOWED", "POST"},
      {"GET", "/api/auth/session", 405, "METHOD_NOT_ALLOWED", "DELETE"},
      {"GET", "/api/auth/local-admin/elsewhere", 404, "NOT_FOUND", ""},
  };
  // Each case gets a new request and recorder and sends no cookies, so no case depends on another
  // and their order is free.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    base::http::ResponseRecorder rec;
    handler.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    // Every case names a code, so the whole body is compared each time, final newline included.
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    // Allow is compared only for the cases that list methods, which are the 405 ones.
    if (!c.allow.empty()) {
      EXPECT_EQ(rec.header().Get("Allow"), c.allow);
    }
  }
}

}  // namespace
}  // namespace platform::localadmin
