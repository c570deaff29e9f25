#include "internal/caseflow/caseflow.h"

#include <utility>

#include "platform/auth/stand_in.h"

namespace caseflow {

Store::Store(base::pg::Pool pool, base::Clock clock,
             std::shared_ptr<quoteaccess::AccessResolver> access)
    : pool_(std::move(pool)), clock_(std::move(clock)), access_(std::move(access)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::auth::NotImplementedRoutes({
      "GET /api/v1/quote-cases",
      "GET /api/v1/quote-project-name-suggestions",
      "GET /api/v1/reason-options",
      "POST /api/v1/reason-options",
      "PATCH /api/v1/reason-options/{reasonId}",
      "POST /api/v1/quote-cases/{caseId}/outcome",
      "POST /api/v1/quote-cases/{caseId}/reopen",
      "POST /api/v1/quote-cases/{caseId}/follow-ups",
      "POST /api/v1/quote-cases/{caseId}/follow-ups/{followUpId}/revoke",
      "DELETE /api/v1/quote-cases/{caseId}",
      "POST /api/v1/quote-cases/{caseId}/restore",
      "POST /api/v1/quote-versions/{versionId}/void",
      "POST /api/v1/quote-cases/{caseId}/post-win-status",
      "PUT /api/v1/quote-cases/{caseId}/payment-reminder",
      "DELETE /api/v1/quote-cases/{caseId}/payment-reminders/{reminderId}",
  });
}

}  // namespace caseflow
