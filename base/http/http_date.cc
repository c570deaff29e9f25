/*
 * Converts between unix seconds and HTTP date text by integer arithmetic alone, using fixed
 * English names, so locale and time zone play no part. Formatting splits the seconds into days and
 * time of day, then turns the day count into a calendar date. Parsing tries three layouts in turn,
 * each with a fresh Scanner, and hands the fields of the first that fits to ToUnix for range
 * checks and conversion.
 */
#include "base/http/http_date.h"

#include <cstdio>

namespace base::http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Howard Hinnant's days_from_civil, so that dates before 1970 and after 2038 work without
// depending on the C library's time zone state.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Eats a view from the front. A failed Number or Clock may already have consumed characters, so a
// new attempt needs a new Scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Takes exactly the given number of digits. With space_pad the first may be a blank, so " 6"
  // reads as 6.
  bool Number(int digits, int& out, bool space_pad = false) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (s_.empty()) return false;
      char c = s_.front();
      if (space_pad && i == 0 && c == ' ') {
        s_.remove_prefix(1);
        continue;
      }
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      s_.remove_prefix(1);
    }
    return true;
  }
  bool Month(int& out) {
    for (int i = 0; i < 12; ++i) {
      if (Literal(kMonths[i])) {
        out = i + 1;
        return true;
      }
    }
    return false;
  }
  // Only moves past the name; the result comes from day, month and year alone.
  bool Weekday(bool long_form) {
    static constexpr const char* kLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    for (int i = 0; i < 7; ++i) {
      if (Literal(long_form ? kLong[i] : kDays[i])) return true;
    }
    return false;
  }
  bool Clock(int& h, int& m, int& s) {
    return Number(2, h) && Literal(":") && Number(2, m) && Literal(":") && Number(2, s);
  }
  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<std::int64_t> ToUnix(int year, int month, int day, int h, int m, int s) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes the table. February allows 29 here, and the leap
  // test below narrows it.
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || h > 23 || m > 59 ||
      s > 59) {
    return std::nullopt;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  return DaysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

std::string FormatHTTPDate(std::int64_t t) {
  // Rounds down for negative times too: -1 gives day -1 and second 86399, which is 23:59:59.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  // civil_from_days
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  // days % 7 lies between -6 and 6, and adding 11 keeps it positive; day 0 gives 4, Thursday.
  int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[wday], d,
                kMonths[m - 1], static_cast<long long>(y), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  int year, month, day, h, m, sec;
  {
    Scanner sc(s);
    if (sc.Weekday(false) && sc.Literal(", ") && sc.Number(2, day) && sc.Literal(" ") &&
        sc.Month(month) && sc.Literal(" ") && sc.Number(4, year) && sc.Literal(" ") &&
        sc.Clock(h, m, sec) && sc.Literal(" GMT") && sc.AtEnd()) {
      // Once a layout fits, its answer is final: an impossible date such as 31 Feb returns nullopt
      // without trying the others.
      return ToUnix(year, month, day, h, m, sec);
    }
  }
  {
    Scanner sc(s);
    if (sc.Weekday(true) && sc.Literal(", ") && sc.Number(2, day) && sc.Literal("-") &&
        sc.Month(month) && sc.Literal("-") && sc.Number(2, year) && sc.Literal(" ") &&
        sc.Clock(h, m, sec) && sc.Literal(" GMT") && sc.AtEnd()) {
      // Two-digit years as Go's time package reads them: 69-99 are 19xx, 00-68 are 20xx.
      return ToUnix(year + (year >= 69 ? 1900 : 2000), month, day, h, m, sec);
    }
  }
  {
    Scanner sc(s);
    // This layout has no GMT and puts the year last.
    if (sc.Weekday(false) && sc.Literal(" ") && sc.Month(month) && sc.Literal(" ") &&
        sc.Number(2, day, true) && sc.Literal(" ") && sc.Clock(h, m, sec) && sc.Literal(" ") &&
        sc.Number(4, year) && sc.AtEnd()) {
      return ToUnix(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

}  // namespace base::http
