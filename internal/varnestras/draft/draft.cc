/*
 * Puts together the PostgreSQL store from its collaborators and answers the draft routes. A
 * request passes the sign-in check first and the method check second, and whatever gets through
 * both receives the shared not-implemented answer. That order decides what a caller sees: an
 * anonymous DELETE is told 401, not 405.
 */
#include "internal/varnestras/draft/draft.h"

#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace varnestras::draft {

PostgresStore::PostgresStore(base::pg::Pool pool, base::Clock clock,
                             std::shared_ptr<quoteaccess::AccessResolver> access,
                             std::shared_ptr<VarnestraFormatPolicy> formats)
    : pool_(std::move(pool)),
      clock_(std::move(clock)),
      access_(std::move(access)),
      formats_(std::move(formats)) {}

base::http::Handler NewHandler(std::shared_ptr<PostgresStore>) {
  return [](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::ActingUserID(req)) {
      return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED", kErrorShape,
                                        "Authentication is required.");
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "PUT" &&
        req.method != "POST") {
      // A 405 has to name the methods that would work, and the header goes in before the answer is
      // written.
      w.header().Set("Allow", "GET, HEAD, POST, PUT");
      return base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED", kErrorShape,
                                        "The method is not allowed.");
    }
    platform::standin::WriteNotImplemented(w);
  };
}

}  // namespace varnestras::draft
