#include "base/http/server.h"

#include <fmt/core.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context/long_wait.h"
#include "base/http/request_parser.h"
#include "base/http/server_exchange.h"
#include "base/http/spill_buffer.h"
#include "base/memory/allocator.h"

namespace base::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 16 << 10;
// After a response that ends the connection, unread input would make the kernel answer with a
// reset that can destroy the response before the client reads it; closing our side for writing
// and discarding input for a moment avoids that.
constexpr milliseconds kLingerTime{500};
constexpr size_t kLingerDiscard = 64 << 10;
// Descriptors the connection cap leaves to the rest of the process: the database pool, files,
// child processes and their pipes.
constexpr size_t kDescriptorReserve = 256;
constexpr size_t kMaxDefaultConnections = 10'000;
// A flood of bad requests must not become a flood of log lines.
constexpr int kLogLinesPerSecond = 20;
// Connections taken from the kernel's accept queue for each completed accept. A completion waits
// behind every operation that is ready on the acceptor's network thread, so taking one connection
// at a time drains a queue that a burst of clients filled at one connection per pass over all the
// others: a client that connects after such a burst (a health check) would wait for the whole
// queue, pass by pass, while the connections already taken keep every pass long.
constexpr int kAcceptBatch = 256;
// Handler threads beyond worker_threads leave after this long without work.
constexpr milliseconds kIdleThreadExit{30'000};
// Handler threads yield the processor to the network threads: a network thread's turn is short
// and serves every connection, so while handlers keep the cores busy, a never-blocking request
// (a health check) and the reads and writes of the others still go out at once. A process a
// handler starts inherits the value.
constexpr int kHandlerNice = 5;
// A file goes out in turns of at most this much, so that a client that reads as fast as
// sendfile writes does not keep its network thread from the other connections.
constexpr size_t kFileTurn = 1 << 20;
// Through TLS a file passes through memory, a chunk at a time.
constexpr size_t kFileChunk = 64 << 10;
// How often the server looks whether it has gone quiet after work, to hand freed memory back.
constexpr milliseconds kQuietCheck{1'000};
// Beyond worker_threads, a handler thread is started only when the queued requests have waited
// this long without any being taken: handlers that are only slow then finish the queue with the
// threads there are, and a burst of requests does not start a thread for each, while handlers
// that all wait for something still get company soon.
constexpr milliseconds kSpawnDelay{5};

// sendfile, unlike the socket writes, has no flag against SIGPIPE: a client that hangs up while
// a file goes out would end the process. The signal is blocked on the network threads only (it
// then stays pending on the thread, harmless); handler threads, which they start, unblock it
// again so that the programs handlers run get the usual signal.
void SetPipeSignalBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The socket, with or without TLS, behind one small interface so that the connection logic is
// compiled once.
using IoHandler = std::function<void(error_code, size_t)>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Handshake(std::function<void(error_code)> done) = 0;
  virtual void ReadSome(asio::mutable_buffer buf, IoHandler done) = 0;
  virtual void WriteAll(asio::const_buffer buf, IoHandler done) = 0;
  virtual tcp::socket& Socket() = 0;
  // Whether bytes written to Socket() go to the client as they are, so that a file can go out
  // with sendfile, never passing through this process.
  virtual bool direct() const = 0;
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) {}
  // Nothing to wait for: the connection goes on at once, on the thread that started it, rather
  // than waiting its turn once more behind every other ready operation.
  void Handshake(std::function<void(error_code)> done) override { done({}); }
  void ReadSome(asio::mutable_buffer buf, IoHandler done) override {
    s_.async_read_some(buf, std::move(done));
  }
  void WriteAll(asio::const_buffer buf, IoHandler done) override {
    asio::async_write(s_, buf, std::move(done));
  }
  tcp::socket& Socket() override { return s_; }
  bool direct() const override { return true; }

 private:
  tcp::socket s_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  void Handshake(std::function<void(error_code)> done) override {
    s_.async_handshake(asio::ssl::stream_base::server, std::move(done));
  }
  void ReadSome(asio::mutable_buffer buf, IoHandler done) override {
    s_.async_read_some(buf, std::move(done));
  }
  void WriteAll(asio::const_buffer buf, IoHandler done) override {
    asio::async_write(s_, buf, std::move(done));
  }
  tcp::socket& Socket() override { return s_.next_layer(); }
  bool direct() const override { return false; }

 private:
  asio::ssl::stream<tcp::socket> s_;
};

// Received bytes not yet parsed; consuming from the front is cheap.
class InputBuffer {
 public:
  std::string_view view() const { return {data_.data() + start_, data_.size() - start_}; }
  size_t size() const { return data_.size() - start_; }
  size_t capacity() const { return data_.capacity(); }
  void Append(const char* p, size_t n) {
    if (start_ > 0 && start_ >= data_.size() / 2) {
      data_.erase(0, start_);
      start_ = 0;
    }
    data_.append(p, n);
  }
  void Consume(size_t n) {
    start_ += n;
    if (start_ < data_.size()) return;
    start_ = 0;
    // An idle connection should not keep the memory of a large request it once carried.
    if (data_.capacity() > 4 * kReadChunk) {
      std::string().swap(data_);
    } else {
      data_.clear();
    }
  }
  void Clear() { Consume(size()); }

 private:
  std::string data_;
  size_t start_ = 0;
};

class Conn;

