/*
 * Gives the transfer code one stream interface over two transports: a socket that this process
 * polls itself, and an isolated connection to which calls are passed on. On the socket, a read or
 * write first waits in poll, at most until its deadline, and then moves bytes. One thread may
 * close while another is reading or writing: closing only shuts the socket down, and the
 * descriptor is released when the object is destroyed.
 */
#include "platform/localtransfer/direct/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::localtransfer::direct {
namespace {

// Keeps kNetworkFailure as the cause, which is what retryable in direct.cc looks for.
base::Error NetworkErrno(const char* stage, int err) {
  return base::Sentinel(std::string(stage) + ": " + std::strerror(err), kNetworkFailure);
}

class SocketConn final : public Connection {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }

  base::Result<size_t> Read(std::span<std::uint8_t> into) override {
    if (base::Error err = Await(POLLIN, read_deadline())) return base::Fail(err);
    for (;;) {
      ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(NetworkErrno("read", errno));
    }
  }

  base::Result<size_t> Write(base::encoding::ByteView bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      if (base::Error err = Await(POLLOUT, write_deadline())) return base::Fail(err);
      // MSG_DONTWAIT keeps a large send from blocking past the deadline when poll has reported
      // room for only part of it; EAGAIN then leads back to Await. MSG_NOSIGNAL turns a vanished
      // peer into EPIPE instead of SIGPIPE.
      ssize_t put =
          ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (put < 0) return base::Fail(NetworkErrno("write", errno));
      done += static_cast<size_t>(put);
    }
    return done;
  }

  void Close() override {
    // Shutdown wakes a poll or recv that is blocked in another thread. Closing here instead would
    // let the kernel reuse the number while that thread still holds it.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  base::Error SetReadDeadline(isolatedio::Deadline deadline) override {
    std::lock_guard lock(mu_);
    read_deadline_ = deadline;
    return {};
  }
  base::Error SetWriteDeadline(isolatedio::Deadline deadline) override {
    std::lock_guard lock(mu_);
    write_deadline_ = deadline;
    return {};
  }

 private:
  isolatedio::Deadline read_deadline() {
    std::lock_guard lock(mu_);
    return read_deadline_;
  }
  isolatedio::Deadline write_deadline() {
    std::lock_guard lock(mu_);
    return write_deadline_;
  }

  base::Error Await(short events, isolatedio::Deadline deadline) {
    for (;;) {
      if (closed_) return NetworkErrno("use of closed connection", EBADF);
      int timeout = -1;
      if (deadline) {
        // Rounds up, so that 0.3 ms left becomes a wait of 1 ms; rounding down would give 0 and
        // report the deadline early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                 isolatedio::DeadlineClock::now());
        if (left.count() <= 0) return base::kDeadlineExceeded;
        timeout = static_cast<int>(left.count());
      }
      pollfd p{fd_, events, 0};
      int ready = ::poll(&p, 1, timeout);
      // A result above 0 also covers hang-up and error states, which the following recv or send
      // reports. After a timeout or EINTR the loop works out the time left anew.
      if (ready > 0) return {};
      if (ready < 0 && errno != EINTR) return NetworkErrno("poll", errno);
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  isolatedio::Deadline read_deadline_;
  isolatedio::Deadline write_deadline_;
};

class IsolatedConn final : public Connection {
 public:
  explicit IsolatedConn(std::unique_ptr<isolatedio::Conn> conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(std::span<std::uint8_t> into) override { return conn_->Read(into); }
  base::Result<size_t> Write(base::encoding::ByteView bytes) override {
    isolatedio::IoResult put = conn_->Write(bytes);
    if (put.err) return base::Fail(put.err);
    return put.n;
  }
  void Close() override { (void)conn_->Close(); }
  base::Error SetReadDeadline(isolatedio::Deadline deadline) override {
    return conn_->SetReadDeadline(deadline);
  }
  base::Error SetWriteDeadline(isolatedio::Deadline deadline) override {
    return conn_->SetWriteDeadline(deadline);
  }

 private:
  std::unique_ptr<isolatedio::Conn> conn_;
};

}  // namespace

std::unique_ptr<Connection> SocketConnection(int fd) { return std::make_unique<SocketConn>(fd); }

std::unique_ptr<Connection> IsolatedConnection(std::unique_ptr<isolatedio::Conn> conn) {
  return std::make_unique<IsolatedConn>(std::move(conn));
}

}  // namespace platform::localtransfer::direct
