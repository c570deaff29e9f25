// Reading connection URLs as libpq does, for the pool's own query keys and for keeping passwords
// out of messages. Private to base/pg.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::pg::internal {

// The length of the "postgresql://" or "postgres://" prefix, or npos for a key=value string.
std::size_t UrlSchemeEnd(std::string_view url);

// libpq's percent-decoding of URL parts: "%xx" only ("+" stays "+"), never "%00"; nullopt when
// malformed.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace base::pg::internal
