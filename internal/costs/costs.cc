/*
 * Builds the store from a pool and a clock that it takes over by move, and makes one handler for
 * each of the two route lists.
 */
#include "internal/costs/costs.h"

#include <utility>

#include "platform/standin/standin.h"

namespace costs {

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kRoutes);
}

base::http::Handler NewAnalysisHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kAnalysisRoutes);
}

}  // namespace costs
