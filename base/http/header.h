// Header is an ordered list of HTTP header fields whose names compare case-insensitively, as in
// Go's net/http.Header. Values are kept as given; names are written as first set.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings/strings.h"

namespace base::http {

// HTTP's optional white space (RFC 9110 5.6.3): what may surround field values and list elements.
inline constexpr std::string_view kOptionalWhitespace = " \t";

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with this one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, the rule for header names, schemes and tokens.
inline bool EqualFold(std::string_view a, std::string_view b) noexcept {
  return strings::EqualFoldAscii(a, b);
}

// True when s is a non-empty RFC 9110 token (methods, header and cookie names).
bool IsToken(std::string_view s) noexcept;

}  // namespace base::http
