/*
 * Keeps the update state in a single database row and works out which weekly slot is current. An
 * automatic check first claims its slot, which also marks the release as CHECK_FAILED without an
 * envelope, and saves its outcome afterwards. A process that dies in between thus leaves a failure
 * rather than an outdated decision. The schedule itself is plain arithmetic on the stored anchor
 * and does no database work.
 */
#include "platform/softwareupdate/state_store.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

namespace platform::softwareupdate {
namespace {

// Stored slot numbers count weeks of this length from the anchor, so another length would change
// the meaning of rows already written.
constexpr std::chrono::seconds kWeek(604'800);

// The span borrows the characters without copying, so s must outlive it.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

PostgresStateStore::PostgresStateStore(base::pg::Pool pool, base::Clock) : pool_(std::move(pool)) {}

base::Result<PersistentState> PostgresStateStore::Read(const base::Context& ctx) {
  base::Result<base::pg::Row> row =
      pool_.QueryRow(ctx,
                     "SELECT installation_anchor, last_automatic_slot, last_automatic_attempt_at, "
                     "release_state, release_envelope FROM software_update_state WHERE singleton");
  if (!row) return base::Fail(row.error());
  auto anchor = row->Get<base::pg::UnixMicros>(0);
  auto slot = row->Get<std::optional<std::int64_t>>(1);
  // Two layers are checked: the result fails on a column that cannot be read, while the optional
  // inside it is empty for NULL.
  auto attempt = row->Get<std::optional<base::pg::UnixMicros>>(2);
  auto state = row->Get<std::string>(3);
  auto envelope = row->Get<std::optional<base::pg::Bytes>>(4);
  if (!anchor) return base::Fail(anchor.error());
  if (!slot) return base::Fail(slot.error());
  if (!attempt) return base::Fail(attempt.error());
  if (!state) return base::Fail(state.error());
  if (!envelope) return base::Fail(envelope.error());
  PersistentState s;
  s.InstallationAnchor = base::Time::FromUnixMicros(anchor->value);
  s.LastAutomaticSlot = *slot;
  if (*attempt) s.LastAutomaticAttemptAt = base::Time::FromUnixMicros((*attempt)->value);
  s.ReleaseState = std::move(*state);
  // A NULL envelope stays an empty string, the form SaveRelease takes for having none.
  if (*envelope) s.ReleaseEnvelope.assign((*envelope)->begin(), (*envelope)->end());
  return s;
}

base::Result<bool> PostgresStateStore::ClaimAutomaticSlot(const base::Context& ctx,
                                                          std::int64_t slot,
                                                          base::Time attempt_at) {
  // One conditional UPDATE is the guard between server processes: only the first to reach a
  // slot changes the row.
  base::Result<std::int64_t> changed = pool_.Exec(
      ctx,
      "UPDATE software_update_state SET last_automatic_slot = $1, "
      "last_automatic_attempt_at = $2, release_state = 'CHECK_FAILED', release_envelope = NULL "
      "WHERE singleton AND (last_automatic_slot IS NULL OR last_automatic_slot < $1)",
      slot, base::pg::Param::Timestamptz(attempt_at.UnixMicros()));
  if (!changed) return base::Fail(changed.error());
  // Zero changed rows is not an error: the slot, or a later one, was already claimed.
  return *changed == 1;
}

base::Error PostgresStateStore::SaveRelease(const base::Context& ctx,
                                            std::string_view release_state,
                                            std::string_view envelope) {
  base::pg::Param bytes;
  // An empty envelope leaves the parameter at its default instead of sending a zero-length byte
  // string.
  if (!envelope.empty()) bytes = base::pg::Param::Bytea(Bytes(envelope));
  base::Result<std::int64_t> changed =
      pool_.Exec(ctx,
                 "UPDATE software_update_state SET release_state = $1, release_envelope = $2 "
                 "WHERE singleton",
                 release_state, bytes);
  if (!changed) return changed.error();
  return {};
}

// Before the first full week nothing is due. After that the slot is the number of whole weeks
// since the anchor: on day 15 it is 2 and ends on day 21. Missed weeks are not made up: on day 30
// with slot 1 stored, slot 4 is due once and the next begins on day 35.
AutomaticSlot automaticSchedule(base::Time anchor, std::optional<std::int64_t> last_slot,
                                base::Time now) {
  if (now < anchor + kWeek) return {.due = false, .slot = 0, .next = anchor + kWeek};
  const std::int64_t slot = std::max<std::int64_t>(1, (now - anchor) / kWeek);
  return {
      .due = !last_slot || *last_slot < slot, .slot = slot, .next = anchor + kWeek * (slot + 1)};
}

}  // namespace platform::softwareupdate
