// Timestamps and dates arrive in JSON from browsers and peers. Whatever the parsers accept must
// format to text that parses back to the same value; strict dates must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/timeutil/civil_date.h"
#include "base/timeutil/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // An offset can carry an accepted local time past year 0000 or 9999 in UTC; such instants
  // format with a sign or a fifth digit, which the parser refuses, as Go's does.
  constexpr auto kFirst = base::timeutil::Time::FromUnixMicros(-62167219200000000);
  constexpr auto kLast = base::timeutil::Time::FromUnixMicros(253402300799999999);
  if (auto t = base::timeutil::ParseRfc3339(text); t && *t >= kFirst && *t <= kLast) {
    auto again = base::timeutil::ParseRfc3339(base::timeutil::FormatRfc3339Nano(*t));
    if (!again || *again != *t) std::abort();
  }
  if (auto date = base::timeutil::ParseDate(text)) {
    if (base::timeutil::FormatDate(*date) != text) std::abort();
  }
  return 0;
}
