#include "base/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "base/encoding/hex.h"
#include "base/json/arena.h"
#include "base/json/pointer.h"
#include "base/json/utf8.h"

namespace base::json {
namespace {

// The parser's stacks of elements and members being gathered. What they hold lives in the arena
// or owns nothing (null, booleans, empty containers), so growing copies bytes and shrinking runs
// no destructor; a std::vector would move each Value, and a move out of an arena is a copy.
template <typename T>
class RawStack {
 public:
  RawStack() = default;
  RawStack(const RawStack&) = delete;
  RawStack& operator=(const RawStack&) = delete;
  ~RawStack() { ::operator delete(data_); }

  size_t size() const noexcept { return size_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T& emplace_back() {
    if (size_ == capacity_) Grow();
    return *new (data_ + size_++) T();
  }
  // Moves the entries from base on into an arena array of their exact size.
  T* PopInto(internal::Arena& arena, size_t base) {
    const size_t n = size_ - base;
    T* out = arena.Array<T>(n);
    std::memcpy(static_cast<void*>(out), static_cast<const void*>(data_ + base), n * sizeof(T));
    size_ = base;
    return out;
  }

 private:
  void Grow() {
    const size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    T* data = static_cast<T*>(::operator new(capacity * sizeof(T)));
    if (size_ != 0) {
      std::memcpy(static_cast<void*>(data), static_cast<const void*>(data_), size_ * sizeof(T));
    }
    ::operator delete(data_);
    data_ = data;
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Links to the enclosing containers, walked only to build an error's pointer.
struct PathNode {
  const PathNode* parent;
  // For an object member, the stack holding it (which may grow, hence the index); nullptr for
  // an array element.
  const RawStack<Member>* members;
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
        max_depth_(std::min(options.max_depth, kMaxDepthLimit)),
        arena_(std::make_unique<internal::Arena>(ArenaGuess(text.size()))) {}
  // A text the tree keeps: it moves into the arena, and every plain string, key and number is
  // a view of it there.
  Parser(std::string&& text, const ReadOptions& options) : Parser(std::string_view(text), options) {
    arena_->text = std::move(text);
    begin_ = p_ = arena_->text.data();
    end_ = begin_ + arena_->text.size();
    kept_text_ = true;
  }

  Result<Value> Run() {
    Value v;
    SkipSpace();
    if (!ParseValue(v, 0, nullptr)) return Fail(std::move(err_));
    SkipSpace();
    if (p_ != end_) {
      InvalidChar();
      return Fail(std::move(err_));
    }
    if (v.storage_ == Value::Storage::kArena) {
      arena_->root_begin = v.aux_.span.begin;
      arena_->root_end = v.aux_.span.end;
      arena_->text_size = static_cast<size_t>(end_ - begin_);
      v.storage_ = Value::Storage::kRoot;
      v.aux_.arena = arena_.release();
    }
    return v;
  }

 private:
  // A parsed tree of small objects takes about twice the bytes of its text, most of them Values
  // and Members; a guess on the high side costs unused memory, one on the low side another block.
  static size_t ArenaGuess(size_t text_size) noexcept { return 2 * text_size + 256; }

  // Moves a value that the parser built (in the arena, or owning nothing) without the copy that
  // a move out of an arena otherwise makes.
  static void Relocate(Value& to, Value& from) noexcept {
    std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof(Value));
    from.type_ = Type::kNull;
    from.storage_ = Value::Storage::kHeap;
    from.chars_ = nullptr;
  }

  void SetText(Value& out, Type type, std::string_view text) noexcept {
    out.type_ = type;
    out.storage_ = Value::Storage::kArena;
    out.chars_ = const_cast<char*>(text.data());
    out.size_ = static_cast<uint32_t>(text.size());
  }

  // out's elements or members, n of them, are already set in the arena.
  static void SetContainer(Value& out, Type type, size_t n) noexcept {
    out.type_ = type;
    out.storage_ = Value::Storage::kArena;
    out.size_ = static_cast<uint32_t>(n);
  }

  std::string_view CopyToArena(const char* data, size_t n) {
    if (n == 0) return {};
    char* p = arena_->Bytes(n);
    internal::CopyBytes(p, data, n);
    return {p, n};
  }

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
      case '"': {
        std::string_view text;
        ok = ParseString(text);
        if (ok) SetText(out, Type::kString, text);
        break;
      }
      case 't':
        ok = ParseLiteral("true");
        if (ok) {
          out.type_ = Type::kBool;
          out.bool_ = true;
        }
        break;
      case 'f':
        ok = ParseLiteral("false");
        if (ok) {
          out.type_ = Type::kBool;
          out.bool_ = false;
        }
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
      out.aux_.span = {static_cast<uint32_t>(start - begin_), static_cast<uint32_t>(Offset())};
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

  // Elements and members gather on parser-wide stacks and move into an arena array of the exact
  // size when the container closes. Everything on the stacks lives in the arena or owns nothing,
  // so moving is copying bytes.
  bool ParseArray(Value& out, int depth, const PathNode* path) {
    if (!EnterContainer(depth)) return false;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out.type_ = Type::kArray;
      return true;
    }
    const size_t base = element_stack_.size();
    for (;;) {
      PathNode node{path, nullptr, element_stack_.size() - base};
      // Containers push onto the stacks, so only scalars may be parsed in place.
      if (p_ != end_ && (*p_ == '[' || *p_ == '{')) {
        Value v;
        if (!ParseValue(v, depth, &node)) return false;
        Relocate(element_stack_.emplace_back(), v);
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
    const size_t n = element_stack_.size() - base;
    out.items_ = element_stack_.PopInto(*arena_, base);
    SetContainer(out, Type::kArray, n);
    return true;
  }

  bool ParseObject(Value& out, int depth, const PathNode* path) {
    if (!EnterContainer(depth)) return false;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out.type_ = Type::kObject;
      return true;
    }
    const size_t base = member_stack_.size();
    std::vector<size_t> key_offsets;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return InvalidChar();
      const size_t key_offset = Offset();
      const size_t count = member_stack_.size() - base;
      const size_t slot = member_stack_.size();
      std::string_view key;
      if (!ParseString(key)) return false;
      Key& slot_key = member_stack_.emplace_back().key;
      slot_key.data_ = key.data();
      slot_key.size_ = static_cast<uint32_t>(key.size());
      if (opt_.keep_repeated_keys) {
        // Every member stays; the caller decides what a repeat means.
      } else if (count < kLinearDuplicateCheck) {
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
        Relocate(member_stack_[slot].value, v);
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
    const size_t n = member_stack_.size() - base;
    out.fields_ = member_stack_.PopInto(*arena_, base);
    SetContainer(out, Type::kObject, n);
    if (n > kLinearDuplicateCheck && !opt_.keep_repeated_keys) {
      return CheckLargeObject({out.fields_, n}, key_offsets, path);
    }
    return true;
  }

  bool CheckLargeObject(std::span<const Member> members, const std::vector<size_t>& key_offsets,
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

  bool DuplicateKey(std::string_view key, const PathNode* path) {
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
    const auto n = static_cast<size_t>(p_ - start);
    SetText(out, Type::kNumber, kept_text_ ? std::string_view(start, n) : CopyToArena(start, n));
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

  // p_ is at the opening quote; out views the text, unescaped, in the arena. The scan runs on a
  // local pointer, which the compiler keeps in a register (p_ is stored through this on every
  // step otherwise), and stores p_ when it stops. Text without escapes is copied once at the end;
  // text with escapes is gathered in scratch_ first.
  bool ParseString(std::string_view& out) {
    const char* p = p_ + 1;
    const char* const end = end_;
    const char* run = p;
    bool escaped = false;
    for (;;) {
      p = reinterpret_cast<const char*>(internal::SkipPlainBytes(
          reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end),
          false, internal::ThreeByte::kCommon));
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
        if (escaped) {
          scratch_.append(run, p);
          out = CopyToArena(scratch_.data(), scratch_.size());
        } else {
          out = opt_.borrow_text || kept_text_ ? std::string_view(run, static_cast<size_t>(p - run))
                                               : CopyToArena(run, static_cast<size_t>(p - run));
        }
        p_ = p + 1;
        return true;
      }
      if (c == '\\') {
        if (!escaped) {
          scratch_.clear();
          escaped = true;
        }
        scratch_.append(run, p);
        p_ = p + 1;
        if (!ParseEscape(scratch_)) return false;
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
  RawStack<Value> element_stack_;
  RawStack<Member> member_stack_;
  std::string scratch_;
  std::unique_ptr<internal::Arena> arena_;
  bool kept_text_ = false;  // the arena holds the text
};

namespace {

Error SizeError(size_t size, const ReadOptions& options) {
  if (size > options.max_bytes) {
    return WithDetail(fmt::format("json: document larger than {} bytes", options.max_bytes),
                      ParseError{ParseErrorKind::kTooLarge, 0, {}});
  }
  // Strings, arrays and spans count in 32 bits.
  if (size > UINT32_MAX) {
    return WithDetail("json: document larger than 4 GiB",
                      ParseError{ParseErrorKind::kTooLarge, 0, {}});
  }
  return {};
}

}  // namespace

Result<Value> Parse(std::string_view text, const ReadOptions& options) {
  if (Error err = SizeError(text.size(), options)) return Fail(std::move(err));
  return Parser(text, options).Run();
}

Result<Value> ParseAndKeep(std::string&& text, const ReadOptions& options) {
  if (Error err = SizeError(text.size(), options)) return Fail(std::move(err));
  return Parser(std::move(text), options).Run();
}

}  // namespace base::json
