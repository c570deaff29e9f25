/*
 * Creates, reads and autosaves quote drafts in PostgreSQL. A create calculates the document,
 * settles its customer and then its project against the master data, checks format, catalog
 * references and source inquiry, and writes the case before the draft; it runs under an
 * idempotency key whose stored JSON answer serves a repeated request. An autosave locks the draft
 * and its case, checks holder, revision and outcome, settles the document in the same order and
 * raises the revision by one. Both do their writing in one transaction, so a failure leaves none
 * of it behind.
 */
#include <future>
#include <limits>
#include <string>
#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/row_scanner.h"
#include "internal/idempotency/idempotency.h"
#include "internal/varnestras/draft/checks.h"
#include "internal/varnestras/draft/draft.h"

namespace varnestras::draft {
namespace {

using base::json::Value;
using base::pg::Param;
using base::uuid::Uuid;

constexpr std::string_view kCreateEndpoint = "/api/v1/quote-drafts";

// Passes whole microseconds, the resolution of a PostgreSQL timestamptz.
Param TimeParam(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }

// A failure that is a draft Error already passes unchanged; anything else is internal.
base::Error AsDraftError(base::Error err) {
  // Keeps the code and field errors of a refusal raised deep inside the idempotency run; wrapping
  // it again would turn a validation error into an internal one.
  return AsError(err) != nullptr ? err : Internal(std::move(err));
}

// The case's LINE inquiry, when its import's current content was acknowledged; on the pool or in
// a transaction.
template <typename Q>
base::Result<std::optional<LineResultSource>> findLineResultSource(const base::Context& ctx, Q& q,
                                                                   const Uuid& case_id) {
  // An acknowledgement counts only for the hash the import has now, so one given for earlier
  // content does not. Several may match, but they all lead to the case's one inquiry, so LIMIT 1
  // can take whichever comes first.
  base::Result<base::pg::Rows> rows =
      q.Query(ctx,
              "SELECT c.source_inquiry_todo_id::text FROM quote_cases c "
              "JOIN line_gateway_imports i ON i.local_inquiry_todo_id = c.source_inquiry_todo_id "
              "JOIN line_gateway_ack_attempts a ON a.line_gateway_import_id = i.id "
              "AND a.source_hash = i.source_hash AND a.acked_at IS NOT NULL "
              "WHERE c.id = $1 LIMIT 1",
              case_id);
  if (!rows) return base::Fail(Internal(base::Wrap(rows.error(), "read line result source")));
  // No row is an ordinary answer: the case has no inquiry, the inquiry has no import, or its
  // current content is not acknowledged.
  if (rows->empty()) return std::optional<LineResultSource>();
  base::pg::RowScanner s((*rows)[0]);
  const Uuid inquiry = s.Id();
  if (base::Error err = s.Finish("line result source")) return base::Fail(Internal(err));
  return std::optional(LineResultSource{.SourceInquiryTodoID = inquiry});
}

// The inquiry a new case answers, locked and checked; its status before the change.
base::Result<std::string> validateSourceInquiry(const base::Context& ctx, base::pg::Tx& tx,
                                                const std::optional<Uuid>& inquiry,
                                                const CustomerIdentity& identity) {
  // Without an inquiry there is nothing to lock. The empty status is never stored, because the
  // caller uses it only when the command names an inquiry.
  if (!inquiry) return std::string();
  // FOR UPDATE holds the inquiry until the transaction ends. The status read here is therefore
  // still the one that the caller's update replaces, and a second create for the same inquiry
  // waits for the first.
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx,
      "SELECT CASE WHEN t.enterprise_customer_id IS NULL THEN 'PERSONAL' ELSE 'ENTERPRISE' END, "
      "t.enterprise_customer_id::text, t.status, "
      "EXISTS (SELECT 1 FROM quote_cases c WHERE c.source_inquiry_todo_id = t.id) "
      "FROM inquiry_todos t WHERE t.id = $1 AND t.deleted_at IS NULL FOR UPDATE OF t",
      *inquiry);
  // A deleted inquiry is filtered out by the query and answered like one that does not exist.
  if (!row && base::Is(row.error(), base::pg::kNoRows)) {
    return base::Fail(NewError(kInvalidStateTransition, {}, row.error()));
  }
  if (!row) return base::Fail(Internal(base::Wrap(row.error(), "read source inquiry")));
  base::pg::RowScanner s(*row);
  const auto customer_type = s.Get<std::string>();
  const std::optional<Uuid> customer = s.OptionalId();
  auto status = s.Get<std::string>();
  const bool quoted = s.Get<bool>();
  if (base::Error err = s.Finish("source inquiry")) return base::Fail(Internal(err));
  // Tested before the status: a quoted inquiry normally has the status QUOTE_CREATED, and the next
  // check would answer it with the less telling state error.
  if (quoted) {
    return base::Fail(
        NewError(kInquiryAlreadyQuoted, {}, base::Error("inquiry already has a varnestra")));
  }
  if (status != "READY_TO_QUOTE") {
    return base::Fail(
        NewError(kInvalidStateTransition, {}, base::Error("inquiry is not ready for varnestra")));
  }
  if (customer_type != identity.customer_type) {
    return base::Fail(
        NewError(kInvalidStateTransition, {}, base::Error("inquiry customer type mismatch")));
  }
  // Equal types are not enough for enterprises: both ids must be present and the same. A personal
  // inquiry has no customer id to compare.
  if (customer_type == "ENTERPRISE" && (!customer || !identity.enterprise_customer_id ||
                                        *customer != *identity.enterprise_customer_id)) {
    return base::Fail(
        NewError(kInvalidStateTransition, {}, base::Error("inquiry enterprise customer mismatch")));
  }
  return status;
}

// The request hash of a create: its document as sent with the white space between tokens removed
// and the response writer's escapes, and the two ids, compact.
std::string CreateHash(const CreateCommand& cmd) {
  // The text is built by hand with a fixed member order, since the hash depends on every byte. A
  // document {"a": 1} with no ids gives
  // {"document":{"a":1},"historicalPriceSourceVersionId":null,"sourceInquiryTodoId":null}.
  // Changing names, order or the null would give the same request another hash.
  std::string input = "{\"document\":";
  input += document::CompactJson(cmd.Document);
  const auto id = [&input](const std::optional<Uuid>& v) {
    if (v) {
      base::json::AppendQuoted(input, v->ToString());
    } else {
      input += "null";
    }
  };
  input += ",\"historicalPriceSourceVersionId\":";
  id(cmd.HistoricalPriceSourceVersionID);
  input += ",\"sourceInquiryTodoId\":";
  id(cmd.SourceInquiryTodoID);
  input += "}";
  return idempotency::RequestHash(input);
}

// Built on the first call and then shared; the language lets one thread initialize it while others
// wait.
const idempotency::Policy& CreatePolicy() {
  static const idempotency::Policy policy{
      .key_reused = NewError(kIdempotencyKeyReused, {}, idempotency::kKeyReused),
      .pending = Internal(base::Error("idempotency record is incomplete")),
  };
  return policy;
}

// Builds the SQL for one total out of the stored document: netTotal becomes (d.document ->
// 'totals' ->> 'netTotal')::bigint. The name goes into the statement as it is, so pass only fixed
// names, never input.
std::string Totals(std::string_view member) {
  return "(d.document -> 'totals' ->> '" + std::string(member) + "')::bigint";
}

}  // namespace

