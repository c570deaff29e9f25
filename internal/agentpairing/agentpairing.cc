#include "internal/agentpairing/agentpairing.h"

#include <utility>

#include "platform/standin/standin.h"

namespace agentpairing {

Store::Store(base::pg::Pool pool, base::Clock clock,
             std::shared_ptr<quoteaccess::CurrentUserReader> users)
    : pool_(std::move(pool)), clock_(std::move(clock)), users_(std::move(users)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kRoutes);
}

}  // namespace agentpairing
