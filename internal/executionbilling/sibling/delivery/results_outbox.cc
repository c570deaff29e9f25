// Report-results deliveries: the proof that a document answers only what the recipient really
// sent for the case, the outbox of frozen documents and the re-check of a stored attempt.
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/pg/error.h"
#include "base/pg/row.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/tree.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"
#include "internal/executionbilling/sibling/delivery/kind.h"
#include "internal/executionbilling/sibling/delivery/results.h"
#include "platform/companyconnection/binding.h"

namespace executionbilling::sibling::delivery {

namespace verification = platform::localtransfer::verification;
namespace receipt = platform::localtransfer::receipt;
namespace authority = platform::localtransfer::authority;
namespace tree = ledger::tree;
using base::json::Value;
using ledger::ErrConflict;
using ledger::ErrForbidden;
using ledger::ErrInvalid;
using ledger::ErrNotFound;

namespace {

// A stored revision answered by the document, kept until its batch is verified.
struct ResultsStoredSource {
  // Points into the decoded case handed to validateResultsSources and is not a copy, so it holds
  // only as long as that case does.
  const Value* report = nullptr;
  std::string raw;
  std::string digest;
};

}  // namespace

base::Result<ReportResults> SiblingDeliveries::resultsTarget(const base::Context& ctx,
                                                             base::pg::Tx& tx,
                                                             std::string_view recipient,
                                                             const base::uuid::Uuid& case_id,
                                                             std::string_view payload) {
  // Decides whether the payload may stand as an answer to this recipient, by how far the case has
  // moved. For a document at revision 7, a case at 6 is a conflict, a case at 7 must project to
  // exactly these bytes, and a case at 9 needs only the proof of the sources, since its projection
  // may rightly differ.
  base::Result<ReportResults> doc = decodeReportResults(payload);
  if (!doc || doc->caseId != case_id.ToString() ||
      !platform::companyconnection::IsCanonicalUuid(recipient)) {
    return base::Fail(ErrConflict);
  }
  // The share lock keeps the case row from being changed until the transaction ends, so the
  // revision and reports checked here still hold at commit. CreateReportResultsOutbox already
  // holds the stronger lock in the same transaction and does not wait here.
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx, "SELECT document::text FROM execution_billing_cases WHERE id=$1 FOR SHARE", case_id);
  base::Result<std::string> text = row ? row->Get<std::string>(0) : base::Fail(row.error());
  base::Result<Value> c = text ? ledger::DecodeCase(*text) : base::Fail(ErrNotFound);
  if (!c) return base::Fail(ErrNotFound);
  // The company comes from the active binding and not from the caller. Without an active binding
  // the answer is ErrForbidden, and the share lock keeps the row unchanged while the checks run.
  base::Result<base::pg::Rows> company = tx.Query(
      ctx,
      "SELECT organization_id::text FROM company_binding WHERE singleton AND stage='ACTIVE' "
      "FOR SHARE");
  if (!company) return base::Fail(company.error());
  if (company->empty()) return base::Fail(ErrForbidden);
  const std::string company_id = (*company)[0].Get<std::string>(0).value_or("");
  const int64_t revision = tree::Integer(*c, "revision");
  if (revision < doc->caseRevision) return base::Fail(ErrConflict);
  // The equality passed here asks for completeness: at the document's own revision it must answer
  // all that the recipient has filed for the case.
  if (base::Error err = validateResultsSources(ctx, tx, *c, company_id,
                                               revision == doc->caseRevision, recipient, *doc)) {
    return base::Fail(err);
  }
  if (revision > doc->caseRevision) return doc;
  // Reached only when the revisions are equal, so a difference in the bytes means the payload is
  // not what this case state yields.
  base::Result<ReportResults> fresh = projectReportResults(company_id, recipient, *c);
  if (!fresh) return base::Fail(fresh.error());
  if (EncodeReportResults(*fresh) != payload) return base::Fail(ErrConflict);
  return doc;
}

