/*
 * Exchanges billing case data with a field reporting product as JSON values. Outgoing, a case's
 * lines and stages are turned into a work package for one assignment or a catalog of the whole
 * case. Incoming, a batch of field records is checked, hashed and stored in the case as reports,
 * together with an import entry that holds a result per record. That entry makes a resent batch
 * harmless and is what the results reply is later built from. Import runs its refusing checks
 * before it changes the case, and confirming a stored report depends on the record copy and digest
 * that import saved with it.
 */
#include "internal/executionbilling/ledger/field_exchange.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/encoding/byte_view.h"
#include "base/encoding/hex.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/pricing.h"
#include "internal/executionbilling/ledger/tree.h"

namespace executionbilling::ledger {

std::string EncodeRecord(const base::json::Value& v, std::string_view record);
// Digests are taken over the form this gives a value. Import and ConfirmManualReportSource both go
// through it before hashing, because a digest taken over a differently filled form would not match
// the stored contentHash.
void CompleteRecord(base::json::Value& v, std::string_view record);
bool RecordComplete(const base::json::Value& v, std::string_view record);

using base::json::Value;

namespace {

// Part of the report keys and the sender key, and stored with new reports as sourceNamespace. Keys
// built with another value would differ from those of the reports a case already holds, so
// repeated revisions would not be recognised.
constexpr std::string_view kManualNamespace = "manual.field-report";
constexpr std::string_view kAcceptedMessage = "Received; manual provenance confirmation required.";
// Limit for one evidence file after Base64 decoding, not for its encoded text.
constexpr size_t kMaxEvidenceBytes = 2'097'152;

// Accepts the spellings that ParseAnyForm takes, but refuses the nil UUID. Code that compares ids
// for uniqueness must therefore bring them to one spelling with CanonicalIDText first.
bool ExchangeUUID(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(text);
  return id && !id->IsNil();
}
// Gives one spelling to the different forms of a UUID. Text that does not parse comes back as it
// is, so this is no validity check and callers pair it with ExchangeUUID.
std::string CanonicalIDText(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(text);
  return id ? id->ToString() : std::string(text);
}
bool IsTimestamp(std::string_view text) { return base::timeutil::ParseRfc3339(text).has_value(); }
// An integer member or null; absent reads as null.
bool OptionalInt(const Value& o, std::string_view key, int64_t& out, bool& present) {
  // The result says whether the member is acceptable, while present says whether it is there. When
  // it is missing the result is true and out keeps the caller's value, so callers must look at
  // present before using out.
  const Value* v = tree::Get(o, key);
  present = v != nullptr;
  if (v == nullptr) return true;
  if (!v->is_number() || !v->Int64()) return false;
  out = *v->Int64();
  return true;
}
bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::ranges::find(set, s) != set.end();
}

// Identifies the sender of a batch by filling a report key with an empty record id. Two batches
// have the same sender when organization, product and installation agree.
std::string SenderKey(const Value& source) {
  return ReportKey(tree::Text(source, "organizationId"), tree::Text(source, "product"),
                   tree::Text(source, "installationId"), kManualNamespace, "");
}

// Accepts an empty list and at most 20 entries. Entries are checked in order and the first bad one
// refuses the whole list.
bool ValidEvidence(std::span<const Value> evidence) {
  if (evidence.size() > 20) return false;
  std::vector<std::string> ids;
  for (const Value& e : evidence) {
    // Ids are compared in canonical spelling, so one UUID written in two forms counts as a
    // duplicate.
    const std::string id = CanonicalIDText(tree::Text(e, "id"));
    if (!ExchangeUUID(tree::Text(e, "id")) || std::ranges::find(ids, id) != ids.end()) return false;
    ids.push_back(id);
    if (!NonBlank(tree::Text(e, "name")) || !NonBlank(tree::Text(e, "mimeType"))) return false;
    const std::string_view content = tree::Text(e, "contentBase64");
    // Checks the encoded length first, so that oversized content is refused without being decoded.
    // Base64 writes 4 characters for every 3 bytes, rounded up: (2097152 + 2) / 3 is 699051, times
    // 4 gives 2796204 characters.
    if (content.size() > (kMaxEvidenceBytes + 2) / 3 * 4) return false;
    base::Result<std::vector<uint8_t>> bytes = base::encoding::Base64Decode(content);
    // The length check above works in whole groups of three bytes, so text that passes it can
    // still decode to 2097153 bytes. The decoded size has to be checked as well.
    if (!bytes || bytes->size() > kMaxEvidenceBytes) return false;
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The digest is taken over the decoded bytes, not over the Base64 text, and must match the
    // declared text exactly.
    if (tree::Text(e, "sha256") != HashBytes(raw)) return false;
  }
  return true;
}

// The line's reference price from the case's source quote: the first node of that id, depth
// first, whose price object (its row override when that is an object, else its base price)
// names an original unit price.
const Value* FindPriceNode(std::span<const Value> nodes, std::string_view line_id,
                           const Value*& price) {
  for (const Value& node : nodes) {
    if (tree::Text(node, "id") == line_id) {
      // An override object replaces the base price completely. If it lacks originalUnitPrice, the
      // base price is not tried for this node.
      const Value* override_price = tree::Get(node, "manualRowOverride");
      const Value* p = override_price != nullptr && override_price->is_object()
                           ? override_price
                           : tree::Get(node, "basePriceSnapshot");
      // A node with the right id but no usable price does not end the search; it goes on into the
      // node's children and then its later siblings. price is set only together with a non-null
      // result, so callers test the result before reading it.
      if (p != nullptr && p->is_object() && p->Find("originalUnitPrice") != nullptr) {
        price = p;
        return &node;
      }
    }
    if (const Value* found = FindPriceNode(tree::List(node, "children"), line_id, price)) {
      return found;
    }
  }
  return nullptr;
}

// Appends an item for each requested line, in the order of line_ids, and then the case's stages to
// the two arrays the caller passes in. The first unusable line ends the work with ErrInvalid and
// may leave items partly filled, so callers must drop both arrays on error.
base::Error BuildItems(const Value& c, std::span<const std::string> line_ids, bool prices,
                       Value& items, Value& stages) {
  const std::span<const Value> lines = tree::List(c, "lines");
  const Value* doc = tree::Get(c, "sourceDocument");
  for (const std::string& id : line_ids) {
    const Value* line = nullptr;
    for (const Value& l : lines) {
      if (tree::Text(l, "id") == id) {
        line = &l;
        break;
      }
    }
    // An id without a line in the case refuses the whole package instead of being skipped, so a
    // package that is returned has an item for every requested id.
    if (line == nullptr || !ExchangeUUID(id) || !NonBlank(tree::Text(*line, "name")) ||
        !NonBlank(tree::Text(*line, "unit")) || !Quantity(tree::Text(*line, "contractQuantity"))) {
      return ErrInvalid;
    }
    std::string_view category = tree::Text(*line, "category");
    std::string_view purpose = tree::Text(*line, "reportingPurpose");
    // An empty category or purpose gets a default before the check below. Other values outside the
    // two lists are refused, not replaced.
    if (category.empty()) category = "WORK";
    if (purpose.empty()) purpose = "COMPLETION";
    if (!OneOf(category, {"WORK", "LABOR", "EQUIPMENT", "MATERIAL", "OTHER"}) ||
        !OneOf(purpose, {"COMPLETION", "INPUT"})) {
      return ErrInvalid;
    }
    const std::string_view source_line = tree::Text(*line, "sourceLineId");
    Value item = Value::Object()
                     .Set("active", Value::Bool(true))
                     .Set("category", Value::String(category))
                     .Set("id", Value::String(id))
                     .Set("name", Value::String(tree::Text(*line, "name")))
                     .Set("plannedQuantity", Value::String(tree::Text(*line, "contractQuantity")));
    // A line without a priced node simply has no referencePrice member. Only a price that is found
    // but malformed is an error, and nothing is looked up when the caller asks for no prices.
    if (prices && doc != nullptr && doc->is_object()) {
      const Value* price = nullptr;
      // Nodes of the source quote are matched by the line's own id, not by its sourceLineId.
      if (FindPriceNode(tree::List(*doc, "nodes"), id, price) != nullptr) {
        // A price the format cannot carry refuses the package rather than leaving it out.
        const Value* unit_price = price->Find("originalUnitPrice");
        const Value* basis = price->Find("originalTaxBasis");
        if (!unit_price->is_string() || !Quantity(unit_price->string_value()) || basis == nullptr ||
            !basis->is_string() ||
            !OneOf(basis->string_value(), {"TAX_EXCLUSIVE", "TAX_INCLUSIVE"})) {
          return ErrInvalid;
        }
        item.Set("referencePrice", Value::Object()
                                       .Set("currency", Value::String("TWD"))
                                       .Set("priceBasis", *basis)
                                       .Set("unitPrice", *unit_price));
      }
    }
    // A revision below 1 is raised to 1, because ValidFieldRecord refuses a record for an item
    // whose itemRevision is below 1. A line with revision 0 is thus sent as revision 1.
    item.Set("reportingPurpose", Value::String(purpose))
        .Set("revision", Value::Number(std::max<int64_t>(tree::Integer(*line, "revision"), 1)))
        .Set("sourceLineId", source_line.empty() ? Value() : Value::String(source_line))
        // Execution lines carry no size or grade, so the member is always empty.
        .Set(kItemParticularsMember, Value::String(""))
        .Set("unit", Value::String(tree::Text(*line, "unit")));
    items.Push(std::move(item));
  }
  // Stages are all written, even when the filter below leaves one with no conditions, so the
  // receiver still sees the complete sequence.
  for (const Value& stage : tree::List(c, "stages")) {
    Value conditions = Value::Array();
    for (const Value& cond : tree::List(stage, "conditions")) {
      const std::string_view line_id = tree::Text(cond, "lineId");
      // Conditions on lines outside the package are left out, while those tied to no line stay.
      // For a package with line A, conditions on A, on B and on no line come out as the first and
      // the last.
      if (!line_id.empty() && std::ranges::find(line_ids, line_id) == line_ids.end()) continue;
      const std::string_view kind = tree::Text(cond, "kind");
      Value out = Value::Object();
      if (!tree::Text(cond, "dueOn").empty())
        out.Set("dueDate", Value::String(tree::Text(cond, "dueOn")));
      out.Set("id", Value::String(tree::Text(cond, "id")));
      if (!line_id.empty()) out.Set("itemId", Value::String(line_id));
      // QUANTITY and MILESTONE are both sent as COMPLETION; other kinds pass through unchanged.
      out.Set("kind",
              Value::String(kind == "QUANTITY" || kind == "MILESTONE" ? "COMPLETION" : kind));
      out.Set("label", Value::String(tree::Text(cond, "label")));
      // Quantity and unit are meaningful only for a condition tied to a line. The unit comes from
      // the case line, as the condition's own members are not consulted for it.
      if (!line_id.empty()) {
        out.Set("requiredQuantity", Value::String(tree::Text(cond, "quantity")));
        std::string_view unit;
        for (const Value& l : lines) {
          if (tree::Text(l, "id") == line_id) unit = tree::Text(l, "unit");
        }
        out.Set("unit", Value::String(unit));
      }
      conditions.Push(std::move(out));
    }
    stages.Push(Value::Object()
                    .Set("conditions", std::move(conditions))
                    .Set("id", Value::String(tree::Text(stage, "id")))
                    .Set("name", Value::String(tree::Text(stage, "name"))));
  }
  return {};
}

Value CaseHeader(const Value& c) {
  // Empty source ids are written as null, so the receiver does not have to treat empty text as an
  // id.
  auto nullable = [&](std::string_view key) {
    const std::string_view v = tree::Text(c, key);
    return v.empty() ? Value() : Value::String(v);
  };
  return Value::Object()
      .Set("id", Value::String(tree::Text(c, "id")))
      .Set("name", Value::String(tree::Text(c, "name")))
      .Set("revision", Value::Number(tree::Integer(c, "revision")))
      .Set("sourceQuoteCaseId", nullable("sourceCaseId"))
      .Set("sourceQuoteVersionId", nullable("sourceVersionId"));
}

// Covers name and revision only. The case id is not part of this check; WorkCatalog tests it
// separately.
bool CaseHeaderValid(const Value& c) {
  return NonBlank(tree::Text(c, "name")) && tree::Integer(c, "revision") >= 1;
}

}  // namespace

