#include "base/http/server.h"

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http/http_date.h"
#include "base/http/url.h"

namespace base::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

// Go's net/http figures, which clients and proxies have long been tuned against.
constexpr size_t kResponseBuffer = 64 << 10;
constexpr int64_t kDrainLimit = 256 << 10;
constexpr size_t kReadChunk = 16 << 10;
// After a response that ends the connection, unread input would make the kernel answer with a
// reset that can destroy the response before the client reads it; closing our side for writing
// and discarding input for a moment avoids that.
constexpr milliseconds kLingerTime{500};

const Error kConnectionClosed = Sentinel("http: connection closed");
const Error kBodyReadTimeout = Sentinel("http: request body read timed out");
const Error kUnexpectedEof = Sentinel("http: unexpected end of request body");
const Error kContentLengthExceeded = Sentinel("http: wrote more than the declared Content-Length");

std::string_view ReasonPhrase(int status) {
  std::string_view r = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (r.empty() || r.front() == '<') return "status code";
  return r;
}

std::string HttpDate() {
  // One formatting per second and thread is plenty for a header with one-second resolution.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second) {
    cached = FormatHTTPDate(static_cast<std::int64_t>(now));
    cached_second = now;
  }
  return cached;
}

// A handler's value with a line break would let it forge further header fields.
void AppendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

// True when the request line ends in a well-formed "HTTP/x.y" that is merely not one we speak.
bool NamesHttpVersion(const boost::beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  std::string_view line = data.substr(0, data.find("\r\n"));
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view v = line.substr(space + 1);
  return v.size() == 8 && v.starts_with("HTTP/") &&
         std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string Chunk(std::string_view data) {
  if (data.empty()) return {};
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.append(data);
  out.append("\r\n");
  return out;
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
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) {}
  void Handshake(std::function<void(error_code)> done) override {
    asio::post(s_.get_executor(), [done = std::move(done)] { done({}); });
  }
  void ReadSome(asio::mutable_buffer buf, IoHandler done) override {
    s_.async_read_some(buf, std::move(done));
  }
  void WriteAll(asio::const_buffer buf, IoHandler done) override {
    asio::async_write(s_, buf, std::move(done));
  }
  tcp::socket& Socket() override { return s_; }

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

 private:
  asio::ssl::stream<tcp::socket> s_;
};

// Hands one network operation's outcome to the worker thread that waits for it.
class Waiter {
 public:
  void Complete(Error err, size_t n) {
    {
      std::lock_guard lock(mu_);
      err_ = std::move(err);
      n_ = n;
      done_ = true;
    }
    cv_.notify_one();
  }
  Result<size_t> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
    if (err_) return Fail(std::move(err_));
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  size_t n_ = 0;
};

class WorkerPool {
 public:
  WorkerPool(int threads, size_t max_queued)
      : threads_(std::max(threads, 1)), max_queued_(max_queued) {}
  ~WorkerPool() { Stop(); }

  void Start() {
    for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { Loop(); });
  }
  bool TrySubmit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.size() >= max_queued_) return false;
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }
  // Lets running jobs end, drops queued ones, joins.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  int threads_;
  size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

class Conn;

struct Core {
  Core(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opt(std::move(o)),
        pool(opt.worker_threads, opt.max_queued_requests) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ctx = ctx;
    cancel_all = cancel;
  }

  void Log(std::string_view line) const {
    if (opt.error_log) opt.error_log(line);
  }
  void Accept();
  void NewConn(tcp::socket s);
  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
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

  Handler handler;
  ServerOptions opt;
  Context base_ctx = Context::Background();
  CancelFunc cancel_all;
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable conns_cv;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t next_id = 0;

  WorkerPool pool;
  std::unique_ptr<asio::ssl::context> tls;
  // Declared after everything a connection refers to: destroying the io_context destroys the
  // connections still held by its pending operations.
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> net_threads;
  int port = 0;
  bool started = false;
  bool stopped = false;
};

class Exchange;

