// The case lifecycle: outcome, post-win status, reopening, voiding a version, deletion and
// restore, inside the mutation frame that every idempotent change of the package shares.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/pg/error.h"
#include "base/pg/row_scanner.h"
#include "base/unicode/unicode.h"
#include "internal/audit/audit.h"
#include "internal/caseflow/caseflow.h"
#include "internal/caseflow/store_internal.h"
#include "internal/idempotency/idempotency.h"

namespace caseflow {

using base::json::Value;
using base::pg::Tx;
using base::uuid::Uuid;
using internal::kCaseResource;
using internal::kVersionResource;
using internal::TextOrNull;
using internal::TimeParam;

namespace internal {

// No id becomes an empty string, so event values keep a string member: a lost case records
// "winningVersionId":"" and not null.
std::string UuidText(const std::optional<Uuid>& id) { return id ? id->ToString() : ""; }

// Turns constraint failures into errors that the package's callers know: 23505 is PostgreSQL's
// unique violation, 23514 its check violation. The database error is joined on rather than
// dropped, so its details stay available. Every other error passes through unchanged.
base::Error MapDatabaseError(const base::Error& err) {
  const std::string_view state = base::pg::SqlState(err);
  if (state == "23505") return base::Join({ErrInvalidReason, err});
  if (state == "23514") return base::Join({ErrInvalidState, err});
  return err;
}

// An empty error means yes. The role and the active flag are tested together, so a deactivated
// administrator is refused like a member, and an actor without a user row gets ErrForbidden rather
// than a not-found error. It reads inside the caller's transaction, as part of the change it
// guards.
base::Error RequireAdmin(const base::Context& ctx, Tx& tx, const Uuid& actor) {
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx, "SELECT local_role = 'ADMIN' AND is_active FROM local_users WHERE id = $1", actor);
  if (!row) return base::Is(row.error(), base::pg::kNoRows) ? ErrForbidden : row.error();
  base::Result<bool> admin = row->Get<bool>(0);
  if (!admin) return admin.error();
  return *admin ? base::Error() : ErrForbidden;
}

// Returns the label so that the caller can store its text beside the id. A reason is optional:
// without an id the result is an empty label and no query runs. An unknown id, an inactive option
// and an option of another category all give ErrInvalidReason, so a LOST reason cannot be used for
// a REOPEN.
base::Result<std::string> ValidateReason(const base::Context& ctx, Tx& tx,
                                         const std::optional<Uuid>& reason_option_id,
                                         std::string_view category) {
  if (!reason_option_id) return std::string();
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx, "SELECT label FROM reason_options WHERE id = $1 AND category = $2 AND is_active",
      *reason_option_id, category);
  if (!row) {
    return base::Fail(base::Is(row.error(), base::pg::kNoRows) ? ErrInvalidReason : row.error());
  }
  return row->Get<std::string>(0);
}

// Writes on the caller's transaction, so the audit record is committed or rolled back together
// with the change it describes.
base::Error InsertAudit(const base::Context& ctx, Tx& tx, std::string_view action,
                        std::string_view resource_type, const Uuid& actor, const Uuid& resource_id,
                        base::Time now) {
  return audit::Write(ctx, tx,
                      {.actor = actor,
                       .action = std::string(action),
                       .resource_type = std::string(resource_type),
                       .resource_id = resource_id,
                       .occurred_at = now},
                      {.missing = ErrForbidden});
}

// Moves the activity time and the update stamp together. The number of rows is not looked at, so
// an id that matches no case still counts as success; the caller must have found the case first.
base::Error TouchCase(const base::Context& ctx, Tx& tx, const Uuid& case_id, const Uuid& actor,
                      base::Time now) {
  base::Result<std::int64_t> done =
      tx.Exec(ctx,
              "UPDATE quote_cases SET latest_activity_at = $2, updated_at = $2, updated_by = $3 "
              "WHERE id = $1",
              case_id, TimeParam(now), actor);
  return done ? base::Error() : done.error();
}

}  // namespace internal

