/*
 * Carries a connected TCP socket through a separate helper process and offers the result as a
 * Conn. Wrap checks the socket, its peer and the limits, starts the helper from a detached thread
 * and returns once the ready marker has arrived on its stdout. Later stdout bytes pass through a
 * pipe pair to Conn::Read, while Conn::Write puts bytes into the pair and waits until counts on
 * the helper's stderr confirm them. Caller and thread share one State, which the thread keeps
 * alive until the helper has ended and its copy is cleaned up.
 */
#include "platform/localtransfer/isolatedio/isolatedio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fsutil/unique_fd.h"
#include "platform/localtransfer/isolatedio/launch.h"
#include "platform/localtransfer/isolatedio/pump.h"
#include "platform/localtransfer/isolatedio/state.h"

namespace platform::localtransfer::isolatedio {
namespace {

// What the launch gives when the helper ended without any error of its own.
const base::Error kHelperEnded = base::Sentinel("EOF");

bool PrivateIPv4(std::uint32_t host_order) {
  return (host_order >> 24) == 10 || (host_order >> 20) == ((172u << 4) | 1) ||
         (host_order >> 16) == ((192u << 8) | 168);
}

// The peer's IPv4 address (an IPv4-mapped IPv6 address counts), or nullopt.
std::optional<std::uint32_t> PeerIPv4(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
  }
  if (address.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&six)) return std::nullopt;
    std::uint32_t v4;
    std::memcpy(&v4, six.s6_addr + 12, 4);
    return ntohl(v4);
  }
  return std::nullopt;
}

// Whatever is not AF_INET is read as IPv6, so callers must have ruled out other families; Wrap
// does so through PeerIPv4.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& four = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &four.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(four.sin_port));
  }
  const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
  ::inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
  // '[' as a char: g++ 12 at -O2 takes "[" + a temporary string for overlapping copies (a false
  // -Wrestrict).
  return '[' + std::string(text) + "]:" + std::to_string(ntohs(six.sin6_port));
}

}  // namespace

// Shared by the Conn, the worker thread and the context callbacks. write_mu and read_mu each cover
// a whole Write or Read, so both directions run side by side but calls in one direction take
// turns.
struct Conn::State {
  State(PipeEnd p, PipeEnd f) : pipe(std::move(p)), forward(std::move(f)) {}

  PipeEnd pipe;
  PipeEnd forward;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  std::mutex finished_mu;
  std::condition_variable finished_cv;
  bool finished = false;
  std::once_flag close_once;

  std::mutex write_mu;
  std::mutex read_mu;
  // Total confirmed by completed Writes, guarded by write_mu; the read total below is guarded by
  // read_mu. Each is held against maximum separately.
  std::int64_t written = 0;
  std::int64_t read = 0;
  std::int64_t maximum = 0;
  std::string local;
  std::string remote;
  // Set by the worker before finished becomes true and read only after that, so finished_mu orders
  // the two.
  base::Error cleanup_err;

  // Guards acked, offered, progress and write_deadline; never held while waiting elsewhere.
  std::mutex ack_mu;
  std::condition_variable ack_cv;
  std::int64_t acked = 0;
  // The total that Write has put forward so far, confirmed or not; a count above it can't be true.
  std::int64_t offered = 0;
  std::uint64_t progress = 0;
  Deadline write_deadline;

  // The start queue: the first notify wins.
  std::mutex startup_mu;
  std::condition_variable startup_cv;
  // Empty means undecided. A held error that is itself empty means the helper is ready.
  std::optional<base::Error> startup;

  std::optional<base::Context::Registration> stop;

  void Notify(base::Error err) {
    std::lock_guard lock(startup_mu);
    if (startup) return;
    startup = std::move(err);
    startup_cv.notify_all();
  }

  // The caller must hold ack_mu. Changing the counter is what lets a waiter in AwaitWritten tell a
  // real event from a spurious wakeup.
  void Progress() {
    ++progress;
    ack_cv.notify_all();
  }

  void CloseActions() {
    std::call_once(close_once, [this] {
      cancel();
      pipe.Close();
      forward.Close();
    });
  }

