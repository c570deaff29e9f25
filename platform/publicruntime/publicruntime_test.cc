#include "platform/publicruntime/publicruntime.h"

#include <gtest/gtest.h>

#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"

namespace platform::publicruntime {
namespace {

TEST(IsSystemMaintenanceRoute, OnlyTheListedPairsExactly) {
  struct Case {
    const char* method;
    const char* path;
    bool listed;
  };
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
    base::Result<MaintenanceUser> user;
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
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
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::Handler gate = NewSystemMaintenanceGate(
        [&](const base::Context&, const base::uuid::Uuid&) { return c.user; },
        [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(204); });
    base::http::TestRequest req = base::http::NewRequest(c.method, c.path);
    if (c.actor) req.ctx = auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    gate(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

}  // namespace
}  // namespace platform::publicruntime