namespace {

// A pending record with the same hash: committed claims are always completed, so something
// other than this package wrote it.
const base::Error kIncompleteMutation = base::Sentinel("incomplete case mutation");

std::string CompactJson(const Value& v) { return base::json::Write(v); }

std::string TrimmedCopy(std::string_view text) {
  return std::string(base::unicode::TrimSpace(text));
}

// The comparison is exact, capitals included: "won" does not match "WON".
bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Every live reminder goes with the state it was saved under; the reminder trigger still sees
// the case won with that version, since this runs before the case row changes.
base::Error SoftDeleteReminders(const base::Context& ctx, Tx& tx, const Uuid& case_id,
                                const Uuid& actor, base::Time now) {
  // The deleted_at filter keeps the time and actor of reminders deleted earlier. A case without
  // live reminders updates no rows, and that is a success.
  base::Result<std::int64_t> done =
      tx.Exec(ctx,
              "UPDATE payment_reminders SET deleted_at = $2, deleted_by = $3, updated_at = $2, "
              "updated_by = $3 WHERE quote_case_id = $1 AND deleted_at IS NULL",
              case_id, TimeParam(now), actor);
  return done ? base::Error() : done.error();
}

// Filled with designated initializers, so an event without a reason, such as a post-win status
// change, just leaves those members out. The type is a view and must stay valid until InsertEvent
// returns.
struct EventRow {
  std::string_view type{};
  Value previous{};
  Value next{};
  std::optional<Uuid> reason_option_id{};
  // The option's wording when the event happened. It is stored beside the id, so a later change of
  // the label does not rewrite the history.
  std::string reason_label{};
  std::string detail{};  // trimmed
};

// Each call makes a new event id, so nothing here stops a second insert. That a repeated request
// leaves one event depends on the idempotency frame in Mutate. The two values are sent as JSON
// text and cast to jsonb by the statement.
base::Error InsertEvent(const base::Context& ctx, Tx& tx, const Uuid& case_id, const Uuid& actor,
                        base::Time now, const EventRow& e) {
  base::Result<std::int64_t> done = tx.Exec(
      ctx,
      "INSERT INTO quote_case_events (id, quote_case_id, event_type, previous_value, new_value, "
      "reason_option_id, reason_label_snapshot, detail, created_at, created_by) "
      "VALUES ($1, $2, $3, $4::jsonb, $5::jsonb, $6, $7, $8, $9, $10)",
      base::uuid::NewV4(), case_id, e.type, CompactJson(e.previous), CompactJson(e.next),
      e.reason_option_id, TextOrNull(e.reason_label), TextOrNull(e.detail), TimeParam(now), actor);
  return done ? base::Error() : done.error();
}

// The live case's row, locked; ErrNotFound when there is none.
base::Result<base::pg::Row> LockLiveCase(const base::Context& ctx, Tx& tx, const Uuid& case_id) {
  // FOR UPDATE holds the row until the transaction ends, so a second change of the same case waits
  // and then sees the result of the first. That is why callers may decide on the state they read
  // and update later. ReadLockedCase reads the columns by position, so the select list and that
  // method must change together.
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx,
      "SELECT outcome, COALESCE(post_win_status, ''), winning_version_id::text FROM quote_cases "
      "WHERE id = $1 AND deleted_at IS NULL FOR UPDATE",
      case_id);
  // An unknown case and a deleted one look the same to the caller.
  if (!row && base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrNotFound);
  return row;
}

struct CaseState {
  std::string outcome{};
  std::string post_win_status{};  // "" when NULL
  // Set by a win and cleared by reopening.
  std::optional<Uuid> winning_version_id{};
};

base::Result<CaseState> ReadLockedCase(const base::Context& ctx, Tx& tx, const Uuid& case_id) {
  base::Result<base::pg::Row> row = LockLiveCase(ctx, tx, case_id);
  if (!row) return base::Fail(row.error());
  base::pg::RowScanner s(*row);
  // Initializers in braces are evaluated from left to right, so the two reads take the columns in
  // select order: outcome first, then the post-win status. Swapping the members would swap the
  // values.
  CaseState state{.outcome = s.Get<std::string>(), .post_win_status = s.Get<std::string>()};
  state.winning_version_id = s.OptionalId();
  // The reads above return plain values, so this is where a column that could not be read turns
  // into an error; the state must not be used before it.
  if (base::Error err = s.Finish("quote case")) return base::Fail(err);
  return state;
}

// True when the version belongs to the case and is neither voided nor deleted.
base::Result<bool> UsableVersionOfCase(const base::Context& ctx, Tx& tx, const Uuid& version_id,
                                       const Uuid& case_id) {
  // The left join keeps versions that have no state row; their voided_at and deleted_at come out
  // NULL, so they count as usable. The caller holds the case lock, and VoidVersion takes that lock
  // as well, so a void cannot slip in between this check and the win.
  base::Result<base::pg::Rows> rows =
      tx.Query(ctx,
               "SELECT 1 FROM quote_versions v LEFT JOIN quote_version_states s "
               "ON s.quote_version_id = v.id WHERE v.id = $1 AND v.quote_case_id = $2 "
               "AND s.voided_at IS NULL AND s.deleted_at IS NULL",
               version_id, case_id);
  if (!rows) return base::Fail(rows.error());
  return !rows->empty();
}

