/*
 * Turns texts into vectors by exchanging length-prefixed messages with a helper process over its
 * stdin and stdout. A request is tokenized and framed first, then takes the client's mutex and
 * uses the one helper, which is started on demand, pinged once and kept for later requests. A
 * failed exchange, the age limit, a quiet period or Close ends the helper through StopProcess. The
 * mutex is held for the whole exchange, so requests run one at a time and the idle thread cannot
 * stop a helper in the middle of an answer.
 */
#include "platform/embedding/embedding.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/proc/child.h"

namespace platform::embedding {

namespace {

using SteadyClock = std::chrono::steady_clock;

// 8 MiB, checked before the payload is allocated, so a bad header cannot cause a huge allocation.
constexpr std::uint32_t kMaxAnswerLength = 8u << 20;
constexpr std::uint8_t kTypeError = 0x00;
constexpr std::uint8_t kTypeOK = 0x01;
constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(2);

// Least significant byte first, independent of host byte order and alignment: bytes 09 03 00 00
// give 9 + 3 * 256 = 777.
std::uint32_t LoadU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void StoreU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Setting the descriptor to -1 makes a second call harmless. StopProcess and ~HelperProcess both
// close the pipes, and by then the old number could belong to another file.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool DeadlinePassed(const base::Context& ctx) {
  auto d = ctx.Deadline();
  return d && *d <= base::Context::Clock::now();
}

// The timeout of a deadline expiry or of a passed deadline, else the failure as it is.
base::Error AsTimeout(const base::Error& failure, const base::Context& ctx) {
  // A late request can also fail with a pipe or protocol error, so the deadline itself is checked
  // too; the original message is kept as detail.
  if (base::Is(failure, base::kDeadlineExceeded) || DeadlinePassed(ctx)) {
    return WithDetail(ErrHelperTimeout, failure.Message());
  }
  return failure;
}

// One started helper. The pidfd tells the waits when the child has gone, so that no thread of
// its own is needed to watch it.
struct HelperProcess {
  std::optional<base::proc::Child> child;
  int in = -1;   // write end of the child's stdin
  int out = -1;  // read end of the child's stdout
  SteadyClock::time_point started;
  SteadyClock::time_point last_used;
  // Set at the first stop, after which StopProcess just returns the stored result.
  bool stopped = false;
  base::Error result;

