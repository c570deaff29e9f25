#include "base/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <numeric>
#include <utility>
#include <vector>

#include "base/encoding/hex.h"
#include "base/json/pointer.h"
#include "base/json/utf8.h"

namespace base::json {
namespace {

// Bytes a string may hold as they are: everything but '"', '\\', control characters and
// non-ASCII (which goes through UTF-8 checking).
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Links to the enclosing containers, walked only to build an error's pointer.
struct PathNode {
  const PathNode* parent;
  // For an object member, the stack holding it (which may grow, hence the index); nullptr for
  // an array element.
  const std::vector<Member>* members;
  size_t index;
};

std::string PointerOf(const PathNode* node) {
  std::vector<const PathNode*> chain;
  for (; node != nullptr; node = node->parent) chain.push_back(node);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const PathNode& n = **it;
    out = n.members ? PointerAppend(out, (*n.members)[n.index].key) : PointerAppend(out, n.index);
  }
  return out;
}

std::string DescribeByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F && c != '\'') return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Objects up to this size check duplicates as members arrive; larger ones sort once at the end.
constexpr size_t kLinearDuplicateCheck = 16;

}  // namespace

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        opt_(options),
        max_depth_(std::min(options.max_depth, kMaxDepthLimit)) {}

  Result<Value> Run() {
    Value v;
    SkipSpace();
    if (!ParseValue(v, 0, nullptr)) return Fail(std::move(err_));
    SkipSpace();
    if (p_ != end_) {
      InvalidChar();
      return Fail(std::move(err_));
    }
    return v;
  }

 private:
  size_t Offset() const noexcept { return static_cast<size_t>(p_ - begin_); }

  bool Fail_(ParseErrorKind kind, std::string message, std::string pointer = {}) {
    err_ = WithDetail(std::move(message), ParseError{kind, Offset(), std::move(pointer)});
    return false;
  }
  bool UnexpectedEnd() {
    return Fail_(ParseErrorKind::kSyntax,
                 fmt::format("json: unexpected end of input at offset {}", Offset()));
  }
  bool InvalidChar() {
    if (p_ == end_) return UnexpectedEnd();
    return Fail_(ParseErrorKind::kSyntax,
                 fmt::format("json: invalid character {} at offset {}",
                             DescribeByte(static_cast<unsigned char>(*p_)), Offset()));
  }

  void SkipSpace() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool ParseValue(Value& out, int depth, const PathNode* path) {
    if (p_ == end_) return UnexpectedEnd();
    const char* start = p_;
    bool ok;
    switch (*p_) {
      case '{':
        ok = ParseObject(out, depth + 1, path);
        break;
      case '[':
        ok = ParseArray(out, depth + 1, path);
        break;
      case '"':
        ok = ParseString(out.InitText(Type::kString));
        break;
      case 't':
        ok = ParseLiteral("true");
        if (ok) out.InitBool(true);
        break;
      case 'f':
        ok = ParseLiteral("false");
        if (ok) out.InitBool(false);
        break;
      case 'n':
        ok = ParseLiteral("null");
        if (ok && opt_.refuse_nulls) {
          p_ = start;
          const std::string where = PointerOf(path);
          return Fail_(ParseErrorKind::kNull,
                       fmt::format("json: null not allowed at {}", where.empty() ? "/" : where),
                       where);
        }
        break;
      default:
        ok = ParseNumber(out);
        break;
    }
    if (ok && opt_.record_spans) {
      out.span_begin_ = static_cast<uint32_t>(start - begin_);
      out.span_end_ = static_cast<uint32_t>(Offset());
    }
    return ok;
  }

  bool EnterContainer(int depth) {
    if (depth > max_depth_) {
      return Fail_(ParseErrorKind::kTooDeep,
                   fmt::format("json: nesting deeper than {}", max_depth_));
    }
    ++p_;
    SkipSpace();
    return true;
  }

  // Elements and members gather on parser-wide stacks and move into a vector of the exact size
  // when the container closes: one allocation per container instead of one per growth step.
  bool ParseArray(Value& out, int depth, const PathNode* path) {
    if (!EnterContainer(depth)) return false;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out.InitArray();
      return true;
    }
    const size_t base = element_stack_.size();
    for (;;) {
      PathNode node{path, nullptr, element_stack_.size() - base};
      // Containers push onto the stacks, so only scalars may be parsed in place.
      if (p_ != end_ && (*p_ == '[' || *p_ == '{')) {
        Value v;
        if (!ParseValue(v, depth, &node)) return false;
        element_stack_.push_back(std::move(v));
      } else if (!ParseValue(element_stack_.emplace_back(), depth, &node)) {
        return false;
      }
      SkipSpace();
      if (p_ == end_) return UnexpectedEnd();
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return InvalidChar();
    }
    auto& elements = out.InitArray();
    elements.reserve(element_stack_.size() - base);
    std::move(element_stack_.begin() + base, element_stack_.end(), std::back_inserter(elements));
    element_stack_.resize(base);
    return true;
  }

  bool ParseObject(Value& out, int depth, const PathNode* path) {
    if (!EnterContainer(depth)) return false;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out.InitObject();
      return true;
    }
    const size_t base = member_stack_.size();
    std::vector<size_t> key_offsets;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return InvalidChar();
      const size_t key_offset = Offset();
      const size_t count = member_stack_.size() - base;
      const size_t slot = member_stack_.size();
      std::string& key = member_stack_.emplace_back().key;
      if (!ParseString(key)) return false;
      if (count < kLinearDuplicateCheck) {
        for (size_t i = base; i < slot; ++i) {
          if (member_stack_[i].key == key) {
            p_ = begin_ + key_offset;
            return DuplicateKey(key, path);
          }
        }
      } else {
        // Repeats among the first members are caught above, so only later offsets are needed.
        key_offsets.push_back(key_offset);
      }
      SkipSpace();
      if (p_ == end_) return UnexpectedEnd();
      if (*p_ != ':') return InvalidChar();
      ++p_;
      SkipSpace();
      PathNode node{path, &member_stack_, slot};
      if (p_ != end_ && (*p_ == '[' || *p_ == '{')) {
        Value v;
        if (!ParseValue(v, depth, &node)) return false;
        member_stack_[slot].value = std::move(v);
      } else if (!ParseValue(member_stack_[slot].value, depth, &node)) {
        return false;
      }
      SkipSpace();
      if (p_ == end_) return UnexpectedEnd();
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return InvalidChar();
    }
    auto& members = out.InitObject();
    members.reserve(member_stack_.size() - base);
    std::move(member_stack_.begin() + base, member_stack_.end(), std::back_inserter(members));
    member_stack_.resize(base);
    if (members.size() > kLinearDuplicateCheck) return CheckLargeObject(members, key_offsets, path);
    return true;
  }

  bool CheckLargeObject(const Value::Members& members, const std::vector<size_t>& key_offsets,
                        const PathNode* path) {
    std::vector<size_t> order(members.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].key < members[b].key; });
    // The first repeat in document order is the one to report.
    size_t worst = members.size();
    for (size_t i = 1; i < order.size(); ++i) {
      if (members[order[i]].key == members[order[i - 1]].key) worst = std::min(worst, order[i]);
    }
    if (worst == members.size()) return true;
    p_ = begin_ + key_offsets[worst - kLinearDuplicateCheck];
    return DuplicateKey(members[worst].key, path);
  }

  bool DuplicateKey(const std::string& key, const PathNode* path) {
    std::string quoted;
    for (char c : key) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        quoted += '\\';
        quoted += c;
      } else if (u < 0x20) {
        quoted += fmt::format("\\u{:04x}", u);
      } else {
        quoted += c;
      }
    }
    const std::string where = PointerOf(path);
    return Fail_(
        ParseErrorKind::kDuplicateKey,
        fmt::format("json: duplicate key \"{}\" at {}", quoted, where.empty() ? "/" : where),
        where);
  }

  bool ParseLiteral(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return UnexpectedEnd();
      if (*p_ != c) return InvalidChar();
      ++p_;
    }
    return true;
  }

  bool Digits() {
    if (p_ == end_) return UnexpectedEnd();
    if (*p_ < '0' || *p_ > '9') return InvalidChar();
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  bool ParseNumber(Value& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return UnexpectedEnd();
    if (*p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    out.InitText(Type::kNumber, start, static_cast<size_t>(p_ - start));
    return true;
  }

  bool ParseHex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return UnexpectedEnd();
      const int h = encoding::HexDigitValue(*p_);
      if (h < 0) return InvalidChar();
      out = out * 16 + static_cast<uint32_t>(h);
      ++p_;
    }
    return true;
  }

  bool LoneSurrogate(const char* at) {
    p_ = at;
    return Fail_(ParseErrorKind::kInvalidUtf8,
                 fmt::format("json: lone surrogate escape at offset {}", Offset()));
  }

  // p_ is just past the backslash.
  bool ParseEscape(std::string& out) {
    if (p_ == end_) return UnexpectedEnd();
    const char* escape_start = p_ - 1;
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        --p_;
        return InvalidChar();
    }
    uint32_t cp;
    if (!ParseHex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return LoneSurrogate(escape_start);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return LoneSurrogate(escape_start);
      p_ += 2;
      uint32_t low;
      if (!ParseHex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return LoneSurrogate(escape_start);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, cp);
    return true;
  }

  // p_ is at the opening quote. The scan runs on a local pointer, which the compiler keeps in a
  // register (p_ is stored through this on every step otherwise), and stores p_ when it stops.
  bool ParseString(std::string& out) {
    const char* p = p_ + 1;
    const char* const end = end_;
    const char* run = p;
    for (;;) {
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (internal::HasSpecialByte(w)) break;
        p += 8;
      }
      // Up to the byte that stopped the word.
      while (p != end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
      if (p == end) {
        p_ = p;
        return UnexpectedEnd();
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        // Most non-ASCII text here is CJK: three-byte sequences whose continuation bytes take
        // the full 80..BF range (every lead but E0 and ED).
        if (IsCommonThreeByte(p, end)) {
          do {
            p += 3;
          } while (IsCommonThreeByte(p, end));
          continue;
        }
        const size_t n = internal::Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                                      reinterpret_cast<const unsigned char*>(end));
        if (n == 0) {
          p_ = p;
          return Fail_(ParseErrorKind::kInvalidUtf8,
                       fmt::format("json: invalid UTF-8 in string at offset {}", Offset()));
        }
        p += n;
        continue;
      }
      if (c == '"') {
        out.append(run, p);
        p_ = p + 1;
        return true;
      }
      if (c == '\\') {
        if (out.empty()) {
          // The next quote bounds the decoded length from below; one reservation saves the
          // growth steps of appending piece by piece.
          const void* quote = std::memchr(p, '"', static_cast<size_t>(end - p));
          if (quote != nullptr) out.reserve(static_cast<const char*>(quote) - run);
        }
        out.append(run, p);
        p_ = p + 1;
        if (!ParseEscape(out)) return false;
        p = run = p_;
        continue;
      }
      p_ = p;
      return Fail_(ParseErrorKind::kSyntax,
                   fmt::format("json: invalid character {} in string at offset {}", DescribeByte(c),
                               Offset()));
    }
  }

  static bool IsCommonThreeByte(const char* p, const char* end) noexcept {
    if (end - p < 3) return false;
    const auto b = static_cast<unsigned char>(p[0]);
    return b >= 0xE1 && b != 0xED && b <= 0xEF &&
           (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80 &&
           (static_cast<unsigned char>(p[2]) & 0xC0) == 0x80;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const ReadOptions& opt_;
  const int max_depth_;
  Error err_;
  std::vector<Value> element_stack_;
  std::vector<Member> member_stack_;
};

Result<Value> Parse(std::string_view text, const ReadOptions& options) {
  if (text.size() > options.max_bytes) {
    return Fail(WithDetail(fmt::format("json: document larger than {} bytes", options.max_bytes),
                           ParseError{ParseErrorKind::kTooLarge, 0, {}}));
  }
  if (options.record_spans && text.size() > UINT32_MAX) {
    return Fail(WithDetail("json: spans need a document under 4 GiB",
                           ParseError{ParseErrorKind::kTooLarge, 0, {}}));
  }
  return Parser(text, options).Run();
}

}  // namespace base::json
