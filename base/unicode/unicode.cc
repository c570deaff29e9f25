/*
 * Decodes, checks and transforms UTF-8, and classifies code points. DecodeRune is the base:
 * validation, counting, lower-casing and trimming walk a string_view by the length it returns,
 * which is at least 1 for non-empty input, so the loops advance even over bad bytes. Normalisation
 * and case folding go through Map, which validates before handing the text to utf8proc. The
 * classifiers combine fixed code point lists with utf8proc's general categories.
 */
#include "base/unicode/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace base::unicode {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The options do not include UTF8PROC_NULLTERM, so the length passed in bounds the text and an
// embedded NUL is ordinary data.
Result<std::string> Map(std::string_view text, int options) {
  if (!ValidUtf8(text)) return Fail(kInvalidUtf8);
  if (text.empty()) return std::string();
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                    static_cast<utf8proc_option_t>(options));
  // utf8proc allocates the result with malloc and leaves freeing to the caller. Taking ownership
  // before looking at n covers the error returns and a throwing string copy.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (n < 0) {
    if (n == UTF8PROC_ERROR_INVALIDUTF8) return Fail(kInvalidUtf8);
    return Fail(std::string("unicode transform: ") + utf8proc_errmsg(n));
  }
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

}  // namespace

Rune DecodeRune(std::string_view bytes) noexcept {
  const Rune invalid{kReplacementChar, 1, false};
  if (bytes.empty()) return Rune{kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return Rune{b0, 1, true};

  std::size_t len;
  char32_t cp;
  // The second byte's allowed range is what rules out overlongs (E0, F0), surrogates (ED) and
  // values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  // This check must come before bytes[1] and the later bytes are read, as the view may end in
  // mid-sequence.
  if (bytes.size() < len) return invalid;
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if (b1 < lo || b1 > hi) return invalid;
  // Each continuation byte adds six low bits. For E5 A0 B1, cp goes from 5 to 0x160 here and to
  // 0x5831 in the loop.
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!IsContinuation(b)) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return Rune{cp, len, true};
}

bool ValidUtf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    Rune r = DecodeRune(bytes);
    if (!r.valid) return false;
    bytes.remove_prefix(r.length);
  }
  return true;
}

std::size_t RuneCount(std::string_view bytes) noexcept {
  std::size_t n = 0;
  while (!bytes.empty()) {
    bytes.remove_prefix(DecodeRune(bytes).length);
    ++n;
  }
  return n;
}

void AppendRune(std::string& out, char32_t cp) {
  // The replacement happens before the size is chosen, so a surrogate is written as the three
  // bytes EF BF BD.
  if (cp > kMaxRune || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For 0x5831 the three pieces are 5, 0x20 and 0x31, giving E5 A0 B1.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Result<std::string> Nfc(std::string_view text) {
  return Map(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

Result<std::string> Nfkc(std::string_view text) {
  return Map(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

// Folding alone does not compose, so a precomposed é and e plus a combining accent still differ
// afterwards.
Result<std::string> CaseFold(std::string_view text) { return Map(text, UTF8PROC_CASEFOLD); }

std::string ToLower(std::string_view text) {
  std::string out;
  // Only an estimate: a lower-case form may take a different number of bytes than its original.
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    if (r.valid) {
      AppendRune(out, static_cast<char32_t>(
                          utf8proc_tolower(static_cast<utf8proc_int32_t>(r.code_point))));
    } else {
      // An invalid Rune has length 1, so one byte is copied and decoding resumes at the next.
      out.push_back(text[0]);
    }
    text.remove_prefix(r.length);
  }
  return out;
}

bool IsSpace(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsLetter(char32_t c) noexcept {
  // Rejecting large values first also keeps them from turning negative in the signed cast.
  if (c > kMaxRune) return false;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Relies on utf8proc numbering the letter categories consecutively, from LU to LO.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

bool IsDecimalDigit(char32_t c) noexcept {
  if (c > kMaxRune) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

bool IsPrint(char32_t c) noexcept {
  // The space needs its own case: its category, ZS, lies outside the range tested below.
  if (c == U' ') return true;
  if (c > kMaxRune) return false;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // In utf8proc's numbering, LU to SO spans letters, marks, numbers, punctuation and symbols;
  // separators and control categories come after it, and unassigned is 0.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

bool IsEcmaSpace(char32_t c) noexcept {
  if (c == 0xFEFF) return true;
  if (c == 0x85) return false;
  return IsSpace(c);
}

bool IsPunct(char32_t c) noexcept {
  if (c > kMaxRune) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

int DisplayWidth(char32_t c) noexcept {
  if (c > kMaxRune) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

std::string_view TrimSpace(std::string_view text) noexcept {
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (!r.valid || !IsSpace(r.code_point)) break;
    text.remove_prefix(r.length);
  }
  // Step back over continuation bytes to find where the last code point starts.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // A code point has at most four bytes, so the search looks at no more than the last four.
    std::size_t limit = text.size() >= 4 ? text.size() - 4 : 0;
    while (start > limit && IsContinuation(static_cast<unsigned char>(text[start]))) --start;
    Rune r = DecodeRune(text.substr(start));
    // The length test catches stray continuation bytes. In "x \x80" the step back lands on the
    // space, which ends one byte short of the end; without the test, remove_suffix would cut the
    // bad byte instead.
    if (!r.valid || start + r.length != text.size() || !IsSpace(r.code_point)) break;
    text.remove_suffix(r.length);
  }
  return text;
}

}  // namespace base::unicode
