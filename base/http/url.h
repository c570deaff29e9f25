// Small URL path helpers shared by the mux, the file server and test requests: percent-decoding
// and the path cleaning rules of Go's path.Clean.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::http {

// Decodes %XX escapes; nullopt when an escape is malformed. '+' stays '+' (paths, not forms).
std::optional<std::string> PathUnescape(std::string_view s);

// Lexically cleans a slash-separated path as Go's path.Clean: collapses "//", drops ".",
// resolves ".." (never above the root of a rooted path). "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace base::http
