// How the package reads the texts it trims and lower-cases (style properties and values, the page
// margin and the typography values) before checking and writing them. Private to the package.
#pragma once

#include <string>
#include <string_view>

#include "base/unicode/unicode.h"

namespace printspec {

// s without surrounding Unicode white space, every code point in its simple lower case.
inline std::string Normalize(std::string_view s) {
  return base::unicode::ToLower(base::unicode::TrimSpace(s));
}

}  // namespace printspec