  // Can be called repeatedly: closing happens once, and later calls just wait for the worker and
  // return the same cleanup error. Don't call it with ack_mu held, since cancelling sets off a
  // callback that takes that lock, nor from the worker, which would wait for itself.
  base::Error CloseAndWait() {
    CloseActions();
    std::unique_lock lock(finished_mu);
    if (!finished_cv.wait_for(lock, kStopWait, [this] { return finished; })) {
      return base::Join({ErrConfinement, kHelperDidNotStop});
    }
    return cleanup_err;
  }

  // A frame from the helper's stderr: accepted only when it grows, stays within what was
  // offered and within the limit.
  bool AcceptFrame(std::uint64_t count) {
    // With acked at 100 and offered at 300, a count of 300 is accepted, while 100 (no growth) and
    // 301 (never offered) are refused.
    std::lock_guard lock(ack_mu);
    if (!(static_cast<std::uint64_t>(acked) < count &&
          count <= static_cast<std::uint64_t>(offered) &&
          count <= static_cast<std::uint64_t>(maximum))) {
      return false;
    }
    acked = static_cast<std::int64_t>(count);
    Progress();
    return true;
  }

  base::Error AwaitWritten(std::int64_t target) {
    std::unique_lock lock(ack_mu);
    for (;;) {
      // Tested before cancellation and the deadline, so bytes already confirmed count as written
      // even if the time has run out meanwhile.
      if (acked >= target) return {};
      if (ctx.Done()) return kClosedPipe;
      if (write_deadline && DeadlineClock::now() >= *write_deadline) {
        return base::kDeadlineExceeded;
      }
      // Remembered under the lock so that a new count or a moved deadline ends the wait, and the
      // loop then looks at all conditions afresh.
      std::uint64_t seen = progress;
      auto changed = [&] { return progress != seen || ctx.Done(); };
      if (write_deadline) {
        ack_cv.wait_until(lock, *write_deadline, changed);
      } else {
        ack_cv.wait(lock, changed);
      }
    }
  }
};

Conn::Conn(std::shared_ptr<State> state) : state_(std::move(state)) {}

Conn::~Conn() { (void)Close(); }

base::Result<size_t> Conn::Read(std::span<std::uint8_t> into) {
  std::lock_guard lock(state_->read_mu);
  if (into.empty()) return state_->pipe.Read(into);
  std::int64_t allowance = state_->maximum - state_->read;
  // Asks for one byte more than allowed to tell a stream that stops at the limit from one that
  // goes on. With maximum 100 and 90 read, up to 11 bytes are requested: 10 are fine, 11 close the
  // connection and fail with ErrByteLimit.
  if (static_cast<std::int64_t>(into.size()) > allowance + 1) {
    into = into.first(static_cast<size_t>(allowance + 1));
  }
  auto got = state_->pipe.Read(into);
  if (!got) return got;
  if (static_cast<std::int64_t>(*got) > allowance) {
    (void)state_->CloseAndWait();
    return base::Fail(ErrByteLimit);
  }
  state_->read += static_cast<std::int64_t>(*got);
  return got;
}

IoResult Conn::Write(base::encoding::ByteView bytes) {
  std::lock_guard lock(state_->write_mu);
  std::int64_t size = static_cast<std::int64_t>(bytes.size());
  // An oversized write is refused whole, before any byte is offered: with maximum 100 and 60
  // written, 40 more pass and 41 end the connection.
  if (state_->maximum - state_->written < size) {
    (void)state_->CloseAndWait();
    return {0, ErrByteLimit};
  }
  {
    std::lock_guard ack(state_->ack_mu);
    // Raised before the bytes enter the pipe, because the helper's count may come back before
    // pipe.Write returns and AcceptFrame would then refuse it.
    state_->offered = state_->written + size;
  }
  IoResult put = state_->pipe.Write(bytes);
  base::Error err = put.err;
  // Bytes taken by the pipe have not necessarily reached the socket; success is reported only when
  // the helper's total covers them.
  if (!err) err = state_->AwaitWritten(state_->written + static_cast<std::int64_t>(put.n));
  if (err) {
    std::int64_t acked;
    {
      std::lock_guard ack(state_->ack_mu);
      acked = state_->acked;
    }
    (void)state_->CloseAndWait();
    // Reports only this call's confirmed bytes: with 100 written before, 50 taken by the pipe and
    // acked at 130, the result is 30. The bounds keep it between 0 and put.n.
    auto done = std::min<std::int64_t>(static_cast<std::int64_t>(put.n),
                                       std::max<std::int64_t>(0, acked - state_->written));
    return {static_cast<size_t>(done), err};
  }
  state_->written += static_cast<std::int64_t>(put.n);
  return put;
}

