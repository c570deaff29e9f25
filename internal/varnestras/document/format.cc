/*
 * Decides whether a text fits one of the quote document's string formats. The switch in
 * MatchesFormat hands ids, dates and times to the base library, sends the decimal formats through
 * one scanner with different limits, and checks affixes and tokens for control characters and
 * outer white space. The text is judged as given, with no trimming, and no state is kept between
 * calls.
 */
#include "internal/varnestras/document/format.h"

#include "base/jsonschema/formats.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"

namespace varnestras::document {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^-?(0|[1-9][0-9]{0,max_int-1})(\.[0-9]{1,places})?$ ; max_int 0 means unbounded.
bool IsDecimal(std::string_view s, int places, bool sign, std::size_t max_int) {
  std::size_t i = 0;
  if (sign && i < s.size() && s[i] == '-') ++i;
  std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  std::size_t digits = i - start;
  // A lone zero may lead but nothing may follow it before the point: "0.5" passes, while "00.5"
  // and ".5" fail.
  if (digits == 0 || (digits > 1 && s[start] == '0')) return false;
  if (max_int != 0 && digits > max_int) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  // With places 4, "1." leaves 0 digits and "1.23456" leaves 5, so both fail.
  std::size_t frac = s.size() - i;
  if (frac < 1 || frac > static_cast<std::size_t>(places)) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The format's \s is ECMAScript's white space, which takes in Unicode spaces such as U+3000.
bool IsSpaceAt(std::string_view s, std::size_t at) {
  return base::unicode::IsEcmaSpace(base::unicode::DecodeRune(s.substr(at)).code_point);
}

// Where the last code point of non-empty UTF-8 text starts.
std::size_t LastRuneStart(std::string_view s) {
  // An empty text would wrap the index. At most three continuation bytes are stepped over: U+3000
  // (E3 80 80) leads from index 2 back to 0.
  std::size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool IsAffix(std::string_view s) {
  // Must come first, as LastRuneStart needs at least one byte.
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (IsControl(c)) return false;
  }
  return !IsSpaceAt(s, 0) && !IsSpaceAt(s, LastRuneStart(s));
}

}  // namespace

bool MatchesFormat(Format f, std::string_view s) {
  switch (f) {
    case Format::kAny:
      return true;
    case Format::kNonEmpty:
      return !s.empty();
    case Format::kUuid:
      return base::jsonschema::IsUuid(s);
    case Format::kDate:
      return base::timeutil::ParseDate(s).has_value();
    case Format::kDateTime:
      return base::timeutil::ParseRfc3339(s).has_value();
    case Format::kDecimal4:
      return IsDecimal(s, 4, false, 0);
    case Format::kDecimal6:
      return IsDecimal(s, 6, false, 0);
    case Format::kPositiveDecimal6:
      // The scanner accepts zero, so a non-zero digit is asked for as well: "0.000001" passes,
      // "0.000000" does not.
      return IsDecimal(s, 6, false, 0) && s.find_first_of("123456789") != std::string_view::npos;
    case Format::kSignedDecimal4:
      return IsDecimal(s, 4, true, 0);
    case Format::kPercentage6:
      return IsDecimal(s, 6, false, 3);
    case Format::kTaxID:
      if (s.size() != 8) return false;
      for (char c : s) {
        if (!IsDigit(c)) return false;
      }
      return true;
    case Format::kAffix:
      return IsAffix(s);
    case Format::kToken:
      return !s.empty() && IsAffix(s);
  }
  return false;
}

}  // namespace varnestras::document
