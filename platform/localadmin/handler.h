// The local administrator's HTTP face on the loopback listener: every path under /api/auth/.
// Until the accounts subsystem is built its routes answer 501 NOT_IMPLEMENTED, another method on
// one of them 405 with Allow, and any other path under /api/auth/ 404 NOT_FOUND.
//
// The Handler is safe for concurrent use: what it holds is, and it keeps nothing per request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/http/request.h"
#include "base/http/response.h"
#include "platform/localadmin/session.h"
#include "platform/localadmin/store.h"

namespace platform::localadmin {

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
