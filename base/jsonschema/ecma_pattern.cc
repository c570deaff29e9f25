/*
 * Turns an ECMAScript regular expression into RE2 syntax and runs it with RE2. The source is
 * decoded from UTF-8 into code points, Translator walks them once while appending to an output
 * string, and Compile gives that string to RE2. Constructs the translator cannot express, such as
 * look-ahead and back-references, end in a kUnsupportedPattern error, as do patterns RE2 itself
 * refuses. Character sets travel as ranges of code points, which have to be sorted and disjoint
 * wherever they are complemented.
 */
#include "base/jsonschema/ecma_pattern.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "base/encoding/hex.h"
#include "base/unicode/unicode.h"
#include "fmt/format.h"

namespace base::jsonschema {
namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

// Scans the code points in ascending order once, on first use, and merges neighbours: 9, 10 and
// 11, if all accepted, become the one pair {9, 11}. The result is therefore sorted and disjoint,
// as Complement needs.
const Ranges& EcmaSpaces() {
  static const Ranges ranges = [] {
    Ranges r;
    for (char32_t c = 0; c <= unicode::kMaxRune; ++c) {
      if (!unicode::IsEcmaSpace(c)) continue;
      if (!r.empty() && r.back().second + 1 == c) {
        r.back().second = c;
      } else {
        r.emplace_back(c, c);
      }
    }
    return r;
  }();
  return ranges;
}

const Ranges kDigits = {{U'0', U'9'}};
// Kept in code point order ('9' < 'A' < '_' < 'a') because \W inside a class goes through
// Complement.
const Ranges kWordChars = {{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}};

// Everything outside sorted, disjoint ranges; surrogates are left out since UTF-8 text cannot
// hold them and RE2 refuses them in classes.
Ranges Complement(const Ranges& in) {
  Ranges out;
  // The first code point not yet covered. For kDigits the gaps come out as 0-2F, 3A-D7FF and
  // E000-10FFFF in hex, the last two being one gap split around the surrogates.
  char32_t next = 0;
  auto add = [&](char32_t lo, char32_t hi) {
    if (lo > hi) return;
    if (hi < kSurrogateFirst || lo > kSurrogateLast) {
      out.emplace_back(lo, hi);
      return;
    }
    if (lo < kSurrogateFirst) out.emplace_back(lo, kSurrogateFirst - 1);
    if (hi > kSurrogateLast) out.emplace_back(kSurrogateLast + 1, hi);
  };
  for (const auto& [lo, hi] : in) {
    // Also keeps lo - 1 from wrapping around when a range starts at 0.
    if (lo > next) add(next, lo - 1);
    next = hi + 1;
  }
  if (next <= unicode::kMaxRune) add(next, unicode::kMaxRune);
  return out;
}

// Anything but an ASCII letter or digit is written as a hex escape, so a literal never acts as an
// RE2 operator: '.' becomes \x{2E}, and '-' in a class becomes \x{2D}.
void AppendCodePoint(std::string& out, char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
    out.push_back(static_cast<char>(c));
  } else {
    out += fmt::format("\\x{{{:X}}}", static_cast<uint32_t>(c));
  }
}

// Writes the inside of a class without its brackets; kWordChars gives 0-9A-Z\x{5F}a-z. The bare
// '-' here is always the range operator.
void AppendRanges(std::string& out, const Ranges& ranges) {
  for (const auto& [lo, hi] : ranges) {
    AppendCodePoint(out, lo);
    if (hi != lo) {
      out.push_back('-');
      AppendCodePoint(out, hi);
    }
  }
}

bool IsHex(char32_t c) { return encoding::HexDigitValue(c) >= 0; }
// Call this only after IsHex has accepted c; a negative result would turn into a huge unsigned
// value.
uint32_t HexValue(char32_t c) { return static_cast<uint32_t>(encoding::HexDigitValue(c)); }
// Characters that stand for themselves after a backslash; Escape refuses other unknown escapes.
bool IsSyntaxChar(char32_t c) {
  return std::u32string_view(U"^$\\.*+?()[]{}|/").find(c) != std::u32string_view::npos;
}

