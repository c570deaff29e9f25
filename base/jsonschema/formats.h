// The string formats schemas assert: "uuid", "date" and "date-time". Each check takes the whole
// string; anything around the value (spaces, a trailing newline, a URN prefix) fails it.
#pragma once

#include <string_view>

namespace base::jsonschema {

// 8-4-4-4-12 hex digits of either case; any version and variant nibble.
bool IsUuid(std::string_view text) noexcept;
// RFC 3339 full-date naming a real day of the proleptic Gregorian calendar.
bool IsDate(std::string_view text) noexcept;
// RFC 3339 date-time: T and Z of either case, an optional fraction of any length, an offset of
// Z or ±hh:mm, and a leap second only where it falls on 23:59:60 UTC.
bool IsDateTime(std::string_view text) noexcept;

}  // namespace base::jsonschema