  ~HelperProcess() {
    CloseFd(in);
    CloseFd(out);
  }
};

// Waits on the helper's pipes for one phase of a request (start or exchange) and wakes when ctx
// is done.
class Waiter {
 public:
  // The event descriptor turns the end of the context into something poll can wait for. Without
  // one, wake_ stays -1 and Await leaves it out of the set.
  explicit Waiter(const base::Context& ctx) : ctx_(ctx), wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (wake_ >= 0) {
      const int fd = wake_;
      reg_ = ctx.AfterDone([fd] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  ~Waiter() {
    // The registration goes first, so that the callback isn't left with the number of a closed
    // descriptor.
    reg_ = {};
    CloseFd(wake_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  const base::Context& ctx() const { return ctx_; }

  // Success when fd is ready for events (or has failed, which the next call reports);
  // ErrHelperUnavailable when the child exited first; the context's error when it ended first.
  base::Error Await(const HelperProcess& h, int fd, short events) const {
    for (;;) {
      if (ctx_.Done()) return ctx_.Err();
      pollfd fds[3] = {{fd, events, 0}, {h.child->pidfd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      int timeout = -1;
      // Rounded up: 0.4 ms left becomes 1 ms, where truncation would give 0 and make the loop spin
      // until the deadline.
      if (auto left = ctx_.Remaining()) {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
      }
      const int n = ::poll(fds, wake_ >= 0 ? 3 : 2, timeout);
      if (n < 0 && errno != EINTR) return base::Error("poll helper pipes");
      // After a timeout or a signal the loop returns to the Done check, which is where the
      // context's error is reported. A wake-up through wake_ alone ends there as well.
      if (n <= 0) continue;
      // Tested before the child's exit, so an answer written just before the helper ended can
      // still be read.
      if (fds[0].revents) return {};
      if (fds[1].revents) return ErrHelperUnavailable;
    }
  }

  // Reads exactly size bytes; detail names the step for a short read.
  base::Error ReadFull(const HelperProcess& h, std::uint8_t* buf, std::size_t size,
                       std::string_view detail) const {
    std::size_t got = 0;
    while (got < size) {
      if (base::Error err = Await(h, h.out, POLLIN)) return err;
      const ssize_t n = ::read(h.out, buf + got, size - got);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes means the helper closed its output before the full size arrived, which counts
      // as a protocol error like a failed read.
      if (n <= 0) return WithDetail(ErrHelperProtocol, detail);
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Writes all of bytes; a helper that has gone is a write error, never a SIGPIPE.
  base::Error WriteAll(const HelperProcess& h, const std::string& bytes,
                       std::string_view detail) const {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE that was already pending isn't ours, so it must not be consumed below.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    // Blocks the signal for this thread only; a broken pipe then shows up as EPIPE from write.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    base::Error result;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (base::Error err = Await(h, h.in, POLLOUT)) {
        // Leaves the loop instead of returning, so that the signal mask is restored on every path.
        result = err;
        break;
      }
      const ssize_t n = ::write(h.in, bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        if (errno == EPIPE && !was_pending) {
          // Takes back the SIGPIPE this write raised; left pending, it would be delivered as soon
          // as the old mask returns.
          struct timespec zero = {0, 0};
          sigtimedwait(&pipe_set, nullptr, &zero);
        }
        result = WithDetail(ErrHelperProtocol, detail);
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return result;
  }

  base::Result<std::string> ReadPayload(const HelperProcess& h) const {
    std::uint8_t header[4];
    if (base::Error err = ReadFull(h, header, 4, "read header")) return base::Fail(err);
    const std::uint32_t length = LoadU32(header);
    // Refusing zero also guarantees a first byte, which CheckReady and ParseVectors read without a
    // check of their own.
    if (length == 0 || length > kMaxAnswerLength) {
      return base::Fail(WithDetail(ErrHelperProtocol, "response size"));
    }
    std::string payload(length, '\0');
    if (base::Error err =
            ReadFull(h, reinterpret_cast<std::uint8_t*>(payload.data()), length, "read payload")) {
      return base::Fail(err);
    }
    return payload;
  }

 private:
  const base::Context& ctx_;
  int wake_ = -1;
  base::Context::Registration reg_;
};

// Expects the type byte, a 4-byte length n of 1 to 128 and exactly n bytes of text: a 3-byte
// message makes a payload of 8 bytes.
base::Error HelperError(const std::string& payload) {
  if (payload.size() <= 4) return WithDetail(ErrHelperProtocol, "helper error");
  const std::uint32_t n = LoadU32(reinterpret_cast<const std::uint8_t*>(payload.data()) + 1);
  if (n < 1 || n > 128 || payload.size() != 5 + std::size_t{n}) {
    return WithDetail(ErrHelperProtocol, "helper error size");
  }
  return WithDetail(ErrHelperProtocol, payload.substr(5));
}

base::Error CheckReady(const std::string& payload) {
  const auto type = static_cast<std::uint8_t>(payload[0]);
  if (type == kTypeError) return HelperError(payload);
  if (type != kTypeOK) return WithDetail(ErrHelperProtocol, "ready type");
  if (payload.size() != 1) return WithDetail(ErrHelperProtocol, "ready size");
  return {};
}

// Layout: type byte, row count at offset 1, dimension at offset 5, and from offset 9 the 4-byte
// floats row by row.
base::Result<std::vector<std::vector<float>>> ParseVectors(const std::string& payload) {
  const auto type = static_cast<std::uint8_t>(payload[0]);
  if (type == kTypeError) return base::Fail(HelperError(payload));
  if (type != kTypeOK) return base::Fail(WithDetail(ErrHelperProtocol, "response type"));
  if (payload.size() < 9) return base::Fail(WithDetail(ErrHelperProtocol, "ok size"));
  const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
  const std::uint32_t rows = LoadU32(p + 1);
  const std::uint32_t dimension = LoadU32(p + 5);
  // The exact size match is what lets the loops below read without bounds checks; two rows need 9
  // + 8 * kDimension bytes.
  if (rows < 1 || rows > static_cast<std::uint32_t>(kMaxTexts) || dimension != kDimension ||
      payload.size() != 9 + std::size_t{4} * kDimension * rows) {
    return base::Fail(WithDetail(ErrHelperProtocol, "vector shape"));
  }
  std::vector<std::vector<float>> vectors(rows, std::vector<float>(kDimension));
  const std::uint8_t* at = p + 9;
  for (auto& row : vectors) {
    double sum = 0;
    for (float& v : row) {
      const std::uint32_t bits = LoadU32(at);
      at += 4;
      std::memcpy(&v, &bits, sizeof v);
      // Has to come before the norm test: with a NaN in the sum, the comparison there would be
      // false and the row would pass.
      if (!std::isfinite(v)) return base::Fail(WithDetail(ErrHelperProtocol, "vector value"));
      sum += double{v} * double{v};
    }
    // Vectors must have unit length. The sum of squares is compared, without a root: 0.995 passes
    // and 1.02 is refused.
    if (std::fabs(sum - 1) > 0.01) return base::Fail(WithDetail(ErrHelperProtocol, "vector norm"));
  }
  return vectors;
}

void AppendIDs(std::string& out, const std::vector<std::int64_t>& ids) {
  for (std::int64_t id : ids) {
    const auto u = static_cast<std::uint64_t>(id);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
}

// The range test runs before the sizes are compared, so a negative count that wrapped in cells is
// still refused. The three arrays must each hold Rows * Sequence entries.
base::Result<std::string> EmbedFrame(const Batch& b) {
  const std::size_t cells = static_cast<std::size_t>(b.Rows) * static_cast<std::size_t>(b.Sequence);
  if (b.Rows < 1 || b.Rows > kMaxTexts || b.Sequence < 1 || b.Sequence > kMaxSequence ||
      b.InputIDs.size() != cells || b.AttentionMask.size() != cells ||
      b.TokenTypeIDs.size() != cells) {
    return base::Fail(WithDetail(ErrHelperProtocol, "write"));
  }
  std::string frame;
  frame.reserve(13 + 24 * cells);
  // The length excludes its own 4 bytes: type, rows and sequence take 9, and each cell takes three
  // 8-byte ids. With 2 rows of 16 that is 9 + 24 * 32 = 777, and the whole frame has 781 bytes.
  StoreU32(frame, static_cast<std::uint32_t>(9 + 24 * cells));
  frame.push_back(static_cast<char>(0x01));
  StoreU32(frame, static_cast<std::uint32_t>(b.Rows));
  StoreU32(frame, static_cast<std::uint32_t>(b.Sequence));
  AppendIDs(frame, b.InputIDs);
  AppendIDs(frame, b.AttentionMask);
  AppendIDs(frame, b.TokenTypeIDs);
  return frame;
}

// True once the child has exited, which makes its pidfd readable. The remaining time is worked out
// anew in each round, so signals don't extend the limit.
bool AwaitExit(const HelperProcess& h, std::chrono::milliseconds limit) {
  pollfd fd = {h.child->pidfd(), POLLIN, 0};
  const auto until = SteadyClock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
    const int n = ::poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0) return true;
    if (n == 0 || (n < 0 && errno != EINTR)) return false;
  }
}

// Closing both pipes asks the helper to end (it sees the end of its input); one that does not
// within 2 s is killed, and one that survives the kill for 2 s more is given up.
base::Error StopProcess(HelperProcess& h) {
  if (h.stopped) return h.result;
  h.stopped = true;
  CloseFd(h.in);
  CloseFd(h.out);
  if (!AwaitExit(h, kStopGrace)) {
    (void)h.child->Kill(SIGKILL);
    if (!AwaitExit(h, kStopGrace)) {
      h.result = ErrHelperUnavailable;
      return h.result;
    }
  }
  // Reached only after the exit was seen, so this wait with no deadline collects a finished child;
  // a helper that survived the kill has already returned above.
  auto status = h.child->Wait(base::Context::Background());
  if (!status) {
    h.result = status.error();
  } else if (!status->Success()) {
    h.result = status->signal != 0
                   ? base::Error("helper killed by signal " + std::to_string(status->signal))
                   : base::Error("helper exit status " + std::to_string(status->exit_code));
  }
  return h.result;
}

// Zero and negative durations both count as not set.
std::chrono::milliseconds OrDefault(std::chrono::milliseconds v, std::chrono::milliseconds d) {
  return v.count() > 0 ? v : d;
}

// Owns at most one helper and the thread that stops it when idle. Work on the helper is done with
// mu_ held, including the stop, so a new request may wait out a stop of up to about 4 s.
class HelperClient final : public Client {
 public:
  HelperClient(ClientOptions options, Tokenizer tokenizer)
      : options_(std::move(options)), tokenizer_(std::move(tokenizer)) {
    timer_ = std::thread([this] { IdleLoop(); });
  }

  ~HelperClient() override {
    (void)Close();
    {
      // Set under the mutex, so the idle thread cannot miss the notification between testing
      // ending_ and starting to wait.
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    idle_cv_.notify_all();
    timer_.join();
  }

  base::Result<std::vector<std::vector<float>>> Embed(
      const base::Context& ctx, Mode mode, const std::vector<std::string>& texts) override {
    // Tokenizing and framing happen outside the lock, so they don't hold up other requests.
    auto batch = tokenizer_.Encode(mode, texts);
    if (!batch) return base::Fail(batch.error());
    auto frame = EmbedFrame(*batch);

    std::unique_lock lock(mu_);
    // The timeout starts once the lock is held, so waiting behind other requests doesn't use it
    // up; the caller's own deadline still runs.
    auto [request_ctx, cancel] = base::WithTimeout(ctx, options_.RequestTimeout);
    if (closed_) {
      cancel();
      return base::Fail(ErrHelperUnavailable);
    }
    auto result = EmbedLocked(request_ctx, frame);
    cancel();
    return result;
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    // Only the first call reports how the helper ended: after an exit with status 3 it returns
    // that error, and a second call returns success.
    if (closed_) return {};
    closed_ = true;
    if (!process_) return {};
    auto h = std::move(process_);
    return StopProcess(*h);
  }

 private:
  base::Result<std::vector<std::vector<float>>> EmbedLocked(
      const base::Context& ctx, const base::Result<std::string>& frame) {
    // Age is checked only between requests, so a helper that passes the limit during an exchange
    // finishes it and is replaced at the next one.
    if (process_ && SteadyClock::now() - process_->started >= options_.MaxAge) {
      auto old = std::move(process_);
      (void)StopProcess(*old);
    }
    if (!process_) {
      auto started = StartLocked(ctx);
      if (!started) return base::Fail(started.error());
      process_ = std::move(*started);
      // With no helper the idle thread waits without a time limit, so it must be told that there
      // is one to watch.
      idle_cv_.notify_all();
    }
    auto vectors = ExchangeLocked(ctx, *process_, frame);
    if (!vectors) {
      // A failed exchange can leave part of an answer in the pipe, which the next request would
      // take for its own header. The helper is therefore dropped and the next request starts a new
      // one.
      auto failed = std::move(process_);
      (void)StopProcess(*failed);
      return base::Fail(AsTimeout(vectors.error(), ctx));
    }
    process_->last_used = SteadyClock::now();
    idle_cv_.notify_all();
    return vectors;
  }

  base::Result<std::unique_ptr<HelperProcess>> StartLocked(const base::Context& request_ctx) {
    // Derived from the request's context, so the start ends with the request even if
    // StartupTimeout is longer.
    auto [ctx, cancel] = base::WithTimeout(request_ctx, options_.StartupTimeout);
    struct Cancel {
      base::CancelFunc f;
      ~Cancel() { f(); }
    } cancel_at_end{cancel};
    if (ctx.Done()) return base::Fail(WithDetail(ErrHelperTimeout, ctx.Err().Message()));

    int in[2], out[2];
    // Close-on-exec keeps these ends out of other programs the server starts; an inherited write
    // end would keep the helper from seeing the end of its input.
    if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(WithDetail(ErrHelperUnavailable, "stdin"));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      CloseFd(in[0]);
      CloseFd(in[1]);
      return base::Fail(WithDetail(ErrHelperUnavailable, "stdout"));
    }
    // Owns the parent's two pipe ends from here on, so the early returns below close them through
    // its destructor.
    auto h = std::make_unique<HelperProcess>();
    h->in = in[1];
    h->out = out[0];
    base::proc::SpawnOptions spawn;
    spawn.path = options_.HelperPath;
    spawn.args = {options_.ModelPath};
    // An empty environment: the helper reads none, and the server's (database address,
    // secrets) must not reach it.
    spawn.env = {};
    spawn.stdin_fd = in[0];
    spawn.stdout_mode = base::proc::Stream::kDescriptor;
    spawn.stdout_fd = out[1];
    spawn.stderr_mode = base::proc::Stream::kNull;
    auto child = base::proc::Spawn(spawn);
    // The child has its own copies. If the parent kept the write end of stdout, a read would never
    // see the end of file after the helper exits.
    CloseFd(in[0]);
    CloseFd(out[1]);
    if (!child) {
      if (ctx.Done()) return base::Fail(WithDetail(ErrHelperTimeout, ctx.Err().Message()));
      return base::Fail(WithDetail(ErrHelperUnavailable, "start"));
    }
    h->child.emplace(std::move(*child));
    ::fcntl(h->in, F_SETFL, ::fcntl(h->in, F_GETFL) | O_NONBLOCK);
    ::fcntl(h->out, F_SETFL, ::fcntl(h->out, F_GETFL) | O_NONBLOCK);
    // Gives the idle thread a starting point before the first request has succeeded.
    h->started = h->last_used = SteadyClock::now();

    base::Error ready;
    {
      Waiter w(ctx);
      // Length 1 followed by type 0x02. The size is passed explicitly because the literal contains
      // zero bytes, at which a plain conversion would stop.
      const std::string ping("\x01\x00\x00\x00\x02", 5);
      ready = w.WriteAll(*h, ping, "ping write");
      // An empty error means that the ping was written; only then is there an answer to wait for.
      if (!ready) {
        auto payload = w.ReadPayload(*h);
        ready = payload ? CheckReady(*payload) : payload.error();
      }
    }
    if (ready) {
      (void)StopProcess(*h);
      return base::Fail(AsTimeout(ready, ctx));
    }
    return h;
  }

  base::Result<std::vector<std::vector<float>>> ExchangeLocked(
      const base::Context& ctx, HelperProcess& h, const base::Result<std::string>& frame) {
    if (!frame) return base::Fail(frame.error());
    Waiter w(ctx);
    if (base::Error err = w.WriteAll(h, *frame, "write")) return base::Fail(err);
    auto payload = w.ReadPayload(h);
    if (!payload) return base::Fail(payload.error());
    return ParseVectors(*payload);
  }

  // The idle stop: a helper without a successful request for IdleTimeout is stopped.
  void IdleLoop() {
    std::unique_lock lock(mu_);
    while (!ending_) {
      if (!process_) {
        idle_cv_.wait(lock);
        continue;
      }
      // Computed anew in each round, because a request may have moved last_used while the wait had
      // released the lock. With a 60 s limit, a use at 100 s gives 160 s, and a request at 130 s
      // moves that to 190 s.
      const auto due = process_->last_used + options_.IdleTimeout;
      if (SteadyClock::now() >= due) {
        // Moving the pointer out leaves process_ null, so the next round waits for a new helper.
        auto idle = std::move(process_);
        (void)StopProcess(*idle);
        continue;
      }
      idle_cv_.wait_until(lock, due);
    }
  }

  ClientOptions options_;
  Tokenizer tokenizer_;
  // Guards process_, closed_ and ending_, and serializes the exchanges on the pipes.
  std::mutex mu_;
  std::condition_variable idle_cv_;
  // Null while no helper runs: before the first request and after a stop, a failure or Close.
  std::unique_ptr<HelperProcess> process_;
  bool closed_ = false;
  // Separate from closed_: Close refuses further requests but leaves the idle thread waiting, and
  // the destructor alone ends it.
  bool ending_ = false;
  std::thread timer_;
};

}  // namespace

base::Result<std::unique_ptr<Client>> NewClient(const ClientOptions& options) {
  if (options.HelperPath.empty() || options.ModelPath.empty() || options.TokenizerDir.empty()) {
    return base::Fail(WithDetail(ErrInvalidInput, "missing helper paths"));
  }
  // Loaded here, so a missing or unusable vocabulary fails the creation of the client; the helper
  // program itself is first started by a request.
  auto tokenizer = LoadTokenizer(options.TokenizerDir);
  if (!tokenizer) return base::Fail(tokenizer.error());
  ClientOptions o = options;
  o.StartupTimeout = OrDefault(o.StartupTimeout, kDefaultStartupTimeout);
  o.RequestTimeout = OrDefault(o.RequestTimeout, kDefaultRequestTimeout);
  o.IdleTimeout = OrDefault(o.IdleTimeout, kDefaultIdleTimeout);
  o.MaxAge = OrDefault(o.MaxAge, kDefaultMaxAge);
  return std::unique_ptr<Client>(new HelperClient(std::move(o), std::move(*tokenizer)));
}

}  // namespace platform::embedding
