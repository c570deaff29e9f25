/*
 * Builds the Postgres store from its dependencies and provides a handler for the save route. The
 * handler checks the acting user, then the idempotency key, then the draft id, and the first
 * failure is answered in the draft routes' error shape. A request that passes all three gets the
 * not-implemented answer; the body is not read and the store argument is not used.
 */
#include "internal/varnestras/save/save.h"

#include <utility>

#include "base/http/json_response.h"
#include "base/uuid/uuid.h"
#include "internal/varnestras/draft/draft.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace varnestras::save {

PostgresStore::PostgresStore(base::pg::Pool pool, base::Clock clock, base::timeutil::Zone location,
                             std::shared_ptr<quoteaccess::AccessResolver> access,
                             std::shared_ptr<VersionSnapshotHook> snapshots,
                             std::shared_ptr<LineResultHook> line_results)
    : pool_(std::move(pool)),
      clock_(std::move(clock)),
      location_(location),
      access_(std::move(access)),
      snapshots_(std::move(snapshots)),
      line_results_(std::move(line_results)) {}

base::http::Handler NewHandler(std::shared_ptr<PostgresStore>) {
  return [](base::http::ResponseWriter& w, base::http::Request& req) {
    // Identity comes first, so an unauthenticated caller gets 401 whatever else is wrong with the
    // request, and learns nothing about its key or draft id.
    if (!platform::auth::ActingUserID(req)) {
      return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED", draft::kErrorShape,
                                        "Authentication is required.");
    }
    if (req.header.Get("Idempotency-Key").empty()) {
      return base::http::WriteJsonError(w, 400, "INVALID_REQUEST", draft::kErrorShape,
                                        "Idempotency-Key is required.");
    }
    if (!base::uuid::Parse(req.PathValue("draftId"))) {
      return base::http::WriteJsonError(w, 400, "INVALID_REQUEST", draft::kErrorShape,
                                        "The draft ID is invalid.");
    }
    platform::standin::WriteNotImplemented(w);
  };
}

}  // namespace varnestras::save
