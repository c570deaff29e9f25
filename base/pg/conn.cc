/*
 * Implements a leased connection as a thin layer over a Session, which does the actual talking to
 * the server. The statement calls first check that the lease still has a session, since a
 * moved-from or released Conn has none, and then forward to it. COPY statements are put together
 * here from checked names, and advisory locks are counted on the session as they are taken and
 * given up. Destruction, move assignment and an explicit Release all end in Release, which hands
 * the session back to the pool.
 */
#include "base/pg/conn.h"

#include "base/pg/error.h"
#include "base/pg/identifier.h"
#include "base/pg/session.h"

namespace base::pg {

Conn::Conn() noexcept = default;
Conn::Conn(Conn&& other) noexcept = default;

// The lease held so far goes back first, or its turn would never be ended. The self check matters
// because Release would otherwise give away the very session being assigned.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    session_ = std::move(other.session_);
    share_ = std::move(other.share_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

// A null share means the lease came without a turn, so Release has none to end.
Conn::Conn(std::shared_ptr<internal::PoolState> pool, std::unique_ptr<internal::Session> session,
           std::shared_ptr<internal::ShareState> share)
    : pool_(std::move(pool)), session_(std::move(session)), share_(std::move(share)) {}

// Clears all three pointers at the end, so a second call, or the destructor after an explicit
// Release, does nothing.
void Conn::Release() noexcept {
  if (pool_) pool_->Return(std::move(session_));
  // After the connection is back, so that the next turn finds it idle.
  if (pool_ && share_) pool_->EndTurn(*share_);
  session_.reset();
  share_.reset();
  pool_.reset();
}

int Conn::BackendPid() const noexcept { return session_ ? session_->BackendPid() : 0; }

Result<std::int64_t> Conn::ExecParams(const Context& ctx, std::string_view sql,
                                      std::span<const Param> params) {
  if (!session_) return Fail(kNotUsable);
  return session_->Exec(ctx, sql, params);
}

Error Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (!session_) return kNotUsable;
  return session_->ExecScript(ctx, sql);
}

Result<std::int64_t> Conn::ExecPreparedParams(const Context& ctx, std::string_view sql,
                                              std::span<const Param> params) {
  if (!session_) return Fail(kNotUsable);
  return session_->ExecPrepared(ctx, sql, params);
}

Result<Rows> Conn::QueryPreparedParams(const Context& ctx, std::string_view sql,
                                       std::span<const Param> params) {
  if (!session_) return Fail(kNotUsable);
  return session_->QueryPrepared(ctx, sql, params);
}

Result<Rows> Conn::QueryParams(const Context& ctx, std::string_view sql,
                               std::span<const Param> params) {
  if (!session_) return Fail(kNotUsable);
  return session_->Query(ctx, sql, params);
}

Result<std::int64_t> Conn::QueryEachParams(const Context& ctx, std::string_view sql,
                                           std::span<const Param> params, const RowSink& each) {
  if (!session_) return Fail(kNotUsable);
  return session_->QueryEach(ctx, sql, params, each);
}

// Names cannot be bound as parameters in COPY, so they are quoted into the text, and one bad name
// fails the call before anything is sent. With no columns the list is left out, which PostgreSQL
// reads as all columns in table order. Columns a and b give a list of the two quoted names,
// separated by a comma.
Result<std::int64_t> Conn::CopyIn(const Context& ctx, std::string_view table,
                                  const std::vector<std::string_view>& columns,
                                  const CopySource& next) {
  if (!session_) return Fail(kNotUsable);
  Result<std::string> quoted_table = QuoteIdentifier(table, /*allow_schema=*/true);
  if (!quoted_table) return Fail(Wrap(quoted_table.error(), "copy in: table"));
  std::string sql = "COPY " + *quoted_table;
  if (!columns.empty()) {
    sql += " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Result<std::string> col = QuoteIdentifier(columns[i]);
      if (!col) return Fail(Wrap(col.error(), "copy in: column"));
      sql += (i ? ", " : "") + *col;
    }
    sql += ")";
  }
  sql += " FROM STDIN";
  return session_->CopyIn(ctx, sql, next);
}

// Wraps the vector in a source that copies out one row per call and returns false past the last.
// The lambda holds i and rows by reference, which works because both outlive the inner call.
Result<std::int64_t> Conn::CopyIn(const Context& ctx, std::string_view table,
                                  const std::vector<std::string_view>& columns,
                                  const std::vector<CopyRow>& rows) {
  std::size_t i = 0;
  return CopyIn(ctx, table, columns, [&](CopyRow& row) {
    if (i >= rows.size()) return false;
    row = rows[i++];
    return true;
  });
}

Result<std::int64_t> Conn::CopyOut(const Context& ctx, std::string_view copy_sql,
                                   const CopySink& sink) {
  if (!session_) return Fail(kNotUsable);
  return session_->CopyOut(ctx, copy_sql, sink);
}

// Shared by the four blocking lock and unlock calls. held_delta is 1 or -1; its sign also decides
// whether the answer is read, as the lock functions return void and only the unlock functions a
// boolean.
Error Conn::LockCall(const Context& ctx, std::string_view sql, std::int64_t key, int held_delta) {
  if (!session_) return kNotUsable;
  const Param params[] = {Param(key)};
  Result<Rows> rows = session_->Query(ctx, sql, params);
  if (!rows) return Wrap(rows.error(), "advisory lock");
  // The unlock functions answer false when this session did not hold the lock.
  if (held_delta < 0) {
    Result<bool> released = (*rows)[0].Get<bool>(0);
    if (!released) return Wrap(released.error(), "advisory unlock");
    if (!*released) return Error("advisory unlock: lock not held");
  }
  // Reached only on success, so a failed wait or a refused unlock leaves the count alone.
  // PostgreSQL stacks session locks: taking one key twice counts 2 and needs two unlocks.
  session_->advisory_locks_held += held_delta;
  return {};
}

Error Conn::AdvisoryLock(const Context& ctx, std::int64_t key) {
  return LockCall(ctx, "SELECT pg_advisory_lock($1)", key, 1);
}

Error Conn::AdvisoryLockShared(const Context& ctx, std::int64_t key) {
  return LockCall(ctx, "SELECT pg_advisory_lock_shared($1)", key, 1);
}

Error Conn::AdvisoryUnlock(const Context& ctx, std::int64_t key) {
  return LockCall(ctx, "SELECT pg_advisory_unlock($1)", key, -1);
}

Error Conn::AdvisoryUnlockShared(const Context& ctx, std::int64_t key) {
  return LockCall(ctx, "SELECT pg_advisory_unlock_shared($1)", key, -1);
}

// Does not go through LockCall because false is an ordinary answer here: it is returned as a
// value, and only true raises the count that a later AdvisoryUnlock lowers.
Result<bool> Conn::TryAdvisoryLock(const Context& ctx, std::int64_t key) {
  Result<Row> row = QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", key);
  if (!row) return Fail(Wrap(row.error(), "advisory lock"));
  Result<bool> taken = row->Get<bool>(0);
  if (taken && *taken) ++session_->advisory_locks_held;
  return taken;
}

}  // namespace base::pg
