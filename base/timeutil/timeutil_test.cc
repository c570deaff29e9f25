/*
 * Checks clocks, dates, timestamps, zones and durations against fixed values. Many tests loop over
 * a table and name the current row with SCOPED_TRACE, so a failure tells which input caused it.
 * Expected instants are often written as RFC 3339 text and read by At, which means that a fault in
 * the parser also shows up in the zone and Taipei tests. Those tests further need LoadZone to find
 * Asia/Taipei and America/New_York on the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/timeutil/civil_date.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/duration.h"
#include "base/timeutil/rfc3339.h"
#include "base/timeutil/taipei.h"
#include "base/timeutil/time.h"
#include "base/timeutil/zone.h"

namespace base::timeutil {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr std::int64_t k20261215T102030 = 1797330030000000;  // 2026-12-15T10:20:30Z

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. Text that does not parse fails the test and goes on as the epoch.
Time At(std::string_view rfc3339) {
  auto t = ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

TEST(Time, UnixAccessorsRoundDown) {
  struct Case {
    std::int64_t us, ms, s;
  };
  // The negative rows tell rounding down from truncation. For -1001 us the plain quotient by 1000
  // is -1 with remainder -1, and the remainder takes it down to -2 ms. An exact multiple such as
  // -1000 us has no remainder and stays at -1.
  const Case kCases[] = {
      {0, 0, 0},
      {1, 0, 0},
      {999999, 999, 0},
      {1000000, 1000, 1},
      {-1, -1, -1},
      {-1000, -1, -1},
      {-1001, -2, -1},
      {-1000000, -1000, -1},
      {-1000001, -1001, -2},
      {k20261215T102030 + 500000, 1797330030500, 1797330030},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.us);
    Time t = Time::FromUnixMicros(c.us);
    EXPECT_EQ(t.UnixMicros(), c.us);
    EXPECT_EQ(t.UnixMillis(), c.ms);
    EXPECT_EQ(t.UnixSeconds(), c.s);
  }
  // The way in is a plain multiplication, so it is exact and needs no rounding, also below zero.
  EXPECT_EQ(Time::FromUnixSeconds(-3).UnixMicros(), -3000000);
  EXPECT_EQ(Time::FromUnixMillis(1500).UnixMicros(), 1500000);
}

// Adding a duration to a Time gives a Time, while subtracting two Times gives microseconds.
// Coarser units such as seconds and hours convert to microseconds without loss, so they can be
// added as they are, on either side.
TEST(Time, ArithmeticAndOrder) {
  Time t = Time::FromUnixMicros(k20261215T102030);
  Time later = t + seconds(90);
  EXPECT_EQ(later - t, microseconds(90000000));
  EXPECT_EQ(later - seconds(90), t);
  EXPECT_EQ(std::chrono::hours(1) + t, t + std::chrono::minutes(60));
  EXPECT_LT(t, later);
  EXPECT_GT(later, t);
  EXPECT_EQ(t + microseconds(1) - t, microseconds(1));
  Time u = t;
  u += microseconds(5);
  u -= microseconds(2);
  EXPECT_EQ(u.UnixMicros(), k20261215T102030 + 3);
}

TEST(Clock, FixedAndSystem) {
  Time t = Time::FromUnixMicros(k20261215T102030);
  Clock fixed = FixedClock(t);
  EXPECT_EQ(fixed(), t);
  EXPECT_EQ(fixed(), t);

  Clock system = SystemClock();
  // The lower bound is floored like the clock's own reading. Without that, a reading in the same
  // microsecond would look earlier than before. The upper bound needs no flooring, as truncation
  // can only make now smaller. The test counts on the system clock not being set back between the
  // readings.
  auto before = std::chrono::floor<microseconds>(std::chrono::system_clock::now());
  Time now = system();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(Time::FromSysTime(before), now);
  EXPECT_LE(now.SysTime(), after);
}

TEST(SteppingClock, StepsOnEveryReadingAndByHand) {
  Time start = Time::FromUnixMicros(k20261215T102030);
  // With a step of one second the readings are start and start + 1 s, and Peek then sees start + 2
  // s without using it up. Advancing by a minute makes that 62 s, which the shared clock reads,
  // leaving 63 s for the next reading of the original.
  SteppingClock clock(start, seconds(1));
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Now(), start + seconds(1));
  EXPECT_EQ(clock.Peek(), start + seconds(2));
  clock.Advance(std::chrono::minutes(1));
  Clock shared = clock.AsClock();
  EXPECT_EQ(shared(), start + seconds(62));
  EXPECT_EQ(clock.Now(), start + seconds(63));
  // Setting the original also moves the Clock taken from it earlier, since both work on one count.
  clock.Set(start);
  EXPECT_EQ(shared(), start);

  // The default step is zero, so repeated readings stay at the start.
  SteppingClock still(start);
  EXPECT_EQ(still.Now(), start);
  EXPECT_EQ(still.Now(), start);
}

// Four threads take 2000 readings each from a clock that starts at 0 and steps by 1 us. If reading
// and stepping are one atomic operation, the 8000 values are exactly 0 to 7999 in some order. A
// lost step would show as a duplicate, which the comparison after sorting finds.
TEST(SteppingClock, ConcurrentReadersEachGetTheirOwnStep) {
  constexpr int kThreads = 4, kReads = 2000;
  SteppingClock clock(Time(), microseconds(1));
  Clock read = clock.AsClock();
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Each
    // thread appends only to its own inner vector, so seen needs no lock; the outer vector has its
    // full size before the first thread starts.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kReads; ++j) seen[i].push_back(read().UnixMicros());
    });
  }
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  std::vector<std::int64_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads * kReads});
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], std::int64_t(i));
}

TEST(Rfc3339, FormatsLikeGo) {
  struct Case {
    std::int64_t us;
    std::string_view seconds, nano;
  };
  // The fraction rows cover trimming (.12 from 120000 us) and leading zeros that must stay
  // (.000001). At -1 us the whole-second text is 23:59:59 of the day before, not the epoch. The
  // last row is the final microsecond that a four-digit year can hold.
  const Case kCases[] = {
      {k20261215T102030, "2026-12-15T10:20:30Z", "2026-12-15T10:20:30Z"},
      {k20261215T102030 + 500000, "2026-12-15T10:20:30Z", "2026-12-15T10:20:30.5Z"},
      {k20261215T102030 + 120000, "2026-12-15T10:20:30Z", "2026-12-15T10:20:30.12Z"},
      {k20261215T102030 + 1, "2026-12-15T10:20:30Z", "2026-12-15T10:20:30.000001Z"},
      {k20261215T102030 + 999999, "2026-12-15T10:20:30Z", "2026-12-15T10:20:30.999999Z"},
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999Z"},
      {-14182940000000, "1969-07-20T20:17:40Z", "1969-07-20T20:17:40Z"},
      {1709251199000000, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {253402300799999999, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nano);
    Time t = Time::FromUnixMicros(c.us);
    EXPECT_EQ(FormatRfc3339(t), c.seconds);
    EXPECT_EQ(FormatRfc3339Nano(t), c.nano);
    // Only the text with the fraction is read back, as the whole-second text has lost part of the
    // instant.
    EXPECT_EQ(ParseRfc3339(c.nano), t);
  }
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    std::string_view text;
    std::int64_t us;
  };
  // The first rows write one instant in several offsets. The outermost offsets also change the
  // date: 10:20:30 plus 23:59 is 10:19:30 on the next day. Digits past the microsecond are cut, so
  // .999999999 becomes 999999 us and does not carry into the next second. The last row is the
  // earliest date that four year digits can write.
  const Case kCases[] = {
      {"2026-12-15T10:20:30Z", k20261215T102030},
      {"2026-12-15T18:20:30+08:00", k20261215T102030},
      {"2026-12-15T05:20:30-05:00", k20261215T102030},
      {"2026-12-16T10:19:30+23:59", k20261215T102030},
      {"2026-12-14T10:21:30-23:59", k20261215T102030},
      {"2026-12-15T10:20:30+00:00", k20261215T102030},
      {"2026-12-15T10:20:30-00:00", k20261215T102030},
      {"2026-12-15T10:20:30.5Z", k20261215T102030 + 500000},
      {"2026-12-15T10:20:30.000001Z", k20261215T102030 + 1},
      {"2026-12-15T10:20:30.1234567Z", k20261215T102030 + 123456},
      {"2026-12-15T10:20:30.999999999Z", k20261215T102030 + 999999},
      {"2026-12-15T18:20:30.25+08:00", k20261215T102030 + 250000},
      {"2000-02-29T12:00:00Z", 951825600000000},
      {"0001-01-01T00:00:00Z", -62135596800000000},
      {"0000-01-01T00:00:00Z", -62167219200000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRfc3339(c.text);
    // The row's value may not be read after a refusal, so this is an ASSERT. It ends the whole
    // test, and the rows after a refused one are not run.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->UnixMicros(), c.us);
  }
}

TEST(Rfc3339, RefusesWhatGoRefuses) {
  // Each text differs from a good one in a single respect where possible, such as a lower-case
  // letter, a field out of range, a missing digit or something after the zone.
  // "12026-12-15T10:20:30Z" fails because four digits are read as 1202 and a 6 stands where the
  // dash should be.
  for (std::string_view text : {
           "",
           "2026-12-15",
           "2026-12-15t10:20:30Z",
           "2026-12-15T10:20:30z",
           "2026-12-15 10:20:30Z",
           "2026-12-15T10:20:30",
           "2026-13-01T00:00:00Z",
           "2026-00-01T00:00:00Z",
           "2026-12-00T00:00:00Z",
           "2026-12-32T00:00:00Z",
           "2026-02-29T00:00:00Z",
           "2026-02-30T00:00:00Z",
           "1900-02-29T00:00:00Z",
           "2026-04-31T00:00:00Z",
           "2026-12-15T24:00:00Z",
           "2026-12-15T10:60:00Z",
           "2026-12-15T10:20:60Z",
           "2026-12-15T10:20:30+24:00",
           "2026-12-15T10:20:30+23:60",
           "2026-12-15T10:20:30+0800",
           "2026-12-15T10:20:30+08",
           "2026-12-15T10:20:30+8:00",
           "2026-12-15T10:20:30.Z",
           "2026-12-15T10:20:30,5Z",
           "2026-12-15T10:20:30.1234567890Z",
           "2026-12-15T10:20:30Z ",
           " 2026-12-15T10:20:30Z",
           "2026-12-15T10:20:30ZZ",
           "2026-12-15T10:20:30Z+08:00",
           "-2026-12-15T10:20:30Z",
           "-0001-12-15T10:20:30Z",
           "12026-12-15T10:20:30Z",
           "2026-1-15T10:20:30Z",
           "2026-12-15T1:20:30Z",
           "+2026-12-15T10:20:30Z",
       }) {
    SCOPED_TRACE(text);
    auto got = ParseRfc3339(text);
    ASSERT_FALSE(got.has_value()) << *got;
    // The parser wraps the sentinel with a reason that varies by case, so the error is matched by
    // kind and not by its message.
    EXPECT_TRUE(base::Is(got.error(), kInvalidTimestamp));
  }
}

// Go keeps a parsed time's offset and nanoseconds and writes both back; so must a value that is
// written again where a Go peer writes the same one.
TEST(Rfc3339, OffsetTimeWritesBackTheTextItWasReadFrom) {
  struct Case {
    std::string_view text;
    std::string_view written;  // Go's RFC3339Nano of the parsed value
    std::string_view utc;      // the instant, to the microsecond
    int offset_minutes, nanos;
  };
  // offset_minutes is signed and counts minutes in all: +05:45 is 345 and -05:00 is -300. Written
  // and read text differ in three rows: .120 loses its trailing zero, and both "+00:00" and
  // "-00:00" come back as "Z". The nanoseconds count forward from the microsecond even before the
  // epoch, so the 1969 row holds -1 us and 999 ns.
  const Case kCases[] = {
      {"2027-01-01T08:00:00+08:00", "2027-01-01T08:00:00+08:00", "2027-01-01T00:00:00Z", 480, 0},
      {"2026-12-15T05:20:30.5-05:00", "2026-12-15T05:20:30.5-05:00", "2026-12-15T10:20:30.5Z", -300,
       0},
      {"2026-12-15T16:05:30+05:45", "2026-12-15T16:05:30+05:45", "2026-12-15T10:20:30Z", 345, 0},
      {"2026-12-16T10:19:30+23:59", "2026-12-16T10:19:30+23:59", "2026-12-15T10:20:30Z", 1439, 0},
      {"2027-01-01T08:00:00.123456789+08:00", "2027-01-01T08:00:00.123456789+08:00",
       "2027-01-01T00:00:00.123456Z", 480, 789},
      {"2026-12-15T10:20:30.000000001Z", "2026-12-15T10:20:30.000000001Z", "2026-12-15T10:20:30Z",
       0, 1},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999Z", 0, 999},
      {"2026-12-15T10:20:30.120+08:00", "2026-12-15T10:20:30.12+08:00", "2026-12-15T02:20:30.12Z",
       480, 0},
      {"2026-12-15T10:20:30+00:00", "2026-12-15T10:20:30Z", "2026-12-15T10:20:30Z", 0, 0},
      {"2026-12-15T10:20:30-00:00", "2026-12-15T10:20:30Z", "2026-12-15T10:20:30Z", 0, 0},
      {"2026-12-15T10:20:30.5Z", "2026-12-15T10:20:30.5Z", "2026-12-15T10:20:30.5Z", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRfc3339Offset(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(FormatRfc3339Nano(*got), c.written);
    EXPECT_EQ(got->instant(), At(c.utc));
    EXPECT_EQ(got->offset_minutes(), c.offset_minutes);
    EXPECT_EQ(got->nanos(), c.nanos);
    // The plain parser must find the same instant, with the offset applied and the nanoseconds
    // left out.
    EXPECT_EQ(ParseRfc3339(c.text), got->instant());
  }
}

TEST(Rfc3339, OffsetTimeIsOrderedByItsInstantAndEqualByItsText) {
  const OffsetTime taipei = *ParseRfc3339Offset("2027-01-01T08:00:00+08:00");
  const OffsetTime utc = *ParseRfc3339Offset("2027-01-01T00:00:00Z");
  const OffsetTime a_nanosecond_later = *ParseRfc3339Offset("2027-01-01T00:00:00.000000001Z");
  // Equality compares the offset as well, whereas the order looks at the instant and then the
  // nanoseconds. This is why two values can be unequal and still be equivalent.
  EXPECT_NE(taipei, utc);
  EXPECT_EQ(taipei <=> utc, std::weak_ordering::equivalent);
  EXPECT_LT(utc, a_nanosecond_later);
  // The Time converts to an OffsetTime with no nanoseconds and a zero offset, so the value one
  // nanosecond later is not less than it.
  EXPECT_FALSE(a_nanosecond_later < At("2027-01-01T00:00:00Z"));
  EXPECT_LT(At("2026-12-31T23:59:59.999999Z"), taipei);
  // A Time is its own instant written in UTC.
  EXPECT_EQ(OffsetTime(utc.instant()), utc);
  EXPECT_EQ(FormatRfc3339Nano(OffsetTime(At("2026-12-15T10:20:30.5Z"))), "2026-12-15T10:20:30.5Z");
  // A sample of refusals through the parser that keeps the offset: no zone, ten fraction digits,
  // an offset hour of 24 and a day that does not exist.
  for (std::string_view refused : {"2026-12-15T10:20:30", "2026-12-15T10:20:30.1234567890Z",
                                   "2026-12-15T10:20:30+24:00", "2026-02-30T00:00:00Z"}) {
    SCOPED_TRACE(refused);
    auto got = ParseRfc3339Offset(refused);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kInvalidTimestamp));
  }
}

TEST(Rfc3339, FormatsInAZoneWithItsOffset) {
  auto new_york = LoadZone("America/New_York");
  ASSERT_TRUE(new_york.has_value()) << new_york.error().Message();
  struct Case {
    std::string_view utc;
    Zone zone;
    std::string_view want;
  };
  // The offset comes from the rules in force at the instant, not from the zone alone: New York has
  // -05:00 in December and -04:00 in July, and Taipei has +09:00 in the summer of 1979. At 16:00
  // UTC the Taipei date has already moved on, and UTC itself is written as "Z".
  const Case kCases[] = {
      {"2026-12-15T10:20:30.9Z", Taipei(), "2026-12-15T18:20:30+08:00"},
      {"2026-12-15T16:00:00Z", Taipei(), "2026-12-16T00:00:00+08:00"},
      {"1979-07-01T03:00:00Z", Taipei(), "1979-07-01T12:00:00+09:00"},
      {"2026-12-15T10:20:30Z", *new_york, "2026-12-15T05:20:30-05:00"},
      {"2026-07-01T12:00:00Z", *new_york, "2026-07-01T08:00:00-04:00"},
      {"2026-12-15T10:20:30Z", Utc(), "2026-12-15T10:20:30Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRfc3339In(At(c.utc), c.zone), c.want);
    // Whole seconds are compared because the first row's .9 s is dropped in the formatted text.
    EXPECT_EQ(ParseRfc3339(c.want)->UnixSeconds(), At(c.utc).UnixSeconds());
  }
}

TEST(Zone, LoadsByNameAndRefusesUnknownNames) {
  auto taipei = LoadTaipei();
  ASSERT_TRUE(taipei.has_value()) << taipei.error().Message();
  EXPECT_EQ(taipei->Name(), "Asia/Taipei");
  // Zones compare equal across separate calls, so callers may hold copies.
  EXPECT_EQ(*taipei, Taipei());
  EXPECT_EQ(Utc().Name(), "UTC");
  EXPECT_EQ(LoadZone("UTC"), Utc());
  // Names are matched with their case, so "asia/taipei" is refused. An empty name and a path that
  // climbs out with ".." must give the same kUnknownZone as a name that does not exist.
  for (std::string_view name : {"Nowhere/Atlantis", "", "asia/taipei", "../etc/passwd"}) {
    SCOPED_TRACE(name);
    auto got = LoadZone(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kUnknownZone));
  }
}

TEST(Zone, AbbreviationFollowsTheRulesInForceAtTheInstant) {
  auto new_york = LoadZone("America/New_York");
  ASSERT_TRUE(new_york.has_value()) << new_york.error().Message();
  struct Case {
    std::string_view utc;
    Zone zone;
    std::string_view want;
  };
  // The rows for 8 March 2026 are one second apart and pin the change exactly: 06:59:59 UTC is
  // 01:59:59 in New York at -05:00, and the next second is already daylight time.
  const Case kCases[] = {
      {"2025-03-01T06:05:09Z", Taipei(), "CST"},
      // Taiwan kept daylight saving time in 1979.
      {"1979-07-01T03:00:00Z", Taipei(), "CDT"},
      {"2026-12-15T10:20:30Z", *new_york, "EST"},
      {"2026-07-01T12:00:00Z", *new_york, "EDT"},
      // 02:00 local on the spring-forward day is the first instant of daylight time.
      {"2026-03-08T06:59:59Z", *new_york, "EST"},
      {"2026-03-08T07:00:00Z", *new_york, "EDT"},
      {"2026-12-15T10:20:30Z", Utc(), "UTC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.utc) + " " + std::string(c.zone.Name()));
    EXPECT_EQ(c.zone.AbbreviationAt(At(c.utc)), c.want);
  }
}

TEST(Taipei, DayBoundaries) {
  struct Case {
    std::string_view utc;
    CivilDate date;
  };
  // Taipei midnight is 16:00 UTC at +08:00, so the first rows stand a microsecond before it and
  // right on it. The others carry the date over a year end, into 29 February in a leap year and
  // into 1 March in a common one.
  const Case kCases[] = {
      {"2026-12-15T15:59:59Z", {2026, 12, 15}},
      {"2026-12-15T15:59:59.999999Z", {2026, 12, 15}},
      {"2026-12-15T16:00:00Z", {2026, 12, 16}},
      {"2026-12-15T00:00:00Z", {2026, 12, 15}},
      {"2026-12-31T16:00:00Z", {2027, 1, 1}},
      {"2024-02-28T16:00:00Z", {2024, 2, 29}},
      {"2026-02-28T16:00:00Z", {2026, 3, 1}},
      // Summer time in 1979 moved midnight to 15:00 UTC.
      {"1979-07-01T14:59:59Z", {1979, 7, 1}},
      {"1979-07-01T15:00:00Z", {1979, 7, 2}},
      {"1969-12-31T16:00:00Z", {1970, 1, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(TaipeiDate(At(c.utc)), c.date);
  }

  EXPECT_EQ(StartOfTaipeiDay({2026, 12, 16}), At("2026-12-15T16:00:00Z"));
  EXPECT_EQ(EndOfTaipeiDay({2026, 12, 15}), At("2026-12-15T16:00:00Z"));
  EXPECT_EQ(EndOfTaipeiDay({2026, 12, 31}), At("2026-12-31T16:00:00Z"));
  EXPECT_EQ(StartOfTaipeiDay({2024, 2, 29}), At("2024-02-28T16:00:00Z"));
  // The end of a day is the start of the next, leap day included, so consecutive half-open ranges
  // meet with no gap and no overlap.
  EXPECT_EQ(EndOfTaipeiDay({2024, 2, 28}), StartOfTaipeiDay({2024, 2, 29}));
  // 1979-07-01 00:00 was skipped: the day began when the clocks read 01:00.
  EXPECT_EQ(StartOfTaipeiDay({1979, 7, 1}), At("1979-06-30T16:00:00Z"));
  // With the clocks at +09:00 this midnight is 15:00 UTC. Together with the start above it makes 1
  // July 1979 a day of 23 hours, which adding a fixed 24 hours would get wrong.
  EXPECT_EQ(StartOfTaipeiDay({1979, 7, 2}), At("1979-07-01T15:00:00Z"));
}

TEST(CivilDate, LeapYearsAndMonthLengths) {
  struct Case {
    int year;
    bool leap;
  };
  // 1900 and 2100 divide by 100 but not by 400 and are common years; 2000, 2400 and year 0 divide
  // by 400 and are leap years.
  const Case kCases[] = {{2024, true},  {2026, false}, {2000, true}, {1900, false},
                         {2100, false}, {2400, true},  {0, true},    {1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(IsLeapYear(c.year), c.leap);
    EXPECT_EQ(DaysInMonth(c.year, 2), c.leap ? 29 : 28);
  }
  EXPECT_EQ(DaysInMonth(2026, 4), 30);
  EXPECT_EQ(DaysInMonth(2026, 12), 31);
  EXPECT_EQ(DaysInMonth(2026, 13), 0);
}

TEST(CivilDate, FormatsYearsOutsideFourDigitsWithSignAndDigits) {
  struct Case {
    CivilDate date;
    std::string_view text;
  };
  // The sign does not count toward the four digits, so -44 is written -0044. Years with five
  // digits are written in full, with the sign in front when negative.
  const Case kCases[] = {
      {{0, 1, 1}, "0000-01-01"},          {{-44, 3, 15}, "-0044-03-15"},
      {{-12345, 12, 31}, "-12345-12-31"}, {{12345, 1, 2}, "12345-01-02"},
      {{7, 10, 9}, "0007-10-09"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDate(c.date), c.text);
  }
}

TEST(CivilDate, ParseAndFormat) {
  for (std::string_view text :
       {"2026-12-15", "2024-02-29", "2000-02-29", "0001-01-01", "9999-12-31", "2026-01-01"}) {
    SCOPED_TRACE(text);
    auto got = ParseDate(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(FormatDate(*got), text);
  }
  // The parentheses around the braces are needed: the macro would otherwise take the commas inside
  // them as separators between its arguments.
  EXPECT_EQ(*ParseDate("2026-03-07"), (CivilDate{2026, 3, 7}));
  // Some rows have the right length and so reach the later checks. "-026-01-05" has ten characters
  // and both dashes in place, and is refused by the digit test alone. "2026-02-29" gets as far as
  // the calendar check. The full-width digits take three bytes each in UTF-8, which makes that
  // text too long.
  for (std::string_view text :
       {"", "2026-02-29", "1900-02-29", "2026-04-31", "2026-13-01", "2026-00-10", "2026-12-00",
        "2026-12-32", "2026-1-05", "2026-01-5", "26-01-05", "2026/01/05", "2026-01-05 ",
        "2026-01-05T00:00:00Z", "-026-01-05", "+2026-01-05", "２０２６-01-05", "20260105"}) {
    SCOPED_TRACE(text);
    auto got = ParseDate(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kInvalidDate));
  }
}

TEST(CivilDate, DayArithmetic) {
  struct Case {
    CivilDate from;
    int days;
    CivilDate to;
  };
  // The rows cross month and year ends in both directions. From 15 December, 30 days are 16 up to
  // the 31st and 14 more, giving 14 January. Going from one 1 January to the next takes 366 days
  // from 2024 but 365 from 2025.
  const Case kCases[] = {
      {{2026, 12, 31}, 1, {2027, 1, 1}},   {{2024, 2, 28}, 1, {2024, 2, 29}},
      {{2026, 2, 28}, 1, {2026, 3, 1}},    {{2024, 3, 1}, -1, {2024, 2, 29}},
      {{2026, 12, 15}, 30, {2027, 1, 14}}, {{2026, 1, 1}, -365, {2025, 1, 1}},
      {{2024, 1, 1}, 366, {2025, 1, 1}},   {{2026, 12, 15}, 0, {2026, 12, 15}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(FormatDate(c.from) + " + " + std::to_string(c.days));
    EXPECT_EQ(AddDays(c.from, c.days), c.to);
    // DaysBetween must undo AddDays with the same sign, so negative rows check that an earlier
    // second date gives a negative count.
    EXPECT_EQ(DaysBetween(c.from, c.to), c.days);
  }
}

// Go's own cases for time.ParseDuration, with the values Go returns.
TEST(Duration, ParsesWhatGoParses) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kS = 1'000'000'000;
  constexpr std::int64_t kMin = 60 * kS;
  constexpr std::int64_t kH = 60 * kMin;
  struct Case {
    std::string_view text;
    std::int64_t ns;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row shows that whole parts
  // stay integers. In "0.3333333333333333333h" the double product rounds to exactly 20 minutes.
  // The fraction with twenty zeros has more digits than 64 bits take, and the surplus must not
  // change the value. Units may come in any order, as in "10.5s4m".
  const Case kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"1478s", 1478 * kS},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600'000'000},
      {"5.s", 5 * kS},
      {".5s", 500'000'000},
      {"1.004s", kS + 4'000'000},
      {"100.00100s", 100 * kS + 1'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xC2\xB5s", 12'000},  // micro sign
      {"12\xCE\xBCs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 15 * kMin},
      {"16h", 16 * kH},
      {"1h30m", kH + 30 * kMin},
      {"10.5s4m", 4 * kMin + 10 * kS + 500'000'000},
      {"-2m3.4s", -(2 * kMin + 3 * kS + 400'000'000)},
      {"1h2m3s4ms5us6ns", kH + 2 * kMin + 3 * kS + 4'000'000 + 5'000 + 6},
      {"39h9m14.425s", 39 * kH + 9 * kMin + 14 * kS + 425'000'000},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMin},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", 9223372036854775807},
      {"9223372036854775.807us", 9223372036854775807},
      {"9223372036s854ms775us807ns", 9223372036854775807},
      {"-9223372036s854ms775us808ns", std::numeric_limits<std::int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775.808us", std::numeric_limits<std::int64_t>::min()},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kS + 372'539'827},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->count(), c.ns);
  }
}

TEST(Duration, RefusesWhatGoRefuses) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The limit differs by sign: 9223372036854775808ns is refused here but accepted with a minus in
  // the test above, and one nanosecond more is refused with a minus too. A term can also be too
  // big by itself, as 3000000h is. A trailing space becomes part of the unit, so "1s " is reported
  // as an unknown unit, while a leading space makes the whole text invalid.
  const Case kCases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value());
    // The full message is compared, because the wording and the quoted input are part of what has
    // to match Go.
    EXPECT_EQ(d.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace base::timeutil
