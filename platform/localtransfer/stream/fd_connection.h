// A stream Connection over a connected socket descriptor (TCP, or a socketpair in tests).
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "platform/localtransfer/stream/stream.h"

namespace platform::localtransfer::stream {

// Owns the descriptor; Close shuts the socket down at once (which wakes a blocked read or write)
// and the descriptor is released with the object.
class FdConnection final : public Connection {
 public:
  explicit FdConnection(int fd) : fd_(fd) {}
  ~FdConnection() override;
  FdConnection(const FdConnection&) = delete;
  FdConnection& operator=(const FdConnection&) = delete;

  base::Result<size_t> Read(std::span<std::uint8_t> into) override;
  base::Result<size_t> Write(base::encoding::ByteView bytes) override;
  void Close() override;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// A TCP connection to host:port (IPv4 dotted or a name resolved by the system).
base::Result<std::unique_ptr<FdConnection>> Dial(std::string_view host, int port);

// Listens on host:port (port 0: a free one), accepts one connection and stops listening.
class Listener {
 public:
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view host, int port);
  ~Listener();
  int port() const { return port_; }
  base::Result<std::unique_ptr<FdConnection>> Accept();

 private:
  Listener() = default;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace platform::localtransfer::stream
