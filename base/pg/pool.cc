#include "base/pg/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include "base/context/long_wait.h"
#include "base/pg/error.h"
#include "base/pg/pool_url.h"
#include "base/pg/session.h"

namespace base::pg {

namespace {

Error CheckOptions(const PoolOptions& options) {
  if (options.max_conns < 1) return Error("max_conns must be at least 1");
  if (options.min_conns < 0 || options.min_conns > options.max_conns) {
    return Error("min_conns must be between 0 and max_conns");
  }
  for (const auto& span :
       {options.max_conn_lifetime, options.max_conn_idle_time, options.health_check_period}) {
    if (span && span->count() <= 0) {
      return Error(
          "max_conn_lifetime, max_conn_idle_time and health_check_period must be positive");
    }
  }
  return {};
}

// Whether an idle session may be handed out: nothing arrived while it was idle, and it answers a
// round trip when it has been idle longer than the health-check period.
bool Healthy(const Context& ctx, const internal::PoolState& s, internal::Session& session) {
  if (!session.ReusableIdle()) return false;
  if (!s.health_check_period || s.clock() - session.idle_since <= *s.health_check_period) {
    return true;
  }
  // A peer that vanished without closing (a dropped network path, a failed-over server) leaves
  // nothing in the socket to notice; only a round trip tells.
  return session.Exec(ctx, "SELECT 1", {}).has_value();
}

#ifdef VARNESTRA_PG_CHECK_LEASES
constexpr bool kCheckLeases = true;
#else
constexpr bool kCheckLeases = false;
#endif

thread_local int several_leases_allowed = 0;

// A thread that holds a connection and waits for another holds what others wait for: with the
// pool full of such threads each waits for the rest, until their time-outs fail them all. The
// test build stops at the first such call, so that every test that takes the path shows where.
[[noreturn]] void NestedLease() {
  std::fputs(
      "base::pg: a thread that holds a connection of this pool asked it for another; run the "
      "statement on the connection or transaction it holds\n",
      stderr);
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_print_stack_trace();
#endif
  std::abort();
}

}  // namespace

Result<Pool> Pool::Open(const Context& ctx, std::string_view url, PoolOptions options) {
  auto config = std::make_shared<internal::ConnectConfig>();
  config->secrets = internal::SecretsOf(url);
  Result<std::string> conninfo = internal::TakePoolKeys(url, options);
  if (!conninfo) {
    return Fail(
        Wrap(Error(internal::Redact(conninfo.error().Message(), config->secrets)), "open pool"));
  }
  if (Error err = CheckOptions(options)) return Fail(Wrap(err, "open pool"));
  config->url = std::move(*conninfo);
  config->connect_timeout = options.connect_timeout;
  config->statement_timeout = options.statement_timeout;
  config->client_connection_check_interval = options.client_connection_check_interval;
  config->application_name = options.application_name;
  auto state = std::make_shared<internal::PoolState>();
  state->config = std::move(config);
  state->max_conns = options.max_conns;
  state->min_conns = options.min_conns;
  state->acquire_timeout = options.acquire_timeout;
  state->max_conn_lifetime = options.max_conn_lifetime;
  state->max_conn_idle_time = options.max_conn_idle_time;
  state->health_check_period = options.health_check_period;
  state->clock = options.clock ? options.clock : timeutil::SystemClock();
  if (!options.connect_at_open) {
    if (Error err = internal::CheckConnectionString(*state->config)) return Fail(err);
    state->check_leases = kCheckLeases;
    return Pool(std::move(state));
  }
  Pool pool(std::move(state));
  std::vector<Conn> first;
  for (int i = 0; i < std::max(1, options.min_conns); ++i) {
    Result<Conn> conn = pool.Acquire(ctx);
    if (!conn) return Fail(conn.error());
    first.push_back(std::move(*conn));
  }
  first.clear();
  pool.state_->check_leases = kCheckLeases;
  return pool;
}

Pool Pool::Share(int leases, int max_waiting) const {
  auto share = std::make_shared<internal::ShareState>();
  share->limit = std::max(1, leases);
  share->max_waiting = std::max(1, max_waiting);
  auto lane = std::make_shared<internal::ShareLane>();
  share->lanes.push_back(lane);
  return Pool(state_, std::move(share), std::move(lane));
}

Pool Pool::Lane() const {
  // A pool never opened has no lanes to keep apart: every call through it fails alike.
  if (!state_ || !share_) return *this;
  auto lane = std::make_shared<internal::ShareLane>();
  {
    std::lock_guard lock(state_->mu);
    lane->index = share_->lanes.size();
    share_->lanes.push_back(lane);
  }
  return Pool(state_, share_, std::move(lane));
}

int Pool::max_conns() const { return state_ ? state_->max_conns : 0; }

Error Pool::TakeTurn(const Context& ctx) {
  internal::PoolState& s = *state_;
  internal::ShareState& share = *share_;
  internal::ShareLane& lane = *lane_;
  // As in AcquireFromPool: the wake is registered without the lock, and ctx is asked only after
  // it is released.
  std::optional<Context::Registration> wake;
  // A turn may come only after others' long reads, while the rest of the pool serves on: whoever
  // runs this thread may give its other work another one meanwhile.
  std::optional<LongWait> waiting_long;
  auto ended = std::make_shared<bool>(false);  // with s.mu
  bool ctx_ended = false;
  {
    std::unique_lock lock(s.mu);
    if (s.closed) return kPoolClosed;
    // A newcomer to a full lane would wait behind all of it: refused now, its thread goes back
    // to the requests that need no turn.
    if (std::cmp_greater_equal(lane.waiting.size(), share.max_waiting)) return kShareQueueFull;
    const std::uint64_t ticket = share.next_ticket++;
    lane.waiting.push_back(ticket);
    for (;;) {
      const std::optional<Context::Clock::time_point> ctx_deadline = ctx.Deadline();
      const bool gone =
          s.closed || *ended || (ctx_deadline && std::chrono::steady_clock::now() >= *ctx_deadline);
      if (!gone && share.leased < share.limit && share.NextLane() == &lane &&
          lane.waiting.front() == ticket) {
        share.Take(lane);
        // The next lane in the round may fit as well.
        s.share_cv.notify_all();
        return {};
      }
      if (gone) {
        lane.waiting.erase(std::find(lane.waiting.begin(), lane.waiting.end(), ticket));
        // The turn behind, or another lane, may now be next.
        s.share_cv.notify_all();
        if (s.closed) return kPoolClosed;
        ctx_ended = true;
        break;
      }
      if (!wake) {
        lock.unlock();
        wake.emplace(ctx.AfterDone([keep = state_, ended] {
          {
            std::lock_guard relock(keep->mu);
            *ended = true;
          }
          keep->share_cv.notify_all();
        }));
        waiting_long.emplace();
        lock.lock();
        continue;
      }
      if (ctx_deadline) {
        s.share_cv.wait_until(lock, *ctx_deadline);
      } else {
        s.share_cv.wait(lock);
      }
    }
  }
  return ctx_ended ? Wrap(ctx.Err(), "acquire connection") : Error();
}

Result<Conn> Pool::Acquire(const Context& ctx) {
  if (!state_) return Fail(kPoolClosed);
  if (state_->check_leases && several_leases_allowed == 0) {
    std::lock_guard lock(state_->mu);
    if (state_->HoldsLease()) NestedLease();
  }
  if (!share_) return AcquireFromPool(ctx);
  if (Error err = TakeTurn(ctx)) return Fail(err);
  Result<Conn> conn = AcquireFromPool(ctx);
  if (!conn) {
    state_->EndTurn(*share_);
    return conn;
  }
  conn->share_ = share_;
  return conn;
}

Result<Conn> Pool::AcquireFromPool(const Context& ctx) {
  internal::PoolState& s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + s.acquire_timeout;
  // Wakes the wait below when ctx ends. Registered only before a first wait, and never with
  // the lock held: the callback takes the lock, and runs at once when ctx is already done. ctx
  // is never asked with the lock held either: whoever first sees its deadline pass runs its
  // callbacks, this one among them, which would then wait for the lock its own thread holds.
  // Under the lock, the callback's flag and the deadline's time tell instead.
  std::optional<Context::Registration> wake;
  auto ended = std::make_shared<bool>(false);  // with s.mu
  for (;;) {
    if (ctx.Done()) return Fail(Wrap(ctx.Err(), "acquire connection"));
    // Declared before the lock, so that stale connections are closed after it is released.
    std::vector<std::unique_ptr<internal::Session>> stale;
    std::unique_ptr<internal::Session> candidate;
    bool may_open = false;
    bool ctx_ended = false;
    {
      std::unique_lock lock(s.mu);
      for (;;) {
        if (s.closed) return Fail(kPoolClosed);
        const auto now = std::chrono::steady_clock::now();
        const std::optional<Context::Clock::time_point> ctx_deadline = ctx.Deadline();
        if (*ended || (ctx_deadline && now >= *ctx_deadline)) {
          ctx_ended = true;
          break;
        }
        if (!s.idle.empty()) {
          for (auto& old : s.TakeStale(s.clock())) stale.push_back(std::move(old));
          if (!stale.empty()) s.cv.notify_all();
        }
        if (!s.idle.empty()) {
          candidate = std::move(s.idle.back());
          s.idle.pop_back();
          break;
        }
        if (s.open < s.max_conns) {
          ++s.open;
          may_open = true;
          break;
        }
        auto until = deadline;
        if (ctx_deadline && *ctx_deadline < until) until = *ctx_deadline;
        if (now >= deadline) return Fail(kPoolTimeout);
        if (!wake) {
          lock.unlock();
          wake.emplace(ctx.AfterDone([keep = state_, ended] {
            std::lock_guard relock(keep->mu);
            *ended = true;
            keep->cv.notify_all();
          }));
          lock.lock();
          continue;
        }
        s.cv.wait_until(lock, until);
      }
    }
    if (ctx_ended) return Fail(Wrap(ctx.Err(), "acquire connection"));
    if (candidate) {
      if (Healthy(ctx, s, *candidate)) {
        std::lock_guard lock(s.mu);
        s.Lease(*candidate);
        return Conn(state_, std::move(candidate));
      }
      candidate.reset();
      std::lock_guard lock(s.mu);
      --s.open;
      continue;
    }
    if (may_open) {
      auto session = internal::Session::Connect(ctx, s.config);
      if (session) {
        (*session)->opened_at = s.clock();
        std::lock_guard lock(s.mu);
        s.Lease(**session);
        return Conn(state_, std::move(*session));
      }
      {
        std::lock_guard lock(s.mu);
        --s.open;
      }
      s.cv.notify_one();
      return Fail(session.error());
    }
  }
}

AllowSeveralLeases::AllowSeveralLeases() noexcept { ++several_leases_allowed; }
AllowSeveralLeases::~AllowSeveralLeases() { --several_leases_allowed; }

Error Pool::Ping(const Context& ctx) {
  Result<std::int64_t> done = Exec(ctx, "SELECT 1");
  return done ? Error() : Wrap(done.error(), "ping");
}

Result<Tx> Pool::Begin(const Context& ctx, TxOptions options) {
  Result<Conn> conn = Acquire(ctx);
  if (!conn) return Fail(Wrap(conn.error(), "begin"));
  std::string sql = "BEGIN ISOLATION LEVEL ";
  switch (options.isolation) {
    case Isolation::kReadCommitted:
      sql += "READ COMMITTED";
      break;
    case Isolation::kRepeatableRead:
      sql += "REPEATABLE READ";
      break;
    case Isolation::kSerializable:
      sql += "SERIALIZABLE";
      break;
  }
  if (options.read_only) sql += " READ ONLY";
  Result<std::int64_t> begun = conn->ExecParams(ctx, sql, {});
  if (!begun) return Fail(Wrap(begun.error(), "begin"));
  if (options.one_process) {
    begun = conn->ExecParams(ctx, "SET LOCAL max_parallel_workers_per_gather = 0", {});
    if (!begun) return Fail(Wrap(begun.error(), "begin"));
  }
  return Tx(std::move(*conn));
}

void Pool::Close() {
  if (!state_) return;
  std::vector<std::unique_ptr<internal::Session>> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
    state_->open -= static_cast<int>(idle.size());
  }
  state_->cv.notify_all();
  state_->share_cv.notify_all();
}

