// Print layouts: print specifications and their validation, presets, the company print profile
// and default, and image assets. A stand-in for now: the handler answers 401, 405 and otherwise
// 501.
//
// The Store is safe for concurrent use: it holds only the pool and the clock.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace printlayout {

// The routes this family answers; the loopback route table registers the same list.
inline constexpr std::string_view kRoutes[] = {
    "GET /api/v1/web-print-templates",
    "GET /api/v1/company-print-profile",
    "PUT /api/v1/company-print-profile",
    "GET /api/v1/company-print-default",
    "PUT /api/v1/company-print-default",
    "GET /api/v1/print-image-assets",
    "PUT /api/v1/print-image-assets/{assetId}",
    "POST /api/v1/print-spec-validations",
    "POST /api/v1/print-spec-templates",
    "GET /api/v1/print-spec-defaults",
    "GET /api/v1/print-spec-defaults/{defaultName}",
};

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace printlayout