base::Error SiblingDeliveries::validateResultsSources(const base::Context& ctx, base::pg::Tx& tx,
                                                      const Value& c, const std::string& company,
                                                      bool complete, std::string_view recipient,
                                                      const ReportResults& doc) {
  // The proof runs in three steps: collect the revisions the document answers, match each with its
  // filed row and the case's report, then verify the signed batches those rows came from. Keys
  // from the document are canonicalised while the row's id is used as read, so the two meet only
  // in the canonical spelling.
  std::set<resultsSourceVersion> wanted;
  for (const ReportResultRecord& r : doc.records) {
    wanted.insert(resultsSourceKey(r.sourceRecordId, r.sourceRevision));
  }
  std::map<std::string_view, const Value*> reports;
  for (const Value& r : tree::List(c, "reports")) {
    // A report id that occurs twice would leave unclear which report a filed row belongs to, so it
    // is a conflict.
    if (!reports.emplace(tree::Text(r, "id"), &r).second) return ErrConflict;
  }
  const std::string case_text = std::string(tree::Text(c, "id"));
  // The case is known only through the sources table, hence the join. Both rows are share-locked
  // so that neither changes between this check and the commit.
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx,
      "SELECT r.receiver_record_id::text,r.source_record_id::text,r.source_revision,"
      "r.content_hash,r.record_bytes,r.message_id FROM execution_tuvo_report_revisions r "
      "JOIN execution_tuvo_report_sources s ON s.company_id=r.company_id AND "
      "s.source_product=r.source_product AND s.source_installation_id=r.source_installation_id "
      "AND s.record_namespace=r.record_namespace AND s.source_record_id=r.source_record_id "
      "WHERE r.company_id=$1 AND r.source_product='tuvo' AND r.source_installation_id=$2 AND "
      "r.record_namespace='tuvo.field-report' AND s.case_id=$3 FOR SHARE OF r,s",
      company, std::string(recipient), base::pg::Param::Uuid(case_text));
  if (!rows) return rows.error();
  std::map<std::string, std::map<resultsSourceVersion, ResultsStoredSource>> filed;
  size_t counted = 0;
  for (const base::pg::Row& row : *rows) {
    const resultsSourceVersion key{row.Get<std::string>(1).value_or(""),
                                   row.Get<int64_t>(2).value_or(0)};
    // If revisions 1 and 2 of a record are filed and the document answers only 1, it is incomplete
    // at its own case revision and refused. Once the case has moved on, revision 2 may simply have
    // come later and is skipped.
    if (!wanted.contains(key)) {
      if (complete) return ErrForbidden;
      continue;
    }
    const auto report = reports.find(row.Get<std::string>(0).value_or(""));
    if (report == reports.end()) return ErrForbidden;
    const Value& r = *report->second;
    const std::string digest = row.Get<std::string>(3).value_or("");
    const std::string raw = DeliveryText(row.Get<base::pg::Bytes>(4).value_or(base::pg::Bytes()));
    // Ties three things together: the case's report must name the same sender, record and revision
    // as the row, carry the row's hash, and that hash must be the one computed from the stored
    // bytes. A change to just one of them shows up here.
    if (tree::Text(r, "sourceProduct") != "tuvo" ||
        tree::Text(r, "sourceNamespace") != "tuvo.field-report" || company.empty() ||
        tree::Text(r, "sourceCompanyId") != company || recipient.empty() ||
        tree::Text(r, "sourceInstallationId") != recipient ||
        resultsSourceKey(tree::Text(r, "sourceRecordId"), tree::Integer(r, "revision")) != key ||
        tree::Text(r, "contentHash") != digest || base::crypto::Sha256Hex(raw) != digest) {
      return ErrForbidden;
    }
    // Grouped by message, so a batch is loaded and verified once however many of its records are
    // answered: five records from two messages take two verifications.
    filed[row.Get<std::string>(5).value_or("")][key] = {&r, raw, digest};
    ++counted;
  }
  // Rows were counted only when wanted, so a document answering three revisions with two filed
  // rows is refused.
  if (counted != wanted.size()) return ErrForbidden;
  // A missing checker refuses instead of skipping the step. The hashes above show only that the
  // stored data agree with each other, not that the sender signed them.
  if (!batches_) return ErrForbidden;
  for (const auto& [message, sources] : filed) {
    // A row whose batch is missing, or is filed under another case, gives ErrForbidden. Other
    // database errors are passed on as they are.
    base::Result<base::pg::Row> batch = tx.QueryRow(
        ctx,
        "SELECT header,payload,signature,accepted_at FROM execution_tuvo_report_batches WHERE "
        "company_id=$1 AND source_product='tuvo' AND source_installation_id=$2 AND "
        "message_id=$3 AND case_id=$4 FOR SHARE",
        company, std::string(recipient), message, base::pg::Param::Uuid(case_text));
    if (!batch) {
      return base::Is(batch.error(), base::pg::kNoRows) ? ErrForbidden : batch.error();
    }
    // Filled by position, and header, payload and signature are all text, so swapping them would
    // compile and fail only at verification.
    StoredReportBatch stored{
        company,
        std::string(recipient),
        base::uuid::Parse(case_text).value_or(base::uuid::Uuid()),
        message,
        DeliveryText(batch->Get<base::pg::Bytes>(0).value_or(base::pg::Bytes())),
        DeliveryText(batch->Get<base::pg::Bytes>(1).value_or(base::pg::Bytes())),
        DeliveryText(batch->Get<base::pg::Bytes>(2).value_or(base::pg::Bytes())),
        base::Time::FromUnixMicros(
            batch->Get<base::pg::UnixMicros>(3).value_or(base::pg::UnixMicros{}).value)};
    base::Result<std::vector<StoredReportRecord>> records =
        batches_->VerifiedRecords(ctx, tx, stored);
    if (!records) return records.error();
    size_t matches = 0;
    for (const StoredReportRecord& record : *records) {
      const auto source = sources.find(resultsSourceKey(record.id, record.revision));
      // A batch may carry records this document does not answer, and those are passed over.
      if (source == sources.end()) continue;
      // The bytes from the verified batch must equal those in the row, and the callback must find
      // the same content in the case's report. A record without a callback is refused.
      if (record.raw != source->second.raw ||
          base::crypto::Sha256Hex(record.raw) != source->second.digest || !record.matches ||
          !record.matches(*source->second.report)) {
        return ErrForbidden;
      }
      ++matches;
    }
    // Each revision filed under this message must have been found in the verified batch itself.
    if (matches != sources.size()) return ErrForbidden;
  }
  return {};
}