// Checks one record by itself, without looking at the case. Import uses it on incoming records and
// ConfirmManualReportSource uses it again on the stored copy, so a tightened rule here also
// applies to reports that are already held.
bool ValidFieldRecord(const Value& r) {
  if (!r.is_object() || !ExchangeUUID(tree::Text(r, "id")) || tree::Integer(r, "revision") < 1) {
    return false;
  }
  int64_t item_revision = 0;
  bool has_item_revision = false;
  // A wrongly typed itemRevision is refused even without an itemId. This lets later callers ignore
  // the result of OptionalInt for the same member.
  if (!OptionalInt(r, "itemRevision", item_revision, has_item_revision)) return false;
  // A record for an item must name the item revision it was written against. A record without
  // itemId, such as a general note, may leave both out.
  if (tree::Get(r, "itemId") != nullptr) {
    if (!ExchangeUUID(tree::Text(r, "itemId")) || !has_item_revision || item_revision < 1) {
      return false;
    }
  }
  // The text limits count bytes, not characters. In UTF-8 a note of characters that take 3 bytes
  // each reaches 20000 bytes after 6666 of them.
  if (!Subject(tree::Text(r, "authorSubject")) || !IsDate(tree::Text(r, "recordDate")) ||
      !IsTimestamp(tree::Text(r, "recordedAt")) || tree::Text(r, "location").size() > kMaxText ||
      !OneOf(tree::Text(r, "purpose"), {"COMPLETION", "INPUT", "NOTE"}) ||
      tree::Text(r, "note").size() > 20'000) {
    return false;
  }
  // Quantity and progress are optional, but a value that is present has to be well formed.
  if (tree::Get(r, "quantity") != nullptr && !Quantity(tree::Text(r, "quantity"))) return false;
  if (tree::Get(r, "progressStatus") != nullptr &&
      !OneOf(tree::Text(r, "progressStatus"), {"NOT_STARTED", "IN_PROGRESS", "COMPLETED",
                                               "READY_FOR_DELIVERY", "DELIVERED", "REWORK"})) {
    return false;
  }
  return ValidEvidence(tree::List(r, "evidence"));
}

