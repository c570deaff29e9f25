// Queries gives Pool, Conn and Tx the same statement methods with the parameters written inline:
//   pool.Exec(ctx, "UPDATE items SET name = $1 WHERE id = $2", name, id)
// Each parameter converts to a Param; the SQL text is sent as written, never combined with them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/error.h"
#include "base/pg/param.h"
#include "base/pg/row.h"

namespace base::pg {

template <typename Self>
class Queries {
 public:
  // Runs one statement; returns the rows it affected (or returned).
  template <typename... Ps>
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, const Ps&... params) {
    const std::array<Param, sizeof...(Ps)> list{Param(params)...};
    return self().ExecParams(ctx, sql, list);
  }
  // As Exec, for a statement run often: the connection prepares it on first use and keeps it for
  // as long as it lives, so that later runs skip the server's parse and plan.
  template <typename... Ps>
  Result<std::int64_t> ExecPrepared(const Context& ctx, std::string_view sql, const Ps&... params) {
    const std::array<Param, sizeof...(Ps)> list{Param(params)...};
    return self().ExecPreparedParams(ctx, sql, list);
  }
  // Runs one statement and returns all its rows.
  template <typename... Ps>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Ps&... params) {
    const std::array<Param, sizeof...(Ps)> list{Param(params)...};
    return self().QueryParams(ctx, sql, list);
  }
  // As Query, through the connection's prepared statement as ExecPrepared keeps them.
  template <typename... Ps>
  Result<Rows> QueryPrepared(const Context& ctx, std::string_view sql, const Ps&... params) {
    const std::array<Param, sizeof...(Ps)> list{Param(params)...};
    return self().QueryPreparedParams(ctx, sql, list);
  }
  // The first row, or kNoRows when there is none.
  template <typename... Ps>
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Ps&... params) {
    Result<Rows> rows = Query(ctx, sql, params...);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(kNoRows);
    return (*rows)[0];
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace base::pg