// One client connection. Every member function runs on the connection's strand; worker threads
// reach it only through Post.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core* srv, uint64_t id, std::unique_ptr<Transport> t, std::string remote)
      : srv_(srv),
        id_(id),
        t_(std::move(t)),
        timer_(t_->Socket().get_executor()),
        remote_(std::move(remote)) {}

  template <typename F>
  void Post(F&& f) {
    asio::post(t_->Socket().get_executor(), std::forward<F>(f));
  }

  void Start();
  void CloseIfIdle() {
    if (idle_) Close();
  }
  void Close();
  void BodyRead(std::shared_ptr<Exchange> ex, char* dst, size_t n);
  void StreamWrite(std::shared_ptr<Exchange> ex, std::string bytes);
  void Final(std::string bytes, bool close_after);

 private:
  using Clock = std::chrono::steady_clock;
  void Arm(milliseconds d);
  void Disarm();
  void WaitTimer(Clock::time_point when);
  void OnTimer(uint64_t gen);
  void ReadSome(std::function<void(error_code)> then);
  void WaitRequest();
  void OnBackgroundRead(error_code ec);
  void ReadHeader();
  void ParseHeader();
  void OnHeader();
  void Reject(int status);
  void BodyStep(std::shared_ptr<Exchange> ex, char* dst, size_t n);
  void StartWatch();
  void Linger();
  void OnLingerRead(error_code ec);
  Error ReadError(error_code ec) const;

  Core* srv_;
  uint64_t id_;
  std::unique_ptr<Transport> t_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point timer_expiry_;
  bool timer_waiting_ = false;
  std::string remote_;
  boost::beast::flat_buffer buf_;  // received, not yet parsed
  std::array<char, kReadChunk> scratch_;
  std::function<void(error_code)> read_then_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string out_;  // bytes of the write in progress
  CancelFunc cancel_;

  bool first_ = true;  // before the first request: one timer covers handshake and header
  bool idle_ = false;  // waiting for a request to begin; Shutdown may close it
  bool closed_ = false;
  bool reading_ = false;
  bool in_request_ = false;
  bool timed_out_ = false;
  bool expect_ = false;
  bool sent_continue_ = false;
  bool watching_ = false;
  bool peer_gone_ = false;
};

// One request and its response as the handler sees them. Runs on a worker thread.
class Exchange final : public ResponseWriter,
                       public BodyReader,
                       public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Core* srv, std::shared_ptr<Conn> conn) : srv_(srv), conn_(std::move(conn)) {}

  Request req;
  bool keep_alive = true;
  bool expect_continue = false;
  Waiter waiter;

  Result<size_t> Read(char* buf, size_t n) override;
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  bool wrote_header() const override { return status_ != 0; }
  int status() const override { return status_; }

  void Run();

 private:
  void DecideClose();
  void DrainBody();
  Error StartStream();
  Error Send(std::string bytes);
  std::string Head(int64_t content_length, bool chunked) const;

  Core* srv_;
  std::shared_ptr<Conn> conn_;
  Header header_;
  Header sent_;  // the header as it was at WriteHeader
  int status_ = 0;
  bool body_allowed_ = true;
  int64_t declared_ = -1;  // the handler's own Content-Length
  int64_t body_bytes_ = 0;
  std::string out_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool close_after_ = false;

  bool body_started_ = false;
  bool body_eof_ = false;
  Error body_err_;
  int64_t body_read_ = 0;
};

// ---- Exchange ----

Result<size_t> Exchange::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (body_err_) return Fail(body_err_);
  if (body_eof_ || req.body == nullptr) return 0;
  body_started_ = true;
  auto self = shared_from_this();
  conn_->Post([c = conn_, self, buf, n] { c->BodyRead(self, buf, n); });
  Result<size_t> got = waiter.Wait();
  if (!got) {
    body_err_ = got.error();
    return got;
  }
  if (*got == 0) body_eof_ = true;
  body_read_ += static_cast<int64_t>(*got);
  return got;
}

void Exchange::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    srv_->Log(fmt::format("http: handler wrote invalid status {}", status));
    status = 500;
  }
  status_ = status;
  sent_ = header_;
  body_allowed_ = req.method != "HEAD" && status >= 200 && status != 204 && status != 304;
  std::string_view cl = sent_.Get("Content-Length");
  int64_t v = -1;
  if (!cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec != std::errc() || p != cl.data() + cl.size() || v < 0) v = -1;
  }
  declared_ = v;
}