namespace {

// Both digests in one pass: each record's canonical text is written once and, while it is still
// in cache, hashed on its own and fed to the digest of the whole batch, which takes it between the
// two halves of the batch's canonical text without its records. A quote inside a string is always
// escaped, so "records":[] occurs in that text only as the member.
struct BatchDigests {
  std::string batch;
  std::vector<std::string> records;
};

BatchDigests DigestBatch(const Value& batch, std::span<const Value> records) {
  // The shell is the batch with an empty records array. Its canonical text supplies everything
  // around the records, so the records need not be written a second time for the batch digest.
  Value shell = Value::Object();
  for (const base::json::Member& m : batch.members()) {
    if (m.key != "records") shell.Set(m.key.view(), m.value);
  }
  shell.Set("records", Value::Array());
  const std::string text = base::json::Canonical(shell);
  constexpr std::string_view kMember = "\"records\":[";
  // The search text includes the closing bracket, but split falls just after the opening one. For
  // {"a":1,"records":[]} the halves are {"a":1,"records":[ and ]}, and the records go between
  // them.
  const size_t split = text.find(std::string(kMember) + "]") + kMember.size();
  const std::string_view whole(text);
  base::crypto::Sha256Hasher hasher;
  hasher.Update(base::encoding::ByteView(whole.substr(0, split)));
  BatchDigests out;
  out.records.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // The commas must be added by hand, since the records are written one at a time. Without them
    // the digest would not be that of the batch's canonical text.
    if (i > 0) hasher.Update(base::encoding::ByteView(std::string_view(",")));
    const std::string record = base::json::Canonical(records[i]);
    hasher.Update(base::encoding::ByteView(record));
    // Stored later as the report's contentHash. IndexRecords compares it to recognise a repeated
    // revision, and ConfirmManualReportSource recomputes it from the stored record.
    out.records.push_back(HashBytes(record));
  }
  hasher.Update(base::encoding::ByteView(whole.substr(split)));
  out.batch = base::encoding::HexEncode(hasher.Finish());
  return out;
}

}  // namespace

// Takes the batch as bytes and hands the decoded value to ImportDecodedReports. The size is
// checked before decoding, so an oversized batch is never parsed, and a decoding failure is
// reported as ErrInvalid with the case unchanged.
base::Error ImportReports(Value& c, std::string_view bytes) {
  if (bytes.size() > kMaxFieldBatchBytes) return ErrInvalid;
  base::Result<Value> decoded = Decode(bytes, "FieldBatch");
  if (!decoded || !decoded->is_object()) return ErrInvalid;
  return ImportDecodedReports(c, *decoded);
}