// Watches its handler threads' long waits (base::LongWait): a thread in one is none of the kept
// ones, so that the requests behind it get another thread at once.
struct Core : base::LongWaitWatcher {
  Core(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opt(std::move(o)),
        header_budget(static_cast<std::int64_t>(opt.max_header_memory)),
        body_budget(static_cast<std::int64_t>(opt.max_body_memory)),
        file_budget(static_cast<std::int64_t>(opt.max_body_files)),
        response_memory(static_cast<std::int64_t>(opt.max_response_memory)),
        response_files(static_cast<std::int64_t>(opt.max_response_files)),
        network_threads(std::max(opt.network_threads, 1)),
        max_threads(std::max(opt.max_worker_threads, 1)) {
    // A concurrency hint of one lets each loop keep what its own thread posts in a queue of
    // its own, without the lock that posts from handler threads take.
    for (int i = 0; i < network_threads; ++i)
      loops.push_back(std::make_unique<asio::io_context>(1));
    env.handler = &handler;
    env.log = &opt.error_log;
    env.shutting_down = &shutting_down;
    env.response_memory = &response_memory;
    env.response_files = &response_files;
    env.waiting = &waiting;
    env.temp_dir = &opt.temp_dir;
    if (opt.body_limit) {
      route_body_limit = [limit = opt.body_limit](const RequestHead& h) {
        return limit(h.method, h.host, h.raw_path);
      };
    }
  }

  void Log(std::string_view line) const {
    if (opt.error_log) opt.error_log(line);
  }
  // For lines that outside input can cause: at most kLogLinesPerSecond, then a count.
  void LogLimited(std::string_view line);
  void Accept();
  // Takes what else waits in the accept queue, without waiting, up to kAcceptBatch in all.
  void AcceptWaiting();
  void NewConn(tcp::socket s);
  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    closed_conns.fetch_add(1, std::memory_order_relaxed);
    if (conns.empty()) conns_cv.notify_all();
  }
  std::vector<std::shared_ptr<Conn>> Snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Conn>> out;
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  void CloseAcceptor();
  void ForceClose();
  void RunNetwork(asio::io_context& loop);
  // The loop the next connection goes to.
  asio::io_context& NextLoop() {
    asio::io_context& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    return loop;
  }
  // Runs a loop of the io_context; false when a completion handler threw.
  template <typename F>
  bool Guarded(F&& run);
  // Schedules a handler; false when max_worker_threads run handlers and the queue is full.
  bool Submit(std::shared_ptr<Exchange> ex);
  // Starts a handler thread; false when the system has no more threads to give.
  bool SpawnLocked();
  void RunHandlers();
  // Drops queued requests and sends the idle handler threads away; the destructor waits for the
  // running ones.
  void StopHandlers();
  // Hands freed memory back to the system whenever the server goes quiet after work: what a
  // burst of connections, large answers or handler threads freed would otherwise stay with the
  // process, in the arenas of the threads that freed it.
  // Also starts the handler threads beyond worker_threads, when the queue stops moving.
  void RunKeeper();
  void StopKeeper();
  void LongWaitBegins() override;
  void LongWaitEnds() override;

  Handler handler;
  ServerOptions opt;
  RequestParser::BodyLimit route_body_limit;
  std::atomic<bool> shutting_down{false};
  ExchangeEnv env;

  std::mutex mu;
  std::condition_variable conns_cv;
  std::map<uint64_t, std::weak_ptr<Conn>> conns;  // oldest first
  uint64_t next_id = 0;
  std::atomic<uint64_t> closed_conns{0};
  size_t max_conns = 0;

  std::mutex log_mu;
  std::chrono::steady_clock::time_point log_second;
  int log_lines = 0;
  int log_dropped = 0;

  MemoryBudget header_budget;
  MemoryBudget body_budget;
  MemoryBudget file_budget;
  MemoryBudget response_memory;
  MemoryBudget response_files;
  WaitingResponses waiting;

  // Handlers run on threads of their own, never on the network threads: a handler that waits
  // (for the database, say) would otherwise hold up the reads, writes and never-blocking
  // handlers of every connection behind it in the io_context's queue, and a health check would
  // wait for the database with them. A request the network threads read is queued here for an
  // idle handler thread; one is started while every thread has a handler, up to
  // max_worker_threads, and those beyond worker_threads leave again when idle.
  const int network_threads;
  const int max_threads;  // handler threads
  std::mutex run_mu;
  std::condition_variable run_cv;   // a handler or a handler thread ended
  std::condition_variable work_cv;  // work for an idle handler thread
  std::deque<std::shared_ptr<Exchange>> queued;
  int handlers = 0;  // running now
  int handler_threads = 0;
  int idle_threads = 0;       // waiting in work_cv
  int long_waits = 0;         // handler threads inside a base::LongWait
  uint64_t completed = 0;     // requests handled
  uint64_t taken = 0;         // requests taken from the queue
  bool spawn_wanted = false;  // the keeper is to see whether the queue moves
  bool handlers_stopped = false;
  std::condition_variable keeper_cv;
  bool keeper_stopped = false;
  std::thread keeper;
  std::unique_ptr<asio::ssl::context> tls;
  // One io_context for each network thread, run by that thread alone, and each connection on
  // one of them: a connection's completions are then serialised without a strand, and the
  // threads share no queue, lock or wake-up, as separate event loops would. The acceptor is on
  // the first and deals new connections out in turn. Declared after everything a connection
  // refers to: destroying an io_context destroys the connections still held by its pending
  // operations.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  size_t next_loop = 0;  // the acceptor's alone
  std::optional<tcp::acceptor> acceptor;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> net_threads;
  int port = 0;
  bool started = false;
  bool stopped = false;
};

