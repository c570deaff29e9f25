#include "internal/quoteaccess/quoteaccess.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"

namespace quoteaccess {
namespace {

TEST(Handler, HandsMemberPathsToTheMembersHandler) {
  const base::http::Handler handler = NewHandler(
      nullptr,
      [](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write("members"); });
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"GET", "/api/v1/current-user", false, 401, "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n"},
      {"GET", "/api/v1/local-users", false, 401, "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n"},
      {"GET", "/api/v1/current-user", true, 501, "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n"},
      {"PUT", "/api/v1/company-quote-visibility", true, 501,
       "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n"},
      {"DELETE", "/api/v1/current-user", true, 405,
       "{\"error\":{\"code\":\"METHOD_NOT_ALLOWED\"}}\n"},
      {"GET", "/api/v1/local-users", true, 200, "members"},
      {"DELETE", "/api/v1/local-users/0f1e", true, 200, "members"},
      {"POST", "/api/v1/member-invites", true, 200, "members"},
      {"GET", "/api/v1/local-users-extra", true, 404, "{\"error\":{\"code\":\"NOT_FOUND\"}}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST(Access, OwnerOnlyForNonAdministratorsUnderTheRestriction) {
  EXPECT_TRUE((Access{.is_admin = false, .restrict_non_admin_to_owner = true}).OwnerOnly());
  EXPECT_FALSE((Access{.is_admin = true, .restrict_non_admin_to_owner = true}).OwnerOnly());
  EXPECT_FALSE((Access{.is_admin = false, .restrict_non_admin_to_owner = false}).OwnerOnly());
}

}  // namespace
}  // namespace quoteaccess
