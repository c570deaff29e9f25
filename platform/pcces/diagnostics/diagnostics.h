// Diagnostics of eTender (PCCES) files against a code dictionary: jobs, decisions, reports and
// corrections. A stand-in for now: the handler answers 401 without an acting user, 405 with an
// empty body for another method, and 501 otherwise.
//
// The store is safe for concurrent use: it holds only the pool.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"

namespace platform::pcces::diagnostics {

// The routes this family answers; the loopback route table registers the same list.
inline constexpr std::string_view kRoutes[] = {
    "POST /api/v1/pcces-diagnostics",
    "GET /api/v1/pcces-diagnostics",
    "GET /api/v1/pcces-diagnostics/{jobId}",
    "PUT /api/v1/pcces-diagnostics/{jobId}/decisions",
    "GET /api/v1/pcces-diagnostics/{jobId}/report",
    "GET /api/v1/pcces-diagnostics/{jobId}/corrections",
};

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

class PostgresStore {
 public:
  explicit PostgresStore(base::pg::Pool pool);

 private:
  base::pg::Pool pool_;
};

std::shared_ptr<PostgresStore> NewPostgresStore(base::pg::Pool pool);

base::http::Handler NewHandler(std::shared_ptr<PostgresStore> store);

}  // namespace platform::pcces::diagnostics