// One client connection. Every member function runs on the thread of the connection's loop;
// handler threads reach it only through Post.
class Conn final : public std::enable_shared_from_this<Conn>, public ExchangeWaker {
 public:
  Conn(Core* srv, uint64_t id, std::unique_ptr<Transport> t, std::string remote)
      : srv_(srv),
        id_(id),
        t_(std::move(t)),
        timer_(t_->Socket().get_executor()),
        remote_(std::move(remote)),
        parser_(srv->opt.max_header_bytes, srv->opt.max_body_bytes, srv->route_body_limit) {}

  template <typename F>
  void Post(F&& f) {
    asio::post(t_->Socket().get_executor(), std::forward<F>(f));
  }

  void Start();
  // Waiting for a request to begin: Shutdown and the connection cap may close it.
  bool idle() const { return idle_.load(std::memory_order_relaxed); }
  void CloseIfIdle() {
    if (idle_) Close();
  }
  void Close();
  // Sends what the exchange has written; called again each time it writes more.
  void Flush();
  void Wake(bool) override {
    Post([self = shared_from_this()] { self->Flush(); });
  }

 private:
  using Clock = std::chrono::steady_clock;
  void Arm(milliseconds d);
  void Disarm();
  void WaitTimer(Clock::time_point when);
  void OnTimer(uint64_t gen);
  void ReadSome(std::function<void(error_code)> then);
  void ReadMore();
  void WaitRequest();
  void OnBackgroundRead(error_code ec);
  void Parse();
  bool OnHead();
  void Dispatch();
  void RunInline();
  void Reject(int status, std::string_view why);
  void Finish(bool close_after);
  void SendFile();
  void SendFileThroughMemory();
  // Tells the exchange what of file_ its client has taken since the last time.
  void ReportFileSent();
  void FileSent();
  void StartWatch();
  void Linger();
  void OnLingerRead(error_code ec);
  bool ChargeHead();
  void ReleaseHead();

  Core* srv_;
  uint64_t id_;
  std::unique_ptr<Transport> t_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point timer_expiry_;
  bool timer_waiting_ = false;
  std::string remote_;
  InputBuffer buf_;
  std::unique_ptr<char[]> scratch_;
  std::function<void(error_code)> read_then_;
  RequestParser parser_;
  std::unique_ptr<SpillBuffer> body_;
  Error body_err_;
  std::shared_ptr<Exchange> ex_;
  std::string out_;  // bytes of the write in progress
  // The file range being sent, and how its response goes on.
  FileRange file_;
  std::uint64_t file_reported_ = 0;  // where the bytes told to the exchange as sent end
  bool file_last_ = false;
  bool file_close_after_ = false;
  std::unique_ptr<char[]> file_buf_;  // through TLS
  CancelFunc cancel_;
  size_t charged_ = 0;  // of the header budget
  size_t linger_left_ = 0;

  bool first_ = true;  // before the first request: one timer covers handshake and header
  std::atomic<bool> idle_{false};
  bool closed_ = false;
  bool reading_ = false;
  bool in_request_ = false;
  bool head_seen_ = false;
  bool watching_ = false;
  bool peer_gone_ = false;
  // The client has ended what it sends: no read is to wait for more. Asio takes a read that found
  // the end as one that emptied the socket and waits for readiness the kernel never signals again.
  bool sent_all_ = false;
  bool writing_ = false;
};

// ---- Conn ----

// Deadlines change several times per request; reprogramming the timer each time costs a system
// call, so the timer only moves earlier and, when it fires, re-arms for a later deadline.
void Conn::Arm(milliseconds d) {
  Clock::time_point when = Clock::now() + d;
  deadline_ = when;
  if (timer_waiting_ && timer_expiry_ <= when) return;
  WaitTimer(when);
}

void Conn::Disarm() { deadline_.reset(); }

void Conn::WaitTimer(Clock::time_point when) {
  timer_expiry_ = when;
  timer_waiting_ = true;
  uint64_t gen = ++timer_gen_;
  timer_.expires_at(when);
  timer_.async_wait([self = shared_from_this(), gen](error_code) { self->OnTimer(gen); });
}

void Conn::OnTimer(uint64_t gen) {
  if (gen != timer_gen_) return;  // superseded by an earlier expiry
  timer_waiting_ = false;
  if (closed_ || !deadline_) return;
  if (Clock::now() < *deadline_) return WaitTimer(*deadline_);
  Close();
}

// At most one read is outstanding. It lands in its own scratch space, since buf_ is consumed
// while a watch read waits, and whoever needs bytes next takes over its continuation.
// The read's completion holds the connection while the continuation runs, so a continuation
// captures only this and fits in the std::function without an allocation.
void Conn::ReadSome(std::function<void(error_code)> then) {
  read_then_ = std::move(then);
  if (reading_) return;
  reading_ = true;
  // Not zeroed: a read fills what is used, and zeroing 16 KiB would add to the cost of every new
  // connection, which a burst of them pays before a request behind it is read.
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  t_->ReadSome(asio::buffer(scratch_.get(), kReadChunk),
               [self = shared_from_this()](error_code ec, size_t n) {
                 self->reading_ = false;
                 if (!ec) self->buf_.Append(self->scratch_.get(), n);
                 std::function<void(error_code)> then = std::move(self->read_then_);
                 self->read_then_ = nullptr;
                 if (then) then(ec);
               });
}

