// Follow-ups, payment reminders and reason options: the small records hanging off a case.
#include <string>
#include <string_view>

#include "base/pg/error.h"
#include "base/pg/row_scanner.h"
#include "base/unicode/unicode.h"
#include "internal/caseflow/caseflow.h"
#include "internal/caseflow/store_internal.h"

namespace caseflow {

using base::pg::Tx;
using base::uuid::Uuid;
using internal::kCaseResource;
using internal::kFollowUpResource;
using internal::TextOrNull;
using internal::TimeParam;

namespace {

// The follow-up changes build the endpoint they hand to Mutate from this path.
std::string CasePath(const Uuid& case_id) { return "/api/v1/quote-cases/" + case_id.ToString(); }

// The date travels as text, so the SQL that takes it casts the parameter with ::date.
base::pg::Param DateParam(const base::timeutil::CivilDate& date) {
  return base::pg::Param(base::timeutil::FormatDate(date));
}

// The category must match exactly, case and spaces included: "lost" is refused. A display order of
// 0 is allowed, a negative one is not. The trimmed label comes back through label, and callers
// must store that one rather than input.label.
base::Error ValidateReasonOption(const ReasonOptionInput& input, std::string& label) {
  static constexpr std::string_view kCategories[] = {"LOST", "NO_RESPONSE", "CANCELLED", "REOPEN",
                                                     "VOID"};
  bool known = false;
  for (std::string_view c : kCategories) known = known || input.category == c;
  // Trimming comes before the emptiness check, so a label of spaces alone is refused.
  label = std::string(base::unicode::TrimSpace(input.label));
  if (!known || label.empty() || input.display_order < 0) return ErrInvalidReason;
  return {};
}

}  // namespace

// The note is checked before Mutate is called, so a bad one is refused without opening a
// transaction or touching the idempotency key.
base::Error Store::CreateFollowUp(const base::Context& ctx, const Mutation& m, const Uuid& case_id,
                                  const FollowUpInput& input) {
  // The limit applies to the trimmed note, which is also what is stored, and counts code points:
  // 2000 three-byte characters pass although they take 6000 bytes.
  const std::string note(base::unicode::TrimSpace(input.note));
  if (note.empty() || base::unicode::RuneCount(note) > kMaxFollowUpNote) {
    return ErrInvalidFollowUp;
  }
  // Mutate runs this inside its transaction and supplies the time, so the follow-up, the case's
  // activity and the audit event share one instant. It captures by reference, so it must not
  // outlive this call.
  const auto change = [&](Tx& tx, base::Time now) -> base::Error {
    const Uuid id = base::uuid::NewV4();
    // A case without a number takes follow-ups too, and so does a closed one.
    base::Result<std::int64_t> inserted = tx.Exec(
        ctx,
        "INSERT INTO quote_follow_ups (id, quote_case_id, note, next_follow_up_on, created_at, "
        "created_by) SELECT $1, c.id, $3, $4::date, $5, $6 FROM quote_cases c "
        "WHERE c.id = $2 AND c.deleted_at IS NULL",
        id, case_id, note,
        input.next_follow_up_on ? DateParam(*input.next_follow_up_on) : base::pg::Param(),
        TimeParam(now), m.actor);
    if (!inserted) return inserted.error();
    // The INSERT selects from the live case, so a missing or deleted case shows up as zero rows
    // rather than as a database error. Returning here keeps the case from being touched and the
    // audit event from being written.
    if (*inserted == 0) return ErrNotFound;
    if (base::Error err = internal::TouchCase(ctx, tx, case_id, m.actor, now)) return err;
    return internal::InsertAudit(ctx, tx, "QUOTE_FOLLOW_UP_CREATED", kFollowUpResource, m.actor, id,
                                 now);
  };
  return Mutate(ctx, m,
                {.method = "POST",
                 .endpoint = CasePath(case_id) + "/follow-ups",
                 .path_id = case_id,
                 .resource_type = kCaseResource,
                 .change = change});
}

// Takes the same path as CreateFollowUp: one guarded statement, then the case's activity, then the
// audit event, all within Mutate's transaction.
base::Error Store::RevokeFollowUp(const base::Context& ctx, const Mutation& m, const Uuid& case_id,
                                  const Uuid& follow_up_id) {
  const auto change = [&](Tx& tx, base::Time now) -> base::Error {
    // Any editor of the case may revoke any of its follow-ups, once.
    base::Result<std::int64_t> revoked =
        tx.Exec(ctx,
                "UPDATE quote_follow_ups f SET revoked_at = $3, revoked_by = $4 FROM quote_cases c "
                "WHERE f.id = $1 AND f.quote_case_id = $2 AND f.revoked_at IS NULL "
                "AND c.id = f.quote_case_id AND c.deleted_at IS NULL",
                follow_up_id, case_id, TimeParam(now), m.actor);
    if (!revoked) return revoked.error();
    // Zero rows stands for several cases alike: an unknown follow-up, one of another case, one
    // already revoked, or a deleted case. A second revocation under a new key therefore gets
    // ErrNotFound, and the first revoker and time are kept.
    if (*revoked == 0) return ErrNotFound;
    if (base::Error err = internal::TouchCase(ctx, tx, case_id, m.actor, now)) return err;
    return internal::InsertAudit(ctx, tx, "QUOTE_FOLLOW_UP_REVOKED", kFollowUpResource, m.actor,
                                 follow_up_id, now);
  };
  // path_id holds the case, so the follow-up's id is carried by the endpoint alone.
  return Mutate(
      ctx, m,
      {.method = "POST",
       .endpoint = CasePath(case_id) + "/follow-ups/" + follow_up_id.ToString() + "/revoke",
       .path_id = case_id,
       .resource_type = kCaseResource,
       .change = change});
}

// Runs as a single statement on the pool instead of through Mutate. Repeating it is harmless
// because the conflict clause turns a second save into an update: the row keeps its id, creator
// and creation time, and the new id generated for the call is dropped.
base::Error Store::SaveReminder(const base::Context& ctx, const Uuid& actor, const Uuid& case_id,
                                const ReminderInput& input) {
  const base::Time now = Now();
  // The trigger refuses a version that is not the case's winner or an installment its document
  // does not hold; saving the same installment again revives the row, soft-deleted or not.
  base::Result<std::int64_t> saved = pool_.Exec(
      ctx,
      "INSERT INTO payment_reminders (id, quote_case_id, winning_version_id, installment_row_id, "
      "expected_on, note, created_at, created_by, updated_at, updated_by) "
      "SELECT $1, c.id, $3, $4, $5::date, $6, $7, $8, $7, $8 FROM quote_cases c "
      "WHERE c.id = $2 AND c.outcome = 'WON' AND c.post_win_status = 'EXECUTING' "
      "ON CONFLICT (quote_case_id, winning_version_id, installment_row_id) DO UPDATE SET "
      "expected_on = EXCLUDED.expected_on, note = EXCLUDED.note, "
      "updated_at = EXCLUDED.updated_at, updated_by = EXCLUDED.updated_by, "
      "deleted_at = NULL, deleted_by = NULL",
      base::uuid::NewV4(), case_id, input.winning_version_id, input.installment_row_id,
      DateParam(input.expected_on), TextOrNull(base::unicode::TrimSpace(input.note)),
      TimeParam(now), actor);
  // A refusal by the trigger arrives as a database error and is mapped to the store's own errors.
  // Zero rows is the other refusal: the SELECT found no case that is won and executing, which
  // includes an unknown case id.
  if (!saved) return internal::MapDatabaseError(saved.error());
  return *saved == 0 ? ErrInvalidState : base::Error();
}

// Marks the row deleted rather than removing it, which is what lets SaveReminder revive it later.
// The case id is part of the match, so a reminder cannot be deleted through another case, and a
// second delete finds nothing and returns ErrNotFound.
base::Error Store::DeleteReminder(const base::Context& ctx, const Uuid& actor, const Uuid& case_id,
                                  const Uuid& reminder_id) {
  base::Result<std::int64_t> deleted =
      pool_.Exec(ctx,
                 "UPDATE payment_reminders SET deleted_at = $3, deleted_by = $4, updated_at = $3, "
                 "updated_by = $4 WHERE id = $1 AND quote_case_id = $2 AND deleted_at IS NULL",
                 reminder_id, case_id, TimeParam(Now()), actor);
  if (!deleted) return deleted.error();
  return *deleted == 0 ? ErrNotFound : base::Error();
}

base::Result<std::vector<ReasonOption>> Store::ListReasonOptions(const base::Context& ctx) {
  // The id ends the sort order so that options equal in category, order and label still come in a
  // fixed sequence.
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT id::text, category, label, display_order, is_active FROM reason_options "
                  "ORDER BY category, display_order, label, id");
  if (!rows) return base::Fail(rows.error());
  std::vector<ReasonOption> options;
  options.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    // The scanner reads columns by position, so the reads below must keep the order of the SELECT
    // list; a new column has to be added in both places.
    base::pg::RowScanner s(row);
    ReasonOption& o = options.emplace_back();
    o.id = s.Id();
    o.category = s.Get<std::string>();
    o.label = s.Get<std::string>();
    o.display_order = s.Get<std::int32_t>();
    o.is_active = s.Get<bool>();
    // Read errors are collected and checked once per row; one unreadable row fails the whole list
    // instead of returning a partial one.
    if (base::Error err = s.Finish("reason option")) return base::Fail(err);
  }
  return options;
}

