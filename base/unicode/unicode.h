// UTF-8 validation and decoding, normalisation (NFC, NFKC), case folding and Unicode white space,
// for comparing and cleaning text that users type (names, item descriptions, search terms).
//
// Decoding is strict in the way Go's unicode/utf8 is: overlong forms, surrogates (U+D800..DFFF)
// and values above U+10FFFF are invalid. The transforming functions refuse invalid input with
// kInvalidUtf8 rather than guessing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::unicode {

inline const Error kInvalidUtf8 = Sentinel("invalid utf-8");

// U+FFFD, the code point reported for an invalid sequence.
inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded code point. For an invalid sequence, valid is false, code_point is
// kReplacementChar and length is 1 (so a caller can step over one bad byte); for empty input,
// length is 0.
struct Rune {
  char32_t code_point = kReplacementChar;
  std::size_t length = 0;
  bool valid = false;
};

// The first code point of bytes.
Rune DecodeRune(std::string_view bytes) noexcept;

// True when all of bytes is well-formed UTF-8.
bool ValidUtf8(std::string_view bytes) noexcept;

// The number of code points; each byte of an invalid sequence counts as one.
std::size_t RuneCount(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of code_point (kReplacementChar for surrogates and values above
// kMaxRune).
void AppendRune(std::string& out, char32_t code_point);

// Canonical composition (NFC).
Result<std::string> Nfc(std::string_view text);
// Compatibility composition (NFKC): full-width digits and letters become ASCII, ligatures split.
Result<std::string> Nfkc(std::string_view text);
// Full Unicode case folding, for caseless comparison (not for display).
Result<std::string> CaseFold(std::string_view text);
// Every code point mapped to its simple lower case, as Go's strings.ToLower (which stored texts
// such as e-mail addresses were lower-cased with); invalid bytes are kept as they are.
std::string ToLower(std::string_view text);

// The Unicode White_Space property (as Go's unicode.IsSpace).
bool IsSpace(char32_t code_point) noexcept;
// A general category of punctuation (Pc, Pd, Ps, Pe, Pi, Pf, Po), as Go's unicode.IsPunct.
bool IsPunct(char32_t code_point) noexcept;
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space; every
// other space, control, format, private-use and unassigned code point is not printable.
bool IsPrint(char32_t code_point) noexcept;
// ECMAScript's \s: WhiteSpace and LineTerminator. It adds U+FEFF to White_Space and, unlike
// White_Space, leaves out U+0085 (NEL).
bool IsEcmaSpace(char32_t code_point) noexcept;
// Go's unicode.IsLetter (any L category, Chinese characters included) and unicode.IsDigit
// (category Nd).
bool IsLetter(char32_t code_point) noexcept;
bool IsDecimalDigit(char32_t code_point) noexcept;

// The width of a code point in a fixed-width East Asian layout, as wcwidth gives it: 2 for wide
// and full-width characters (CJK ideographs and punctuation, kana, hangul, full-width forms), 0
// for combining marks and code points that print nothing, 1 for the rest.
int DisplayWidth(char32_t code_point) noexcept;

// text without leading and trailing White_Space, as Go's strings.TrimSpace. Invalid bytes are not
// space, so trimming stops at them.
std::string_view TrimSpace(std::string_view text) noexcept;

}  // namespace base::unicode
