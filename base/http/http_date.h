// HTTP dates (Expires, Last-Modified, If-Modified-Since, ...) to and from unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::http {

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::int64_t unix_seconds);

// Accepts the three forms HTTP allows: IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT")
// and asctime ("Sun Nov  6 08:49:37 1994"); nullopt otherwise.
std::optional<std::int64_t> ParseHTTPDate(std::string_view s);

}  // namespace base::http
