#include "base/pg/session.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <utility>

#include "base/pg/copy_text.h"
#include "base/pg/error.h"
#include "base/strings/strings.h"

namespace base::pg::internal {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a server may stay silent after a cancel before it is asked again or, once the
// caller's context has ended, the connection is given up.
constexpr std::chrono::seconds kCancelGrace{5};
// COPY data is sent in chunks of about this size.
constexpr std::size_t kCopyChunk = 64 * 1024;

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its messages with a newline, sometimes after a space.
constexpr std::string_view kMessageEnd = "\n \r";

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

Error ResultError(std::string_view stage, const PGresult* r,
                  const std::vector<std::string>& secrets) {
  PgError e;
  e.sqlstate = Field(r, PG_DIAG_SQLSTATE);
  e.message = Redact(Field(r, PG_DIAG_MESSAGE_PRIMARY), secrets);
  if (e.message.empty())
    e.message = Redact(strings::TrimRight(PQresultErrorMessage(r), kMessageEnd), secrets);
  e.detail = Redact(Field(r, PG_DIAG_MESSAGE_DETAIL), secrets);
  e.hint = Redact(Field(r, PG_DIAG_MESSAGE_HINT), secrets);
  e.constraint = Field(r, PG_DIAG_CONSTRAINT_NAME);
  e.table = Field(r, PG_DIAG_TABLE_NAME);
  e.column = Field(r, PG_DIAG_COLUMN_NAME);
  e.schema = Field(r, PG_DIAG_SCHEMA_NAME);
  std::string text = std::string(stage) + ": " + e.message;
  if (!e.sqlstate.empty()) text += " (SQLSTATE " + e.sqlstate + ")";
  return WithDetail(std::move(text), std::move(e));
}

void Wake(int fd) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void Drain(int fd) noexcept {
  std::uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

// Milliseconds until t for poll(), rounded up so that poll never returns just before it.
int MillisUntil(SteadyClock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  if (left < 0) return 0;
  if (left > 1'000'000) return 1'000'000;
  return static_cast<int>(left);
}

std::int64_t CommandRows(const PGresult* r) {
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(r));
  std::int64_t n = 0;
  if (tuples && *tuples)
    std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), n);
  return n;
}

// The rows of a query's result, its texts copied out of libpq's.
Rows RowsOf(const PGresult* r) {
  const int ncols = PQnfields(r);
  auto columns = std::make_shared<std::vector<std::string>>();
  for (int c = 0; c < ncols; ++c) columns->emplace_back(PQfname(r, c));
  std::vector<Row> rows;
  const int nrows = PQntuples(r);
  rows.reserve(nrows);
  for (int i = 0; i < nrows; ++i) {
    Row::Values values;
    values.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(r, i, c)) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
      }
    }
    rows.emplace_back(columns, std::move(values));
  }
  return Rows(std::move(columns), std::move(rows));
}

}  // namespace

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t pos = out.find(secret); pos != std::string::npos;
         pos = out.find(secret, pos + 5)) {
      out.replace(pos, secret.size(), "xxxxx");
    }
  }
  return out;
}

// One statement's wait state: the context's wake-up registration and whether a cancel request
// has gone out.
struct Session::Op {
  Op(const Context& c, std::string_view s, int fd) : ctx(c), stage(s), wake_fd(fd) {
    reg.emplace(ctx.AfterDone([this] {
      woken = true;
      Wake(wake_fd);
    }));
  }
  ~Op() {
    // Once unregistered the callback has run or never will; only a wake it wrote is left to read.
    reg.reset();
    if (woken) Drain(wake_fd);
  }
  const Context& ctx;
  std::string_view stage;
  int wake_fd;
  std::atomic<bool> woken{false};
  std::optional<Context::Registration> reg;
  bool cancel_sent = false;
};

Error CheckConnectionString(const ConnectConfig& config) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(config.url.c_str(), &err);
  if (options != nullptr) {
    PQconninfoFree(options);
    return {};
  }
  std::string text = err ? Redact(err, config.secrets) : "out of memory";
  if (err) PQfreemem(err);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Error("invalid connection string: " + text);
}

Session::Session(std::shared_ptr<const ConnectConfig> config, int wake_fd)
    : config_(std::move(config)), wake_fd_(wake_fd) {}