Error Exchange::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (broken_) return kConnectionClosed;
  if (!body_allowed_) {
    body_bytes_ += static_cast<int64_t>(data.size());
    return {};
  }
  if (declared_ >= 0 && body_bytes_ + static_cast<int64_t>(data.size()) > declared_) {
    return kContentLengthExceeded;
  }
  body_bytes_ += static_cast<int64_t>(data.size());
  out_.append(data);
  if (out_.size() <= kResponseBuffer) return {};
  if (!streaming_) return StartStream();
  std::string bytes = chunked_ ? Chunk(out_) : std::move(out_);
  out_.clear();
  return Send(std::move(bytes));
}

void Exchange::DecideClose() {
  if (!keep_alive || srv_->shutting_down.load()) close_after_ = true;
  for (std::string_view v : sent_.Values("Connection")) {
    if (EqualFold(v, "close")) close_after_ = true;
  }
}

Error Exchange::StartStream() {
  streaming_ = true;
  DecideClose();
  std::string bytes;
  if (declared_ >= 0) {
    bytes = Head(declared_, false) + out_;
  } else if (req.version >= 11) {
    chunked_ = true;
    bytes = Head(-1, true) + Chunk(out_);
  } else {
    // An HTTP/1.0 client learns the end of the body from the end of the connection.
    close_after_ = true;
    bytes = Head(-1, false) + out_;
  }
  out_.clear();
  return Send(std::move(bytes));
}

Error Exchange::Send(std::string bytes) {
  auto self = shared_from_this();
  conn_->Post(
      [c = conn_, self, b = std::move(bytes)]() mutable { c->StreamWrite(self, std::move(b)); });
  Result<size_t> r = waiter.Wait();
  if (!r) {
    broken_ = true;
    return r.error();
  }
  return {};
}

std::string Exchange::Head(int64_t content_length, bool chunked) const {
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_, ReasonPhrase(status_));
  bool has_date = false;
  for (const auto& [name, value] : sent_.fields()) {
    if (!IsToken(name) || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualFold(name, "Date")) has_date = true;
    if (EqualFold(name, "Connection") && (close_after_ || req.version < 11)) continue;
    h.append(name);
    h.append(": ");
    AppendFieldValue(h, value);
    h.append("\r\n");
  }
  if (!has_date) h.append("Date: ").append(HttpDate()).append("\r\n");
  if (content_length >= 0) h.append(fmt::format("Content-Length: {}\r\n", content_length));
  if (chunked) h.append("Transfer-Encoding: chunked\r\n");
  if (close_after_) {
    h.append("Connection: close\r\n");
  } else if (req.version < 11) {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");
  return h;
}

void Exchange::DrainBody() {
  if (body_err_) close_after_ = true;
  if (req.body == nullptr || body_eof_ || body_err_ || close_after_) return;
  // The client waits for "100 Continue" and may never send the body.
  if (expect_continue && !body_started_) {
    close_after_ = true;
    return;
  }
  if (req.content_length > 0 && req.content_length - body_read_ > kDrainLimit) {
    close_after_ = true;
    return;
  }
  char buf[16 << 10];
  int64_t drained = 0;
  while (drained <= kDrainLimit) {
    Result<size_t> n = Read(buf, sizeof buf);
    if (!n) {
      close_after_ = true;
      return;
    }
    if (*n == 0) return;
    drained += static_cast<int64_t>(*n);
  }
  close_after_ = true;
}

