/*
 * Moves the pool and clock into the store, and builds the item list, management and classification
 * handlers from their own route patterns, passing the same error shape to each so that their
 * errors share one form.
 */
#include "internal/items/items.h"

#include <utility>

#include "platform/standin/standin.h"

namespace items {

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kListRoutes, {.shape = kErrorShape});
}

base::http::Handler NewManagementHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kManagementRoutes, {.shape = kErrorShape});
}

base::http::Handler NewClassificationHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kClassificationRoutes, {.shape = kErrorShape});
}

}  // namespace items
