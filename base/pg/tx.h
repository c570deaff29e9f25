// Tx is a transaction on a leased connection. It ends with Commit or Rollback; a Tx destroyed
// while still open rolls back. InTx and RetrySerializable run a function inside one.
//
// A Tx, like the Conn under it, is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/conn.h"
#include "base/pg/queries.h"

namespace base::pg {

class Pool;

enum class Isolation { kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  Isolation isolation = Isolation::kReadCommitted;
  bool read_only = false;
  // Statements of the transaction run without parallel workers, so that a long one keeps one
  // processor of the database busy rather than several: for long reads beside short requests.
  bool one_process = false;
};

class Tx : public Queries<Tx> {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx();

  // Fails when the server rolled back instead (an earlier statement failed); either way the
  // transaction is over and the connection goes back to the pool.
  Error Commit(const Context& ctx);
  Error Rollback(const Context& ctx);

  // Savepoint names come from the caller's code and must pass IsIdentifier.
  Error Savepoint(const Context& ctx, std::string_view name);
  Error RollbackTo(const Context& ctx, std::string_view name);
  Error Release(const Context& ctx, std::string_view name);

  // pg_advisory_xact_lock: held until the transaction ends.
  Error AdvisoryXactLock(const Context& ctx, std::int64_t key);

  Result<std::int64_t> ExecParams(const Context& ctx, std::string_view sql,
                                  std::span<const Param> params);
  Result<std::int64_t> ExecPreparedParams(const Context& ctx, std::string_view sql,
                                          std::span<const Param> params);
  Result<Rows> QueryPreparedParams(const Context& ctx, std::string_view sql,
                                   std::span<const Param> params);
  Result<Rows> QueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params);
  // Conn::ExecScript inside the transaction.
  Error ExecScript(const Context& ctx, std::string_view sql);
  // Conn::QueryEach inside the transaction: each row handed on as it arrives.
  template <typename... Ps>
  Result<std::int64_t> QueryEach(const Context& ctx, std::string_view sql, const RowSink& each,
                                 const Ps&... params) {
    const std::array<Param, sizeof...(Ps)> list{Param(params)...};
    return QueryEachParams(ctx, sql, list, each);
  }
  Result<std::int64_t> QueryEachParams(const Context& ctx, std::string_view sql,
                                       std::span<const Param> params, const RowSink& each);
  Result<std::int64_t> CopyIn(const Context& ctx, std::string_view table,
                              const std::vector<std::string_view>& columns,
                              const std::vector<CopyRow>& rows);
  // Rows made one at a time, for more than should be held at once.
  Result<std::int64_t> CopyIn(const Context& ctx, std::string_view table,
                              const std::vector<std::string_view>& columns, const CopySource& next);
  Result<std::int64_t> CopyOut(const Context& ctx, std::string_view copy_sql, const CopySink& sink);

 private:
  friend class Pool;
  explicit Tx(Conn conn) noexcept : conn_(std::move(conn)) {}
  Error Finish(const Context& ctx, std::string_view sql);
  void RollbackIfOpen() noexcept;
  Error NamedSavepoint(const Context& ctx, std::string_view verb, std::string_view name);

  Conn conn_;
};

// Begins a transaction, runs fn and commits when fn succeeds; rolls back and returns fn's error
// otherwise.
Error InTx(const Context& ctx, Pool& pool, const TxOptions& options,
           const std::function<Error(Tx&)>& fn);

// InTx at SERIALIZABLE, run again (after a short, growing back-off) while it fails with a
// serialization failure or deadlock, at most max_attempts times in all.
Error RetrySerializable(const Context& ctx, Pool& pool, const std::function<Error(Tx&)>& fn,
                        int max_attempts = 5);

}  // namespace base::pg