// The id is generated here, so it can be returned without reading the row back. Creation and
// update share one time and one actor.
base::Result<Uuid> Store::CreateReasonOption(const base::Context& ctx,
                                             const ReasonOptionInput& input, const Uuid& actor) {
  std::string label;
  if (base::Error err = ValidateReasonOption(input, label)) return base::Fail(err);
  const Uuid id = base::uuid::NewV4();
  const base::Time now = Now();
  base::Result<std::int64_t> inserted = pool_.Exec(
      ctx,
      "INSERT INTO reason_options (id, category, label, display_order, is_active, created_at, "
      "created_by, updated_at, updated_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $6, $7)",
      id, input.category, label, input.display_order, input.is_active, TimeParam(now), actor);
  // A duplicate is not looked for beforehand; the database refuses it, and the mapping turns that
  // into the store's error.
  if (!inserted) return base::Fail(internal::MapDatabaseError(inserted.error()));
  return id;
}

// Replaces every editable field, so the caller must fill in the whole input: is_active defaults to
// true, and leaving it out would make an inactive option active again.
base::Error Store::UpdateReasonOption(const base::Context& ctx, const Uuid& id,
                                      const ReasonOptionInput& input, const Uuid& actor) {
  std::string label;
  if (base::Error err = ValidateReasonOption(input, label)) return err;
  // Events keep the label they were written with, so a rename or a new category changes no
  // history.
  base::Result<std::int64_t> updated = pool_.Exec(
      ctx,
      "UPDATE reason_options SET category = $2, label = $3, display_order = $4, is_active = $5, "
      "updated_at = $6, updated_by = $7 WHERE id = $1",
      id, input.category, label, input.display_order, input.is_active, TimeParam(Now()), actor);
  if (!updated) return internal::MapDatabaseError(updated.error());
  // PostgreSQL counts matched rows, not changed ones, so saving identical values succeeds and only
  // an unknown id gives ErrNotFound.
  return *updated == 0 ? ErrNotFound : base::Error();
}

}  // namespace caseflow
