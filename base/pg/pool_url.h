// The pool's own settings in a connection URL's query, as pgx's pgxpool reads them, so that one
// DATABASE_URL means the same pool here and in tools written in Go. libpq refuses query keys it
// does not know, so these are taken out before it reads the URL. Private to base/pg.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/pg/pool.h"

namespace base::pg::internal {

// Reads pool_max_conns and pool_min_conns (integers) and pool_max_conn_lifetime,
// pool_max_conn_idle_time and pool_health_check_period (Go durations, "1h30m") from the query of
// a postgresql:// or postgres:// URL into options, and returns the URL without them: every other
// key stays, in its order and escaping. A key=value connection string comes back unchanged.
// The URL's figures replace the options'; when it sets only one of pool_min_conns and
// pool_max_conns and the pair disagrees, min_conns is lowered to max_conns. An invalid value is
// an error that names its key; options is then unchanged.
Result<std::string> TakePoolKeys(std::string_view url, PoolOptions& options);

}  // namespace base::pg::internal
