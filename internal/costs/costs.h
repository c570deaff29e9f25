// Costing: bills of materials with their links and material reference costs, and cost-impact
// analyses with previews. A stand-in for now: the handlers answer 401, 405 and otherwise 501.
#pragma once

#include <memory>
#include <string_view>

#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace costs {

inline constexpr std::string_view kRoutes[] = {
    "GET /api/v1/bom-items",
    "GET /api/v1/bom-links",
    "POST /api/v1/bom-links",
    "PATCH /api/v1/bom-links/{linkId}",
    "DELETE /api/v1/bom-links/{linkId}",
    "PUT /api/v1/material-reference-costs/{materialItemId}",
};
inline constexpr std::string_view kAnalysisRoutes[] = {
    "GET /api/v1/cost-analyses",
    "POST /api/v1/cost-analyses",
    "DELETE /api/v1/cost-analyses/{analysisId}",
    "POST /api/v1/cost-analysis-previews",
};

// BOM links, reference costs and analyses in the database. Safe for concurrent use: every call
// works through the pool.
class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// kRoutes.
base::http::Handler NewHandler(std::shared_ptr<Store> store);
// kAnalysisRoutes.
base::http::Handler NewAnalysisHandler(std::shared_ptr<Store> store);

}  // namespace costs
