// Business dates follow the Asia/Taipei calendar. The program calls LoadTaipei() once at start
// and refuses to start when it fails (tzdata missing); after that Taipei() and the helpers below
// cannot fail.
#pragma once

#include "base/errors/errors.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/time.h"
#include "base/timeutil/zone.h"

namespace base::timeutil {

// Loads Asia/Taipei from the system tzdata and keeps it for Taipei(). Safe to call again.
base::Result<Zone> LoadTaipei();

// The loaded Asia/Taipei zone. Loads it on first use when LoadTaipei() was not called, and aborts
// the process if that fails, since no business date could be computed.
Zone Taipei();

// The Taipei calendar date at instant t.
CivilDate TaipeiDate(Time t);
// The first instant of date in Taipei (16:00 UTC of the day before).
Time StartOfTaipeiDay(const CivilDate& date);
// The first instant after date in Taipei: a day is the half-open range [start, end).
Time EndOfTaipeiDay(const CivilDate& date);

}  // namespace base::timeutil
