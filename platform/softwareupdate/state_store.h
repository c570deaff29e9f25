// The persisted update state: one row holding the start of the weekly schedule, the last weekly
// slot claimed, and the last release decision with the envelope it rests on. The weekly slot
// computation lives here too, beside the columns it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace platform::softwareupdate {

struct PersistentState {
  base::Time InstallationAnchor;
  std::optional<std::int64_t> LastAutomaticSlot;
  std::optional<base::Time> LastAutomaticAttemptAt;
  std::string ReleaseState;
  std::string ReleaseEnvelope;  // the feed document's bytes; empty when none is kept
};

// Implementations are safe for concurrent use.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // The row; a missing row is an error.
  virtual base::Result<PersistentState> Read(const base::Context& ctx) = 0;
  // Claims slot for one attempt at attempt_at, marking the decision CHECK_FAILED until the
  // check saves its outcome; false when this slot or a later one was claimed already.
  virtual base::Result<bool> ClaimAutomaticSlot(const base::Context& ctx, std::int64_t slot,
                                                base::Time attempt_at) = 0;
  // Keeps the decision and its envelope (none when empty).
  virtual base::Error SaveRelease(const base::Context& ctx, std::string_view release_state,
                                  std::string_view envelope) = 0;
};

// The store over software_update_state.
class PostgresStateStore : public StateStore {
 public:
  // Every time the store writes comes from its caller, so clock is not read; it is taken so
  // that the wiring builds every store alike.
  PostgresStateStore(base::pg::Pool pool, base::Clock clock);

  base::Result<PersistentState> Read(const base::Context& ctx) override;
  base::Result<bool> ClaimAutomaticSlot(const base::Context& ctx, std::int64_t slot,
                                        base::Time attempt_at) override;
  base::Error SaveRelease(const base::Context& ctx, std::string_view release_state,
                          std::string_view envelope) override;

 private:
  base::pg::Pool pool_;
};

// Where the weekly schedule stands at now: weeks (604,800 seconds) are counted from the anchor,
// the first check is due one week after it, and missed weeks are not made up.
struct AutomaticSlot {
  bool due = false;
  std::int64_t slot = 0;  // whole weeks since the anchor; 0 before the first week ends
  base::Time next;        // the end of the current slot
};
AutomaticSlot automaticSchedule(base::Time anchor, std::optional<std::int64_t> last_slot,
                                base::Time now);

}  // namespace platform::softwareupdate
