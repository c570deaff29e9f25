/*
 * Keeps one Asia/Taipei zone for the whole process, loaded on first need under a mutex, and
 * answers calendar questions with it.
 */
#include "base/timeutil/taipei.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace base::timeutil {
namespace {

constexpr std::string_view kTaipeiName = "Asia/Taipei";

std::mutex taipei_mu;
std::optional<Zone> taipei_zone;  // guarded by taipei_mu

}  // namespace

base::Result<Zone> LoadTaipei() {
  std::lock_guard lock(taipei_mu);
  if (taipei_zone) return *taipei_zone;
  auto zone = LoadZone(kTaipeiName);
  // A failure is not stored, so a later call tries the load again.
  if (!zone) {
    return base::Fail(base::Wrap(zone.error(), "the system tzdata (package tzdata) lacks it"));
  }
  taipei_zone = *zone;
  return *zone;
}

Zone Taipei() {
  auto zone = LoadTaipei();
  if (!zone) {
    std::fprintf(stderr, "%s\n", zone.error().Message().c_str());
    std::abort();
  }
  return *zone;
}

CivilDate TaipeiDate(Time t) { return Taipei().DateAt(t); }

Time StartOfTaipeiDay(const CivilDate& date) { return Taipei().StartOfDay(date); }

// Asks for the next day's start instead of adding 24 hours, because a day on which the clocks
// change has another length.
Time EndOfTaipeiDay(const CivilDate& date) { return Taipei().StartOfDay(AddDays(date, 1)); }

}  // namespace base::timeutil