namespace {

// The batch's own members and its source, before anything of the case is looked at.
base::Error CheckBatchHeader(const Value& batch, const Value& source,
                             std::span<const Value> records) {
  // A batch must carry between 1 and 500 records, so an empty one is an error and not an import
  // without effect.
  if (tree::Text(batch, "format") != kFieldExchangeFormat ||
      tree::Text(batch, "kind") != "FIELD_REPORTS" || !ExchangeUUID(tree::Text(batch, "batchId")) ||
      !IsTimestamp(tree::Text(batch, "createdAt")) ||
      tree::Text(source, "product") != "tuvokestrand" ||
      !Subject(tree::Text(source, "actorSubject")) || records.empty() || records.size() > 500) {
    return ErrInvalid;
  }
  // Both ids may be missing, and then enter the sender and report keys as empty text. If present
  // they must be real UUIDs.
  for (std::string_view key : {"installationId", "organizationId"}) {
    if (tree::Get(source, key) != nullptr && !ExchangeUUID(tree::Text(source, key))) {
      return ErrInvalid;
    }
  }
  return {};
}

// An earlier import of the same batch from the same sender: nothing to do when it had the same
// content, ErrOperation when not; nullopt when there is none.
std::optional<base::Error> EarlierImport(const Value& c, const Value& batch, const Value& source,
                                         const std::string& digest) {
  const Value empty_source = Value::Object();
  const std::string sender = SenderKey(source);
  for (const Value& imp : tree::List(c, "imports")) {
    const Value* s = tree::Get(imp, "source");
    // The batch id alone is not enough, because two senders may use the same one. Both the id and
    // the sender key must agree.
    if (tree::Text(imp, "batchId") != tree::Text(batch, "batchId") ||
        SenderKey(s != nullptr ? *s : empty_source) != sender) {
      continue;
    }
    // The returned optional has a value in both cases. An empty error inside it means the batch is
    // already imported, which the caller must pass on as success.
    return tree::Text(imp, "contentHash") == digest ? base::Error() : ErrOperation;
  }
  return std::nullopt;
}

// One batch as it is imported: its records with their source keys and digests, and the report of
// the case that each record repeats unchanged.
struct BatchImport {
  const Value& batch;
  const Value& source;
  std::span<const Value> records;
  BatchDigests digests;
  std::string company, installation, product;
  std::vector<std::string> keys = {};
  std::vector<std::string> repeated = {};  // the first report of the same key and revision, or ""
};

// Every record valid and its id unique in the batch; a record revision the case already holds
// must hold the same content (ErrOperation otherwise).
base::Error IndexRecords(const Value& c, BatchImport& in) {
  const BillingIndex index(c);
  std::unordered_map<std::string, std::vector<const Value*>> held;  // key + revision → reports
  auto held_key = [](const std::string& key, int64_t revision) {
    return key + "#" + std::to_string(revision);
  };
  for (const Value& r : tree::List(c, "reports")) {
    // The revision is part of the lookup key, so only the same revision counts as a repeat. If the
    // case holds revision 1 and the batch brings revision 2, nothing is found and the record
    // becomes a new report.
    held[held_key(index.Key(r), tree::Integer(r, "revision"))].push_back(&r);
  }
  std::unordered_set<std::string> seen;
  in.keys.reserve(in.records.size());
  in.repeated.reserve(in.records.size());
  for (size_t i = 0; i < in.records.size(); ++i) {
    const Value& r = in.records[i];
    // Inserting the canonical id refuses a second record with the same UUID, even in another
    // spelling. One batch therefore cannot carry two revisions of one record.
    if (!ValidFieldRecord(r) || !seen.insert(CanonicalIDText(tree::Text(r, "id"))).second) {
      return ErrInvalid;
    }
    in.keys.push_back(
        ReportKey(in.company, in.product, in.installation, kManualNamespace, tree::Text(r, "id")));
    in.repeated.emplace_back();
    auto it = held.find(held_key(in.keys.back(), tree::Integer(r, "revision")));
    if (it == held.end()) continue;
    for (const Value* report : it->second) {
      // Content for a given revision is fixed once stored. A changed record has to come with
      // another revision, otherwise the whole batch is refused.
      if (tree::Text(*report, "contentHash") != in.digests.records[i]) return ErrOperation;
    }
    // Keeps the id as a string of its own. The pointers in held lead into the case's reports and
    // are not used once ApplyBatch starts adding to that list.
    if (!it->second.empty()) in.repeated.back() = tree::Text(*it->second.front(), "id");
  }
  return {};
}

// Whether a record of a batch bound to the case stays inside its assignment: the assignment is
// there, not revoked and of the batch's revision, it lists the record's line and subject, and the
// line takes the record's unit and item revision.
bool InAssignmentScope(const Value& c, const Value* assignment,
                       std::optional<int64_t> assignment_revision, const Value& r) {
  const std::string_view line_id = tree::Text(r, "itemId");
  const Value* line = nullptr;
  for (const Value& l : tree::List(c, "lines")) {
    // A record without itemId leaves line null and so is out of scope, even when the assignment
    // itself is in order.
    if (!line_id.empty() && tree::Text(l, "id") == line_id) line = &l;
  }
  const Value* revoked = assignment != nullptr ? tree::Get(*assignment, "revoked") : nullptr;
  int64_t item_revision = 0;
  bool has_item_revision = false;
  // The result can be ignored because IndexRecords has already put the record through
  // ValidFieldRecord.
  OptionalInt(r, "itemRevision", item_revision, has_item_revision);
  const std::span<const Value> assigned =
      assignment != nullptr ? tree::List(*assignment, "lineIds") : std::span<const Value>();
  // The null test on assignment must stay first, since the later terms dereference it. The unit is
  // compared only when the record has a quantity, so a note or progress entry without one passes
  // whatever its unit says.
  return assignment != nullptr &&
         !(revoked != nullptr && revoked->is_bool() && revoked->bool_value()) &&
         assignment_revision && *assignment_revision == tree::Integer(*assignment, "revision") &&
         std::ranges::any_of(
             assigned,
             [&](const Value& id) { return id.is_string() && id.string_value() == line_id; }) &&
         tree::Text(*assignment, "subject") == tree::Text(r, "authorSubject") && line != nullptr &&
         (tree::Get(r, "quantity") == nullptr ||
          tree::Text(*line, "unit") == tree::Text(r, "unit")) &&
         AcceptsItemRevision(
             c, line_id, has_item_revision ? std::optional<int64_t>(item_revision) : std::nullopt);
}

// The new report of record i, under the receiver id given to it.
Value NewFieldReport(const BatchImport& in, size_t i, const std::string& receiver,
                     std::string_view assignment_id) {
  const Value& r = in.records[i];
  // Copies the record's members into the names the case uses and keeps the complete record under
  // source. ConfirmManualReportSource later compares the two, so a member that is added or renamed
  // here has to be matched there.
  Value report = Value::Object()
                     .Set("id", Value::String(receiver))
                     .Set("sourceRecordId", Value::String(tree::Text(r, "id")))
                     .Set("revision", Value::Number(tree::Integer(r, "revision")))
                     .Set("assignmentId", Value::String(assignment_id))
                     .Set("lineId", Value::String(tree::Text(r, "itemId")))
                     .Set("claimedSubject", Value::String(tree::Text(r, "authorSubject")))
                     .Set("quantity", Value::String(tree::Text(r, "quantity")))
                     .Set("unit", Value::String(tree::Text(r, "unit")))
                     .Set("occurredAt", Value::String(tree::Text(r, "recordedAt")))
                     .Set("recordDate", Value::String(tree::Text(r, "recordDate")))
                     .Set("progress", Value::String(tree::Text(r, "progressStatus")))
                     .Set("note", Value::String(tree::Text(r, "note")))
                     .Set("purpose", Value::String(tree::Text(r, "purpose")))
                     .Set("contentHash", Value::String(in.digests.records[i]))
                     .Set("source", r)
                     .Set("verification", Value::String("UNVERIFIED"))
                     .Set("sourceProduct", Value::String(in.product))
                     .Set("sourceNamespace", Value::String(kManualNamespace))
                     .Set("sourceCompanyId", Value::String(in.company))
                     .Set("sourceInstallationId", Value::String(in.installation));
  // Set only when the record has it. ConfirmManualReportSource reads 0 as not recorded and fills
  // the member in from the source.
  if (const Value* item_revision = tree::Get(r, "itemRevision")) {
    report.Set("sourceItemRevision", *item_revision);
  }
  return report;
}

// Conditions that cited an older revision of a record that now has a newer one (stored: the key
// and revision of each new report) are no longer confirmed.
void UnconfirmStaleConditions(Value& c,
                              const std::vector<std::pair<std::string, int64_t>>& stored) {
  // The index has to be built after the new reports were added, so that it describes the case as
  // it now stands.
  const BillingIndex after(c);
  for (Value& stage : tree::MutableList(c, "stages")) {
    for (Value& cond : tree::MutableList(stage, "conditions")) {
      bool stale = false;
      for (const Value& id : tree::List(cond, "reportIds")) {
        const Value* cited = after.Report(id.is_string() ? id.string_value() : "");
        if (cited == nullptr) continue;
        for (const auto& [key, revision] : stored) {
          // Only a strictly older citation goes stale. With revision 2 just stored, a condition
          // citing revision 1 of that key is reset; one citing revision 2 or 3 is left alone.
          if (after.Key(*cited) == key && tree::Integer(*cited, "revision") < revision)
            stale = true;
        }
      }
      if (stale) {
        cond.Set("confirmed", Value::Bool(false));
        cond.Set("reason", Value::String("Source revision changed; review required."));
      }
    }
  }
}

// Applies the checked batch: a result per record (rejected outside the assignment, unchanged for a
// repeated revision, otherwise accepted as a new report), then the import entry.
void ApplyBatch(Value& c, const BatchImport& in, const std::vector<bool>& rejected) {
  // The case changes from here on and nothing below returns an error. The caller must have
  // finished every refusing check, and rejected must have an entry for each record.
  const std::string_view assignment_id = tree::Text(in.batch, "assignmentId");
  Value results = Value::Array();
  std::vector<std::pair<std::string, int64_t>> stored;  // key and revision of each new report
  for (size_t i = 0; i < in.records.size(); ++i) {
    const Value& r = in.records[i];
    Value result = Value::Object()
                       .Set("recordId", Value::String(tree::Text(r, "id")))
                       .Set("revision", Value::Number(tree::Integer(r, "revision")));
    // Tested before repetition, so a record outside the assignment is rejected even if the case
    // already holds that revision. A rejected record adds no report but still gets a result, which
    // keeps the results in step with the records.
    if (rejected[i]) {
      results.Push(
          std::move(result)
              .Set("outcome", Value::String("REJECTED"))
              .Set("receiverRecordId", Value())
              .Set("reasonCode", Value::String("ASSIGNMENT_SCOPE_MISMATCH"))
              .Set("message", Value::String("Assignment, item or unit requires correction.")));
      continue;
    }
    std::string receiver = in.repeated[i];
    // A record repeated within this batch under another id cannot occur: ids are unique, and
    // so are the keys built from them.
    const bool unchanged = !receiver.empty();
    if (!unchanged) {
      receiver = base::uuid::NewV4().ToString();
      tree::MutableList(c, "reports").push_back(NewFieldReport(in, i, receiver, assignment_id));
      // Only new reports are noted, so a batch of nothing but repeats or rejections leaves the
      // conditions untouched.
      stored.emplace_back(in.keys[i], tree::Integer(r, "revision"));
    }
    results.Push(std::move(result)
                     .Set("outcome", Value::String(unchanged ? "UNCHANGED" : "ACCEPTED"))
                     .Set("receiverRecordId", Value::String(receiver))
                     .Set("reasonCode", Value())
                     .Set("message", Value::String(kAcceptedMessage)));
  }
  if (!stored.empty()) UnconfirmStaleConditions(c, stored);
  const Value* assignment_member = tree::Get(in.batch, "assignmentId");
  // The entry is written even if all records were rejected. Sending the same batch again then ends
  // in EarlierImport, so corrected records, or a new try after the assignment was changed, need a
  // new batch id.
  tree::MutableList(c, "imports")
      .push_back(
          Value::Object()
              .Set("batchId", Value::String(tree::Text(in.batch, "batchId")))
              .Set("contentHash", Value::String(in.digests.batch))
              .Set("results", std::move(results))
              .Set("assignmentId", assignment_member != nullptr ? *assignment_member : Value())
              .Set("source", in.source)
              .Set("createdAt", Value::String(tree::Text(in.batch, "createdAt"))));
}

}  // namespace

