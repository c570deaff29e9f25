/*
 * Ends a transaction on a leased Conn through Finish, which sends COMMIT or ROLLBACK and then
 * releases the connection whatever the server answered. Destruction and move assignment reach it
 * by way of RollbackIfOpen, so an abandoned transaction takes the same route. Statements and
 * copies pass straight to conn_, while the savepoint calls first build their SQL from a quoted
 * name. InTx wraps a function in one transaction, and RetrySerializable repeats InTx, with a new
 * transaction for each attempt.
 */
#include "base/pg/tx.h"

#include <random>

#include "base/pg/error.h"
#include "base/pg/identifier.h"
#include "base/pg/pool.h"
#include "base/pg/session.h"

namespace base::pg {
namespace {

// Rolling back a transaction left open must not hang a destructor on a dead server.
constexpr std::chrono::seconds kRollbackTimeout{5};
constexpr std::chrono::milliseconds kFirstBackoff{5};

}  // namespace

Tx::Tx(Tx&& other) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  // The target's own transaction must end before conn_ is overwritten, since ROLLBACK goes through
  // conn_. Without the self check, a self-move would roll back a live transaction.
  if (this != &other) {
    RollbackIfOpen();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Tx::~Tx() { RollbackIfOpen(); }

void Tx::RollbackIfOpen() noexcept {
  if (!conn_.session_) return;
  // The caller's context may already be cancelled when a Tx is destroyed, so the rollback gets its
  // own. Its error is dropped, as a destructor cannot return one.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRollbackTimeout);
  Rollback(ctx);
  cancel();
}

Error Tx::Finish(const Context& ctx, std::string_view sql) {
  if (!conn_.session_) return kNotUsable;
  // last_command() describes this statement only until the session is released, so it is read
  // before Release.
  Result<std::int64_t> done = conn_.session_->Exec(ctx, sql, {});
  // The server answers COMMIT of a failed transaction with ROLLBACK and no error.
  const bool rolled_back = done && sql == "COMMIT" && conn_.session_->last_command() == "ROLLBACK";
  // Success or not, the transaction is over; a session left inside one is not returned to the
  // pool for reuse (Return checks), so releasing here is always safe.
  conn_.Release();
  if (!done) return done.error();
  if (rolled_back) return Wrap(kRolledBack, "commit");
  return {};
}

Error Tx::Commit(const Context& ctx) { return Finish(ctx, "COMMIT"); }
Error Tx::Rollback(const Context& ctx) { return Finish(ctx, "ROLLBACK"); }

Error Tx::NamedSavepoint(const Context& ctx, std::string_view verb, std::string_view name) {
  // A savepoint name cannot be bound as a $1 parameter, so it is quoted into the text. A refused
  // name returns before anything reaches the server.
  Result<std::string> quoted = QuoteIdentifier(name);
  if (!quoted) return Wrap(quoted.error(), "savepoint");
  std::string sql = std::string(verb) + " " + *quoted;
  Result<std::int64_t> done = ExecParams(ctx, sql, {});
  return done ? Error() : done.error();
}

Error Tx::Savepoint(const Context& ctx, std::string_view name) {
  return NamedSavepoint(ctx, "SAVEPOINT", name);
}
Error Tx::RollbackTo(const Context& ctx, std::string_view name) {
  return NamedSavepoint(ctx, "ROLLBACK TO SAVEPOINT", name);
}
Error Tx::Release(const Context& ctx, std::string_view name) {
  return NamedSavepoint(ctx, "RELEASE SAVEPOINT", name);
}

Error Tx::AdvisoryXactLock(const Context& ctx, std::int64_t key) {
  Result<std::int64_t> done = Exec(ctx, "SELECT pg_advisory_xact_lock($1)", key);
  return done ? Error() : Wrap(done.error(), "advisory lock");
}

Result<std::int64_t> Tx::ExecParams(const Context& ctx, std::string_view sql,
                                    std::span<const Param> params) {
  return conn_.ExecParams(ctx, sql, params);
}
Error Tx::ExecScript(const Context& ctx, std::string_view sql) {
  return conn_.ExecScript(ctx, sql);
}

Result<std::int64_t> Tx::ExecPreparedParams(const Context& ctx, std::string_view sql,
                                            std::span<const Param> params) {
  return conn_.ExecPreparedParams(ctx, sql, params);
}
Result<Rows> Tx::QueryPreparedParams(const Context& ctx, std::string_view sql,
                                     std::span<const Param> params) {
  return conn_.QueryPreparedParams(ctx, sql, params);
}
Result<Rows> Tx::QueryParams(const Context& ctx, std::string_view sql,
                             std::span<const Param> params) {
  return conn_.QueryParams(ctx, sql, params);
}
Result<std::int64_t> Tx::QueryEachParams(const Context& ctx, std::string_view sql,
                                         std::span<const Param> params, const RowSink& each) {
  return conn_.QueryEachParams(ctx, sql, params, each);
}
Result<std::int64_t> Tx::CopyIn(const Context& ctx, std::string_view table,
                                const std::vector<std::string_view>& columns,
                                const std::vector<CopyRow>& rows) {
  return conn_.CopyIn(ctx, table, columns, rows);
}
Result<std::int64_t> Tx::CopyIn(const Context& ctx, std::string_view table,
                                const std::vector<std::string_view>& columns,
                                const CopySource& next) {
  return conn_.CopyIn(ctx, table, columns, next);
}
Result<std::int64_t> Tx::CopyOut(const Context& ctx, std::string_view copy_sql,
                                 const CopySink& sink) {
  return conn_.CopyOut(ctx, copy_sql, sink);
}

Error InTx(const Context& ctx, Pool& pool, const TxOptions& options,
           const std::function<Error(Tx&)>& fn) {
  Result<Tx> tx = pool.Begin(ctx, options);
  if (!tx) return tx.error();
  if (Error err = fn(*tx)) {
    // The rollback's own result is ignored so that the caller sees why fn failed.
    tx->Rollback(ctx);
    return err;
  }
  // If fn swallows a failed statement's error and returns success, the server answers this COMMIT
  // with ROLLBACK, and the caller gets kRolledBack rather than success.
  return tx->Commit(ctx);
}

// fn may run several times, so effects it has outside the database are repeated; the database work
// of a failed attempt is rolled back.
Error RetrySerializable(const Context& ctx, Pool& pool, const std::function<Error(Tx&)>& fn,
                        int max_attempts) {
  TxOptions options;
  options.isolation = Isolation::kSerializable;
  std::minstd_rand jitter(std::random_device{}());
  auto backoff = kFirstBackoff;
  Error err;
  for (int attempt = 1; attempt <= std::max(max_attempts, 1); ++attempt) {
    err = InTx(ctx, pool, options, fn);
    // The last attempt returns here at once, without a useless wait.
    if (!err || !IsRetryable(err) || attempt == max_attempts) return err;
    // Jitter keeps two conflicting callers from colliding again in lock step.
    auto wait = backoff + std::chrono::milliseconds(jitter() % (backoff.count() + 1));
    if (ctx.WaitFor(wait)) return Wrap(ctx.Err(), "retry transaction");
    // With five attempts, the waits before jitter are 5, 10, 20 and 40 ms; jitter adds up to as
    // much again, so the first lasts 5 to 10 ms.
    backoff *= 2;
  }
  return err;
}

}  // namespace base::pg
