// Percent-encoding and -decoding (RFC 3986 2.1) of URL paths and URI fragments. Pure, safe for
// concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::encoding {

// s with each %XX (either case) replaced by its byte; nullopt when a '%' is not followed by two
// hex digits. '+' stays '+': that is a form's rule, not a URL's.
std::optional<std::string> PercentDecode(std::string_view s);

// s with every byte outside the unreserved characters (RFC 3986 2.3: letters, digits, "-", ".",
// "_", "~") written as '%' and two upper-case hex digits: a text safe as one path segment.
std::string PercentEncode(std::string_view s);

}  // namespace base::encoding
