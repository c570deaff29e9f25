/*
 * Stores, copies, converts and compares JSON values and their keys, and frees what they own. A
 * value's storage_ says how to read its union and who frees it: the value itself, or an arena that
 * the tree's root deletes in one go. Copies rebuild the tree on the heap through CopyFrom, and the
 * mutable accessors call Detach, which does the same in place before they hand out a container.
 * Numbers stay text throughout: builders check them with IsNumberText, and the conversions parse
 * that text when asked.
 */
#include "base/json/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/json/arena.h"

namespace base::json {
namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Expects text that already passed IsNumberText. It judges the spelling, not the value, so "1E2"
// does not count as an integer although it equals 100.
bool IsIntegerText(std::string_view t) noexcept {
  return t.find_first_of(".eE") == std::string_view::npos;
}

Error OutOfRange(std::string_view text, std::string_view type) {
  return Error(fmt::format("json: number {} out of {} range", text, type));
}

Error NotInteger(std::string_view text) {
  return Error(fmt::format("json: number {} is not an integer", text));
}

// The power of ten of the number's leading digit (1 for "12.5", -2 for "0.005"), clamped, to
// tell overflow from underflow when from_chars reports a value out of range.
long DecimalMagnitude(std::string_view t) noexcept {
  size_t i = t.starts_with('-') ? 1 : 0;
  long mag = 0;
  bool seen_nonzero = false;
  for (; i < t.size() && IsDigit(t[i]); ++i) {
    if (t[i] != '0') seen_nonzero = true;
    // Leading zeros add nothing; from the first nonzero digit on, each integer digit adds one, so
    // "12.5" reaches 2.
    if (seen_nonzero) ++mag;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && IsDigit(t[i]); ++i) {
      if (seen_nonzero) break;
      if (t[i] != '0') {
        seen_nonzero = true;
        break;
      }
      // Zeros between the point and the first nonzero digit count down: "0.005" ends at -2.
      --mag;
    }
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    // Reads t[i] without a bounds check: valid number text has a sign or a digit after the e.
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    long exp = 0;
    // The cap keeps an exponent of any length from overflowing long: the largest intermediate is
    // 100000 * 10 + 9.
    for (; i < t.size(); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 100000L);
    mag += negative ? -exp : exp;
  }
  return mag;
}

}  // namespace

std::string_view TypeName(Type t) noexcept {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "unknown";
}

bool IsNumberText(std::string_view t) noexcept {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i == n) return false;
  // A leading zero stands alone as the integer part, so "012" stops here with i at 1 and fails the
  // final i == n test.
  if (t[i] == '0') {
    ++i;
  } else if (IsDigit(t[i])) {
    while (i < n && IsDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i == n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  return i == n;
}

// Takes over the bytes of an owning key and leaves it empty; a borrowing key is copied and stays
// as it was.
Key::Key(Key&& other) noexcept {
  if (other.owned_) {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owned_ = std::exchange(other.owned_, false);
  } else {
    Assign(other.view());
  }
}

Key& Key::operator=(const Key& other) {
  // The copy is complete before the old bytes are released, so a failed allocation leaves this key
  // unchanged.
  if (this != &other) *this = Key(other);
  return *this;
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    Key taken(std::move(other));
    Release();
    data_ = std::exchange(taken.data_, nullptr);
    size_ = std::exchange(taken.size_, 0);
    owned_ = std::exchange(taken.owned_, false);
  }
  return *this;
}

// Overwrites data_ without freeing it, so it must run only on a key that owns nothing. An empty
// name allocates nothing and keeps data_ null.
void Key::Assign(std::string_view s) {
  if (s.size() > UINT32_MAX) throw std::length_error("json: key longer than 4 GiB");
  data_ = nullptr;
  size_ = static_cast<uint32_t>(s.size());
  owned_ = false;
  if (s.empty()) return;
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  data_ = p;
  owned_ = true;
}

