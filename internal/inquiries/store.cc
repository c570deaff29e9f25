/*
 * Reads and changes inquiries, their entries and their status events in PostgreSQL. A change that
 * answers a Detail takes one reading of the clock, runs in one transaction, reads the Detail back
 * through that transaction and commits last, so any earlier failure rolls everything back. Changes
 * of entries and status first lock the inquiry's row and only then read what they decide on. Every
 * change of the entries ends by raising the entries revision, which discards the analysis and the
 * accepted result of the older one. The list streams its rows from a pool of its own, and deleting
 * or restoring is a single conditional statement.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "base/json/reader.h"
#include "base/pg/error.h"
#include "base/pg/row_scanner.h"
#include "internal/inquiries/inquiries.h"
#include "internal/inquiries/store_rows.h"

namespace inquiries {

using base::uuid::Uuid;
using internal::TimeParam;

// The match is exact, so "cancelled" in lower case fails. Create and ChangeStatus write the status
// they are given without calling this, so callers have to check first.
bool IsValidStatus(std::string_view status) noexcept {
  return std::ranges::find(validStatuses, status) != std::end(validStatuses);
}

// False for ORIGINAL_INQUIRY, which CreateInTransaction writes itself. The append functions do not
// call this and pass their type on to the table.
bool IsValidEntryType(std::string_view entry_type) noexcept {
  return std::ranges::find(validEntryTypes, entry_type) != std::end(validEntryTypes);
}

namespace {

// The columns of a Summary over inquiry_todos t; the list and the detail read the same ones.
// The customer name falls back to the snapshot's name for a personal customer.
constexpr std::string_view kSummaryColumns =
    "t.id, t.enterprise_customer_id, COALESCE(c.legal_name, t.personal_customer_snapshot->>'name', "
    "''), t.title, t.status, t.next_follow_up_on::text, t.entries_revision, t.updated_at, "
    "t.deleted_at, EXISTS (SELECT 1 FROM line_gateway_imports l "
    "WHERE l.local_inquiry_todo_id = t.id), r.channel";
// The left joins keep inquiries that have no customer or no RFQ import. An RFQ import is joined as
// a row, so one inquiry per result row relies on at most one such import naming it; LINE imports
// are tested with EXISTS and cannot multiply rows. The text ends in a space because the callers
// append their WHERE directly.
constexpr std::string_view kSummaryJoins =
    " FROM inquiry_todos t LEFT JOIN enterprise_customers c ON c.id = t.enterprise_customer_id "
    "LEFT JOIN rfq_exchange_imports r ON r.local_inquiry_todo_id = t.id ";

// The foreign key that names the inquiry's enterprise customer.
constexpr std::string_view kCustomerForeignKey = "inquiry_todos_enterprise_customer_id_fkey";

// No date stays none, while text that does not parse is an error and never passes for a missing
// date.
base::Result<std::optional<base::timeutil::CivilDate>> ScanDate(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  base::Result<base::timeutil::CivilDate> date = base::timeutil::ParseDate(*text);
  if (!date) return base::Fail(base::Wrap(date.error(), "scan next follow-up date"));
  return *date;
}

// No date becomes an empty parameter, which stores NULL and so clears the column in Update. A date
// goes as text, which the statements cast with ::date.
base::pg::Param DateParam(const std::optional<base::timeutil::CivilDate>& date) {
  return date ? base::pg::Param(base::timeutil::FormatDate(*date)) : base::pg::Param();
}

// The Summary columns, left in the scanner's order; the caller finishes the scan and then
// completes the date with CompleteSummary.
Summary ScanSummaryColumns(base::pg::RowScanner& r, std::optional<std::string>& date_text) {
  // The scanner hands out columns in the order of kSummaryColumns, and a braced list is evaluated
  // from left to right, so the order of these members matters. A column added to the list needs
  // its read at the same place here.
  Summary s{
      .id = r.Id(),
      .enterprise_customer_id = r.OptionalId(),
      .customer_name = r.Get<std::string>(),
      .title = r.Get<std::string>(),
      .status = r.Get<std::string>(),
  };
  // Taken as raw text in its turn; CompleteSummary parses it once the caller has checked the whole
  // row with Finish.
  date_text = r.Get<std::optional<std::string>>();
  s.entries_revision = r.Get<std::int64_t>();
  s.updated_at = r.Time();
  s.deleted_at = r.OptionalTime();
  s.is_line_inquiry = r.Get<bool>();
  s.rfq_channel = r.Get<std::optional<std::string>>();
  return s;
}

// Called only after Finish has succeeded, since before that the text may come from a row that did
// not scan.
base::Error CompleteSummary(Summary& s, const std::optional<std::string>& date_text) {
  base::Result<std::optional<base::timeutil::CivilDate>> next = ScanDate(date_text);
  if (!next) return next.error();
  s.next_follow_up_on = *next;
  return {};
}

// A jsonb column read as text; null for SQL NULL.
base::Result<base::json::Value> ScanJson(const std::optional<std::string>& text,
                                         std::string_view what) {
  if (!text) return base::json::Value();
  // The size limit is the text's own length, so a stored document is never refused for being long,
  // only for not parsing.
  base::Result<base::json::Value> v = base::json::Parse(*text, {.max_bytes = text->size()});
  if (!v) return base::Fail(base::Wrap(v.error(), "scan " + std::string(what)));
  return v;
}

// Q is the pool for a plain read or the caller's open transaction, through which the queries also
// see changes not yet committed. ChangeThenDetail and Create depend on the latter.
template <typename Q>
base::Result<Detail> ReadDetailOn(const base::Context& ctx, Q& q, const Uuid& inquiry) {
  Detail d;
  {
    // The four detail columns follow the summary columns and are read after them in the same
    // order. A soft-deleted inquiry gives no row, which is why the summary of a Detail never has a
    // deletion time.
    const std::string sql = "SELECT " + std::string(kSummaryColumns) +
                            ", t.personal_customer_snapshot::text, "
                            "COALESCE(t.missing_information, ''), COALESCE(t.questions, ''), "
                            "t.accepted_result_snapshot::text" +
                            std::string(kSummaryJoins) + "WHERE t.id = $1 AND t.deleted_at IS NULL";
    base::Result<base::pg::Row> row = q.QueryRow(ctx, sql, inquiry);
    // No row is an answer and becomes ErrNotFound; any other failure keeps its cause and gets the
    // stage added.
    if (!row && base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrNotFound);
    if (!row) return base::Fail(base::Wrap(row.error(), "read inquiry"));
    base::pg::RowScanner r(*row);
    std::optional<std::string> date;
    d.summary = ScanSummaryColumns(r, date);
    const auto snapshot = r.Get<std::optional<std::string>>();
    auto missing = r.Get<std::string>();
    auto questions = r.Get<std::string>();
    const auto accepted = r.Get<std::optional<std::string>>();
    // The values read above count only once Finish reports no error, so parsing and moving them
    // into the Detail wait until after it.
    if (base::Error err = r.Finish("inquiry")) return base::Fail(err);
    if (base::Error err = CompleteSummary(d.summary, date)) return base::Fail(err);
    base::Result<base::json::Value> personal = ScanJson(snapshot, "personal customer snapshot");
    if (!personal) return base::Fail(personal.error());
    base::Result<base::json::Value> result = ScanJson(accepted, "accepted result snapshot");
    if (!result) return base::Fail(result.error());
    d.personal_customer_snapshot = std::move(*personal);
    d.missing_information = std::move(missing);
    d.questions = std::move(questions);
    d.accepted_result_snapshot = std::move(*result);
  }
  {
    // Entries without a cancellation, each at the time of its earliest LINE message when one is
    // linked, and the delivered LINE answers between them by their report time.
    base::Result<base::pg::Rows> rows = q.Query(
        ctx,
        "SELECT id, entry_no, entry_type, content, occurred_at FROM ("
        "SELECT e.id, e.entry_no, e.entry_type, e.content, COALESCE((SELECT m.received_at "
        "FROM line_gateway_import_messages m WHERE m.inquiry_entry_id = e.id "
        "ORDER BY m.received_at, m.id LIMIT 1), e.created_at) AS occurred_at, 0 AS sort_kind "
        "FROM inquiry_entries e WHERE e.inquiry_todo_id = $1 AND NOT EXISTS (SELECT 1 "
        "FROM inquiry_entry_cancellations x WHERE x.inquiry_entry_id = e.id) "
        "UNION ALL "
        "SELECT o.id, o.answer_revision, 'AI_ANSWER', o.message, o.reported_at, 1 "
        "FROM line_gateway_answer_outbox o WHERE o.local_inquiry_todo_id = $1 "
        "AND o.status = 'DELIVERED' AND o.reported_at IS NOT NULL AND o.message IS NOT NULL"
        ") timeline ORDER BY occurred_at, sort_kind, entry_no, id",
        inquiry);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "read inquiry entries"));
    d.entries.reserve(rows->size());
    // The rows come in timeline order. At equal times a stored entry precedes a LINE answer,
    // because sort_kind 0 sorts before 1. Entry numbers and answer revisions are separate counts,
    // so entry 2 and answer 2 can both appear, and a number identifies a row only together with
    // its type.
    for (const base::pg::Row& row : *rows) {
      base::pg::RowScanner r(row);
      d.entries.push_back({
          .id = r.Id(),
          .entry_no = r.Get<std::int64_t>(),
          .entry_type = r.Get<std::string>(),
          .content = r.Get<std::string>(),
          .created_at = r.Time(),
      });
      if (base::Error err = r.Finish("inquiry entry")) return base::Fail(err);
    }
  }
  {
    // The self-join finds the event that reverses each one and takes its creation time as
    // reversed_at. ReverseStatus accepts only the latest event and then adds a newer one, so an
    // event gets one reversal at most and the join repeats no row. False sorts before true, so at
    // equal times the creating event, the one without a previous status, comes first.
    base::Result<base::pg::Rows> rows =
        q.Query(ctx,
                "SELECT e.id, e.previous_status, e.new_status, COALESCE(e.note, ''), e.created_at, "
                "e.reverses_event_id, r.created_at FROM inquiry_status_events e "
                "LEFT JOIN inquiry_status_events r ON r.reverses_event_id = e.id "
                "WHERE e.inquiry_todo_id = $1 "
                "ORDER BY e.created_at, e.previous_status IS NOT NULL, e.id",
                inquiry);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "read inquiry status events"));
    d.status_events.reserve(rows->size());
    for (const base::pg::Row& row : *rows) {
      base::pg::RowScanner r(row);
      d.status_events.push_back({
          .id = r.Id(),
          .previous_status = r.Get<std::optional<std::string>>(),
          .new_status = r.Get<std::string>(),
          .note = r.Get<std::string>(),
          .created_at = r.Time(),
          .reverses_event_id = r.OptionalId(),
          .reversed_at = r.OptionalTime(),
      });
      if (base::Error err = r.Finish("inquiry status event")) return base::Fail(err);
    }
  }
  return d;
}

// Step 4 of the append rule, which a cancellation shares: a new entries revision leaves no
// analysis and no accepted result of an older one behind.
base::Error RaiseEntriesRevision(const base::Context& ctx, base::pg::Tx& tx, const Uuid& inquiry,
                                 std::int64_t read_revision, std::int64_t steps, base::Time now,
                                 const Uuid& actor) {
  // Removing no row is fine: an inquiry that was never analysed has none. The row goes together
  // with the job id cleared below, so that neither remains without the other.
  base::Result<std::int64_t> removed =
      tx.Exec(ctx, "DELETE FROM inquiry_current_analysis WHERE inquiry_todo_id = $1", inquiry);
  if (!removed) return base::Wrap(removed.error(), "remove current analysis");
  // The new revision is computed from the value read earlier, not from the column, so
  // read_revision must come from LockLiveInquiry in this same transaction; without the lock two
  // writers could both write the same number. With revision 4 and three new entries it becomes 7.
  base::Result<std::int64_t> updated =
      tx.Exec(ctx,
              "UPDATE inquiry_todos SET entries_revision = $2, current_analysis_job_id = NULL, "
              "accepted_result_snapshot = NULL, updated_at = $3, updated_by = $4 WHERE id = $1",
              inquiry, read_revision + steps, TimeParam(now), actor);
  if (!updated) return base::Wrap(updated.error(), "raise entries revision");
  return {};
}

// The row locks every change of entries and status starts with; ErrNotFound without a live
// inquiry. What the caller reads of other rows comes in later statements: at READ COMMITTED a
// statement that waited for the lock re-reads only the locked row, so a join or subquery beside
// it would still show the entries and events as they were before the other writer committed.
struct Locked {
  // Both values stay current until the transaction ends, because no other writer can update the
  // locked row before that. After the transaction's own update they are the values from before it,
  // which ChangeStatus uses.
  std::int64_t entries_revision = 0;
  std::string status;
};

// Has to run before the caller's other reads. A second writer waits here until the first one
// commits or rolls back. If the first one deleted the inquiry meanwhile, PostgreSQL checks the
// condition again after the wait, finds no row and the answer is ErrNotFound.
base::Result<Locked> LockLiveInquiry(const base::Context& ctx, base::pg::Tx& tx,
                                     const Uuid& inquiry) {
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx,
      "SELECT entries_revision, status FROM inquiry_todos WHERE id = $1 AND deleted_at IS NULL "
      "FOR UPDATE",
      inquiry);
  if (!row && base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrNotFound);
  if (!row) return base::Fail(base::Wrap(row.error(), "lock inquiry"));
  base::pg::RowScanner r(*row);
  Locked locked{.entries_revision = r.Get<std::int64_t>(), .status = r.Get<std::string>()};
  if (base::Error err = r.Finish("locked inquiry")) return base::Fail(err);
  return locked;
}

// Fits only statements whose WHERE names the inquiry and the state it must be in: 0 changed rows
// then means that no such inquiry exists, and 1 is success. A failed statement keeps its own
// error, wrapped with the stage.
base::Error NotFoundUnlessChanged(const base::Result<std::int64_t>& changed,
                                  std::string_view stage) {
  if (!changed) return base::Wrap(changed.error(), std::string(stage));
  return *changed == 0 ? ErrNotFound : base::Error();
}

}  // namespace

namespace internal {

// For reads outside a change: it sees committed data only.
base::Result<Detail> ReadDetail(const base::Context& ctx, base::pg::Pool& pool,
                                const Uuid& inquiry) {
  return ReadDetailOn(ctx, pool, inquiry);
}

// For reads inside a change: it sees the transaction's own writes before they are committed.
base::Result<Detail> ReadDetail(const base::Context& ctx, base::pg::Tx& tx, const Uuid& inquiry) {
  return ReadDetailOn(ctx, tx, inquiry);
}

// The callback makes its writes through the given transaction and must not commit it; an error it
// returns reaches the caller unwrapped, so the sentinels stay recognisable. The inquiry has to be
// live after the change as well, because the closing read answers ErrNotFound for a deleted one
// and the change would be rolled back.
base::Result<Detail> ChangeThenDetail(const base::Context& ctx, base::pg::Pool& pool,
                                      const Uuid& inquiry,
                                      const std::function<base::Error(base::pg::Tx&)>& change) {
  base::Result<base::pg::Tx> tx = pool.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin inquiry change"));
  // An early return drops the transaction, which rolls it back.
  if (base::Error err = change(*tx)) return base::Fail(err);
  // Reading before the commit means that a failed read undoes the change, instead of reporting an
  // error for one that stands.
  base::Result<Detail> detail = ReadDetail(ctx, *tx, inquiry);
  if (!detail) return detail;
  // The Detail already read is dropped when the commit fails, since it would show a state that may
  // not exist.
  if (base::Error err = tx->Commit(ctx)) {
    return base::Fail(base::Wrap(err, "commit inquiry change"));
  }
  return detail;
}

}  // namespace internal

// EachSummary, and List through it, draw on history_reads_; the other operations here use pool_.
Store::Store(base::pg::Pool pool, base::pg::Pool history_reads, base::Clock clock)
    : pool_(std::move(pool)), history_reads_(history_reads.Lane()), clock_(std::move(clock)) {}

// An operation reads the time once and passes the value on, so that the rows it writes and the
// inquiry's updated_at agree exactly.
base::Time Store::Now() const { return clock_(); }

base::Error Store::EachSummary(const base::Context& ctx, bool include_deleted,
                               const std::function<base::Error(const Summary&)>& each) {
  // The transaction, and with it a connection of the share, stays open until the last row has been
  // handed over, so a slow receiver occupies one of the few list connections for that long.
  base::Result<base::pg::Tx> tx =
      history_reads_.Begin(ctx, {.read_only = true, .one_process = true});
  if (!tx) return base::Wrap(tx.error(), "list inquiries");
  // No tie-break after updated_at: inquiries changed in the same microsecond may come in any
  // order. The rows come one at a time, so that a long list is held whole neither here nor in
  // libpq.
  base::Error stopped;
  // QueryEach reports a failure of the query and a stop by the callback alike through its result.
  // The error kept in stopped tells them apart afterwards.
  base::Result<std::int64_t> listed = tx->QueryEach(
      ctx,
      "SELECT " + std::string(kSummaryColumns) + std::string(kSummaryJoins) +
          "WHERE $1::boolean OR t.deleted_at IS NULL ORDER BY t.updated_at DESC",
      [&](const base::pg::Row& row) {
        // Scanning, completing the date and handing over run in this order, each only if the step
        // before it succeeded, so each never sees a half-read summary. Returning an error ends the
        // query at this row.
        base::pg::RowScanner r(row);
        std::optional<std::string> date;
        Summary s = ScanSummaryColumns(r, date);
        stopped = r.Finish("inquiry");
        if (!stopped) stopped = CompleteSummary(s, date);
        if (!stopped) stopped = each(s);
        return stopped;
      },
      include_deleted);
  // All rows are out by now, so a failing commit is reported after the receiver has seen the full
  // list. An error from any point may likewise follow summaries already handed over.
  if (listed) return base::Wrap(tx->Commit(ctx), "list inquiries");
  // A row that did not scan, or the caller's own error, comes back as it is.
  if (stopped) return stopped;
  // Reached only when the callback raised no error, so the failure is the query's own.
  return base::Wrap(listed.error(), "list inquiries");
}

base::Result<std::vector<Summary>> Store::List(const base::Context& ctx, bool include_deleted) {
  std::vector<Summary> out;
  // The summary is copied because it lives only as long as the callback's call. On an error the
  // rows gathered so far are dropped and the caller gets no partial list.
  base::Error err = EachSummary(ctx, include_deleted, [&out](const Summary& s) {
    out.push_back(s);
    return base::Error();
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<CreatedInquiry> Store::CreateInTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                                        const Uuid& actor, const CreateInput& input,
                                                        base::Time now) {
  // The ids are made before the inserts, so that the entry and the event can name the inquiry
  // without reading anything back from the database.
  const CreatedInquiry created{.inquiry_id = base::uuid::NewV4(),
                               .original_entry_id = base::uuid::NewV4()};
  // Empty texts become NULL through NULLIF, and ReadDetailOn turns NULL back into an empty string.
  // Of the customer id and the snapshot, the one not set is stored as NULL. Creation and update
  // share one time and one user.
  base::Result<std::int64_t> inserted = tx.Exec(
      ctx,
      "INSERT INTO inquiry_todos (id, enterprise_customer_id, personal_customer_snapshot, title, "
      "status, missing_information, questions, next_follow_up_on, entries_revision, created_at, "
      "created_by, updated_at, updated_by) VALUES ($1, $2, $3::jsonb, $4, $5, "
      "NULLIF($6::text, ''), NULLIF($7::text, ''), $8::date, 1, $9, $10, $9, $10)",
      created.inquiry_id, input.enterprise_customer_id, input.personal_customer_snapshot,
      input.title, input.status, input.missing_information, input.questions,
      DateParam(input.next_follow_up_on), TimeParam(now), actor);
  // 23503 is PostgreSQL's code for a foreign key violation. The constraint's name is compared too,
  // because another foreign key of the row could fail with the same code and would say nothing
  // about the customer. The failed statement has also aborted the transaction, so a caller cannot
  // carry on with it after ErrUnknownCustomer, unless it set a savepoint before.
  if (!inserted) {
    if (base::pg::SqlState(inserted.error()) == "23503" &&
        base::pg::ConstraintName(inserted.error()) == kCustomerForeignKey) {
      return base::Fail(ErrUnknownCustomer);
    }
    return base::Fail(base::Wrap(inserted.error(), "insert inquiry"));
  }
  // The original inquiry always gets number 1, which matches the entries revision of 1 above. The
  // first append afterwards reads 1 as the highest number and gives 2, and the revision becomes 2.
  base::Result<std::int64_t> entry =
      tx.Exec(ctx,
              "INSERT INTO inquiry_entries (id, inquiry_todo_id, entry_no, entry_type, content, "
              "created_at, created_by) VALUES ($1, $2, 1, $3, $4, $5, $6)",
              created.original_entry_id, created.inquiry_id, kOriginalInquiry,
              input.original_inquiry, TimeParam(now), actor);
  if (!entry) return base::Fail(base::Wrap(entry.error(), "insert original inquiry"));
  // The missing previous status marks the creating event: ReverseStatus refuses to undo it, and
  // the Detail puts it first among events of the same time.
  base::Result<std::int64_t> event = tx.Exec(
      ctx,
      "INSERT INTO inquiry_status_events (id, inquiry_todo_id, previous_status, new_status, "
      "created_at, created_by) VALUES ($1, $2, NULL, $3, $4, $5)",
      base::uuid::NewV4(), created.inquiry_id, input.status, TimeParam(now), actor);
  if (!event) return base::Fail(base::Wrap(event.error(), "insert creating status event"));
  return created;
}

base::Result<Detail> Store::Create(const base::Context& ctx, const Uuid& actor,
                                   const CreateInput& input) {
  // Takes the same steps as ChangeThenDetail, which needs the inquiry's id beforehand; here the id
  // is known only after the insert.
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin inquiry create"));
  base::Result<CreatedInquiry> created = CreateInTransaction(ctx, *tx, actor, input, Now());
  if (!created) return base::Fail(created.error());
  base::Result<Detail> detail = internal::ReadDetail(ctx, *tx, created->inquiry_id);
  // Leaving before the commit rolls back the new inquiry, its entry and its event together.
  if (!detail) return detail;
  if (base::Error err = tx->Commit(ctx)) {
    return base::Fail(base::Wrap(err, "commit inquiry create"));
  }
  return detail;
}

base::Result<Detail> Store::Get(const base::Context& ctx, const Uuid& inquiry) {
  return internal::ReadDetail(ctx, pool_, inquiry);
}

base::Result<Detail> Store::Update(const base::Context& ctx, const Uuid& inquiry, const Uuid& actor,
                                   const UpdateInput& input) {
  const base::Time now = Now();
  // A single UPDATE checks that the inquiry is live and changes it, so no lock is taken
  // beforehand. Entries and their revision are untouched, so an analysis or an accepted result
  // stays valid after an edit of the title or the questions.
  return internal::ChangeThenDetail(ctx, pool_, inquiry, [&](base::pg::Tx& tx) {
    return NotFoundUnlessChanged(
        tx.Exec(ctx,
                "UPDATE inquiry_todos SET title = $2, missing_information = NULLIF($3::text, ''), "
                "questions = NULLIF($4::text, ''), next_follow_up_on = $5::date, updated_at = $6, "
                "updated_by = $7 WHERE id = $1 AND deleted_at IS NULL",
                inquiry, input.title, input.missing_information, input.questions,
                DateParam(input.next_follow_up_on), TimeParam(now), actor),
        "update inquiry");
  });
}

base::Result<Detail> Store::AssignEnterpriseCustomer(const base::Context& ctx, const Uuid& inquiry,
                                                     const Uuid& actor, const Uuid& customer) {
  const base::Time now = Now();
  return internal::ChangeThenDetail(ctx, pool_, inquiry, [&](base::pg::Tx& tx) -> base::Error {
    // FOR SHARE keeps the customer from being deleted before this assignment commits.
    base::Result<base::pg::Rows> live = tx.Query(
        ctx, "SELECT 1 FROM enterprise_customers WHERE id = $1 AND deleted_at IS NULL FOR SHARE",
        customer);
    if (!live) return base::Wrap(live.error(), "read enterprise customer");
    // The customer is checked before the inquiry, so when both are missing the answer is
    // ErrCustomerUnavailable.
    if (live->empty()) return ErrCustomerUnavailable;
    // Only an imported inquiry came without a known customer; one a user entered keeps its own.
    base::Result<std::int64_t> updated = tx.Exec(
        ctx,
        "UPDATE inquiry_todos t SET enterprise_customer_id = $2, personal_customer_snapshot = "
        "NULL, "
        "updated_at = $3, updated_by = $4 WHERE t.id = $1 AND t.deleted_at IS NULL AND ("
        "EXISTS (SELECT 1 FROM line_gateway_imports l WHERE l.local_inquiry_todo_id = t.id) OR "
        "EXISTS (SELECT 1 FROM rfq_exchange_imports r WHERE r.local_inquiry_todo_id = t.id))",
        inquiry, customer, TimeParam(now), actor);
    if (!updated) return base::Wrap(updated.error(), "assign enterprise customer");
    // A changed row settles it. The update also cleared the personal snapshot, because an inquiry
    // has either an enterprise customer or a snapshot.
    if (*updated > 0) return {};
    // No changed row has two possible causes, and this query tells them apart: without a live
    // inquiry the answer is ErrNotFound, with one it was entered by a user and the assignment is
    // not allowed.
    base::Result<base::pg::Rows> exists =
        tx.Query(ctx, "SELECT 1 FROM inquiry_todos WHERE id = $1 AND deleted_at IS NULL", inquiry);
    if (!exists) return base::Wrap(exists.error(), "read inquiry");
    return exists->empty() ? ErrNotFound : ErrCustomerAssignmentNotAllowed;
  });
}

base::Result<Entry> Store::AppendEntryInTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                                    std::string_view entry_type,
                                                    std::string_view content, const Uuid& inquiry,
                                                    const Uuid& actor, base::Time now) {
  // One text goes through the function for many, so that both share the locking, the numbering and
  // the revision. On success that function returns one entry per text, so front() below exists.
  const std::string contents[] = {std::string(content)};
  base::Result<std::vector<Entry>> entries =
      AppendEntriesInTransaction(ctx, tx, entry_type, contents, inquiry, actor, now);
  if (!entries) return base::Fail(entries.error());
  return std::move(entries->front());
}

base::Result<std::vector<Entry>> Store::AppendEntriesInTransaction(
    const base::Context& ctx, base::pg::Tx& tx, std::string_view entry_type,
    std::span<const std::string> contents, const Uuid& inquiry, const Uuid& actor, base::Time now) {
  // The row lock serialises every writer of the inquiry's entries, so the highest number read
  // after it is still the highest when the new entries are inserted.
  base::Result<Locked> locked = LockLiveInquiry(ctx, tx, inquiry);
  if (!locked) return base::Fail(locked.error());
  // Comes after the lock, so an import without texts still gets ErrNotFound for a missing inquiry.
  // For a live one nothing is written and the revision stays, which keeps its analysis and
  // accepted result.
  if (contents.empty()) return std::vector<Entry>{};
  // Cancelled entries count, because a cancellation is a row of its own and leaves the entry in
  // place: if entry 3 is the last and cancelled, the next one is 4 and no number is used twice.
  // COALESCE gives 0 for an inquiry without entries, so its first gets 1.
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx, "SELECT COALESCE(max(entry_no), 0) FROM inquiry_entries WHERE inquiry_todo_id = $1",
      inquiry);
  if (!row) return base::Fail(base::Wrap(row.error(), "read highest entry number"));
  base::Result<std::int64_t> highest = row->Get<std::int64_t>(0);
  if (!highest) return base::Fail(base::Wrap(highest.error(), "scan highest entry number"));

  std::vector<Entry> entries;
  // Three parallel arrays, one element per entry at the same index; the INSERT joins them again by
  // position.
  std::vector<std::optional<std::string>> ids, numbers, texts;
  entries.reserve(contents.size());
  for (const std::string& content : contents) {
    // The size is taken before the entry is added. With a highest number of 4 and two texts this
    // gives 4 + 0 + 1 = 5 and then 4 + 1 + 1 = 6.
    entries.push_back(Entry{.id = base::uuid::NewV4(),
                            .entry_no = *highest + static_cast<std::int64_t>(entries.size()) + 1,
                            .entry_type = std::string(entry_type),
                            .content = content,
                            .created_at = now});
    ids.emplace_back(entries.back().id.ToString());
    numbers.emplace_back(std::to_string(entries.back().entry_no));
    texts.emplace_back(content);
  }
  // One statement inserts all entries whatever their count. The unnest call pairs the arrays by
  // position and would fill a shorter one with NULL, so they must stay equally long. The inquiry,
  // the type, the time and the user are the same for every row.
  base::Result<std::int64_t> inserted =
      tx.Exec(ctx,
              "INSERT INTO inquiry_entries (id, inquiry_todo_id, entry_no, entry_type, content, "
              "created_at, created_by) SELECT e.id, $2, e.no, $3, e.content, $5, $6 "
              "FROM unnest($1::uuid[], $4::bigint[], $7::text[]) AS e(id, no, content)",
              base::pg::Param::Array(ids), inquiry, entry_type, base::pg::Param::Array(numbers),
              TimeParam(now), actor, base::pg::Param::Array(texts));
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "insert inquiry entry"));
  // The revision rises by the number of entries, so three texts appended at once leave the same
  // revision as three single appends.
  if (base::Error err =
          RaiseEntriesRevision(ctx, tx, inquiry, locked->entries_revision,
                               static_cast<std::int64_t>(entries.size()), now, actor)) {
    return base::Fail(err);
  }
  return entries;
}

base::Result<Detail> Store::AddEntry(const base::Context& ctx, std::string_view entry_type,
                                     std::string_view content, const Uuid& inquiry,
                                     const Uuid& actor) {
  const base::Time now = Now();
  return internal::ChangeThenDetail(ctx, pool_, inquiry, [&](base::pg::Tx& tx) {
    // Only the error matters here: the Detail read afterwards already contains the new entry in
    // its place on the timeline.
    base::Result<Entry> entry =
        AppendEntryInTransaction(ctx, tx, entry_type, content, inquiry, actor, now);
    return entry ? base::Error() : entry.error();
  });
}

base::Result<Detail> Store::DeleteEntry(const base::Context& ctx, const Uuid& inquiry,
                                        const Uuid& entry, const Uuid& actor) {
  const base::Time now = Now();
  return internal::ChangeThenDetail(ctx, pool_, inquiry, [&](base::pg::Tx& tx) -> base::Error {
    // The lock makes two deletions of the same entry run one after the other. The second then
    // finds the cancellation of the first and is refused, instead of inserting another.
    base::Result<Locked> locked = LockLiveInquiry(ctx, tx, inquiry);
    if (!locked) return locked.error();
    base::Result<base::pg::Rows> rows =
        tx.Query(ctx,
                 "SELECT e.entry_type, x.cancelled_at FROM inquiry_entries e "
                 "LEFT JOIN inquiry_entry_cancellations x ON x.inquiry_entry_id = e.id "
                 "WHERE e.inquiry_todo_id = $1 AND e.id = $2",
                 inquiry, entry);
    if (!rows) return base::Wrap(rows.error(), "read inquiry entry");
    // The query asks for the inquiry and the entry together, so an entry of another inquiry gives
    // no row, just like an unknown id.
    if (rows->empty()) return ErrEntryNotDeletable;
    base::pg::RowScanner r((*rows)[0]);
    const auto entry_type = r.Get<std::string>();
    const auto cancelled_at = r.OptionalTime();
    if (base::Error err = r.Finish("inquiry entry")) return err;
    if (entry_type == kOriginalInquiry || cancelled_at) return ErrEntryNotDeletable;
    // The entry itself is kept. This row alone hides it from the Detail, and its number stays
    // taken for later appends.
    base::Result<std::int64_t> cancelled = tx.Exec(
        ctx,
        "INSERT INTO inquiry_entry_cancellations (inquiry_entry_id, cancelled_at, cancelled_by) "
        "VALUES ($1, $2, $3)",
        entry, TimeParam(now), actor);
    if (!cancelled) return base::Wrap(cancelled.error(), "cancel inquiry entry");
    // The revision goes up for a cancellation too, for example from 5 to 6: it counts changes of
    // the entries and not how many there are, so an analysis that still included the cancelled
    // entry no longer matches.
    return RaiseEntriesRevision(ctx, tx, inquiry, locked->entries_revision, 1, now, actor);
  });
}

base::Result<Detail> Store::ChangeStatus(const base::Context& ctx, std::string_view new_status,
                                         std::string_view note, const Uuid& inquiry,
                                         const Uuid& actor) {
  const base::Time now = Now();
  return internal::ChangeThenDetail(ctx, pool_, inquiry, [&](base::pg::Tx& tx) -> base::Error {
    base::Result<Locked> locked = LockLiveInquiry(ctx, tx, inquiry);
    if (!locked) return locked.error();
    // The entries revision is left alone, so a change of status keeps the analysis and the
    // accepted result.
    base::Result<std::int64_t> updated = tx.Exec(
        ctx, "UPDATE inquiry_todos SET status = $2, updated_at = $3, updated_by = $4 WHERE id = $1",
        inquiry, new_status, TimeParam(now), actor);
    if (!updated) return base::Wrap(updated.error(), "change inquiry status");
    // The previous status comes from the locked row read before the update, so it is the old one
    // although the column already holds the new. Setting WAITING_CUSTOMER on an inquiry that has
    // this status still records an event, with the same value twice. An empty note is stored as
    // NULL.
    base::Result<std::int64_t> event = tx.Exec(
        ctx,
        "INSERT INTO inquiry_status_events (id, inquiry_todo_id, previous_status, new_status, "
        "note, created_at, created_by) VALUES ($1, $2, $3, $4, NULLIF($5::text, ''), $6, $7)",
        base::uuid::NewV4(), inquiry, locked->status, new_status, note, TimeParam(now), actor);
    if (!event) return base::Wrap(event.error(), "insert status event");
    return {};
  });
}

base::Result<Detail> Store::ReverseStatus(const base::Context& ctx, const Uuid& inquiry,
                                          const Uuid& status_event, const Uuid& actor) {
  const base::Time now = Now();
  return internal::ChangeThenDetail(ctx, pool_, inquiry, [&](base::pg::Tx& tx) -> base::Error {
    base::Result<Locked> locked = LockLiveInquiry(ctx, tx, inquiry);
    if (!locked) return locked.error();
    // Read after the lock, so no other change of status can add a newer event before this
    // transaction ends.
    base::Result<base::pg::Rows> rows = tx.Query(
        ctx,
        "SELECT id, previous_status, new_status, reverses_event_id FROM inquiry_status_events "
        "WHERE inquiry_todo_id = $1 ORDER BY created_at DESC, id DESC LIMIT 1",
        inquiry);
    if (!rows) return base::Wrap(rows.error(), "read latest status event");
    // An inquiry created through CreateInTransaction has at least its creating event, so this
    // concerns only rows written in another way.
    if (rows->empty()) return ErrNotFound;
    base::pg::RowScanner r((*rows)[0]);
    const Uuid latest = r.Id();
    const auto previous = r.Get<std::optional<std::string>>();
    const auto next = r.Get<std::string>();
    const std::optional<Uuid> reverses = r.OptionalId();
    if (base::Error err = r.Finish("latest status event")) return err;
    // Only one step can be undone, and never the drafting of a quote: the reversal itself becomes
    // the latest event and is not reversible.
    if (latest != status_event || !previous || next != locked->status || next == kQuoteCreated ||
        reverses) {
      // Refused are an event that is not the latest, the creating event, which has no previous
      // status, an event whose new status is no longer the inquiry's, a step to QUOTE_CREATED, and
      // a reversal. The check on the current status catches a status that was written without an
      // event.
      return ErrStatusNotReversible;
    }
    // After a change from NEEDS_FOLLOW_UP to WAITING_CUSTOMER this sets NEEDS_FOLLOW_UP again,
    // taken from the event and not from the caller.
    base::Result<std::int64_t> updated = tx.Exec(
        ctx, "UPDATE inquiry_todos SET status = $2, updated_at = $3, updated_by = $4 WHERE id = $1",
        inquiry, *previous, TimeParam(now), actor);
    if (!updated) return base::Wrap(updated.error(), "restore inquiry status");
    // The undone event is not altered. A new one records the step backwards, with the two statuses
    // swapped, and names the event it reverses; the Detail derives reversed_at from that link. The
    // caller must not have dereferenced an absent previous status, which the check above rules
    // out.
    base::Result<std::int64_t> event = tx.Exec(
        ctx,
        "INSERT INTO inquiry_status_events (id, inquiry_todo_id, previous_status, new_status, "
        "created_at, created_by, reverses_event_id) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        base::uuid::NewV4(), inquiry, next, *previous, TimeParam(now), actor, latest);
    if (!event) return base::Wrap(event.error(), "insert reversal event");
    return {};
  });
}

base::Error Store::SetDeleted(const base::Context& ctx, bool deleted, const Uuid& inquiry,
                              const Uuid& actor) {
  const base::Time now = Now();
  // The condition on deleted_at makes the check and the change one step: of two deletions at the
  // same time one succeeds and the other gets ErrNotFound.
  if (deleted) {
    return NotFoundUnlessChanged(
        pool_.Exec(ctx,
                   "UPDATE inquiry_todos SET deleted_at = $2, deleted_by = $3, updated_at = $2, "
                   "updated_by = $3 WHERE id = $1 AND deleted_at IS NULL",
                   inquiry, TimeParam(now), actor),
        "delete inquiry");
  }
  // The entries, the events and the revision were not touched by the deletion, so the inquiry
  // returns as it was. Only updated_by tells who restored it, and the new updated_at moves it to
  // the top of the list.
  return NotFoundUnlessChanged(
      pool_.Exec(ctx,
                 "UPDATE inquiry_todos SET deleted_at = NULL, deleted_by = NULL, updated_at = $2, "
                 "updated_by = $3 WHERE id = $1 AND deleted_at IS NOT NULL",
                 inquiry, TimeParam(now), actor),
      "restore inquiry");
}

}  // namespace inquiries
