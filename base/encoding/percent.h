// Percent-decoding (RFC 3986 2.1) of URL paths and URI fragments. Pure, safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::encoding {

// s with each %XX (either case) replaced by its byte; nullopt when a '%' is not followed by two
// hex digits. '+' stays '+': that is a form's rule, not a URL's.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace base::encoding
