#include "base/mail/address.h"

#include <optional>
#include <vector>

#include "base/unicode/unicode.h"

namespace base::mail {
namespace {

// RFC 5322 3.2.3: atext is every visible character but the specials; UTF-8 beyond ASCII counts
// as visible (RFC 6532).
bool IsAtext(char32_t c, bool dot) {
  switch (c) {
    case '.':
      return dot;
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
      return false;
  }
  return (c >= '!' && c <= '~') || c >= 0x80;
}

bool IsVchar(char32_t c) { return (c >= '!' && c <= '~') || c >= 0x80; }
bool IsWsp(char32_t c) { return c == ' ' || c == '\t'; }

// Reads one mailbox; every consume returns nullopt on a malformed part and may leave the
// position anywhere, so callers that try an alternative save and restore rest_.
class Parser {
 public:
  explicit Parser(std::string_view text) : rest_(text) {}

  std::optional<Address> Mailbox() {
    SkipSpace();
    if (rest_.empty()) return std::nullopt;
    // An addr-spec alone is tried first, as Go does, so "a@b" never reads as a phrase.
    const std::string_view start = rest_;
    if (std::optional<std::string> spec = AddrSpec()) {
      SkipSpace();
      // A trailing comment is allowed (it names the mailbox in old mail); it is skipped here.
      if (!rest_.empty() && rest_.front() == '(' && !SkipCfws()) return std::nullopt;
      return Address{.name = {}, .address = std::move(*spec)};
    }
    rest_ = start;
    std::string name;
    if (rest_.front() != '<') {
      std::optional<std::string> phrase = Phrase();
      if (!phrase) return std::nullopt;
      name = std::move(*phrase);
    }
    SkipSpace();
    if (!Consume('<')) return std::nullopt;
    std::optional<std::string> spec = AddrSpec();
    if (!spec || !Consume('>')) return std::nullopt;
    return Address{.name = std::move(name), .address = std::move(*spec)};
  }

  // Comments and white space after the mailbox; false when a comment is malformed.
  bool SkipCfws() {
    SkipSpace();
    while (!rest_.empty() && rest_.front() == '(') {
      if (!SkipComment()) return false;
      SkipSpace();
    }
    return true;
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  void SkipSpace() {
    while (!rest_.empty() && IsWsp(static_cast<unsigned char>(rest_.front()))) {
      rest_.remove_prefix(1);
    }
  }

  bool Consume(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // The next code point, or nullopt for invalid UTF-8 (never part of an address).
  std::optional<char32_t> Next() {
    const unicode::Rune r = unicode::DecodeRune(rest_);
    if (!r.valid) return std::nullopt;
    rest_.remove_prefix(r.length);
    return r.code_point;
  }

  // A nested "( … )" comment with quoted pairs.
  bool SkipComment() {
    rest_.remove_prefix(1);
    int depth = 1;
    while (depth > 0) {
      if (rest_.empty()) return false;
      const char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == '\\') {
        if (rest_.empty()) return false;
        rest_.remove_prefix(1);
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
    return true;
  }

  // local-part "@" domain, the local part either a dot-atom or a quoted string.
  std::optional<std::string> AddrSpec() {
    SkipSpace();
    if (rest_.empty()) return std::nullopt;
    std::optional<std::string> local;
    if (rest_.front() == '"') {
      local = QuotedString();
      if (local && local->empty()) return std::nullopt;
    } else {
      local = Atom(/*dot=*/true, /*permissive=*/false);
    }
    if (!local || !Consume('@')) return std::nullopt;
    SkipSpace();
    if (rest_.empty()) return std::nullopt;
    std::optional<std::string> domain =
        rest_.front() == '[' ? DomainLiteral() : Atom(/*dot=*/true, /*permissive=*/false);
    if (!domain) return std::nullopt;
    return *local + "@" + *domain;
  }

  // A run of atext; with dot, a dot-atom, whose dots must sit between atoms unless permissive
  // (the obsolete phrase of display names allows "J. R. R.").
  std::optional<std::string> Atom(bool dot, bool permissive) {
    std::string out;
    while (!rest_.empty()) {
      const std::string_view before = rest_;
      std::optional<char32_t> c = Next();
      if (!c) return std::nullopt;
      if (!IsAtext(*c, dot)) {
        rest_ = before;
        break;
      }
      out.append(before.substr(0, before.size() - rest_.size()));
    }
    if (out.empty()) return std::nullopt;
    if (dot && !permissive &&
        (out.front() == '.' || out.back() == '.' || out.find("..") != std::string::npos)) {
      return std::nullopt;
    }
    return out;
  }

  // The content of a quoted string, quoted pairs resolved.
  std::optional<std::string> QuotedString() {
    rest_.remove_prefix(1);
    std::string out;
    bool escaped = false;
    while (true) {
      if (rest_.empty()) return std::nullopt;
      const std::string_view before = rest_;
      std::optional<char32_t> c = Next();
      if (!c) return std::nullopt;
      if (!escaped && *c == '"') return out;
      if (!escaped && *c == '\\') {
        escaped = true;
        continue;
      }
      if (!IsVchar(*c) && !IsWsp(*c)) return std::nullopt;
      escaped = false;
      out.append(before.substr(0, before.size() - rest_.size()));
    }
  }

  // "[" dtext* "]", kept with its brackets.
  std::optional<std::string> DomainLiteral() {
    std::string out = "[";
    rest_.remove_prefix(1);
    while (true) {
      if (rest_.empty()) return std::nullopt;
      const char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == ']') return out + "]";
      const bool dtext = (c >= 33 && c <= 90) || (c >= 94 && c <= 126);
      if (!dtext && !IsWsp(static_cast<unsigned char>(c))) return std::nullopt;
      if (dtext) out.push_back(c);
    }
  }

  // Words (atoms or quoted strings) joined by single spaces; stops at the first thing that is
  // not a word, which the caller then reads.
  std::optional<std::string> Phrase() {
    std::vector<std::string> words;
    while (true) {
      if (!words.empty() && !SkipCfws()) return std::nullopt;
      SkipSpace();
      if (rest_.empty()) break;
      const std::string_view before = rest_;
      std::optional<std::string> word =
          rest_.front() == '"' ? QuotedString() : Atom(/*dot=*/true, /*permissive=*/true);
      if (!word) {
        rest_ = before;
        break;
      }
      words.push_back(std::move(*word));
    }
    if (words.empty()) return std::nullopt;
    std::string out = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) out += " " + words[i];
    return out;
  }

  std::string_view rest_;
};

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  Parser p(text);
  std::optional<Address> address = p.Mailbox();
  if (!address || !p.SkipCfws() || !p.AtEnd()) return Fail(kInvalidAddress);
  return *std::move(address);
}

}  // namespace base::mail
