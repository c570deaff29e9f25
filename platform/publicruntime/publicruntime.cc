/*
 * Supplies the JSON error writer and the gate that stands in front of the API handlers. For a
 * request the gate takes the actor from the request, loads the user through the injected reader,
 * and then either answers with an error or calls next. The order matters: the role and stage can
 * be judged once a user was read, and next runs last, at most once.
 */
#include "platform/publicruntime/publicruntime.h"

#include <array>
#include <utility>

#include "base/http/json_response.h"
#include "platform/auth/acting_user.h"
#include "platform/members/members.h"
#include "platform/softwareupdate/softwareupdate.h"

namespace platform::publicruntime {
namespace {

// The exact requests, not patterns: method and decoded path as the table of the maintenance
// routes gives them.
struct MaintenanceRoute {
  std::string_view method;
  std::string_view path;
};
// With the size written out, a sixteenth row does not compile, while a removed row would leave an
// empty entry unless the size changes too.
constexpr std::array<MaintenanceRoute, 15> kSystemMaintenanceRoutes = {{
    {"GET", "/api/v1/current-user"},
    {"GET", "/api/v1/software-update"},
    {"POST", softwareupdate::kCheckPath},
    {"GET", "/api/v1/company-connection"},
    {"POST", "/api/v1/company-connection/pairings"},
    {"GET", "/api/v1/ai-provider-configuration"},
    {"PUT", "/api/v1/ai-provider-configuration"},
    {"GET", "/api/v1/ai-provider-schemas"},
    {"POST", "/api/v1/ai-provider-tests"},
    {"GET", "/api/v1/ai-provider-models"},
    {"GET", "/api/v1/product-exchange/device"},
    {"POST", "/api/v1/product-exchange/refresh"},
    {"GET", "/api/v1/product-exchange/listener"},
    {"POST", "/api/v1/product-exchange/listener"},
    {"POST", "/api/v1/product-exchange/pairings"},
}};

constexpr std::string_view kActiveStage = "ACTIVE";

}  // namespace

void writeError(base::http::ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

bool IsSystemMaintenanceRoute(std::string_view method, std::string_view path) {
  for (const MaintenanceRoute& route : kSystemMaintenanceRoutes) {
    if (route.method == method && route.path == path) return true;
  }
  return false;
}

base::http::Handler NewSystemMaintenanceGate(MaintenanceUserReader users,
                                             base::http::Handler next) {
  // The handler owns both callables, so it may outlive the call that built it.
  return [users = std::move(users), next = std::move(next)](base::http::ResponseWriter& w,
                                                            base::http::Request& req) {
    std::optional<base::uuid::Uuid> actor = auth::ActingUserID(req);
    // A missing actor is answered as a server error, not as 401: the gate expects an earlier step
    // to have set one.
    if (!actor) return writeError(w, 500, "INTERNAL_ERROR");
    base::Result<MaintenanceUser> user = users(req.ctx, *actor);
    // An actor who is no longer an active user (a paired agent whose creator was deactivated,
    // say) is not signed in as anyone the routes behind would serve.
    if (!user && base::Is(user.error(), members::ErrUnauthenticated)) {
      return writeError(w, 401, "UNAUTHENTICATED");
    }
    if (!user) return base::http::WriteUnmappedError(w, user.error());
    // An administrator in stage "ACTIVE" asking for GET /api/v1/items gets 403; in stage "LOCAL"
    // the same request passes, as it does for a member.
    if (user->is_system_administrator && user->company_access_stage == kActiveStage &&
        !IsSystemMaintenanceRoute(req.method, req.path)) {
      return writeError(w, 403, "SYSTEM_MAINTENANCE_ONLY");
    }
    next(w, req);
  };
}

}  // namespace platform::publicruntime
