#include "platform/pcces/diagnostics/diagnostics.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/mux.h"
#include "platform/auth/acting_user.h"

namespace platform::pcces::diagnostics {

PostgresStore::PostgresStore(base::pg::Pool pool) : pool_(std::move(pool)) {}

std::shared_ptr<PostgresStore> NewPostgresStore(base::pg::Pool pool) {
  return std::make_shared<PostgresStore>(std::move(pool));
}

base::http::Handler NewHandler(std::shared_ptr<PostgresStore>) {
  auto mux = std::make_shared<base::http::ServeMux>();
  // The patterns are fixed in the header, so registration cannot fail.
  (void)base::http::HandleMethods(
      *mux, kRoutes,
      [](base::http::ResponseWriter& w, base::http::Request&) {
        base::http::WriteJsonError(w, 501, "NOT_IMPLEMENTED");
      },
      [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(405); });
  return [mux](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::RequireActingUser(w, req)) return;
    mux->ServeHTTP(w, req);
  };
}

}  // namespace platform::pcces::diagnostics
