// Field-report batches and daily journals from the sibling product: strict reading, the three
// inbox tables of each, and the projection into the case.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/pg/error.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/executionbilling/cases/case_row.h"
#include "internal/executionbilling/ledger/field_exchange.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/tree.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "internal/executionbilling/sibling/internal.h"

namespace executionbilling::sibling {

namespace tree = ledger::tree;
using base::json::Value;
using ledger::ErrConflict;
using ledger::ErrForbidden;
using ledger::ErrInvalid;

namespace {

// Turns verified envelopes from the sibling product into rows of the inbox tables and entries in
// the case document. ImportSigned checks access and the signature, opens a transaction, runs one
// of the two intakes in it, and commits after a second check of the verification. An intake
// compares the header with the route, decodes the payload strictly, locks the case, looks for
// earlier deliveries, and then inserts its rows. New entries are added to the locked case in
// memory and saved by WriteCase in the same transaction. The intakes do not commit, so their
// caller must drop the transaction when they fail.
constexpr std::array<std::string_view, 7> kBatchKeys = {
    "format", "kind", "batchId", "createdAt", "caseId", "catalogRevision", "records"};
constexpr std::array<std::string_view, 15> kRecordKeys = {
    "id",         "revision",       "itemId",   "itemRevision", "authorSubject",
    "recordDate", "recordedAt",     "location", "purpose",      "quantity",
    "unit",       "progressStatus", "note",     "evidence",     "journalId"};
// A key listed here may hold null, but it must still be present. Leaving it out is refused just as
// for the other keys.
constexpr std::array<std::string_view, 5> kRecordNullable = {"itemId", "itemRevision", "quantity",
                                                             "unit", "progressStatus"};
constexpr std::array<std::string_view, 5> kEvidenceKeys = {"id", "name", "mimeType", "sha256",
                                                           "contentBase64"};
constexpr std::array<std::string_view, 8> kJournalKeys = {
    "format", "kind", "batchId", "createdAt", "caseId", "journalId", "sourceRevision", "snapshot"};
constexpr std::array<std::string_view, 13> kSnapshotKeys = {
    "format",     "kind",          "siteName",      "date",
    "weather",    "labor",         "materialsUsed", "materialsArrived",
    "todayWorks", "purchaseItems", "upcomingWorks", "quantities",
    "photos"};
constexpr std::array<std::string_view, 3> kLaborKeys = {"vendorText", "workUnits", "unitText"};
// A labour entry may come without unitText. As strictTuvoValue requires every name it is given,
// the shorter form needs a list of its own.
constexpr std::array<std::string_view, 2> kLaborShortKeys = {"vendorText", "workUnits"};
constexpr std::array<std::string_view, 2> kLaborNullable = {"workUnits", "unitText"};
constexpr std::array<std::string_view, 2> kMaterialKeys = {"materialText", "quantityText"};
constexpr std::array<std::string_view, 7> kQuantityKeys = {
    "itemName", "purpose", "quantity", "unit", "revision", "status", "note"};
constexpr std::array<std::string_view, 2> kQuantityNullable = {"quantity", "status"};
constexpr std::array<std::string_view, 3> kPhotoKeys = {"name", "mimeType", "dataBase64"};

constexpr std::string_view kReviewReason = "Source revision changed; review required.";

bool Listed(std::span<const std::string_view> names, std::string_view key) {
  return std::ranges::find(names, key) != names.end();
}

// The byte limit is the size of the text itself and so refuses nothing. The two payload decoders
// check the size before they call this. Spans have to be requested here if SpanOf is to be used on
// the result.
base::Result<Value> ParseSibling(std::string_view raw, bool spans) {
  return base::json::Parse(raw, {.max_bytes = raw.size(), .max_depth = 64, .record_spans = spans});
}

// A string member, a text of an optional member, an integer member: the strict decoding of the
// records, whose key sets were checked before.
bool SibString(const Value& o, std::string_view key, std::string& out) {
  const Value* v = o.Find(key);
  if (v == nullptr || !v->is_string()) return false;
  out = std::string(v->string_value());
  return true;
}
// Null is a success that leaves out untouched, so a fresh optional stays empty. A missing key or a
// value of another type is a failure.
bool SibOptString(const Value& o, std::string_view key, std::optional<std::string>& out) {
  const Value* v = o.Find(key);
  if (v == nullptr) return false;
  if (v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->string_value());
  return true;
}
// Accepts a null pointer, so the result of Find can be passed straight in. out is set only when
// the number can be read as a 64-bit integer.
bool SibInteger(const Value* v, int64_t& out) {
  if (v == nullptr || !v->is_number()) return false;
  base::Result<int64_t> n = v->Int64();
  if (!n) return false;
  out = *n;
  return true;
}

// The value must have been parsed from this same text with spans on. The result is a view into the
// text and is valid no longer than the text is.
std::string_view SpanOf(std::string_view text, const Value& v) {
  const base::json::Span s = v.span();
  return text.substr(s.begin, s.end - s.begin);
}

// Checks the key set first, which is why the later steps can use the result of Find for required
// keys without testing for a null pointer. An error value that tests true means failure here and
// in the helpers.
base::Error DecodeRecord(const Value& r, tuvoFieldRecord& out) {
  if (strictTuvoValue(r, kRecordKeys, kRecordNullable)) return ErrInvalid;
  // The location must be a string but gets no field of its own. It is kept in the copy of the
  // whole record in Element.
  std::string location;
  if (!SibString(r, "id", out.ID) || !SibInteger(r.Find("revision"), out.Revision) ||
      !SibOptString(r, "itemId", out.ItemID) || !SibString(r, "authorSubject", out.AuthorSubject) ||
      !SibString(r, "recordDate", out.RecordDate) || !SibString(r, "recordedAt", out.RecordedAt) ||
      !SibString(r, "location", location) || !SibString(r, "purpose", out.Purpose) ||
      !SibOptString(r, "quantity", out.Quantity) || !SibOptString(r, "unit", out.Unit) ||
      !SibOptString(r, "progressStatus", out.ProgressStatus) || !SibString(r, "note", out.Note) ||
      !SibString(r, "journalId", out.JournalID)) {
    return ErrInvalid;
  }
  // A null revision leaves the optional empty. Any other value has to be an integer, so a text
  // such as "2" is refused.
  if (const Value* rev = r.Find("itemRevision"); !rev->is_null()) {
    int64_t n = 0;
    if (!SibInteger(rev, n)) return ErrInvalid;
    out.ItemRevision = n;
  }
  const Value* evidence = r.Find("evidence");
  if (!evidence->is_array()) return ErrInvalid;
  for (const Value& e : evidence->elements()) {
    if (strictTuvoValue(e, kEvidenceKeys, {})) return ErrInvalid;
    // The key check has ruled out nulls and unknown names. This loop adds that all five evidence
    // values are strings.
    for (const base::json::Member& m : e.members()) {
      if (!m.value.is_string()) return ErrInvalid;
    }
  }
  if (!ledger::ValidFieldRecord(r) || !exchange::opaqueID(out.JournalID)) return ErrInvalid;
  // A quantity has meaning only for a known item in a known unit. For example, "1.5" with a null
  // unit is refused.
  if (out.Quantity && (!out.ItemID || !out.ItemRevision || !out.Unit)) return ErrInvalid;
  // Without an item there may be no item revision and no unit, and by the line above no quantity
  // either. What remains is a plain note.
  if (!out.ItemID && (out.ItemRevision || out.Unit)) return ErrInvalid;
  out.Element = r;
  return {};
}

// The binding, the acting user, the case row and MANAGE, in the order every intake checks them.
base::Result<cases::LockedCase> LockIntakeCase(const base::Context& ctx, base::pg::Tx& tx,
                                               const verification::Header& h,
                                               const base::uuid::Uuid& case_id,
                                               const std::optional<base::uuid::Uuid>& actor) {
  // The binding is locked before the user and the case. Keeping one order for the row locks in
  // both intakes avoids deadlocks between them.
  if (base::Error err = lockRecipientBinding(ctx, tx, h)) return base::Fail(err);
  if (actor) {
    // FOR SHARE keeps the user's row from being changed until the transaction ends, so the user
    // cannot be deactivated between this check and the commit. A failed query is answered like an
    // inactive user.
    base::Result<base::pg::Rows> user =
        tx.Query(ctx, "SELECT id FROM local_users WHERE id=$1 AND is_active FOR SHARE", *actor);
    if (!user || user->empty()) return base::Fail(ErrForbidden);
  }
  base::Result<cases::LockedCase> locked = cases::LockCase(ctx, tx, case_id);
  // A missing row has always reached the intake's callers as the database's no-row error.
  if (!locked && base::Is(locked.error(), ledger::ErrNotFound)) {
    return base::Fail(base::pg::kNoRows);
  }
  if (!locked) return base::Fail(locked.error());
  // The permission is read from the locked case and not from an earlier copy. Without an actor,
  // both this check and the user check are left out.
  if (actor && !ledger::Has(locked->c, ledger::kManage, *actor)) return base::Fail(ErrForbidden);
  return locked;
}

// Earlier inbox rows of the same sender: none, the same envelope (a replay), or a conflict.
enum class Earlier { kNone, kReplay };
// The rows must hold header, payload and signature in this order. All of them are compared, since
// the message, transfer and batch ids may have matched different rows. One differing byte in any
// part makes the delivery a conflict.
base::Result<Earlier> CompareEarlier(const base::pg::Rows& rows,
                                     const verification::Envelope& envelope) {
  if (rows.empty()) return Earlier::kNone;
  for (const base::pg::Row& row : rows) {
    if (SibBytesOf(row, 0) != envelope.Header || SibBytesOf(row, 1) != envelope.Payload ||
        SibBytesOf(row, 2) != envelope.Signature) {
      return base::Fail(ErrConflict);
    }
  }
  return Earlier::kReplay;
}

// Builds the report entry that is stored in the case. Absent optional values become an empty
// string or 0, and matchesTuvoReportProjection relies on the same defaults. The whole record is
// kept under source, and receiver becomes the id that conditions can cite.
Value ProjectReport(const verification::Header& h, const tuvoFieldRecord& r,
                    const base::uuid::Uuid& receiver, const std::string& hash) {
  auto opt = [](const std::optional<std::string>& v) { return Value::String(v.value_or("")); };
  return Value::Object()
      .Set("sourceCompanyId", Value::String(h.CompanyID))
      .Set("sourceProduct", Value::String(h.Product))
      .Set("sourceInstallationId", Value::String(h.InstallationID))
      .Set("sourceNamespace", Value::String(kReportNamespace))
      .Set("journalId", Value::String(r.JournalID))
      .Set("sourceItemRevision", Value::Number(r.ItemRevision.value_or(0)))
      .Set("id", Value::String(receiver.ToString()))
      .Set("sourceRecordId", Value::String(r.ID))
      .Set("revision", Value::Number(r.Revision))
      .Set("assignmentId", Value::String(""))
      .Set("lineId", opt(r.ItemID))
      .Set("claimedSubject", Value::String(r.AuthorSubject))
      .Set("quantity", opt(r.Quantity))
      .Set("unit", opt(r.Unit))
      .Set("occurredAt", Value::String(r.RecordedAt))
      .Set("recordDate", Value::String(r.RecordDate))
      .Set("progress", opt(r.ProgressStatus))
      .Set("note", Value::String(r.Note))
      .Set("contentHash", Value::String(hash))
      .Set("source", r.Element)
      .Set("verification", Value::String("UNVERIFIED"))
      .Set("purpose", Value::String(r.Purpose));
}

// Conditions that cited an older revision of the new report's record are no longer confirmed.
void ReviewConditions(Value& c, const Value& added) {
  // Returns without a change when the case has no list of stages. The added report must already be
  // in the case, as the caller passes a reference to the element in place.
  Value* stages = c.Find("stages");
  const Value* reports = std::as_const(c).Find("reports");
  if (stages == nullptr || !stages->is_array() || reports == nullptr) return;
  const std::string key = ledger::ReportSourceKey(c, added);
  const int64_t revision = tree::Integer(added, "revision");
  // Conditions are collected during the walk and changed afterwards. The pointers stay valid
  // because nothing is added to or removed from the stages in between.
  std::vector<Value*> stale;
  for (Value& stage : stages->elements()) {
    Value* conditions = stage.Find("conditions");
    if (conditions == nullptr || !conditions->is_array()) continue;
    for (Value& cond : conditions->elements()) {
      const Value* ids = std::as_const(cond).Find("reportIds");
      if (ids == nullptr || !ids->is_array()) continue;
      for (const Value& id : ids->elements()) {
        if (!id.is_string()) continue;
        const Value* cited = nullptr;
        for (const Value& r : reports->elements()) {
          if (tree::Text(r, "id") == id.string_value()) {
            cited = &r;
            break;
          }
        }
        // The comparison is strict. If revision 2 arrives, a condition citing revision 1 goes
        // stale. If revision 1 arrives late, a condition citing revision 2 is left alone, since 2
        // is not below 1.
        if (cited != nullptr && tree::Integer(*cited, "revision") < revision &&
            ledger::ReportSourceKey(c, *cited) == key) {
          stale.push_back(&cond);
          // One outdated citation is enough, and stopping here keeps a condition from being listed
          // twice.
          break;
        }
      }
    }
  }
  for (Value* cond : stale) {
    cond->Set("confirmed", Value::Bool(false));
    cond->Set("reason", Value::String(kReviewReason));
  }
}

}  // namespace

// The receiving installation must have exactly one binding row, in the stage ACTIVE, naming the
// recipient and the company of the header. FOR SHARE holds that row until the transaction ends, so
// the binding cannot be changed or removed under a running intake. A failed query is also answered
// with ErrForbidden.
base::Error lockRecipientBinding(const base::Context& ctx, base::pg::Tx& tx,
                                 const verification::Header& h) {
  base::Result<base::pg::Rows> binding = tx.Query(
      ctx,
      "SELECT stage,installation_id::text,organization_id::text FROM company_binding WHERE "
      "singleton FOR SHARE");
  if (!binding || binding->size() != 1) return ErrForbidden;
  const base::pg::Row& b = (*binding)[0];
  if (b.Get<std::string>(0).value_or("") != "ACTIVE" ||
      b.Get<std::string>(1).value_or("") != h.RecipientInstallationID ||
      b.Get<std::string>(2).value_or("") != h.CompanyID) {
    return ErrForbidden;
  }
  return {};
}

// Requires an object with each of the names exactly once and no other key. Names are compared byte
// by byte, so "Note" does not pass for "note". Returns an empty error on success.
base::Error strictTuvoValue(const Value& v, std::span<const std::string_view> names,
                            std::span<const std::string_view> nullable) {
  if (!v.is_object()) return ErrInvalid;
  size_t seen = 0;
  std::vector<bool> had(names.size(), false);
  for (const base::json::Member& m : v.members()) {
    const auto it = std::ranges::find(names, m.key.view());
    if (it == names.end()) return ErrInvalid;
    const size_t at = static_cast<size_t>(it - names.begin());
    // Refusing repeats is what makes the final count meaningful. A record with note twice and unit
    // missing also has 15 members and would otherwise pass the count.
    if (had[at]) return ErrInvalid;
    had[at] = true;
    ++seen;
    if (m.value.is_null() && !Listed(nullable, m.key.view())) return ErrInvalid;
  }
  return seen == names.size() ? base::Error() : ErrInvalid;
}

// Does the same check for raw JSON text. Text that cannot be parsed gives the same error as a
// wrong key set.
base::Error strictTuvoObject(std::string_view raw, std::span<const std::string_view> names,
                             std::span<const std::string_view> nullable) {
  base::Result<Value> v = ParseSibling(raw, false);
  if (!v) return ErrInvalid;
  return strictTuvoValue(*v, names, nullable);
}

// Returns the batch and its decoded records as two lists in the same order. One bad record refuses
// the whole batch, so callers do not get a partial result.
base::Result<std::pair<tuvoFieldBatch, std::vector<tuvoFieldRecord>>> decodeTuvoReports(
    std::string_view payload) {
  // The size is checked before parsing because ParseSibling sets no limit of its own.
  if (payload.size() > kMaxSiblingDocumentBytes) return base::Fail(ErrInvalid);
  base::Result<Value> doc = ParseSibling(payload, true);
  if (!doc || strictTuvoValue(*doc, kBatchKeys, {})) return base::Fail(ErrInvalid);
  tuvoFieldBatch batch;
  std::string batch_id, case_id;
  if (!SibString(*doc, "format", batch.Format) || !SibString(*doc, "kind", batch.Kind) ||
      !SibString(*doc, "batchId", batch_id) || !SibString(*doc, "createdAt", batch.CreatedAt) ||
      !SibString(*doc, "caseId", case_id) ||
      !SibInteger(doc->Find("catalogRevision"), batch.CatalogRevision) ||
      !doc->Find("records")->is_array()) {
    return base::Fail(ErrInvalid);
  }
  base::Result<base::uuid::Uuid> bid = base::uuid::ParseAnyForm(batch_id);
  base::Result<base::uuid::Uuid> cid = base::uuid::ParseAnyForm(case_id);
  const std::span<const Value> records = doc->Find("records")->elements();
  // The failed results are tested before they are read, so the order within this condition
  // matters. The catalogue revision starts at 1, and a batch holds 1 to 500 records.
  if (batch.Format != "tarnvik-field-reports/v2" || batch.Kind != kFieldReports || !bid ||
      bid->IsNil() || !cid || cid->IsNil() || !base::timeutil::ParseRfc3339(batch.CreatedAt) ||
      batch.CatalogRevision < 1 || records.empty() || records.size() > 500) {
    return base::Fail(ErrInvalid);
  }
  batch.BatchID = *bid;
  batch.CaseID = *cid;
  std::vector<tuvoFieldRecord> out;
  out.reserve(records.size());
  std::unordered_set<std::string> ids;
  for (const Value& r : records) {
    // Takes the record's characters exactly as they stand in the payload. Writing the parsed value
    // out again could change spacing or escapes and so give another content hash.
    const std::string_view bytes = SpanOf(payload, r);
    tuvoFieldRecord record;
    if (DecodeRecord(r, record)) return base::Fail(ErrInvalid);
    // A record id may appear once per batch, even if the two records carry different revisions.
    if (!ids.insert(record.ID).second) return base::Fail(ErrInvalid);
    // Both lists grow together, so Records[i] holds the bytes of the decoded record i. The intake
    // depends on this when it hashes and stores them.
    batch.Records.emplace_back(bytes);
    out.push_back(std::move(record));
  }
  return std::pair{std::move(batch), std::move(out)};
}

// Looks only at the labels in the report: the product and namespace must match, and the company
// and installation must not be empty. It does not consult the inbox tables or the content hash.
bool trustedTuvoReport(const Value& report) {
  return tree::Text(report, "sourceProduct") == "tuvo" &&
         tree::Text(report, "sourceNamespace") == kReportNamespace &&
         !tree::Text(report, "sourceCompanyId").empty() &&
         !tree::Text(report, "sourceInstallationId").empty();
}

bool matchesTuvoReportProjection(const Value& report, const tuvoFieldRecord& r) {
  // An empty recordDate in the report is accepted, while a filled one must equal the record's. The
  // other fields must match exactly, with an absent optional read as an empty string or 0, as
  // ProjectReport writes it.
  const std::string_view date = tree::Text(report, "recordDate");
  return tree::Text(report, "sourceRecordId") == r.ID &&
         tree::Integer(report, "revision") == r.Revision &&
         tree::Text(report, "journalId") == r.JournalID &&
         tree::Text(report, "lineId") == r.ItemID.value_or("") &&
         tree::Integer(report, "sourceItemRevision") == r.ItemRevision.value_or(0) &&
         tree::Text(report, "quantity") == r.Quantity.value_or("") &&
         tree::Text(report, "unit") == r.Unit.value_or("") &&
         tree::Text(report, "claimedSubject") == r.AuthorSubject &&
         tree::Text(report, "occurredAt") == r.RecordedAt &&
         (date.empty() || date == r.RecordDate) && tree::Text(report, "note") == r.Note &&
         tree::Text(report, "progress") == r.ProgressStatus.value_or("") &&
         tree::Text(report, "purpose") == r.Purpose;
}

// Checks the records against the catalogue that this installation issued to the sender for the
// given case and revision. The stored payload is checked against its hash and its own case data
// before its items are used.
base::Error Exchange::validateTuvoReportCatalog(const base::Context& ctx, base::pg::Tx& tx,
                                                const verification::Header& h,
                                                const tuvoFieldBatch& batch,
                                                const std::vector<tuvoFieldRecord>& records) const {
  // The roles are swapped compared with the header. The catalogue went the other way, so its
  // source is the header's recipient and its recipient is the installation that now sends the
  // reports.
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx,
      "SELECT payload,payload_hash FROM execution_work_catalog_outbox WHERE company_id=$1 AND "
      "source_installation_id=$2 AND recipient_installation_id=$3 AND case_id=$4 AND "
      "case_revision=$5",
      h.CompanyID, h.RecipientInstallationID, h.InstallationID, batch.CaseID,
      batch.CatalogRevision);
  if (!rows || rows->size() != 1) return ErrForbidden;
  const std::string payload = SibBytesOf((*rows)[0], 0);
  if (exchange::exchangeDigest(payload) != (*rows)[0].Get<std::string>(1).value_or(""))
    return ErrForbidden;
  base::Result<Value> doc = base::json::Parse(payload, {.max_bytes = payload.size()});
  if (!doc || !doc->is_object()) return ErrForbidden;
  const Value* kase = tree::Get(*doc, "case");
  const Value* items = tree::Get(*doc, "items");
  if (kase == nullptr || items == nullptr || !items->is_array()) return ErrForbidden;
  base::Result<base::uuid::Uuid> catalog_case = base::uuid::ParseAnyForm(tree::Text(*kase, "id"));
  // The row was found by case and revision, and the document inside it has to name the same two
  // values.
  if (!catalog_case || *catalog_case != batch.CaseID ||
      tree::Integer(*kase, "revision") != batch.CatalogRevision) {
    return ErrForbidden;
  }
  // The map holds views and pointers into doc, so doc must stay alive and unchanged while the map
  // is used. If an id occurs twice, the later item replaces the earlier one.
  std::unordered_map<std::string_view, const Value*> by_id;
  for (const Value& item : items->elements()) by_id[tree::Text(item, "id")] = &item;
  for (const tuvoFieldRecord& r : records) {
    // A record without an item is a note, and the catalogue has nothing to say about it.
    if (!r.ItemID) continue;
    auto it = by_id.find(*r.ItemID);
    // The item must be listed, and the record must name its exact revision. A unit may be left
    // out, but a given one has to match: "kg" is refused for an item measured in "m".
    if (it == by_id.end() || !r.ItemRevision ||
        tree::Integer(*it->second, "revision") != *r.ItemRevision ||
        (r.Unit && *r.Unit != tree::Text(*it->second, "unit"))) {
      return ErrForbidden;
    }
  }
  return {};
}

