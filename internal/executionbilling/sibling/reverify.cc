// Before a manager confirms a sibling report or attaches feedback to it, the report must still
// stand on its signed source: the stored batch verifies as it did when accepted, the stored
// record hashes to the report's content hash, the report is still the record's projection, and
// the batch still matches its work catalogue.
#include <memory>
#include <string>

#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/tree.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "internal/executionbilling/sibling/internal.h"

namespace executionbilling::sibling {

namespace tree = ledger::tree;
using base::json::Value;
using ledger::ErrForbidden;
using ledger::ErrInvalid;

// Takes the proof one step at a time inside the caller's transaction and stops at the first step
// that fails. An unknown id is ErrInvalid, while a broken link in the proof is ErrForbidden. The
// date repair happens before the closing catalogue check, so an error can come back with the case
// in memory already changed; such a case must not be saved.
base::Error Exchange::revalidateTuvoReport(const base::Context& ctx, base::pg::Tx& tx,
                                           const Value& c, const base::uuid::Uuid& actor,
                                           std::string_view report_id, Value* repair) const {
  const Value* report = nullptr;
  for (const Value& r : tree::List(c, "reports")) {
    if (tree::Text(r, "id") == report_id) {
      report = &r;
      break;
    }
  }
  if (report == nullptr) return ErrInvalid;
  // A report is let through without proof when neither field marks it as a sibling's. Either mark
  // is enough to demand the proof: a report with product "tuvo" and an emptied namespace still
  // goes on and is refused further down.
  if (tree::Text(*report, "sourceProduct") != "tuvo" &&
      tree::Text(*report, "sourceNamespace") != kReportNamespace) {
    return {};
  }
  if (!trustedTuvoReport(*report)) return ErrForbidden;
  // FOR SHARE keeps the user row from being deactivated or deleted by another transaction until
  // this one ends.
  base::Result<base::pg::Rows> user =
      tx.Query(ctx, "SELECT id FROM local_users WHERE id=$1 AND is_active FOR SHARE", actor);
  if (!user || user->empty()) return ErrForbidden;
  base::Result<base::uuid::Uuid> receiver = base::uuid::Parse(report_id);
  base::Result<base::uuid::Uuid> case_id = base::uuid::Parse(tree::Text(c, "id"));
  if (!receiver || !case_id) return ErrForbidden;
  // The case id in the WHERE clause ties the stored source to this case, so a report id copied
  // into another case finds no row. All three joined rows stay locked until the transaction ends,
  // so what is proved here still holds when the caller commits.
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx,
      "SELECT b.header,b.payload,b.signature,b.accepted_at,r.record_bytes,r.content_hash FROM "
      "execution_tuvo_report_revisions r JOIN execution_tuvo_report_sources s "
      "USING(company_id,source_product,source_installation_id,record_namespace,source_record_id) "
      "JOIN execution_tuvo_report_batches b ON b.company_id=r.company_id AND "
      "b.source_product=r.source_product AND b.source_installation_id=r.source_installation_id "
      "AND b.message_id=r.message_id WHERE r.receiver_record_id=$1 AND s.case_id=$2 FOR SHARE OF "
      "r,s,b",
      *receiver, *case_id);
  if (!rows || rows->size() != 1) return ErrForbidden;
  const base::pg::Row& row = (*rows)[0];
  const verification::Envelope envelope{SibBytesOf(row, 0), SibBytesOf(row, 1), SibBytesOf(row, 2)};
  const base::Time accepted_at = SibTimeOf(row, 3);
  const std::string record_bytes = SibBytesOf(row, 4);
  const std::string content_hash = row.Get<std::string>(5).value_or("");
  // Two links are checked: the stored bytes against the hash stored beside them, and that hash
  // against the one in the case document. One space appended to record_bytes already breaks the
  // first.
  if (exchange::exchangeDigest(record_bytes) != content_hash ||
      content_hash != tree::Text(*report, "contentHash")) {
    return ErrForbidden;
  }
  base::Result<verification::Verifier> verifier = tuvoVerifierFor(ctx, kFieldReports, &tx);
  if (!verifier) return ErrForbidden;
  // The batch is judged as of the time it was accepted, so a report can be confirmed hours after
  // its sending window closed. A signing key revoked since then still makes this fail.
  base::Result<verification::Verified> verified =
      verifier->RevalidateStored(ctx, envelope, accepted_at);
  if (!verified) return ErrForbidden;
  const verification::Header h = verified->Header();
  // The signed header must name this very case, and the company and installation that the report
  // claims to come from.
  if (h.Product != "tuvo" || h.TargetScope != case_id->ToString() ||
      h.CompanyID != tree::Text(*report, "sourceCompanyId") ||
      h.InstallationID != tree::Text(*report, "sourceInstallationId")) {
    return ErrForbidden;
  }
  if (base::Error err = lockRecipientBinding(ctx, tx, h)) return err;
  auto decoded = decodeTuvoReports(verified->Payload());
  if (!decoded || decoded->first.CaseID != *case_id) return ErrForbidden;
  const auto& [batch, records] = *decoded;
  bool matched = false;
  for (size_t i = 0; i < records.size() && !matched; ++i) {
    // batch.Records holds the raw bytes and records the decoded form of the same entries, so index
    // i must mean the same record in both. The bytes pick the record out; the projection check
    // then catches fields edited in the case, such as a changed quantity.
    if (batch.Records[i] != record_bytes) continue;
    if (!matchesTuvoReportProjection(*report, records[i])) continue;
    matched = true;
    // A date already present is left as it is; just an empty or missing one is filled from the
    // signed record.
    if (repair != nullptr && tree::Text(*repair, "recordDate").empty()) {
      repair->Set("recordDate", Value::String(records[i].RecordDate));
    }
  }
  if (!matched) return ErrForbidden;
  return validateTuvoReportCatalog(ctx, tx, h, batch, records);
}

