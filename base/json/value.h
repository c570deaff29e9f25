// A JSON document tree. Numbers keep their exact source text, so money and decimals are never
// rounded through double; objects keep their members in order.
//
// Two kinds of tree share this type. A parsed tree keeps its strings and arrays in one arena that
// its root owns: parsing then costs no allocation per value, and freeing it none per value
// either. A built tree (Object().Set(...), Push) owns its children on the heap. Copying either
// gives a built tree. The first change made through a parsed root (a non-const accessor, Set,
// Push) turns the whole tree into a built one, so that no value ever points into an arena that
// went away; read parsed trees through const references to keep them in their arena. Moving a
// root moves its arena with it.
//
// Values are plain data: any number of threads may read one, but none while another changes it.
#pragma once

#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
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

namespace internal {
class Arena;
}  // namespace internal

// An object member's name: its own bytes in a built tree, the arena's in a parsed one.
class Key {
 public:
  Key() noexcept = default;
  Key(std::string_view s) { Assign(s); }  // NOLINT: keys are written as plain strings
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(const Key& other) { Assign(other.view()); }
  // A key borrowed from an arena is copied, so that the moved-to key owns what it names.
  Key(Key&& other) noexcept;
  Key& operator=(const Key& other);
  Key& operator=(Key&& other) noexcept;
  ~Key() { Release(); }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  friend class Parser;
  void Assign(std::string_view s);
  void Release() noexcept {
    if (owned_) delete[] data_;
  }

  const char* data_ = nullptr;
  uint32_t size_ = 0;
  bool owned_ = false;
};

struct Member;

class Value {
 public:
  // What the mutable accessors of a built tree hand out.
  using Elements = std::vector<Value>;
  using Members = std::vector<Member>;

  // null.
  Value() noexcept : chars_(nullptr) {}
  ~Value() { Destroy(); }
  Value(Value&& other) noexcept { MoveFrom(other); }
  Value& operator=(Value&& other) noexcept;
  // Deep copies, always built trees.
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
  static Value String(std::string_view s);
  static Value Array() noexcept;
  static Value Object() noexcept;

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type() == Type::kNull; }
  bool is_bool() const noexcept { return type() == Type::kBool; }
  bool is_number() const noexcept { return type() == Type::kNumber; }
  bool is_string() const noexcept { return type() == Type::kString; }
  bool is_array() const noexcept { return type() == Type::kArray; }
  bool is_object() const noexcept { return type() == Type::kObject; }

  // Accessors; each requires the matching type (checked with assert). The views stay valid
  // while the value is neither changed nor destroyed.
  bool bool_value() const noexcept;
  std::string_view string_value() const noexcept;
  // The number exactly as written in the source or given to NumberText.
  std::string_view number_text() const noexcept;
  std::span<const Value> elements() const noexcept;
  std::span<const Member> members() const noexcept;
  // Mutable access makes a parsed tree a built one first (see the top of this file).
  Elements& elements();
  Members& members();

  // Number conversions. Int64/Uint64 accept integer text only (no fraction or exponent) and
  // refuse values out of range; Double refuses values beyond double's range.
  Result<int64_t> Int64() const;
  Result<uint64_t> Uint64() const;
  Result<double> ToDouble() const;

  // The member's value, or nullptr when this is not an object or has no such key. The mutable
  // form makes a parsed tree a built one first.
  const Value* Find(std::string_view key) const noexcept;
  Value* Find(std::string_view key);

  // Object builder: replaces an existing member in place, else appends. A null Value becomes
  // an empty object first.
  Value& Set(std::string_view key, Value v) &;
  Value&& Set(std::string_view key, Value v) && { return std::move(Set(key, std::move(v))); }
  // Array builder. A null Value becomes an empty array first.
  Value& Push(Value v) &;
  Value&& Push(Value v) && { return std::move(Push(std::move(v))); }

  // The length of the text a parsed root was read from; 0 for every other value.
  size_t parsed_size() const noexcept;

  // Where this value was in the parsed text, when the reader was asked to record spans.
  Span span() const noexcept {
    if (storage_ == Storage::kRoot) return RootSpan();
    return Span{aux_.span.begin, aux_.span.end};
  }

  // Deep equality: same types, same number texts, same members in the same order.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  friend class Parser;

  // Where the payload (text, elements, members) lives.
  enum class Storage : uint8_t {
    kHeap,   // owned: text from new[], containers in a heap vector (nullptr when empty)
    kArena,  // in an arena that the tree's root owns; nothing to free
    kRoot,   // in arena_, which this value owns
  };

  // Values in an arena, null and booleans own nothing: destroying a parsed tree touches only
  // its root.
  Span RootSpan() const noexcept;
  void Destroy() noexcept {
    if (storage_ == Storage::kRoot || (storage_ == Storage::kHeap && type_ >= Type::kNumber))
      DestroySlow();
    type_ = Type::kNull;
    storage_ = Storage::kHeap;
    chars_ = nullptr;
    aux_.span = {0, 0};
  }
  void DestroySlow() noexcept;
  void MoveFrom(Value& other) noexcept;
  void CopyFrom(const Value& other);
  // Turns a parsed tree into a built one in place.
  void Detach();

  Type type_ = Type::kNull;
  Storage storage_ = Storage::kHeap;
  uint32_t size_ = 0;  // text bytes; element or member count of an arena container
  union {
    bool bool_;
    char* chars_;
    Value* items_;
    Member* fields_;
    Elements* heap_elements_;
    Members* heap_members_;
  };
  // Spans are kept in 32 bits (the reader refuses texts past 4 GiB). A root keeps its arena here
  // and its span in the arena, which holds a Value in 24 bytes.
  struct ShortSpan {
    uint32_t begin;
    uint32_t end;
  };
  union Aux {
    ShortSpan span;
    internal::Arena* arena;  // kRoot
  } aux_{.span = {0, 0}};
};

struct Member {
  Key key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) noexcept {
    return a.key == b.key && a.value == b.value;
  }
};

inline std::span<const Value> Value::elements() const noexcept {
  assert(is_array());
  if (storage_ != Storage::kHeap) return {items_, size_};
  if (heap_elements_ == nullptr) return {};
  return *heap_elements_;
}

inline std::span<const Member> Value::members() const noexcept {
  assert(is_object());
  if (storage_ != Storage::kHeap) return {fields_, size_};
  if (heap_members_ == nullptr) return {};
  return *heap_members_;
}

inline std::string_view Value::string_value() const noexcept {
  assert(is_string());
  return {chars_, size_};
}

inline std::string_view Value::number_text() const noexcept {
  assert(is_number());
  return {chars_, size_};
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
