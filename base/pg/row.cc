#include "base/pg/row.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/encoding/hex.h"

namespace base::pg {
namespace {

template <typename Int>
Error ScanInt(std::string_view text, Int* out, const char* what) {
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Error(std::string("not ") + what + " value");
  }
  *out = v;
  return {};
}

// Reads exactly n digits at text[pos…].
bool Digits(std::string_view text, std::size_t& pos, std::size_t n, int* out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  *out = v;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Error ScanText(std::string_view text, std::string* out) {
  out->assign(text);
  return {};
}

Error ScanText(std::string_view text, std::int32_t* out) { return ScanInt(text, out, "an int4"); }

Error ScanText(std::string_view text, std::int64_t* out) { return ScanInt(text, out, "an int8"); }

Error ScanText(std::string_view text, bool* out) {
  if (text == "t") {
    *out = true;
  } else if (text == "f") {
    *out = false;
  } else {
    return Error("not a boolean value");
  }
  return {};
}

Error ScanText(std::string_view text, double* out) {
  if (text == "NaN") {
    *out = std::numeric_limits<double>::quiet_NaN();
  } else if (text == "Infinity") {
    *out = std::numeric_limits<double>::infinity();
  } else if (text == "-Infinity") {
    *out = -std::numeric_limits<double>::infinity();
  } else {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return Error("not a float value");
    }
    *out = v;
  }
  return {};
}

Error ScanText(std::string_view text, Bytes* out) {
  // The server's bytea_output=hex form: "\x" and two hex digits a byte.
  if (!text.starts_with("\\x")) return Error("not a hex bytea value");
  auto bytes = encoding::HexDecode(text.substr(2));
  if (!bytes) return Error("not a hex bytea value");
  *out = std::move(*bytes);
  return {};
}

Error ScanText(std::string_view text, UnixMicros* out) {
  // ISO output: "YYYY-MM-DD HH:MM:SS[.f…]±HH[:MM[:SS]][ BC]"; years may have more than 4 digits.
  // Made only on failure: thousands of times are read per list.
  const auto bad = [] { return Error("not a timestamptz value"); };
  std::size_t pos = 0;
  std::size_t year_digits = 0;
  while (year_digits < text.size() && text[year_digits] >= '0' && text[year_digits] <= '9') {
    ++year_digits;
  }
  int year, month, day, hour, minute, second;
  if (year_digits < 4 || year_digits > 7 || !Digits(text, pos, year_digits, &year) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, &month) || !Expect(text, pos, '-') ||
      !Digits(text, pos, 2, &day) || !Expect(text, pos, ' ') || !Digits(text, pos, 2, &hour) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, &minute) || !Expect(text, pos, ':') ||
      !Digits(text, pos, 2, &second)) {
    return bad();
  }
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int n = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n) {
      if (n >= 6) return bad();
      micros = micros * 10 + (text[pos] - '0');
    }
    if (n == 0) return bad();
    for (; n < 6; ++n) micros *= 10;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return bad();
  const int sign = text[pos++] == '-' ? -1 : 1;
  int oh = 0, om = 0, os = 0;
  if (!Digits(text, pos, 2, &oh)) return bad();
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!Digits(text, pos, 2, &om)) return bad();
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!Digits(text, pos, 2, &os)) return bad();
    }
  }
  if (text.substr(pos) == " BC") {
    year = 1 - year;
    pos = text.size();
  }
  if (pos != text.size()) return bad();
  // std::chrono's civil calendar ends at year 32767; the server's goes further.
  if (year > 32767) return bad();
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  const std::int64_t days_since = sys_days(ymd).time_since_epoch().count();
  const std::int64_t offset = sign * (oh * 3600 + om * 60 + os);
  const std::int64_t secs = days_since * 86400 + hour * 3600 + minute * 60 + second - offset;
  out->value = secs * 1'000'000 + micros;
  return {};
}

const std::vector<std::string>& Row::columns() const {
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

Result<std::size_t> Row::IndexOf(std::string_view name) const {
  const auto& cols = columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == name) return i;
  }
  return Fail("no column \"" + std::string(name) + "\" in result");
}

bool Row::IsNull(std::size_t index) const {
  return index < values_.size() && !values_[index].has_value();
}

bool Row::IsNull(std::string_view name) const {
  Result<std::size_t> index = IndexOf(name);
  return index && IsNull(*index);
}

Error Row::OutOfRange(std::size_t index) const {
  return Error("column index " + std::to_string(index) + " out of range (" +
               std::to_string(values_.size()) + " columns)");
}

std::string Row::ColumnStage(std::size_t index) const {
  const auto& cols = columns();
  return "column \"" + (index < cols.size() ? cols[index] : std::to_string(index)) + "\"";
}

const std::vector<std::string>& Rows::columns() const {
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

}  // namespace base::pg