void Exchange::Run() {
  std::string failure;
  try {
    srv_->handler(*this, req);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "exception";
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    srv_->Log(fmt::format("http: handler for {} {} from {} threw: {}", req.method, req.raw_path,
                          req.remote_addr, failure));
    if (streaming_) {
      conn_->Post([c = conn_] { c->Close(); });
      return;
    }
    header_ = Header();
    status_ = 0;
    out_.clear();
    body_bytes_ = 0;
    close_after_ = true;
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    WriteHeader(500);
    out_ = "500 Internal Server Error";
  }
  if (broken_) {
    conn_->Post([c = conn_] { c->Close(); });
    return;
  }
  if (status_ == 0) WriteHeader(200);
  DrainBody();
  std::string bytes;
  if (!streaming_) {
    DecideClose();
    int64_t length = -1;
    if (body_allowed_) {
      length = static_cast<int64_t>(out_.size());
    } else if (status_ >= 200 && status_ != 204) {
      // HEAD and 304 may announce the length the full response would have.
      length = declared_;
      if (length < 0 && status_ != 304 && body_bytes_ > 0) length = body_bytes_;
    }
    bytes = Head(length, false);
    if (body_allowed_) bytes += out_;
  } else {
    bytes = chunked_ ? Chunk(out_) + "0\r\n\r\n" : std::move(out_);
    if (declared_ >= 0 && body_bytes_ < declared_) close_after_ = true;
  }
  out_.clear();
  conn_->Post([c = conn_, b = std::move(bytes), close = close_after_]() mutable {
    c->Final(std::move(b), close);
  });
}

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
  timed_out_ = true;
  Close();
}

// At most one read is outstanding. It lands in its own scratch space, since buf_ is consumed
// while a watch read waits, and whoever needs bytes next takes over its continuation.
void Conn::ReadSome(std::function<void(error_code)> then) {
  read_then_ = std::move(then);
  if (reading_) return;
  reading_ = true;
  t_->ReadSome(asio::buffer(scratch_.data(), scratch_.size()),
               [self = shared_from_this()](error_code ec, size_t n) {
                 self->reading_ = false;
                 if (!ec) {
                   asio::mutable_buffer b = self->buf_.prepare(n);
                   std::memcpy(b.data(), self->scratch_.data(), n);
                   self->buf_.commit(n);
                 }
                 std::function<void(error_code)> then = std::move(self->read_then_);
                 self->read_then_ = nullptr;
                 if (then) then(ec);
               });
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  Disarm();
  timer_.cancel();
  error_code ec;
  t_->Socket().shutdown(tcp::socket::shutdown_both, ec);
  t_->Socket().close(ec);
  if (cancel_) cancel_();
  srv_->Unregister(id_);
}

void Conn::Start() {
  idle_ = true;
  Arm(srv_->opt.read_header_timeout);
  t_->Handshake([self = shared_from_this()](error_code ec) {
    if (self->closed_) return;
    if (ec) {
      if (ec != asio::error::eof) {
        self->srv_->Log(
            fmt::format("http: TLS handshake error from {}: {}", self->remote_, ec.message()));
      }
      return self->Close();
    }
    self->WaitRequest();
  });
}

void Conn::WaitRequest() {
  in_request_ = false;
  if (closed_) return;
  if (parser_ && !parser_->is_done()) return Close();
  if (buf_.size() > 0) {
    idle_ = false;
    if (!first_) Arm(srv_->opt.read_header_timeout);
    return ReadHeader();
  }
  if (srv_->shutting_down.load()) return Close();
  idle_ = true;
  if (!first_) Arm(srv_->opt.idle_timeout);
  ReadSome([self = shared_from_this()](error_code ec) { self->OnBackgroundRead(ec); });
}

// Completes both the wait for a new request and the watch for a vanished client.
void Conn::OnBackgroundRead(error_code ec) {
  if (closed_) return;
  if (ec) {
    if (cancel_) cancel_();
    if (!in_request_) return Close();
    peer_gone_ = true;
    return;
  }
  if (in_request_) return;  // the next request's bytes wait in buf_
  idle_ = false;
  if (!first_) Arm(srv_->opt.read_header_timeout);
  ReadHeader();
}

void Conn::ReadHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(srv_->opt.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(static_cast<std::uint64_t>(srv_->opt.max_body_bytes));
  ParseHeader();
}

void Conn::ParseHeader() {
  while (buf_.size() > 0) {
    error_code ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::header_limit) return Reject(431);
    if (ec == bhttp::error::body_limit) return Reject(413);
    if (ec == bhttp::error::bad_version) return Reject(NamesHttpVersion(buf_) ? 505 : 400);
    if (ec && ec != bhttp::error::need_more) return Reject(400);
    if (parser_->is_header_done()) return OnHeader();
    if (used == 0) break;
  }
  ReadSome([self = shared_from_this()](error_code ec) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->ParseHeader();
  });
}

