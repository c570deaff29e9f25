// Inquiries: customer requests recorded before quoting (inquiry to-dos), with their numbered
// append-only entries, their immutable status events and the AI decomposition a user accepted.
// The store over the five inquiry tables and the JSON handler of the inquiry routes (error body
// {"error":{"status","code"}}). The LINE sync and the RFQ import write the same tables through
// the public transaction functions below, so that every writer keeps one numbering and one
// snapshot format.
// The store and the handler are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/json_response.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"

namespace inquiries {

// The routes this family answers, from the route table beside the handler; the loopback route
// table registers the same list.
extern const std::span<const std::string_view> kRoutes;

// The inquiry routes' error body: {"error":{"status","code"}}.
inline constexpr base::http::ErrorShape kErrorShape = {.status = true};

// The six statuses, in their documented order.
inline constexpr std::string_view validStatuses[] = {
    "NEEDS_FOLLOW_UP", "WAITING_CUSTOMER", "READY_TO_QUOTE",
    "QUOTE_CREATED",   "NO_RESPONSE",      "CANCELLED",
};
// The entry types that may be appended after creation; ORIGINAL_INQUIRY is only ever entry 1.
inline constexpr std::string_view validEntryTypes[] = {
    "CUSTOMER_SUPPLEMENT",
    "USER_NOTE",
    "USER_CORRECTION",
};
inline constexpr std::string_view kOriginalInquiry = "ORIGINAL_INQUIRY";
inline constexpr std::string_view kQuoteCreated = "QUOTE_CREATED";

bool IsValidStatus(std::string_view status) noexcept;
bool IsValidEntryType(std::string_view entry_type) noexcept;

// A missing or soft-deleted inquiry, for every operation.
inline const base::Error ErrNotFound = base::Sentinel("inquiry todo not found");
// The job, the revision or the inquiry no longer allows the acceptance, or a result is held.
inline const base::Error ErrStaleAnalysis = base::Sentinel("inquiry analysis is stale");
inline const base::Error ErrInvalidAcceptedResult =
    base::Sentinel("invalid accepted inquiry result");
inline const base::Error ErrEntryNotDeletable = base::Sentinel("inquiry entry cannot be deleted");
inline const base::Error ErrStatusNotReversible =
    base::Sentinel("inquiry status event cannot be reversed");
inline const base::Error ErrCustomerUnavailable = base::Sentinel("enterprise customer unavailable");
inline const base::Error ErrCustomerAssignmentNotAllowed =
    base::Sentinel("customer assignment not allowed");
// A new inquiry named an enterprise customer id that no customer has.
inline const base::Error ErrUnknownCustomer = base::Sentinel("enterprise customer not found");

struct Summary {
  base::uuid::Uuid id = {};
  std::optional<base::uuid::Uuid> enterprise_customer_id = {};  // none: a personal customer
  // The enterprise customer's legal name (deleted customers too), else the snapshot's name.
  std::string customer_name = {};
  std::string title = {};
  std::string status = {};
  std::optional<base::timeutil::CivilDate> next_follow_up_on = {};
  std::int64_t entries_revision = 1;
  base::Time updated_at = {};
  std::optional<base::Time> deleted_at = {};
  bool is_line_inquiry = false;
  std::optional<std::string> rfq_channel = {};  // "FILE" or "GATEWAY" for an imported RFQ

