// Durations written as Go's time.ParseDuration reads them ("1h30m", "45s", "500ms", "1.5us",
// "-2h"), for settings that tools written in Go (pgx's pool keys among them) spell that way.
#pragma once

#include <chrono>
#include <string_view>

#include "base/errors/errors.h"

namespace base::timeutil {

// A possibly signed sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), or "0" alone. Nanosecond precision and range,
// as Go's: a fraction below a nanosecond is dropped, a total beyond ±2^63 ns is refused. The
// error reads as Go's ("time: invalid duration \"1x\"").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace base::timeutil
