// Small URL path helpers shared by the mux, the file server and test requests: percent-decoding
// and the path cleaning rules of Go's path.Clean.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/percent.h"
#include "base/errors/errors.h"
#include "base/fsutil/path.h"

namespace base::http {

// Decodes %XX escapes; nullopt when an escape is malformed. '+' stays '+' (paths, not forms).
inline std::optional<std::string> PathUnescape(std::string_view s) {
  return encoding::PercentDecode(s);
}

// The first value of key in a raw query ("a=1&b=2"), decoded as a form decodes it ("+" is a
// blank) and as Go's url.Values.Get reads it: a pair whose name or value does not decode is
// skipped; nullopt when no pair names key. A key without "=" has the empty value.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// Every pair of a raw query, decoded as a form decodes it, in order and with repeats, as Go's
// url.ParseQuery reads it: empty pairs are skipped, a pair without "=" has the empty value, and a
// malformed escape or a ";" anywhere fails the whole query (kMalformedQuery).
inline const Error kMalformedQuery = Sentinel("http: malformed query");
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw_query);

// URL paths clean as file paths do, lexically (Go's path.Clean): "//" collapses, "." goes, ".."
// never climbs above the root.
using fsutil::CleanPath;

}  // namespace base::http