// One atom of an escape: a code point, or a set of them (\d, \S, ...), or something already in
// RE2 syntax (\b, \p{L}).
struct Atom {
  // One of code_point, raw and set is filled. Readers test them in that order and treat what
  // remains as a set.
  std::optional<char32_t> code_point;
  Ranges set;
  // Applies to set alone; a negated property carries its \P inside raw.
  bool negated = false;
  std::string raw;
};

// Good for one Run, which moves the output away. The methods share pos_, which is the next unread
// code point, and each is entered with its introducing character already consumed.
class Translator {
 public:
  explicit Translator(std::u32string src) : src_(std::move(src)) {}

  Result<std::string> Run() {
    int depth = 0;
    while (pos_ < src_.size()) {
      char32_t c = src_[pos_++];
      switch (c) {
        case '\\': {
          auto atom = Escape(false);
          if (!atom) return Fail(atom.error());
          AppendAtom(*atom);
          break;
        }
        case '[':
          if (Error err = Class()) return Fail(err);
          break;
        case '(':
          if (Error err = Group()) return Fail(err);
          ++depth;
          break;
        case ')':
          // Checked at every ')' and not just at the end, since "a)(" would balance out to zero.
          if (--depth < 0) return Bad("unmatched ')'");
          out_ += ')';
          break;
        case '.':
          // ECMAScript's dot excludes four line terminators, while RE2's own dot excludes only the
          // line feed, so the set is spelled out.
          out_ += "[^\\x{A}\\x{D}\\x{2028}\\x{2029}]";
          break;
        case '^':
        case '$':
        case '|':
        case '*':
        case '+':
        case '?':
          // These mean the same in both syntaxes. Whether a quantifier has something to repeat is
          // left for RE2 to judge.
          out_.push_back(static_cast<char>(c));
          break;
        case '{':
          // A brace that starts no quantifier is a literal: a{,3} becomes a\x{7B}\x{2C}3\x{7D}.
          if (!Quantifier()) AppendCodePoint(out_, c);
          break;
        default:
          AppendCodePoint(out_, c);
      }
    }
    if (depth != 0) return Bad("unterminated group");
    return std::move(out_);
  }

 private:
  // The offset counts code points, not bytes, and is the reading position when the error was
  // noticed, often just past the culprit.
  Error BadError(std::string_view what) const {
    return WithMessage(kUnsupportedPattern,
                       fmt::format("unsupported regular expression: {} at offset {}", what, pos_));
  }
  std::unexpected<Error> Bad(std::string_view what) const { return Fail(BadError(what)); }

  bool More() const { return pos_ < src_.size(); }
  // Gives 0 past the end so that callers can look ahead without bounds checks. A U+0000 in the
  // pattern looks the same, so loops that must find the end ask More() as well.
  char32_t Peek(size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : 0;
  }

  void AppendAtom(const Atom& a) {
    if (a.code_point) {
      AppendCodePoint(out_, *a.code_point);
    } else if (!a.raw.empty()) {
      out_ += a.raw;
    } else {
      // Outside a class the negation can stay with RE2: \D becomes [^0-9].
      out_ += a.negated ? "[^" : "[";
      AppendRanges(out_, a.set);
      out_ += ']';
    }
  }

  // ECMAScript reads "{" as a quantifier only when it has the full {n}, {n,} or {n,m} form;
  // anything else is a literal brace.
  bool Quantifier() {
    // p scouts ahead and pos_ moves only on success, so after a failure the text behind the brace
    // is still unread.
    size_t p = pos_;
    auto digits = [&] {
      size_t start = p;
      while (p < src_.size() && src_[p] >= '0' && src_[p] <= '9') ++p;
      return p > start;
    };
    if (!digits()) return false;
    if (p < src_.size() && src_[p] == ',') {
      ++p;
      // The result is ignored because {2,} has no upper bound.
      digits();
    }
    if (p >= src_.size() || src_[p] != '}') return false;
    out_ += '{';
    for (size_t i = pos_; i <= p; ++i) out_.push_back(static_cast<char>(src_[i]));
    pos_ = p + 1;
    return true;
  }