Session::~Session() {
  if (conn_) PQfinish(conn_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

Result<std::unique_ptr<Session>> Session::Connect(const Context& ctx,
                                                  std::shared_ptr<const ConnectConfig> config) {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail("connect to database: eventfd failed");
  std::unique_ptr<Session> s(new Session(std::move(config), fd));
  if (Error err = s->ConnectLoop(ctx)) return Fail(err);
  return s;
}

Error Session::ConnectLoop(const Context& ctx) {
  constexpr std::string_view kStage = "connect to database";
  if (Error err = ctx.Err()) return Wrap(err, std::string(kStage));
  // Row decoding expects ISO timestamps in UTC; the session's settings make that so whatever
  // the server's defaults are.
  std::string options =
      "-c TimeZone=UTC -c DateStyle=ISO,MDY -c IntervalStyle=postgres -c bytea_output=hex";
  if (config_->statement_timeout) {
    options += " -c statement_timeout=" + std::to_string(config_->statement_timeout->count());
  }
  if (config_->client_connection_check_interval) {
    options += " -c client_connection_check_interval=" +
               std::to_string(config_->client_connection_check_interval->count());
  }
  // libpq keeps the last value of a key, and the URL (expanded from dbname) counts where it
  // stands: an application_name in it replaces ours, our session settings replace its.
  const char* keys[] = {"application_name", "dbname", "options", "client_encoding", nullptr};
  const char* values[] = {config_->application_name.c_str(), config_->url.c_str(), options.c_str(),
                          "UTF8", nullptr};
  conn_ = PQconnectStartParams(keys, values, 1);
  if (!conn_) return Error(std::string(kStage) + ": out of memory");
  if (PQstatus(conn_) == CONNECTION_BAD) return ConnectionError(kStage);
  // libpq prints notices to stderr by default; the process log is ours to write.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);

  Op op(ctx, kStage, wake_fd_);
  const auto deadline = SteadyClock::now() + config_->connect_timeout;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return ConnectionError(kStage);
    if (ctx.Done()) {
      broken_ = true;
      return Wrap(ctx.Err(), std::string(kStage));
    }
    if (SteadyClock::now() >= deadline) {
      broken_ = true;
      return Error(std::string(kStage) + ": timed out after " +
                   std::to_string(config_->connect_timeout.count()) + "ms");
    }
    pollfd fds[2] = {
        {PQsocket(conn_), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
        {wake_fd_, POLLIN, 0}};
    auto until = deadline;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    int rc = poll(fds, 2, MillisUntil(until));
    if (rc < 0 && errno != EINTR) {
      broken_ = true;
      return Error(std::string(kStage) + ": poll failed");
    }
    if (rc > 0 && fds[0].revents != 0) st = PQconnectPoll(conn_);
  }
  return {};
}

Error Session::ConnectionError(std::string_view stage) {
  broken_ = broken_ || !conn_ || PQstatus(conn_) != CONNECTION_OK;
  std::string msg =
      conn_ ? std::string(strings::TrimRight(PQerrorMessage(conn_), kMessageEnd)) : "";
  if (msg.empty()) msg = "connection lost";
  return Error(std::string(stage) + ": " + Redact(msg, config_->secrets));
}

Error Session::Send(const Context& ctx, std::string_view stage, std::string_view sql,
                    std::span<const Param> params, const std::string* prepared) {
  if (broken_ || !conn_) return Wrap(kNotUsable, std::string(stage));
  if (Error err = ctx.Err()) return Wrap(err, std::string(stage));
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& p : params) {
    types.push_back(p.type_oid());
    values.push_back(p.value() ? p.value()->data() : nullptr);
    lengths.push_back(p.value() ? static_cast<int>(p.value()->size()) : 0);
    formats.push_back(p.binary() ? 1 : 0);
  }
  if (prepared != nullptr) {
    if (!PQsendQueryPrepared(conn_, prepared->c_str(), static_cast<int>(params.size()),
                             values.data(), lengths.data(), formats.data(), 0)) {
      return ConnectionError(stage);
    }
    return {};
  }
  std::string text(sql);
  if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                         values.data(), lengths.data(), formats.data(), 0)) {
    return ConnectionError(stage);
  }
  return {};
}

