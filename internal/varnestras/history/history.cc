#include "internal/varnestras/history/history.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/http/json_response.h"
#include "base/uuid/uuid.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace varnestras::history {
namespace {

// History errors carry a message beside the code.
constexpr base::http::ErrorShape kErrorShape = {.message = true};

base::http::Handler StandIn(bool takes_version_id) {
  return [takes_version_id](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::ActingUserID(req)) {
      return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED", kErrorShape,
                                        "Authentication is required.");
    }
    if (takes_version_id && !base::uuid::Parse(req.PathValue("versionId"))) {
      return base::http::WriteJsonError(w, 400, "INVALID_REQUEST", kErrorShape,
                                        "The version ID is invalid.");
    }
    platform::standin::WriteNotImplemented(w);
  };
}

}  // namespace

Store::Store(base::pg::Pool pool, base::Clock clock,
             std::shared_ptr<quoteaccess::AccessResolver> access)
    : pool_(std::move(pool)), clock_(std::move(clock)), access_(std::move(access)) {}

base::http::Handler NewListHandler(std::shared_ptr<Store>) { return StandIn(false); }
base::http::Handler NewDetailHandler(std::shared_ptr<Store>) { return StandIn(true); }
base::http::Handler NewDraftHandler(std::shared_ptr<Store>) { return StandIn(true); }
base::http::Handler NewDraftListHandler(std::shared_ptr<Store>) { return StandIn(false); }

}  // namespace varnestras::history