// Checks run from the batch outwards: its form and header, the case it names, an earlier import,
// its records, and last the assignment. Errors refuse the batch as a whole and leave the case
// unchanged, whereas a record outside the assignment only gets a REJECTED result.
base::Error ImportDecodedReports(Value& c, const Value& decoded) {
  if (DecodeValue(decoded, "FieldBatch") || !decoded.is_object()) return ErrInvalid;
  // The digests are taken over the declared form; a batch that already has it (as the field
  // product writes them) is not copied.
  std::optional<Value> completed;
  if (!RecordComplete(decoded, "FieldBatch")) {
    completed = decoded;
    CompleteRecord(*completed, "FieldBatch");
  }
  const Value& batch = completed ? *completed : decoded;
  const Value* source_member = tree::Get(batch, "source");
  const Value empty_source = Value::Object();
  const Value& source = source_member != nullptr ? *source_member : empty_source;
  const std::span<const Value> records = tree::List(batch, "records");
  if (base::Error err = CheckBatchHeader(batch, source, records)) return err;
  // A batch that names no case is unbound: its records are not held against an assignment, so none
  // of them is rejected. One that names a case must name this one.
  const bool bound = tree::Get(batch, "caseId") != nullptr;
  if (bound && tree::Text(batch, "caseId") != tree::Text(c, "id")) return ErrForbidden;
  BatchImport in{.batch = batch,
                 .source = source,
                 .records = records,
                 .digests = DigestBatch(batch, records),
                 .company = std::string(tree::Text(source, "organizationId")),
                 .installation = std::string(tree::Text(source, "installationId")),
                 .product = std::string(tree::Text(source, "product"))};
  // This tests whether an earlier import exists, not whether it failed. It comes before the record
  // and assignment checks, so a resent batch gets the same answer even if the assignment was
  // revoked in the meantime.
  if (std::optional<base::Error> earlier = EarlierImport(c, batch, source, in.digests.batch)) {
    return *earlier;
  }

  // Every check that can refuse runs before the first change.
  if (base::Error err = IndexRecords(c, in)) return err;
  const std::string_view assignment_id = tree::Text(batch, "assignmentId");
  const Value* assignment = nullptr;
  for (const Value& a : tree::List(c, "assignments")) {
    if (!assignment_id.empty() && tree::Text(a, "id") == assignment_id) {
      assignment = &a;
      break;
    }
  }
  int64_t assignment_revision = 0;
  bool has_assignment_revision = false;
  // A wrongly typed revision refuses the batch even when it is unbound and the value would not be
  // used.
  if (!OptionalInt(batch, "assignmentRevision", assignment_revision, has_assignment_revision)) {
    return ErrInvalid;
  }
  std::vector<bool> rejected(records.size(), false);
  if (bound) {
    const std::optional<int64_t> revision =
        has_assignment_revision ? std::optional<int64_t>(assignment_revision) : std::nullopt;
    // With a missing assignment or no assignmentRevision, every record of a bound batch ends up
    // rejected; the batch itself is still imported.
    for (size_t i = 0; i < records.size(); ++i) {
      rejected[i] = !InAssignmentScope(c, assignment, revision, records[i]);
    }
  }
  ApplyBatch(c, in, rejected);
  return {};
}

