#include "internal/caseflow/caseflow.h"

#include <utility>

#include "platform/auth/stand_in.h"

namespace caseflow {

Store::Store(base::pg::Pool pool, base::Clock clock,
             std::shared_ptr<quoteaccess::AccessResolver> access)
    : pool_(std::move(pool)), clock_(std::move(clock)), access_(std::move(access)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::auth::NotImplementedRoutes(kRoutes);
}

}  // namespace caseflow
