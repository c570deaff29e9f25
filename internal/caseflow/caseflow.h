// Quote cases after saving: the sales outcome and the post-win status, reopening, voiding a
// version, soft deletion and restore, follow-ups, payment reminders, reason options, and the case
// list with its search and project-name suggestions.
//
// Every change is one transaction. The ones a client retries carry an Idempotency-Key; their
// record is claimed and completed in that transaction, so a failed request leaves nothing and a
// repeated one changes nothing and is answered as the first. The record's hash covers the case
// or version id of the path as well as the request, so a key reused on another case is refused
// instead of answering success with nothing done.
//
// The store holds only the pool, the clock and its quote access store; the store and the handler
// are safe for concurrent use.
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
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace caseflow {

// The routes this family answers, from the route table beside the handler; the loopback route
// table registers the same list.
extern const std::span<const std::string_view> kRoutes;

// The case, version, follow-up, reminder or reason option is missing or deleted, or the change
// touched no row.
inline const base::Error ErrNotFound = base::Sentinel("quote case not found");
// Not allowed in the case's or version's state, a value outside its set, or a CHECK refusal.
inline const base::Error ErrInvalidState = base::Sentinel("invalid quote case state");
// A reason option missing, inactive or of another category, invalid option fields, or a
// duplicate option.
inline const base::Error ErrInvalidReason = base::Sentinel("invalid reason option");
inline const base::Error ErrInvalidFollowUp = base::Sentinel("invalid quote follow-up");
inline const base::Error ErrIdempotencyReused = base::Sentinel("idempotency key reused");
// Not an active administrator, or no user row where an audit event names the actor.
inline const base::Error ErrForbidden = base::Sentinel("administrator permission required");

// The longest follow-up note, in code points after trimming.
inline constexpr std::size_t kMaxFollowUpNote = 2000;

// What an idempotent request hands the store: its key, the bytes that stand for its content, and
// the acting user.
struct Mutation {
  std::string key{};
  std::string fingerprint{};
  base::uuid::Uuid actor{};
};

struct OutcomeInput {
  std::string outcome{};  // exact, not trimmed
  std::optional<base::uuid::Uuid> winning_version_id{};
  std::optional<base::uuid::Uuid> reason_option_id{};
  std::string detail{};  // stored trimmed, NULL when empty
};

struct FollowUpInput {
  std::string note{};
  std::optional<base::timeutil::CivilDate> next_follow_up_on{};
};

struct ReminderInput {
  base::uuid::Uuid winning_version_id{};
  base::uuid::Uuid installment_row_id{};
  base::timeutil::CivilDate expected_on{};
  std::string note{};
};

struct ReasonOptionInput {
  std::string category{};
  std::string label{};
  std::int32_t display_order = 0;
  bool is_active = true;
};

struct ReasonOption {
  base::uuid::Uuid id{};
  std::string category{};
  std::string label{};
  std::int32_t display_order = 0;
  bool is_active = false;
};

struct FollowUp {
  base::uuid::Uuid id{};
  std::string note{};
  std::optional<base::timeutil::CivilDate> next_follow_up_on{};
  base::Time created_at{};
  base::uuid::Uuid created_by{};
  std::string created_by_name{};
  std::optional<base::Time> revoked_at{};
  std::optional<base::uuid::Uuid> revoked_by{};
  std::string revoked_by_name{};  // empty while not revoked
};

// A live payment reminder.
struct Reminder {
  base::uuid::Uuid id{};
  base::uuid::Uuid winning_version_id{};
  base::uuid::Uuid installment_row_id{};
  base::timeutil::CivilDate expected_on{};
  std::string note{};
};

// One element of a version document's "installments".
struct Installment {
  std::string id{};
  std::string name{};
  std::string description{};
  std::int64_t gross_amount = 0;
};

struct Version {
  base::uuid::Uuid id{};
  std::int32_t version_no = 0;
  std::int64_t gross_total = 0;
  base::timeutil::CivilDate quote_date{};
  std::optional<base::timeutil::CivilDate> valid_until{};
  base::Time saved_at{};
  std::optional<base::Time> voided_at{};
  std::string void_reason{};
  std::vector<Installment> installments{};
};

struct Event {
  base::uuid::Uuid id{};
  std::string event_type{};
  base::json::Value previous_value{};
  base::json::Value new_value{};
  std::string reason_label{};
  std::string detail{};
  base::Time created_at{};
};

struct Case {
  base::uuid::Uuid id{};
  std::optional<base::uuid::Uuid> enterprise_customer_id{};
  std::optional<base::uuid::Uuid> enterprise_project_id{};
  std::string quote_number{};
  std::string customer_type{};
  std::string customer_name{};
  std::string tax_id{};
  std::string address{};
  std::string project_name{};
  std::string outcome{};
  std::string post_win_status{};
  std::optional<base::uuid::Uuid> latest_version_id{};
  std::optional<base::uuid::Uuid> winning_version_id{};
  base::Time latest_activity_at{};
  std::optional<base::Time> deleted_at{};
  base::uuid::Uuid owner_id{};
  std::string owner_name{};
  std::vector<Version> versions{};  // highest version number first
  std::vector<Reminder> reminders{};
  std::vector<FollowUp> follow_ups{};  // newest first, revoked ones included
  std::optional<base::timeutil::CivilDate> current_next_follow_up_on{};
  std::vector<Event> events{};  // newest first
};

struct ListFilters {
  std::string search{};  // a LIKE pattern whose % and _ stay wildcards; trimmed before use
  std::optional<base::uuid::Uuid> enterprise_customer_id{};
  std::optional<base::uuid::Uuid> enterprise_project_id{};
  std::string outcome{};  // empty for any
};

class Store {
 public:
  // history_reads is a share of pool (base::pg::Pool::Share) for the case list, whose work grows
  // with every case the company ever quoted, so that a few lists never take every connection.
  // The lists wait their turns in a lane of their own, never behind the share's other reads.
  Store(base::pg::Pool pool, base::pg::Pool history_reads, base::Clock clock,
        std::shared_ptr<quoteaccess::Store> access);

  // The quote access rules; the handler checks the edit right before every case change.
  quoteaccess::Store& access() const { return *access_; }

  // Lifecycle. The caller has checked the edit right on the case or version; void, delete and
  // restore check the administrator right themselves (after a replay, which succeeds first).
  base::Error ChangeOutcome(const base::Context& ctx, const Mutation& m,
                            const base::uuid::Uuid& case_id, const OutcomeInput& input);
  base::Error ChangePostWinStatus(const base::Context& ctx, const Mutation& m,
                                  const base::uuid::Uuid& case_id, std::string_view status,
                                  std::string_view detail);
  base::Error Reopen(const base::Context& ctx, const Mutation& m,
                     const std::optional<base::uuid::Uuid>& reason_option_id,
                     const base::uuid::Uuid& case_id, std::string_view detail);
  base::Error VoidVersion(const base::Context& ctx, const Mutation& m,
                          const std::optional<base::uuid::Uuid>& reason_option_id,
                          const base::uuid::Uuid& version_id, std::string_view detail);
  // Only a numbered case; deleting a deleted case or restoring a live one is ErrNotFound.
  base::Error DeleteCase(const base::Context& ctx, const Mutation& m,
                         const base::uuid::Uuid& case_id);
  base::Error RestoreCase(const base::Context& ctx, const Mutation& m,
                          const base::uuid::Uuid& case_id);

  // Follow-ups: never edited or deleted, revoked once.
  base::Error CreateFollowUp(const base::Context& ctx, const Mutation& m,
                             const base::uuid::Uuid& case_id, const FollowUpInput& input);
  base::Error RevokeFollowUp(const base::Context& ctx, const Mutation& m,
                             const base::uuid::Uuid& case_id, const base::uuid::Uuid& follow_up_id);

  // One upsert per installment of the winning version, only while the case is won and executing
  // (ErrInvalidState otherwise); no idempotency record, no activity change.
  base::Error SaveReminder(const base::Context& ctx, const base::uuid::Uuid& actor,
                           const base::uuid::Uuid& case_id, const ReminderInput& input);
  base::Error DeleteReminder(const base::Context& ctx, const base::uuid::Uuid& actor,
                             const base::uuid::Uuid& case_id, const base::uuid::Uuid& reminder_id);

  // Every option, inactive ones included, by category, display order and label.
  base::Result<std::vector<ReasonOption>> ListReasonOptions(const base::Context& ctx);
  base::Result<base::uuid::Uuid> CreateReasonOption(const base::Context& ctx,
                                                    const ReasonOptionInput& input,
                                                    const base::uuid::Uuid& actor);
  base::Error UpdateReasonOption(const base::Context& ctx, const base::uuid::Uuid& id,
                                 const ReasonOptionInput& input, const base::uuid::Uuid& actor);

  // The numbered cases the actor sees in scope ("mine" or "all", as quoteaccess::Access::OwnerOnly
  // decides), live ones first, newest activity first, each with its versions, reminders,
  // follow-ups and events. Quote access errors come back unchanged.
  base::Result<std::vector<Case>> ListForActorFiltered(const base::Context& ctx,
                                                       quoteaccess::Scope scope,
                                                       bool include_deleted,
                                                       const base::uuid::Uuid& actor,
                                                       const ListFilters& filters);
  // The same list, each case handed to each in its turn and not kept, so that a list of any
  // length holds little at once; an error of each stops the list and comes back as it is.
  using CaseSink = std::function<base::Error(Case&& c)>;
  base::Error ListForActorEach(const base::Context& ctx, quoteaccess::Scope scope,
                               bool include_deleted, const base::uuid::Uuid& actor,
                               const ListFilters& filters, const CaseSink& each);
  base::Result<std::vector<Case>> ListForActor(const base::Context& ctx, quoteaccess::Scope scope,
                                               bool include_deleted, const base::uuid::Uuid& actor);
  // Every numbered case, for no particular actor.
  base::Result<std::vector<Case>> List(const base::Context& ctx);
  base::Result<std::vector<Case>> ListIncludingDeleted(const base::Context& ctx);
  // Up to 20 distinct project names (by lower-cased trimmed text) of the customer's live cases,
  // each written as in its newest case, newest activity first.
  base::Result<std::vector<std::string>> ListProjectNameSuggestionsForActor(
      const base::Context& ctx, quoteaccess::Scope scope, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& enterprise_customer_id);

 private:
  struct Frame;
  base::Error Mutate(const base::Context& ctx, const Mutation& m, const Frame& frame);
  base::Error SetCaseDeleted(const base::Context& ctx, const Mutation& m,
                             const base::uuid::Uuid& case_id, bool deleted);
  base::Error ListCases(const base::Context& ctx, bool include_deleted,
                        const std::optional<base::uuid::Uuid>& owner, const ListFilters& filters,
                        const CaseSink& each);
  base::Result<std::vector<Case>> ListWhole(const base::Context& ctx, bool include_deleted,
                                            const std::optional<base::uuid::Uuid>& owner,
                                            const ListFilters& filters);
  base::Time Now() const;

  base::pg::Pool pool_;
  base::pg::Pool history_reads_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::Store> access_;
};

// Serves kRoutes over store. Error bodies carry only a code.
base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace caseflow