// Verifies that a stored report still says what its source record said and still fits the case,
// then fills in the record date and item revision. The report is changed only after all checks
// have passed, and its verification member is left as it was.
base::Error ConfirmManualReportSource(const Value& c, Value& report) {
  const Value* source = tree::Get(report, "source");
  // Hashes a completed copy, as import hashed the completed batch. This detects a source record
  // that was altered after import, while the comparisons below detect altered copies of its
  // members.
  if (source == nullptr || DecodeValue(*source, "FieldRecord") || !ValidFieldRecord(*source) ||
      [&] {
        Value complete = *source;
        CompleteRecord(complete, "FieldRecord");
        return Hash(complete);
      }() != tree::Text(report, "contentHash")) {
    return ErrInvalid;
  }
  const Value& r = *source;
  int64_t item_revision = 0;
  bool has_item_revision = false;
  OptionalInt(r, "itemRevision", item_revision, has_item_revision);
  // ValidFieldRecord lets a record omit the item, but a report can only be confirmed against a
  // line and a known revision of it.
  if (tree::Get(r, "itemId") == nullptr || !has_item_revision) return ErrInvalid;
  // An item revision of 0 and an empty record date both count as not recorded and are accepted;
  // they are filled in at the end. Values that are present must agree with the source.
  const int64_t own_item_revision = tree::Integer(report, "sourceItemRevision");
  if (tree::Text(report, "sourceRecordId") != tree::Text(r, "id") ||
      tree::Integer(report, "revision") != tree::Integer(r, "revision") ||
      tree::Text(report, "claimedSubject") != tree::Text(r, "authorSubject") ||
      tree::Text(report, "lineId") != tree::Text(r, "itemId") ||
      tree::Text(report, "quantity") != tree::Text(r, "quantity") ||
      tree::Text(report, "unit") != tree::Text(r, "unit") ||
      tree::Text(report, "occurredAt") != tree::Text(r, "recordedAt") ||
      tree::Text(report, "purpose") != tree::Text(r, "purpose") ||
      tree::Text(report, "note") != tree::Text(r, "note") ||
      tree::Text(report, "progress") != tree::Text(r, "progressStatus") ||
      (!tree::Text(report, "recordDate").empty() &&
       tree::Text(report, "recordDate") != tree::Text(r, "recordDate")) ||
      (own_item_revision != 0 && own_item_revision != item_revision)) {
    return ErrInvalid;
  }
  const Value* line = nullptr;
  for (const Value& l : tree::List(c, "lines")) {
    if (tree::Text(l, "id") == tree::Text(report, "lineId")) line = &l;
  }
  const std::string_view unit = tree::Text(report, "unit");
  // Stricter than the import check: the unit must be given and match the line's even if the report
  // has no quantity.
  if (line == nullptr || !NonBlank(unit) || unit != tree::Text(*line, "unit") ||
      !AcceptsItemRevision(c, tree::Text(report, "lineId"), item_revision)) {
    return ErrInvalid;
  }
  // r refers to the record inside the report itself, so its date is copied before Set changes that
  // report. item_revision is already a separate value for the same reason.
  const std::string record_date(tree::Text(r, "recordDate"));
  report.Set("recordDate", Value::String(record_date));
  report.Set("sourceItemRevision", Value::Number(item_revision));
  return {};
}

