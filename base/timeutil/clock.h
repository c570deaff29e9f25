// Clock is where code gets the current time. Everything takes a Clock from its constructor, so
// tests can pin or step time; SystemClock() is the only reader of the machine's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "base/timeutil/time.h"

namespace base::timeutil {

// Clocks are called from many threads at once; every Clock made here is safe for that.
using Clock = std::function<Time()>;

// The machine's real-time clock, truncated to microseconds.
Clock SystemClock();

// Always t.
Clock FixedClock(Time t);

// A test clock that starts at a given time and moves by step after each reading (a zero step
// stands still), and by hand with Advance or Set. Copies, and the Clocks from AsClock, share one
// current time, so the test can keep moving time that the code under test reads. Thread-safe.
class SteppingClock {
 public:
  explicit SteppingClock(Time start, std::chrono::microseconds step = {});

  // The current time; then moves it on by step.
  Time Now() noexcept;
  // The current time, without moving it.
  Time Peek() const noexcept;
  void Advance(std::chrono::microseconds d) noexcept;
  void Set(Time t) noexcept;
  Clock AsClock() const;

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_us_;
  std::chrono::microseconds step_;
};

}  // namespace base::timeutil

namespace base {
using Clock = timeutil::Clock;
}  // namespace base