Pool::Stats Pool::stats() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  Stats stats{state_->open, static_cast<int>(state_->idle.size())};
  if (share_) {
    stats.share_limit = share_->limit;
    stats.share_leased = share_->leased;
    stats.share_waiting = share_->Waiting();
    stats.lane_waiting = static_cast<int>(lane_->waiting.size());
  }
  return stats;
}

Result<std::int64_t> Pool::ExecParams(const Context& ctx, std::string_view sql,
                                      std::span<const Param> params) {
  Result<Conn> conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->ExecParams(ctx, sql, params);
}

Result<std::int64_t> Pool::ExecPreparedParams(const Context& ctx, std::string_view sql,
                                              std::span<const Param> params) {
  Result<Conn> conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->ExecPreparedParams(ctx, sql, params);
}

Result<Rows> Pool::QueryPreparedParams(const Context& ctx, std::string_view sql,
                                       std::span<const Param> params) {
  Result<Conn> conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryPreparedParams(ctx, sql, params);
}

Result<Rows> Pool::QueryParams(const Context& ctx, std::string_view sql,
                               std::span<const Param> params) {
  Result<Conn> conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryParams(ctx, sql, params);
}

Result<std::int64_t> Pool::CopyIn(const Context& ctx, std::string_view table,
                                  const std::vector<std::string_view>& columns,
                                  const std::vector<CopyRow>& rows) {
  Result<Conn> conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->CopyIn(ctx, table, columns, rows);
}

Result<std::int64_t> Pool::CopyOut(const Context& ctx, std::string_view copy_sql,
                                   const CopySink& sink) {
  Result<Conn> conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->CopyOut(ctx, copy_sql, sink);
}

}  // namespace base::pg