// Attaches an Error as the detail that AsError later finds, with err kept as the cause. Code and
// field errors are what a caller can act on; the cause holds the reason where the answer itself
// gives none.
base::Error NewError(Code code, std::vector<FieldError> field_errors, base::Error err) {
  return base::WithDetail(std::string(code),
                          Error{.Code = std::string(code), .FieldErrors = std::move(field_errors)},
                          std::move(err));
}

// Gives null for an error without a draft Error. The pointer leads into err and must not outlive
// it.
const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

// The methods use access and formats without testing them, so neither may be null.
PostgresStore::PostgresStore(base::pg::Pool pool, base::Clock clock,
                             std::shared_ptr<quoteaccess::Store> access,
                             std::shared_ptr<VarnestraFormatPolicy> formats)
    : pool_(std::move(pool)),
      clock_(std::move(clock)),
      access_(std::move(access)),
      formats_(std::move(formats)) {}

namespace {

// The shared body of both creates: the case and its draft in tx at now.
base::Result<Response> createInTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                           base::Time now, const CreateCommand& cmd,
                                           VarnestraFormatPolicy& formats) {
  // Calculating first refuses a faulty document before any query runs. The customer must then be
  // settled before the project, whose check needs the customer id in the recalculated snapshot.
  base::Result<document::Result> result = calculate(cmd.Document);
  if (!result) return base::Fail(result.error());
  result = resolveEnterpriseCustomer(ctx, tx, now, cmd.ActorID, std::move(*result));
  if (!result) return base::Fail(result.error());
  // A new case may start without a project, hence false; an autosave can add one later.
  result = resolveEnterpriseProject(ctx, tx, false, std::move(*result));
  if (!result) return base::Fail(result.error());
  base::Result<std::string> format = projectVarnestraFormat(ctx, tx, result->EnterpriseProjectID);
  if (!format) return base::Fail(format.error());
  if (base::Error err = formats.ValidateCreateVarnestraFormat(ctx, tx, *format)) {
    return base::Fail(NewError(kValidationError, {}, err));
  }
  // Checks the recalculated document, which is the text that gets stored, not the one the client
  // sent.
  if (base::Error err = validateCreateCatalogReferences(ctx, tx, result->Document,
                                                        cmd.HistoricalPriceSourceVersionID)) {
    return base::Fail(err);
  }
  base::Result<CustomerIdentity> identity = customerIdentity(*result);
  if (!identity) return base::Fail(identity.error());
  base::Result<std::optional<Uuid>> project = projectIdentity(*result);
  if (!project) return base::Fail(project.error());
  // Comes after the identity because the inquiry's customer is compared with the resolved one;
  // before that step a new enterprise customer might have no id in the document yet.
  base::Result<std::string> previous_status =
      validateSourceInquiry(ctx, tx, cmd.SourceInquiryTodoID, *identity);
  if (!previous_status) return base::Fail(previous_status.error());

  const Uuid case_id = base::uuid::NewV4();
  const Uuid draft_id = base::uuid::NewV4();
  const Param at = TimeParam(now);
  const Param actor = cmd.ActorID;
  // The draft row carries the case's id, so the case goes in first. Of the two customer columns
  // only the one for its type is filled: the customer id for an enterprise, the snapshot for a
  // person. Update accepts a draft only while its case has this IN_PROGRESS outcome.
  if (base::Result<std::int64_t> inserted = tx.Exec(
          ctx,
          "INSERT INTO quote_cases (id, customer_type, enterprise_customer_id, "
          "enterprise_project_id, personal_customer_snapshot, source_inquiry_todo_id, outcome, "
          "latest_activity_at, created_at, created_by, updated_at, updated_by) "
          "VALUES ($1, $2, $3, $4, $5::jsonb, $6, 'IN_PROGRESS', $7, $7, $8, $7, $8)",
          case_id, identity->customer_type, identity->enterprise_customer_id, *project,
          identity->personal_snapshot, cmd.SourceInquiryTodoID, at, actor);
      !inserted) {
    return base::Fail(Internal(base::Wrap(inserted.error(), "insert quote case")));
  }
  // The inquiry's new status and the event recording the change are written together, in the
  // transaction that still holds the inquiry's lock.
  if (cmd.SourceInquiryTodoID) {
    const Param inquiry = *cmd.SourceInquiryTodoID;
    if (base::Result<std::int64_t> updated = tx.Exec(
            ctx,
            "UPDATE inquiry_todos SET status = 'QUOTE_CREATED', updated_at = $2, updated_by = $3 "
            "WHERE id = $1",
            inquiry, at, actor);
        !updated) {
      return base::Fail(Internal(base::Wrap(updated.error(), "update source inquiry")));
    }
    if (base::Result<std::int64_t> event = tx.Exec(
            ctx,
            "INSERT INTO inquiry_status_events (id, inquiry_todo_id, previous_status, new_status, "
            "note, created_at, created_by) VALUES ($1, $2, $3, 'QUOTE_CREATED', "
            "'Varnestra draft created.', $4, $5)",
            base::uuid::NewV4(), inquiry, *previous_status, at, actor);
        !event) {
      return base::Fail(Internal(base::Wrap(event.error(), "insert inquiry status event")));
    }
  }
  // The draft starts at revision 1, which the first autosave must send as its expected revision.
  // Its creator becomes the holder in locked_by, and both Get and Update serve only the holder.
  if (base::Result<std::int64_t> inserted = tx.Exec(
          ctx,
          "INSERT INTO quote_drafts (id, quote_case_id, document, document_schema_version, "
          "calculation_version, revision, locked_by, locked_at, last_autosaved_at, created_at, "
          "created_by, updated_at, updated_by) "
          "VALUES ($1, $2, $3::jsonb, $4, $5, 1, $6, $7, $7, $7, $6, $7, $6)",
          draft_id, case_id, result->Document, document::kSchemaVersion, result->CalculationVersion,
          actor, at);
      !inserted) {
    return base::Fail(Internal(base::Wrap(inserted.error(), "insert quote draft")));
  }
  // The query starts from the case row, so it has to run after the insert and on tx: the row is
  // not committed yet, and the pool would not see it.
  base::Result<std::optional<LineResultSource>> line = findLineResultSource(ctx, tx, case_id);
  if (!line) return base::Fail(line.error());
  return Response{.DraftID = draft_id,
                  .QuoteCaseID = case_id,
                  .Revision = 1,
                  .Document = std::move(result->Document),
                  .NetTotal = result->NetTotal,
                  .TaxTotal = result->TaxTotal,
                  .GrossTotal = result->GrossTotal,
                  .IdentityLocked = false,
                  .VarnestraFormat = std::move(*format),
                  .LineResultSource = *line};
}

}  // namespace