  // Writes just the opening of the group; Run translates the body and counts the depth.
  Error Group() {
    if (Peek() != '?') {
      out_ += '(';
      return {};
    }
    char32_t k = Peek(1);
    if (k == ':') {
      pos_ += 2;
      out_ += "(?:";
      return {};
    }
    if (k == '=' || k == '!') return BadError("look-ahead");
    // Has to come before the named group test, as both forms begin with "(?<".
    if (k == '<' && (Peek(2) == '=' || Peek(2) == '!')) return BadError("look-behind");
    if (k == '<') {
      pos_ += 2;
      std::string name;
      while (More() && Peek() != '>') {
        char32_t c = src_[pos_++];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '_')) {
          return BadError("group name");
        }
        name.push_back(static_cast<char>(c));
      }
      if (!More() || name.empty()) return BadError("group name");
      ++pos_;
      // (?<year> is written in RE2's (?P<year> form.
      out_ += "(?P<" + name + ">";
      return {};
    }
    return BadError("group modifier");
  }

  // Reads exactly n digits, at most 4 here, so v cannot overflow. On failure the digits already
  // read stay consumed.
  Result<char32_t> HexDigits(size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!IsHex(Peek())) return Bad("hex escape");
      v = v * 16 + HexValue(src_[pos_++]);
    }
    return v;
  }

  // After "\u": XXXX, a surrogate pair written as two escapes, or {X...}.
  Result<char32_t> UnicodeEscape() {
    if (Peek() == '{') {
      ++pos_;
      uint32_t v = 0;
      size_t n = 0;
      while (IsHex(Peek())) {
        v = v * 16 + HexValue(src_[pos_++]);
        // Tested after each digit, so v stays far below overflow. Leading zeros count towards the
        // six digits.
        if (++n > 6 || v > unicode::kMaxRune) return Bad("code point escape");
      }
      if (n == 0 || Peek() != '}') return Bad("code point escape");
      ++pos_;
      if (v >= kSurrogateFirst && v <= kSurrogateLast) return Bad("lone surrogate escape");
      return v;
    }
    auto hi = HexDigits(4);
    if (!hi) return hi;
    if (*hi >= 0xD800 && *hi <= 0xDBFF && Peek() == '\\' && Peek(1) == 'u') {
      size_t save = pos_;
      pos_ += 2;
      auto lo = HexDigits(4);
      if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
        return 0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00);
      }
      // *hi is a high surrogate here, so the check below refuses it; going back makes the reported
      // offset point just after the first escape.
      pos_ = save;
    }
    if (*hi >= kSurrogateFirst && *hi <= kSurrogateLast) return Bad("lone surrogate escape");
    return hi;
  }

  // After "\"; in_class changes \b (backspace there) and allows \-.
  Result<Atom> Escape(bool in_class) {
    if (!More()) return Bad("trailing backslash");
    char32_t c = src_[pos_++];
    Atom a;
    switch (c) {
      case 'd':
      case 'D':
        a.set = kDigits;
        a.negated = c == 'D';
        return a;
      case 'w':
      case 'W':
        a.set = kWordChars;
        a.negated = c == 'W';
        return a;
      case 's':
      case 'S':
        a.set = EcmaSpaces();
        a.negated = c == 'S';
        return a;
      case 'b':
        if (in_class) {
          a.code_point = 8;
        } else {
          a.raw = "\\b";
        }
        return a;
      case 'B':
        if (in_class) return Bad("\\B in a class");
        a.raw = "\\B";
        return a;
      case 't':
        a.code_point = 9;
        return a;
      case 'n':
        a.code_point = 10;
        return a;
      case 'v':
        a.code_point = 11;
        return a;
      case 'f':
        a.code_point = 12;
        return a;
      case 'r':
        a.code_point = 13;
        return a;
      case '0':
        // \0 is the NUL character only when no digit follows; \01 would be a legacy octal escape.
        if (Peek() >= '0' && Peek() <= '9') return Bad("octal escape");
        a.code_point = 0;
        return a;
      case 'c': {
        char32_t l = Peek();
        if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) return Bad("control escape");
        ++pos_;
        // Upper and lower case give the same control code: 'J' is 74 and 'j' is 106, and both
        // leave 10.
        a.code_point = l % 32;
        return a;
      }
      case 'x': {
        auto v = HexDigits(2);
        if (!v) return Fail(v.error());
        a.code_point = *v;
        return a;
      }
      case 'u': {
        auto v = UnicodeEscape();
        if (!v) return Fail(v.error());
        a.code_point = *v;
        return a;
      }
      case 'p':
      case 'P':
        return Property(c == 'P');
      case 'k':
        return Bad("back-reference");
      case '-':
        if (!in_class) return Bad("escape \\-");
        a.code_point = c;
        return a;
      default:
        break;
    }
    if (c >= '1' && c <= '9') return Bad("back-reference");
    if (IsSyntaxChar(c)) {
      a.code_point = c;
      return a;
    }
    // Refused and not passed on, because RE2 gives some of these its own meaning, such as \A for
    // the start of the text.
    return Bad("unknown escape");
  }

  // \p{Name}, \p{Script=Name}, \p{General_Category=Name}: RE2 knows general categories and
  // scripts by their short names and refuses the rest when the pattern is compiled.
  Result<Atom> Property(bool negated) {
    if (Peek() != '{') return Bad("property escape");
    ++pos_;
    std::string name;
    while (More() && Peek() != '}') {
      char32_t c = src_[pos_++];
      if (c > 0x7F) return Bad("property escape");
      name.push_back(static_cast<char>(c));
    }
    if (!More()) return Bad("property escape");
    ++pos_;
    if (auto eq = name.find('='); eq != std::string::npos) {
      std::string key = name.substr(0, eq);
      if (key != "Script" && key != "sc" && key != "General_Category" && key != "gc") {
        return Bad("property escape");
      }
      // The key is dropped, so Script=Greek goes on as Greek.
      name = name.substr(eq + 1);
    }
    // The name is copied into the output unescaped, so nothing that could be RE2 syntax may pass,
    // such as the '^' of \p{^Greek}.
    for (char ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') {
        return Bad("property escape");
      }
    }
    if (name.empty()) return Bad("property escape");
    // RE2 knows general categories by their short names only.
    static constexpr std::pair<std::string_view, std::string_view> kLongNames[] = {
        {"Letter", "L"},
        {"Uppercase_Letter", "Lu"},
        {"Lowercase_Letter", "Ll"},
        {"Titlecase_Letter", "Lt"},
        {"Modifier_Letter", "Lm"},
        {"Other_Letter", "Lo"},
        {"Mark", "M"},
        {"Number", "N"},
        {"Decimal_Number", "Nd"},
        {"Letter_Number", "Nl"},
        {"Other_Number", "No"},
        {"Punctuation", "P"},
        {"Symbol", "S"},
        {"Separator", "Z"},
        {"Space_Separator", "Zs"},
        {"Other", "C"},
        {"Control", "Cc"},
    };
    for (const auto& [long_name, short_name] : kLongNames) {
      if (name == long_name) name = short_name;
    }
    Atom a;
    a.raw = std::string(negated ? "\\P{" : "\\p{") + name + "}";
    return a;
  }

  // Needs at least one unread code point; Class checks this before both calls. Characters such as
  // '.' or '[' are plain literals here.
  Result<Atom> ClassAtom() {
    char32_t c = src_[pos_++];
    if (c == '\\') return Escape(true);
    Atom a;
    a.code_point = c;
    return a;
  }

  static void AddSet(Ranges& into, const Atom& a) {
    // A class has a single negation for all its contents, so \D next to other items must be
    // expanded into the ranges it covers.
    Ranges part = a.negated ? Complement(a.set) : a.set;
    into.insert(into.end(), part.begin(), part.end());
  }

  Error Class() {
    bool negated = false;
    if (Peek() == '^') {
      negated = true;
      ++pos_;
    }
    Ranges ranges;
    std::string raw;  // \p classes, kept in RE2 syntax
    bool empty = true;
    while (true) {
      if (!More()) return BadError("unterminated class");
      // Even a ']' right at the start closes the class, so "[]a]" is the empty class followed by
      // the literals "a]".
      if (Peek() == ']') {
        ++pos_;
        break;
      }
      empty = false;
      auto first = ClassAtom();
      if (!first) return first.error();
      // A '-' directly before the closing bracket is no range operator; in [a-] it is read as a
      // literal on the next round.
      if (Peek() == '-' && Peek(1) != ']' && Peek(1) != 0) {
        ++pos_;
        auto last = ClassAtom();
        if (!last) return last.error();
        if (!first->code_point || !last->code_point) return BadError("class range with a set");
        if (*first->code_point > *last->code_point) return BadError("class range out of order");
        ranges.emplace_back(*first->code_point, *last->code_point);
        continue;
      }
      if (first->code_point) {
        ranges.emplace_back(*first->code_point, *first->code_point);
      } else if (!first->raw.empty()) {
        raw += first->raw;
      } else {
        AddSet(ranges, *first);
      }
    }
    if (empty) {
      // ECMAScript's [] matches nothing and [^] any code point; RE2 has no such classes.
      out_ += negated ? "[\\x{0}-\\x{10FFFF}]" : "[^\\x{0}-\\x{10FFFF}]";
      return {};
    }
    // The ranges may overlap and be out of order, which RE2 accepts. The leading ^ covers them and
    // the raw properties together.
    out_ += negated ? "[^" : "[";
    AppendRanges(out_, ranges);
    out_ += raw;
    out_ += ']';
    return {};
  }

  std::u32string src_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