// Stores a batch of reports and returns the case as it then stands. It works in the caller's
// transaction and may fail after some rows have been inserted, so the caller must not commit after
// an error.
base::Result<Value> Exchange::receiveTuvoReportsInTransaction(
    const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& case_id,
    const verification::Envelope& envelope, const verification::Verified& verified,
    const std::optional<base::uuid::Uuid>& actor, base::Time accepted_at) const {
  const verification::Header h = verified.Header();
  // The scope is compared as text with the canonical form of the case id, so an upper-case
  // spelling of the same UUID is refused.
  if (h.Product != "tuvo" || h.PayloadType != kFieldReports ||
      h.TargetScope != case_id.ToString()) {
    return base::Fail(ErrForbidden);
  }
  auto decoded = decodeTuvoReports(verified.Payload());
  if (!decoded) return base::Fail(decoded.error());
  auto& [batch, records] = *decoded;
  // The header and the payload name the case separately, and both must agree with the route.
  if (batch.CaseID != case_id) return base::Fail(ErrForbidden);
  // Decoding has already succeeded at this point, so a malformed file is refused without locking
  // any row.
  base::Result<cases::LockedCase> locked = LockIntakeCase(ctx, tx, h, case_id, actor);
  if (!locked) return base::Fail(locked.error());
  Value& c = locked->c;
  // This comes before the search for earlier deliveries, so a replay also needs a valid binding
  // and catalogue.
  if (base::Error err = validateTuvoReportCatalog(ctx, tx, h, batch, records)) {
    return base::Fail(err);
  }
  // Reusing any one of the three ids is enough to find the earlier row. CompareEarlier then
  // decides between a replay and a conflict.
  base::Result<base::pg::Rows> earlier = tx.Query(
      ctx,
      "SELECT header,payload,signature FROM execution_tuvo_report_batches WHERE company_id=$1 AND "
      "source_product='tuvo' AND source_installation_id=$2 AND (message_id=$3 OR transfer_id=$4 "
      "OR batch_id=$5)",
      h.CompanyID, h.InstallationID, h.MessageID, h.TransferID, batch.BatchID);
  if (!earlier) return base::Fail(earlier.error());
  base::Result<Earlier> seen = CompareEarlier(*earlier, envelope);
  if (!seen) return base::Fail(seen.error());
  // A replay returns the current case with no insert and no write, so its revision does not rise.
  if (*seen == Earlier::kReplay) return c;

  base::Result<int64_t> inserted = tx.Exec(
      ctx,
      "INSERT INTO execution_tuvo_report_batches VALUES($1,'tuvo',$2,$3,$4,$5,$6,$7,$8,$9,$10)",
      h.CompanyID, h.InstallationID, h.MessageID, h.TransferID, batch.BatchID, case_id,
      SibBytes(envelope.Header), SibBytes(envelope.Payload), SibBytes(envelope.Signature),
      base::pg::Param::Timestamptz(accepted_at.UnixMicros()));
  if (!inserted) return base::Fail(inserted.error());
  for (size_t i = 0; i < records.size(); ++i) {
    const tuvoFieldRecord& r = records[i];
    const std::string& bytes = batch.Records[i];
    // This row ties a source record to one case. An existing row is kept, and the query that
    // follows reads which case the record belongs to.
    base::Result<int64_t> source = tx.Exec(
        ctx,
        "INSERT INTO execution_tuvo_report_sources VALUES($1,'tuvo',$2,$3,$4,$5) ON CONFLICT DO "
        "NOTHING",
        h.CompanyID, h.InstallationID, kReportNamespace, base::pg::Param::Uuid(r.ID), case_id);
    if (!source) return base::Fail(source.error());
    base::Result<base::pg::Row> bound = tx.QueryRow(
        ctx,
        "SELECT case_id::text FROM execution_tuvo_report_sources WHERE company_id=$1 AND "
        "source_product='tuvo' AND source_installation_id=$2 AND record_namespace=$3 AND "
        "source_record_id=$4",
        h.CompanyID, h.InstallationID, kReportNamespace, base::pg::Param::Uuid(r.ID));
    if (!bound) return base::Fail(bound.error());
    // A record that was first received for another case may not be reported to this one, not even
    // with a newer revision.
    if (bound->Get<std::string>(0).value_or("") != case_id.ToString()) {
      return base::Fail(ErrConflict);
    }
    const base::uuid::Uuid receiver = base::uuid::NewV4();
    const std::string hash = exchange::exchangeDigest(bytes);
    // The affected row count tells the two situations apart: 1 means the revision is new, 0 means
    // it was stored before. In the second situation the new receiver id is simply not used.
    base::Result<int64_t> revision = tx.Exec(
        ctx,
        "INSERT INTO execution_tuvo_report_revisions VALUES($1,'tuvo',$2,$3,$4,$5,$6,$7,$8,$9) ON "
        "CONFLICT DO NOTHING",
        h.CompanyID, h.InstallationID, kReportNamespace, base::pg::Param::Uuid(r.ID), r.Revision,
        receiver, hash, SibBytes(bytes), h.MessageID);
    if (!revision) return base::Fail(revision.error());
    if (*revision != 0) {
      Value::Elements& reports = tree::MutableList(c, "reports");
      // The report must be in the list before the conditions are reviewed, because the review is
      // given the stored element.
      reports.push_back(ProjectReport(h, r, receiver, hash));
      ReviewConditions(c, reports.back());
      continue;
    }
    base::Result<base::pg::Row> stored = tx.QueryRow(
        ctx,
        "SELECT content_hash FROM execution_tuvo_report_revisions WHERE company_id=$1 AND "
        "source_product='tuvo' AND source_installation_id=$2 AND record_namespace=$3 AND "
        "source_record_id=$4 AND source_revision=$5",
        h.CompanyID, h.InstallationID, kReportNamespace, base::pg::Param::Uuid(r.ID), r.Revision);
    if (!stored) return base::Fail(stored.error());
    // The same revision with the same bytes is a harmless repeat and adds no report. Other bytes
    // under that revision fail the whole batch, including the records handled before it.
    if (stored->Get<std::string>(0).value_or("") != hash) return base::Fail(ErrConflict);
  }
  // The case is written once per accepted batch, even if all its records were repeats. The journal
  // intake differs here and leaves the case alone for a repeat.
  if (base::Error err = cases::WriteCase(ctx, tx, *locked, Now())) return base::Fail(err);
  return c;
}

