#include "internal/printlayout/printlayout.h"

#include <utility>

#include "platform/auth/stand_in.h"

namespace printlayout {

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::auth::NotImplementedRoutes({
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
  });
}

}  // namespace printlayout