base::Result<ReportResultsOutbox> SiblingDeliveries::CreateReportResultsOutbox(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    std::string_view recipient) {
  // Freezes the document for the case's present revision. The update lock on the case is taken
  // first, so two calls for one case run one after the other. An early return leaves before the
  // commit.
  base::Result<base::pg::Tx> tx = c_.pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  base::Result<base::pg::Row> row = tx->QueryRow(
      ctx, "SELECT document::text FROM execution_billing_cases WHERE id=$1 FOR UPDATE", case_id);
  base::Result<std::string> text = row ? row->Get<std::string>(0) : base::Fail(row.error());
  base::Result<Value> c = text ? ledger::DecodeCase(*text) : base::Fail(ErrNotFound);
  if (!c) return base::Fail(ErrNotFound);
  base::Result<Actor> who = catalogActor(ctx, *tx, actor, case_id);
  if (!who) return base::Fail(who.error());
  if (!platform::companyconnection::IsCanonicalUuid(recipient)) return base::Fail(ErrInvalid);
  const std::string& company = who->binding.organization_id;
  base::Result<ReportResults> doc = projectReportResults(company, recipient, *c);
  if (!doc) return base::Fail(doc.error());
  const std::string payload = EncodeReportResults(*doc);
  // The projection has read only the case. This call proves its sources against the filed rows and
  // signed batches before anything is written.
  if (base::Result<ReportResults> target = resultsTarget(ctx, *tx, recipient, case_id, payload);
      !target) {
    return base::Fail(target.error());
  }
  const std::string scope = case_id.ToString();
  if (base::Error err = checkOutbound(ctx, recipient, who->key, scope, "REPORT_RESULTS")) {
    return base::Fail(err);
  }
  const base::Time now = c_.clock();
  // A repeated call for the same key inserts nothing and raises no error, so the transaction stays
  // usable. The count is not examined because zero is a normal outcome, and the new id is then
  // dropped.
  base::Result<int64_t> inserted =
      tx->Exec(ctx,
               "INSERT INTO execution_report_results_outbox(id,company_id,source_installation_id,"
               "recipient_installation_id,case_id,case_revision,payload,payload_hash,created_at) "
               "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT ON CONSTRAINT "
               "execution_report_results_outbox_key DO NOTHING",
               base::uuid::NewV4(), company, who->binding.installation_id, std::string(recipient),
               case_id, doc->caseRevision, DeliveryBytes(payload), base::crypto::Sha256Hex(payload),
               DeliveryTime(now));
  if (!inserted) return base::Fail(inserted.error());
  // Read back by company, installations, case and revision and not by the new id, because the row
  // may stem from an earlier call. The caller then gets that row's id and creation time.
  base::Result<base::pg::Row> stored = tx->QueryRow(
      ctx,
      "SELECT id::text,case_revision,payload,payload_hash,created_at FROM "
      "execution_report_results_outbox WHERE company_id=$1 AND source_installation_id=$2 AND "
      "recipient_installation_id=$3 AND case_id=$4 AND case_revision=$5",
      company, who->binding.installation_id, std::string(recipient), case_id, doc->caseRevision);
  if (!stored) return base::Fail(stored.error());
  ReportResultsOutbox out;
  out.ID = base::uuid::Parse(stored->Get<std::string>(0).value_or("")).value_or(base::uuid::Uuid());
  out.CaseID = case_id;
  out.CaseRevision = stored->Get<int64_t>(1).value_or(0);
  out.RecipientInstallationID = std::string(recipient);
  out.Payload = DeliveryText(stored->Get<base::pg::Bytes>(2).value_or(base::pg::Bytes()));
  out.CreatedAt = base::Time::FromUnixMicros(
      stored->Get<base::pg::UnixMicros>(4).value_or(base::pg::UnixMicros{}).value);
  // An existing row must still be what the case projects to now.
  if (base::crypto::Sha256Hex(out.Payload) != stored->Get<std::string>(3).value_or("") ||
      out.Payload != payload) {
    // A stored document is not overwritten. If its bytes differ from the present projection at the
    // same case revision, the caller gets a conflict and the row stays.
    return base::Fail(ErrConflict);
  }
  // Checked again on the bytes read back from the table, since these are the ones returned.
  if (base::Result<ReportResults> again = resultsTarget(ctx, *tx, recipient, case_id, out.Payload);
      !again) {
    return base::Fail(again.error());
  }
  // The same check ran before the insert. Repeating it here lets a refusal that arose in the
  // meantime still prevent the commit.
  if (base::Error err = checkOutbound(ctx, recipient, who->key, scope, "REPORT_RESULTS")) {
    return base::Fail(err);
  }
  if (base::Error err = transferAllowed(ctx)) return base::Fail(err);
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return out;
}