// Reads a journal in layers: first the outer keys and ids, then the key sets inside the snapshot,
// and last the content rules of the ledger. The later layers rely on the earlier ones for the
// presence and type of the keys.
base::Result<tuvoJournal> decodeTuvoJournal(std::string_view payload) {
  if (payload.size() > kMaxSiblingDocumentBytes) return base::Fail(ErrInvalid);
  base::Result<Value> doc = ParseSibling(payload, true);
  if (!doc || strictTuvoValue(*doc, kJournalKeys, {})) return base::Fail(ErrInvalid);
  tuvoJournal j;
  std::string batch_id, case_id;
  if (!SibString(*doc, "format", j.Format) || !SibString(*doc, "kind", j.Kind) ||
      !SibString(*doc, "batchId", batch_id) || !SibString(*doc, "createdAt", j.CreatedAt) ||
      !SibString(*doc, "caseId", case_id) || !SibString(*doc, "journalId", j.JournalID) ||
      !SibInteger(doc->Find("sourceRevision"), j.SourceRevision)) {
    return base::Fail(ErrInvalid);
  }
  base::Result<base::uuid::Uuid> bid = base::uuid::ParseAnyForm(batch_id);
  base::Result<base::uuid::Uuid> cid = base::uuid::ParseAnyForm(case_id);
  // The journal id may not begin or end with white space, so "journal-1 " is refused instead of
  // becoming a second journal beside "journal-1".
  if (j.Format != "tarnvik-daily-journal/v2" || j.Kind != kDailyJournal || !bid || bid->IsNil() ||
      !cid || cid->IsNil() || !base::timeutil::ParseRfc3339(j.CreatedAt) ||
      !exchange::opaqueID(j.JournalID) || base::unicode::TrimSpace(j.JournalID) != j.JournalID ||
      j.SourceRevision < 1) {
    return base::Fail(ErrInvalid);
  }
  j.BatchID = *bid;
  j.CaseID = *cid;
  const Value& snapshot = *doc->Find("snapshot");
  if (strictTuvoValue(snapshot, kSnapshotKeys, {})) return base::Fail(ErrInvalid);
  // These members must be known to be arrays before the loops below go through their elements.
  for (std::string_view key : {"labor", "materialsUsed", "materialsArrived", "todayWorks",
                               "purchaseItems", "upcomingWorks", "quantities", "photos"}) {
    if (!snapshot.Find(key)->is_array()) return base::Fail(ErrInvalid);
  }
  for (const Value& l : snapshot.Find("labor")->elements()) {
    // The presence of unitText decides which key list applies. An entry that is not an object
    // takes the short list and is then refused by the strict check.
    const bool has_unit = l.is_object() && l.Find("unitText") != nullptr;
    if (strictTuvoValue(l,
                        has_unit ? std::span<const std::string_view>(kLaborKeys)
                                 : std::span<const std::string_view>(kLaborShortKeys),
                        kLaborNullable)) {
      return base::Fail(ErrInvalid);
    }
  }
  for (std::string_view key : {"materialsUsed", "materialsArrived"}) {
    for (const Value& m : snapshot.Find(key)->elements()) {
      if (strictTuvoValue(m, kMaterialKeys, {})) return base::Fail(ErrInvalid);
    }
  }
  for (const Value& q : snapshot.Find("quantities")->elements()) {
    if (strictTuvoValue(q, kQuantityKeys, kQuantityNullable)) return base::Fail(ErrInvalid);
  }
  for (const Value& p : snapshot.Find("photos")->elements()) {
    if (strictTuvoValue(p, kPhotoKeys, {})) return base::Fail(ErrInvalid);
  }
  // The journal rules see the document without its photos, which have their own rule.
  Value body = Value::Object();
  for (const base::json::Member& m : snapshot.members()) {
    if (m.key != "photos") body.Set(m.key.view(), m.value);
  }
  // An empty list stands in for the photos, so the key is still there for the checks that follow
  // while the image data is left out.
  body.Set("photos", Value::Array());
  if (ledger::DecodeValue(body, "JournalDocument") || !ledger::ValidJournal(body) ||
      !ledger::ValidJournalPhotos(*snapshot.Find("photos"))) {
    return base::Fail(ErrInvalid);
  }
  // The exact characters are kept for the content hash and for storage, and the parsed value goes
  // into the case.
  j.SnapshotBytes = std::string(SpanOf(payload, snapshot));
  j.Snapshot = snapshot;
  return j;
}

