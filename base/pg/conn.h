// Conn is one connection leased from a Pool. It goes back to the pool when destroyed (or on
// Release), unless it broke, is inside an unfinished transaction, or the pool was closed: then
// it is closed instead. A Conn is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/copy_text.h"
#include "base/pg/param.h"
#include "base/pg/queries.h"
#include "base/pg/row.h"

namespace base::pg {

namespace internal {
class Session;
struct PoolState;
struct ShareState;
struct ShareLane;
}  // namespace internal

// Fills row with the next row to copy and returns true, or returns false when there is no more.
using CopySource = std::function<bool(CopyRow& row)>;
// Receives each row of COPY TO STDOUT in text format (with its newline); an error stops the copy.
using CopySink = std::function<Error(std::string_view line)>;
// Receives each row of QueryEach as it arrives; an error stops the statement.
using RowSink = std::function<Error(const Row& row)>;

class Conn : public Queries<Conn> {
 public:
  // An empty lease: every call fails with kNotUsable.
  Conn() noexcept;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  Result<std::int64_t> ExecParams(const Context& ctx, std::string_view sql,
                                  std::span<const Param> params);
  Result<std::int64_t> ExecPreparedParams(const Context& ctx, std::string_view sql,
                                          std::span<const Param> params);
  Result<Rows> QueryPreparedParams(const Context& ctx, std::string_view sql,
                                   std::span<const Param> params);
  Result<Rows> QueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params);
  // Several statements in one text, through the simple query protocol, without parameters; for
  // scripts the program carries as constants, never for text that holds outside input.
  Error ExecScript(const Context& ctx, std::string_view sql);

  // Runs one statement and hands each of its rows to each as it arrives (libpq's single-row
  // mode), so that a long result is held whole neither here nor in libpq. An error of each asks
  // the server to cancel the statement and comes back as it is. The number of rows handed on.
  template <typename... Ps>
  Result<std::int64_t> QueryEach(const Context& ctx, std::string_view sql, const RowSink& each,
                                 const Ps&... params) {
    const std::array<Param, sizeof...(Ps)> list{Param(params)...};
    return QueryEachParams(ctx, sql, list, each);
  }
  Result<std::int64_t> QueryEachParams(const Context& ctx, std::string_view sql,
                                       std::span<const Param> params, const RowSink& each);

  // COPY table (columns) FROM STDIN; names must pass IsIdentifier (table may be schema.table).
  // Returns the number of rows copied.
  Result<std::int64_t> CopyIn(const Context& ctx, std::string_view table,
                              const std::vector<std::string_view>& columns, const CopySource& next);
  Result<std::int64_t> CopyIn(const Context& ctx, std::string_view table,
                              const std::vector<std::string_view>& columns,
                              const std::vector<CopyRow>& rows);
  // Runs "COPY (SELECT …) TO STDOUT" and hands each row to sink; returns the number of rows.
  Result<std::int64_t> CopyOut(const Context& ctx, std::string_view copy_sql, const CopySink& sink);

  // Session-scoped advisory locks (pg_advisory_lock and friends). They wait for the lock as long
  // as ctx allows. Locks still held when the lease returns are released then.
  Error AdvisoryLock(const Context& ctx, std::int64_t key);
  Error AdvisoryLockShared(const Context& ctx, std::int64_t key);
  // True when the exclusive lock was taken, false when another session holds it.
  Result<bool> TryAdvisoryLock(const Context& ctx, std::int64_t key);
  // Errors when this session did not hold the lock.
  Error AdvisoryUnlock(const Context& ctx, std::int64_t key);
  Error AdvisoryUnlockShared(const Context& ctx, std::int64_t key);

  // The server process serving this connection (pg_backend_pid()), 0 for an empty lease.
  int BackendPid() const noexcept;
  // Returns the connection to the pool now; the Conn is empty afterwards.
  void Release() noexcept;

 private:
  friend class Pool;
  friend class Tx;
  Conn(std::shared_ptr<internal::PoolState> pool, std::unique_ptr<internal::Session> session,
       std::shared_ptr<internal::ShareState> share = nullptr);
  Error LockCall(const Context& ctx, std::string_view sql, std::int64_t key, int held_delta);

  std::shared_ptr<internal::PoolState> pool_;
  std::unique_ptr<internal::Session> session_;
  // The share whose turn this lease holds, if it came through one.
  std::shared_ptr<internal::ShareState> share_;
};

}  // namespace base::pg