base::Error Conn::SetReadDeadline(Deadline deadline) {
  state_->pipe.SetReadDeadline(deadline);
  return {};
}

base::Error Conn::SetWriteDeadline(Deadline deadline) {
  {
    std::lock_guard lock(state_->ack_mu);
    state_->write_deadline = deadline;
    // Wakes a Write already waiting for its count, so that it picks up the new deadline.
    state_->Progress();
  }
  state_->pipe.SetWriteDeadline(deadline);
  return {};
}

base::Error Conn::SetDeadline(Deadline deadline) {
  return base::Join({SetReadDeadline(deadline), SetWriteDeadline(deadline)});
}

std::string Conn::LocalAddr() const { return state_->local; }
std::string Conn::RemoteAddr() const { return state_->remote; }

base::Error Conn::Close() { return state_->CloseAndWait(); }

base::Result<std::unique_ptr<Conn>> Wrap(const base::Context& ctx, int socket_fd,
                                         const Options& options) {
  if (socket_fd < 0) return base::Fail(ErrConfinement);
  // Owns the caller's descriptor from here on and closes it on every return, success included; the
  // worker uses a duplicate.
  base::fsutil::UniqueFd selected(socket_fd);

  sockaddr_storage remote{}, local{};
  socklen_t remote_size = sizeof remote, local_size = sizeof local;
  int type = 0;
  socklen_t type_size = sizeof type;
  if (::getsockopt(selected.get(), SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 ||
      type != SOCK_STREAM ||
      ::getpeername(selected.get(), reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 ||
      ::getsockname(selected.get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return base::Fail(ErrConfinement);
  }
  auto peer = PeerIPv4(remote);
  if (!peer || !PrivateIPv4(*peer)) return base::Fail(ErrConfinement);
  if (options.MaxBytes < 1 || options.MaxBytes > kMaxPumpBytes) return base::Fail(ErrConfinement);
  base::Clock clock = options.Now ? options.Now : base::timeutil::SystemClock();
  // Read once, so that the expiry check, the lifetime cap and the remaining time all start from
  // the same instant.
  base::Time now = clock();
  if (options.ExpiresAt <= now) return base::Fail(ErrConfinement);
  bool far = options.ExpiresAt - now > std::chrono::microseconds(kMaxLifetime);

  auto copy = helperCopy(options.Helper, options.StateDir);
  if (!copy) return base::Fail(base::Join({ErrConfinement, copy.error()}));
  base::Time deadline = far ? now + std::chrono::microseconds(kMaxLifetime) : options.ExpiresAt;

  // The worker outlives this function and needs its own descriptor. No worker exists yet if this
  // fails, so the helper copy has to be cleaned up here.
  int duplicate = ::fcntl(selected.get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    base::Error err(std::string("duplicate transfer socket: ") + std::strerror(errno));
    return base::Fail(base::Join({err, copy->cleanup()}));
  }

  auto [pipe, forward] = MakePipe();
  auto state = std::make_shared<Conn::State>(std::move(pipe), std::move(forward));
  auto [child, cancel] = base::WithDeadline(ctx, DeadlineClock::now() + (deadline - now));
  state->ctx = child;
  state->cancel = cancel;
  state->maximum = options.MaxBytes;
  state->local = AddressText(local);
  state->remote = AddressText(remote);
  Conn::State* raw = state.get();
  // Waiters on ack_cv can't notice the context ending by themselves, so this wakes them, under
  // ack_mu so that none slips between its check and its wait. The pointer is raw because a shared
  // one stored inside State would keep State alive through itself.
  state->stop.emplace(child.AfterDone([raw] {
    raw->pipe.Close();
    raw->forward.Close();
    std::lock_guard lock(raw->ack_mu);
    raw->ack_cv.notify_all();
  }));
  auto conn = std::make_unique<Conn>(state);

  // Microseconds times 1000 gives the absolute wall-clock nanoseconds that the helper's command
  // line takes.
  std::string deadline_text = std::to_string(deadline.UnixMicros() * 1000);
  std::string limit_text = std::to_string(options.MaxBytes);
  // Holding state by value keeps it valid even when the Conn is destroyed after its wait for the
  // worker timed out.
  std::thread([state, copy = *copy, duplicate, deadline_text, limit_text] {
    size_t marker_seen = 0;
    StreamSink ready = [&state, &marker_seen](base::encoding::ByteView chunk) -> base::Error {
      size_t used = 0;
      // The marker may be split over chunks or share one with data: after "TVI", a chunk "O0001xy"
      // completes TVIO0001 and only "xy" is forwarded. A wrong byte fails the start.
      while (marker_seen < 8 && used < chunk.size()) {
        if (chunk.data()[used] != static_cast<std::uint8_t>(kReadyMarker[marker_seen])) {
          state->Notify(ErrConfinement);
          return ErrConfinement;
        }
        ++used;
        if (++marker_seen == 8) state->Notify({});
      }
      if (used == chunk.size()) return {};
      return state->forward
          .Write(base::encoding::ByteView(chunk.data() + used, chunk.size() - used))
          .err;
    };
    std::uint8_t partial[8];
    size_t filled = 0;
    StreamSink status = [&state, &partial, &filled](base::encoding::ByteView chunk) -> base::Error {
      for (size_t used = 0; used < chunk.size();) {
        // Frames need not line up with chunks: after a chunk of 5 bytes, one of 11 first supplies
        // the missing 3 and then a whole second frame.
        size_t take = std::min(8 - filled, chunk.size() - used);
        std::memcpy(partial + filled, chunk.data() + used, take);
        filled += take;
        used += take;
        if (filled < 8) continue;
        filled = 0;
        std::uint64_t count = 0;
        for (std::uint8_t byte : partial) count = (count << 8) | byte;
        if (!state->AcceptFrame(count)) {
          state->cancel();
          return ErrConfinement;
        }
      }
      return {};
    };
    base::Error launch_err = runNative(state->ctx, copy.path, "--pump", {deadline_text, limit_text},
                                       duplicate, state->forward, ready, status);
    state->cleanup_err = copy.cleanup();
    base::Error ended = base::Join({launch_err, state->cleanup_err});
    // Releases Wrap when the helper ended before its marker. After a successful start this does
    // nothing, since the first notification stands.
    state->Notify(base::Join({ErrConfinement, ended ? ended : kHelperEnded}));
    ::close(duplicate);
    state->forward.Close();
    state->pipe.Close();
    // Dropped before the cancel below, as both pipe ends are already closed and the callback has
    // nothing left to do.
    state->stop.reset();
    state->cancel();
    {
      std::lock_guard lock(state->finished_mu);
      // Set last, after the cleanup and all closes, because CloseAndWait returns as soon as it
      // sees this.
      state->finished = true;
    }
    state->finished_cv.notify_all();
  }).detach();

  auto marker_limit = DeadlineClock::now() + kMarkerWait;
  // Wakes the wait below when the context ends first. The registration is local and is destroyed
  // before state, which keeps raw valid for it.
  auto ended = child.AfterDone([raw] {
    std::lock_guard lock(raw->startup_mu);
    raw->startup_cv.notify_all();
  });
  std::optional<base::Error> started;
  {
    std::unique_lock lock(state->startup_mu);
    state->startup_cv.wait_until(lock, marker_limit,
                                 [&] { return state->startup.has_value() || child.Done(); });
    // Copied under the lock and judged before the context, so a helper that did report is not
    // mistaken for a cancelled one.
    started = state->startup;
  }
  if (started) {
    if (*started) {
      (void)conn->Close();
      return base::Fail(*started);
    }
    return conn;
  }
  if (child.Done()) {
    // Taken before Close, which cancels the context itself.
    base::Error err = child.Err();
    (void)conn->Close();
    return base::Fail(err);
  }
  (void)conn->Close();
  // Neither a report nor a cancellation came within kMarkerWait, so the silent helper is stopped
  // and the start fails.
  return base::Fail(base::Join({ErrConfinement, base::kDeadlineExceeded}));
}

}  // namespace platform::localtransfer::isolatedio
