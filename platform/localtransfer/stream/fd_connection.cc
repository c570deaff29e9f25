/*
 * Blocking IPv4 TCP sockets behind the Connection interface. Dial connects outward and
 * Listener::Listen followed by Accept takes connections in; both hand back an FdConnection that
 * owns its descriptor. Read may return fewer bytes than asked for, while Write loops until the
 * whole buffer is out or an error occurs. Close may run while another thread is blocked in Read or
 * Write, so the two sides share an atomic flag and the descriptor number stays reserved until the
 * destructor.
 */
#include "platform/localtransfer/stream/fd_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::localtransfer::stream {
namespace {

// Reads errno when called, so it has to run before any cleanup that could overwrite it.
base::Error Errno(std::string_view what) {
  return base::Error("direct stream: " + std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

FdConnection::~FdConnection() {
  Close();
  ::close(fd_);
}

base::Result<size_t> FdConnection::Read(std::span<std::uint8_t> into) {
  for (;;) {
    if (closed_) return base::Fail(base::Error("direct stream: connection closed"));
    const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
    // Zero is passed on as end of stream: the peer finished sending, or Close shut the socket down
    // during this recv. A Read started after Close fails on the flag instead.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(Errno("read"));
  }
}

base::Result<size_t> FdConnection::Write(base::encoding::ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (closed_) return base::Fail(base::Error("direct stream: connection closed"));
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; without it SIGPIPE
    // could end the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("write"));
    }
    // send may take only part: of 1000 bytes it might accept 600, and the next round offers the
    // 400 from offset 600.
    done += static_cast<size_t>(n);
  }
  return done;
}

void FdConnection::Close() {
  // The exchange lets one caller do the shutdown, so repeated calls are harmless. Closing the
  // descriptor here instead would let the system reuse its number under a thread still blocked on
  // it.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

base::Result<std::unique_ptr<FdConnection>> Dial(std::string_view host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string h(host), p = std::to_string(port);
  if (::getaddrinfo(h.c_str(), p.c_str(), &hints, &found) != 0 || found == nullptr) {
    return base::Fail(base::Error("direct stream: cannot resolve host"));
  }
  // Just the first resolved address is tried; there is no fallback to later ones.
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return base::Fail(Errno("socket"));
  }
  const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0) {
    // Built before ::close, which may change errno.
    base::Error err = Errno("connect");
    ::close(fd);
    return base::Fail(err);
  }
  // Turns off Nagle's algorithm so that small frames leave without waiting for earlier data to be
  // acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<FdConnection>(fd);
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) {
    return base::Fail(base::Error("direct stream: listen address is not IPv4"));
  }
  // Owned from the start, so each failing return below closes the descriptor through the
  // destructor, which skips -1.
  std::unique_ptr<Listener> l(new Listener());
  l->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return base::Fail(Errno("socket"));
  const int one = 1;
  ::setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(Errno("bind"));
  }
  if (::listen(l->fd_, 1) != 0) return base::Fail(Errno("listen"));
  // Reads back the bound address: with port 0 the system picks the port, and port() must report
  // that one.
  socklen_t len = sizeof addr;
  ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  l->port_ = ntohs(addr.sin_port);
  return l;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<FdConnection>> Listener::Accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<FdConnection>(fd);
    }
    if (errno != EINTR) return base::Fail(Errno("accept"));
  }
}

}  // namespace platform::localtransfer::stream
