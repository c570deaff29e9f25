// RFC 3339 timestamps as JSON, logs and signed documents carry them, matching Go's time.RFC3339
// and time.RFC3339Nano so that peers written in Go read and write the same text.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "base/timeutil/zone.h"

namespace base::timeutil {

inline const base::Error kInvalidTimestamp = base::Sentinel("invalid rfc 3339 timestamp");

// Instants outside the years 0000-9999 format with a sign or a fifth year digit, which
// ParseRfc3339 refuses (as Go's parser does).
//
// "2026-12-15T10:20:30Z": UTC, whole seconds (the fraction is dropped, not rounded).
std::string FormatRfc3339(Time t);
// "2026-12-15T10:20:30.5Z": UTC with the fraction, trailing zeros trimmed, none when zero.
std::string FormatRfc3339Nano(Time t);
// "2026-12-15T18:20:30+08:00": local time in zone with its offset ("Z" for a zero offset),
// whole seconds.
std::string FormatRfc3339In(Time t, const Zone& zone);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with upper-case T and Z, a fraction of 1-9
// digits (digits past microseconds dropped), years 0000-9999, every field in range (no month 13,
// February 30, hour 24, second 60 or offset beyond 23:59). Anything else is kInvalidTimestamp.
base::Result<Time> ParseRfc3339(std::string_view text);

}  // namespace base::timeutil
