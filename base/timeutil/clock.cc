/*
 * Builds the callables that tell the time: one reads the system clock, one repeats a constant, and
 * one steps a shared atomic microsecond count.
 */
#include "base/timeutil/clock.h"

namespace base::timeutil {

Clock SystemClock() {
  return [] {
    return Time::FromSysTime(
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  };
}

Clock FixedClock(Time t) {
  return [t] { return t; };
}

SteppingClock::SteppingClock(Time start, std::chrono::microseconds step)
    : now_us_(std::make_shared<std::atomic<std::int64_t>>(start.UnixMicros())), step_(step) {}

Time SteppingClock::Now() noexcept {
  // fetch_add returns the value before the addition, so the first reading is the start time
  // itself.
  return Time::FromUnixMicros(now_us_->fetch_add(step_.count()));
}

Time SteppingClock::Peek() const noexcept { return Time::FromUnixMicros(now_us_->load()); }

void SteppingClock::Advance(std::chrono::microseconds d) noexcept { now_us_->fetch_add(d.count()); }

void SteppingClock::Set(Time t) noexcept { now_us_->store(t.UnixMicros()); }

Clock SteppingClock::AsClock() const {
  // The copy shares the count through its shared_ptr, so the callable may outlive this object.
  return [clock = *this]() mutable { return clock.Now(); };
}

}  // namespace base::timeutil