// After a cancel the server may take its time: rows already on their way come first, and a
// statement that spilled to disk removes its files before the server is ready again. What is
// bounded is the server's silence while we wait, not the whole wait. A grace in silence gives
// the connection up only once the caller's context has ended. While it runs (the caller's own
// sink asked to stop), the cancel goes out once more, in case the first came before the
// statement had begun on the server, and the wait goes on as it would for any statement under
// that context: a server slow to honour a cancel must not leave the connection unusable.
Error Session::WaitReadable(Op& op) {
  auto quiet_until = SteadyClock::now() + kCancelGrace;
  for (;;) {
    int timeout = -1;
    if (!op.cancel_sent) {
      if (op.ctx.Done()) {
        // PQcancel opens a second connection and blocks briefly; it must not run in the
        // context's callback, so the callback only wakes this loop.
        Cancel(op);
        quiet_until = SteadyClock::now() + kCancelGrace;
        continue;
      }
      if (auto d = op.ctx.Deadline()) timeout = MillisUntil(*d);
    } else {
      if (SteadyClock::now() >= quiet_until) {
        if (op.ctx.Done()) {
          broken_ = true;
          return Error(std::string(op.stage) + ": server did not stop the cancelled statement");
        }
        Cancel(op);
        quiet_until = SteadyClock::now() + kCancelGrace;
        continue;
      }
      timeout = MillisUntil(quiet_until);
    }
    pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = poll(fds, op.cancel_sent ? 1 : 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return Error(std::string(op.stage) + ": poll failed");
    }
    if (rc > 0 && fds[0].revents != 0) return {};
  }
}

Error Session::WaitIdle(Op& op) {
  while (PQisBusy(conn_)) {
    if (Error err = WaitReadable(op)) return err;
    if (!PQconsumeInput(conn_)) return ConnectionError(op.stage);
  }
  return {};
}

Error Session::Finish(Op& op, Error err) {
  if (conn_ && PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (!err || !op.cancel_sent || !op.ctx.Done()) return err;
  std::string_view state = SqlState(err);
  if (!state.empty() && state != "57014") return err;
  return Wrap(op.ctx.Err(), std::string(op.stage));
}

Result<std::shared_ptr<pg_result>> Session::Run(const Context& ctx, std::string_view stage,
                                                std::string_view sql,
                                                std::span<const Param> params) {
  Op op(ctx, stage, wake_fd_);
  if (Error err = Send(ctx, op.stage, sql, params)) return Fail(err);
  return Collect(op);
}

Result<std::shared_ptr<pg_result>> Session::Collect(Op& op) {
  // A statement may yield several results; the first error wins, else the last result.
  ResultPtr ok, failed;
  for (;;) {
    if (Error err = WaitIdle(op)) return Fail(Finish(op, err));
    ResultPtr r(PQgetResult(conn_));
    if (!r) break;
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      broken_ = true;
      return Fail(std::string(op.stage) + ": COPY needs CopyIn or CopyOut");
    }
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!failed) failed = std::move(r);
    } else if (!failed) {
      ok = std::move(r);
    }
  }
  if (failed) return Fail(Finish(op, ResultError(op.stage, failed.get(), config_->secrets)));
  if (!ok) return Fail(Finish(op, ConnectionError(op.stage)));
  last_command_ = PQcmdStatus(ok.get());
  return std::shared_ptr<pg_result>(ok.release(), ResultDeleter());
}

Result<std::int64_t> Session::Exec(const Context& ctx, std::string_view sql,
                                   std::span<const Param> params) {
  auto r = Run(ctx, "exec", sql, params);
  if (!r) return Fail(r.error());
  return CommandRows(r->get());
}

Error Session::ExecScript(const Context& ctx, std::string_view sql) {
  Op op(ctx, "exec script", wake_fd_);
  if (broken_ || !conn_) return Wrap(kNotUsable, std::string(op.stage));
  if (Error err = ctx.Err()) return Wrap(err, std::string(op.stage));
  const std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) return ConnectionError(op.stage);
  auto done = Collect(op);
  return done ? Error() : done.error();
}