// "label：detail", or whichever of the two there is, or "" for neither.
std::string VoidReason(std::string_view label, std::string_view detail) {
  if (label.empty()) return std::string(detail);
  if (detail.empty()) return std::string(label);
  // The escaped bytes are the UTF-8 form of the full-width colon. The label "Typo" with the detail
  // "B" gives the two joined by that colon, with no spaces.
  return std::string(label) + "\xEF\xBC\x9A" + std::string(detail);
}

}  // namespace

Store::Store(base::pg::Pool pool, base::pg::Pool history_reads, base::Clock clock,
             std::shared_ptr<quoteaccess::Store> access)
    : pool_(std::move(pool)),
      history_reads_(history_reads.Lane()),
      clock_(std::move(clock)),
      access_(std::move(access)) {}

// Changes take their time from the injected clock and pass it to SQL as a parameter instead of
// calling now() there, so whoever builds the store controls the timestamps.
base::Time Store::Now() const { return clock_(); }

// The frame around each change of a case or version. The caller's function gets the open
// transaction and one timestamp, and does its checks and writes there; the completion for the key
// is returned only after it succeeds. The caller learns only whether the request succeeded, not
// whether it ran now or was a replay.
base::Error Store::Mutate(const base::Context& ctx, const Mutation& m, const Frame& frame) {
  // A replay reads nothing back: the handler answers from the request path.
  const idempotency::Policy policy{
      .key_reused = ErrIdempotencyReused, .pending = kIncompleteMutation, .replays_answer = false};
  const std::string path_id = frame.path_id.ToString();
  const idempotency::Request request{
      .actor = m.actor,
      .method = std::string(frame.method),
      .endpoint = frame.endpoint,
      .key = m.key,
      // With the path's id in the hash, the same key and body on another case is a reused key
      // rather than a replay that did nothing there.
      .hash = idempotency::HashParts({path_id, m.fingerprint}),
  };
  base::Result<idempotency::Outcome> outcome = idempotency::Mutate(
      ctx, pool_, policy, request, Now(), [&](Tx& tx) -> base::Result<idempotency::Completion> {
        // Read once for the whole change, so the case row, the event or audit record and the
        // completion all carry the same time. The Now() passed to the idempotency call is a
        // separate, earlier reading.
        const base::Time now = Now();
        // A failed change leaves before a completion exists, so a refusal such as ErrInvalidState
        // is not recorded as a finished request.
        if (base::Error err = frame.change(tx, now)) return base::Fail(err);
        return idempotency::Completion{
            .status = 200,
            .document = Value::Object().Set("caseId", Value::String(path_id)),
            .resource_type = std::string(frame.resource_type),
            .resource_id = frame.path_id,
            .completed_at = now,
        };
      });
  return outcome ? base::Error() : outcome.error();
}

