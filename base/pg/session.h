// The package's private libpq connection and pool state. Only base/pg/*.cc include this; it names
// libpq's types by forward declaration so that libpq-fe.h stays in session.cc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/conn.h"
#include "base/pg/param.h"
#include "base/pg/row.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/time.h"

struct pg_conn;
struct pg_result;

namespace base::pg::internal {

struct ConnectConfig {
  std::string url;
  // Every text that reaches an Error is stripped of these (the raw and percent-decoded forms).
  std::vector<std::string> secrets;
  std::chrono::milliseconds connect_timeout{0};
  std::optional<std::chrono::milliseconds> statement_timeout;
  std::optional<std::chrono::milliseconds> client_connection_check_interval;
  std::string application_name;
};

std::string Redact(std::string_view text, const std::vector<std::string>& secrets);
// The passwords a URL or key=value connection string carries, raw and percent-decoded.
std::vector<std::string> SecretsOf(std::string_view url);

// Checks that libpq can read the connection string, without connecting.
Error CheckConnectionString(const ConnectConfig& config);

// A Session is used by one thread at a time, the one that holds its Conn.
class Session {
 public:
  static Result<std::unique_ptr<Session>> Connect(const Context& ctx,
                                                  std::shared_ptr<const ConnectConfig> config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql,
                            std::span<const Param> params);
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Param> params);
  // Runs sql, which may hold several statements, through the simple query protocol (no
  // parameters); the first failing statement's error stops it.
  Error ExecScript(const Context& ctx, std::string_view sql);
  // As Exec, through a statement the session prepares on first use and keeps (one for each
  // text and list of parameter types), so that later runs skip the server's parse and plan.
  Result<std::int64_t> ExecPrepared(const Context& ctx, std::string_view sql,
                                    std::span<const Param> params);
  // As Query, through the session's prepared statement as ExecPrepared keeps them.
  Result<Rows> QueryPrepared(const Context& ctx, std::string_view sql,
                             std::span<const Param> params);
  Result<std::int64_t> QueryEach(const Context& ctx, std::string_view sql,
                                 std::span<const Param> params, const RowSink& each);
  // sql is a complete COPY … FROM STDIN statement.
  Result<std::int64_t> CopyIn(const Context& ctx, std::string_view sql, const CopySource& next);
  Result<std::int64_t> CopyOut(const Context& ctx, std::string_view sql, const CopySink& sink);

  // Fit to hand out again: connected, outside any transaction, and nothing arrived while idle
  // (a terminated backend leaves its farewell and EOF in the socket).
  bool ReusableIdle();
  // Fit to go back to the pool after a lease.
  bool ReusableAfterLease();
  // The tag of the last command ("COMMIT", "ROLLBACK", …).
  const std::string& last_command() const { return last_command_; }
  int BackendPid() const;

  // Session-scoped advisory locks taken through Conn and not yet released.
  int advisory_locks_held = 0;
  // By the pool's clock: when the session connected, and when it last went back to the pool.
  Time opened_at;
  Time idle_since;
  // The thread that leased it, while it is leased.
  std::thread::id holder;

 private:
  struct Op;
  Session(std::shared_ptr<const ConnectConfig> config, int wake_fd);
  Error ConnectLoop(const Context& ctx);
  Result<std::shared_ptr<pg_result>> Run(const Context& ctx, std::string_view stage,
                                         std::string_view sql, std::span<const Param> params);
  // sql through the session's prepared statement for it, prepared first when there is none.
  Result<std::shared_ptr<pg_result>> RunPrepared(const Context& ctx, std::string_view stage,
                                                 std::string_view sql,
                                                 std::span<const Param> params);
  // With prepared, runs that statement of the session instead of the text sql.
  Error Send(const Context& ctx, std::string_view stage, std::string_view sql,
             std::span<const Param> params, const std::string* prepared = nullptr);
  // The results of the statement sent under op: the first error, else the last result.
  Result<std::shared_ptr<pg_result>> Collect(Op& op);
  Error WaitReadable(Op& op);
  Error WaitIdle(Op& op);
  Error ConnectionError(std::string_view stage);
  // Asks the server to stop op's statement, once more when called again; WaitReadable then
  // bounds the server's silence by a grace period.
  void Cancel(Op& op);
  Error Finish(Op& op, Error err);

  std::shared_ptr<const ConnectConfig> config_;
  pg_conn* conn_ = nullptr;
  int wake_fd_ = -1;
  bool broken_ = false;
  std::string last_command_;
  // ExecPrepared's statements by text and parameter types, and the number that names the next.
  std::unordered_map<std::string, std::string> prepared_;
  int next_prepared_ = 0;
};

// One lane of a share (Pool::Lane): the turns of one kind of read that wait, oldest first, and
// where the lane stands in the share's round. Guarded by the pool's mu.
struct ShareLane {
  std::size_t index = 0;
  std::deque<std::uint64_t> waiting;
};

// A share of a pool (Pool::Share): how many of its connections the share leases at most, how
// many it leases now, and its lanes, which take turns. Guarded by the pool's mu.
struct ShareState {
  int limit = 0;
  int leased = 0;
  // The most turns that may wait in one lane.
  int max_waiting = 0;
  std::uint64_t next_ticket = 0;
  // Only ever grows, so that a lane's index stays its place; lanes are made once, at start-up.
  std::vector<std::shared_ptr<ShareLane>> lanes;
  // Where the round resumes: the lane after the one that took the last turn.
  std::size_t next_lane = 0;

  // The lane whose oldest turn comes next: the first that has one, from next_lane on round the
  // lanes; null when none waits.
  const ShareLane* NextLane() const;
  // Takes the next turn for lane, which NextLane chose.
  void Take(ShareLane& lane);
  int Waiting() const;
};

struct PoolState {
  // Set when the pool opens and constant afterwards, as check_leases is.
  std::shared_ptr<const ConnectConfig> config;
  int max_conns = 0;
  int min_conns = 0;
  std::chrono::milliseconds acquire_timeout{0};
  std::optional<std::chrono::nanoseconds> max_conn_lifetime;
  std::optional<std::chrono::nanoseconds> max_conn_idle_time;
  std::optional<std::chrono::nanoseconds> health_check_period;
  Clock clock;

  // Guarded by mu, which cv waits on.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Session>> idle;
  int open = 0;
  bool closed = false;
  // Wakes the turns of every share of the pool: when one ends, and on Close.
  std::condition_variable share_cv;
  // Whether a thread that holds a lease and asks for another stops the program (the test build).
  bool check_leases = false;
  // With mu held: the leases each thread holds, counted while check_leases.
  std::vector<std::pair<std::thread::id, int>> leases;

  // With mu held: records session as leased by the calling thread.
  void Lease(Session& session);
  // With mu held: whether the calling thread holds a lease.
  bool HoldsLease() const;

  ~PoolState();
  // Takes back a leased session: to the idle list when reusable and within its lifetime, closed
  // otherwise.
  void Return(std::unique_ptr<Session> session);
  // With mu held: takes off the idle list the sessions past their lifetime, and those idle past
  // max_conn_idle_time while more than min_conns are open, for the caller to close after
  // unlocking.
  std::vector<std::unique_ptr<Session>> TakeStale(Time now);
  // Whether session is past max_conn_lifetime at now.
  bool Expired(const Session& session, Time now) const;
  // Gives back a turn of share, taken by Pool::Acquire through a share.
  void EndTurn(ShareState& share);
};

}  // namespace base::pg::internal
