/*
 * Turns text such as "1h30m" into nanoseconds. ParseDuration strips the sign, then loops over
 * number and unit pairs: LeadingInt and LeadingFraction eat digits from the front of the text,
 * UnitNanos gives the factor, and the products add up in an unsigned total. The sign is applied at
 * the end, because the negative side reaches one nanosecond further than the positive one.
 */
#include "base/timeutil/duration.h"

#include <cstdint>
#include <string>

namespace base::timeutil {
namespace {

// 2^63 is the magnitude of the smallest int64 and one more than the largest, so magnitudes up to
// and including it are let through until the sign is known.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

Error Invalid(std::string_view text) {
  return Error("time: invalid duration \"" + std::string(text) + "\"");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit; 0 for an unknown one.
std::uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // "µs" with U+00B5 (micro sign) and with U+03BC (Greek small mu), both in UTF-8.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// The digits at the front of rest as an integer; false past 2^63, as Go's leadingInt.
bool LeadingInt(std::string_view& rest, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < rest.size() && IsDigit(rest[i]); ++i) {
    // Testing before the multiplication keeps x * 10 plus a digit within 64 bits; the test after
    // it catches the few values just past 2^63.
    if (x > kSignBit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(rest[i] - '0');
    if (x > kSignBit) return false;
  }
  rest.remove_prefix(i);
  return true;
}

// The fraction's digits at the front of rest as x / scale; digits past 64-bit precision are
// consumed and ignored, as Go's leadingFraction.
void LeadingFraction(std::string_view& rest, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < rest.size() && IsDigit(rest[i]); ++i) {
    // Surplus digits are still stepped over so that rest ends up at the unit. x and scale stop
    // growing together, which keeps their ratio right.
    if (overflow) continue;
    if (x > (kSignBit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(rest[i] - '0');
    if (y > kSignBit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  rest.remove_prefix(i);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here too. No other number may stand without a
  // unit.
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return Fail(Invalid(text));
  std::uint64_t total = 0;
  while (!rest.empty()) {
    if (rest[0] != '.' && !IsDigit(rest[0])) return Fail(Invalid(text));
    const std::size_t before = rest.size();
    std::uint64_t whole = 0;
    if (!LeadingInt(rest, whole)) return Fail(Invalid(text));
    const bool has_whole = rest.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!rest.empty() && rest[0] == '.') {
      rest.remove_prefix(1);
      const std::size_t at = rest.size();
      LeadingFraction(rest, fraction, scale);
      has_fraction = rest.size() != at;
    }
    // One side of the point is enough: "5.s" and ".5s" pass, ".s" does not.
    if (!has_whole && !has_fraction) return Fail(Invalid(text));

    std::size_t unit_len = 0;
    // A unit runs up to the next digit or point, so "1h-5m" is refused for the unit "h-".
    while (unit_len < rest.size() && rest[unit_len] != '.' && !IsDigit(rest[unit_len])) {
      ++unit_len;
    }
    if (unit_len == 0) {
      return Fail(Error("time: missing unit in duration \"" + std::string(text) + "\""));
    }
    const std::string_view unit_text = rest.substr(0, unit_len);
    rest.remove_prefix(unit_len);
    const std::uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit \"" + std::string(unit_text) + "\" in duration \"" +
                        std::string(text) + "\""));
    }
    // Dividing the limit avoids an overflowing product. For hours the largest whole part is
    // 2562047.
    if (whole > kSignBit / unit) return Fail(Invalid(text));
    std::uint64_t value = whole * unit;
    // In "1.5us" the fraction is 5 and scale 10, which adds 5 * (1000 / 10) = 500 ns. The cast
    // drops what is below a nanosecond.
    if (fraction > 0) {
      // Go uses float64 here too: exact to the nanosecond for fractions of an hour.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (value > kSignBit) return Fail(Invalid(text));
    }
    total += value;
    if (total > kSignBit) return Fail(Invalid(text));
  }
  if (negative) {
    // Negating as unsigned is defined for 2^63 as well, and the cast then gives the smallest
    // int64.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::uint64_t{0} - total));
  }
  if (total > kSignBit - 1) return Fail(Invalid(text));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace base::timeutil