// Closes a case that is in progress: lock and check the row, check the winner and the reason,
// remove the reminders, update the row, record the event. All the refusals come before the first
// write. The lambda holds the arguments by reference, so it must not be kept beyond this call.
base::Error Store::ChangeOutcome(const base::Context& ctx, const Mutation& m, const Uuid& case_id,
                                 const OutcomeInput& input) {
  const auto change = [&](Tx& tx, base::Time now) -> base::Error {
    base::Result<CaseState> state = ReadLockedCase(ctx, tx, case_id);
    if (!state) return state.error();
    // Only an open case can get an outcome, so going from WON to LOST takes a Reopen first, which
    // clears the winner. The outcome's spelling is checked after the lock, so for a missing case
    // ErrNotFound wins over a bad outcome.
    if (state->outcome != "IN_PROGRESS" ||
        !OneOf(input.outcome, {"WON", "LOST", "CANCELLED", "NO_RESPONSE"})) {
      return ErrInvalidState;
    }
    // The winner and the outcome must agree in both directions: WON without a version is refused,
    // and so is LOST with one.
    const bool won = input.outcome == "WON";
    if (won) {
      if (!input.winning_version_id) return ErrInvalidState;
      base::Result<bool> usable = UsableVersionOfCase(ctx, tx, *input.winning_version_id, case_id);
      if (!usable) return usable.error();
      if (!*usable) return ErrInvalidState;
    } else if (input.winning_version_id) {
      return ErrInvalidState;
    }
    // No reason category is named WON, so any reason given with a win is refused here.
    base::Result<std::string> label =
        internal::ValidateReason(ctx, tx, input.reason_option_id, input.outcome);
    if (!label) return label.error();
    if (base::Error err = SoftDeleteReminders(ctx, tx, case_id, m.actor, now)) return err;
    // A win starts out as EXECUTING; the other outcomes have no post-win status.
    const std::string_view post_win = won ? "EXECUTING" : "";
    base::Result<std::int64_t> updated = tx.Exec(
        ctx,
        "UPDATE quote_cases SET outcome = $2, winning_version_id = $3, post_win_status = $4, "
        "latest_activity_at = $5, updated_at = $5, updated_by = $6 WHERE id = $1",
        case_id, input.outcome, input.winning_version_id, TextOrNull(post_win), TimeParam(now),
        m.actor);
    // Rules that the table itself enforces can still fail here; a failed check constraint becomes
    // ErrInvalidState rather than a bare database error.
    if (!updated) return internal::MapDatabaseError(updated.error());
    // The previous outcome can be a literal because the check above lets no other state through.
    // For a lost case the new value is
    // {"outcome":"LOST","winningVersionId":"","postWinStatus":""}.
    return InsertEvent(
        ctx, tx, case_id, m.actor, now,
        {.type = "OUTCOME_CHANGED",
         .previous = Value::Object().Set("outcome", Value::String("IN_PROGRESS")),
         .next = Value::Object()
                     .Set("outcome", Value::String(input.outcome))
                     .Set("winningVersionId",
                          Value::String(internal::UuidText(input.winning_version_id)))
                     .Set("postWinStatus", Value::String(std::string(post_win))),
         .reason_option_id = input.reason_option_id,
         .reason_label = *label,
         .detail = TrimmedCopy(input.detail)});
  };
  return Mutate(ctx, m,
                {.method = "POST",
                 .endpoint = "/api/v1/quote-cases/{caseId}/outcome",
                 .path_id = case_id,
                 .resource_type = kCaseResource,
                 .change = change});
}

// Moves a won case between its four post-win states. Any of them may follow any other, so
// COMPLETED can go back to EXECUTING; only the outcome is checked.
base::Error Store::ChangePostWinStatus(const base::Context& ctx, const Mutation& m,
                                       const Uuid& case_id, std::string_view status,
                                       std::string_view detail) {
  // An unknown status is refused before Mutate is called, so the request's key is not claimed and
  // can be used again with a valid status.
  if (!OneOf(status, {"EXECUTING", "PAUSED", "COMPLETED", "TERMINATED"})) return ErrInvalidState;
  const auto change = [&](Tx& tx, base::Time now) -> base::Error {
    base::Result<CaseState> state = ReadLockedCase(ctx, tx, case_id);
    if (!state) return state.error();
    if (state->outcome != "WON") return ErrInvalidState;
    // Setting the status it already has succeeds without an update or an event, so the case's
    // activity time does not move. The frame still completes the key.
    if (state->post_win_status == status) return {};
    base::Result<std::int64_t> updated = tx.Exec(
        ctx,
        "UPDATE quote_cases SET post_win_status = $2, latest_activity_at = $3, updated_at = $3, "
        "updated_by = $4 WHERE id = $1",
        case_id, status, TimeParam(now), m.actor);
    if (!updated) return internal::MapDatabaseError(updated.error());
    return InsertEvent(
        ctx, tx, case_id, m.actor, now,
        {.type = "POST_WIN_STATUS_CHANGED",
         .previous = Value::Object().Set("postWinStatus", Value::String(state->post_win_status)),
         .next = Value::Object().Set("postWinStatus", Value::String(std::string(status))),
         .detail = TrimmedCopy(detail)});
  };
  return Mutate(ctx, m,
                {.method = "POST",
                 .endpoint = "/api/v1/quote-cases/{caseId}/post-win-status",
                 .path_id = case_id,
                 .resource_type = kCaseResource,
                 .change = change});
}

