// Diagnostics of eTender (PCCES) files against a code dictionary: jobs, decisions, reports and
// corrections. A stand-in for now: the handler answers 401 without an acting user, 405 with an
// empty body for another method, and 501 otherwise.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"

namespace platform::pcces::diagnostics {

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