// Stores one journal and returns the case. It follows the steps of the report intake, except that
// no catalogue is involved and the batch row is written last. As there, the caller must not commit
// after an error.
base::Result<Value> Exchange::receiveTuvoJournalInTransaction(
    const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& case_id,
    const verification::Envelope& envelope, const verification::Verified& verified,
    const std::optional<base::uuid::Uuid>& actor, base::Time accepted_at) const {
  const verification::Header h = verified.Header();
  if (h.Product != "tuvo" || h.PayloadType != kDailyJournal ||
      h.TargetScope != case_id.ToString()) {
    return base::Fail(ErrForbidden);
  }
  base::Result<tuvoJournal> j = decodeTuvoJournal(verified.Payload());
  if (!j) return base::Fail(j.error());
  if (j->CaseID != case_id) return base::Fail(ErrForbidden);
  base::Result<cases::LockedCase> locked = LockIntakeCase(ctx, tx, h, case_id, actor);
  if (!locked) return base::Fail(locked.error());
  Value& c = locked->c;
  // The search runs after the case has been locked and before any insert, so a replay leaves the
  // tables as they were.
  base::Result<base::pg::Rows> earlier = tx.Query(
      ctx,
      "SELECT header,payload,signature FROM execution_tuvo_journal_batches WHERE company_id=$1 AND "
      "source_installation_id=$2 AND (message_id=$3 OR transfer_id=$4 OR batch_id=$5) LIMIT 1",
      h.CompanyID, h.InstallationID, h.MessageID, h.TransferID, j->BatchID);
  if (!earlier) return base::Fail(earlier.error());
  base::Result<Earlier> seen = CompareEarlier(*earlier, envelope);
  if (!seen) return base::Fail(seen.error());
  if (*seen == Earlier::kReplay) return c;

  // Ties the journal id to the first case it was received for. An existing row is left as it is,
  // and the next query shows whether that was this case.
  base::Result<int64_t> source = tx.Exec(
      ctx, "INSERT INTO execution_tuvo_journal_sources VALUES($1,$2,$3,$4) ON CONFLICT DO NOTHING",
      h.CompanyID, h.InstallationID, j->JournalID, case_id);
  if (!source) return base::Fail(source.error());
  base::Result<base::pg::Row> bound = tx.QueryRow(
      ctx,
      "SELECT case_id::text FROM execution_tuvo_journal_sources WHERE company_id=$1 AND "
      "source_installation_id=$2 AND source_record_id=$3",
      h.CompanyID, h.InstallationID, j->JournalID);
  if (!bound) return base::Fail(bound.error());
  if (bound->Get<std::string>(0).value_or("") != case_id.ToString()) {
    return base::Fail(ErrConflict);
  }
  // The hash covers the snapshot alone. The same snapshot sent again with another batch id and
  // creation time therefore still counts as the same content.
  const std::string hash = exchange::exchangeDigest(j->SnapshotBytes);
  const base::uuid::Uuid receiver = base::uuid::NewV4();
  base::Result<int64_t> revision = tx.Exec(
      ctx,
      "INSERT INTO execution_tuvo_journal_revisions VALUES($1,$2,$3,$4,$5,$6,$7) ON CONFLICT DO "
      "NOTHING",
      h.CompanyID, h.InstallationID, j->JournalID, j->SourceRevision, receiver, hash,
      SibBytes(j->SnapshotBytes));
  if (!revision) return base::Fail(revision.error());
  if (*revision != 0) {
    // The snapshot is moved into the case, so j->Snapshot must not be read after this. The hash
    // and the stored bytes were taken from SnapshotBytes beforehand.
    tree::MutableList(c, "dailyJournals")
        .push_back(Value::Object()
                       .Set("id", Value::String(receiver.ToString()))
                       .Set("importedAt", Value::String(ledger::Timestamp(accepted_at)))
                       .Set("importedBy", Value::String(h.ActorSubject))
                       .Set("contentHash", Value::String(hash))
                       .Set("verification", Value::String("VERIFIED_SOURCE"))
                       .Set("document", std::move(j->Snapshot))
                       .Set("source", Value::Object()
                                          .Set("companyId", Value::String(h.CompanyID))
                                          .Set("product", Value::String(h.Product))
                                          .Set("installationId", Value::String(h.InstallationID))
                                          .Set("namespace", Value::String(kJournalNamespace))
                                          .Set("recordId", Value::String(j->JournalID))
                                          .Set("revision", Value::Number(j->SourceRevision))));
    // The case is saved only when an entry was added, so a repeated revision does not raise the
    // case's own revision.
    if (base::Error err = cases::WriteCase(ctx, tx, *locked, Now())) return base::Fail(err);
  } else {
    base::Result<base::pg::Row> stored = tx.QueryRow(
        ctx,
        "SELECT content_hash FROM execution_tuvo_journal_revisions WHERE company_id=$1 AND "
        "source_installation_id=$2 AND source_record_id=$3 AND source_revision=$4",
        h.CompanyID, h.InstallationID, j->JournalID, j->SourceRevision);
    if (!stored) return base::Fail(stored.error());
    // A revision that was received before must have the same snapshot. To change a journal the
    // sender has to raise sourceRevision.
    if (stored->Get<std::string>(0).value_or("") != hash) return base::Fail(ErrConflict);
  }
  // The delivery is recorded for a new revision and for an unchanged repeat alike. A conflict has
  // returned before this point.
  base::Result<int64_t> inserted = tx.Exec(
      ctx, "INSERT INTO execution_tuvo_journal_batches VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)",
      h.CompanyID, h.InstallationID, h.MessageID, h.TransferID, j->BatchID, case_id,
      SibBytes(envelope.Header), SibBytes(envelope.Payload), SibBytes(envelope.Signature),
      base::pg::Param::Timestamptz(accepted_at.UnixMicros()));
  if (!inserted) return base::Fail(inserted.error());
  return c;
}

