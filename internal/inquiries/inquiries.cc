/*
 * Moves the pool and clock into the store, and gives all routes in kRoutes one common error shape.
 */
#include "internal/inquiries/inquiries.h"

#include <utility>

#include "platform/standin/standin.h"

namespace inquiries {

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kRoutes, {.shape = kErrorShape});
}

}  // namespace inquiries
