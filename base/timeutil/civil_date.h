// CivilDate is a calendar day with no zone attached: a quote's issue date, an invoice's due
// date. Text is always "YYYY-MM-DD"; which instants a day covers depends on a zone (zone.h).
#pragma once

#include <compare>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::timeutil {

inline const base::Error kInvalidDate = base::Sentinel("invalid date");

struct CivilDate {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31

  friend constexpr auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

bool IsLeapYear(int year) noexcept;
int DaysInMonth(int year, int month) noexcept;
// True when the date exists in the proleptic Gregorian calendar.
bool IsValidDate(const CivilDate& date) noexcept;

// "2026-12-15"; years outside 0-9999 keep their sign and extra digits.
std::string FormatDate(const CivilDate& date);
// Exactly "YYYY-MM-DD" naming a real day (no 2026-02-29, no 2026-1-5, no spaces); else
// kInvalidDate.
base::Result<CivilDate> ParseDate(std::string_view text);

// The date days later (earlier when negative). date must be valid.
CivilDate AddDays(const CivilDate& date, int days) noexcept;
// Days from a to b (negative when b is earlier); both must be valid.
int DaysBetween(const CivilDate& a, const CivilDate& b) noexcept;

std::ostream& operator<<(std::ostream& out, const CivilDate& date);

}  // namespace base::timeutil