// More of the request in progress.
void Conn::ReadMore() {
  if (sent_all_) return Close();  // what has come is all there is: the request never completes
  ReadSome([this](error_code ec) {
    if (closed_) return;
    if (ec) return Close();
    Parse();
  });
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  Disarm();
  timer_.cancel();
  error_code ec;
  if (ex_ && ex_->ends_with_connection()) {
    // The response under way is not whole, and its client takes the end of the connection for
    // the end of the body: only a reset, never an orderly close, tells it the body was cut.
    t_->Socket().set_option(asio::socket_base::linger(true, 0), ec);
  } else {
    t_->Socket().shutdown(tcp::socket::shutdown_both, ec);
  }
  t_->Socket().close(ec);
  if (cancel_) cancel_();
  cancel_ = nullptr;
  if (ex_) {
    ex_->Abort();
    ex_.reset();  // the exchange holds this connection as its waker
  }
  file_ = {};
  ReleaseHead();
  body_.reset();
  srv_->Unregister(id_);
}

void Conn::Start() {
  idle_ = true;
  Arm(srv_->opt.read_header_timeout);
  t_->Handshake([self = shared_from_this()](error_code ec) {
    if (self->closed_) return;
    if (ec) {
      if (ec != asio::error::eof) {
        self->srv_->LogLimited(
            fmt::format("http: TLS handshake error from {}: {}", self->remote_, ec.message()));
      }
      return self->Close();
    }
    self->WaitRequest();
  });
}

void Conn::WaitRequest() {
  in_request_ = false;
  head_seen_ = false;
  if (closed_) return;
  parser_.Reset();
  body_.reset();
  body_err_ = {};
  if (buf_.size() > 0) {
    idle_ = false;
    if (!first_) Arm(srv_->opt.read_header_timeout);
    return Parse();
  }
  if (sent_all_) return Close();
  if (srv_->shutting_down.load()) return Close();
  idle_ = true;
  if (!first_) Arm(srv_->opt.idle_timeout);
  ReadSome([this](error_code ec) { OnBackgroundRead(ec); });
}

// Completes both the wait for a new request and the watch for a vanished client.
void Conn::OnBackgroundRead(error_code ec) {
  if (closed_) return;
  if (ec) {
    if (!in_request_) return Close();
    // The end of what the client sends (nc -N, a shutdown after the request) is not the client
    // gone: it still reads the answer, and the connection closes once that and any requests
    // already received are answered. A client that has left altogether is found by a write
    // failing.
    if (ec == asio::error::eof) {
      sent_all_ = true;
      return;
    }
    if (cancel_) cancel_();
    peer_gone_ = true;
    return;
  }
  if (in_request_) return;  // the next request's bytes wait in buf_
  idle_ = false;
  if (!first_) Arm(srv_->opt.read_header_timeout);
  Parse();
}

void Conn::Parse() {
  size_t used = parser_.Put(buf_.view(), [this](std::string_view b) {
    if (body_err_) return;
    if (!body_) {
      body_ = std::make_unique<SpillBuffer>(srv_->opt.body_memory, srv_->opt.temp_dir,
                                            &srv_->body_budget, &srv_->file_budget);
    }
    body_err_ = body_->Append(b);
  });
  buf_.Consume(used);
  if (body_err_) {
    if (Is(body_err_, kSpillBudgetSpent)) return Reject(503, body_err_.Message());
    srv_->Log(fmt::format("http: keep request body from {}: {}", remote_, body_err_.Message()));
    return Reject(500, "");
  }
  switch (parser_.state()) {
    case RequestParser::State::kFailed:
      return Reject(parser_.error_status(), parser_.error());
    case RequestParser::State::kHead:
      if (!ChargeHead()) return Reject(503, "request heads in progress use all memory set aside");
      return ReadMore();
    case RequestParser::State::kBody:
      if (!head_seen_ && !OnHead()) return;
      Arm(srv_->opt.body_read_timeout);
      return ReadMore();
    case RequestParser::State::kDone:
      if (!head_seen_) OnHead();
      return Dispatch();
  }
}

// The head is complete. False when the connection goes on by itself (it sends "100 Continue"
// first and then reads the body).
bool Conn::OnHead() {
  head_seen_ = true;
  ReleaseHead();
  Disarm();
  first_ = false;
  const RequestHead& h = parser_.head();
  // The body is read before the handler runs, so the client is asked for it at once, unless
  // it has begun sending anyway.
  if (!h.expect_continue || parser_.state() != RequestParser::State::kBody || buf_.size() > 0) {
    return true;
  }
  out_ = "HTTP/1.1 100 Continue\r\n\r\n";
  writing_ = true;
  Arm(srv_->opt.write_timeout);
  t_->WriteAll(asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
    self->Disarm();
    if (ec || self->closed_) return self->Close();
    self->Arm(self->srv_->opt.body_read_timeout);
    self->ReadMore();
  });
  return false;
}

// The waker of an exchange run on the connection's own thread, which flushes once it returns.
class NoWaker final : public ExchangeWaker {
 public:
  void Wake(bool) override {}
};

// Owns nothing (the waker is never destroyed), so that copying it for every request, on every
// network thread, counts no references in one shared place.
const std::shared_ptr<ExchangeWaker>& InlineWaker() {
  static NoWaker* const waker = new NoWaker;
  static const std::shared_ptr<ExchangeWaker> shared(std::shared_ptr<void>(), waker);
  return shared;
}

