// An in-memory synchronous pipe: a write returns only when the other end has read all of it (or
// when either end closes or the write deadline passes), like Go's net.Pipe. The isolated
// connection puts one between its user and the helper's standard streams, so that a write's
// bytes are known to have left the server's memory when Write returns.
//
// Both ends are safe for concurrent use: one reader and any number of writers (writes of one end
// are taken one after the other).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace platform::localtransfer::isolatedio {

// An operation on an end that was closed, or a write to an end whose reader closed.
inline const base::Error kClosedPipe = base::Sentinel("io: read/write on closed pipe");

using DeadlineClock = std::chrono::steady_clock;
// nullopt: no deadline.
using Deadline = std::optional<DeadlineClock::time_point>;

// A count of bytes together with the error that stopped the operation, if any.
struct IoResult {
  size_t n = 0;
  base::Error err;
};

class PipeEnd {
 public:
  struct Shared;
  PipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

  // Some bytes, 0 with no error at the end of the stream (the other end closed), kClosedPipe
  // after this end was closed, base::kDeadlineExceeded after the read deadline.
  base::Result<size_t> Read(std::span<std::uint8_t> into);
  IoResult Write(base::encoding::ByteView bytes);
  void Close();
  void SetReadDeadline(Deadline deadline);
  void SetWriteDeadline(Deadline deadline);

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

std::pair<PipeEnd, PipeEnd> MakePipe();

}  // namespace platform::localtransfer::isolatedio