// Puts a closed case, won or not, back in progress. The reason is optional and must be of category
// REOPEN when given. An open case is refused, so a second reopening under a new key gives
// ErrInvalidState.
base::Error Store::Reopen(const base::Context& ctx, const Mutation& m,
                          const std::optional<Uuid>& reason_option_id, const Uuid& case_id,
                          std::string_view detail) {
  const auto change = [&](Tx& tx, base::Time now) -> base::Error {
    base::Result<CaseState> state = ReadLockedCase(ctx, tx, case_id);
    if (!state) return state.error();
    if (state->outcome == "IN_PROGRESS") return ErrInvalidState;
    base::Result<std::string> label = internal::ValidateReason(ctx, tx, reason_option_id, "REOPEN");
    if (!label) return label.error();
    // Has to come before the update, which clears the winner that the reminders were saved under.
    if (base::Error err = SoftDeleteReminders(ctx, tx, case_id, m.actor, now)) return err;
    // The winner and the post-win status are cleared in the same statement as the outcome, so the
    // open case keeps neither.
    base::Result<std::int64_t> updated =
        tx.Exec(ctx,
                "UPDATE quote_cases SET outcome = 'IN_PROGRESS', winning_version_id = NULL, "
                "post_win_status = NULL, latest_activity_at = $2, updated_at = $2, updated_by = $3 "
                "WHERE id = $1",
                case_id, TimeParam(now), m.actor);
    if (!updated) return internal::MapDatabaseError(updated.error());
    // The update has just erased the old outcome, winner and status from the case row, so the
    // event keeps them. They come from the state read under the lock, not from the row as it is
    // now.
    return InsertEvent(
        ctx, tx, case_id, m.actor, now,
        {.type = "REOPENED",
         .previous = Value::Object()
                         .Set("outcome", Value::String(state->outcome))
                         .Set("winningVersionId",
                              Value::String(internal::UuidText(state->winning_version_id)))
                         .Set("postWinStatus", Value::String(state->post_win_status)),
         .next = Value::Object().Set("outcome", Value::String("IN_PROGRESS")),
         .reason_option_id = reason_option_id,
         .reason_label = *label,
         .detail = TrimmedCopy(detail)});
  };
  return Mutate(ctx, m,
                {.method = "POST",
                 .endpoint = "/api/v1/quote-cases/{caseId}/reopen",
                 .path_id = case_id,
                 .resource_type = kCaseResource,
                 .change = change});
}

// Voids one version and points its case at the newest version still usable. The path names the
// version, so the case is found through it and both rows are locked. The trace is an audit record,
// not a case event.
base::Error Store::VoidVersion(const base::Context& ctx, const Mutation& m,
                               const std::optional<Uuid>& reason_option_id, const Uuid& version_id,
                               std::string_view detail) {
  const auto change = [&](Tx& tx, base::Time now) -> base::Error {
    // Comes before the lookup, so an actor who is not an administrator gets ErrForbidden whether
    // or not the version exists.
    if (base::Error err = internal::RequireAdmin(ctx, tx, m.actor)) return err;
    // The comparison with the winner is NULL while the case has none; IS TRUE turns that into
    // false, so the column can be read as a plain bool. A version of a deleted case gives no row
    // and so ErrNotFound.
    base::Result<base::pg::Row> row =
        tx.QueryRow(ctx,
                    "SELECT c.id::text, v.id = c.winning_version_id IS TRUE, "
                    "EXISTS (SELECT 1 FROM quote_version_states s WHERE s.quote_version_id = v.id "
                    "AND (s.voided_at IS NOT NULL OR s.deleted_at IS NOT NULL)) "
                    "FROM quote_versions v JOIN quote_cases c ON c.id = v.quote_case_id "
                    "WHERE v.id = $1 AND c.deleted_at IS NULL FOR UPDATE OF c, v",
                    version_id);
    if (!row) return base::Is(row.error(), base::pg::kNoRows) ? ErrNotFound : row.error();
    base::pg::RowScanner s(*row);
    const Uuid case_id = s.Id();
    const bool winning = s.Get<bool>();
    const bool gone = s.Get<bool>();
    if (base::Error err = s.Finish("quote version")) return err;
    // A winning version has to stay while the case is won; reopening the case first makes it an
    // ordinary version again. Refusing one already voided or deleted keeps its first void time and
    // reason from being overwritten below.
    if (winning || gone) return ErrInvalidState;
    base::Result<std::string> label = internal::ValidateReason(ctx, tx, reason_option_id, "VOID");
    if (!label) return label.error();
    const std::string reason = VoidReason(*label, TrimmedCopy(detail));
    // A version may have no state row yet, or one that is neither voided nor deleted; the upsert
    // covers both. It must run before the latest version is worked out, or the voided one could be
    // picked again. With versions 1, 2 and 3 usable, voiding 3 leaves 2 as the latest; with no
    // usable version left, the column becomes NULL.
    base::Result<std::int64_t> voided = tx.Exec(
        ctx,
        "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by, void_reason) "
        "VALUES ($1, $2, $3, $4) ON CONFLICT (quote_version_id) DO UPDATE SET "
        "voided_at = EXCLUDED.voided_at, voided_by = EXCLUDED.voided_by, "
        "void_reason = EXCLUDED.void_reason",
        version_id, TimeParam(now), m.actor, TextOrNull(reason));
    if (!voided) return internal::MapDatabaseError(voided.error());
    // The next save moves the latest version again; until then it is the newest usable one.
    base::Result<std::int64_t> moved =
        tx.Exec(ctx,
                "UPDATE quote_cases c SET latest_version_id = (SELECT v.id FROM quote_versions v "
                "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
                "WHERE v.quote_case_id = c.id AND s.voided_at IS NULL AND s.deleted_at IS NULL "
                "ORDER BY v.version_no DESC LIMIT 1), latest_activity_at = $2, updated_at = $2, "
                "updated_by = $3 WHERE c.id = $1",
                case_id, TimeParam(now), m.actor);
    if (!moved) return moved.error();
    return internal::InsertAudit(ctx, tx, "QUOTE_VERSION_VOIDED", kVersionResource, m.actor,
                                 version_id, now);
  };
  return Mutate(ctx, m,
                {.method = "POST",
                 .endpoint = "/api/v1/quote-versions/{versionId}/void",
                 .path_id = version_id,
                 .resource_type = kVersionResource,
                 .change = change});
}

