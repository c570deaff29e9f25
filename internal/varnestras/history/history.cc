/*
 * Answers the history routes from PostgreSQL and turns a saved version back into an editable
 * draft. Access comes first: the lists ask access_ whether the actor is limited to own cases and
 * pass that into the query, while Get and CreateDraft require a right on the one version. Rows are
 * scanned by position, so a select list and its reads must keep the same order. Documents pass
 * through ReadStoredDocument before they are answered. CreateDraft alone writes, in one
 * transaction that locks the case, looks for a draft, and then either hands it back or inserts,
 * touches the case and audits.
 */
#include "internal/varnestras/history/history.h"

#include <utility>

#include "base/json/reader.h"
#include "base/pg/error.h"
#include "base/pg/row_scanner.h"
#include "base/pg/tx.h"
#include "internal/audit/audit.h"
#include "internal/varnestras/document/document.h"
#include "internal/varnestras/document/legacy_sample.h"

namespace varnestras::history {
namespace {

using base::uuid::Uuid;

// jsonb comes back with a blank after every colon and comma, so a stored document may read
// somewhat longer than the document cap it was saved under.
constexpr std::size_t kMaxStoredDocumentBytes = 2 * document::kMaxDocumentBytes;

// Goes through whole microseconds, the resolution of timestamptz, so a stored time reads back as
// the same UnixMicros value.
base::pg::Param TimeParam(base::Time t) { return base::pg::Param::Timestamptz(t.UnixMicros()); }

// The stored document as the answers carry it. The three demonstration quotes saved before the
// numbering rule get it here; text becomes the repaired document then, so that a draft made from
// it stores what the answer shows.
base::Result<base::json::Value> ReadStoredDocument(std::string& text,
                                                   std::string_view quote_number) {
  // The repair works on the text before it is parsed, so text and the returned value hold the same
  // document. Repairing only the parsed value would leave CreateDraft with the old text to insert.
  if (document::IsLegacySampleQuoteNumber(quote_number)) {
    base::Result<std::string> repaired = document::NormalizeLegacySample(text, quote_number);
    if (!repaired) return base::Fail(base::Wrap(repaired.error(), "repair legacy sample"));
    // Changes the caller's string. CreateDraft stores it when it makes a new draft; Get and the
    // path that hands back an existing draft drop it, so there the repair shows in the answer and
    // nothing is written.
    text = *std::move(repaired);
  }
  base::Result<base::json::Value> doc =
      base::json::Parse(text, {.max_bytes = kMaxStoredDocumentBytes});
  if (!doc) return base::Fail(base::Wrap(doc.error(), "read stored document"));
  return doc;
}

// A whole number of the document's totals; 0 when the member is missing or not one.
std::int64_t TotalOf(const base::json::Value& doc, std::string_view key) {
  const base::json::Value* totals = doc.Find("totals");
  const base::json::Value* v = totals != nullptr ? totals->Find(key) : nullptr;
  // A missing totals object, a missing member and a string such as "100" all give 0 here. A draft
  // may be half typed, so this must not fail the call.
  if (v == nullptr || !v->is_number()) return 0;
  return v->Int64().value_or(0);
}

// The summary columns of the version queries, in VersionSummary's order; rfqChannel last.
constexpr std::string_view kSummaryColumns =
    "v.quote_case_id::text, COALESCE(c.quote_number, ''), v.id::text, v.version_no, "
    "v.customer_name, v.project_name, v.varnestra_format, v.net_total, v.tax_total, "
    "v.gross_total, v.saved_at";

// The scanner hands out columns in turn, so these eleven reads must match the eleven entries of
// kSummaryColumns one by one. Callers read their own extra columns afterwards and then call
// Finish, which is where a failed read is reported. The project name may be null and is therefore
// read as an optional; a missing quote number has already become empty text in the SQL.
void ScanSummary(base::pg::RowScanner& s, VersionSummary& v) {
  v.QuoteCaseID = s.Id();
  v.QuoteNumber = s.Get<std::string>();
  v.QuoteVersionID = s.Id();
  v.VersionNo = s.Get<std::int32_t>();
  v.CustomerName = s.Get<std::string>();
  v.ProjectName = s.Get<std::optional<std::string>>();
  v.VarnestraFormat = s.Get<std::string>();
  v.NetTotal = s.Get<std::int64_t>();
  v.TaxTotal = s.Get<std::int64_t>();
  v.GrossTotal = s.Get<std::int64_t>();
  v.SavedAt = s.Time();
}

}  // namespace

Store::Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<quoteaccess::Store> access)
    : pool_(std::move(pool)), clock_(std::move(clock)), access_(std::move(access)) {}

