// Zone is a time zone from the system's tz database (/usr/share/zoneinfo), or UTC. It turns
// instants into local calendar dates and wall-clock offsets and back. A Zone is a cheap handle to
// data that lives for the whole process; copy it freely, use it from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/time.h"

namespace date {
class time_zone;
}  // namespace date

namespace base::timeutil {

inline const base::Error kUnknownZone = base::Sentinel("unknown time zone");

class Zone {
 public:
  // UTC, which needs no tz database.
  constexpr Zone() noexcept = default;

  // "UTC" or the tz database name ("Asia/Taipei").
  std::string_view Name() const noexcept;
  // Local time minus UTC at instant t (+8h in Taipei).
  std::chrono::seconds OffsetAt(Time t) const;
  // The tz database's abbreviation of the local time at instant t ("CST" in Taipei, "EDT" or
  // "EST" in New York, "UTC" for UTC).
  std::string AbbreviationAt(Time t) const;
  // The local calendar date at instant t.
  CivilDate DateAt(Time t) const;
  // The first instant of date in this zone. Where a clock change skips local midnight, the
  // instant the skipped hour ends.
  Time StartOfDay(const CivilDate& date) const;

  friend bool operator==(const Zone&, const Zone&) = default;

 private:
  friend base::Result<Zone> LoadZone(std::string_view name);
  explicit Zone(const date::time_zone* tz) noexcept : tz_(tz) {}

  const date::time_zone* tz_ = nullptr;  // nullptr is UTC
};

constexpr Zone Utc() noexcept { return Zone(); }

// The zone with this tz database name; kUnknownZone when the system tzdata lacks it.
base::Result<Zone> LoadZone(std::string_view name);

}  // namespace base::timeutil