// The row stays in the table, marked as deleted, so RestoreCase can bring it back.
base::Error Store::DeleteCase(const base::Context& ctx, const Mutation& m, const Uuid& case_id) {
  return SetCaseDeleted(ctx, m, case_id, true);
}

base::Error Store::RestoreCase(const base::Context& ctx, const Mutation& m, const Uuid& case_id) {
  return SetCaseDeleted(ctx, m, case_id, false);
}

// Shares one path between deleting and restoring, which differ in the statement, the audit action
// and the route. Neither touches the outcome, the winner or the reminders, so a restored case has
// the state it was deleted with.
base::Error Store::SetCaseDeleted(const base::Context& ctx, const Mutation& m, const Uuid& case_id,
                                  bool deleted) {
  const auto change = [&](Tx& tx, base::Time now) -> base::Error {
    if (base::Error err = internal::RequireAdmin(ctx, tx, m.actor)) return err;
    // A draft-only case has no number and is neither listed nor deleted.
    base::Result<std::int64_t> updated =
        deleted ? tx.Exec(ctx,
                          "UPDATE quote_cases SET deleted_at = $2, deleted_by = $3, "
                          "latest_activity_at = $2, updated_at = $2, updated_by = $3 "
                          "WHERE id = $1 AND quote_number IS NOT NULL AND deleted_at IS NULL",
                          case_id, TimeParam(now), m.actor)
                : tx.Exec(ctx,
                          "UPDATE quote_cases SET deleted_at = NULL, deleted_by = NULL, "
                          "latest_activity_at = $2, updated_at = $2, updated_by = $3 "
                          "WHERE id = $1 AND quote_number IS NOT NULL AND deleted_at IS NOT NULL",
                          case_id, TimeParam(now), m.actor);
    if (!updated) return updated.error();
    // The WHERE clause is the check, so no separate read is needed. No row means an unknown case,
    // one without a number, or one already in the state asked for. Deleting twice under two keys
    // therefore gives ErrNotFound the second time, while the same request under the same key is a
    // replay and succeeds.
    if (*updated == 0) return ErrNotFound;
    return internal::InsertAudit(ctx, tx, deleted ? "QUOTE_CASE_DELETED" : "QUOTE_CASE_RESTORED",
                                 kCaseResource, m.actor, case_id, now);
  };
  // The method and the route pattern are part of the idempotency request, and they tell a delete
  // from a restore of the same case.
  return Mutate(ctx, m,
                {.method = deleted ? "DELETE" : "POST",
                 .endpoint = deleted ? "/api/v1/quote-cases/{caseId}"
                                     : "/api/v1/quote-cases/{caseId}/restore",
                 .path_id = case_id,
                 .resource_type = kCaseResource,
                 .change = change});
}

}  // namespace caseflow
