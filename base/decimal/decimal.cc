/*
 * Exact decimal arithmetic on numbers held as coefficient times 10^exponent. A coefficient inside
 * int64 is stored directly and a larger one as a Boost cpp_int; Access::Make chooses between them,
 * so results return to the small form when they fit. Operations try 128-bit integers first and
 * fall back to cpp_int when a value or shift is too large, with the same result either way. Sums,
 * differences and products are exact, while Round and Divide round half away from zero. Parse
 * bounds the written length of what it accepts, so that the text can be read back.
 */
#include "base/decimal/decimal.h"

#include <algorithm>
#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <limits>
#include <utility>

namespace base::decimal {

namespace {

using boost::multiprecision::cpp_int;
using u128 = unsigned __int128;
using i128 = __int128;

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Powers of ten up to 10^38, the largest that an unsigned 128-bit integer holds.
constexpr std::array<u128, 39> kPow10 = [] {
  std::array<u128, 39> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// Shifts up to 19 keep a 64-bit magnitude times 10^shift inside 128 bits.
constexpr std::int64_t kMaxFastShift = 19;

// Powers up to 10^63 are made once, since division and rounding to 16 places ask for the same
// few again and again.
constexpr std::int64_t kCachedPowers = 64;

// n must not be negative, since small values index the table directly. The table is built on the
// first call, and the language makes that initialisation thread-safe.
cpp_int Pow10(std::int64_t n) {
  static const std::array<cpp_int, kCachedPowers> cached = [] {
    std::array<cpp_int, kCachedPowers> p;
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  if (n < kCachedPowers) return cached[static_cast<std::size_t>(n)];
  return boost::multiprecision::pow(cpp_int(10), unsigned(n));
}

cpp_int FromU128(u128 v) {
  cpp_int c = static_cast<std::uint64_t>(v >> 64);
  c <<= 64;
  c += static_cast<std::uint64_t>(v);
  return c;
}

cpp_int FromI128(i128 v) {
  if (v >= 0) return FromU128(static_cast<u128>(v));
  // The negation is done unsigned because the lowest i128 has no positive counterpart.
  return -FromU128(static_cast<u128>(0) - static_cast<u128>(v));
}

bool FitsInt64(i128 v) { return v >= kInt64Min && v <= kInt64Max; }

// Unsigned arithmetic again, so the lowest int64 gives 2^63 where a plain -v would overflow.
std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

std::string U128Digits(u128 v) {
  // The loop below would leave zero as an empty string.
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Rounds magnitude / divisor half away from zero.
u128 DivRoundU128(u128 num, u128 den) {
  u128 q = num / den;
  const u128 r = num % den;
  // Means 2r >= den, written so that doubling r can't overflow. 25 / 10 gives q = 2 and r = 5, and
  // 5 >= 10 - 5 rounds up to 3.
  if (r >= den - r) ++q;
  return q;
}

// The sign is set aside and put back at the end, so that halves move away from zero on both sides:
// -25 / 10 becomes 2 remainder 5, then 3, then -3. den must not be zero.
cpp_int DivRoundBig(const cpp_int& num, const cpp_int& den) {
  const bool negative = (num < 0) != (den < 0);
  const cpp_int n = abs(num);
  const cpp_int d = abs(den);
  cpp_int q;
  cpp_int r;
  boost::multiprecision::divide_qr(n, d, q, r);
  if (r * 2 >= d) ++q;
  return negative ? cpp_int(-q) : q;
}

// The length of ToFixed(Scale()) for a value of `significant` digits (leading zeros dropped,
// trailing ones kept) times 10^exponent: the longest plain text of the value, since String()
// only drops trailing zeros from it.
std::int64_t WrittenScaleLength(bool negative, std::int64_t significant, std::int64_t exponent) {
  // Zero has no sign: with exponent -2 it is "0.00", 4 characters.
  if (significant == 0) return exponent >= 0 ? 1 : 2 - exponent;
  const std::int64_t sign = negative ? 1 : 0;
  if (exponent >= 0) return sign + significant + exponent;
  const std::int64_t scale = -exponent;
  // When all digits fall behind the point, one "0" stands in front: 5 × 10^-3 is "0.005", 1 + 1 +
  // 3 = 5 characters. -12345 × 10^-2 is "-123.45", 1 + 3 + 1 + 2 = 7.
  const std::int64_t whole = significant > scale ? significant - scale : 1;
  return sign + whole + 1 + scale;
}

}  // namespace

struct Decimal::Big {
  cpp_int value;
};

// The representation's invariant: big_ is set only for coefficients outside int64.
struct Access {
  static cpp_int Coefficient(const Decimal& d) {
    return d.big_ ? d.big_->value : cpp_int(d.small_);
  }
  static bool IsSmall(const Decimal& d) { return d.big_ == nullptr; }
  // The coefficient in 128 bits, or false when it does not fit there: the engine's amounts at
  // 16 places (some 10^21) pass through here without Boost's allocating arithmetic.
  static bool Wide(const Decimal& d, i128& out) {
    if (!d.big_) {
      out = d.small_;
      return true;
    }
    const auto& b = d.big_->value.backend();
    static_assert(sizeof(*b.limbs()) == 8);
    if (b.size() > 2) return false;
    u128 magnitude = b.limbs()[0];
    if (b.size() == 2) magnitude |= static_cast<u128>(b.limbs()[1]) << 64;
    // This also turns away -2^127, which would fit; that value merely takes the slower path.
    if (magnitude > static_cast<u128>(std::numeric_limits<i128>::max())) return false;
    out = b.sign() ? -static_cast<i128>(magnitude) : static_cast<i128>(magnitude);
    return true;
  }
  static std::int64_t Small(const Decimal& d) { return d.small_; }

  static Decimal MakeSmall(std::int64_t coefficient, std::int64_t exponent) {
    Decimal d;
    d.small_ = coefficient;
    d.exponent_ = static_cast<std::int32_t>(exponent);
    return d;
  }
  // Keeps the invariant above: whatever the arithmetic produced, a coefficient inside int64 goes
  // back to the small form. Code that takes a set big_ to mean "outside int64", such as ToInt64,
  // depends on it.
  static Decimal Make(cpp_int coefficient, std::int64_t exponent) {
    if (coefficient >= kInt64Min && coefficient <= kInt64Max) {
      return MakeSmall(coefficient.convert_to<std::int64_t>(), exponent);
    }
    Decimal d;
    d.exponent_ = static_cast<std::int32_t>(exponent);
    d.big_ = std::make_shared<const Decimal::Big>(Decimal::Big{std::move(coefficient)});
    return d;
  }
  // Spares the cpp_int for 128-bit results that fit in 64 bits.
  static Decimal Make(i128 coefficient, std::int64_t exponent) {
    if (FitsInt64(coefficient)) return MakeSmall(static_cast<std::int64_t>(coefficient), exponent);
    return Make(FromI128(coefficient), exponent);
  }

  // The magnitude's digits, without sign.
  static std::string Digits(const Decimal& d) {
    if (IsSmall(d)) return U128Digits(Magnitude(d.small_));
    return cpp_int(abs(d.big_->value)).str();
  }

  // a's and b's coefficients brought to the smaller exponent, or false when they do not fit in
  // 128 bits that way.
  static bool AlignFast(const Decimal& a, const Decimal& b, i128& ca, i128& cb) {
    const std::int64_t e = std::min<std::int64_t>(a.exponent_, b.exponent_);
    const std::int64_t da = a.exponent_ - e;
    const std::int64_t db = b.exponent_ - e;
    if (IsSmall(a) && IsSmall(b)) {
      // 18 is the largest shift whose sum still fits. 2^63 × 10^18 is about 9.2 × 10^36, so two of
      // them are far below 2^127, about 1.7 × 10^38; with 19 the sum could reach 1.8 × 10^38 and
      // overflow.
      if (da > kMaxFastShift - 1 || db > kMaxFastShift - 1) return false;
      ca = static_cast<i128>(a.small_) * static_cast<i128>(kPow10[da]);
      cb = static_cast<i128>(b.small_) * static_cast<i128>(kPow10[db]);
      return true;
    }
    // Sums of such coefficients must stay inside 128 bits too: both are kept under 2^126.
    constexpr i128 kLimit = static_cast<i128>(1) << 126;
    // 38 is the last index of kPow10, and 10^38 is still below 2^127, so the casts below stay
    // positive. On false, ca and cb may hold partial results that callers must ignore.
    if (da > 38 || db > 38 || !Wide(a, ca) || !Wide(b, cb)) return false;
    if (__builtin_mul_overflow(ca, static_cast<i128>(kPow10[da]), &ca)) return false;
    if (__builtin_mul_overflow(cb, static_cast<i128>(kPow10[db]), &cb)) return false;
    return ca < kLimit && ca > -kLimit && cb < kLimit && cb > -kLimit;
  }
  // Never fails, but its cost grows with the gap between the exponents, because the coefficient
  // with the larger one is multiplied out in full.
  static void AlignBig(const Decimal& a, const Decimal& b, cpp_int& ca, cpp_int& cb) {
    const std::int64_t e = std::min<std::int64_t>(a.exponent_, b.exponent_);
    ca = Coefficient(a);
    cb = Coefficient(b);
    if (a.exponent_ > e) ca *= Pow10(a.exponent_ - e);
    if (b.exponent_ > e) cb *= Pow10(b.exponent_ - e);
  }

  // The result takes the smaller exponent. 1.5 + 0.25 is 15 × 10^-1 and 25 × 10^-2, aligned to 150
  // and 25, giving 175 × 10^-2. Trailing zeros are not removed.
  static Decimal Add(const Decimal& a, const Decimal& b, bool subtract) {
    const std::int64_t e = std::min<std::int64_t>(a.exponent_, b.exponent_);
    i128 fa = 0;
    i128 fb = 0;
    if (AlignFast(a, b, fa, fb)) return Make(subtract ? fa - fb : fa + fb, e);
    cpp_int ca;
    cpp_int cb;
    AlignBig(a, b, ca, cb);
    return Make(subtract ? cpp_int(ca - cb) : cpp_int(ca + cb), e);
  }

  static std::strong_ordering Compare(const Decimal& a, const Decimal& b) {
    const int sa = a.Sign();
    const int sb = b.Sign();
    // Differing signs, or two zeros, settle the order without any scaling. So zeros with different
    // exponents are equal.
    if (sa != sb || sa == 0) return sa <=> sb;
    i128 fa = 0;
    i128 fb = 0;
    if (AlignFast(a, b, fa, fb)) return fa <=> fb;
    cpp_int ca;
    cpp_int cb;
    AlignBig(a, b, ca, cb);
    return ca == cb ? std::strong_ordering::equal
                    : (ca < cb ? std::strong_ordering::less : std::strong_ordering::greater);
  }
};

int Decimal::Sign() const noexcept {
  if (big_) return big_->value.sign();
  return (small_ > 0) - (small_ < 0);
}

Decimal Decimal::operator-() const {
  // Goes through 128 bits because the lowest int64 negates to 2^63, which Make then stores as a
  // big coefficient. Negating that one brings it back to the small form.
  if (!big_) return Access::Make(-static_cast<i128>(small_), exponent_);
  return Access::Make(cpp_int(-big_->value), exponent_);
}

Decimal operator+(const Decimal& a, const Decimal& b) { return Access::Add(a, b, false); }
Decimal operator-(const Decimal& a, const Decimal& b) { return Access::Add(a, b, true); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  const std::int64_t e = static_cast<std::int64_t>(a.exponent_) + b.exponent_;
  if (Access::IsSmall(a) && Access::IsSmall(b)) {
    // Two int64 factors give at most 2^126, so this product can't overflow.
    return Access::Make(static_cast<i128>(a.small_) * b.small_, e);
  }
  i128 ca = 0;
  i128 cb = 0;
  i128 product = 0;
  // An overflow here is no error; the product is worked out again below with cpp_int.
  if (Access::Wide(a, ca) && Access::Wide(b, cb) && !__builtin_mul_overflow(ca, cb, &product)) {
    return Access::Make(product, e);
  }
  return Access::Make(cpp_int(Access::Coefficient(a) * Access::Coefficient(b)), e);
}

// Equality is by value, not by representation: 1.0 and 1.00 align to 100 and 100 and are equal.
bool operator==(const Decimal& a, const Decimal& b) { return Access::Compare(a, b) == 0; }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  return Access::Compare(a, b);
}

Decimal Decimal::Round(int places) const {
  const std::int64_t target = -static_cast<std::int64_t>(places);
  // A value that is no finer than asked comes back as it is, without padding: 1.5 rounded to 2
  // places keeps exponent -1. Negative places round left of the point: 1250 at -2 gives 1250 / 100
  // = 12 remainder 50, so 13 × 10^2.
  if (exponent_ >= target) return *this;
  const std::int64_t shift = target - exponent_;
  if (!big_) {
    // A small coefficient is at most 2^63, far below half of 10^39, so the result is zero. The
    // test also keeps shift inside the table.
    if (shift >= static_cast<std::int64_t>(kPow10.size())) return Access::MakeSmall(0, target);
    const u128 q = DivRoundU128(Magnitude(small_), kPow10[shift]);
    const i128 signed_q = small_ < 0 ? -static_cast<i128>(q) : static_cast<i128>(q);
    return Access::Make(signed_q, target);
  }
  if (i128 wide = 0; Access::Wide(*this, wide)) {
    // |wide| < 2^127 < 10^39 / 2: past 38 places it rounds to zero.
    if (shift >= static_cast<std::int64_t>(kPow10.size())) return Access::MakeSmall(0, target);
    const u128 magnitude =
        wide < 0 ? static_cast<u128>(0) - static_cast<u128>(wide) : static_cast<u128>(wide);
    const u128 q = DivRoundU128(magnitude, kPow10[shift]);
    return Access::Make(wide < 0 ? -static_cast<i128>(q) : static_cast<i128>(q), target);
  }
  // A magnitude below a tenth of the divisor rounds to zero; this spares a huge power of ten.
  const std::int64_t digits_bound =
      static_cast<std::int64_t>(msb(cpp_int(abs(big_->value)))) / 3 + 2;
  // A decimal digit takes more than 3 bits, so digits_bound is never below the digit count. 2^130
  // has 40 digits and a bound of 130 / 3 + 2 = 45, so shifts above 46 end here.
  if (shift > digits_bound + 1) return Access::MakeSmall(0, target);
  return Access::Make(DivRoundBig(big_->value, Pow10(shift)), target);
}

Result<std::int64_t> Decimal::ToInt64() const {
  const Decimal whole = Round(0);
  // Zero must leave first, since it may carry a large exponent that the next test would refuse.
  if (whole.IsZero()) return 0;
  // After Round(0) the exponent is not negative, so a big coefficient can only be out of range.
  // The same holds for a nonzero one times 10^19, as int64 ends near 9.2 × 10^18. What passes has
  // an exponent of 0 to 18, a valid index below.
  if (whole.big_ || whole.exponent_ >= static_cast<std::int32_t>(kMaxFastShift)) {
    return Fail(kOutOfRange);
  }
  const i128 v = static_cast<i128>(whole.small_) * static_cast<i128>(kPow10[whole.exponent_]);
  if (!FitsInt64(v)) return Fail(kOutOfRange);
  return static_cast<std::int64_t>(v);
}

// Negative places count as 0. For -0.05 at 1 place, Round gives -1 × 10^-1, the digits "1" are
// padded to "01", and the text is "-0.1".
std::string Decimal::ToFixed(int places) const {
  places = std::max(places, 0);
  const Decimal r = Round(places);
  std::string digits = Access::Digits(r);
  // Round leaves an exponent of at least -places, so the count is not negative. Zero is left out
  // because its exponent would otherwise add needless zeros in front of the point.
  if (digits != "0") digits.append(static_cast<std::size_t>(r.exponent_ + places), '0');
  if (digits.size() <= static_cast<std::size_t>(places)) {
    digits.insert(0, static_cast<std::size_t>(places) + 1 - digits.size(), '0');
  }
  std::string out;
  // The sign comes from the rounded value, so -0.001 at 2 places prints "0.00" and not "-0.00".
  if (r.Sign() < 0) out.push_back('-');
  const std::size_t int_len = digits.size() - static_cast<std::size_t>(places);
  out.append(digits, 0, int_len);
  if (places > 0) {
    out.push_back('.');
    out.append(digits, int_len, std::string::npos);
  }
  return out;
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string digits = Access::Digits(*this);
  std::int64_t exponent = exponent_;
  // Removes trailing zeros so that equal values print alike: 1500 × 10^-3 becomes 15 × 10^-1 and
  // prints "1.5".
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  std::string out = Sign() < 0 ? "-" : "";
  if (exponent >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent), '0');
    return out;
  }
  const std::size_t frac = static_cast<std::size_t>(-exponent);
  // There are no digits left of the point: 5 × 10^-3 has one digit for three places, so two zeros
  // go in between, giving "0.005".
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
    return out;
  }
  out.append(digits, 0, digits.size() - frac);
  out.push_back('.');
  out.append(digits, digits.size() - frac, std::string::npos);
  return out;
}