namespace internal {

// Frees raw blocks without running destructors for what lies in them, which works because values
// in an arena own nothing. The link sits inside the block, so it is read before the block goes.
Arena::~Arena() {
  while (last_ != nullptr) {
    Block* previous = last_->previous;
    ::operator delete(last_);
    last_ = previous;
  }
}

void Arena::Grow(size_t at_least) {
  // The first block is the guess for the whole tree; when it was short, half as much again a
  // block keeps the unused tail small.
  const size_t size = std::max(next_block_, at_least + kAlign);
  // Runs once, after size was taken: with next_block_ at 4096 the first block gets 4096 bytes and
  // later ones 2048, unless a request needs more.
  if (last_ == nullptr) next_block_ = next_block_ / 2;
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + size));
  block->previous = last_;
  last_ = block;
  // The usable bytes start right behind the header. Whatever was left of the previous block is
  // given up.
  next_ = reinterpret_cast<char*>(block + 1);
  end_ = next_ + size;
}

}  // namespace internal

namespace {

// Returns null for empty text, which pairs with a size_ of 0 and is harmless to delete[]. The
// limit lets callers narrow the length to the 32-bit size_.
char* CopyText(std::string_view s) {
  if (s.size() > UINT32_MAX) throw std::length_error("json: string longer than 4 GiB");
  if (s.empty()) return nullptr;
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  return p;
}

}  // namespace

void Value::DestroySlow() noexcept {
  // A root must return here: its union points into the arena, and the deletes below are for heap
  // payloads only.
  if (storage_ == Storage::kRoot) {
    delete aux_.arena;
    return;
  }
  switch (type_) {
    case Type::kNumber:
    case Type::kString:
      delete[] chars_;
      break;
    case Type::kArray:
      delete heap_elements_;
      break;
    case Type::kObject:
      delete heap_members_;
      break;
    case Type::kNull:
    case Type::kBool:
      break;
  }
}

// Overwrites this value without freeing anything, so it must own nothing beforehand. A heap or
// root source ends up as null and its destructor then frees nothing.
void Value::MoveFrom(Value& other) noexcept {
  if (other.storage_ == Storage::kArena) {
    // The arena belongs to another tree's root, which may go first.
    CopyFrom(other);
    return;
  }
  type_ = other.type_;
  storage_ = other.storage_;
  size_ = other.size_;
  chars_ = other.chars_;
  aux_ = other.aux_;
  other.type_ = Type::kNull;
  other.storage_ = Storage::kHeap;
  other.chars_ = nullptr;
  other.aux_.span = {0, 0};
}

void Value::CopyFrom(const Value& other) {
  type_ = Type::kNull;
  storage_ = Storage::kHeap;
  size_ = 0;
  chars_ = nullptr;
  const Span span = other.span();
  aux_.span = {static_cast<uint32_t>(span.begin), static_cast<uint32_t>(span.end)};
  switch (other.type_) {
    case Type::kNumber:
    case Type::kString:
      chars_ = CopyText({other.chars_, other.size_});
      size_ = other.size_;
      break;
    case Type::kArray: {
      const auto from = other.elements();
      // Copying the elements runs CopyFrom on each of them in turn, so the whole subtree lands on
      // the heap. An empty array keeps the null pointer.
      if (!from.empty()) heap_elements_ = new Elements(from.begin(), from.end());
      break;
    }
    case Type::kObject: {
      const auto from = other.members();
      if (!from.empty()) heap_members_ = new Members(from.begin(), from.end());
      break;
    }
    case Type::kBool:
      bool_ = other.bool_;
      break;
    case Type::kNull:
      break;
  }
  // Set last, so that if an allocation above throws, this value is still a plain null.
  type_ = other.type_;
}

void Value::Detach() {
  if (storage_ == Storage::kHeap) return;
  // The copy has to be finished before Destroy, which for a root frees the arena being copied
  // from. References into the old tree end there, and parsed_size becomes 0.
  Value built(*this);
  Destroy();
  MoveFrom(built);
}

static_assert(sizeof(Value) == 24, "a parsed tree is mostly Values: keep them small");

Value::Value(const Value& other) { CopyFrom(other); }

size_t Value::parsed_size() const noexcept {
  return storage_ == Storage::kRoot ? aux_.arena->text_size : 0;
}