Result<std::shared_ptr<pg_result>> Session::RunPrepared(const Context& ctx, std::string_view stage,
                                                        std::string_view sql,
                                                        std::span<const Param> params) {
  // The types belong to the key: a statement prepared for text parameters would read a binary
  // one of another type wrongly.
  std::string key(sql);
  key.push_back('\0');
  for (const Param& p : params) {
    const Oid type = p.type_oid();
    key.append(reinterpret_cast<const char*>(&type), sizeof type);
  }
  for (int attempt = 0;; ++attempt) {
    auto it = prepared_.find(key);
    if (it == prepared_.end()) {
      if (broken_ || !conn_) return Fail(Wrap(kNotUsable, "prepare"));
      if (Error err = ctx.Err()) return Fail(Wrap(err, "prepare"));
      std::vector<Oid> types;
      types.reserve(params.size());
      for (const Param& p : params) types.push_back(p.type_oid());
      std::string name = "varnestra_" + std::to_string(next_prepared_++);
      Op op(ctx, "prepare", wake_fd_);
      const std::string text(sql);
      if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(types.size()),
                         types.data())) {
        return Fail(ConnectionError(op.stage));
      }
      auto done = Collect(op);
      if (!done) return Fail(done.error());
      it = prepared_.emplace(key, std::move(name)).first;
    }
    Op op(ctx, stage, wake_fd_);
    if (Error err = Send(ctx, op.stage, sql, params, &it->second)) return Fail(err);
    auto r = Collect(op);
    if (r) return r;
    // Both mean the statement did not run, so it may run once more, prepared anew: someone's
    // DEALLOCATE or DISCARD dropped the session's statements (26000), or a change of a table
    // changed the columns the statement returns (0A000).
    const std::string_view state = SqlState(r.error());
    if (state == "26000") {
      prepared_.clear();
    } else if (state == "0A000") {
      prepared_.erase(it);
    } else {
      return Fail(r.error());
    }
    if (attempt > 0 || PQtransactionStatus(conn_) != PQTRANS_IDLE) return Fail(r.error());
  }
}

Result<std::int64_t> Session::ExecPrepared(const Context& ctx, std::string_view sql,
                                           std::span<const Param> params) {
  auto r = RunPrepared(ctx, "exec", sql, params);
  if (!r) return Fail(r.error());
  return CommandRows(r->get());
}

Result<Rows> Session::QueryPrepared(const Context& ctx, std::string_view sql,
                                    std::span<const Param> params) {
  auto r = RunPrepared(ctx, "query", sql, params);
  if (!r) return Fail(r.error());
  return RowsOf(r->get());
}

Result<Rows> Session::Query(const Context& ctx, std::string_view sql,
                            std::span<const Param> params) {
  auto result = Run(ctx, "query", sql, params);
  if (!result) return Fail(result.error());
  return RowsOf(result->get());
}

void Session::Cancel(Op& op) {
  if (PGcancel* cancel = PQgetCancel(conn_)) {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
  op.cancel_sent = true;
}

Result<std::int64_t> Session::QueryEach(const Context& ctx, std::string_view sql,
                                        std::span<const Param> params, const RowSink& each) {
  Op op(ctx, "query", wake_fd_);
  if (Error err = Send(ctx, op.stage, sql, params)) return Fail(err);
  // Right after the send it cannot fail.
  PQsetSingleRowMode(conn_);
  // Each row comes as a result of its own, and a last one without rows ends them. One Row is
  // filled again for each, so that its texts keep their buffers from row to row.
  std::optional<Row> current;
  ResultPtr ok, failed;
  std::int64_t rows = 0;
  Error stopped;
  for (;;) {
    if (Error err = WaitIdle(op)) return Fail(Finish(op, err));
    ResultPtr r(PQgetResult(conn_));
    if (!r) break;
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_SINGLE_TUPLE) {
      // After a stop, what is still on its way is read and dropped.
      if (stopped || failed) continue;
      const PGresult* row = r.get();
      const int ncols = PQnfields(row);
      if (!current) {
        auto columns = std::make_shared<std::vector<std::string>>();
        for (int c = 0; c < ncols; ++c) columns->emplace_back(PQfname(row, c));
        current.emplace(std::move(columns), Row::Values(ncols));
      }
      for (int c = 0; c < ncols; ++c) {
        std::optional<std::string>& value = current->values_[c];
        if (PQgetisnull(row, 0, c)) {
          value.reset();
        } else if (value) {
          value->assign(PQgetvalue(row, 0, c), PQgetlength(row, 0, c));
        } else {
          value.emplace(PQgetvalue(row, 0, c), PQgetlength(row, 0, c));
        }
      }
      stopped = each(*current);
      if (stopped) {
        Cancel(op);
      } else {
        ++rows;
      }
      continue;
    }
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      broken_ = true;
      return Fail(std::string(op.stage) + ": COPY needs CopyIn or CopyOut");
    }
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!failed) failed = std::move(r);
    } else if (!failed) {
      ok = std::move(r);
    }
  }
  if (conn_ && PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (stopped) return Fail(stopped);
  if (failed) return Fail(Finish(op, ResultError(op.stage, failed.get(), config_->secrets)));
  if (!ok) return Fail(Finish(op, ConnectionError(op.stage)));
  last_command_ = PQcmdStatus(ok.get());
  return rows;
}