void Conn::Dispatch() {
  Disarm();
  first_ = false;
  const RequestHead& h = parser_.head();
  if (h.asterisk ||
      (srv_->opt.never_blocks && srv_->opt.never_blocks(h.method, h.host, h.raw_path))) {
    return RunInline();
  }
  // A root of its own: only this connection cancels it (Close, Finish), and a root costs no
  // registration with a parent shared by every request.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = std::move(cancel);
  ex_ = std::make_shared<Exchange>(srv_->env, std::move(parser_.head()), std::move(body_), remote_,
                                   std::move(ctx), shared_from_this());
  in_request_ = true;
  watching_ = false;
  peer_gone_ = false;
  if (!srv_->Submit(ex_)) {
    cancel_();
    cancel_ = nullptr;
    ex_.reset();
    return Reject(503, "every worker is busy and the queue is full");
  }
  StartWatch();
}

// At once, in this completion: no hand-off to a handler thread, no thread counted as running a
// handler. The handler ends before this thread could notice anything of the client, so its
// context is never cancelled and no read watches for a vanished client meanwhile.
void Conn::RunInline() {
  ex_ = std::make_shared<Exchange>(srv_->env, std::move(parser_.head()), std::move(body_), remote_,
                                   Context::Background(), InlineWaker());
  in_request_ = true;
  watching_ = false;
  peer_gone_ = false;
  ex_->RunUnbounded();
  Flush();
}

void Conn::Flush() {
  if (closed_ || !ex_) return;
  if (writing_) {
    // A response cut to make room for others ends its connection at once, not only once the
    // client has taken what is being sent.
    if (ex_->cut()) Close();
    return;
  }
  Exchange::Chunk c = ex_->Take();
  if (c.cut) return Close();
  if (c.file.file) {
    file_ = std::move(c.file);
    file_reported_ = file_.offset;
    file_last_ = c.last;
    file_close_after_ = c.close_after;
    writing_ = true;
    return SendFile();
  }
  if (c.bytes.empty()) {
    if (c.last) Finish(c.close_after);
    return;
  }
  out_ = std::move(c.bytes);
  writing_ = true;
  Arm(srv_->opt.write_timeout);
  t_->WriteAll(asio::buffer(out_), [self = shared_from_this(), last = c.last,
                                    close_after = c.close_after](error_code ec, size_t) {
    self->writing_ = false;
    self->Disarm();
    if (ec || self->closed_) return self->Close();
    if (self->ex_) self->ex_->Sent(std::move(self->out_));
    if (last) return self->Finish(close_after);
    self->Flush();
  });
}

// As much of file_ as the socket takes now, then a wait for room in it: the bytes go from the
// file to the socket inside the kernel, so a client that stops reading holds no memory of ours.
void Conn::SendFile() {
  if (closed_) return;
  if (!t_->direct()) return SendFileThroughMemory();
  tcp::socket& s = t_->Socket();
  error_code ec;
  if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
  size_t turn = 0;
  while (file_.length > 0) {
    if (turn >= kFileTurn) {
      ReportFileSent();
      return Post([self = shared_from_this()] { self->SendFile(); });
    }
    auto off = static_cast<off_t>(file_.offset);
    const auto want = static_cast<size_t>(std::min<std::uint64_t>(file_.length, kFileTurn));
    ssize_t n = ::sendfile(s.native_handle(), file_.file->fd(), &off, want);
    if (n > 0) {
      file_.offset += static_cast<std::uint64_t>(n);
      file_.length -= static_cast<std::uint64_t>(n);
      turn += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ReportFileSent();
      Arm(srv_->opt.write_timeout);
      s.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        self->Disarm();
        if (ec || self->closed_) return self->Close();
        self->SendFile();
      });
      return;
    }
    // The file ended early (it was cut short since the handler looked) or the client went: the
    // response cannot be completed either way.
    return Close();
  }
  FileSent();
}

