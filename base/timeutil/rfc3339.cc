/*
 * Writes and reads RFC 3339 timestamps. The formatting functions all end in Format, which shifts
 * the instant by the UTC offset, lets Split break it into calendar fields and writes them into one
 * stack buffer. Reading happens in ParseRfc3339Offset, where a position moves through the text
 * field by field and the helpers advance it only on success. ParseRfc3339 runs that same parser
 * and keeps just the instant, so both accept and refuse the same texts.
 */
#include "base/timeutil/rfc3339.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace base::timeutil {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

struct Parts {
  CivilDate date;
  int hour, minute, second;
  int micros;  // 0-999999
};

// Splits an instant, already shifted to local time, into calendar fields.
Parts Split(std::int64_t local_us) {
  std::int64_t secs = local_us / kMicrosPerSecond;
  std::int64_t micros = local_us % kMicrosPerSecond;
  // Integer division truncates toward zero, so instants before the epoch need a step down. -1 us
  // gives 0 s and -1 us at first, and becomes -1 s and 999999 us, which is 23:59:59.999999 of the
  // day before.
  if (micros < 0) {
    micros += kMicrosPerSecond;
    --secs;
  }
  std::chrono::sys_seconds s{std::chrono::seconds(secs)};
  // floor, not a cast, picks the day, so in_day stays within 0 to 86399 before the epoch too.
  std::chrono::sys_days days = std::chrono::floor<std::chrono::days>(s);
  std::chrono::year_month_day ymd(days);
  std::int64_t in_day = (s - days).count();
  return {{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
           static_cast<int>(static_cast<unsigned>(ymd.day()))},
          static_cast<int>(in_day / 3600),
          static_cast<int>(in_day / 60 % 60),
          static_cast<int>(in_day % 60),
          static_cast<int>(micros)};
}

// The text is written into one buffer: lists format a timestamp or two for each of thousands of
// rows, where an intermediate string and snprintf's parsing of its format show.
// nanos (0-999) go below t's microsecond in the fraction.
std::string Format(Time t, std::chrono::seconds offset, bool with_fraction, int nanos = 0) {
  Parts p = Split(t.UnixMicros() + offset.count() * kMicrosPerSecond);
  char buf[64];
  char* o = buf;
  // value (at least 0) with exactly width digits, leading zeros included.
  const auto put = [&o](int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) o[i] = static_cast<char>('0' + value % 10);
    o += width;
  };
  if (p.date.year >= 0 && p.date.year <= 9999) {
    put(p.date.year, 4);
    *o++ = '-';
    put(p.date.month, 2);
    *o++ = '-';
    put(p.date.day, 2);
  } else {
    // put would cut a fifth digit and cannot write a sign, so such years take the slower path
    // through FormatDate.
    const std::string date = FormatDate(p.date);
    o = std::copy(date.begin(), date.end(), o);
  }
  *o++ = 'T';
  put(p.hour, 2);
  *o++ = ':';
  put(p.minute, 2);
  *o++ = ':';
  put(p.second, 2);
  // The test for a nonzero fraction also lets the trimming loop end, since 0 % 10 is 0 for ever.
  // 120 ms starts as 120000000 at width 9, loses seven zeros and is written as 12 at width 2; the
  // width keeps leading zeros, so 1 us gives .000001.
  if (with_fraction && (p.micros != 0 || nanos != 0)) {
    int fraction = p.micros * 1000 + nanos, width = 9;
    for (; fraction % 10 == 0; fraction /= 10) --width;
    *o++ = '.';
    put(fraction, width);
  }
  if (offset.count() == 0) {
    *o++ = 'Z';
    return std::string(buf, o);
  }
  // Like Go, an offset with seconds (local mean time before 1900) shows only hours and minutes.
  long minutes = std::labs(static_cast<long>(offset.count())) / 60;
  // The sign is taken from offset because minutes is an absolute value: -18000 s gives 300 minutes
  // and "-05:00". snprintf's count leaves out the terminating null, so o + written is the end of
  // the text.
  const int written =
      std::snprintf(o, sizeof buf - static_cast<std::size_t>(o - buf), "%c%02ld:%02ld",
                    offset.count() < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(buf, o + written);
}

