#include "internal/inquiries/inquiries.h"

#include <utility>

#include "platform/auth/stand_in.h"

namespace inquiries {

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::auth::NotImplementedRoutes(
      {
          "GET /api/v1/inquiry-todos",
          "POST /api/v1/inquiry-todos",
          "GET /api/v1/inquiry-todos/{inquiryId}",
          "PATCH /api/v1/inquiry-todos/{inquiryId}",
          "DELETE /api/v1/inquiry-todos/{inquiryId}",
          "POST /api/v1/inquiry-todos/{inquiryId}/customer-assignment",
          "POST /api/v1/inquiry-todos/{inquiryId}/restore",
          "POST /api/v1/inquiry-todos/{inquiryId}/entries",
          "DELETE /api/v1/inquiry-todos/{inquiryId}/entries/{entryId}",
          "POST /api/v1/inquiry-todos/{inquiryId}/status-changes",
          "POST /api/v1/inquiry-todos/{inquiryId}/status-changes/{statusEventId}/reversal",
          "PUT /api/v1/inquiry-todos/{inquiryId}/accepted-result",
      },
      {.status_member = true});
}

}  // namespace inquiries