// Accepts an optional sign, digits with an optional point, and an optional exponent, and nothing
// around them. Digits may be missing on one side of the point, so "5." and ".5" are read while "."
// is refused.
Result<Decimal> Parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextLength) return Fail(kInvalidDecimal);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  std::string digits;
  std::int64_t fraction_digits = 0;
  while (i < text.size() && is_digit(text[i])) digits.push_back(text[i++]);
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      digits.push_back(text[i++]);
      ++fraction_digits;
    }
  }
  if (digits.empty()) return Fail(kInvalidDecimal);
  std::int64_t written_exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) {
      written_exponent = written_exponent * 10 + (text[i++] - '0');
      // Tested after every digit, so a long run of exponent digits can't overflow the sum.
      if (written_exponent > kMaxWrittenExponent) return Fail(kInvalidDecimal);
    }
    // Refuses an "e" without digits, as in "1e" or "1e+".
    if (i == start) return Fail(kInvalidDecimal);
    if (exponent_negative) written_exponent = -written_exponent;
  }
  if (i != text.size()) return Fail(kInvalidDecimal);

  // "12.50e1" has the digits 1250, two of them fractional, so the exponent is 1 - 2 = -1 and the
  // value 125.0.
  const std::int64_t exponent = written_exponent - fraction_digits;
  // With nothing but zeros the search returns npos, and min turns that into an empty significant
  // part. The result is zero, which keeps its exponent.
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  const std::string_view significant = std::string_view(digits).substr(first);
  // An exponent lets a short text stand for a long plain one ("<4000 digits>e1000" is 5000
  // characters of digits). Whatever is accepted here must print, by String() or at its scale,
  // as text this function reads back, and the one bound that guarantees it is the input's own.
  if (WrittenScaleLength(negative, static_cast<std::int64_t>(significant.size()), exponent) >
      static_cast<std::int64_t>(kMaxTextLength)) {
    return Fail(kInvalidDecimal);
  }
  // Any 18 digits stay below 10^18 and so fit an int64 without overflow checks.
  constexpr std::size_t kChunk = 18;
  if (significant.size() <= kChunk) {
    std::int64_t c = 0;
    for (char ch : significant) c = c * 10 + (ch - '0');
    return Access::MakeSmall(negative ? -c : c, exponent);
  }
  cpp_int c = 0;
  const cpp_int chunk_scale = Pow10(kChunk);
  // The odd digits go first so that the rest divides into whole chunks: 40 digits are read as 4,
  // 18 and 18.
  std::size_t pos = significant.size() % kChunk;
  std::int64_t head = 0;
  for (std::size_t k = 0; k < pos; ++k) head = head * 10 + (significant[k] - '0');
  c = head;
  for (; pos < significant.size(); pos += kChunk) {
    std::int64_t part = 0;
    for (std::size_t k = pos; k < pos + kChunk; ++k) part = part * 10 + (significant[k] - '0');
    c = c * chunk_scale + part;
  }
  if (negative) c = -c;
  // A text of 19 digits may still fit int64, and Make then stores it in the small form.
  return Access::Make(std::move(c), exponent);
}