void Conn::OnHeader() {
  Disarm();
  first_ = false;
  auto& msg = parser_->get();
  int version = static_cast<int>(msg.version());
  if (version != 10 && version != 11) return Reject(505);
  auto ex = std::make_shared<Exchange>(srv_, shared_from_this());
  Request& r = ex->req;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = version;
  if (r.target.empty() || r.target.front() != '/') return Reject(400);
  size_t q = r.target.find('?');
  r.raw_path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  std::optional<std::string> path = PathUnescape(r.raw_path);
  if (!path) return Reject(400);
  r.path = std::move(*path);
  for (const auto& f : msg) r.header.Add(f.name_string(), f.value());
  std::vector<std::string_view> hosts = r.header.Values("Host");
  if (hosts.size() > 1 || (version == 11 && hosts.empty())) return Reject(400);
  if (!hosts.empty()) r.host = std::string(hosts.front());
  r.remote_addr = remote_;
  bool chunked = parser_->chunked();
  boost::optional<std::uint64_t> length = parser_->content_length();
  r.content_length = chunked ? -1 : static_cast<int64_t>(length.value_or(0));
  if (!chunked && length && *length > srv_->opt.max_body_bytes) return Reject(413);
  if (chunked || r.content_length > 0) r.body = ex.get();

  auto [ctx, cancel] = WithCancel(srv_->base_ctx);
  r.ctx = ctx;
  cancel_ = cancel;
  ex->keep_alive = parser_->keep_alive();
  expect_ = version == 11 && r.body != nullptr && EqualFold(r.header.Get("Expect"), "100-continue");
  ex->expect_continue = expect_;
  sent_continue_ = false;
  watching_ = false;
  peer_gone_ = false;
  timed_out_ = false;
  in_request_ = true;
  if (!srv_->pool.TrySubmit([ex] { ex->Run(); })) {
    cancel_();
    cancel_ = nullptr;
    return Reject(503);
  }
  if (r.body == nullptr) StartWatch();
}

void Conn::Reject(int status) {
  in_request_ = false;
  idle_ = false;
  Disarm();
  std::string body = fmt::format("{} {}", status, ReasonPhrase(status));
  out_ = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, ReasonPhrase(status), body.size(), body);
  Arm(srv_->opt.write_timeout);
  t_->WriteAll(asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
    self->Disarm();
    if (ec || self->closed_) return self->Close();
    self->Linger();
  });
}

Error Conn::ReadError(error_code ec) const {
  if (timed_out_) return kBodyReadTimeout;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return kUnexpectedEof;
  return kConnectionClosed;
}

void Conn::BodyRead(std::shared_ptr<Exchange> ex, char* dst, size_t n) {
  if (closed_) return ex->waiter.Complete(ReadError({}), 0);
  if (expect_ && !sent_continue_) {
    sent_continue_ = true;
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    Arm(srv_->opt.write_timeout);
    t_->WriteAll(asio::buffer(out_),
                 [self = shared_from_this(), ex, dst, n](error_code ec, size_t) {
                   if (ec || self->closed_) {
                     self->Close();
                     return ex->waiter.Complete(kConnectionClosed, 0);
                   }
                   self->Arm(self->srv_->opt.body_read_timeout);
                   self->BodyStep(ex, dst, n);
                 });
    return;
  }
  Arm(srv_->opt.body_read_timeout);
  BodyStep(std::move(ex), dst, n);
}

void Conn::BodyStep(std::shared_ptr<Exchange> ex, char* dst, size_t n) {
  auto& body = parser_->get().body();
  for (;;) {
    if (parser_->is_done()) {
      Disarm();
      StartWatch();
      return ex->waiter.Complete({}, 0);
    }
    if (buf_.size() == 0) break;
    body.data = dst;
    body.size = n;
    error_code ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
    if (ec) {
      Disarm();
      Error err = ec == bhttp::error::body_limit
                      ? kBodyTooLarge
                      : Error(fmt::format("http: malformed request body: {}", ec.message()));
      return ex->waiter.Complete(std::move(err), 0);
    }
    if (got > 0) {
      Disarm();
      if (parser_->is_done()) StartWatch();
      return ex->waiter.Complete({}, got);
    }
    if (used == 0) break;
  }
  ReadSome([self = shared_from_this(), ex, dst, n](error_code ec) {
    if (self->closed_ || ec) {
      Error err = self->ReadError(ec);
      self->Close();
      return ex->waiter.Complete(std::move(err), 0);
    }
    self->BodyStep(ex, dst, n);
  });
}

