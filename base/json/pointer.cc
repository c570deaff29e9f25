/*
 * Writes JSON pointers in two ways, by appending a step to a parent string or by unwinding a chain
 * of links, with keys escaped by the same helper.
 */
#include "base/json/pointer.h"

#include <charconv>

namespace base::json {
namespace {

// One pass keeps the "~" written for a slash from being escaped again: "a/~b" becomes "a~1~0b".
void AppendEscaped(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string PointerEscape(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  AppendEscaped(out, key);
  return out;
}

std::string PointerAppend(std::string_view parent, std::string_view key) {
  std::string out(parent);
  out += '/';
  out += PointerEscape(key);
  return out;
}

std::string PointerAppend(std::string_view parent, size_t index) {
  std::string out(parent);
  out += '/';
  out += std::to_string(index);
  return out;
}

std::string PointerLink::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void PointerLink::AppendTo(std::string& out) const {
  if (parent_ == nullptr) return;
  // Recursing first puts the outermost step at the front.
  parent_->AppendTo(out);
  out += '/';
  if (is_index_) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, index_).ptr);
    return;
  }
  AppendEscaped(out, key_);
}

}  // namespace base::json