// There are three outcomes: true limits the query to the actor's own cases, false lifts that
// limit, and an error means that the request is refused or could not be judged. A Result holding
// false is still a success, so callers test the Result first and read the flag with a dereference.
base::Result<bool> Store::OwnerOnly(const base::Context& ctx, const Uuid& actor,
                                    quoteaccess::Scope scope) {
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, actor);
  if (!access) return base::Fail(access.error());
  return access->OwnerOnly(scope);
}

base::Result<std::vector<VersionSummary>> Store::List(const base::Context& ctx, const Uuid& actor,
                                                      quoteaccess::Scope scope) {
  base::Result<bool> owner_only = OwnerOnly(ctx, actor, scope);
  if (!owner_only) return base::Fail(owner_only.error());
  // The RFQ channel is the import's whose inquiry the case answers; a version without a state
  // row is neither voided nor deleted.
  static const std::string kSql = std::string("SELECT ") + std::string(kSummaryColumns) +
                                  ", r.channel "
                                  "FROM quote_versions v "
                                  "JOIN quote_cases c ON c.id = v.quote_case_id "
                                  "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
                                  "LEFT JOIN rfq_exchange_imports r "
                                  "ON r.local_inquiry_todo_id = c.source_inquiry_todo_id "
                                  "WHERE c.deleted_at IS NULL AND s.voided_at IS NULL "
                                  "AND s.deleted_at IS NULL AND (NOT $1 OR c.created_by = $2) "
                                  "ORDER BY v.saved_at DESC LIMIT $3";
  // $1 is the owner-only flag, $2 the actor and $3 the cap. NOT $1 OR c.created_by = $2 lets one
  // statement serve both scopes: when the flag is false, the creator no longer matters.
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx, kSql, *owner_only, actor, static_cast<std::int64_t>(kMaxListedVersions));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list quote versions"));
  std::vector<VersionSummary> out;
  out.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    VersionSummary& v = out.emplace_back();
    ScanSummary(s, v);
    // The channel stands after the shared columns, so it is read after ScanSummary. It is null
    // when no import matches the case.
    v.RFQChannel = s.Get<std::optional<std::string>>();
    // One unreadable row fails the whole list, so a caller does not get a shortened one that looks
    // complete.
    if (base::Error err = s.Finish("quote version")) return base::Fail(err);
  }
  return out;
}

base::Result<std::vector<DraftSummary>> Store::ListDrafts(const base::Context& ctx,
                                                          const Uuid& actor,
                                                          quoteaccess::Scope scope) {
  base::Result<bool> owner_only = OwnerOnly(ctx, actor, scope);
  if (!owner_only) return base::Fail(owner_only.error());
  // Read from the document, which a client may have left without a name, project or totals:
  // anything that is not there as a string (or a whole number) lists as absent rather than
  // failing the whole list.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT d.id::text, d.quote_case_id::text, COALESCE(c.quote_number, ''), d.revision, "
      "CASE WHEN jsonb_typeof(d.document #> '{header,customer,name}') = 'string' "
      "THEN d.document #>> '{header,customer,name}' ELSE '' END, "
      "CASE WHEN jsonb_typeof(d.document #> '{header,projectName}') = 'string' "
      "THEN d.document #>> '{header,projectName}' END, "
      "COALESCE(p.varnestra_format, 'STANDARD'), "
      "CASE WHEN jsonb_typeof(d.document #> '{totals,grossTotal}') = 'number' "
      "AND d.document #>> '{totals,grossTotal}' ~ '^-?[0-9]{1,18}$' "
      "THEN (d.document #>> '{totals,grossTotal}')::bigint ELSE 0 END, "
      "d.updated_at "
      "FROM quote_drafts d "
      "JOIN quote_cases c ON c.id = d.quote_case_id "
      "LEFT JOIN enterprise_projects p ON p.id = c.enterprise_project_id "
      "WHERE c.deleted_at IS NULL AND (NOT $1 OR c.created_by = $2) "
      "ORDER BY d.updated_at DESC",
      *owner_only, actor);
  // The query has no LIMIT, unlike the one in List. The gross total is cast only when it is a JSON
  // number of at most 18 digits, which fits a bigint: 1050 is taken, while 10.5 or a number of 19
  // digits lists as 0 and does not make the cast fail for all rows.
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list quote drafts"));
  std::vector<DraftSummary> out;
  out.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    DraftSummary& d = out.emplace_back();
    d.DraftID = s.Id();
    d.QuoteCaseID = s.Id();
    d.QuoteNumber = s.Get<std::string>();
    d.Revision = s.Get<std::int64_t>();
    d.CustomerName = s.Get<std::string>();
    // Null when the document has no project name as a string, as that CASE has no ELSE; the
    // customer name falls back to empty text instead.
    d.ProjectName = s.Get<std::optional<std::string>>();
    d.VarnestraFormat = s.Get<std::string>();
    d.GrossTotal = s.Get<std::int64_t>();
    d.UpdatedAt = s.Time();
    if (base::Error err = s.Finish("quote draft")) return base::Fail(err);
  }
  return out;
}