// Reads exactly n digits at pos and moves pos past them.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // pos must not be past the end of s, or the unsigned subtraction would wrap. The helpers keep
  // this by moving pos only over characters they have seen.
  if (s.size() - pos < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

base::Error Invalid(const char* why) { return base::Wrap(kInvalidTimestamp, why); }

}  // namespace

std::string FormatRfc3339(Time t) { return Format(t, std::chrono::seconds(0), false); }

std::string FormatRfc3339Nano(Time t) { return Format(t, std::chrono::seconds(0), true); }

std::string FormatRfc3339In(Time t, const Zone& zone) { return Format(t, zone.OffsetAt(t), false); }

base::Result<Time> ParseRfc3339(std::string_view s) {
  base::Result<OffsetTime> t = ParseRfc3339Offset(s);
  if (!t) return base::Fail(t.error());
  return t->instant();
}

base::Result<OffsetTime> ParseRfc3339Offset(std::string_view s) {
  std::size_t pos = 0;
  CivilDate date;
  int hour, minute, second;
  // The order of the operands is the grammar: each one starts where the one before left pos, and
  // the first mismatch stops the chain.
  if (!Digits(s, pos, 4, date.year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, date.month) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, date.day) || !Expect(s, pos, 'T') ||
      !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) ||
      !Expect(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return base::Fail(Invalid("not YYYY-MM-DDTHH:MM:SS"));
  }
  if (!IsValidDate(date)) return base::Fail(Invalid("no such day"));
  if (hour > 23 || minute > 59 || second > 59) return base::Fail(Invalid("time out of range"));

  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    // The first digit counts tenths of a second, so ".5" adds 5 * 100000000 ns. After nine digits
    // scale is 0: further digits add nothing and are just counted, for the refusal below.
    std::int64_t scale = 100000000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (digits == 0 || digits > 9) return base::Fail(Invalid("fraction not 1-9 digits"));
  }

  std::int64_t offset_seconds = 0;
  // Nothing is left to do for "Z": Expect has moved past it and the offset stays 0.
  if (Expect(s, pos, 'Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om)) {
      return base::Fail(Invalid("offset not hh:mm"));
    }
    if (oh > 23 || om > 59) return base::Fail(Invalid("offset out of range"));
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return base::Fail(Invalid("zone missing"));
  }
  if (pos != s.size()) return base::Fail(Invalid("text after zone"));

  // The date was checked above. It is taken as a UTC day first, and the written offset is then
  // subtracted: 18:20:30+08:00 is 66030 - 28800 = 37230 s, or 10:20:30 UTC.
  Time midnight = Utc().StartOfDay(date);
  std::int64_t local_seconds = hour * 3600 + minute * 60 + second;
  OffsetTime t(midnight + std::chrono::seconds(local_seconds - offset_seconds) +
               std::chrono::microseconds(nanos / 1000));
  // Splits the fraction at the microsecond: .123456789 puts 123456 us into the instant and 789
  // here.
  t.nanos_ = static_cast<std::int16_t>(nanos % 1000);
  t.offset_minutes_ = static_cast<std::int16_t>(offset_seconds / 60);
  return t;
}

std::string FormatRfc3339Nano(const OffsetTime& t) {
  return Format(t.instant(), std::chrono::minutes(t.offset_minutes()), true, t.nanos());
}

std::ostream& operator<<(std::ostream& out, Time t) { return out << FormatRfc3339Nano(t); }

std::ostream& operator<<(std::ostream& out, const OffsetTime& t) {
  return out << FormatRfc3339Nano(t);
}

}  // namespace base::timeutil