namespace {

// The user's signed-file import of either document: verify, store in one transaction,
// revalidate just before the commit.
template <class Intake>
base::Result<Value> ImportSigned(const Exchange& x, const base::Context& ctx,
                                 const base::uuid::Uuid& actor,
                                 const verification::Envelope& envelope,
                                 std::string_view payload_type, const Intake& intake,
                                 base::pg::Pool pool, std::shared_ptr<quoteaccess::Store> access,
                                 base::Clock clock) {
  // Only the success of this call matters, since the access data itself is not used afterwards. It
  // refuses the user before any signature work or transaction begins.
  base::Result<quoteaccess::Access> who = access->Resolve(ctx, actor);
  if (!who) return base::Fail(who.error());
  base::Result<verification::Verifier> verifier = x.tuvoVerifierFor(ctx, payload_type);
  if (!verifier) return base::Fail(ErrForbidden);
  // Verification and storage both use this one copy, so the rows hold the same bytes that were
  // verified.
  const verification::Envelope copy = envelope;
  base::Result<verification::Verified> verified = verifier->Verify(ctx, copy);
  if (!verified) return base::Fail(ErrForbidden);
  base::Result<base::pg::Tx> tx = pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The time is read once, so that the stored batch row and an imported journal entry carry the
  // same moment.
  const base::Time accepted_at = clock();
  // From here until it is reset, the verifier is linked to the open transaction. There must be no
  // return in between, or it would be left pointing at a transaction that no longer exists.
  UseTransaction(*verifier, &*tx);
  base::Result<Value> c = intake(*tx, copy, *verified, accepted_at);
  // The second check runs after the rows are written and before the commit, and is skipped when
  // the intake has already failed. Approval that has lapsed in the meantime thus still stops the
  // import.
  const bool revalidated = c && !verified->Revalidate(ctx);
  UseTransaction(*verifier, nullptr);
  // The intake's own error goes first, so that a conflict or an invalid file is not reported as
  // forbidden.
  if (!c) return c;
  if (!revalidated) return base::Fail(ErrForbidden);
  // This is the only commit. The returns above leave the transaction uncommitted, and with it all
  // inserts and the change to the case.
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return c;
}

}  // namespace

