#include "base/jsonschema/compare.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "base/decimal/decimal.h"

namespace base::jsonschema {
namespace {

constexpr int64_t kExponentCap = int64_t{1} << 60;

// A number's text as sign × digits × 10^exponent, with digits free of leading and trailing zeros
// (empty for zero). Ordering and hashing need no arithmetic, only these digits, and so work for
// every exponent a JSON text can write; base::decimal, which does the arithmetic of IsMultipleOf,
// bounds written exponents to ±1000.
struct Digits {
  bool negative = false;
  std::string_view digits_int;
  std::string_view digits_frac;
  // The digits are read as the concatenation int+frac with leading zeros of int and trailing
  // zeros of frac skipped; begin/end index into that concatenation.
  size_t begin = 0;
  size_t end = 0;
  int64_t exponent = 0;  // of the last kept digit

  size_t size() const noexcept { return end - begin; }
  char digit(size_t i) const noexcept {
    size_t k = begin + i;
    return k < digits_int.size() ? digits_int[k] : digits_frac[k - digits_int.size()];
  }
  bool zero() const noexcept { return begin == end; }
  // Position of the most significant digit: value lies in [10^(top-1), 10^top).
  int64_t top() const noexcept { return exponent + static_cast<int64_t>(size()); }
};

Digits ParseDigits(std::string_view t) noexcept {
  Digits d;
  size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    d.negative = true;
    ++i;
  }
  size_t start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  d.digits_int = t.substr(start, i - start);
  if (i < t.size() && t[i] == '.') {
    start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    d.digits_frac = t.substr(start, i - start);
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      exp = exp >= kExponentCap / 10 ? kExponentCap : exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  auto at = [&](size_t k) {
    return k < d.digits_int.size() ? d.digits_int[k] : d.digits_frac[k - d.digits_int.size()];
  };
  size_t total = d.digits_int.size() + d.digits_frac.size();
  size_t b = 0;
  while (b < total && at(b) == '0') ++b;
  size_t e = total;
  while (e > b && at(e - 1) == '0') --e;
  d.begin = b;
  d.end = e;
  d.exponent = exp - static_cast<int64_t>(d.digits_frac.size()) + static_cast<int64_t>(total - e);
  return d;
}

int CompareMagnitude(const Digits& a, const Digits& b) noexcept {
  if (a.zero() || b.zero()) return a.zero() == b.zero() ? 0 : (a.zero() ? -1 : 1);
  if (a.top() != b.top()) return a.top() < b.top() ? -1 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = i < a.size() ? a.digit(i) : '0';
    char y = i < b.size() ? b.digit(i) : '0';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The whole number the digits of d write, of any length.
decimal::Decimal Coefficient(const Digits& d) {
  constexpr int kChunk = 18;  // digits that always fit in an int64
  decimal::Decimal out;
  std::int64_t chunk = 0;
  int n = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    chunk = chunk * 10 + (d.digit(i) - '0');
    if (++n == kChunk || i + 1 == d.size()) {
      out = out * decimal::Decimal(1, n) + decimal::Decimal(chunk, 0);
      chunk = 0;
      n = 0;
    }
  }
  return out;
}

size_t Mix(size_t seed, size_t h) noexcept {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

int CompareNumbers(std::string_view a, std::string_view b) noexcept {
  Digits x = ParseDigits(a);
  Digits y = ParseDigits(b);
  bool xneg = x.negative && !x.zero();
  bool yneg = y.negative && !y.zero();
  if (xneg != yneg) return xneg ? -1 : 1;
  int m = CompareMagnitude(x, y);
  return xneg ? -m : m;
}

bool IsMultipleOf(std::string_view a, std::string_view b) {
  const Digits x = ParseDigits(a);
  const Digits y = ParseDigits(b);
  if (x.zero()) return true;
  if (y.zero()) return false;
  // a / b = dx / dy × 10^shift. Below zero: dy × 10^-shift must divide dx, which is below
  // 10^size. Above zero: dy divides dx × 10^shift exactly when what dy does not share with dx is
  // 2^i × 5^j with i, j <= shift, and i, j < 4 per digit of dy; so a larger shift decides nothing
  // more and is capped there, which keeps 1e400 and 1e-400 cheap.
  std::int64_t shift = x.exponent - y.exponent;
  if (shift < 0 && -shift > static_cast<std::int64_t>(x.size())) return false;
  shift = std::min<std::int64_t>(shift, 4 * static_cast<std::int64_t>(y.size()) + 4);
  const auto up = static_cast<std::int32_t>(std::max<std::int64_t>(shift, 0));
  const auto down = static_cast<std::int32_t>(std::max<std::int64_t>(-shift, 0));
  const decimal::Decimal num = Coefficient(x) * decimal::Decimal(1, up);
  const decimal::Decimal den = Coefficient(y) * decimal::Decimal(1, down);
  auto quotient = decimal::Divide(num, den, 0);
  return quotient && *quotient * den == num;
}

bool IsIntegerNumber(std::string_view text) noexcept {
  Digits d = ParseDigits(text);
  return d.zero() || d.exponent >= 0;
}

bool JsonEqual(const json::Value& a, const json::Value& b) noexcept {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::kNull:
      return true;
    case json::Type::kBool:
      return a.bool_value() == b.bool_value();
    case json::Type::kNumber:
      return a.number_text() == b.number_text() ||
             CompareNumbers(a.number_text(), b.number_text()) == 0;
    case json::Type::kString:
      return a.string_value() == b.string_value();
    case json::Type::kArray: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!JsonEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Type::kObject: {
      if (a.members().size() != b.members().size()) return false;
      for (const auto& m : a.members()) {
        const json::Value* other = b.Find(m.key);
        if (other == nullptr || !JsonEqual(m.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

size_t JsonHash(const json::Value& v) noexcept {
  size_t h = static_cast<size_t>(v.type()) * 0x100000001b3ULL;
  switch (v.type()) {
    case json::Type::kNull:
      return h;
    case json::Type::kBool:
      return Mix(h, v.bool_value() ? 1 : 2);
    case json::Type::kNumber: {
      // From the normalised digits and exponent, so 1, 1.0 and 1e0 hash alike.
      Digits d = ParseDigits(v.number_text());
      if (d.zero()) return h;
      h = Mix(h, d.negative ? 3 : 4);
      h = Mix(h, static_cast<size_t>(d.exponent));
      for (size_t i = 0; i < d.size(); ++i) h = Mix(h, static_cast<size_t>(d.digit(i)));
      return h;
    }
    case json::Type::kString:
      return Mix(h, std::hash<std::string_view>()(v.string_value()));
    case json::Type::kArray:
      for (const auto& e : v.elements()) h = Mix(h, JsonHash(e));
      return h;
    case json::Type::kObject: {
      // Member order does not count: combine the members with a commutative sum.
      size_t sum = 0;
      for (const auto& m : v.members()) {
        sum += Mix(std::hash<std::string_view>()(m.key), JsonHash(m.value));
      }
      return Mix(h, sum);
    }
  }
  return h;
}

}  // namespace base::jsonschema
