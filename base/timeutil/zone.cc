/*
 * Answers wall-clock questions about an instant by asking the date library for the offset and
 * abbreviation in force then, and finds the instant at which a local date begins. A null tz_
 * stands for UTC, and the methods that read tz_ check for it first. LoadZone resolves names and
 * turns the library's exceptions into a failed Result.
 */
#include "base/timeutil/zone.h"

#include <date/tz.h>

#include <exception>

namespace base::timeutil {
namespace {

std::chrono::sys_seconds ToSysSeconds(Time t) {
  // Flooring rounds instants before 1970 down too: -0.5 s becomes -1 s, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.SysTime());
}

}  // namespace

std::string_view Zone::Name() const noexcept {
  return tz_ == nullptr ? std::string_view("UTC") : tz_->name();
}

std::chrono::seconds Zone::OffsetAt(Time t) const {
  if (tz_ == nullptr) return std::chrono::seconds(0);
  return tz_->get_info(ToSysSeconds(t)).offset;
}

std::string Zone::AbbreviationAt(Time t) const {
  if (tz_ == nullptr) return "UTC";
  return tz_->get_info(ToSysSeconds(t)).abbrev;
}

CivilDate Zone::DateAt(Time t) const {
  // The shifted value only makes the UTC calendar arithmetic below yield local fields: with +8h,
  // 20:00 UTC becomes 04:00 on the next day.
  std::chrono::sys_seconds local = ToSysSeconds(t) + OffsetAt(t);
  std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(local));
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

Time Zone::StartOfDay(const CivilDate& d) const {
  std::chrono::sys_days days = std::chrono::year_month_day(
      std::chrono::year(d.year), std::chrono::month(static_cast<unsigned>(d.month)),
      std::chrono::day(static_cast<unsigned>(d.day)));
  std::chrono::sys_seconds utc_midnight(days);
  if (tz_ == nullptr) return Time::FromSysTime(utc_midnight);
  date::local_seconds local(utc_midnight.time_since_epoch());
  // Where the clock repeats midnight, earliest picks the first of the two instants.
  return Time::FromSysTime(tz_->to_sys(local, date::choose::earliest));
}

base::Result<Zone> LoadZone(std::string_view name) {
  // This result equals a default Zone, since both hold a null tz_.
  if (name == "UTC") return Zone();
  try {
    const date::time_zone* tz = date::locate_zone(name);
    // The zone's file is read on first use; reading it here keeps later calls from throwing.
    (void)tz->get_info(std::chrono::sys_seconds{});
    return Zone(tz);
  } catch (const std::exception& e) {
    // date reports both a missing zone and an unreadable /usr/share/zoneinfo by throwing.
    return base::Fail(
        base::Wrap(base::Wrap(kUnknownZone, e.what()), "load time zone " + std::string(name)));
  }
}

}  // namespace base::timeutil
