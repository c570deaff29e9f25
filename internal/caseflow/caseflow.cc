/*
 * Keeps the store's dependencies by moving them into its members; the handler is built from
 * kRoutes alone, through the platform's NotImplementedRoutes.
 */
#include "internal/caseflow/caseflow.h"

#include <utility>

#include "platform/standin/standin.h"

namespace caseflow {

Store::Store(base::pg::Pool pool, base::Clock clock,
             std::shared_ptr<quoteaccess::AccessResolver> access)
    : pool_(std::move(pool)), clock_(std::move(clock)), access_(std::move(access)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kRoutes);
}

}  // namespace caseflow