// Builds the package for one assignee: only the assigned lines, and prices only with permission.
// The batch id is new on each call, so two packages of an unchanged case still differ.
base::Result<Value> WorkPackage(const Value& c, std::string_view assignment_id, const Value& source,
                                base::Time now) {
  if (!CaseHeaderValid(c)) return base::Fail(ErrInvalid);
  const Value* assignment = nullptr;
  for (const Value& a : tree::List(c, "assignments")) {
    if (tree::Text(a, "id") == assignment_id) {
      assignment = &a;
      break;
    }
  }
  const Value* revoked = assignment != nullptr ? tree::Get(*assignment, "revoked") : nullptr;
  // A revoked assignment gives the same error as an unknown one, so the caller cannot tell them
  // apart.
  if (assignment == nullptr ||
      (revoked != nullptr && revoked->is_bool() && revoked->bool_value())) {
    return base::Fail(ErrNotFound);
  }
  std::vector<std::string> line_ids;
  for (const Value& id : tree::List(*assignment, "lineIds")) {
    // An entry that is not a string is kept as empty text instead of being dropped, so BuildItems
    // refuses it rather than the package going out one line short.
    line_ids.emplace_back(id.is_string() ? id.string_value() : "");
  }
  if (line_ids.empty() || line_ids.size() > 500 || !Subject(tree::Text(*assignment, "subject")) ||
      !NonBlank(tree::Text(*assignment, "displayName"))) {
    return base::Fail(ErrInvalid);
  }
  const Value* prices = tree::Get(*assignment, "canViewPrice");
  // Prices need an explicit true. A missing member or one of another type hides them, and the same
  // flag is reported in the package as canViewPrices.
  const bool with_prices = prices != nullptr && prices->is_bool() && prices->bool_value();
  Value items = Value::Array();
  Value stages = Value::Array();
  if (base::Error err = BuildItems(c, line_ids, with_prices, items, stages)) return base::Fail(err);
  Value item_ids = Value::Array();
  for (const std::string& id : line_ids) item_ids.Push(Value::String(id));
  // The assignment's revision goes out with the package because InAssignmentScope compares it with
  // the assignmentRevision of a bound batch. Once the assignment's revision changes, records sent
  // under the former one are rejected.
  return Value::Object()
      .Set("assignment",
           Value::Object()
               .Set("assigneeName", Value::String(tree::Text(*assignment, "displayName")))
               .Set("assigneeSubject", Value::String(tree::Text(*assignment, "subject")))
               .Set("canViewPrices", Value::Bool(with_prices))
               .Set("id", Value::String(tree::Text(*assignment, "id")))
               .Set("itemIds", std::move(item_ids))
               .Set("revision", Value::Number(tree::Integer(*assignment, "revision")))
               .Set("status", Value::String("ACTIVE")))
      .Set("batchId", Value::String(base::uuid::NewV4().ToString()))
      .Set("case", CaseHeader(c))
      .Set("createdAt", Value::String(base::timeutil::FormatRfc3339(now)))
      .Set("format", Value::String(kFieldExchangeFormat))
      .Set("items", std::move(items))
      .Set("kind", Value::String("WORK_PACKAGE"))
      .Set("source", source)
      .Set("stages", std::move(stages));
}

