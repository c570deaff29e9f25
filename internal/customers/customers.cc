/*
 * Moves the pool, clock, access resolver and format policy it is given into the store, which
 * shares ownership of the last two and so keeps them alive.
 */
#include "internal/customers/customers.h"

#include <utility>

#include "platform/standin/standin.h"

namespace customers {

Store::Store(base::pg::Pool pool, base::Clock clock,
             std::shared_ptr<quoteaccess::AccessResolver> access,
             std::shared_ptr<ProjectFormatPolicy> formats)
    : pool_(std::move(pool)),
      clock_(std::move(clock)),
      access_(std::move(access)),
      formats_(std::move(formats)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kRoutes, {.shape = kErrorShape});
}

}  // namespace customers
