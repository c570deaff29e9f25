// RFC 3339 timestamps as JSON, logs and signed documents carry them, matching Go's time.RFC3339
// and time.RFC3339Nano so that peers written in Go read and write the same text.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "base/timeutil/zone.h"

namespace base::timeutil {

inline const base::Error kInvalidTimestamp = base::Sentinel("invalid rfc 3339 timestamp");

// Instants outside the years 0000-9999 format with a sign or a fifth year digit, which
// ParseRfc3339 refuses (as Go's parser does).
//
// "2026-12-15T10:20:30Z": UTC, whole seconds (the fraction is dropped, not rounded).
std::string FormatRfc3339(Time t);
// "2026-12-15T10:20:30.5Z": UTC with the fraction, trailing zeros trimmed, none when zero.
std::string FormatRfc3339Nano(Time t);
// "2026-12-15T18:20:30+08:00": local time in zone with its offset ("Z" for a zero offset),
// whole seconds.
std::string FormatRfc3339In(Time t, const Zone& zone);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with upper-case T and Z, a fraction of 1-9
// digits (digits past microseconds dropped), years 0000-9999, every field in range (no month 13,
// February 30, hour 24, second 60 or offset beyond 23:59). Anything else is kInvalidTimestamp.
base::Result<Time> ParseRfc3339(std::string_view text);

// A timestamp as its RFC 3339 text gives it: the instant, the nanoseconds below the instant's
// microsecond (Time holds no finer) and the UTC offset it was written in. A peer written in Go
// keeps both and writes the value again in its own offset with every fraction digit; where such a
// text is bound into a handshake or a signature, the same bytes can only come from this.
//
// A Time converts to the same instant written in UTC. Values are ordered by their instant; they
// are equal only when they write the same text (the same instant in another offset is
// equivalent, not equal).
class OffsetTime {
 public:
  constexpr OffsetTime() noexcept = default;
  // Implicit: every Time is a timestamp written with "Z".
  constexpr OffsetTime(Time instant) noexcept : instant_(instant) {}  // NOLINT(runtime/explicit)

  constexpr Time instant() const noexcept { return instant_; }
  // 0-999.
  constexpr int nanos() const noexcept { return nanos_; }
  // East of UTC, -1439 to 1439; 0 for "Z", "+00:00" and "-00:00" alike.
  constexpr int offset_minutes() const noexcept { return offset_minutes_; }

  friend constexpr bool operator==(const OffsetTime&, const OffsetTime&) noexcept = default;
  friend constexpr std::weak_ordering operator<=>(const OffsetTime& a,
                                                  const OffsetTime& b) noexcept {
    if (auto c = a.instant_ <=> b.instant_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  friend base::Result<OffsetTime> ParseRfc3339Offset(std::string_view text);

  Time instant_;
  std::int16_t nanos_ = 0;
  std::int16_t offset_minutes_ = 0;
};

// The grammar of ParseRfc3339, keeping the offset and all nine fraction digits.
base::Result<OffsetTime> ParseRfc3339Offset(std::string_view text);
// "2027-01-01T08:00:00.123456789+08:00": in the value's own offset ("Z" when it is zero), the
// fraction to the nanosecond with trailing zeros trimmed, as Go's time.RFC3339Nano writes it. For
// a Time the same text as FormatRfc3339Nano(Time).
std::string FormatRfc3339Nano(const OffsetTime& t);

// FormatRfc3339Nano, for test failure messages.
std::ostream& operator<<(std::ostream& out, const OffsetTime& t);

}  // namespace base::timeutil
