/*
 * Decides whether a whole string has one of three fixed layouts. Length is tested first, which
 * lets the code index by constant offsets. IsDateTime passes its first ten bytes to IsDate and
 * reads the rest through TwoDigits, whose -1 for a bad field fails the range tests that follow.
 */
#include "base/jsonschema/formats.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/encoding/hex.h"
#include "base/timeutil/civil_date.h"

namespace base::jsonschema {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Two digits at text[at] as a number, or -1.
int TwoDigits(std::string_view text, size_t at) {
  if (at + 2 > text.size() || !IsDigit(text[at]) || !IsDigit(text[at + 1])) return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

bool IsUuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
#if defined(__SSE2__)
  // Documents carry ids by the ten thousand: three overlapping loads of sixteen bytes, each byte
  // tested for a hex digit at once; the dashes are the only bytes allowed to fail.
  auto hex_mask = [](const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto in_range = [](__m128i x, char lo, char hi) {
      // The subtraction wraps, so one unsigned comparison covers both ends of the range: '/' minus
      // '0' is 255, the minimum with 9 is 9, and 9 differs from 255.
      const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
      return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(hi - lo))), d);
    };
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Digits are tested on the unfolded bytes,
    // since folding would also turn 0x10 into '0'.
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i hex = _mm_or_si128(in_range(v, '0', '9'), in_range(lower, 'a', 'f'));
    return static_cast<unsigned>(_mm_movemask_epi8(hex));
  };
  const char* p = text.data();
  // The loads start at 0, 16 and 20, so the last ends exactly at byte 36. Dashes 18 and 23 are
  // bits 2 and 7 of the second load, and 23 is bit 3 of the third.
  return (hex_mask(p) | (1u << 8) | (1u << 13)) == 0xFFFF &&
         (hex_mask(p + 16) | (1u << 2) | (1u << 7)) == 0xFFFF &&
         (hex_mask(p + 20) | (1u << 3)) == 0xFFFF;
#else
  static constexpr auto kHex = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = encoding::HexDigitValue(static_cast<char32_t>(c)) >= 0;
    return t;
  }();
  bool ok = true;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    ok &= dash || kHex[static_cast<unsigned char>(text[i])];
  }
  return ok;
#endif
}

bool IsDate(std::string_view text) noexcept {
  if (text.size() != 10) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !IsDigit(text[i])) return false;
  }
  // The loop proves only the shape; 2023-02-30 gets this far and is left to ParseDate.
  return timeutil::ParseDate(text).has_value();
}

bool IsDateTime(std::string_view text) noexcept {
  // "YYYY-MM-DDTHH:MM:SS" is 19 bytes; the shortest offset is "Z".
  if (text.size() < 20 || !IsDate(text.substr(0, 10))) return false;
  if (text[10] != 'T' && text[10] != 't') return false;
  int hour = TwoDigits(text, 11);
  int minute = TwoDigits(text, 14);
  int second = TwoDigits(text, 17);
  if (text[13] != ':' || text[16] != ':' || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return false;
  }
  size_t i = 19;
  if (text[i] == '.') {
    size_t start = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == start) return false;
  }
  if (i >= text.size()) return false;
  int offset_minutes = 0;
  if (text[i] == 'Z' || text[i] == 'z') {
    if (i + 1 != text.size()) return false;
  } else if (text[i] == '+' || text[i] == '-') {
    int oh = TwoDigits(text, i + 1);
    int om = TwoDigits(text, i + 4);
    // The length test comes first because text[i + 3] may lie past the end.
    if (i + 6 != text.size() || text[i + 3] != ':' || oh < 0 || oh > 23 || om < 0 || om > 59) {
      return false;
    }
    offset_minutes = (oh * 60 + om) * (text[i] == '+' ? 1 : -1);
  } else {
    return false;
  }
  if (second == 60) {
    // A leap second is inserted at the end of a UTC day, whatever the local offset.
    int utc = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    // 05:29:60+05:30 gives 329 - 330 = -1, wrapped to 1439, which is 23:59 UTC and passes. Adding
    // 1440 is needed because % keeps the sign of a negative value.
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

}  // namespace base::jsonschema