// The whole source is decoded first, so invalid UTF-8 is refused before any translation and each
// class or escape works on complete code points.
Result<std::string> TranslateEcmaPattern(std::string_view source) {
  std::u32string cps;
  while (!source.empty()) {
    unicode::Rune r = unicode::DecodeRune(source);
    if (!r.valid) {
      return Fail(WithMessage(kUnsupportedPattern,
                              "unsupported regular expression: invalid utf-8 in pattern"));
    }
    cps.push_back(r.code_point);
    source.remove_prefix(r.length);
  }
  return Translator(std::move(cps)).Run();
}

struct EcmaPattern::Rep {
  // The ECMAScript text as the caller gave it; re is built from the translation instead.
  std::string source;
  std::unique_ptr<RE2> re;
};

// A pattern can fail in two places: in the translation, or in RE2, which for example rejects a
// property name it does not know.
Result<EcmaPattern> EcmaPattern::Compile(std::string_view source) {
  auto translated = TranslateEcmaPattern(source);
  if (!translated) return Fail(translated.error());
  RE2::Options options;
  // Failures go back to the caller as errors, so RE2 need not log them too.
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  auto rep = std::make_shared<Rep>();
  rep->source = std::string(source);
  rep->re = std::make_unique<RE2>(*translated, options);
  // RE2's constructor reports a bad pattern through ok(), so this check keeps an unusable
  // expression from reaching Search.
  if (!rep->re->ok()) {
    return Fail(
        WithMessage(kUnsupportedPattern, "unsupported regular expression: " + rep->re->error()));
  }
  return EcmaPattern(std::move(rep));
}

// The match may start anywhere, so "b" is found in "abc"; a pattern that must cover the whole text
// needs its own ^ and $. The text is viewed in place, not copied.
bool EcmaPattern::Search(std::string_view text) const noexcept {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *rep_->re);
}

const std::string& EcmaPattern::source() const noexcept { return rep_->source; }

}  // namespace base::jsonschema