// Once the body is consumed, a pending read notices a client that hangs up while the handler
// works, so that the request's context can be cancelled.
void Conn::StartWatch() {
  if (watching_ || closed_) return;
  watching_ = true;
  ReadSome([self = shared_from_this()](error_code ec) { self->OnBackgroundRead(ec); });
}

void Conn::StreamWrite(std::shared_ptr<Exchange> ex, std::string bytes) {
  if (closed_) return ex->waiter.Complete(kConnectionClosed, 0);
  out_ = std::move(bytes);
  Arm(srv_->opt.write_timeout);
  t_->WriteAll(asio::buffer(out_), [self = shared_from_this(), ex](error_code ec, size_t n) {
    self->Disarm();
    if (ec || self->closed_) {
      self->Close();
      return ex->waiter.Complete(kConnectionClosed, 0);
    }
    ex->waiter.Complete({}, n);
  });
}

void Conn::Final(std::string bytes, bool close_after) {
  if (closed_) return;
  // The handler is done with its context. Cancelling happens only on the strand: a CancelFunc
  // must not be called from two threads at once.
  if (cancel_) cancel_();
  cancel_ = nullptr;
  out_ = std::move(bytes);
  Arm(srv_->opt.write_timeout);
  t_->WriteAll(asio::buffer(out_), [self = shared_from_this(), close_after](error_code ec, size_t) {
    self->Disarm();
    if (ec || self->closed_) return self->Close();
    self->in_request_ = false;
    if (self->peer_gone_) return self->Close();
    if (close_after) return self->Linger();
    self->WaitRequest();
  });
}

void Conn::Linger() {
  idle_ = false;
  error_code ec;
  t_->Socket().shutdown(tcp::socket::shutdown_send, ec);
  Arm(kLingerTime);
  buf_.consume(buf_.size());
  ReadSome([self = shared_from_this()](error_code ec) { self->OnLingerRead(ec); });
}

void Conn::OnLingerRead(error_code ec) {
  if (closed_) return;
  if (ec) return Close();
  buf_.consume(buf_.size());
  ReadSome([self = shared_from_this()](error_code ec) { self->OnLingerRead(ec); });
}

// ---- Core ----

void Core::Accept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, say: pause instead of spinning.
      Log(fmt::format("http: accept: {}", ec.message()));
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
    Accept();
  });
}

void Core::NewConn(tcp::socket s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return;
  std::string remote = FormatEndpoint(ep);
  std::unique_ptr<Transport> t;
  if (tls) {
    t = std::make_unique<TlsTransport>(std::move(s), *tls);
  } else {
    t = std::make_unique<PlainTransport>(std::move(s));
  }
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu);
    uint64_t id = ++next_id;
    c = std::make_shared<Conn>(this, id, std::move(t), std::move(remote));
    conns.emplace(id, c);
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
  // Closes are queued before handlers learn of the cancellation, so that a handler which then
  // answers quickly finds its connection already gone rather than racing the close.
  for (auto& c : Snapshot()) c->Post([c] { c->Close(); });
  cancel_all();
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
  s.CloseAcceptor();
  s.ForceClose();
  // Workers first: a handler waiting on the network needs the network threads to answer it.
  s.pool.Stop();
  // With every socket closed the pending operations finish with errors and release their
  // connections; run() then returns for lack of work.
  s.work.reset();
  for (auto& t : s.net_threads) t.join();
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
  tcp::acceptor acc(asio::make_strand(s.ioc));
  error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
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
  s.work.emplace(s.ioc.get_executor());
  s.pool.Start();
  asio::post(s.acceptor->get_executor(), [&s] { s.Accept(); });
  for (int i = 0; i < std::max(s.opt.network_threads, 1); ++i) {
    s.net_threads.emplace_back([&s] { s.ioc.run(); });
  }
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

int Server::port() const { return impl_->port; }

}  // namespace base::http
