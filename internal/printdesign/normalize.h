// How the package reads the texts it trims and lower-cases (style properties and values, the page
// margin and the typography values) before checking and writing them. Private to the package.
#pragma once

#include <string>
#include <string_view>

#include "base/strings/strings.h"
#include "base/unicode/unicode.h"

namespace printdesign {

// s without surrounding Unicode white space, every code point in its simple lower case (Go's
// strings.ToLower of strings.TrimSpace). Nearly every value is ASCII, which takes the short way.
inline std::string Normalize(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return base::unicode::ToLower(base::unicode::TrimSpace(s));
    }
  }
  return base::strings::ToLowerAscii(base::strings::Trim(s, base::strings::kAsciiSpace));
}

}  // namespace printdesign