// Valid for a root only: aux_ holds either the arena pointer or a span, in the same bytes.
Span Value::RootSpan() const noexcept { return Span{aux_.arena->root_begin, aux_.arena->root_end}; }

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value Value::Bool(bool b) noexcept {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(int64_t n) {
  // The longest int64 text, -9223372036854775808, takes 20 characters. Plain decimal digits always
  // pass NumberText, so the result can be dereferenced unchecked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return *NumberText(std::string_view(buf, r.ptr));
}

Value Value::Unsigned(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return *NumberText(std::string_view(buf, r.ptr));
}

Result<Value> Value::Double(double d) {
  if (!std::isfinite(d)) return Fail("json: number is not finite");
  // The shortest form needs at most 24 characters, as in -2.2250738585072014e-308.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return NumberText(std::string_view(buf, r.ptr));
}

Result<Value> Value::NumberText(std::string_view text) {
  if (!IsNumberText(text)) return Fail(fmt::format("json: invalid number text \"{}\"", text));
  Value v;
  v.chars_ = CopyText(text);
  v.size_ = static_cast<uint32_t>(text.size());
  v.type_ = Type::kNumber;
  return v;
}

Value Value::String(std::string_view s) {
  Value v;
  v.chars_ = CopyText(s);
  v.size_ = static_cast<uint32_t>(s.size());
  v.type_ = Type::kString;
  return v;
}

Value Value::Array() noexcept {
  Value v;
  v.type_ = Type::kArray;
  return v;
}

Value Value::Object() noexcept {
  Value v;
  v.type_ = Type::kObject;
  return v;
}

bool Value::bool_value() const noexcept {
  assert(is_bool());
  return bool_;
}

Value::Elements& Value::elements() {
  assert(is_array());
  Detach();
  // Array() and copies of empty arrays leave the pointer null, so the vector is made on first
  // mutable use.
  if (heap_elements_ == nullptr) heap_elements_ = new Elements();
  return *heap_elements_;
}

Value::Members& Value::members() {
  assert(is_object());
  Detach();
  if (heap_members_ == nullptr) heap_members_ = new Members();
  return *heap_members_;
}

Result<int64_t> Value::Int64() const {
  if (!is_number()) return Fail(fmt::format("json: expected number, got {}", TypeName(type())));
  const std::string_view t = number_text();
  if (!IsIntegerText(t)) return Fail(NotInteger(t));
  int64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return Fail(OutOfRange(t, "int64"));
  return out;
}

Result<uint64_t> Value::Uint64() const {
  if (!is_number()) return Fail(fmt::format("json: expected number, got {}", TypeName(type())));
  const std::string_view t = number_text();
  if (!IsIntegerText(t)) return Fail(NotInteger(t));
  // Refuses "-0" as well, which Int64 reads as 0.
  if (t.starts_with('-')) return Fail(OutOfRange(t, "uint64"));
  uint64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return Fail(OutOfRange(t, "uint64"));
  return out;
}

Result<double> Value::ToDouble() const {
  if (!is_number()) return Fail(fmt::format("json: expected number, got {}", TypeName(type())));
  const std::string_view t = number_text();
  double out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // from_chars does not say which end of the range was missed, so the magnitude decides: "1e400"
  // gives 401 and is refused, "-1E-999" gives -998 and reads as -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as most JSON readers do; overflow is refused.
    if (DecimalMagnitude(t) > 0) return Fail(OutOfRange(t, "double"));
    return t.starts_with('-') ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return Fail(OutOfRange(t, "double"));
  return out;
}

const Value* Value::Find(std::string_view key) const noexcept {
  if (type_ != Type::kObject) return nullptr;
  for (const auto& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// members() detaches first, so even a lookup that finds nothing turns a parsed tree into a built
// one.
Value* Value::Find(std::string_view key) {
  if (type_ != Type::kObject) return nullptr;
  for (auto& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Value::Set(std::string_view key, Value v) & {
  if (is_null()) type_ = Type::kObject;
  assert(is_object());
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
  } else {
    // Appending can reallocate the vector, so pointers from earlier Find calls must not be used
    // afterwards.
    members().push_back(Member{Key(key), std::move(v)});
  }
  return *this;
}

Value& Value::Push(Value v) & {
  if (is_null()) type_ = Type::kArray;
  assert(is_array());
  elements().push_back(std::move(v));
  return *this;
}

// Spans and storage are left out, so a parsed tree equals its built copy. Numbers compare as text:
// 1.0 and 1 differ.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.type_ != b.type_) return false;
  switch (a.type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return a.bool_value() == b.bool_value();
    case Type::kNumber:
      return a.number_text() == b.number_text();
    case Type::kString:
      return a.string_value() == b.string_value();
    case Type::kArray:
      return std::ranges::equal(a.elements(), b.elements());
    case Type::kObject:
      return std::ranges::equal(a.members(), b.members());
  }
  return false;
}

}  // namespace base::json