base::Error Exchange::revalidateTuvoReportConfirmation(const base::Context& ctx, base::pg::Tx& tx,
                                                       Value& c, const base::uuid::Uuid& actor,
                                                       const Value& payload) const {
  // DecodeValue returns an error, so a true result here means the payload was refused.
  if (ledger::DecodeValue(payload, "CONFIRM_REPORT")) return ErrInvalid;
  const std::string report_id(tree::Text(payload, "reportId"));
  // Points into c itself, so a repaired date lands in the case the caller holds. If no report
  // matches, it stays null and the call below answers ErrInvalid.
  Value* repair = nullptr;
  if (Value* reports = c.Find("reports"); reports != nullptr && reports->is_array()) {
    for (Value& r : reports->elements()) {
      if (tree::Text(r, "id") == report_id) {
        repair = &r;
        break;
      }
    }
  }
  return revalidateTuvoReport(ctx, tx, c, actor, report_id, repair);
}

base::Error Exchange::revalidateTuvoReportFeedback(const base::Context& ctx, base::pg::Tx& tx,
                                                   const Value& c, const base::uuid::Uuid& actor,
                                                   const Value& payload) const {
  if (ledger::DecodeValue(payload, "ADD_FEEDBACK")) return ErrInvalid;
  const std::string_view record_id = tree::Text(payload, "recordId");
  // Feedback that names no record has no sibling source to prove.
  if (record_id.empty()) return {};
  return revalidateTuvoReport(ctx, tx, c, actor, record_id, nullptr);
}

namespace {

// Adapts Exchange to the ReportReverifier interface. Note that the interface passes payload before
// actor, while the Exchange methods take actor before payload.
class SiblingReverifier final : public ReportReverifier {
 public:
  explicit SiblingReverifier(Store& store) : store_(store) {}
  base::Error ReportConfirmation(const base::Context& ctx, base::pg::Tx& tx, Value& c,
                                 const Value& payload, const base::uuid::Uuid& actor) override {
    return Exchange(store_).revalidateTuvoReportConfirmation(ctx, tx, c, actor, payload);
  }
  base::Error ReportFeedback(const base::Context& ctx, base::pg::Tx& tx, const Value& c,
                             const Value& payload, const base::uuid::Uuid& actor) override {
    return Exchange(store_).revalidateTuvoReportFeedback(ctx, tx, c, actor, payload);
  }

 private:
  // Held by reference: the store must outlive the shared pointer that NewReportReverifier hands
  // out.
  Store& store_;
};

}  // namespace

std::shared_ptr<ReportReverifier> NewReportReverifier(Store& store) {
  return std::make_shared<SiblingReverifier>(store);
}

}  // namespace executionbilling::sibling