Result<std::int64_t> Session::CopyIn(const Context& ctx, std::string_view sql,
                                     const CopySource& next) {
  Op op(ctx, "copy in", wake_fd_);
  if (Error err = Send(ctx, op.stage, sql, {})) return Fail(err);
  if (Error err = WaitIdle(op)) return Fail(Finish(op, err));
  ResultPtr first(PQgetResult(conn_));
  if (!first || PQresultStatus(first.get()) != PGRES_COPY_IN) {
    Error err =
        first ? ResultError(op.stage, first.get(), config_->secrets) : ConnectionError(op.stage);
    while (!WaitIdle(op) && PQgetResult(conn_) != nullptr) {
    }
    return Fail(Finish(op, err));
  }
  first.reset();

  std::string chunk;
  CopyRow row;
  std::int64_t sent = 0;
  Error stopped;
  for (;;) {
    if (ctx.Done()) {
      stopped = Wrap(ctx.Err(), std::string(op.stage));
      break;
    }
    row.clear();
    if (!next(row)) break;
    chunk += EncodeCopyRow(row);
    ++sent;
    if (chunk.size() >= kCopyChunk) {
      if (PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) != 1) {
        return Fail(ConnectionError(op.stage));
      }
      chunk.clear();
    }
  }
  if (!stopped && !chunk.empty() &&
      PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) != 1) {
    return Fail(ConnectionError(op.stage));
  }
  if (PQputCopyEnd(conn_, stopped ? "copy stopped by the client" : nullptr) != 1) {
    return Fail(ConnectionError(op.stage));
  }
  ResultPtr failed;
  std::int64_t copied = sent;
  for (;;) {
    if (Error err = WaitIdle(op)) return Fail(Finish(op, err));
    ResultPtr r(PQgetResult(conn_));
    if (!r) break;
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
      copied = CommandRows(r.get());
    } else if (!failed) {
      failed = std::move(r);
    }
  }
  if (stopped) return Fail(stopped);
  if (failed) return Fail(Finish(op, ResultError(op.stage, failed.get(), config_->secrets)));
  return copied;
}

Result<std::int64_t> Session::CopyOut(const Context& ctx, std::string_view sql,
                                      const CopySink& sink) {
  Op op(ctx, "copy out", wake_fd_);
  if (Error err = Send(ctx, op.stage, sql, {})) return Fail(err);
  if (Error err = WaitIdle(op)) return Fail(Finish(op, err));
  ResultPtr first(PQgetResult(conn_));
  if (!first || PQresultStatus(first.get()) != PGRES_COPY_OUT) {
    Error err =
        first ? ResultError(op.stage, first.get(), config_->secrets) : ConnectionError(op.stage);
    if (first && PQresultStatus(first.get()) == PGRES_COPY_IN) {
      PQputCopyEnd(conn_, "not a COPY TO STDOUT statement");
      err = Error(std::string(op.stage) + ": not a COPY TO STDOUT statement");
    }
    while (!WaitIdle(op) && PQgetResult(conn_) != nullptr) {
    }
    return Fail(Finish(op, err));
  }
  first.reset();

  std::int64_t rows = 0;
  Error sink_err;
  for (;;) {
    char* buf = nullptr;
    int len = PQgetCopyData(conn_, &buf, 1);
    if (len > 0) {
      if (!sink_err) {
        sink_err = sink(std::string_view(buf, len));
        // Stopping early still needs the server to end the COPY; a cancel is the quick way.
        if (sink_err && !op.cancel_sent) Cancel(op);
        if (!sink_err) ++rows;
      }
      PQfreemem(buf);
      continue;
    }
    if (len == 0) {
      if (Error err = WaitReadable(op)) return Fail(Finish(op, err));
      if (!PQconsumeInput(conn_)) return Fail(Finish(op, ConnectionError(op.stage)));
      continue;
    }
    if (len == -1) break;
    return Fail(Finish(op, ConnectionError(op.stage)));
  }
  ResultPtr failed;
  for (;;) {
    if (Error err = WaitIdle(op)) return Fail(Finish(op, err));
    ResultPtr r(PQgetResult(conn_));
    if (!r) break;
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && !failed) failed = std::move(r);
  }
  if (sink_err) return Fail(Wrap(sink_err, std::string(op.stage)));
  if (failed) return Fail(Finish(op, ResultError(op.stage, failed.get(), config_->secrets)));
  return rows;
}

