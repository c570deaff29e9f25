// Time is an instant with microsecond precision (like PostgreSQL's timestamptz), counted from the
// Unix epoch in UTC. It has no zone: zones only matter when an instant is shown or turned into a
// calendar date (see zone.h, taipei.h). A default Time is the epoch itself.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>

namespace base::timeutil {

class Time {
 public:
  constexpr Time() noexcept = default;

  static constexpr Time FromUnixMicros(std::int64_t us) noexcept { return Time(us); }
  static constexpr Time FromUnixMillis(std::int64_t ms) noexcept { return Time(ms * 1000); }
  static constexpr Time FromUnixSeconds(std::int64_t s) noexcept { return Time(s * 1000000); }
  static constexpr Time FromSysTime(std::chrono::sys_time<std::chrono::microseconds> t) noexcept {
    return Time(t.time_since_epoch().count());
  }

  constexpr std::int64_t UnixMicros() const noexcept { return us_; }
  // Rounded down, so an instant before the epoch belongs to the second (or milli) it is in.
  constexpr std::int64_t UnixMillis() const noexcept { return FloorDiv(us_, 1000); }
  constexpr std::int64_t UnixSeconds() const noexcept { return FloorDiv(us_, 1000000); }
  constexpr std::chrono::sys_time<std::chrono::microseconds> SysTime() const noexcept {
    return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(us_));
  }

  friend constexpr auto operator<=>(Time, Time) noexcept = default;

  constexpr Time& operator+=(std::chrono::microseconds d) noexcept {
    us_ += d.count();
    return *this;
  }
  constexpr Time& operator-=(std::chrono::microseconds d) noexcept {
    us_ -= d.count();
    return *this;
  }
  friend constexpr Time operator+(Time t, std::chrono::microseconds d) noexcept { return t += d; }
  friend constexpr Time operator+(std::chrono::microseconds d, Time t) noexcept { return t += d; }
  friend constexpr Time operator-(Time t, std::chrono::microseconds d) noexcept { return t -= d; }
  friend constexpr std::chrono::microseconds operator-(Time a, Time b) noexcept {
    return std::chrono::microseconds(a.us_ - b.us_);
  }

 private:
  constexpr explicit Time(std::int64_t us) noexcept : us_(us) {}
  static constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
    return a / b - (a % b < 0 ? 1 : 0);
  }

  std::int64_t us_ = 0;
};

// RFC 3339 in UTC with the fraction, for test failure messages and debugging.
std::ostream& operator<<(std::ostream& out, Time t);

}  // namespace base::timeutil

namespace base {
using Time = timeutil::Time;
}  // namespace base
