#include "base/json/pointer.h"

namespace base::json {

std::string PointerEscape(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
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

}  // namespace base::json
