// A counting gate in front of work that must not run many times at once (full image decodes,
// budget imports, upload parsing): a caller takes one of a fixed number of slots, waiting for one
// at most a given time and never past its context, and gives it back by dropping the Slot.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace base {

class Slots {
 public:
  // One taken slot, given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    // The slots taken just after this one was, itself included.
    int busy() const noexcept { return busy_; }

   private:
    friend class Slots;
    Slot(Slots* slots, int busy) noexcept : slots_(slots), busy_(busy) {}
    Slots* slots_;
    int busy_;
  };

  explicit Slots(int slots) : size_(slots), free_(slots) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A free slot, waiting for one at most wait: kDeadlineExceeded when none came free in time,
  // ctx's error when ctx ended first (the client went away, the server stops). A free slot is
  // taken at once, whatever ctx.
  Result<Slot> Acquire(const Context& ctx,
                       std::chrono::milliseconds wait = std::chrono::milliseconds::max());

  int size() const noexcept { return size_; }
  // Acquire calls waiting for a slot now.
  int waiting();

 private:
  void Release();

  // Constant after construction.
  const int size_;

  std::mutex mu_;
  std::condition_variable freed_;  // signalled when a slot is given back
  // Guarded by mu_.
  int free_;
  int waiting_ = 0;
};

}  // namespace base
