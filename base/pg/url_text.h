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

// Just past the "user[:password]@" of a URL whose authority starts at `authority`, or `authority`
// itself when there is none. libpq takes the credentials up to the first '@' that comes before any
// '/', so a password may hold '?', '#' and ':' unescaped.
std::size_t CredentialsEnd(std::string_view url, std::size_t authority);

// Where the query of a URL whose authority starts at `authority` begins (its '?'), or npos.
std::size_t QueryStart(std::string_view url, std::size_t authority);

// libpq's percent-decoding of URL parts: "%xx" only ("+" stays "+"), never "%00"; nullopt when
// malformed.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace base::pg::internal
