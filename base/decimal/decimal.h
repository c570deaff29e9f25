// Decimal is an exact decimal number: an integer coefficient times a power of ten, for money,
// prices, quantities and percentages, which must never pass through floating point. The value
// keeps the exponent it was written with, so 1.50 and 1.5 are equal but have different scales.
//
// Coefficients that fit in 64 bits are stored inline; larger ones live in a shared, immutable
// big integer, so copies are cheap and a Decimal may be read from many threads at once. The big
// integer type (Boost.Multiprecision) stays in decimal.cc: its header alone costs seconds per
// translation unit.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::decimal {

inline const Error kInvalidDecimal = Sentinel("invalid decimal");
inline const Error kDivisionByZero = Sentinel("decimal division by zero");
inline const Error kOutOfRange = Sentinel("decimal out of 64-bit integer range");

// Parse's bounds, so that no text can make a value of unbounded size.
inline constexpr std::size_t kMaxTextLength = 4096;
inline constexpr int kMaxWrittenExponent = 1000;

// The number of places the pricing engine divides to.
inline constexpr int kDivisionPlaces = 16;

class Decimal {
 public:
  // Zero (coefficient 0, exponent 0).
  Decimal() noexcept = default;

  // coefficient × 10^exponent. A constant expression, so that constants of this type are
  // initialised before any code runs.
  constexpr Decimal(std::int64_t coefficient, std::int32_t exponent) noexcept
      : small_(coefficient), exponent_(exponent) {}

  // The integer value, exponent 0.
  static Decimal FromInt64(std::int64_t value) noexcept { return Decimal(value, 0); }
  // coefficient × 10^exponent.
  static Decimal FromParts(std::int64_t coefficient, std::int32_t exponent) noexcept {
    return Decimal(coefficient, exponent);
  }

  // -1, 0 or 1.
  int Sign() const noexcept;
  bool IsZero() const noexcept { return Sign() == 0; }
  // The power of ten of the coefficient, as written or as computed.
  std::int32_t Exponent() const noexcept { return exponent_; }
  // The number of fractional digits as written, trailing zeros counted: 1.50000 has 5,
  // 1e2 has 0, 1.5e-3 has 4.
  int Scale() const noexcept { return exponent_ < 0 ? -exponent_ : 0; }

  // Exact: a sum has the smaller exponent of the two, a product the sum of the exponents, so a
  // result's size follows its operands' (Parse bounds every value read from text).
  Decimal operator-() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);

  // Comparison by value: 1.50 == 1.5.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  // The value rounded half away from zero to places decimal places (negative places round to
  // tens, hundreds, …). A value that already has no more places is returned unchanged.
  Decimal Round(int places) const;

  // The whole value: rounded half away from zero to 0 places, as int64; kOutOfRange when it does
  // not fit.
  Result<std::int64_t> ToInt64() const;

  // Plain text with exactly places decimals (places < 0 counts as 0), rounded half away from
  // zero: "1.50" at 2. Never "-0".
  std::string ToFixed(int places) const;
  // The shortest plain text of the value, without exponent or trailing zeros: "1.5", "100", "0".
  std::string String() const;

 private:
  struct Big;
  friend struct Access;

  // The coefficient is small_ unless big_ is set.
  std::int64_t small_ = 0;
  std::int32_t exponent_ = 0;
  std::shared_ptr<const Big> big_;
};

// Plain decimal text: optional sign, digits with at most one decimal point (at least one digit),
// optional exponent ("1.5e-3", "2E+4"). No spaces. kInvalidDecimal for anything else, for texts
// longer than kMaxTextLength, for written exponents beyond ±kMaxWrittenExponent and for values
// whose plain text at their scale (ToFixed(Scale())) would be longer than kMaxTextLength, so that
// String() and ToFixed(Scale()) of every value Parse returns parse back to it.
Result<Decimal> Parse(std::string_view text);

// a / b rounded half away from zero to places decimal places (the result's exponent is
// -places); kDivisionByZero when b is zero.
Result<Decimal> Divide(const Decimal& a, const Decimal& b, int places = kDivisionPlaces);

}  // namespace base::decimal