// Access is settled before a transaction is opened. Each refusal is answered as a draft not found,
// with the real reason kept as the cause, so the answer does not reveal whether the version
// exists.
base::Result<Response> PostgresStore::Create(const base::Context& ctx, const CreateCommand& cmd) {
  if (base::Result<quoteaccess::Access> access = access_->Resolve(ctx, cmd.ActorID); !access) {
    return base::Fail(NewError(kDraftNotFound, {}, access.error()));
  }
  if (cmd.HistoricalPriceSourceVersionID) {
    if (base::Error err =
            access_->RequireVersionView(ctx, cmd.ActorID, *cmd.HistoricalPriceSourceVersionID)) {
      return base::Fail(NewError(kDraftNotFound, {}, err));
    }
  }
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(Internal(base::Wrap(tx.error(), "begin draft create")));
  // One reading of the clock serves the idempotency record, the case, the draft and the inquiry
  // event, so their times agree.
  const base::Time now = clock_();
  const idempotency::Request request{.actor = cmd.ActorID,
                                     .method = "POST",
                                     .endpoint = std::string(kCreateEndpoint),
                                     .key = cmd.IdempotencyKey,
                                     .hash = CreateHash(cmd)};
  // Filled in one of two ways: by the callback when the create runs now, or from the stored answer
  // when the key was already used.
  Response response;
  base::Result<idempotency::Outcome> outcome = idempotency::Run(
      ctx, *tx, CreatePolicy(), request, now,
      [&](base::pg::Tx& t) -> base::Result<idempotency::Completion> {
        base::Result<Response> created = createInTransaction(ctx, t, now, cmd, *formats_);
        if (!created) return base::Fail(created.error());
        response = std::move(*created);
        // The answer is stored as parsed JSON, so the text of ResponseJson is read back at once.
        // ResponseFromJson has to understand what is stored here, so the two must change together.
        base::Result<Value> stored = base::json::Parse(
            ResponseJson(response), {.max_bytes = std::numeric_limits<std::size_t>::max(),
                                     .max_depth = base::json::kMaxDepthLimit});
        if (!stored) return base::Fail(Internal(stored.error()));
        return idempotency::Completion{.status = 201,
                                       .document = std::move(*stored),
                                       .resource_type = "QUOTE_DRAFT",
                                       .resource_id = response.DraftID};
      });
  // The rollback undoes everything the callback wrote, including a newly created enterprise
  // customer. The rollback's own result is dropped, as the first error is the one worth reporting.
  if (!outcome) {
    (void)tx->Rollback(ctx);
    return base::Fail(AsDraftError(outcome.error()));
  }
  // On a replay the callback wrote nothing. The answer shows the draft as it was when created,
  // even if autosaves have changed it since.
  if (outcome->replayed) {
    base::Result<Response> replay = ResponseFromJson(outcome->answer.document);
    if (!replay) return base::Fail(Internal(replay.error()));
    response = std::move(*replay);
  }
  // The answer is given only after the commit succeeds, so a client never receives the id of a
  // draft that was not kept.
  if (base::Error err = tx->Commit(ctx)) return base::Fail(Internal(err));
  return response;
}