  // "ENTERPRISE" or "PERSONAL"; derived, never stored.
  std::string_view CustomerType() const noexcept {
    return enterprise_customer_id ? "ENTERPRISE" : "PERSONAL";
  }
};

// One timeline entry: a stored entry, or a delivered LINE answer (type "AI_ANSWER", numbered by
// its answer revision). created_at is when it occurred.
struct Entry {
  base::uuid::Uuid id = {};
  std::int64_t entry_no = 0;
  std::string entry_type = {};
  std::string content = {};
  base::Time created_at = {};
};

struct StatusEvent {
  base::uuid::Uuid id = {};
  std::optional<std::string> previous_status = {};  // none only on the creating event
  std::string new_status = {};
  std::string note = {};  // empty when none
  base::Time created_at = {};
  std::optional<base::uuid::Uuid> reverses_event_id = {};
  std::optional<base::Time> reversed_at = {};  // when a later event reversed this one
};

struct Detail {
  Summary summary = {};                               // deleted_at is always empty
  base::json::Value personal_customer_snapshot = {};  // null for an enterprise customer
  std::string missing_information = {};
  std::string questions = {};
  std::vector<Entry> entries = {};  // cancelled entries left out
  std::vector<StatusEvent> status_events = {};
  base::json::Value accepted_result_snapshot = {};  // null while none is accepted
};

// Validated and trimmed by the caller; exactly one of the customer id and the snapshot is set.
struct CreateInput {
  std::optional<base::uuid::Uuid> enterprise_customer_id = {};
  std::optional<std::string> personal_customer_snapshot = {};  // a JSON object's text
  std::string title = {};
  std::string status = {};
  std::string missing_information = {};  // empty: none
  std::string questions = {};            // empty: none
  std::optional<base::timeutil::CivilDate> next_follow_up_on = {};
  std::string original_inquiry = {};
};

// Replaces the four columns as a whole: an empty value clears its column.
struct UpdateInput {
  std::string title = {};
  std::string missing_information = {};
  std::string questions = {};
  std::optional<base::timeutil::CivilDate> next_follow_up_on = {};
};

// One AI proposal kept by the user, stored exactly as sent.
struct AcceptedLine {
  std::string proposal_id = {};
  std::vector<std::string> source_entry_ids = {};
  std::string name = {};
  std::string spec = {};
  std::string quantity = {};  // a decimal written as text
  std::string unit = {};
  std::optional<base::uuid::Uuid> item_id = {};
  std::string pcces_code = {};           // left out of the JSON when empty
  std::string pcces_resource_code = {};  // left out of the JSON when empty
};

struct AcceptedResultInput {
  base::uuid::Uuid source_analysis_job_id = {};  // nil for a snapshot the RFQ import writes
  std::int64_t source_entries_revision = 0;
  std::vector<AcceptedLine> lines = {};
};

// The accepted result snapshot as stored in accepted_result_snapshot: the input's three members,
// then acceptedAt (RFC 3339 in UTC) and acceptedBy. Readers go by key, not by member order.
std::string AcceptedResultSnapshotJson(const AcceptedResultInput& input, base::Time accepted_at,
                                       const base::uuid::Uuid& accepted_by);

// True when every accepted line keeps a distinct proposal of the job's result document with
// exactly its source entries, a name, a unit, a positive quantity of at most four places and an
// item among the proposal's candidates exactly when the proposal offers catalogue items.
bool validAcceptedLines(std::string_view result_document, const std::vector<AcceptedLine>& lines);

// The ids of a new inquiry and of its entry 1.
struct CreatedInquiry {
  base::uuid::Uuid inquiry_id = {};
  base::uuid::Uuid original_entry_id = {};
};

// The inquiry tables in the database. "actor" is the acting user, written into the audit
// columns; every row one operation writes carries one reading of the clock, in UTC. Mutations
// that answer a Detail read it inside their own transaction before they commit, so a change that
// stands is never reported as a failure. No operation writes audit events.
// Safe for concurrent use: every call works through the pool, and the operations on entries,
// status and the accepted result serialise per inquiry on its row lock.
class Store {
 public:
  // history_reads is a share of pool (base::pg::Pool::Share) for the list, whose work grows with
  // every inquiry the company ever recorded, so that a few lists never take every connection.
  // The lists wait their turns in a lane of their own.
  Store(base::pg::Pool pool, base::pg::Pool history_reads, base::Clock clock);

