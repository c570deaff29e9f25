// Quote version history: the list of saved quotes, a version's detail, a new draft from a version
// and the list of open drafts. A stand-in for now: the handlers check the acting user and the
// version id, then answer 501; store calls answer kNotImplemented.
//
// The Store is safe for concurrent use: it holds only the pool and the clock.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace varnestras::history {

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

// "GET /api/v1/quotes"
base::http::Handler NewListHandler(std::shared_ptr<Store> store);
// "GET /api/v1/quote-versions/{versionId}"
base::http::Handler NewDetailHandler(std::shared_ptr<Store> store);
// "POST /api/v1/quote-versions/{versionId}/draft"
base::http::Handler NewDraftHandler(std::shared_ptr<Store> store);
// "GET /api/v1/quote-drafts"
base::http::Handler NewDraftListHandler(std::shared_ptr<Store> store);

}  // namespace varnestras::history