// Leaves commit and rollback to the caller, who must roll back on an error because an enterprise
// customer or the case may already be written. There is no access check and no idempotency key
// here; both are the caller's concern. The inquiry and the historical version stay empty.
base::Result<Response> PostgresStore::CreateInTransaction(const base::Context& ctx,
                                                          base::pg::Tx& tx,
                                                          const TransactionCreateCommand& cmd) {
  return createInTransaction(ctx, tx, clock_(),
                             CreateCommand{.ActorID = cmd.ActorID, .Document = cmd.Document},
                             *formats_);
}

base::Result<Response> PostgresStore::Get(const base::Context& ctx, const Uuid& draft_id,
                                          const Uuid& actor_id) {
  // The access check comes first, and the query then also demands that the actor is the holder. A
  // draft held by somebody else is answered as not found, unlike in Update, which says that it is
  // locked.
  if (base::Error err = access_->RequireDraftEdit(ctx, actor_id, draft_id)) {
    return base::Fail(NewError(kDraftNotFound, {}, err));
  }
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT d.id::text, d.quote_case_id::text, d.revision, d.document::text, " +
                      Totals("netTotal") + ", " + Totals("taxTotal") + ", " + Totals("grossTotal") +
                      ", d.base_version_id IS NOT NULL, COALESCE(p.varnestra_format, 'STANDARD') "
                      "FROM quote_drafts d JOIN quote_cases c ON c.id = d.quote_case_id "
                      "LEFT JOIN enterprise_projects p ON p.id = c.enterprise_project_id "
                      "WHERE d.id = $1 AND d.locked_by = $2",
                  draft_id, actor_id);
  if (!rows) return base::Fail(Internal(base::Wrap(rows.error(), "read quote draft")));
  if (rows->empty()) return base::Fail(NewError(kDraftNotFound));
  base::pg::RowScanner s((*rows)[0]);
  // Initializers in braces run from left to right, so these reads take the columns in order. A
  // member added or moved here needs the same change in the SELECT list.
  Response r{.DraftID = s.Id(),
             .QuoteCaseID = s.Id(),
             .Revision = s.Get<std::int64_t>(),
             .Document = s.Get<std::string>(),
             .NetTotal = s.Get<std::int64_t>(),
             .TaxTotal = s.Get<std::int64_t>(),
             .GrossTotal = s.Get<std::int64_t>(),
             .IdentityLocked = s.Get<bool>(),
             .VarnestraFormat = s.Get<std::string>()};
  if (base::Error err = s.Finish("quote draft")) return base::Fail(Internal(err));
  // Runs on the pool as a statement of its own, so it may already see an acknowledgement committed
  // after the draft was read.
  base::Result<std::optional<LineResultSource>> line =
      findLineResultSource(ctx, pool_, r.QuoteCaseID);
  if (!line) return base::Fail(line.error());
  r.LineResultSource = *line;
  return r;
}