// The result has the exponent -places even when the division is exact: 6 / 3 at 2 places is 200 ×
// 10^-2. For 1 / 3 at 4 places, k is 4 and 10000 / 3 rounds to 3333, which is 0.3333.
Result<Decimal> Divide(const Decimal& a, const Decimal& b, int places) {
  if (b.IsZero()) return Fail(kDivisionByZero);
  const std::int64_t result_exponent = -static_cast<std::int64_t>(places);
  // a/b × 10^places = ca × 10^k / cb.
  const std::int64_t k = static_cast<std::int64_t>(a.Exponent()) - b.Exponent() + places;
  if (Access::IsSmall(a) && Access::IsSmall(b) && k <= kMaxFastShift && -k <= kMaxFastShift) {
    const std::int64_t ca = Access::Small(a);
    const std::int64_t cb = Access::Small(b);
    u128 num = Magnitude(ca);
    u128 den = Magnitude(cb);
    if (k >= 0) {
      num *= kPow10[k];
    } else {
      den *= kPow10[-k];
    }
    const u128 q = DivRoundU128(num, den);
    const bool negative = (ca < 0) != (cb < 0);
    // A quotient above this limit goes through Make, which also covers -2^63: it is past the limit
    // as a magnitude but still ends up small.
    if (q <= static_cast<u128>(kInt64Max)) {
      const std::int64_t sq = static_cast<std::int64_t>(q);
      return Access::MakeSmall(negative ? -sq : sq, result_exponent);
    }
    cpp_int big = FromU128(q);
    return Access::Make(negative ? cpp_int(-big) : big, result_exponent);
  }
  // Scales whichever side k asks for, so both stay whole numbers and the only rounding is the one
  // in DivRoundBig.
  cpp_int num = Access::Coefficient(a);
  cpp_int den = Access::Coefficient(b);
  if (k >= 0) {
    num *= Pow10(k);
  } else {
    den *= Pow10(-k);
  }
  return Access::Make(DivRoundBig(num, den), result_exponent);
}

}  // namespace base::decimal