// Builds a package of all lines in the case, with no assignment, source or prices. Batch id and
// time come from the caller, which must supply real values; with the same inputs the content is
// the same.
base::Result<Value> WorkCatalog(const Value& c, const base::uuid::Uuid& batch_id, base::Time now) {
  if (batch_id.IsNil() || now == base::Time() || !ExchangeUUID(tree::Text(c, "id")) ||
      !CaseHeaderValid(c)) {
    return base::Fail(ErrInvalid);
  }
  std::vector<std::string> line_ids;
  for (const Value& l : tree::List(c, "lines")) {
    std::string id(tree::Text(l, "id"));
    // BuildItems takes the first line with a given id, so duplicates would give the same item
    // twice. They are refused here.
    if (std::ranges::find(line_ids, id) != line_ids.end()) return base::Fail(ErrInvalid);
    line_ids.push_back(std::move(id));
  }
  if (line_ids.empty() || line_ids.size() > 500) return base::Fail(ErrInvalid);
  Value items = Value::Array();
  Value stages = Value::Array();
  if (base::Error err = BuildItems(c, line_ids, false, items, stages)) return base::Fail(err);
  return Value::Object()
      .Set("batchId", Value::String(batch_id.ToString()))
      .Set("case", CaseHeader(c))
      .Set("createdAt", Value::String(base::timeutil::FormatRfc3339(now)))
      .Set("format", Value::String("tarnvik-work-catalog/v1"))
      .Set("items", std::move(items))
      .Set("kind", Value::String("WORK_PACKAGE"))
      .Set("stages", std::move(stages));
}

namespace {

// An import's results as the case document holds them: read back from its jsonb column, their
// members no longer stand in the order the field product reads, so each is written again in it.
Value ResultsInOrder(std::span<const Value> stored) {
  static constexpr std::string_view kOrder[] = {"recordId",         "revision",   "outcome",
                                                "receiverRecordId", "reasonCode", "message"};
  Value out = Value::Array();
  for (const Value& r : stored) {
    Value ordered = Value::Object();
    for (std::string_view key : kOrder) {
      // A missing member is written as null and members outside kOrder are dropped, so each result
      // has the same six members. An entry that is not an object becomes one with six nulls.
      const Value* v = r.is_object() ? r.Find(key) : nullptr;
      ordered.Set(key, v != nullptr ? *v : Value());
    }
    out.Push(std::move(ordered));
  }
  return out;
}

}  // namespace

// Builds the reply to an imported batch from its stored import entry: the results as recorded
// then, plus the case's present feedback for the same assignment. The case is only read, and an
// unknown batch id gives ErrNotFound.
base::Result<Value> ReportResults(const Value& c, std::string_view batch_id, const Value& source,
                                  base::Time now) {
  const Value* import = nullptr;
  for (const Value& imp : tree::List(c, "imports")) {
    if (tree::Text(imp, "batchId") == batch_id) {
      import = &imp;
      break;
    }
  }
  if (import == nullptr) return base::Fail(ErrNotFound);
  const std::string_view assignment = tree::Text(*import, "assignmentId");
  Value feedback = Value::Array();
  // An import without an assignment gets an empty feedback list, since feedback is matched by
  // assignment.
  if (!assignment.empty()) {
    for (const Value& f : tree::List(c, "feedback")) {
      if (tree::Text(f, "assignmentId") != assignment) continue;
      Value record = Value();
      if (tree::Get(f, "recordId") != nullptr) {
        const Value* result = nullptr;
        for (const Value& r : tree::List(*import, "results")) {
          // Feedback names a record by the id the case gave it, but the sender knows only its own.
          // If the import has recordId R1 with receiverRecordId X9, feedback on X9 goes out with
          // recordId R1.
          if (tree::Text(r, "receiverRecordId") == tree::Text(f, "recordId")) {
            result = &r;
            break;
          }
        }
        // Feedback on a record from another batch is left out here. Feedback that names no record
        // concerns the assignment as a whole and is sent with a null recordId.
        if (result == nullptr) continue;
        record = Value::String(tree::Text(*result, "recordId"));
      }
      auto nullable = [&](std::string_view key) {
        const Value* v = tree::Get(f, key);
        return v != nullptr ? *v : Value();
      };
      feedback.Push(Value::Object()
                        .Set("id", Value::String(tree::Text(f, "id")))
                        .Set("itemId", nullable("itemId"))
                        .Set("kind", Value::String(tree::Text(f, "kind")))
                        .Set("message", Value::String(tree::Text(f, "message")))
                        .Set("recordId", std::move(record))
                        .Set("revision", Value::Number(tree::Integer(f, "revision")))
                        .Set("stageId", nullable("stageId")));
    }
  }
  const Value* assignment_member = tree::Get(*import, "assignmentId");
  // The reply has a batch id of its own, and sourceBatchId tells the sender which of its batches
  // is being answered.
  return Value::Object()
      .Set("assignmentId", assignment_member != nullptr ? *assignment_member : Value())
      .Set("batchId", Value::String(base::uuid::NewV4().ToString()))
      .Set("caseId", Value::String(tree::Text(c, "id")))
      .Set("createdAt", Value::String(base::timeutil::FormatRfc3339(now)))
      .Set("feedback", std::move(feedback))
      .Set("format", Value::String(kFieldExchangeFormat))
      .Set("kind", Value::String("REPORT_RESULTS"))
      .Set("results", ResultsInOrder(tree::List(*import, "results")))
      .Set("source", source)
      .Set("sourceBatchId", Value::String(tree::Text(*import, "batchId")));
}

}  // namespace executionbilling::ledger
