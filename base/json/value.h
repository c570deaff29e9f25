// A JSON document tree. Numbers keep their exact source text, so money and decimals are never
// rounded through double; objects keep their members in order (a vector of pairs). A Value owns
// its children; moves are cheap (no copies of strings or children).
//
// Values are plain data: any number of threads may read one, but none while another changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace base::json {

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// Name of a type for error messages ("string", "object", ...).
std::string_view TypeName(Type t) noexcept;

// Byte range [begin, end) of a value in the text it was parsed from.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Member;

class Value {
 public:
  using Elements = std::vector<Value>;
  using Members = std::vector<Member>;

  // null.
  Value() noexcept : type_(Type::kNull) {}
  ~Value() { Destroy(); }
  Value(Value&& other) noexcept { MoveFrom(other); }
  Value& operator=(Value&& other) noexcept;
  // Deep copies.
  Value(const Value& other);
  Value& operator=(const Value& other);

  // Builders for code that constructs documents.
  static Value Null() noexcept { return Value(); }
  static Value Bool(bool b) noexcept;
  static Value Number(int64_t n);
  static Value Unsigned(uint64_t n);
  // Shortest text that reads back to d; refuses NaN and infinities.
  static Result<Value> Double(double d);
  // Refuses text that is not a JSON number ("12.50" ok; "+1", "1.", ".5", "012" refused).
  static Result<Value> NumberText(std::string_view text);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type() == Type::kNull; }
  bool is_bool() const noexcept { return type() == Type::kBool; }
  bool is_number() const noexcept { return type() == Type::kNumber; }
  bool is_string() const noexcept { return type() == Type::kString; }
  bool is_array() const noexcept { return type() == Type::kArray; }
  bool is_object() const noexcept { return type() == Type::kObject; }

  // Accessors; each requires the matching type (checked with assert).
  bool bool_value() const noexcept;
  const std::string& string_value() const noexcept;
  // The number exactly as written in the source or given to NumberText.
  std::string_view number_text() const noexcept;
  const Elements& elements() const noexcept;
  Elements& elements() noexcept;
  const Members& members() const noexcept;
  Members& members() noexcept;

  // Number conversions. Int64/Uint64 accept integer text only (no fraction or exponent) and
  // refuse values out of range; Double refuses values beyond double's range.
  Result<int64_t> Int64() const;
  Result<uint64_t> Uint64() const;
  Result<double> ToDouble() const;

  // The member's value, or nullptr when this is not an object or has no such key.
  const Value* Find(std::string_view key) const noexcept;
  Value* Find(std::string_view key) noexcept;

  // Object builder: replaces an existing member in place, else appends. A null Value becomes
  // an empty object first.
  Value& Set(std::string key, Value v) &;
  Value&& Set(std::string key, Value v) && { return std::move(Set(std::move(key), std::move(v))); }
  // Array builder. A null Value becomes an empty array first.
  Value& Push(Value v) &;
  Value&& Push(Value v) && { return std::move(Push(std::move(v))); }

  // Where this value was in the parsed text, when the reader was asked to record spans.
  Span span() const noexcept { return Span{span_begin_, span_end_}; }

  // Deep equality: same types, same number texts, same members in the same order.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  // The reader builds values in place through these.
  friend class Parser;
  void Destroy() noexcept;
  void MoveFrom(Value& other) noexcept;
  void InitBool(bool b) noexcept {
    Destroy();
    type_ = Type::kBool;
    bool_ = b;
  }
  std::string& InitText(Type t) noexcept {
    Destroy();
    type_ = t;
    return *new (&text_) std::string();
  }
  void InitText(Type t, const char* data, size_t size) {
    Destroy();
    new (&text_) std::string(data, size);
    type_ = t;
  }
  // Defined below Member, which they need complete.
  Elements& InitArray() noexcept;
  Members& InitObject() noexcept;

  // A hand-made tagged union rather than std::variant: moves and destruction are a switch the
  // compiler inlines, which the reader's hot loop feels.
  Type type_;
  union {
    bool bool_;
    std::string text_;  // kString and kNumber
    Elements elements_;
    Members members_;
  };
  // Spans are kept in 32 bits (the reader refuses to record them past 4 GiB), which keeps a
  // Value at 48 bytes.
  uint32_t span_begin_ = 0;
  uint32_t span_end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) noexcept {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Elements& Value::InitArray() noexcept {
  Destroy();
  type_ = Type::kArray;
  return *new (&elements_) Elements();
}

inline Value::Members& Value::InitObject() noexcept {
  Destroy();
  type_ = Type::kObject;
  return *new (&members_) Members();
}

inline Value Value::Array() {
  Value v;
  v.InitArray();
  return v;
}

inline Value Value::Object() {
  Value v;
  v.InitObject();
  return v;
}

inline void Value::Destroy() noexcept {
  switch (type_) {
    case Type::kNumber:
    case Type::kString:
      text_.~basic_string();
      break;
    case Type::kArray:
      elements_.~Elements();
      break;
    case Type::kObject:
      members_.~Members();
      break;
    case Type::kNull:
    case Type::kBool:
      break;
  }
  type_ = Type::kNull;
}

inline void Value::MoveFrom(Value& other) noexcept {
  type_ = other.type_;
  span_begin_ = other.span_begin_;
  span_end_ = other.span_end_;
  switch (type_) {
    case Type::kNumber:
    case Type::kString:
      new (&text_) std::string(std::move(other.text_));
      break;
    case Type::kArray:
      new (&elements_) Elements(std::move(other.elements_));
      break;
    case Type::kObject:
      new (&members_) Members(std::move(other.members_));
      break;
    case Type::kBool:
      bool_ = other.bool_;
      break;
    case Type::kNull:
      break;
  }
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // other may live inside this value (v = std::move(v.elements()[0])): take it out first.
    Value taken(std::move(other));
    Destroy();
    MoveFrom(taken);
  }
  return *this;
}

// True when text follows JSON's number grammar exactly.
bool IsNumberText(std::string_view text) noexcept;

}  // namespace base::json