base::Result<VersionDetail> Store::Get(const base::Context& ctx, const Uuid& actor,
                                       const Uuid& version_id) {
  // The check and the read below are not one transaction, so the query tests for deletion again. A
  // version deleted between the two ends as kVersionNotFound.
  if (base::Error err = access_->RequireVersionView(ctx, actor, version_id)) {
    return base::Fail(err);
  }
  // A voided version stays readable; only a deleted one, or one of a deleted case, is gone.
  static const std::string kSql =
      std::string("SELECT ") + std::string(kSummaryColumns) +
      ", COALESCE(v.reporter_snapshot ->> 'name', ''), "
      "COALESCE(v.reporter_snapshot ->> 'phone', ''), "
      "COALESCE(v.reporter_snapshot ->> 'email', ''), v.document::text "
      "FROM quote_versions v "
      "JOIN quote_cases c ON c.id = v.quote_case_id "
      "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
      "WHERE v.id = $1 AND c.deleted_at IS NULL AND s.deleted_at IS NULL";
  base::Result<base::pg::Row> row = pool_.QueryRow(ctx, kSql, version_id);
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(kVersionNotFound);
    return base::Fail(base::Wrap(row.error(), "read quote version"));
  }
  base::pg::RowScanner s(*row);
  VersionDetail detail;
  // RFQChannel is not among the shared columns and is left as it is, so the detail does not carry
  // the channel that List reads.
  ScanSummary(s, detail.Summary);
  detail.Reporter.Name = s.Get<std::string>();
  detail.Reporter.Phone = s.Get<std::string>();
  detail.Reporter.Email = s.Get<std::string>();
  std::string text = s.Get<std::string>();
  if (base::Error err = s.Finish("quote version")) return base::Fail(err);
  base::Result<base::json::Value> doc = ReadStoredDocument(text, detail.Summary.QuoteNumber);
  if (!doc) return base::Fail(doc.error());
  detail.Document = *std::move(doc);
  return detail;
}

