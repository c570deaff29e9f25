#include "base/json/value.h"

#include <fmt/format.h>

#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>

namespace base::json {
namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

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
    if (seen_nonzero) ++mag;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && IsDigit(t[i]); ++i) {
      if (seen_nonzero) break;
      if (t[i] != '0') {
        seen_nonzero = true;
        break;
      }
      --mag;
    }
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    long exp = 0;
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

Value::Value(const Value& other)
    : type_(Type::kNull), span_begin_(other.span_begin_), span_end_(other.span_end_) {
  switch (other.type_) {
    case Type::kNumber:
    case Type::kString:
      new (&text_) std::string(other.text_);
      break;
    case Type::kArray:
      new (&elements_) Elements(other.elements_);
      break;
    case Type::kObject:
      new (&members_) Members(other.members_);
      break;
    case Type::kBool:
      bool_ = other.bool_;
      break;
    case Type::kNull:
      break;
  }
  type_ = other.type_;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value Value::Bool(bool b) noexcept {
  Value v;
  v.InitBool(b);
  return v;
}

Value Value::Number(int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  Value v;
  v.InitText(Type::kNumber).assign(buf, r.ptr);
  return v;
}

Value Value::Unsigned(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  Value v;
  v.InitText(Type::kNumber).assign(buf, r.ptr);
  return v;
}

Result<Value> Value::Double(double d) {
  if (!std::isfinite(d)) return Fail("json: number is not finite");
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  Value v;
  v.InitText(Type::kNumber).assign(buf, r.ptr);
  return v;
}

Result<Value> Value::NumberText(std::string_view text) {
  if (!IsNumberText(text)) return Fail(fmt::format("json: invalid number text \"{}\"", text));
  Value v;
  v.InitText(Type::kNumber).assign(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.InitText(Type::kString) = std::move(s);
  return v;
}

bool Value::bool_value() const noexcept {
  assert(is_bool());
  return bool_;
}
const std::string& Value::string_value() const noexcept {
  assert(is_string());
  return text_;
}
std::string_view Value::number_text() const noexcept {
  assert(is_number());
  return text_;
}
const Value::Elements& Value::elements() const noexcept {
  assert(is_array());
  return elements_;
}
Value::Elements& Value::elements() noexcept {
  assert(is_array());
  return elements_;
}
const Value::Members& Value::members() const noexcept {
  assert(is_object());
  return members_;
}
Value::Members& Value::members() noexcept {
  assert(is_object());
  return members_;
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
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) noexcept {
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

Value& Value::Set(std::string key, Value v) & {
  if (is_null()) InitObject();
  assert(is_object());
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
  } else {
    members().push_back(Member{std::move(key), std::move(v)});
  }
  return *this;
}

Value& Value::Push(Value v) & {
  if (is_null()) InitArray();
  assert(is_array());
  elements().push_back(std::move(v));
  return *this;
}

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
      return a.elements() == b.elements();
    case Type::kObject:
      return a.members() == b.members();
  }
  return false;
}

}  // namespace base::json