void Conn::SendFileThroughMemory() {
  if (file_.length == 0) return FileSent();
  if (!file_buf_) file_buf_ = std::make_unique_for_overwrite<char[]>(kFileChunk);
  const auto want = static_cast<size_t>(std::min<std::uint64_t>(file_.length, kFileChunk));
  ssize_t n;
  do {
    n = ::pread(file_.file->fd(), file_buf_.get(), want, static_cast<off_t>(file_.offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return Close();
  Arm(srv_->opt.write_timeout);
  t_->WriteAll(asio::buffer(file_buf_.get(), static_cast<size_t>(n)),
               [self = shared_from_this()](error_code ec, size_t written) {
                 self->Disarm();
                 if (ec || self->closed_) return self->Close();
                 self->file_.offset += written;
                 self->file_.length -= written;
                 self->ReportFileSent();
                 self->SendFile();
               });
}

void Conn::ReportFileSent() {
  if (file_.offset == file_reported_) return;
  if (ex_) ex_->SentFile({nullptr, file_reported_, file_.offset - file_reported_, file_.spill});
  file_reported_ = file_.offset;
}

void Conn::FileSent() {
  writing_ = false;
  ReportFileSent();
  file_ = {};
  if (file_last_) return Finish(file_close_after_);
  Flush();
}

void Conn::Finish(bool close_after) {
  // The handler is done with its context. Cancelling happens only on the connection's thread: a
  // CancelFunc must not be called from two threads at once.
  if (cancel_) cancel_();
  cancel_ = nullptr;
  ex_.reset();
  in_request_ = false;
  if (peer_gone_) return Close();
  if (close_after) return Linger();
  WaitRequest();
}

void Conn::Reject(int status, std::string_view why) {
  if (!why.empty()) {
    srv_->LogLimited(fmt::format("http: refused request from {}: {} {}", remote_, status, why));
  }
  in_request_ = false;
  idle_ = false;
  Disarm();
  ReleaseHead();
  body_.reset();
  std::string body = fmt::format("{} {}", status, ReasonPhrase(status));
  out_ = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, ReasonPhrase(status), body.size(), body);
  writing_ = true;
  Arm(srv_->opt.write_timeout);
  t_->WriteAll(asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
    self->Disarm();
    if (ec || self->closed_) return self->Close();
    self->Linger();
  });
}

// What an unfinished head costs is the memory that holds it.
bool Conn::ChargeHead() {
  size_t want = buf_.capacity();
  if (want <= charged_) return true;
  if (!srv_->header_budget.TryTake(static_cast<std::int64_t>(want - charged_))) return false;
  charged_ = want;
  return true;
}

void Conn::ReleaseHead() {
  // Nearly every head arrives whole and is never charged; giving back nothing would still write
  // the budget's cache line, which every network thread shares.
  if (charged_ == 0) return;
  srv_->header_budget.Give(static_cast<std::int64_t>(charged_));
  charged_ = 0;
}

// Once the body is in, a pending read notices a client whose connection breaks while the handler
// works, so that the request's context can be cancelled.
void Conn::StartWatch() {
  if (watching_ || closed_ || sent_all_) return;
  watching_ = true;
  ReadSome([this](error_code ec) { OnBackgroundRead(ec); });
}

void Conn::Linger() {
  if (sent_all_) return Close();  // nothing is left to read before the close
  idle_ = false;
  error_code ec;
  t_->Socket().shutdown(tcp::socket::shutdown_send, ec);
  Arm(kLingerTime);
  buf_.Clear();
  linger_left_ = kLingerDiscard;
  ReadSome([this](error_code ec) { OnLingerRead(ec); });
}

// Reading what follows lets a client that closes soon see its response before our close; past
// a little, a client that keeps sending is not worth the network thread's time, and the timer
// ends it.
void Conn::OnLingerRead(error_code ec) {
  if (closed_) return;
  if (ec) return Close();
  linger_left_ -= std::min(linger_left_, buf_.size());
  buf_.Clear();
  if (linger_left_ == 0) return;
  ReadSome([this](error_code ec) { OnLingerRead(ec); });
}

// ---- Core ----

void Core::LogLimited(std::string_view line) {
  if (!opt.error_log) return;
  int dropped = 0;
  {
    std::lock_guard lock(log_mu);
    auto now = std::chrono::steady_clock::now();
    if (now - log_second >= std::chrono::seconds(1)) {
      dropped = log_dropped;
      log_dropped = 0;
      log_lines = 0;
      log_second = now;
    }
    if (log_lines >= kLogLinesPerSecond) {
      ++log_dropped;
      return;
    }
    ++log_lines;
  }
  if (dropped > 0) Log(fmt::format("http: {} similar lines left out", dropped));
  Log(line);
}

void Core::Accept() {
  acceptor->async_accept(NextLoop(), [this](error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, say: pause instead of spinning.
      LogLimited(fmt::format("http: accept: {}", ec.message()));
      auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), milliseconds(50));
      timer->async_wait([this, timer](error_code) {
        if (acceptor->is_open()) Accept();
      });
      return;
    }
    if (shutting_down.load()) {
      s.close(ec);
      return;
    }
    NewConn(std::move(s));
    AcceptWaiting();
    Accept();
  });
}

void Core::AcceptWaiting() {
  for (int i = 1; i < kAcceptBatch && !shutting_down.load(); ++i) {
    error_code ec;
    tcp::socket s = acceptor->accept(NextLoop(), ec);
    // An empty queue says would_block; any other failure the asynchronous accept meets again and
    // handles.
    if (ec) return;
    NewConn(std::move(s));
  }
}

void Core::NewConn(tcp::socket s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  if (opt.socket_send_buffer > 0) {
    s.set_option(asio::socket_base::send_buffer_size(opt.socket_send_buffer), ec);
  }
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return;
  std::string remote = FormatEndpoint(ep);
  std::shared_ptr<Conn> c, evict;
  {
    std::lock_guard lock(mu);
    if (conns.size() >= max_conns) {
      for (auto& [id, w] : conns) {
        std::shared_ptr<Conn> old = w.lock();
        if (old && old->idle()) {
          evict = std::move(old);
          break;
        }
      }
    }
    if (conns.size() >= max_conns && !evict) {
      s.close(ec);
    } else {
      std::unique_ptr<Transport> t;
      if (tls) {
        t = std::make_unique<TlsTransport>(std::move(s), *tls);
      } else {
        t = std::make_unique<PlainTransport>(std::move(s));
      }
      uint64_t id = ++next_id;
      c = std::make_shared<Conn>(this, id, std::move(t), std::move(remote));
      conns.emplace(id, c);
    }
  }
  if (evict) evict->Post([evict] { evict->CloseIfIdle(); });
  if (!c) {
    LogLimited(fmt::format("http: {} connections open, none idle: refused {}", max_conns, remote));
    return;
  }
  c->Post([c] { c->Start(); });
}

void Core::CloseAcceptor() {
  if (!acceptor) return;
  asio::post(acceptor->get_executor(), [this] {
    error_code ec;
    acceptor->close(ec);
  });
}

