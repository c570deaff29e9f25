// Quote version history: the list of saved quotes, a version's detail, a new draft from a version
// and the list of open drafts. A stand-in for now: the handlers check the acting user and the
// version id, then answer 501; store calls answer platform::standin::kNotImplemented.
// The store and the handlers are safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace varnestras::history {

inline constexpr std::string_view kListRoutes[] = {"GET /api/v1/quotes"};
inline constexpr std::string_view kDetailRoutes[] = {"GET /api/v1/quote-versions/{versionId}"};
inline constexpr std::string_view kDraftRoutes[] = {
    "POST /api/v1/quote-versions/{versionId}/draft"};
inline constexpr std::string_view kDraftListRoutes[] = {"GET /api/v1/quote-drafts"};

class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock,
        std::shared_ptr<quoteaccess::AccessResolver> access);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
};

// kListRoutes
base::http::Handler NewListHandler(std::shared_ptr<Store> store);
// kDetailRoutes
base::http::Handler NewDetailHandler(std::shared_ptr<Store> store);
// kDraftRoutes
base::http::Handler NewDraftHandler(std::shared_ptr<Store> store);
// kDraftListRoutes
base::http::Handler NewDraftListHandler(std::shared_ptr<Store> store);

}  // namespace varnestras::history
