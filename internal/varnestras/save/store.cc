/*
 * Turns a locked quote draft into a numbered quote version, writing it with its calculation
 * result, case update and audit event in one transaction. Service fixes the method and endpoint
 * and passes the command to PostgresStore, which does the work in a callback of
 * idempotency::Mutate. Inside it the order matters: edit right, row locks, state checks,
 * calculation, enterprise relation, numbering, inserts, then the draft's deletion, the outbox and
 * the audit. The steps share a Source read under lock and a NewVersion with the new ids, numbers
 * and time. A replayed request gets its answer from the stored JSON.
 */
#include <string>
#include <utility>

#include "base/pg/row_scanner.h"
#include "internal/audit/audit.h"
#include "internal/idempotency/idempotency.h"
#include "internal/varnestras/save/save.h"
#include "internal/varnestras/save/save_internal.h"

namespace varnestras::save {
namespace {

using base::pg::Param;
using base::uuid::Uuid;

Param TimeParam(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }
// An absent date becomes SQL NULL; a present one travels as text and needs the ::date cast in the
// statement it is bound to.
Param DateParam(const std::optional<base::timeutil::CivilDate>& d) {
  return d ? Param(base::timeutil::FormatDate(*d)) : Param(std::nullopt);
}

base::Error Internal(base::Error cause) {
  return NewError(code::kInternalError, {}, std::move(cause));
}
// A save error of a step passes through; anything else is an internal error around its cause.
base::Error Passed(base::Error err) { return ErrorOf(err) ? err : Internal(std::move(err)); }

// The save's idempotency answers: a reused key is its own code, a record left pending by
// something else an internal error.
const idempotency::Policy kPolicy = {};

// The request hash: five lines, two more for a LINE result; never the raw body.
std::string HashCommand(const Command& c) {
  const std::string actor = c.ActorID.ToString();
  const std::string draft = c.DraftID.ToString();
  // The revision is hashed too, so key-1 sent at revision 1 and again at revision 2 is a reused
  // key, not a retry.
  const std::string revision = std::to_string(c.ExpectedRevision);
  // The branch makes adding or dropping a LINE result change the hash, so such a request cannot
  // replay the earlier save.
  if (!c.LineResult)
    return idempotency::HashLines({actor, c.HTTPMethod, c.Endpoint, draft, revision});
  const std::string inquiry = c.LineResult->SourceInquiryTodoID.ToString();
  return idempotency::HashLines({actor, c.HTTPMethod, c.Endpoint, draft, revision, inquiry,
                                 c.LineResult->NotificationIntent});
}

// What lockSource reads beside the Source.
struct Locked {
  // The part handed to the calculate function; the fields below serve the checks, the numbering
  // and the audit here.
  Source source;
  std::int64_t revision = 0;
  Uuid locked_by;
  std::string outcome;
  // Empty until the case's first save; a value here is kept instead of drawing a new number.
  std::optional<std::string> quote_number;
  // Belongs to the acting user, not to the case's creator.
  std::string external_subject;
};

// The draft and its case, both locked to the commit, so that no autosave, other save or case
// change can slip in between the checks and the writes.
base::Result<Locked> LockSource(const base::Context& ctx, base::pg::Tx& tx, const Command& c) {
  // The two local_users joins differ: o is the case's creator, whose contact details become the
  // reporter snapshot, and a is the actor. FOR UPDATE names d and c alone, so users and projects
  // are read without a lock; naming p would fail, as PostgreSQL refuses row locks on the nullable
  // side of an outer join.
  auto row = tx.QueryRow(
      ctx,
      "SELECT d.quote_case_id::text, d.base_version_id::text, c.source_inquiry_todo_id::text, "
      "c.customer_type, c.enterprise_customer_id::text, c.enterprise_project_id::text, "
      "COALESCE(p.varnestra_format, 'STANDARD'), c.personal_customer_snapshot::text, "
      "jsonb_build_object('name', o.display_name, 'phone', o.phone, 'email', o.email)::text, "
      "d.document::text, d.document_schema_version, d.calculation_version, d.revision, "
      "d.locked_by::text, c.outcome, c.quote_number, a.external_subject "
      "FROM quote_drafts d "
      "JOIN quote_cases c ON c.id = d.quote_case_id "
      "LEFT JOIN enterprise_projects p ON p.id = c.enterprise_project_id "
      "JOIN local_users o ON o.id = c.created_by "
      "JOIN local_users a ON a.id = $2 "
      "WHERE d.id = $1 "
      "FOR UPDATE OF d, c",
      c.DraftID, c.ActorID);
  if (!row) {
    // The joins to the case, its creator and the actor are inner ones, so a missing row in one of
    // them also reads as a draft not found.
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(NewError(code::kDraftNotFound));
    return base::Fail(Internal(row.error()));
  }
  // Values are taken in the order of the SELECT list, with no column names, so a column added
  // there needs its read at the same place here.
  base::pg::RowScanner s(*row);
  Locked l;
  l.source.QuoteCaseID = s.Id();
  l.source.BaseVersionID = s.OptionalId();
  l.source.SourceInquiryTodoID = s.OptionalId();
  l.source.CaseCustomerType = s.Get<std::string>();
  l.source.EnterpriseCustomerID = s.OptionalId();
  l.source.EnterpriseProjectID = s.OptionalId();
  l.source.VarnestraFormat = s.Get<std::string>();
  // NULL turns into an empty string, so the calculation sees no difference between the two.
  l.source.PersonalCustomerSnapshot = s.Get<std::optional<std::string>>().value_or("");
  l.source.ReporterSnapshot = s.Get<std::string>();
  l.source.Document = s.Get<std::string>();
  l.source.DocumentSchema = s.Get<std::string>();
  l.source.CalculationVersion = s.Get<std::string>();
  l.revision = s.Get<std::int64_t>();
  l.locked_by = s.Id();
  l.outcome = s.Get<std::string>();
  l.quote_number = s.Get<std::optional<std::string>>();
  l.external_subject = s.Get<std::string>();
  // The reads above return bare values, so this is where a failed one comes out; the fields must
  // not be relied on before it.
  if (base::Error err = s.Finish("save source")) return base::Fail(Internal(err));
  return l;
}

// Lock holder before revision before outcome: someone else's draft is locked whatever its
// revision, and the holder learns of a stale screen before anything about the case.
base::Error CheckLocked(const Locked& l, const Command& c) {
  if (l.locked_by != c.ActorID) return NewError(code::kDraftLocked);
  // With the draft at revision 3, the holder sending 2 stops here, while another user sending 2
  // has already been told that it is locked.
  if (l.revision != c.ExpectedRevision) return NewError(code::kRevisionConflict);
  // IN_PROGRESS is the one outcome that admits a save, so an outcome added later is refused until
  // it is named here.
  if (l.outcome != "IN_PROGRESS") return NewError(code::kInvalidStateTransition);
  return {};
}

// Checks the project and contact of the calculated document against the case. A case that is not
// ENTERPRISE may name neither, and an enterprise case may leave out both only while it has no
// project itself. Otherwise both are required, must belong together and to the case's customer,
// and must agree with a project the case already has.
base::Error ValidateEnterpriseRelation(const base::Context& ctx, base::pg::Tx& tx,
                                       const Source& source, const CalculatedVersion& v) {
  // One of the two is enough to count, so for an enterprise case half a pair goes on to the pair
  // test below and is refused there.
  const bool names_any = v.EnterpriseProjectID || v.EnterpriseContactID;
  if (source.CaseCustomerType != "ENTERPRISE") return names_any ? ProjectMismatch() : base::Error();
  // A case with a project goes on even when the document names none, and then fails the pair test:
  // a version cannot drop the case's project.
  if (!names_any && !source.EnterpriseProjectID) return {};
  if (!source.EnterpriseCustomerID) return ProjectMismatch();
  // FOR SHARE: the customer cannot be deleted under a save that relies on it being live.
  auto live = tx.Query(ctx,
                       "SELECT 1 FROM enterprise_customers WHERE id = $1 AND deleted_at IS NULL "
                       "FOR SHARE",
                       *source.EnterpriseCustomerID);
  if (!live) return Internal(live.error());
  if (live->empty()) return ProjectMismatch();
  // Past this line both optionals hold a value, which the dereferences below rely on.
  if (!v.EnterpriseProjectID || !v.EnterpriseContactID) return ProjectMismatch();
  // A case without a project accepts the document's, and FinishCaseAndDraft then stores it on the
  // case.
  if (source.EnterpriseProjectID && *source.EnterpriseProjectID != *v.EnterpriseProjectID) {
    return ProjectMismatch();
  }
  // Being a contact of the right customer is not enough: it must be the project's responsible
  // contact, and both must be active. Whichever condition fails, the result is no row and the same
  // mismatch.
  auto related = tx.Query(
      ctx,
      "SELECT 1 FROM enterprise_projects p "
      "JOIN enterprise_contacts ct ON ct.id = p.responsible_contact_id "
      "AND ct.enterprise_customer_id = p.enterprise_customer_id "
      "WHERE p.id = $1 AND p.enterprise_customer_id = $2 AND p.responsible_contact_id = $3 "
      "AND p.is_active AND ct.is_active",
      *v.EnterpriseProjectID, *source.EnterpriseCustomerID, *v.EnterpriseContactID);
  if (!related) return Internal(related.error());
  return related->empty() ? ProjectMismatch() : base::Error();
}

// The upsert holds the day's counter row to the commit, so first saves of one day take their
// numbers one after the other, and a rolled-back save takes its increment with it.
base::Result<std::string> NextQuoteNumber(const base::Context& ctx, base::pg::Tx& tx,
                                          const base::timeutil::CivilDate& day) {
  // The first save of a day inserts 1 and later ones add to the stored value, so a row at 999
  // returns 1000. RETURNING gives the value this statement wrote, leaving no gap before a second
  // read.
  auto row = tx.QueryRow(ctx,
                         "INSERT INTO quote_number_counters (number_date, last_sequence) "
                         "VALUES ($1::date, 1) ON CONFLICT (number_date) DO UPDATE "
                         "SET last_sequence = quote_number_counters.last_sequence + 1 "
                         "RETURNING last_sequence",
                         base::timeutil::FormatDate(day));
  // Database errors leave this function unwrapped; SaveVersion makes them internal errors.
  if (!row) return base::Fail(row.error());
  auto sequence = row->Get<std::int64_t>(0);
  if (!sequence) return base::Fail(sequence.error());
  return FormatQuoteNumber(day, *sequence);
}

// Counts on from the largest number, not from the row count: 1 for a case with no versions, 4
// after 1, 2 and 3. It takes no lock itself; the case row held by LockSource keeps two saves of
// one case from reading the same maximum.
base::Result<std::int64_t> NextVersionNumber(const base::Context& ctx, base::pg::Tx& tx,
                                             const Uuid& quote_case) {
  auto row = tx.QueryRow(
      ctx, "SELECT COALESCE(max(version_no), 0) + 1 FROM quote_versions WHERE quote_case_id = $1",
      quote_case);
  if (!row) return base::Fail(row.error());
  return row->Get<std::int64_t>(0);
}

// What the save itself makes up, filled in by SaveVersion before the first insert and just read by
// the helpers.
struct NewVersion {
  Uuid result_id{};
  Uuid version_id{};
  std::int64_t version_no = 0;
  std::string quote_number{};
  // One instant shared by the result, version, case, outbox, audit and stored answer, so their
  // times agree exactly.
  base::Time saved_at{};
};

// Must precede InsertQuoteVersion, whose row refers to this one by result_id. The totals stand in
// columns beside the document, and the table refuses a row where they disagree.
base::Error InsertCalculationResult(const base::Context& ctx, base::pg::Tx& tx, const Command& c,
                                    const Source& source, const CalculatedVersion& v,
                                    const NewVersion& n) {
  auto inserted = tx.Exec(ctx,
                          "INSERT INTO calculation_results (id, calculation_version, "
                          "result_document, net_total, tax_total, gross_total, created_at, "
                          "created_by) VALUES ($1, $2, $3::jsonb, $4, $5, $6, $7, $8)",
                          n.result_id, source.CalculationVersion, v.ResultDocument, v.NetTotal,
                          v.TaxTotal, v.GrossTotal, TimeParam(n.saved_at), c.ActorID);
  return inserted ? base::Error() : inserted.error();
}

// Copies the customer, header and reporter into the version, so later edits to those rows do not
// reach it. Arguments match $1 to $24 by position.
base::Error InsertQuoteVersion(const base::Context& ctx, base::pg::Tx& tx, const Command& c,
                               const Source& source, const CalculatedVersion& v,
                               const NewVersion& n) {
  auto inserted = tx.Exec(
      ctx,
      "INSERT INTO quote_versions (id, quote_case_id, version_no, base_version_id, "
      "calculation_result_id, customer_snapshot, header_snapshot, reporter_snapshot, document, "
      "document_schema_version, calculation_version, net_total, tax_total, gross_total, "
      "valid_until, quote_date, customer_type, customer_name, enterprise_tax_id, address, "
      "project_name, varnestra_format, saved_at, saved_by) VALUES ($1, $2, $3, $4, $5, "
      "$6::jsonb, $7::jsonb, $8::jsonb, $9::jsonb, $10, $11, $12, $13, $14, $15::date, "
      "$16::date, $17, $18, $19, $20, $21, $22, $23, $24)",
      n.version_id, source.QuoteCaseID, n.version_no, source.BaseVersionID, n.result_id,
      v.CustomerSnapshot, v.HeaderSnapshot, source.ReporterSnapshot, v.Document,
      source.DocumentSchema, source.CalculationVersion, v.NetTotal, v.TaxTotal, v.GrossTotal,
      DateParam(v.ValidUntil), base::timeutil::FormatDate(v.QuoteDate), v.CustomerType,
      v.CustomerName, v.EnterpriseTaxID, v.Address, v.ProjectName, source.VarnestraFormat,
      TimeParam(n.saved_at), c.ActorID);
  return inserted ? base::Error() : inserted.error();
}

// Runs after InsertQuoteVersion, since the snapshot is tied to the version by its id.
base::Error SaveSnapshot(const base::Context& ctx, base::pg::Tx& tx, VersionSnapshotWriter* writer,
                         const Source& source, const NewVersion& n) {
  if (source.VarnestraFormat != "PCCES") return {};
  if (writer == nullptr) return Internal(base::Error("no version snapshot writer"));
  // The project is set here: the format can be PCCES only if LockSource joined the case's project.
  base::Error err = writer->SaveVersionSnapshot(ctx, tx, n.version_id, source.EnterpriseProjectID);
  if (!err) return {};
  // A refusal by the writer's own validation is reported as a validation error with its cause
  // kept; other failures are internal.
  if (base::As<VersionSnapshotValidation>(err)) return NewError(code::kValidationError, {}, err);
  return Internal(err);
}

base::Error FinishCaseAndDraft(const base::Context& ctx, base::pg::Tx& tx, const Command& c,
                               const Source& source, const CalculatedVersion& v,
                               const NewVersion& n) {
  // COALESCE keeps a project the case has and fills in the document's where it has none. The WHERE
  // clause repeats that rule, so a case with a different project matches no row and the save fails
  // on the count below.
  auto updated = tx.Exec(ctx,
                         "UPDATE quote_cases SET quote_number = $2, latest_version_id = $3, "
                         "enterprise_project_id = COALESCE(enterprise_project_id, $4::uuid), "
                         "latest_activity_at = $5, updated_at = $5, updated_by = $6 "
                         "WHERE id = $1 AND (enterprise_project_id IS NULL "
                         "OR enterprise_project_id IS NOT DISTINCT FROM $4::uuid)",
                         source.QuoteCaseID, n.quote_number, n.version_id, v.EnterpriseProjectID,
                         TimeParam(n.saved_at), c.ActorID);
  if (!updated) return Internal(updated.error());
  if (*updated != 1) return Internal(base::Error("quote case not updated"));
  auto deleted = tx.Exec(ctx, "DELETE FROM quote_drafts WHERE id = $1", c.DraftID);
  if (!deleted) return Internal(deleted.error());
  // Once the draft is gone, a later save of it under another key is answered as not found.
  if (*deleted != 1) return Internal(base::Error("quote draft not deleted"));
  return {};
}

base::Error EnqueueLineResult(const base::Context& ctx, base::pg::Tx& tx,
                              ResultOutboxWriter* outbox, const Command& c, const NewVersion& n) {
  // A save without a LINE result needs no outbox, so a null one is an error just past this line.
  if (!c.LineResult) return {};
  if (outbox == nullptr) return Internal(base::Error("no result outbox"));
  base::Error err =
      outbox->EnqueueResult(ctx, tx, c.LineResult->SourceInquiryTodoID, n.quote_number,
                            c.LineResult->NotificationIntent, n.saved_at);
  if (!err) return {};
  // An inquiry not acknowledged and an unknown intent are answers to the request, hence validation
  // errors.
  if (base::Is(err, ErrResultSourceNotAcked) || base::Is(err, ErrInvalidResultIntent)) {
    return NewError(code::kValidationError, {}, err);
  }
  return Internal(err);
}

// Uses the save's transaction, so a failed audit undoes the version, and a save rolled back leaves
// no event.
base::Error InsertAudit(const base::Context& ctx, base::pg::Tx& tx, const Command& c,
                        const Locked& l, const NewVersion& n) {
  using base::json::Value;
  base::Error err = audit::Write(
      ctx, tx,
      audit::Event{.actor = c.ActorID,
                   .action = "QUOTE_VERSION_SAVED",
                   .resource_type = "QUOTE_VERSION",
                   .resource_id = n.version_id,
                   .occurred_at = n.saved_at,
                   .idempotency_key = c.IdempotencyKey,
                   .after_summary = Value::Object()
                                        .Set("quoteNumber", Value::String(n.quote_number))
                                        .Set("versionNo", Value::Number(n.version_no))},
      audit::Subject{.external_subject = l.external_subject});
  return err ? Internal(err) : base::Error();
}

}  // namespace

// A null access makes SaveVersion answer each save with draft not found, while a null snapshot
// writer or outbox matters just to saves that need one. The zone decides the day a quote number
// belongs to.
PostgresStore::PostgresStore(base::pg::Pool pool, base::Clock clock, base::timeutil::Zone location,
                             std::shared_ptr<QuoteAccess> access,
                             std::shared_ptr<VersionSnapshotWriter> snapshot_writer,
                             std::shared_ptr<ResultOutboxWriter> result_outbox)
    : pool_(std::move(pool)),
      clock_(std::move(clock)),
      location_(location),
      access_(std::move(access)),
      snapshot_writer_(std::move(snapshot_writer)),
      result_outbox_(std::move(result_outbox)) {}

base::Result<Response> PostgresStore::SaveVersion(const base::Context& ctx, const Command& c,
                                                  const Calculate& calculate) {
  // Whoever cannot be resolved learns nothing about the draft, not even that it exists.
  if (!access_ || access_->Resolve(ctx, c.ActorID)) {
    return base::Fail(NewError(code::kDraftNotFound));
  }
  const idempotency::Request request{.actor = c.ActorID,
                                     .method = c.HTTPMethod,
                                     .endpoint = c.Endpoint,
                                     .key = c.IdempotencyKey,
                                     .hash = HashCommand(c)};
  // Filled by the callback through its reference capture; after a replay it is still empty and
  // must not be returned.
  Response response;
  auto outcome = idempotency::Mutate(
      ctx, pool_, kPolicy, request, clock_(),
      [&](base::pg::Tx& tx) -> base::Result<idempotency::Completion> {
        if (access_->RequireDraftEdit(ctx, tx, c.ActorID, c.DraftID)) {
          return base::Fail(NewError(code::kDraftNotFound));
        }
        auto locked = LockSource(ctx, tx, c);
        if (!locked) return base::Fail(locked.error());
        const Source& source = locked->source;
        if (base::Error err = CheckLocked(*locked, c)) return base::Fail(err);
        // The case's inquiry is optional, and an empty optional differs from every id, so a case
        // without an inquiry is refused too.
        if (c.LineResult && source.SourceInquiryTodoID != c.LineResult->SourceInquiryTodoID) {
          return base::Fail(NewError(code::kValidationError));
        }
        if (!calculate) return base::Fail(Internal(base::Error("no calculate function")));
        // Runs while the draft is locked, so the document calculated is the one the save later
        // deletes.
        auto calculated = calculate(ctx, source);
        if (!calculated) return base::Fail(Passed(calculated.error()));
        const CalculatedVersion& v = *calculated;
        if (base::Error err = ValidateEnterpriseRelation(ctx, tx, source, v)) {
          return base::Fail(err);
        }

        // Read after the locks and checks, so time spent waiting for another save does not make
        // saved_at stale.
        NewVersion n{.saved_at = clock_()};
        if (locked->quote_number) {
          n.quote_number = *locked->quote_number;
        } else {
          // Drawn after the checks that can refuse the request, because from here to the commit
          // the day's counter row is locked for other first saves.
          auto number = NextQuoteNumber(ctx, tx, location_.DateAt(n.saved_at));
          if (!number) return base::Fail(Internal(number.error()));
          n.quote_number = *std::move(number);
        }
        auto version_no = NextVersionNumber(ctx, tx, source.QuoteCaseID);
        if (!version_no) return base::Fail(Internal(version_no.error()));
        n.version_no = *version_no;
        n.result_id = base::uuid::NewV4();
        n.version_id = base::uuid::NewV4();

        if (base::Error err = InsertCalculationResult(ctx, tx, c, source, v, n)) {
          return base::Fail(Internal(err));
        }
        if (base::Error err = InsertQuoteVersion(ctx, tx, c, source, v, n)) {
          return base::Fail(Internal(err));
        }
        if (base::Error err = SaveSnapshot(ctx, tx, snapshot_writer_.get(), source, n)) {
          return base::Fail(err);
        }
        if (base::Error err = FinishCaseAndDraft(ctx, tx, c, source, v, n)) return base::Fail(err);
        if (base::Error err = EnqueueLineResult(ctx, tx, result_outbox_.get(), c, n)) {
          return base::Fail(err);
        }
        response = Response{.HTTPStatus = 201,
                            .QuoteCaseID = source.QuoteCaseID,
                            .QuoteNumber = n.quote_number,
                            .QuoteVersionID = n.version_id,
                            .VersionNo = n.version_no,
                            .NetTotal = v.NetTotal,
                            .TaxTotal = v.TaxTotal,
                            .GrossTotal = v.GrossTotal,
                            .SavedAt = n.saved_at};
        if (base::Error err = InsertAudit(ctx, tx, c, *locked, n)) return base::Fail(err);
        // A replay parses this document back with ResponseFromJson, so ToJson, its reader and the
        // "data" key must change together and still read records already stored.
        return idempotency::Completion{
            .status = response.HTTPStatus,
            .document = base::json::Value::Object().Set("data", ToJson(response)),
            .resource_type = "QUOTE_VERSION",
            .resource_id = n.version_id,
            .completed_at = n.saved_at};
      });
  if (!outcome) {
    // Errors from the callback already carry a save code and pass unchanged; the rest come from
    // the idempotency layer or the transaction.
    if (ErrorOf(outcome.error())) return base::Fail(outcome.error());
    if (base::Is(outcome.error(), idempotency::kKeyReused)) {
      return base::Fail(NewError(code::kIdempotencyKeyReused, {}, outcome.error()));
    }
    return base::Fail(Internal(outcome.error()));
  }
  if (!outcome->replayed) return response;
  const base::json::Value* data = outcome->answer.document.Find("data");
  if (data == nullptr) return base::Fail(Internal(base::Error("stored save answer has no data")));
  // The status comes from the stored record, so a replay repeats the first answer's 201.
  auto replayed = ResponseFromJson(*data, outcome->answer.status);
  if (!replayed) return base::Fail(Internal(replayed.error()));
  return replayed;
}

Service::Service(std::shared_ptr<Store> store, Calculate calculate)
    : store_(std::move(store)), calculate_(std::move(calculate)) {}

// Overwrites what the caller set: method and endpoint enter the request hash, so they must be the
// same for each retry.
base::Result<Response> Service::SaveVersion(const base::Context& ctx, Command command) {
  command.HTTPMethod = "POST";
  command.Endpoint = std::string(kEndpoint);
  return store_->SaveVersion(ctx, command, calculate_);
}

}  // namespace varnestras::save
