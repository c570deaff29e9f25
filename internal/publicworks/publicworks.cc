/*
 * Keeps the pool and clock in the store, and builds a handler from the project-extension route
 * patterns alone, leaving the given store and access resolver unused.
 */
#include "internal/publicworks/publicworks.h"

#include <utility>

#include "platform/standin/standin.h"

namespace publicworks {

ProjectExtensionStore::ProjectExtensionStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewProjectExtensionHandler(std::shared_ptr<ProjectExtensionStore>,
                                               std::shared_ptr<quoteaccess::AccessResolver>) {
  return platform::standin::NotImplementedRoutes(kProjectExtensionRoutes);
}

}  // namespace publicworks
