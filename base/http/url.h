// Small URL path helpers shared by the mux, the file server and test requests: percent-decoding
// and the path cleaning rules of Go's path.Clean.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/percent.h"
#include "base/fsutil/path.h"

namespace base::http {

// Decodes %XX escapes; nullopt when an escape is malformed. '+' stays '+' (paths, not forms).
inline std::optional<std::string> PathUnescape(std::string_view s) {
  return encoding::PercentDecode(s);
}

// The first value of key in a raw query ("a=1&b=2"), percent-decoded; nullopt when the key is
// absent or its value badly escaped. A key without "=" has the empty value.
inline std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return PathUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// URL paths clean as file paths do, lexically (Go's path.Clean): "//" collapses, "." goes, ".."
// never climbs above the root.
using fsutil::CleanPath;

}  // namespace base::http
