// The local administrator's HTTP face on the loopback listener: every path under /api/auth/.
// Until the accounts subsystem is built its routes answer 501 NOT_IMPLEMENTED, another method on
// one of them 405 with Allow, and any other path under /api/auth/ 404 NOT_FOUND.
// WithCloudState is called once, before serving; after that the handler is safe for
// concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "platform/localadmin/session.h"
#include "platform/localadmin/store.h"

namespace platform::localadmin {

// Every path below this prefix belongs to the local administrator, known or not, so that an
// unknown one is answered in this handler's words; the loopback pipeline routes the prefix here.
inline constexpr std::string_view kRoutePrefix = "/api/auth/";
inline constexpr std::string_view kRoutes[] = {
    "GET /api/auth/local-admin/status",
    "POST /api/auth/local-admin/setup",
    "POST /api/auth/local-admin/session",
    "PUT /api/auth/local-admin/password",
    "POST /api/auth/local-admin/terms-acceptance",
    "DELETE /api/auth/session",
};

class Handler {
 public:
  Handler(std::shared_ptr<Store> store, std::shared_ptr<SessionManager> sessions,
          std::shared_ptr<FailureLimiter> limiter);

  // The company connector's cloud state, shown in the access status once it is non-empty.
  Handler& WithCloudState(std::function<std::string()> cloud_state);

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<FailureLimiter> limiter_;
  std::function<std::string()> cloud_state_;
  base::http::Handler routes_;
};

}  // namespace platform::localadmin
