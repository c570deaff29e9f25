// Quote cases after saving: outcome, post-win status, follow-ups, payment reminders, voiding and
// reason options. A stand-in for now: the handler answers 401, 405 and otherwise 501.
//
// The Store is safe for concurrent use: it holds only the pool, the clock and the access resolver.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace caseflow {

// The routes this family answers; the loopback route table registers the same list.
inline constexpr std::string_view kRoutes[] = {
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
};

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock,
        std::shared_ptr<quoteaccess::AccessResolver> access);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
};

base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace caseflow