namespace {

// The locked draft and its case, as an autosave checks them.
struct LockedDraft {
  // The identity holds what the case row says, not what the draft's document says;
  // validateIdentity compares the two. base_version_id is set for a draft reopened from a version
  // and decides whether the customer may still change.
  Uuid case_id;
  std::int64_t revision = 0;
  Uuid locked_by;
  std::string outcome;
  CaseIdentity identity;
  std::string document;
  std::optional<Uuid> base_version_id;
};

// Draft and case stay locked until the transaction ends, so no other autosave can come between the
// revision check and the write. The customer is not locked: it is on the nullable side of the left
// join, where PostgreSQL does not allow FOR UPDATE.
base::Result<LockedDraft> LockDraft(const base::Context& ctx, base::pg::Tx& tx,
                                    const Uuid& draft_id) {
  base::Result<base::pg::Rows> rows =
      tx.Query(ctx,
               "SELECT c.id::text, d.revision, d.locked_by::text, c.outcome, c.customer_type, "
               "c.enterprise_customer_id::text, c.enterprise_project_id::text, ec.tax_id, "
               "c.personal_customer_snapshot::text, d.document::text, d.base_version_id::text "
               "FROM quote_drafts d JOIN quote_cases c ON c.id = d.quote_case_id "
               "LEFT JOIN enterprise_customers ec ON ec.id = c.enterprise_customer_id "
               "WHERE d.id = $1 FOR UPDATE OF d, c",
               draft_id);
  if (!rows) return base::Fail(Internal(base::Wrap(rows.error(), "lock quote draft")));
  if (rows->empty()) return base::Fail(NewError(kDraftNotFound));
  base::pg::RowScanner s((*rows)[0]);
  LockedDraft d;
  // The reads follow the SELECT list one by one; swapping two statements would swap their columns.
  // The customer columns may be null, because a personal case has no customer and an enterprise
  // one no snapshot.
  d.case_id = s.Id();
  d.revision = s.Get<std::int64_t>();
  d.locked_by = s.Id();
  d.outcome = s.Get<std::string>();
  d.identity.customer_type = s.Get<std::string>();
  d.identity.enterprise_customer_id = s.OptionalId();
  d.identity.enterprise_project_id = s.OptionalId();
  d.identity.customer_tax_id = s.Get<std::optional<std::string>>();
  d.identity.personal_snapshot = s.Get<std::optional<std::string>>();
  d.document = s.Get<std::string>();
  d.base_version_id = s.OptionalId();
  if (base::Error err = s.Finish("quote draft")) return base::Fail(Internal(err));
  return d;
}

// Brings the case in line with the saved document. Until a version exists, customer and project
// are simply overwritten; for a reopened draft only a missing project can be filled in.
base::Error UpdateCase(const base::Context& ctx, base::pg::Tx& tx, const LockedDraft& d,
                       const document::Result& result, base::Time now, const Uuid& actor) {
  const Param at = TimeParam(now);
  base::Result<std::int64_t> updated;
  if (!d.base_version_id) {
    base::Result<CustomerIdentity> identity = customerIdentity(result);
    if (!identity) return identity.error();
    base::Result<std::optional<Uuid>> project = projectIdentity(result);
    if (!project) return project.error();
    updated = tx.Exec(ctx,
                      "UPDATE quote_cases SET customer_type = $2, enterprise_customer_id = $3, "
                      "enterprise_project_id = $4, personal_customer_snapshot = $5::jsonb, "
                      "latest_activity_at = $6, updated_at = $6, updated_by = $7 WHERE id = $1",
                      d.case_id, identity->customer_type, identity->enterprise_customer_id,
                      *project, identity->personal_snapshot, at, actor);
  } else {
    base::Result<std::optional<Uuid>> project = projectIdentity(result);
    if (!project) return project.error();
    // When the case already has a project, validateIdentity has found the document's to be the
    // same; when the document has none, there is nothing to add. Either way only the activity
    // times move.
    if (d.identity.enterprise_project_id || !*project) {
      updated = tx.Exec(ctx,
                        "UPDATE quote_cases SET latest_activity_at = $2, updated_at = $2, "
                        "updated_by = $3 WHERE id = $1",
                        d.case_id, at, actor);
    } else {
      // A versioned case gains a project once and keeps it.
      updated = tx.Exec(ctx,
                        "UPDATE quote_cases SET enterprise_project_id = $2, latest_activity_at = "
                        "$3, updated_at = $3, updated_by = $4 "
                        "WHERE id = $1 AND enterprise_project_id IS NULL",
                        d.case_id, **project, at, actor);
    }
  }
  if (!updated) return Internal(base::Wrap(updated.error(), "update quote case"));
  return {};
}

}  // namespace

