#include "base/context/slots.h"

#include <algorithm>
#include <utility>

namespace base {
namespace {

// How often a waiter looks at its context; a released slot wakes it without polling.
constexpr std::chrono::milliseconds kContextCheck{50};

}  // namespace

Slots::Slot::Slot(Slot&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), busy_(other.busy_) {}

Slots::Slot& Slots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (slots_ != nullptr) slots_->Release();
    slots_ = std::exchange(other.slots_, nullptr);
    busy_ = other.busy_;
  }
  return *this;
}

Slots::Slot::~Slot() {
  if (slots_ != nullptr) slots_->Release();
}

Result<Slots::Slot> Slots::Acquire(const Context& ctx, std::chrono::milliseconds wait) {
  const auto now = Context::Clock::now();
  // A wait too long to add to now is no deadline at all.
  const auto deadline = wait >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                    Context::Clock::time_point::max() - now)
                            ? Context::Clock::time_point::max()
                            : now + wait;
  std::unique_lock lock(mu_);
  ++waiting_;
  Error gave_up;
  while (free_ == 0) {
    if ((gave_up = ctx.Err())) break;
    const auto at = Context::Clock::now();
    if (at >= deadline) {
      gave_up = kDeadlineExceeded;
      break;
    }
    freed_.wait_until(lock, std::min(deadline, at + kContextCheck));
  }
  --waiting_;
  if (gave_up) return Fail(gave_up);
  --free_;
  return Slot(this, size_ - free_);
}

int Slots::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void Slots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace base
