// JSON equality and exact ordering of JSON numbers as schemas need them: numbers are compared by
// the value their text writes (1.0 == 1 == 1e0, "1e400" stays exact), never through double, and
// object member order does not matter.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json/value.h"

namespace base::jsonschema {

// -1, 0 or 1 as a < b, a == b, a > b. Both must be valid JSON number texts; exponents beyond
// ±2^60 saturate there (such numbers compare equal to each other).
int CompareNumbers(std::string_view a, std::string_view b) noexcept;

// True when a is an integer multiple of b, exactly; b must be greater than zero.
bool IsMultipleOf(std::string_view a, std::string_view b);

// True when the number written by text has no fractional part ("1.0", "1e2", "-0" but not
// "1.5" or "1e-1").
bool IsIntegerNumber(std::string_view text) noexcept;

// JSON Schema's equality: same type, numbers equal by value, strings byte-equal, arrays equal
// element by element, objects with the same keys whose values are equal.
bool JsonEqual(const json::Value& a, const json::Value& b) noexcept;

// A hash consistent with JsonEqual (equal values hash alike), for finding duplicates without
// comparing every pair.
size_t JsonHash(const json::Value& v) noexcept;

}  // namespace base::jsonschema
