/*
 * Parses a media type or disposition in one pass from left to right: the Consume helpers take text
 * off the front of a view, and the parser checks what remains. Plain parameters and those whose
 * name ends in '*' are gathered apart, and the second kind is decoded and merged in only after the
 * whole input has been accepted. Malformed syntax fails the parse, while an extended value that
 * cannot be decoded is merely passed over.
 */
#include "base/http/media_type.h"

#include "base/http/header.h"
#include "base/http/url.h"
#include "base/strings/strings.h"

namespace base::http {
namespace {

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool IsTokenByte(char c) {
  unsigned char u = c;
  // Leaves out control bytes, space, DEL and everything from 0x80 up, besides the separators.
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view ConsumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && IsTokenByte(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or quoted-string value. Backslashes before ordinary characters are kept literally:
// old browsers send Windows paths unescaped ("C:\dir\file.txt").
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  // The closing quote never came.
  return std::nullopt;
}

// charset'language'percent-encoded, for the charsets that need no conversion.
std::optional<std::string> DecodeExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = strings::ToLowerAscii(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  // For utf-8''%E2%82%AC the text after the second quote decodes to the euro sign; the language
  // between the quotes is ignored.
  return PathUnescape(v.substr(q2 + 1));
}

Error BadMediaType(std::string_view why) { return Wrap(kInvalidMediaType, std::string(why)); }

}  // namespace

std::optional<std::string_view> MediaType::Param(std::string_view name) const {
  // Bound by reference, so the view returned points into params and holds only while they are
  // unchanged.
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Result<MediaType> ParseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view base = strings::Trim(v.substr(0, semi), kOptionalWhitespace);
  // rest keeps its leading ';', since the loop below expects one before each parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  MediaType mt;
  {
    std::string_view t = base;
    std::string_view major = ConsumeToken(t);
    if (major.empty()) return Fail(BadMediaType("no media type"));
    if (!t.empty()) {
      if (t.front() != '/') return Fail(BadMediaType("expected slash after first token"));
      t.remove_prefix(1);
      // The second token must use up the text: "a/b/c" fails because "/c" is left over.
      if (ConsumeToken(t).empty() || !t.empty())
        return Fail(BadMediaType("expected token after slash"));
    }
    mt.type = strings::ToLowerAscii(base);
  }
  std::vector<std::pair<std::string, std::string>> extended;
  for (;;) {
    rest = strings::TrimLeft(rest, kOptionalWhitespace);
    // A lone trailing semicolon is accepted, as in "text/html;", but ";;" fails for want of a
    // name.
    if (rest.empty() || strings::Trim(rest, kOptionalWhitespace) == ";") break;
    if (rest.front() != ';') return Fail(BadMediaType("invalid media parameter"));
    rest = strings::TrimLeft(rest.substr(1), kOptionalWhitespace);
    std::string name = strings::ToLowerAscii(ConsumeToken(rest));
    rest = strings::TrimLeft(rest, kOptionalWhitespace);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Fail(BadMediaType("invalid media parameter"));
    }
    rest = strings::TrimLeft(rest.substr(1), kOptionalWhitespace);
    std::optional<std::string> value = ConsumeValue(rest);
    if (!value) return Fail(BadMediaType("invalid media parameter value"));
    auto& list = name.ends_with('*') ? extended : mt.params;
    for (const auto& [k, _] : list) {
      // Names are already in lower case, so "Name" repeats "name". "name" and "name*" sit in
      // different lists and may stand together.
      if (k == name) return Fail(BadMediaType("duplicate parameter name"));
    }
    list.emplace_back(std::move(name), std::move(*value));
  }
  // An extended value replaces the plain one it stands beside, as RFC 2231 intends.
  for (auto& [k, raw] : extended) {
    std::optional<std::string> decoded = DecodeExtended(raw);
    // An unsupported charset or a bad escape leaves the plain value, if there is one, in force.
    if (!decoded) continue;
    std::string plain = k.substr(0, k.size() - 1);
    bool replaced = false;
    for (auto& [pk, pv] : mt.params) {
      if (pk == plain) {
        pv = *decoded;
        replaced = true;
      }
    }
    if (!replaced) mt.params.emplace_back(std::move(plain), std::move(*decoded));
  }
  return mt;
}

}  // namespace base::http