void Core::ForceClose() {
  // Each close cancels its request's context after the socket is gone, so that a handler which
  // then answers quickly finds its connection closed rather than racing the close.
  for (auto& c : Snapshot()) c->Post([c] { c->Close(); });
}

bool Core::Submit(std::shared_ptr<Exchange> ex) {
  std::lock_guard lock(run_mu);
  if (handlers_stopped) return false;
  if (static_cast<size_t>(handlers) + queued.size() >=
      static_cast<size_t>(max_threads) + opt.max_queued_requests) {
    return false;
  }
  queued.push_back(std::move(ex));
  // Each idle thread takes one of the queued requests, the notified one included until it wakes.
  if (queued.size() > static_cast<size_t>(idle_threads) && handler_threads < max_threads) {
    if (handler_threads - long_waits < opt.worker_threads && SpawnLocked()) return true;
    if (!spawn_wanted) {
      spawn_wanted = true;
      keeper_cv.notify_one();
    }
  }
  if (idle_threads > 0) work_cv.notify_one();
  return true;
}

// Threads are detached and counted rather than joined, since a thread that retires for idleness
// cannot join itself; the Server's destructor waits for the count to reach zero.
bool Core::SpawnLocked() {
  try {
    std::thread([this] { RunHandlers(); }).detach();
  } catch (const std::system_error&) {
    return false;  // out of threads: requests wait for the ones there are
  }
  ++handler_threads;
  return true;
}

void Core::RunHandlers() {
  SetPipeSignalBlocked(false);
  // Relative to the thread that started this one, a network thread. Raising the value needs no
  // privilege; should it fail anyway, handlers run as before.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(nice + kHandlerNice, 19));
  base::WatchLongWaits(this);
  std::unique_lock lock(run_mu);
  for (;;) {
    if (handlers_stopped) break;
    if (queued.empty()) {
      ++idle_threads;
      bool woken = work_cv.wait_for(lock, kIdleThreadExit,
                                    [&] { return !queued.empty() || handlers_stopped; });
      --idle_threads;
      if (!woken && handler_threads > std::max(opt.worker_threads, 0)) break;
      continue;
    }
    std::shared_ptr<Exchange> ex = std::move(queued.front());
    queued.pop_front();
    ++taken;
    ++handlers;
    lock.unlock();
    // Run catches the handler's failures; one of its own must not lose count of the handlers.
    try {
      ex->Run();
    } catch (...) {
    }
    ex.reset();
    lock.lock();
    --handlers;
    ++completed;
    if (handlers == 0) run_cv.notify_all();
  }
  --handler_threads;
  run_cv.notify_all();
}

void Core::LongWaitBegins() {
  std::lock_guard lock(run_mu);
  ++long_waits;
  // The thread that holds the request which waits is as good as gone for the ones queued.
  if (!handlers_stopped && queued.size() > static_cast<size_t>(idle_threads) &&
      handler_threads - long_waits < opt.worker_threads && handler_threads < max_threads) {
    SpawnLocked();
  }
}

void Core::LongWaitEnds() {
  std::lock_guard lock(run_mu);
  --long_waits;
}

void Core::StopHandlers() {
  std::deque<std::shared_ptr<Exchange>> dropped;
  {
    std::lock_guard lock(run_mu);
    handlers_stopped = true;
    dropped.swap(queued);
  }
  work_cv.notify_all();
  dropped.clear();
}

void Core::RunKeeper() {
  uint64_t seen_completed = 0, seen_closed = 0;
  auto quiet_check = std::chrono::steady_clock::now() + kQuietCheck;
  std::unique_lock lock(run_mu);
  while (!keeper_stopped) {
    if (spawn_wanted) {
      const uint64_t mark = taken;
      keeper_cv.wait_for(lock, kSpawnDelay, [&] { return keeper_stopped; });
      if (keeper_stopped) break;
      if (!handlers_stopped && taken == mark && !queued.empty() && idle_threads == 0 &&
          handler_threads < max_threads) {
        SpawnLocked();
      }
      spawn_wanted = !handlers_stopped && queued.size() > static_cast<size_t>(idle_threads) &&
                     handler_threads < max_threads;
      if (std::chrono::steady_clock::now() < quiet_check) continue;
    } else {
      keeper_cv.wait_until(lock, quiet_check, [&] { return keeper_stopped || spawn_wanted; });
      if (keeper_stopped) break;
      if (std::chrono::steady_clock::now() < quiet_check) continue;
    }
    quiet_check = std::chrono::steady_clock::now() + kQuietCheck;
    const uint64_t closed = closed_conns.load(std::memory_order_relaxed);
    if (handlers > 0 || !queued.empty()) continue;
    if (completed == seen_completed && closed == seen_closed) continue;
    seen_completed = completed;
    seen_closed = closed;
    lock.unlock();
    base::memory::ReturnFreedMemory();
    lock.lock();
  }
}

void Core::StopKeeper() {
  {
    std::lock_guard lock(run_mu);
    keeper_stopped = true;
  }
  keeper_cv.notify_all();
  if (keeper.joinable()) keeper.join();
}

// Nothing that goes wrong inside one connection may end the process: an exception that escapes
// a completion handler is logged and the loop goes on.
template <typename F>
bool Core::Guarded(F&& run) {
  try {
    run();
    return true;
  } catch (const std::exception& e) {
    Log(fmt::format("http: network thread: {}", e.what()));
  } catch (...) {
    Log("http: network thread: unknown exception");
  }
  return false;
}

