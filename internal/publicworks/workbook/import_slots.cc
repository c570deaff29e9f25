/*
 * Limits how many callers hold a slot at once: Acquire blocks until a slot is free, the deadline
 * passes or the context ends, and the Slot it returns gives the place back when destroyed or
 * assigned over. The free count and the number of waiters are read and changed under mu_. A
 * moved-from Slot has a null slots_, so it releases nothing.
 */
#include "internal/publicworks/workbook/import_slots.h"

#include <algorithm>
#include <utility>

namespace publicworks::workbook {
namespace {

// How often a waiter looks at its context; a released slot wakes it without polling.
constexpr std::chrono::milliseconds kContextCheck{50};

}  // namespace

ImportSlots::Slot::Slot(Slot&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), busy_(other.busy_) {}

ImportSlots::Slot& ImportSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (slots_ != nullptr) slots_->Release();
    slots_ = std::exchange(other.slots_, nullptr);
    busy_ = other.busy_;
  }
  return *this;
}

ImportSlots::Slot::~Slot() {
  if (slots_ != nullptr) slots_->Release();
}

base::Result<ImportSlots::Slot> ImportSlots::Acquire(const base::Context& ctx,
                                                     std::chrono::milliseconds wait) {
  const auto deadline = base::Context::Clock::now() + wait;
  std::unique_lock lock(mu_);
  ++waiting_;
  base::Error gave_up;
  while (free_ == 0) {
    if ((gave_up = ctx.Err())) break;
    const auto now = base::Context::Clock::now();
    if (now >= deadline) {
      gave_up = base::kDeadlineExceeded;
      break;
    }
    freed_.wait_until(lock, std::min(deadline, now + kContextCheck));
  }
  --waiting_;
  if (gave_up) return base::Fail(gave_up);
  --free_;
  // Counted after the decrement, so it includes this slot: with 2 slots, both free, 2 - 1 gives 1
  // busy.
  return Slot(this, size_ - free_);
}

int ImportSlots::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void ImportSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace publicworks::workbook
