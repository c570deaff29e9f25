/*
 * Moves the pool and clock into the store, and builds the routes' handler from kRoutes alone,
 * ignoring the store.
 */
#include "internal/printlayout/printlayout.h"

#include <utility>

#include "platform/standin/standin.h"

namespace printlayout {

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kRoutes);
}

}  // namespace printlayout