  // Live inquiries (all with include_deleted), the latest updated first.
  base::Result<std::vector<Summary>> List(const base::Context& ctx, bool include_deleted);
  // The summaries of List, in its order, handed to each as their rows arrive, so that a caller
  // can send them on without holding the whole list; the first error of each ends it.
  base::Error EachSummary(const base::Context& ctx, bool include_deleted,
                          const std::function<base::Error(const Summary&)>& each);
  // ErrUnknownCustomer for an enterprise customer id of no customer; a soft-deleted customer is
  // accepted.
  base::Result<Detail> Create(const base::Context& ctx, const base::uuid::Uuid& actor,
                              const CreateInput& input);
  base::Result<Detail> Get(const base::Context& ctx, const base::uuid::Uuid& inquiry);
  base::Result<Detail> Update(const base::Context& ctx, const base::uuid::Uuid& inquiry,
                              const base::uuid::Uuid& actor, const UpdateInput& input);
  // Only inquiries from LINE or an RFQ get a customer (ErrCustomerAssignmentNotAllowed for one
  // a user entered); ErrCustomerUnavailable for a missing or deleted customer.
  base::Result<Detail> AssignEnterpriseCustomer(const base::Context& ctx,
                                                const base::uuid::Uuid& inquiry,
                                                const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& customer);
  base::Result<Detail> AddEntry(const base::Context& ctx, std::string_view entry_type,
                                std::string_view content, const base::uuid::Uuid& inquiry,
                                const base::uuid::Uuid& actor);
  // ErrEntryNotDeletable for entry 1, an entry already cancelled or one of another inquiry.
  base::Result<Detail> DeleteEntry(const base::Context& ctx, const base::uuid::Uuid& inquiry,
                                   const base::uuid::Uuid& entry, const base::uuid::Uuid& actor);
  // Any status may follow any, the same one included.
  base::Result<Detail> ChangeStatus(const base::Context& ctx, std::string_view new_status,
                                    std::string_view note, const base::uuid::Uuid& inquiry,
                                    const base::uuid::Uuid& actor);
  // Undoes the latest ordinary change only: ErrStatusNotReversible for any other event.
  base::Result<Detail> ReverseStatus(const base::Context& ctx, const base::uuid::Uuid& inquiry,
                                     const base::uuid::Uuid& status_event,
                                     const base::uuid::Uuid& actor);
  // Deletes a live inquiry or restores (deleted false) a deleted one; ErrNotFound otherwise.
  base::Error SetDeleted(const base::Context& ctx, bool deleted, const base::uuid::Uuid& inquiry,
                         const base::uuid::Uuid& actor);
  // ErrStaleAnalysis unless the actor's own succeeded job analysed the current revision and no
  // result is accepted yet; ErrInvalidAcceptedResult when the lines or their items do not pass.
  base::Result<Detail> AcceptResult(const base::Context& ctx, const base::uuid::Uuid& inquiry,
                                    const base::uuid::Uuid& actor,
                                    const AcceptedResultInput& input);

  // The entry-append rule that binds every writer of entries, in the caller's transaction: locks
  // the live inquiry (ErrNotFound), numbers the entry after every earlier one, cancelled ones
  // included, raises the entries revision by one and drops the current analysis and the accepted
  // result. entry_type and content go as given (the table checks them).
  static base::Result<Entry> AppendEntryInTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                                      std::string_view entry_type,
                                                      std::string_view content,
                                                      const base::uuid::Uuid& inquiry,
                                                      const base::uuid::Uuid& actor,
                                                      base::Time now);
  // The same rule for several entries of one type at once, numbered in the order given, under
  // one lock and with the revision raised once per entry, for an import that brings many.
  static base::Result<std::vector<Entry>> AppendEntriesInTransaction(
      const base::Context& ctx, base::pg::Tx& tx, std::string_view entry_type,
      std::span<const std::string> contents, const base::uuid::Uuid& inquiry,
      const base::uuid::Uuid& actor, base::Time now);
  // A new inquiry at entries revision 1 with its entry 1 and its creating status event, in the
  // caller's transaction; ErrUnknownCustomer as Create.
  static base::Result<CreatedInquiry> CreateInTransaction(const base::Context& ctx,
                                                          base::pg::Tx& tx,
                                                          const base::uuid::Uuid& actor,
                                                          const CreateInput& input, base::Time now);

 private:
  base::Time Now() const;

  base::pg::Pool pool_;
  base::pg::Pool history_reads_;
  base::Clock clock_;
};

// Serves kRoutes over store; every signed-in user may use every route on every inquiry.
base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace inquiries