base::Result<Response> PostgresStore::Update(const base::Context& ctx, const UpdateCommand& cmd) {
  if (base::Error err = access_->RequireDraftEdit(ctx, cmd.ActorID, cmd.DraftID)) {
    return base::Fail(NewError(kDraftNotFound, {}, err));
  }
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(Internal(base::Wrap(tx.error(), "begin draft autosave")));
  // The steps sit in a lambda so that each early return ends at the one place below that rolls
  // back or commits.
  base::Result<Response> response = [&]() -> base::Result<Response> {
    base::Result<LockedDraft> d = LockDraft(ctx, *tx, cmd.DraftID);
    if (!d) return base::Fail(d.error());
    // The cheap checks run before the calculation. With revision 7 stored, an autosave expecting 7
    // goes on and writes 8; a second one still expecting 7 waits for the lock, reads 8 and gets a
    // conflict, so it cannot overwrite the first.
    if (d->locked_by != cmd.ActorID) return base::Fail(NewError(kDraftLocked));
    if (d->revision != cmd.ExpectedRevision) return base::Fail(NewError(kRevisionConflict));
    if (d->outcome != "IN_PROGRESS") {
      return base::Fail(
          NewError(kInvalidStateTransition, {}, base::Error("varnestra case is not in progress")));
    }
    // The lines of both documents are read while the calculation runs, each on a thread of its
    // own: on a draft of a thousand lines one reading costs about a calculation, so that the two
    // one after the other kept the autosave waiting. The request's document has the very lines
    // of its calculated one, which rewrites only the header.
    std::future<base::Result<CatalogLines>> previous_lines =
        std::async(std::launch::async, [&] { return catalogLines(d->document); });
    // Both threads read d and cmd by reference, so neither may be changed until the results are
    // fetched. An early return below is covered: the future of std::async waits for its thread
    // when destroyed, and these futures are destroyed before d.
    std::future<base::Result<CatalogLines>> next_lines =
        std::async(std::launch::async, [&] { return catalogLines(cmd.Document); });
    base::Result<document::Result> result = calculate(cmd.Document);
    if (!result) return base::Fail(result.error());
    // A reopened draft skips the customer's upsert, since its customer is fixed by the case. The
    // project is resolved first because validateIdentity compares the ids of the resolved
    // document; it may be left out only if the case has none.
    if (d->base_version_id) {
      result = resolveEnterpriseProject(ctx, *tx, d->identity.enterprise_project_id.has_value(),
                                        std::move(*result));
      if (!result) return base::Fail(result.error());
      if (base::Error err = validateIdentity(d->identity, *result)) return base::Fail(err);
    } else {
      // Without a version behind it the draft may still change its customer, so it is resolved
      // just as in a create.
      result = resolveEnterpriseCustomer(ctx, *tx, clock_(), cmd.ActorID, std::move(*result));
      if (!result) return base::Fail(result.error());
      result = resolveEnterpriseProject(ctx, *tx, false, std::move(*result));
      if (!result) return base::Fail(result.error());
    }
    base::Result<std::string> format =
        projectVarnestraFormat(ctx, *tx, result->EnterpriseProjectID);
    if (!format) return base::Fail(format.error());
    // The case's project is most often the document's: then its format was just read.
    const bool same_project =
        ParsedId(result->EnterpriseProjectID) == d->identity.enterprise_project_id;
    // Two absent projects also count as the same. A malformed id cannot pass for an absent one
    // here, because projectVarnestraFormat has already refused it.
    base::Result<std::string> case_format =
        same_project ? *format
                     : varnestraFormatForProjectID(ctx, *tx, d->identity.enterprise_project_id);
    if (!case_format) return base::Fail(case_format.error());
    // The project may change only within one format. A case without a project counts as standard,
    // so it can gain a standard project but not one with the other format.
    if (*case_format != *format) {
      return base::Fail(
          NewError(kValidationError,
                   {{.Path = "/header/enterpriseProjectId",
                     .Code = "VARNESTRA_FORMAT_IMMUTABLE",
                     .Message = "The varnestra format cannot change after the varnestra history is "
                                "created."}}));
    }
    // Waits for both readings before looking at either. If both failed, the error of the stored
    // document is the one returned.
    base::Result<CatalogLines> previous = previous_lines.get();
    base::Result<CatalogLines> next = next_lines.get();
    if (!previous) return base::Fail(previous.error());
    if (!next) return base::Fail(next.error());
    // The last check before the draft and its case are written. Up to here the only possible write
    // is a new enterprise customer, which the rollback removes.
    if (base::Error err =
            validateCatalogUpdate(ctx, *tx, *previous, *next, cmd.RefreshCatalogRowIDs)) {
      return base::Fail(err);
    }
    const base::Time now = clock_();
    // The row lock has kept the revision as checked above, so the WHERE clause needs only the id.
    if (base::Result<std::int64_t> updated = tx->Exec(
            ctx,
            "UPDATE quote_drafts SET document = $2::jsonb, revision = $3, last_autosaved_at = $4, "
            "updated_at = $4, updated_by = $5, calculation_version = $6 WHERE id = $1",
            cmd.DraftID, result->Document, d->revision + 1, TimeParam(now), cmd.ActorID,
            result->CalculationVersion);
        !updated) {
      return base::Fail(Internal(base::Wrap(updated.error(), "update quote draft")));
    }
    if (base::Error err = UpdateCase(ctx, *tx, *d, *result, now, cmd.ActorID)) {
      return base::Fail(err);
    }
    base::Result<std::optional<LineResultSource>> line = findLineResultSource(ctx, *tx, d->case_id);
    if (!line) return base::Fail(line.error());
    // The revision returned is the one just stored; the client has to send it as the expected
    // revision of its next autosave.
    return Response{.DraftID = cmd.DraftID,
                    .QuoteCaseID = d->case_id,
                    .Revision = d->revision + 1,
                    .Document = std::move(result->Document),
                    .NetTotal = result->NetTotal,
                    .TaxTotal = result->TaxTotal,
                    .GrossTotal = result->GrossTotal,
                    .IdentityLocked = d->base_version_id.has_value(),
                    .VarnestraFormat = std::move(*format),
                    .LineResultSource = *line};
  }();
  // Ending the transaction also releases the locks on draft and case. The error is passed on as it
  // is, since the steps above have already given it its draft code.
  if (!response) {
    (void)tx->Rollback(ctx);
    return response;
  }
  if (base::Error err = tx->Commit(ctx)) return base::Fail(Internal(err));
  return response;
}

