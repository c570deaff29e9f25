#include "platform/localtransfer/isolatedio/pump.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/proc/confinement.h"

namespace platform::localtransfer::isolatedio {
namespace {

constexpr size_t kPumpChunk = 32 * 1024;

template <typename T>
bool ParseDecimal(std::string_view text, T& value) {
  if (text.empty()) return false;
  // Digits only, as the launcher writes them: no '+', no spaces.
  if (text[0] == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::int64_t NowNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The Linux form of "runs in a capability-free AppContainer": every layer the confined launch
// sets up must be seen from inside.
bool Confined() {
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return false;
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2) return false;
  errno = 0;
  if (::syscall(SYS_getpgid, base::proc::kSeccompCanaryPid) != -1 ||
      errno != base::proc::kSeccompCanaryErrno) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  for (const auto& set : caps) {
    if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) return false;
  }
  for (int cap = 0; cap < 64; ++cap) {
    int bounding = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (bounding < 0) break;  // past the kernel's last capability
    if (bounding != 0) return false;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1) return false;
  }
  // Landlock: the root folder must be out of reach.
  int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) {
    ::close(root);
    return false;
  }
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  return true;
}

// The inherited descriptor must be a connected TCP socket; anything else is refused before the
// first byte moves.
bool ConnectedStream(int fd) {
  int type = 0, domain = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return false;
  }
  size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
      (domain != AF_INET && domain != AF_INET6)) {
    return false;
  }
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool WriteFrame(std::uint64_t count) {
  unsigned char frame[8];
  for (int i = 7; i >= 0; --i) {
    frame[i] = static_cast<unsigned char>(count & 0xff);
    count >>= 8;
  }
  return WriteAll(STDERR_FILENO, frame, sizeof frame);
}

// One direction's allowance: a source yields at most limit + 1 bytes, and a chunk that would
// pass the limit is refused whole.
struct Allowance {
  std::int64_t left;
  std::int64_t yield_left;
  size_t NextChunk() const {
    return static_cast<size_t>(std::min<std::int64_t>(kPumpChunk, yield_left));
  }
};

// Both directions in one thread: the socket is non-blocking, so a peer that does not read never
// stops the bytes coming from it. The first direction to end ends the pump.
int Relay(int socket, std::int64_t deadline, std::int64_t limit) {
  Allowance up{limit, limit + 1};
  Allowance down{limit, limit + 1};
  static char up_buffer[kPumpChunk];
  static char down_buffer[kPumpChunk];
  size_t pending = 0, sent = 0;
  std::uint64_t written = 0;
  for (;;) {
    std::int64_t left_nanos = deadline - NowNanos();
    if (left_nanos <= 0) return kPumpFailed;
    timespec timeout{static_cast<time_t>(left_nanos / 1'000'000'000),
                     static_cast<long>(left_nanos % 1'000'000'000)};
    pollfd fds[2] = {{pending == sent ? STDIN_FILENO : -1, POLLIN, 0},
                     {socket, static_cast<short>(POLLIN | (pending != sent ? POLLOUT : 0)), 0}};
    int ready = ::ppoll(fds, 2, &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kPumpFailed;
    }
    if (fds[0].revents != 0) {
      ssize_t got = ::read(STDIN_FILENO, up_buffer, up.NextChunk());
      if (got < 0 && errno != EINTR) return kPumpFailed;
      if (got == 0) return kPumpOk;
      if (got > 0) {
        up.yield_left -= got;
        if (got > up.left) return kPumpFailed;
        up.left -= got;
        pending = static_cast<size_t>(got);
        sent = 0;
      }
    }
    if (fds[1].revents & POLLOUT) {
      ssize_t put = ::send(socket, up_buffer + sent, pending - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && errno != EAGAIN && errno != EINTR) return kPumpFailed;
      if (put > 0) {
        sent += static_cast<size_t>(put);
        written += static_cast<std::uint64_t>(put);
        if (!WriteFrame(written)) return kPumpFailed;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::recv(socket, down_buffer, down.NextChunk(), MSG_DONTWAIT);
      if (got < 0 && errno != EAGAIN && errno != EINTR) return kPumpFailed;
      if (got == 0) return kPumpOk;
      if (got > 0) {
        down.yield_left -= got;
        if (got > down.left) return kPumpFailed;
        down.left -= got;
        if (!WriteAll(STDOUT_FILENO, down_buffer, static_cast<size_t>(got))) return kPumpFailed;
      }
    }
  }
}

}  // namespace

int Pump(std::string_view socket_handle, std::string_view deadline_text,
         std::string_view limit_text) {
  std::uint64_t handle = 0;
  std::int64_t deadline = 0, limit = 0;
  if (!ParseDecimal(socket_handle, handle) || !ParseDecimal(deadline_text, deadline) ||
      !ParseDecimal(limit_text, limit)) {
    return kPumpFailed;
  }
  if (limit < 1 || limit > kMaxPumpBytes) return kPumpFailed;
  std::int64_t now = NowNanos();
  if (deadline <= now || deadline - now > kMaxPumpLifetimeNanos) return kPumpFailed;
  if (!Confined()) return kPumpFailed;

  // The handle argument must name the descriptor the launcher hands over; it is never trusted
  // as a number to use blindly.
  if (handle != kSocketDescriptor || !ConnectedStream(kSocketDescriptor)) return kPumpFailed;
  int socket = ::fcntl(kSocketDescriptor, F_DUPFD_CLOEXEC, 0);
  ::close(kSocketDescriptor);
  if (socket < 0) return kPumpFailed;
  // A server that went away must end the pump with an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  int result = kPumpFailed;
  if (WriteAll(STDOUT_FILENO, kReadyMarker, 8)) result = Relay(socket, deadline, limit);
  ::close(socket);
  return result;
}

int PumpMain(int argc, const char* const* argv) {
  if (argc == 4 && std::strcmp(argv[0], "--pump") == 0) return Pump(argv[1], argv[2], argv[3]);
  return kPumpUsage;
}

}  // namespace platform::localtransfer::isolatedio
