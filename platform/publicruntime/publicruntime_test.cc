/*
 * Tests the route table directly and the gate through a recorded response. The gate tests build a
 * request, put an actor in its context where the case needs one, and replace the user reader and
 * the next handler with lambdas. What the recorder holds then tells whether the gate refused or
 * let the request through.
 */
#include "platform/publicruntime/publicruntime.h"

#include <gtest/gtest.h>

#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"
#include "platform/members/members.h"

namespace platform::publicruntime {
namespace {

TEST(IsSystemMaintenanceRoute, OnlyTheListedPairsExactly) {
  struct Case {
    const char* method;
    const char* path;
    bool listed;
  };
  // The refused rows each sit close to a listed one or use an ordinary business path: another
  // method, lower case, a trailing slash, or "devices" for "device". They would pass if the match
  // ignored case or went by prefix.
  const Case kCases[] = {
      {"GET", "/api/v1/current-user", true},
      {"POST", "/api/v1/product-exchange/pairings", true},
      {"PUT", "/api/v1/ai-provider-configuration", true},
      {"HEAD", "/api/v1/current-user", false},
      {"GET", "/api/v1/current-user/", false},
      {"get", "/api/v1/current-user", false},
      {"POST", "/api/v1/current-user", false},
      {"GET", "/api/v1/items", false},
      {"GET", "/api/v1/product-exchange/devices", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(IsSystemMaintenanceRoute(c.method, c.path), c.listed);
  }
}

TEST(NewSystemMaintenanceGate, ConfinesTheSystemAdministratorOnlyOnceActive) {
  struct Case {
    const char* name;
    bool actor;
    // Holds either a user or an error, so one table covers both outcomes of the reader.
    base::Result<MaintenanceUser> user;
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // Reused for "no actor" together with a listed route, so the 500 there can come from nothing but
  // the missing actor.
  const MaintenanceUser admin_active{true, "ACTIVE"};
  const Case kCases[] = {
      {"admin active, listed", true, admin_active, "GET", "/api/v1/current-user", 204, ""},
      {"admin active, HEAD of listed", true, admin_active, "HEAD", "/api/v1/current-user", 403,
       "{\"error\":{\"code\":\"SYSTEM_MAINTENANCE_ONLY\"}}\n"},
      {"admin active, business", true, admin_active, "GET", "/api/v1/items", 403,
       "{\"error\":{\"code\":\"SYSTEM_MAINTENANCE_ONLY\"}}\n"},
      {"admin local", true, MaintenanceUser{true, "LOCAL"}, "GET", "/api/v1/items", 204, ""},
      {"admin pending", true, MaintenanceUser{true, "COMPANY_PENDING"}, "GET", "/api/v1/items", 204,
       ""},
      {"member active", true, MaintenanceUser{false, "ACTIVE"}, "GET", "/api/v1/items", 204, ""},
      {"no actor", false, admin_active, "GET", "/api/v1/current-user", 500,
       "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n"},
      {"unreadable user", true, base::Fail("database down"), "GET", "/api/v1/current-user", 500,
       "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n"},
      {"no active user with the id", true, base::Fail(members::ErrUnauthenticated), "GET",
       "/api/v1/current-user", 401, "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Status 204 is written by the next handler alone, so seeing it proves that the gate let the
    // request through. The reader ignores the id it is given.
    base::http::Handler gate = NewSystemMaintenanceGate(
        [&](const base::Context&, const base::uuid::Uuid&) { return c.user; },
        [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(204); });
    base::http::TestRequest req = base::http::NewRequest(c.method, c.path);
    // The id can be random, because the reader's answer comes from the case.
    if (c.actor) req.ctx = auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    gate(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

// The reader may leave what it read in the request's context for the handlers behind the gate
// (the current-user route answers from it); a refused request never reaches them.
TEST(NewSystemMaintenanceGate, HandsOnWhatTheReaderAddsToTheContext) {
  static const base::ContextKey<std::string> kRead;
  // An empty seen means that the handler did not run. Had it run without finding the value, seen
  // would be "nothing", so the two failures stay apart.
  struct Case {
    const char* name;
    MaintenanceUser user;
    int status;
    std::string seen;
  };
  const Case kCases[] = {
      {"passed", MaintenanceUser{false, "ACTIVE"}, 200, "row of the actor"},
      {"refused", MaintenanceUser{true, "ACTIVE"}, 403, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    base::http::Handler gate = NewSystemMaintenanceGate(
        [&](base::Context& ctx, const base::uuid::Uuid&) -> base::Result<MaintenanceUser> {
          // WithValue returns a new context, and assigning it through the reference is what
          // changes the request's own. A reader taking the context by const reference could not
          // hand anything on.
          ctx = base::WithValue(ctx, kRead, std::string("row of the actor"));
          return c.user;
        },
        [&](base::http::ResponseWriter& w, base::http::Request& req) {
          const std::string* read = req.ctx.Value(kRead);
          seen = read != nullptr ? *read : "nothing";
          // The actor set before the gate is still there.
          w.WriteHeader(auth::ActingUserID(req) ? 200 : 500);
        });
    // A business path, so the administrator in stage "ACTIVE" is refused while the member passes.
    // The reader adds its value in both cases; the difference lies in whether the handler gets to
    // look.
    base::http::TestRequest req = base::http::NewRequest("GET", "/api/v1/items");
    req.ctx = auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    gate(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace platform::publicruntime