bool Session::ReusableAfterLease() {
  return !broken_ && conn_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Session::ReusableIdle() {
  if (!ReusableAfterLease()) return false;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  return poll(&fd, 1, 0) == 0;
}

int Session::BackendPid() const { return conn_ ? PQbackendPID(conn_) : 0; }

PoolState::~PoolState() = default;

bool PoolState::Expired(const Session& session, Time now) const {
  return max_conn_lifetime && now - session.opened_at > *max_conn_lifetime;
}

std::vector<std::unique_ptr<Session>> PoolState::TakeStale(Time now) {
  std::vector<std::unique_ptr<Session>> stale;
  if (!max_conn_lifetime && !max_conn_idle_time) return stale;
  // The list is in the order sessions came back; sweeping from its old end keeps the freshest
  // ones for min_conns.
  for (auto it = idle.begin(); it != idle.end();) {
    const bool idle_too_long =
        max_conn_idle_time && now - (*it)->idle_since > *max_conn_idle_time && open > min_conns;
    if (Expired(**it, now) || idle_too_long) {
      stale.push_back(std::move(*it));
      it = idle.erase(it);
      --open;
    } else {
      ++it;
    }
  }
  return stale;
}

void PoolState::Lease(Session& session) {
  session.holder = std::this_thread::get_id();
  if (!check_leases) return;
  for (auto& [thread, count] : leases) {
    if (thread == session.holder) {
      ++count;
      return;
    }
  }
  leases.emplace_back(session.holder, 1);
}

bool PoolState::HoldsLease() const {
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(leases.begin(), leases.end(), [&](const auto& l) { return l.first == self; });
}

const ShareLane* ShareState::NextLane() const {
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const ShareLane& lane = *lanes[(next_lane + i) % lanes.size()];
    if (!lane.waiting.empty()) return &lane;
  }
  return nullptr;
}

void ShareState::Take(ShareLane& lane) {
  lane.waiting.pop_front();
  ++leased;
  next_lane = (lane.index + 1) % lanes.size();
}

int ShareState::Waiting() const {
  std::size_t n = 0;
  for (const auto& lane : lanes) n += lane->waiting.size();
  return static_cast<int>(n);
}

void PoolState::EndTurn(ShareState& share) {
  {
    std::lock_guard lock(mu);
    --share.leased;
  }
  share_cv.notify_all();
}

void PoolState::Return(std::unique_ptr<Session> session) {
  if (!session) return;
  const Time now = clock();
  bool keep = session->ReusableAfterLease() && !Expired(*session, now);
  if (keep && session->advisory_locks_held > 0) {
    // A forgotten session lock would otherwise stay with the connection for its next user.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    keep = session->Exec(ctx, "SELECT pg_advisory_unlock_all()", {}).has_value();
    cancel();
    if (keep) session->advisory_locks_held = 0;
  }
  std::unique_ptr<Session> drop;
  {
    std::lock_guard lock(mu);
    if (check_leases) {
      auto held = std::find_if(leases.begin(), leases.end(),
                               [&](const auto& l) { return l.first == session->holder; });
      if (held != leases.end() && --held->second == 0) leases.erase(held);
    }
    session->holder = {};
    if (closed || !keep) {
      drop = std::move(session);
      --open;
    } else {
      session->idle_since = now;
      idle.push_back(std::move(session));
    }
  }
  cv.notify_one();
}

}  // namespace base::pg::internal
