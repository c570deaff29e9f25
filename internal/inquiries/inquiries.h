// Inquiries: customer requests recorded before quoting, with entries and status events. A
// stand-in for now: the handler answers 401, 405 and otherwise 501 in the inquiry error shape
// ({"error":{"status","code"}}).
//
// The Store is safe for concurrent use: it holds only the pool and the clock.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace inquiries {

// The routes this family answers; the loopback route table registers the same list.
inline constexpr std::string_view kRoutes[] = {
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

}  // namespace inquiries