void Core::RunNetwork(asio::io_context& loop) {
  SetPipeSignalBlocked(true);
  while (!Guarded([&] { loop.run(); })) {
  }
}

size_t ConnectionCap(size_t configured, size_t descriptor_limit) {
  if (configured > 0) return configured;
  if (descriptor_limit <= 2 * kDescriptorReserve) return std::max<size_t>(descriptor_limit / 2, 1);
  return std::min(descriptor_limit - kDescriptorReserve, kMaxDefaultConnections);
}

std::optional<tcp::endpoint> ParseAddr(std::string_view addr, Error& err) {
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      err = Error(fmt::format("http: bad listen address {:?}", std::string(addr)));
      return std::nullopt;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.substr(0, colon).find(':') != addr.npos) {
      err = Error(fmt::format("http: bad listen address {:?}", std::string(addr)));
      return std::nullopt;
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    err = Error(fmt::format("http: bad port in listen address {:?}", std::string(addr)));
    return std::nullopt;
  }
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
  error_code aec;
  asio::ip::address a = asio::ip::make_address(std::string(host), aec);
  if (aec) {
    err = Error(fmt::format("http: listen address {:?} is not an IP address", std::string(addr)));
    return std::nullopt;
  }
  return tcp::endpoint(a, static_cast<unsigned short>(p));
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Impl& s = *impl_;
  if (!s.started) return;
  s.shutting_down = true;
  s.StopKeeper();
  s.CloseAcceptor();
  s.ForceClose();
  s.StopHandlers();
  // With every socket closed the pending operations finish with errors and release their
  // connections, running handlers end, and run() then returns for lack of work.
  s.work.clear();
  for (auto& t : s.net_threads) t.join();
  std::unique_lock lock(s.run_mu);
  s.run_cv.wait(lock, [&] { return s.handler_threads == 0; });
}

Result<std::string> Server::Listen(std::string_view addr) {
  Impl& s = *impl_;
  if (s.acceptor) return Fail("http: server already listening");
  const ServerOptions& o = s.opt;
  if (o.tls_cert_file.empty() != o.tls_key_file.empty()) {
    return Fail("http: TLS needs both a certificate file and a key file");
  }
  if (!o.tls_cert_file.empty()) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    ctx->use_certificate_chain_file(o.tls_cert_file, ec);
    if (ec) return Fail(fmt::format("http: load TLS certificate: {}", ec.message()));
    ctx->use_private_key_file(o.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) return Fail(fmt::format("http: load TLS key: {}", ec.message()));
    s.tls = std::move(ctx);
  }
  Error perr;
  std::optional<tcp::endpoint> ep = ParseAddr(addr, perr);
  if (!ep) return Fail(perr);
  tcp::acceptor acc(*s.loops.front());
  error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  // For the accepts that only take what is already waiting.
  if (!ec) acc.non_blocking(true, ec);
  tcp::endpoint local;
  if (!ec) local = acc.local_endpoint(ec);
  if (ec) return Fail(fmt::format("http: listen on {}: {}", std::string(addr), ec.message()));
  s.port = local.port();
  s.acceptor.emplace(std::move(acc));
  return FormatEndpoint(local);
}

Error Server::Start() {
  Impl& s = *impl_;
  if (!s.acceptor) return Error("http: Start before Listen");
  if (s.started) return Error("http: server already started");
  s.started = true;
  rlimit rl{};
  size_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<size_t>(rl.rlim_cur);
  } else if (rl.rlim_cur == RLIM_INFINITY) {
    descriptors = kMaxDefaultConnections + kDescriptorReserve;
  }
  s.max_conns = ConnectionCap(s.opt.max_connections, descriptors);
  s.Log(fmt::format(
      "http: at most {} connections (descriptor limit {}), {} MiB for request heads, {} MiB for "
      "request bodies in memory, {} to {} handler threads",
      s.max_conns, descriptors, s.opt.max_header_memory >> 20, s.opt.max_body_memory >> 20,
      std::max(s.opt.worker_threads, 1), std::max(s.opt.max_worker_threads, 1)));
  for (auto& loop : s.loops) s.work.emplace_back(loop->get_executor());
  asio::post(s.acceptor->get_executor(), [&s] { s.Accept(); });
  for (int i = 0; i < s.network_threads; ++i) {
    s.net_threads.emplace_back([&s, &loop = *s.loops[i]] { s.RunNetwork(loop); });
  }
  s.keeper = std::thread([&s] { s.RunKeeper(); });
  return {};
}

Error Server::Shutdown(milliseconds deadline) {
  Impl& s = *impl_;
  if (s.stopped) return {};
  s.stopped = true;
  s.shutting_down = true;
  if (!s.started) return {};
  s.CloseAcceptor();
  for (auto& c : s.Snapshot()) c->Post([c] { c->CloseIfIdle(); });
  std::unique_lock lock(s.mu);
  if (s.conns_cv.wait_for(lock, deadline, [&] { return s.conns.empty(); })) return {};
  lock.unlock();
  s.ForceClose();
  return kShutdownForced;
}

bool Server::WaitForHandlers(milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.run_mu);
  return s.run_cv.wait_for(lock, timeout, [&] { return s.handlers == 0 && s.queued.empty(); });
}

int Server::port() const { return impl_->port; }

size_t Server::max_connections() const { return impl_->max_conns; }

}  // namespace base::http