// ---- the answer as JSON ----

std::string ResponseJson(const Response& r) {
  // Writes the members by hand in a fixed order. The buffer's emptiness tells the member helper
  // where it stands: the first call opens the object with a brace, and later ones put a comma
  // before the key. Keys are written without escaping, so they must be plain names.
  std::string out;
  out.reserve(r.Document.size() + 512);
  const auto member = [&out](std::string_view key) {
    out += out.empty() ? "{\"" : ",\"";
    out += key;
    out += "\":";
  };
  const auto number = [&](std::string_view key, std::int64_t n) {
    member(key);
    out += std::to_string(n);
  };
  member("draftId");
  base::json::AppendQuoted(out, r.DraftID.ToString());
  member("quoteCaseId");
  base::json::AppendQuoted(out, r.QuoteCaseID.ToString());
  number("revision", r.Revision);
  member("document");
  // The document goes in as nested JSON, not as a quoted string, so it has to be valid JSON by
  // itself.
  out += document::CompactJson(r.Document);
  number("netTotal", r.NetTotal);
  number("taxTotal", r.TaxTotal);
  number("grossTotal", r.GrossTotal);
  member("identityLocked");
  out += r.IdentityLocked ? "true" : "false";
  member("varnestraFormat");
  base::json::AppendQuoted(out, r.VarnestraFormat);
  // The member is present even without a source, as null, because ResponseFromJson treats a
  // missing one as an incomplete answer.
  member("lineResultSource");
  if (r.LineResultSource) {
    out += "{\"sourceInquiryTodoId\":";
    base::json::AppendQuoted(out, r.LineResultSource->SourceInquiryTodoID.ToString());
    out += "}";
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

// Reads back what ResponseJson wrote. Missing or mistyped members are errors, not defaults, so a
// member added to the answer later must allow for records stored without it.
base::Result<Response> ResponseFromJson(const Value& v) {
  if (!v.is_object()) return base::Fail("draft answer is not an object");
  base::Error err;
  // Keeps the first error and returns a placeholder id, so the response can be built in one
  // expression. The placeholder never leaves this function, because err is checked before the
  // return; the number helper works the same way.
  const auto id = [&](const Value* member) {
    base::Result<Uuid> parsed = member != nullptr && member->is_string()
                                    ? base::uuid::Parse(member->string_value())
                                    : base::Fail("missing id");
    if (!parsed && !err) err = parsed.error();
    return parsed.value_or(Uuid());
  };
  const auto number = [&](std::string_view key) {
    const Value* member = v.Find(key);
    base::Result<std::int64_t> n = member != nullptr && member->is_number()
                                       ? member->Int64()
                                       : base::Fail("missing " + std::string(key));
    if (!n && !err) err = n.error();
    return n.value_or(0);
  };
  const Value* document = v.Find("document");
  const Value* locked = v.Find("identityLocked");
  const Value* format = v.Find("varnestraFormat");
  const Value* line = v.Find("lineResultSource");
  // These members are used directly below, without a helper that notes an error, so they must be
  // checked before the response is built.
  if (document == nullptr || locked == nullptr || !locked->is_bool() || format == nullptr ||
      !format->is_string() || line == nullptr) {
    return base::Fail("draft answer is incomplete");
  }
  Response r{.DraftID = id(v.Find("draftId")),
             .QuoteCaseID = id(v.Find("quoteCaseId")),
             .Revision = number("revision"),
             .Document = base::json::Write(*document),
             .NetTotal = number("netTotal"),
             .TaxTotal = number("taxTotal"),
             .GrossTotal = number("grossTotal"),
             .IdentityLocked = locked->bool_value(),
             .VarnestraFormat = std::string(format->string_value())};
  if (!line->is_null()) {
    r.LineResultSource =
        LineResultSource{.SourceInquiryTodoID = id(line->Find("sourceInquiryTodoId"))};
  }
  // Checked only now because the inquiry id just above is read through the same helper and may be
  // what failed.
  if (err) return base::Fail(base::Wrap(err, "decode draft answer"));
  return r;
}

}  // namespace varnestras::draft
