/*
 * Converts calendar dates to and from a serial day count, and to and from text. Day arithmetic
 * goes through ToDays, adds or subtracts whole days and comes back through FromDays, so month ends
 * and leap days need no code of their own. ParseDate checks the shape, then the digits, and leaves
 * the question of whether the day exists to IsValidDate, which relies on DaysInMonth.
 */
#include "base/timeutil/civil_date.h"

#include <chrono>
#include <cstdlib>
#include <ostream>

namespace base::timeutil {
namespace {

std::chrono::sys_days ToDays(const CivilDate& date) noexcept {
  return std::chrono::year_month_day(std::chrono::year(date.year),
                                     std::chrono::month(static_cast<unsigned>(date.month)),
                                     std::chrono::day(static_cast<unsigned>(date.day)));
}

CivilDate FromDays(std::chrono::sys_days days) noexcept {
  std::chrono::year_month_day ymd(days);
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Parses exactly n ASCII digits.
bool Digits(std::string_view text, std::size_t n, int& out) noexcept {
  if (text.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  // out is written only once all n digits have been read, so a refusal leaves the caller's value
  // as it was.
  out = v;
  return true;
}

}  // namespace

bool IsLeapYear(int year) noexcept { return std::chrono::year(year).is_leap(); }

int DaysInMonth(int year, int month) noexcept {
  // An impossible month has 0 days, so IsValidDate refuses it without a month check of its own: no
  // day from 1 up fits.
  if (month < 1 || month > 12) return 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDate(const CivilDate& date) noexcept {
  // The year is tested first because std::chrono::year holds just -32767 to 32767, and DaysInMonth
  // builds one from it.
  return date.year >= -32767 && date.year <= 32767 && date.day >= 1 &&
         date.day <= DaysInMonth(date.year, date.month);
}

// Formatted for every date of every list answer, so without snprintf's parsing of a format.
std::string FormatDate(const CivilDate& date) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // Digits come out last first, so p walks backwards from the end of buf. width is a minimum: 7 at
  // width 4 gives 0007, while 12345 keeps its five digits.
  auto put = [&p](int value, int width) {
    for (int i = 0; i < width || value > 0; ++i, value /= 10)
      *--p = static_cast<char>('0' + value % 10);
  };
  put(date.day, 2);
  *--p = '-';
  put(date.month, 2);
  *--p = '-';
  put(std::abs(date.year), 4);
  if (date.year < 0) *--p = '-';
  return std::string(p, end);
}

base::Result<CivilDate> ParseDate(std::string_view text) {
  CivilDate date;
  // The size test must come first: it makes indexes 4 and 7 and both substr calls valid.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 4, date.year) ||
      !Digits(text.substr(5), 2, date.month) || !Digits(text.substr(8), 2, date.day)) {
    return base::Fail(base::Wrap(kInvalidDate, "not YYYY-MM-DD"));
  }
  if (!IsValidDate(date)) return base::Fail(base::Wrap(kInvalidDate, "no such day"));
  return date;
}

CivilDate AddDays(const CivilDate& date, int days) noexcept {
  return FromDays(ToDays(date) + std::chrono::days(days));
}

int DaysBetween(const CivilDate& a, const CivilDate& b) noexcept {
  return static_cast<int>((ToDays(b) - ToDays(a)).count());
}

std::ostream& operator<<(std::ostream& out, const CivilDate& date) {
  return out << FormatDate(date);
}

}  // namespace base::timeutil
