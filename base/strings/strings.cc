/*
 * Implements trimming, ASCII case folding, HTML escaping and splitting byte by byte. The trims and
 * Split only narrow views of the caller's bytes, while lower-casing and HtmlEscape build new
 * strings. Folding and escaping leave bytes above 0x7F alone, so UTF-8 text passes through whole.
 */
#include "base/strings/strings.h"

namespace base::strings {

std::string_view Trim(std::string_view s, std::string_view cutset) noexcept {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) noexcept {
  const std::size_t first = s.find_first_not_of(cutset);
  // npos means that s is empty or made only of cut bytes. substr(npos) would throw, which ends the
  // program in a noexcept function.
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) noexcept {
  const std::size_t last = s.find_last_not_of(cutset);
  // last is an index, hence the + 1 for a length: "xxaxx" cut by "x" has last = 2 and keeps the
  // three bytes "xxa".
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) noexcept {
  // Folding works byte for byte and keeps the length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  // A single pass over s: the & of a replacement just written is not escaped in its turn, as it
  // would be with one pass for each character.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHtmlEscaped(out, s);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  // What follows the last separator is a piece even when empty, so "a/" gives "a" and "", and the
  // result has at least one element.
  pieces.push_back(s);
  return pieces;
}

}  // namespace base::strings
