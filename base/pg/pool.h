// Pool is a bounded set of PostgreSQL connections shared by the whole program. It is a cheap,
// copyable, thread-safe handle; every copy is the same pool. Connections are opened on demand up
// to max_conns; Acquire waits for a free one at most acquire_timeout. Broken connections are
// dropped and replaced rather than reused.
//
// Every connection's session runs with TimeZone=UTC, DateStyle=ISO, bytea_output=hex and
// client_encoding=UTF8 (set through libpq's "options", which replaces any in the URL), so that
// Row decodes the same text whatever the server's defaults. An application_name in the URL wins
// over PoolOptions::application_name: whoever wrote it into the URL meant it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/conn.h"
#include "base/pg/queries.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"

namespace base::pg {

struct PoolOptions {
  int max_conns = 10;
  // Open connects this many at once (at least one, when connect_at_open), and idle connections
  // past max_conn_idle_time are closed only while more than this many are open.
  int min_conns = 0;
  // Unset: no limit. A connection older than max_conn_lifetime is closed when it comes back or
  // before it is handed out; one idle for longer than max_conn_idle_time is closed before it is
  // handed out; one idle for longer than health_check_period is pinged before it is handed out.
  std::optional<std::chrono::nanoseconds> max_conn_lifetime = {};
  std::optional<std::chrono::nanoseconds> max_conn_idle_time = {};
  std::optional<std::chrono::nanoseconds> health_check_period = {};
  // Measures the ages above; null: the system clock.
  Clock clock = {};
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // The server-side statement_timeout of every connection; the server default when unset.
  std::optional<std::chrono::milliseconds> statement_timeout = {};
  // The server-side client_connection_check_interval of every connection: how often a backend
  // busy on a statement looks whether its client is still there, and ends the statement when it
  // is not. Unset: the server default (never).
  std::optional<std::chrono::milliseconds> client_connection_check_interval = {};
  std::string application_name = "varnestra";
  // Open connects once so that a wrong address or password shows at once. Off: Open only checks
  // the connection string and the first use connects, so that callers can tell an unusable
  // setting from an unreachable server (Ping).
  bool connect_at_open = true;
};

class Pool : public Queries<Pool> {
 public:
  // A pool that was never opened: every call fails with kPoolClosed.
  Pool() = default;

  // url is "postgresql://user:pass@host:port/db?sslmode=…" (or postgres://, or a libpq
  // key=value string, which goes to libpq unchanged). One connection is opened at once, so a
  // wrong address or password shows here.
  //
  // A URL's query may set the pool as pgx's pgxpool reads it: pool_max_conns, pool_min_conns
  // (integers), pool_max_conn_lifetime, pool_max_conn_idle_time, pool_health_check_period (Go
  // durations such as "1h30m", "45s", "500ms"). They override options (a min_conns above the
  // program's max_conns is lowered to it), and libpq never sees them; a value that does not read
  // is an error naming its key.
  static Result<Pool> Open(const Context& ctx, std::string_view url, PoolOptions options = {});

  // A handle on this pool through which at most `leases` connections are leased at once, by all
  // its copies and lanes together: for reads whose work grows with the data, so that a few of
  // them never hold every connection while short statements wait. An Acquire beyond the share
  // waits its turn for as long as ctx allows and until Close; once its turn has come, it waits
  // for a connection as any Acquire does. Every other handle of the pool leases as before.
  // leases is at least 1.
  //
  // The turns are handed round the share's lanes (Lane) that have one waiting, a turn each, and
  // within a lane in the order of arrival: a quick kind of read never waits behind a queue of a
  // slow kind. The handle returned is a lane itself. A lane holds at most max_waiting turns that
  // wait (at least 1); an Acquire beyond them fails at once with kShareQueueFull, so that reads
  // that cannot be served soon give their threads back rather than hold them without bound.
  Pool Share(int leases, int max_waiting = 64) const;
  // Of a share's handle: a handle of the same share whose Acquires wait their turns in a lane of
  // their own. A lane lasts as long as its share: make one for each kind of read, once. Of any
  // other handle: a copy of it.
  Pool Lane() const;
  // The most connections the pool opens at once.
  int max_conns() const;

  // Runs a trivial statement on a pooled connection.
  Error Ping(const Context& ctx);
  // A free connection, a new one when below max_conns, or the next one returned within
  // acquire_timeout; kPoolTimeout (a kUnavailable) after that, kPoolClosed after Close, which
  // also ends the waits under way, and ctx's error as soon as ctx ends.
  Result<Conn> Acquire(const Context& ctx);
  Result<Tx> Begin(const Context& ctx, TxOptions options = {});
  // Closes idle connections now and leased ones when they return; later Acquires fail.
  void Close();

  struct Stats {
    int open = 0;  // leased and idle
    int idle = 0;
    // Of a share's handle: the connections it may lease at once, those leased now, and the
    // Acquires that wait their turn, in all lanes and in this handle's lane.
    int share_limit = 0;
    int share_leased = 0;
    int share_waiting = 0;
    int lane_waiting = 0;
  };
  Stats stats() const;

  // One-shot statements on a connection leased for the call.
  Result<std::int64_t> ExecParams(const Context& ctx, std::string_view sql,
                                  std::span<const Param> params);
  Result<std::int64_t> ExecPreparedParams(const Context& ctx, std::string_view sql,
                                          std::span<const Param> params);
  Result<Rows> QueryPreparedParams(const Context& ctx, std::string_view sql,
                                   std::span<const Param> params);
  Result<Rows> QueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params);
  Result<std::int64_t> CopyIn(const Context& ctx, std::string_view table,
                              const std::vector<std::string_view>& columns,
                              const std::vector<CopyRow>& rows);
  Result<std::int64_t> CopyOut(const Context& ctx, std::string_view copy_sql, const CopySink& sink);

 private:
  explicit Pool(std::shared_ptr<internal::PoolState> state,
                std::shared_ptr<internal::ShareState> share = nullptr,
                std::shared_ptr<internal::ShareLane> lane = nullptr)
      : state_(std::move(state)), share_(std::move(share)), lane_(std::move(lane)) {}
  // Waits for a turn of share_ in lane_.
  Error TakeTurn(const Context& ctx);
  Result<Conn> AcquireFromPool(const Context& ctx);

  std::shared_ptr<internal::PoolState> state_;
  std::shared_ptr<internal::ShareState> share_;  // null: the whole pool
  std::shared_ptr<internal::ShareLane> lane_;    // set with share_
};

// The test build stops the program when a thread that holds a connection of a pool asks the same
// pool for another: with the pool full of such threads, each would wait for the others until the
// time-out fails them all. A test whose one thread plays two clients on purpose (it fills a pool,
// or holds a lock in a transaction and watches on the pool for the code under test to wait for
// it) keeps one of these for as long. Production code never needs one.
class AllowSeveralLeases {
 public:
  AllowSeveralLeases() noexcept;
  ~AllowSeveralLeases();
  AllowSeveralLeases(const AllowSeveralLeases&) = delete;
  AllowSeveralLeases& operator=(const AllowSeveralLeases&) = delete;
};

}  // namespace base::pg
