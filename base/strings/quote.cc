/*
 * Builds a double-quoted, escaped copy of a byte string in one pass. AppendQuote decodes one rune
 * at a time: a byte that does not decode becomes \xNN, and a valid rune goes to AppendEscapedRune,
 * which writes it bare or picks its escape. Quote does the same into a new string.
 */
#include "base/strings/quote.h"

#include "base/unicode/unicode.h"

namespace base::strings {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes a fixed width, highest digit first: 0xA0 with 4 digits is shifted by 12, 8, 4 and 0 and
// gives 00a0.
void AppendHexDigits(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Comes before the IsPrint test, because both characters are printable and a bare quote would
  // end the text early.
  if (r == U'"' || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (unicode::IsPrint(r)) {
    unicode::AppendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    AppendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    AppendHexDigits(out, r, 8);
  }
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const unicode::Rune r = unicode::DecodeRune(s);
    if (!r.valid) {
      // One bad byte at a time, as Go steps over an invalid sequence.
      out += "\\x";
      AppendHexDigits(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, r.code_point);
    }
    // The \x escape covers only s[0], so an invalid rune must have length 1; more would drop bytes
    // unseen, and 0 would loop for ever.
    s.remove_prefix(r.length);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

}  // namespace base::strings
