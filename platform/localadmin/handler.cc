#include "platform/localadmin/handler.h"

#include <utility>

#include "platform/standin/standin.h"

namespace platform::localadmin {

Handler::Handler(std::shared_ptr<Store> store, std::shared_ptr<SessionManager> sessions,
                 std::shared_ptr<FailureLimiter> limiter)
    : store_(std::move(store)),
      sessions_(std::move(sessions)),
      limiter_(std::move(limiter)),
      // Setup and sign-in come before any session, so no route may demand an acting user here.
      routes_(platform::standin::NotImplementedRoutes(kRoutes, {.require_actor = false})) {}

Handler& Handler::WithCloudState(std::function<std::string()> cloud_state) {
  cloud_state_ = std::move(cloud_state);
  return *this;
}

void Handler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const {
  routes_(w, req);
}

}  // namespace platform::localadmin