// version_id comes before actor here, while Get and the access checks take the actor first. Both
// are Uuid, so swapped arguments would compile.
base::Result<DraftResponse> Store::CreateDraft(const base::Context& ctx, const Uuid& version_id,
                                               const Uuid& actor) {
  // Outside the transaction, like every access check; the rows it judged are read again under
  // the case lock below.
  if (base::Error err = access_->RequireVersionEdit(ctx, actor, version_id)) {
    return base::Fail(err);
  }
  // The returns between here and a Commit give up the transaction, so a failure in a later step
  // also discards the rows written by the earlier ones.
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin reopening"));

  // The case lock serialises reopenings of one case: the second one finds the first one's draft.
  base::Result<base::pg::Row> version =
      tx->QueryRow(ctx,
                   "SELECT v.quote_case_id::text, COALESCE(c.quote_number, ''), v.document::text, "
                   "v.document_schema_version, v.calculation_version, v.net_total, v.tax_total, "
                   "v.gross_total, v.varnestra_format, c.outcome "
                   "FROM quote_versions v "
                   "JOIN quote_cases c ON c.id = v.quote_case_id "
                   "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
                   "WHERE v.id = $1 AND c.deleted_at IS NULL AND s.voided_at IS NULL "
                   "AND s.deleted_at IS NULL "
                   "FOR UPDATE OF c",
                   version_id);
  // A voided version gives no row here, although Get still reads it. The lock names c alone
  // because PostgreSQL refuses FOR UPDATE on the nullable side of an outer join, which is what the
  // state row is.
  if (!version) {
    if (base::Is(version.error(), base::pg::kNoRows)) return base::Fail(kVersionNotFound);
    return base::Fail(base::Wrap(version.error(), "read quote version"));
  }
  base::pg::RowScanner vs(*version);
  DraftResponse answer;
  answer.QuoteCaseID = vs.Id();
  const std::string quote_number = vs.Get<std::string>();
  std::string version_document = vs.Get<std::string>();
  const std::string schema_version = vs.Get<std::string>();
  const std::string calculation_version = vs.Get<std::string>();
  answer.NetTotal = vs.Get<std::int64_t>();
  answer.TaxTotal = vs.Get<std::int64_t>();
  answer.GrossTotal = vs.Get<std::int64_t>();
  answer.VarnestraFormat = vs.Get<std::string>();
  const std::string outcome = vs.Get<std::string>();
  if (base::Error err = vs.Finish("quote version")) return base::Fail(err);
  // Judged under the case lock, so no other transaction can change the outcome before this one
  // ends. It comes before the search for a draft, so a closed case is refused even when the actor
  // holds its draft.
  if (outcome != "IN_PROGRESS") return base::Fail(errInvalidState);
  answer.IdentityLocked = true;

  base::Result<base::pg::Rows> drafts =
      tx->Query(ctx,
                "SELECT id::text, revision, document::text, locked_by::text FROM quote_drafts "
                "WHERE quote_case_id = $1",
                answer.QuoteCaseID);
  if (!drafts) return base::Fail(base::Wrap(drafts.error(), "read case draft"));
  // Only the first row is read, since a case has at most one draft.
  if (!drafts->empty()) {
    // A retry by the lock holder gets the draft as it is: what was typed since is not
    // overwritten by the version.
    base::pg::RowScanner ds((*drafts)[0]);
    answer.DraftID = ds.Id();
    answer.Revision = ds.Get<std::int64_t>();
    std::string text = ds.Get<std::string>();
    const Uuid locked_by = ds.Id();
    if (base::Error err = ds.Finish("case draft")) return base::Fail(err);
    // Tested before the document is parsed or answered, so an actor without the lock gets an error
    // and nothing of the draft. Being an admin makes no difference at this point.
    if (locked_by != actor) return base::Fail(errDraftLocked);
    base::Result<base::json::Value> doc = ReadStoredDocument(text, quote_number);
    if (!doc) return base::Fail(doc.error());
    answer.Document = *std::move(doc);
    // Replaces the version's totals set above by those of the draft's document. If the version had
    // 300, 15 and 315 and the document now says 7, 1 and 8, the answer shows the latter.
    answer.NetTotal = TotalOf(answer.Document, "netTotal");
    answer.TaxTotal = TotalOf(answer.Document, "taxTotal");
    answer.GrossTotal = TotalOf(answer.Document, "grossTotal");
    // Nothing was written on this path; the commit ends the transaction and releases the case
    // lock.
    if (base::Error err = tx->Commit(ctx)) return base::Fail(base::Wrap(err, "commit reopening"));
    return answer;
  }

  // Must come before the INSERT, because it may rewrite version_document, which is bound there as
  // the draft's document.
  base::Result<base::json::Value> doc = ReadStoredDocument(version_document, quote_number);
  if (!doc) return base::Fail(doc.error());
  answer.Document = *std::move(doc);
  // Read once, so the draft, the case and the audit event carry the same time, and read after the
  // lock, so a reopening that had to wait does not record a time from before its wait.
  const base::Time now = clock_();
  answer.DraftID = base::uuid::NewV4();
  answer.Revision = 1;
  // The literal 1 must stay equal to answer.Revision. $7 makes the actor lock holder, creator and
  // last editor, and $8 fills the four times.
  base::Result<std::int64_t> inserted =
      tx->Exec(ctx,
               "INSERT INTO quote_drafts (id, quote_case_id, base_version_id, document, "
               "document_schema_version, calculation_version, revision, locked_by, locked_at, "
               "last_autosaved_at, created_at, created_by, updated_at, updated_by) "
               "VALUES ($1, $2, $3, $4::jsonb, $5, $6, 1, $7, $8, $8, $8, $7, $8, $7)",
               answer.DraftID, answer.QuoteCaseID, version_id, version_document, schema_version,
               calculation_version, actor, TimeParam(now));
  // An insert elsewhere that does not take the case lock can still get in first. The unique
  // violation then surfaces here, and the wrapped error keeps its cause for the handler to
  // recognise.
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "insert reopened draft"));
  // Leaves created_by alone, since both lists filter by it: an admin's reopening must not move the
  // case out of its owner's list.
  base::Result<std::int64_t> touched =
      tx->Exec(ctx,
               "UPDATE quote_cases SET latest_activity_at = $2, updated_at = $2, updated_by = $3 "
               "WHERE id = $1",
               answer.QuoteCaseID, TimeParam(now), actor);
  if (!touched) return base::Fail(base::Wrap(touched.error(), "touch quote case"));
  base::json::Value summary = base::json::Value::Object();
  summary.Set("baseVersionId", base::json::Value::String(version_id.ToString()));
  summary.Set("quoteCaseId", base::json::Value::String(answer.QuoteCaseID.ToString()));
  // Written through the same transaction, so draft and event are committed together or not at all.
  if (base::Error err = audit::Write(ctx, *tx,
                                     audit::Event{
                                         .actor = actor,
                                         .action = "QUOTE_DRAFT_CREATED_FROM_VERSION",
                                         .resource_type = "QUOTE_DRAFT",
                                         .resource_id = answer.DraftID,
                                         .occurred_at = now,
                                         .after_summary = std::move(summary),
                                     })) {
    return base::Fail(base::Wrap(err, "audit reopening"));
  }
  if (base::Error err = tx->Commit(ctx)) return base::Fail(base::Wrap(err, "commit reopening"));
  return answer;
}

}  // namespace varnestras::history
