/*
 * Moves the connection pool into the store and hands the store out as a shared pointer. The
 * handler is built from kRoutes and keeps no reference to its argument.
 */
#include "platform/pcces/diagnostics/diagnostics.h"

#include <utility>

#include "platform/standin/standin.h"

namespace platform::pcces::diagnostics {

PostgresStore::PostgresStore(base::pg::Pool pool) : pool_(std::move(pool)) {}

std::shared_ptr<PostgresStore> NewPostgresStore(base::pg::Pool pool) {
  return std::make_shared<PostgresStore>(std::move(pool));
}

base::http::Handler NewHandler(std::shared_ptr<PostgresStore>) {
  return platform::standin::NotImplementedRoutes(
      kRoutes, {.other_method = platform::standin::OtherMethod::kBare405, .plain_not_found = true});
}

}  // namespace platform::pcces::diagnostics