base::Result<ReportResults> SiblingDeliveries::resultsDeliveryTarget(
    const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid&,
    const base::uuid::Uuid& case_id, const Delivery& delivery) {
  // Recovers the payload from the attempt's stored document, so that it can be compared with the
  // frozen one in the outbox.
  base::Result<verification::Envelope> envelope = receipt::DecodeDocument(delivery.document);
  if (!envelope) return base::Fail(ErrConflict);
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx,
                  "SELECT payload,payload_hash,case_revision FROM execution_report_results_outbox "
                  "WHERE id=$1 AND case_id=$2",
                  delivery.OutboxID, case_id);
  if (!row) {
    return base::Fail(base::Is(row.error(), base::pg::kNoRows) ? ErrNotFound : row.error());
  }
  const std::string payload =
      DeliveryText(row->Get<base::pg::Bytes>(0).value_or(base::pg::Bytes()));
  // The first test shows that the outbox row still matches its own hash, the second that the
  // attempt carries exactly the frozen bytes.
  if (base::crypto::Sha256Hex(payload) != row->Get<std::string>(1).value_or("") ||
      payload != envelope->Payload) {
    return base::Fail(ErrConflict);
  }
  // The payload is judged against the case as it is now. A case that has moved on since the
  // attempt was made does not by itself invalidate it.
  base::Result<ReportResults> doc =
      resultsTarget(ctx, tx, delivery.RecipientInstallationID, case_id, payload);
  if (!doc) return doc;
  const int64_t revision = row->Get<int64_t>(2).value_or(0);
  // The outbox column, the document and the delivery must name one case revision: 7, 7 and 8 is a
  // conflict.
  if (revision != doc->caseRevision || revision != delivery.CaseRevision) {
    return base::Fail(ErrConflict);
  }
  return doc;
}

base::Error SiblingDeliveries::validateResultsDelivery(const base::Context& ctx, base::pg::Tx& tx,
                                                       const base::uuid::Uuid& actor,
                                                       const base::uuid::Uuid& case_id,
                                                       const authority::Key& key,
                                                       const Delivery& delivery) {
  // The attempt is checked first, without the transaction, and its error takes precedence. Only an
  // attempt that passes is compared with the outbox, the case and the signed batches.
  base::Result<DeliveryOriginal> original =
      validateStoredAttempt(kResultsDeliveries.payload_type, case_id, key, delivery);
  if (!original) return original.error();
  base::Result<ReportResults> target = resultsDeliveryTarget(ctx, tx, actor, case_id, delivery);
  return target ? base::Error() : target.error();
}

}  // namespace executionbilling::sibling::delivery
