// Hexadecimal text for bytes: lower case out, either case in, nothing else accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::encoding {

inline const base::Error kInvalidHex = base::Sentinel("invalid hex");

// Two lower-case digits per byte.
std::string HexEncode(ByteView bytes);

// The bytes of text; odd length or any character other than 0-9, a-f, A-F is kInvalidHex.
base::Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

// The value of one hex digit of either case, or -1 for any other character (a char converts
// without harm: bytes above 0x7f are never digits).
constexpr int HexDigitValue(char32_t c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// True when text is exactly length lower-case hexadecimal digits, as digests are written.
constexpr bool IsLowerHex(std::string_view text, std::size_t length) noexcept {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Appends the two lower-case digits of byte (escapes such as \x1f and \u001f).
inline void AppendHex(std::string& out, std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0x0f]);
}

// Appends the two upper-case digits of byte, the form percent-encoding asks for (RFC 3986 2.1).
inline void AppendHexUpper(std::string& out, std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0x0f]);
}

}  // namespace base::encoding
