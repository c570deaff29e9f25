/*
 * Hands bytes directly from a blocked writer to a reader, with no buffer in between. Write
 * publishes a pointer to the caller's memory and waits; Read copies from it under the shared
 * mutex, so the writer cannot return while its bytes are being copied. Both ends share one
 * condition variable, so every change of state wakes all waiters and each checks its own condition
 * again.
 */
#include "platform/localtransfer/isolatedio/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/context/context.h"

namespace platform::localtransfer::isolatedio {

struct PipeEnd::Shared {
  std::mutex mu;
  std::condition_variable cv;
  // Written by side i, read by side 1 - i: the writer's bytes not yet taken.
  struct Direction {
    const std::uint8_t* data = nullptr;
    size_t left = 0;
    // Stays true after the reader has taken the last byte, until the writer has woken and counted.
    // With left alone, a second writer could publish its bytes first and spoil the first one's
    // count.
    bool writing = false;
  };
  Direction direction[2];
  bool closed[2] = {false, false};
  Deadline read_deadline[2];
  Deadline write_deadline[2];
};

namespace {

bool Passed(const Deadline& deadline) { return deadline && DeadlineClock::now() >= *deadline; }

// May return early or for another waiter's event, so callers loop and check their conditions
// again.
template <typename Lock>
void WaitWithDeadline(std::condition_variable& cv, Lock& lock, const Deadline& deadline) {
  if (deadline) {
    cv.wait_until(lock, *deadline);
  } else {
    cv.wait(lock);
  }
}

}  // namespace

std::pair<PipeEnd, PipeEnd> MakePipe() {
  auto shared = std::make_shared<PipeEnd::Shared>();
  return {PipeEnd(shared, 0), PipeEnd(shared, 1)};
}

base::Result<size_t> PipeEnd::Read(std::span<std::uint8_t> into) {
  std::unique_lock lock(shared_->mu);
  auto& incoming = shared_->direction[1 - side_];
  for (;;) {
    if (shared_->closed[side_]) return base::Fail(kClosedPipe);
    if (into.empty()) return 0;
    // Waiting bytes are delivered even if the other end has closed or the read deadline has
    // passed, since both are checked later.
    if (incoming.left > 0) {
      size_t n = std::min(into.size(), incoming.left);
      std::memcpy(into.data(), incoming.data, n);
      incoming.data += n;
      incoming.left -= n;
      shared_->cv.notify_all();
      return n;
    }
    if (shared_->closed[1 - side_]) return 0;
    if (Passed(shared_->read_deadline[side_])) return base::Fail(base::kDeadlineExceeded);
    WaitWithDeadline(shared_->cv, lock, shared_->read_deadline[side_]);
  }
}

IoResult PipeEnd::Write(base::encoding::ByteView bytes) {
  std::unique_lock lock(shared_->mu);
  auto& outgoing = shared_->direction[side_];
  auto stopped = [&]() -> base::Error {
    if (shared_->closed[side_] || shared_->closed[1 - side_]) return kClosedPipe;
    if (Passed(shared_->write_deadline[side_])) return base::kDeadlineExceeded;
    return {};
  };
  while (outgoing.writing) {
    if (base::Error err = stopped()) return {0, err};
    WaitWithDeadline(shared_->cv, lock, shared_->write_deadline[side_]);
  }
  // Checked again because the loop may not have run at all, or may have ended on a wake-up that
  // also brought a close.
  if (base::Error err = stopped()) return {0, err};
  if (bytes.size() == 0) return {0, {}};
  outgoing.writing = true;
  outgoing.data = bytes.data();
  outgoing.left = bytes.size();
  shared_->cv.notify_all();
  base::Error err;
  while (outgoing.left > 0) {
    if ((err = stopped())) break;
    WaitWithDeadline(shared_->cv, lock, shared_->write_deadline[side_]);
  }
  // If 8 of 10 bytes were read before a close, left is 2 and n is 8, returned together with the
  // error.
  size_t n = bytes.size() - outgoing.left;
  outgoing = {};
  shared_->cv.notify_all();
  return {n, err};
}

void PipeEnd::Close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed[side_] = true;
  shared_->cv.notify_all();
}

// The wake-up makes a Read that is already waiting pick up the new deadline; nullopt lets it wait
// without limit.
void PipeEnd::SetReadDeadline(Deadline deadline) {
  std::lock_guard lock(shared_->mu);
  shared_->read_deadline[side_] = deadline;
  shared_->cv.notify_all();
}

void PipeEnd::SetWriteDeadline(Deadline deadline) {
  std::lock_guard lock(shared_->mu);
  shared_->write_deadline[side_] = deadline;
  shared_->cv.notify_all();
}

}  // namespace platform::localtransfer::isolatedio
