// Paired agents: outside programs that act for the local system administrator with a scoped
// token, and the routes that create, list and revoke their pairings. A stand-in for now: the
// handler answers 401, 405 and otherwise 501.
#pragma once

#include <memory>
#include <string_view>

#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace agentpairing {

inline constexpr std::string_view kRoutes[] = {
    "POST /api/v1/agent-pairings",
    "GET /api/v1/agent-pairings",
    "DELETE /api/v1/agent-pairings/{id}",
};

// Pairings in the database. Safe for concurrent use: every call works through the pool.
class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock,
        std::shared_ptr<quoteaccess::CurrentUserReader> users);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::CurrentUserReader> users_;
};

// kRoutes.
base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace agentpairing