// Runs the report intake for a signed-in user. Passing the actor on makes LockIntakeCase check
// that the user is active and may manage the case.
base::Result<Value> Exchange::ReceiveTuvoReports(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor,
                                                 const base::uuid::Uuid& case_id,
                                                 const verification::Envelope& envelope) const {
  return ImportSigned(
      *this, ctx, actor, envelope, kFieldReports,
      [&](base::pg::Tx& tx, const verification::Envelope& e, const verification::Verified& v,
          base::Time at) {
        return receiveTuvoReportsInTransaction(ctx, tx, case_id, e, v, actor, at);
      },
      store_.pool(), store_.access(), store_.clock());
}

// Does the same for a daily journal. The payload type given here selects the verifier, and the
// intake checks the header for that type again.
base::Result<Value> Exchange::ReceiveTuvoJournal(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor,
                                                 const base::uuid::Uuid& case_id,
                                                 const verification::Envelope& envelope) const {
  return ImportSigned(
      *this, ctx, actor, envelope, kDailyJournal,
      [&](base::pg::Tx& tx, const verification::Envelope& e, const verification::Verified& v,
          base::Time at) {
        return receiveTuvoJournalInTransaction(ctx, tx, case_id, e, v, actor, at);
      },
      store_.pool(), store_.access(), store_.clock());
}

}  // namespace executionbilling::sibling
