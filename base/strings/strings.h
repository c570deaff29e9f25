// Byte-wise string helpers for protocol text (header fields, tokens, paths, configuration lines):
// trimming with a cut set, ASCII case folding and splitting. Text that users type wants
// base::unicode instead (Unicode white space, full case folding).
//
// Every function is pure and safe for concurrent use. Results that are string_views point into
// the argument, so they live only as long as it does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::strings {

// C's isspace in the "C" locale: space, tab, newline, carriage return, vertical tab, form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// s without the leading and trailing bytes that occur in cutset, as Go's strings.Trim.
std::string_view Trim(std::string_view s, std::string_view cutset) noexcept;
// s without the leading bytes that occur in cutset.
std::string_view TrimLeft(std::string_view s, std::string_view cutset) noexcept;
// s without the trailing bytes that occur in cutset.
std::string_view TrimRight(std::string_view s, std::string_view cutset) noexcept;

// c with A-Z mapped to a-z; every other byte, UTF-8 included, unchanged.
constexpr char ToLowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// c with a-z mapped to A-Z; every other byte unchanged.
constexpr char ToUpperAscii(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// s with A-Z mapped to a-z.
std::string ToLowerAscii(std::string_view s);

// True when a and b are equal once A-Z are folded to a-z: how HTTP compares field names,
// schemes and tokens.
bool EqualFoldAscii(std::string_view a, std::string_view b) noexcept;

// s with & ' < > " written as &amp; &#39; &lt; &gt; &#34;, as Go's html.EscapeString: safe in
// element text and in a quoted attribute value.
std::string HtmlEscape(std::string_view s);
// Appends HtmlEscape(s) to out.
void AppendHtmlEscaped(std::string& out, std::string_view s);

// The pieces of s between each sep, as Go's strings.Split: n separators give n+1 pieces, empty
// ones included, so "" gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace base::strings
