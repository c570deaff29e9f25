// The case document's record types as data: one table per record, members in their written
// order. Reading checks types against the tables, writing walks them, and strict decoding of
// payloads refuses members the tables do not list.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/executionbilling/ledger/ledger.h"

namespace executionbilling::ledger {
namespace {

using base::json::Value;

// The kind selects the branch in CheckValue, in RecordWriter::Member and in CompleteValue, so a
// new kind needs thought in each. Without a branch CheckValue refuses its non-null values, and
// Member writes the name with nothing after the colon.
enum class K : uint8_t {
  kString,
  kInt,
  kBool,
  kDouble,
  kRaw,             // any JSON, kept as it is
  kObject,          // a nested record
  kArray,           // records (sub) or raw values (no sub)
  kStrings,         // array of strings
  kGrants,          // object of string arrays
  kNullableString,  // written as null when absent
};

// kEmpty: left out when empty ("" / 0 / false / null / []); kAbsent: left out only when missing
// or null (a pointer member); kNever: always written, missing members as their zero value.
enum class Omit : uint8_t { kNever, kEmpty, kAbsent };

// Declared ahead because a field points at the table of its nested record while a table is itself
// a span of fields.
struct Schema;
// One member of a record. A kObject field must carry a sub, since checking, writing and completing
// follow that pointer without testing it; for kArray a null sub means that the elements are raw
// JSON.
struct Field {
  std::string_view name;
  K kind;
  Omit omit = Omit::kNever;
  const Schema* sub = nullptr;
};
// sorted: the fields' indexes in byte order of their names, the order the view writes them in;
// stored: in PostgreSQL's jsonb order (shorter names first, then byte order), the order in which a
// document read back from its column holds them.
struct Schema {
  // Written order, which is also the numbering: sorted and stored hold indexes into this span, and
  // so do the slot arrays that MergeMembers fills.
  std::span<const Field> fields;
  std::span<const uint8_t> sorted;
  std::span<const uint8_t> stored;
};

// The most fields a record has; writers keep one slot per field on the stack.
constexpr size_t kMaxFields = 64;
// The longest field name.
constexpr size_t kMaxFieldName = 32;

// Sorts field indexes while compiling and leaves the fields where they are. For kPhoto (name,
// mimeType, dataBase64) ByteLess gives {2, 1, 0} and StoredLess gives {0, 1, 2}, because there the
// shortest name comes first.
template <size_t N, typename Less>
constexpr std::array<uint8_t, N> FieldOrder(const Field (&fields)[N], Less less) {
  // Keeps a table within the slot arrays of kMaxFields that CheckRecord and Record place on the
  // stack, and its indexes within uint8_t.
  static_assert(N <= kMaxFields);
  for (const Field& f : fields) {
    // The result initialises a constexpr variable, so reaching this throw stops the build instead
    // of raising anything at run time. RecordWriter::FieldName relies on the bound, as it copies
    // names into a fixed buffer without measuring them.
    if (f.name.size() > kMaxFieldName) throw "field name longer than kMaxFieldName";
  }
  std::array<uint8_t, N> order{};
  for (size_t i = 0; i < N; ++i) order[i] = static_cast<uint8_t>(i);
  for (size_t i = 1; i < N; ++i) {
    // Insertion sort: each index moves left until the name before it is no longer greater, so the
    // part up to i is in order after every round.
    for (size_t j = i; j > 0 && less(fields[order[j]].name, fields[order[j - 1]].name); --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}

constexpr bool ByteLess(std::string_view a, std::string_view b) { return a < b; }
// Length decides before content, so "unit" precedes "quantity" here, while ByteLess puts
// "quantity" first.
constexpr bool StoredLess(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Builds the field array, its two orders and the Schema that spans them. The arrays live at
// namespace scope, so the spans stay valid for the whole run. A record named as a sub has to be
// declared above the one that uses it, which is why the tables run from inner to outer records.
#define SCHEMA(name, ...)                                             \
  constexpr Field name##Fields[] = {__VA_ARGS__};                     \
  constexpr auto name##Order = FieldOrder(name##Fields, ByteLess);    \
  constexpr auto name##Stored = FieldOrder(name##Fields, StoredLess); \
  constexpr Schema name{std::span<const Field>(name##Fields),         \
                        std::span<const uint8_t>(name##Order),        \
                        std::span<const uint8_t>(name##Stored)};

// The order of the entries is the order of the stored text. This table is written revision, name,
// unit, quantity; its view order is name, quantity, revision, unit, and its jsonb order is name,
// unit, quantity, revision.
SCHEMA(kLineRevision, {"revision", K::kInt}, {"name", K::kString}, {"unit", K::kString},
       {"quantity", K::kString})
SCHEMA(kLine, {"category", K::kString, Omit::kEmpty},
       {"reportingPurpose", K::kString, Omit::kEmpty}, {"revision", K::kInt},
       {"history", K::kArray, Omit::kEmpty, &kLineRevision}, {"id", K::kString},
       {"name", K::kString}, {"unit", K::kString}, {"contractQuantity", K::kString},
       {"contractAmount", K::kInt, Omit::kAbsent}, {"sourceLineId", K::kString, Omit::kEmpty})
SCHEMA(kCondition, {"id", K::kString}, {"kind", K::kString}, {"label", K::kString},
       {"lineId", K::kString, Omit::kEmpty}, {"quantity", K::kString, Omit::kEmpty},
       {"dueOn", K::kString, Omit::kEmpty}, {"confirmed", K::kBool},
       {"reason", K::kString, Omit::kEmpty}, {"reportIds", K::kStrings, Omit::kEmpty})
SCHEMA(kStage, {"id", K::kString}, {"name", K::kString}, {"grossAmount", K::kInt},
       {"expectedOn", K::kString, Omit::kEmpty}, {"revision", K::kInt},
       {"conditions", K::kArray, Omit::kNever, &kCondition})
SCHEMA(kAssignment, {"id", K::kString}, {"revision", K::kInt}, {"subject", K::kString},
       {"displayName", K::kString}, {"lineIds", K::kStrings}, {"canViewPrice", K::kBool},
       {"attachmentVersionIds", K::kStrings}, {"revoked", K::kBool})
SCHEMA(kReport, {"sourceCompanyId", K::kString, Omit::kEmpty},
       {"sourceProduct", K::kString, Omit::kEmpty},
       {"sourceInstallationId", K::kString, Omit::kEmpty},
       {"sourceNamespace", K::kString, Omit::kEmpty}, {"journalId", K::kString, Omit::kEmpty},
       {"sourceItemRevision", K::kInt, Omit::kEmpty}, {"id", K::kString},
       {"sourceRecordId", K::kString}, {"revision", K::kInt}, {"assignmentId", K::kString},
       {"lineId", K::kString}, {"claimedSubject", K::kString}, {"quantity", K::kString},
       {"unit", K::kString}, {"occurredAt", K::kString}, {"recordDate", K::kString, Omit::kEmpty},
       {"progress", K::kString}, {"note", K::kString}, {"contentHash", K::kString},
       {"source", K::kRaw}, {"verification", K::kString}, {"purpose", K::kString},
       {"verifiedBy", K::kString, Omit::kEmpty}, {"verificationReason", K::kString, Omit::kEmpty})
SCHEMA(kCost, {"id", K::kString}, {"occurredOn", K::kString}, {"category", K::kString},
       {"payee", K::kString}, {"description", K::kString}, {"amountMinor", K::kInt},
       {"note", K::kString}, {"status", K::kString}, {"createdBy", K::kString},
       {"createdAt", K::kString}, {"voidReason", K::kString, Omit::kEmpty},
       {"voidedBy", K::kString, Omit::kEmpty}, {"voidedAt", K::kString, Omit::kAbsent})
SCHEMA(kJournalLabor, {"vendorText", K::kString}, {"workUnits", K::kDouble},
       {"unitText", K::kString, Omit::kAbsent})
SCHEMA(kJournalMaterial, {"materialText", K::kString}, {"quantityText", K::kString})
SCHEMA(kJournalQuantity, {"itemName", K::kString}, {"purpose", K::kString},
       {"quantity", K::kNullableString}, {"unit", K::kString}, {"revision", K::kInt},
       {"status", K::kNullableString}, {"note", K::kString})
SCHEMA(kJournalDocument, {"format", K::kString}, {"kind", K::kString}, {"siteName", K::kString},
       {"date", K::kString}, {"weather", K::kString},
       {"labor", K::kArray, Omit::kNever, &kJournalLabor},
       {"materialsUsed", K::kArray, Omit::kNever, &kJournalMaterial},
       {"materialsArrived", K::kArray, Omit::kNever, &kJournalMaterial},
       {"todayWorks", K::kStrings}, {"purchaseItems", K::kStrings}, {"upcomingWorks", K::kStrings},
       {"quantities", K::kArray, Omit::kNever, &kJournalQuantity}, {"photos", K::kArray})
SCHEMA(kJournalOrigin, {"companyId", K::kString}, {"product", K::kString},
       {"installationId", K::kString}, {"namespace", K::kString}, {"recordId", K::kString},
       {"revision", K::kInt})
SCHEMA(kDailyJournal, {"id", K::kString}, {"importedAt", K::kString}, {"importedBy", K::kString},
       {"contentHash", K::kString}, {"verification", K::kString},
       {"document", K::kObject, Omit::kNever, &kJournalDocument},
       {"source", K::kObject, Omit::kAbsent, &kJournalOrigin})
SCHEMA(kAllocation, {"reportId", K::kString}, {"reportRevision", K::kInt}, {"quantity", K::kString})
SCHEMA(kAcceptedAllocation, {"reportId", K::kString}, {"quantity", K::kString},
       {"releaseQuantity", K::kString})
SCHEMA(kEstimate, {"submittedPricing", K::kRaw, Omit::kAbsent}, {"pricing", K::kRaw, Omit::kAbsent},
       {"id", K::kString}, {"stageId", K::kString}, {"stageRevision", K::kInt},
       {"stageSnapshot", K::kObject, Omit::kNever, &kStage}, {"period", K::kString},
       {"mode", K::kString}, {"allocations", K::kArray, Omit::kNever, &kAllocation},
       {"acceptedAllocations", K::kArray, Omit::kNever, &kAcceptedAllocation},
       {"grossAmount", K::kInt}, {"deduction", K::kInt}, {"retention", K::kInt},
       {"advanceRecovery", K::kInt}, {"approvedAmount", K::kInt}, {"status", K::kString},
       {"reason", K::kString})
SCHEMA(kCorrection, {"id", K::kString}, {"estimateId", K::kString}, {"amount", K::kInt},
       {"reason", K::kString}, {"actorId", K::kString}, {"at", K::kString})
SCHEMA(kPayment, {"id", K::kString}, {"estimateId", K::kString}, {"amount", K::kInt},
       {"date", K::kString}, {"reference", K::kString}, {"reversesId", K::kString, Omit::kEmpty},
       {"reason", K::kString, Omit::kEmpty})
SCHEMA(kInvoiceAllocation, {"estimateId", K::kString}, {"amount", K::kInt})
SCHEMA(kInvoice, {"note", K::kString, Omit::kEmpty}, {"id", K::kString}, {"number", K::kString},
       {"date", K::kString}, {"netAmount", K::kInt}, {"taxAmount", K::kInt},
       {"grossAmount", K::kInt}, {"allocations", K::kArray, Omit::kNever, &kInvoiceAllocation},
       {"voided", K::kBool}, {"reason", K::kString, Omit::kEmpty})
SCHEMA(kEvent, {"id", K::kString}, {"type", K::kString}, {"actorId", K::kString},
       {"at", K::kString})
SCHEMA(kRecordResult, {"recordId", K::kString}, {"revision", K::kInt}, {"outcome", K::kString},
       {"receiverRecordId", K::kNullableString}, {"reasonCode", K::kNullableString},
       {"message", K::kString})
SCHEMA(kExchangeSource, {"product", K::kString}, {"installationId", K::kNullableString},
       {"organizationId", K::kNullableString}, {"actorSubject", K::kString})
SCHEMA(kImportResult, {"batchId", K::kString}, {"contentHash", K::kString},
       {"results", K::kArray, Omit::kNever, &kRecordResult}, {"assignmentId", K::kNullableString},
       {"source", K::kObject, Omit::kNever, &kExchangeSource}, {"createdAt", K::kString})
SCHEMA(kFeedback, {"id", K::kString}, {"revision", K::kInt}, {"assignmentId", K::kString},
       {"recordId", K::kNullableString}, {"itemId", K::kNullableString},
       {"stageId", K::kNullableString}, {"kind", K::kString}, {"message", K::kString})
// The basis and the segment lines belong to contract pricing; they are kept as they are.
SCHEMA(kContractSegment, {"id", K::kString}, {"name", K::kString}, {"kind", K::kString},
       {"documentKind", K::kString}, {"sourceVersionId", K::kString}, {"sourceDocument", K::kRaw},
       {"basis", K::kRaw}, {"lines", K::kRaw}, {"createdBy", K::kString}, {"createdAt", K::kString})
SCHEMA(kCase, {"contractSegments", K::kArray, Omit::kNever, &kContractSegment}, {"id", K::kString},
       {"revision", K::kInt}, {"name", K::kString}, {"ownerId", K::kString},
       {"sourceVersionId", K::kString, Omit::kEmpty}, {"sourceCaseId", K::kString, Omit::kEmpty},
       {"sourceDocument", K::kRaw, Omit::kAbsent}, {"acceptanceBasis", K::kString},
       {"grants", K::kGrants}, {"capabilities", K::kStrings},
       {"lines", K::kArray, Omit::kNever, &kLine}, {"stages", K::kArray, Omit::kNever, &kStage},
       {"assignments", K::kArray, Omit::kNever, &kAssignment},
       {"reports", K::kArray, Omit::kNever, &kReport}, {"costs", K::kArray, Omit::kNever, &kCost},
       {"dailyJournals", K::kArray, Omit::kNever, &kDailyJournal},
       {"estimates", K::kArray, Omit::kNever, &kEstimate},
       {"corrections", K::kArray, Omit::kNever, &kCorrection},
       {"payments", K::kArray, Omit::kNever, &kPayment},
       {"invoices", K::kArray, Omit::kNever, &kInvoice},
       {"events", K::kArray, Omit::kNever, &kEvent},
       {"imports", K::kArray, Omit::kNever, &kImportResult},
       {"feedback", K::kArray, Omit::kNever, &kFeedback})

// Payload records of the commands.
SCHEMA(kGrantPayload, {"userId", K::kString}, {"capabilities", K::kStrings})
SCHEMA(kHandoffPayload, {"subject", K::kString}, {"displayName", K::kString})
SCHEMA(kRevokePayload, {"assignmentId", K::kString}, {"reason", K::kString})
SCHEMA(kConfigurePayload, {"lineId", K::kString}, {"category", K::kString},
       {"reportingPurpose", K::kString})
SCHEMA(kConfirmConditionPayload, {"stageId", K::kString}, {"conditionId", K::kString},
       {"reportIds", K::kStrings}, {"reason", K::kString})
SCHEMA(kConfirmReportPayload, {"reportId", K::kString}, {"reason", K::kString},
       {"manualSourceConfirmed", K::kBool})
SCHEMA(kFeedbackPayload, {"recordId", K::kNullableString}, {"itemId", K::kNullableString},
       {"stageId", K::kNullableString}, {"assignmentId", K::kString}, {"kind", K::kString},
       {"message", K::kString})
SCHEMA(kJournalPayload, {"document", K::kObject, Omit::kNever, &kJournalDocument})
SCHEMA(kAddCostPayload, {"occurredOn", K::kString}, {"category", K::kString}, {"payee", K::kString},
       {"description", K::kString}, {"amountMinor", K::kInt}, {"note", K::kString})
SCHEMA(kVoidCostPayload, {"costId", K::kString}, {"reason", K::kString})
SCHEMA(kSubmitEstimatePayload, {"stageId", K::kString}, {"period", K::kString},
       {"mode", K::kString}, {"allocations", K::kArray, Omit::kNever, &kAllocation},
       {"grossAmount", K::kInt}, {"reason", K::kString}, {"calculationHash", K::kString})
SCHEMA(kReviewEstimatePayload, {"estimateId", K::kString}, {"result", K::kString},
       {"deduction", K::kInt}, {"retention", K::kInt}, {"advanceRecovery", K::kInt},
       {"reason", K::kString},
       {"acceptedAllocations", K::kArray, Omit::kNever, &kAcceptedAllocation},
       {"approvedAmount", K::kInt})
SCHEMA(kCorrectEstimatePayload, {"estimateId", K::kString}, {"amount", K::kInt},
       {"reason", K::kString})
SCHEMA(kPaymentPayload, {"estimateId", K::kString}, {"amount", K::kInt}, {"date", K::kString},
       {"reference", K::kString})
SCHEMA(kReversePaymentPayload, {"paymentId", K::kString}, {"reason", K::kString})
SCHEMA(kInvoicePayload, {"number", K::kString}, {"date", K::kString}, {"netAmount", K::kInt},
       {"taxAmount", K::kInt}, {"allocations", K::kArray, Omit::kNever, &kInvoiceAllocation},
       {"note", K::kString})
SCHEMA(kVoidInvoicePayload, {"invoiceId", K::kString}, {"reason", K::kString})
SCHEMA(kLineMapping, {"sourceLineId", K::kString}, {"executionLineId", K::kString})
SCHEMA(kSegmentInput, {"sourceVersionId", K::kString}, {"documentKind", K::kString},
       {"name", K::kString}, {"mappings", K::kArray, Omit::kNever, &kLineMapping},
       {"previewHash", K::kString, Omit::kEmpty})
SCHEMA(kPricingInput, {"stageId", K::kString},
       {"allocations", K::kArray, Omit::kNever, &kAllocation})
SCHEMA(kEvidence, {"id", K::kString}, {"name", K::kString}, {"mimeType", K::kString},
       {"sha256", K::kString}, {"contentBase64", K::kString})
// itemRevision and assignmentRevision are integers or null; the readers check which.
SCHEMA(kFieldRecord, {"id", K::kString}, {"revision", K::kInt}, {"itemId", K::kNullableString},
       {"itemRevision", K::kRaw}, {"authorSubject", K::kString}, {"recordDate", K::kString},
       {"recordedAt", K::kString}, {"location", K::kString}, {"purpose", K::kString},
       {"quantity", K::kNullableString}, {"unit", K::kNullableString},
       {"progressStatus", K::kNullableString}, {"note", K::kString},
       {"evidence", K::kArray, Omit::kNever, &kEvidence})
SCHEMA(kFieldBatch, {"format", K::kString}, {"kind", K::kString}, {"batchId", K::kString},
       {"createdAt", K::kString}, {"source", K::kObject, Omit::kNever, &kExchangeSource},
       {"caseId", K::kNullableString}, {"assignmentId", K::kNullableString},
       {"assignmentRevision", K::kRaw}, {"records", K::kArray, Omit::kNever, &kFieldRecord})
SCHEMA(kImportReportsPayload, {"batch", K::kRaw})
SCHEMA(kCreateInput, {"name", K::kString}, {"sourceVersionId", K::kNullableString},
       {"acceptanceBasis", K::kString}, {"initialCapabilities", K::kStrings})
SCHEMA(kCommandEnvelope, {"expectedRevision", K::kInt}, {"operationId", K::kString},
       {"type", K::kString}, {"payload", K::kRaw})
SCHEMA(kPhoto, {"name", K::kString}, {"mimeType", K::kString}, {"dataBase64", K::kString})
#undef SCHEMA

struct Named {
  std::string_view name;
  const Schema* schema;
};
// Record names and command types share one list. Several names may lead to one table: ASSIGN reads
// a whole Assignment, SAVE_LINE a whole Line, and ADD_CONTRACT_SEGMENT the same input as
// SegmentInput.
constexpr Named kRecords[] = {
    {"Case", &kCase},
    {"Line", &kLine},
    {"Stage", &kStage},
    {"Assignment", &kAssignment},
    {"JournalDocument", &kJournalDocument},
    {"Photo", &kPhoto},
    {"CreateInput", &kCreateInput},
    {"Command", &kCommandEnvelope},
    {"GRANT", &kGrantPayload},
    {"ASSIGN", &kAssignment},
    {"HANDOFF_PROJECT", &kHandoffPayload},
    {"REVOKE_ASSIGNMENT", &kRevokePayload},
    {"SAVE_LINE", &kLine},
    {"CONFIGURE_LINE_REPORTING", &kConfigurePayload},
    {"SAVE_STAGE", &kStage},
    {"CONFIRM_CONDITION", &kConfirmConditionPayload},
    {"CONFIRM_REPORT", &kConfirmReportPayload},
    {"ADD_FEEDBACK", &kFeedbackPayload},
    {"IMPORT_DAILY_JOURNAL", &kJournalPayload},
    {"ADD_COST", &kAddCostPayload},
    {"VOID_COST", &kVoidCostPayload},
    {"SUBMIT_ESTIMATE", &kSubmitEstimatePayload},
    {"REVIEW_ESTIMATE", &kReviewEstimatePayload},
    {"CORRECT_ESTIMATE", &kCorrectEstimatePayload},
    {"PAYMENT", &kPaymentPayload},
    {"REVERSE_PAYMENT", &kReversePaymentPayload},
    {"INVOICE", &kInvoicePayload},
    {"VOID_INVOICE", &kVoidInvoicePayload},
    {"ADD_CONTRACT_SEGMENT", &kSegmentInput},
    {"SegmentInput", &kSegmentInput},
    {"FieldRecord", &kFieldRecord},
    {"FieldBatch", &kFieldBatch},
    {"ImportResult", &kImportResult},
    {"IMPORT_REPORTS", &kImportReportsPayload},
    {"PricingInput", &kPricingInput},
};

// Exact, case-sensitive search that gives nullptr for an unknown name. DecodeValue turns that into
// an error, but RecordComplete, CompleteRecord and EncodeRecord dereference the result at once, so
// their callers must pass a name from kRecords.
const Schema* FindRecord(std::string_view name) {
  for (const Named& n : kRecords) {
    if (n.name == name) return n.schema;
  }
  return nullptr;
}

// Used where members have to be taken one at a time: on the slow path of CheckRecord and when
// CompleteValue drops unlisted members.
const Field* FindField(const Schema& s, std::string_view name) {
  for (const Field& f : s.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A key against a field name; most keys match, so the first byte sorts out the rest cheaply.
inline bool SameName(std::string_view key, std::string_view name) noexcept {
  // The sizes are equal once the first test passes, so the empty test covers both texts and keeps
  // key[0] from being read when there is no first byte.
  return key.size() == name.size() &&
         (key.empty() ||
          (key[0] == name[0] && std::memcmp(key.data(), name.data(), key.size()) == 0));
}

// An integer text of at most 15 digits: inside int64 and below 2^53, so it converts and prints
// unchanged as a double; most numbers of a case are such, and need no conversion to tell.
inline bool ShortInteger(std::string_view t) noexcept {
  const size_t sign = !t.empty() && t[0] == '-' ? 1 : 0;
  // Refuses an empty text and a lone "-", then anything over 15 digits. The largest text let
  // through, 999999999999999, is well under 2^53 = 9007199254740992. Fractions and exponents fail
  // in the loop below, as '.' and 'e' are not digits.
  if (t.size() == sign || t.size() - sign > 15) return false;
  for (size_t i = sign; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// Each field's member of v in slots[field index], nullptr when v has none, when every member of v
// is a field's: true then. A record holds its members either in the fields' order (as written) or
// in jsonb's (as read back from the database), so one walk over both in one of these orders
// matches them.
bool MergeMembers(const Value* v, const Schema& s, const Value** slots) {
  const std::size_t n = s.fields.size();
  std::fill(slots, slots + n, nullptr);
  // Null and non-objects count as a record without members: every slot stays nullptr and the
  // result is true. Record depends on this to write a full record of zero values for a missing
  // one.
  if (v == nullptr || !v->is_object()) return true;
  const std::span<const base::json::Member> members = v->members();
  // Tries one order: the field index advances on every step, the member index only on a match, so
  // absent fields are stepped over. Taking {name, revision} for kLineRevision in jsonb order
  // matches name, passes unit and quantity, and matches revision.
  const auto merge = [&](auto field_at) {
    std::size_t m = 0;
    for (std::size_t j = 0; j < n && m < members.size(); ++j) {
      const std::size_t index = field_at(j);
      if (SameName(members[m].key.view(), s.fields[index].name)) {
        slots[index] = &members[m++].value;
      }
    }
    // Only a walk that used up every member counts. An unknown name, a repeated key or a member
    // out of order holds m back, and the walk fails.
    if (m == members.size()) return true;
    // A failed walk may have matched the first few members, so its slots are cleared before the
    // next order is tried or the caller falls back.
    std::fill(slots, slots + n, nullptr);
    return false;
  };
  // The jsonb order goes first. {name, revision} would fail in the written order of kLineRevision,
  // where revision comes before name and has been passed by the time it is needed.
  return merge([&](std::size_t j) { return std::size_t{s.stored[j]}; }) ||
         merge([](std::size_t j) { return j; });
}

// Each field's member of v in slots[field index], nullptr when v has none.
void MatchMembers(const Value* v, const Schema& s, const Value** slots) {
  if (MergeMembers(v, s, slots)) return;
  // Reached only for an object, as MergeMembers accepts everything else. Looking up by field
  // ignores members the table does not list, which is how unknown members drop out of written
  // text.
  for (std::size_t j = 0; j < s.fields.size(); ++j) slots[j] = v->Find(s.fields[j].name);
}

// CheckValue and CheckRecord call each other, one level of nesting at a time.
bool CheckRecord(const Value& v, const Schema& s, bool strict);

// null is every member's empty value.
bool CheckValue(const Value& v, const Field& f, bool strict) {
  // Applies to every kind and also in strict mode, so code that reads a checked record still has
  // to expect null in any member.
  if (v.is_null()) return true;
  switch (f.kind) {
    case K::kString:
    case K::kNullableString:
      return v.is_string();
    case K::kInt:
      // The cheap text test settles most numbers; only the others are converted. Code that runs
      // after the check, such as NormaliseCosts, dereferences Int64() on the strength of this
      // line.
      return v.is_number() && (ShortInteger(v.number_text()) || v.Int64().has_value());
    case K::kBool:
      return v.is_bool();
    case K::kDouble:
      return v.is_number() && v.ToDouble().has_value();
    case K::kRaw:
      return true;
    case K::kObject:
      // Strictness is passed down, so an unlisted member deep inside a payload is refused just
      // like one at the top.
      return CheckRecord(v, *f.sub, strict);
    case K::kArray:
      if (!v.is_array()) return false;
      // Without a sub there is no table to check against, so the elements may be any JSON.
      if (f.sub == nullptr) return true;
      for (const Value& e : v.elements()) {
        // A null element is let through; when written it becomes a complete record of zero values,
        // and CompleteValue fills it in the same way.
        if (!e.is_null() && !CheckRecord(e, *f.sub, strict)) return false;
      }
      return true;
    case K::kStrings:
      if (!v.is_array()) return false;
      return std::ranges::all_of(v.elements(),
                                 [](const Value& e) { return e.is_null() || e.is_string(); });
    case K::kGrants:
      if (!v.is_object()) return false;
      // The keys of this map are data and not field names, so strict mode does not refuse any of
      // them; only the lists behind them are checked, and a null list or entry passes.
      for (const base::json::Member& m : v.members()) {
        if (m.value.is_null()) continue;
        if (!m.value.is_array()) return false;
        for (const Value& e : m.value.elements()) {
          if (!e.is_null() && !e.is_string()) return false;
        }
      }
      return true;
  }
  // Reached only when a kind has no case above; refusing is the outcome then.
  return false;
}

bool CheckRecord(const Value& v, const Schema& s, bool strict) {
  if (!v.is_object()) return false;
  const Value* slots[kMaxFields];
  // When the merge succeeds every member is known to be a listed field, so strictness has nothing
  // to decide at this level. A nullptr slot is a missing member and passes, even in strict mode:
  // required members are not enforced here.
  if (MergeMembers(&v, s, slots)) {
    for (std::size_t j = 0; j < s.fields.size(); ++j) {
      if (slots[j] != nullptr && !CheckValue(*slots[j], s.fields[j], strict)) return false;
    }
    return true;
  }
  // Slow path for members in another order, repeated keys or unlisted names. It walks the members
  // and not the fields, so each occurrence of a repeated key is checked.
  for (const base::json::Member& m : v.members()) {
    const Field* f = FindField(s, m.key.view());
    if (f == nullptr) {
      if (strict) return false;
      // Older or foreign members are tolerated in a stored case, but the writer goes by the table,
      // so they are gone once the case is encoded again.
      continue;
    }
    if (!CheckValue(m.value, *f, strict)) return false;
  }
  return true;
}

// Decides whether an Omit::kEmpty member is left out. It goes by the type the value has, and by
// the field's kind only for numbers; missing and null are empty whatever the kind.
bool EmptyValue(const Value* v, K kind) {
  if (v == nullptr || v->is_null()) return true;
  switch (v->type()) {
    case base::json::Type::kString:
      return v->string_value().empty();
    case base::json::Type::kBool:
      return !v->bool_value();
    case base::json::Type::kNumber:
      // For a double the value counts, so 0.0 is empty; for other kinds only the exact text "0"
      // is.
      return kind == K::kDouble ? v->ToDouble().value_or(0) == 0 : v->number_text() == "0";
    case base::json::Type::kArray:
      return v->elements().empty();
    case base::json::Type::kObject:
      return v->members().empty();
    default:
      return false;
  }
}

// Older documents kept whole dollars under `amount`; hundredths are what every writer keeps.
base::Error NormaliseCosts(Value& c) {
  // Two passes. The first reads through a const reference and validates every cost, the second
  // rewrites. An error therefore leaves the tree unchanged, and a case without old amounts is
  // never touched.
  const Value* costs = std::as_const(c).Find("costs");
  if (costs == nullptr || !costs->is_array()) return {};
  bool legacy = false;
  for (const Value& cost : costs->elements()) {
    const Value* amount = cost.is_object() ? cost.Find("amount") : nullptr;
    const Value* minor = cost.is_object() ? cost.Find("amountMinor") : nullptr;
    const bool has_amount = amount != nullptr && !amount->is_null();
    const bool has_minor = minor != nullptr && !minor->is_null();
    // A cost carrying both members is refused rather than choosing one of them; a null on either
    // side counts as not there.
    if (has_amount && has_minor) return ErrInvalid;
    if (has_amount) {
      // `amount` is not in kCost, so CheckRecord has passed over it whatever its type; it has to
      // be tested for a number here.
      base::Result<int64_t> n = amount->is_number() ? amount->Int64() : base::Fail("not a number");
      // The range is settled before the second pass multiplies by 100, and one bad amount rejects
      // the whole case.
      if (!n || *n < 0 || *n > kMaxAmount) return ErrInvalid;
      legacy = true;
    } else if (has_minor) {
      // Dereferenced without a test because CheckRecord has already accepted amountMinor as an
      // integer. This function must therefore run after that check, as CheckCase does.
      const int64_t n = *minor->Int64();
      if (n < 0 || n > kMaxCostMinor) return ErrInvalid;
    }
  }
  if (!legacy) return {};
  for (Value& cost : c.Find("costs")->elements()) {
    Value* amount = cost.is_object() ? cost.Find("amount") : nullptr;
    if (amount == nullptr || amount->is_null()) continue;
    // The first pass has shown that every remaining non-null amount converts and lies in range.
    const int64_t n = *amount->Int64();
    // An amount of 12 becomes an amountMinor of 1200.
    cost.Set("amountMinor", Value::Number(n * 100));
    // Setting the old member to null is enough: a second run treats it as absent and does not
    // multiply again, and the writer leaves it out because the table does not list it.
    cost.Set("amount", Value());
  }
  return {};
}

// Writes records by their schemas straight into a string, in one of two forms. Stored: members in
// their written order, numbers as they are (the document's encoding). View (with a shape): what
// the encoded case read back as generic JSON would give written canonically, members in byte
// order and every number carried as a double; writing it straight from the case tree spares the
// encoding, the second parse and the change of the tree that turns it into a built one.
class RecordWriter {
 public:
  // shape null: the stored form.
  RecordWriter(std::string& out, const ViewShape* shape)
      : out_(out),
        shape_(shape),
        view_(shape != nullptr),
        pricing_(shape != nullptr && (shape->finance || shape->review)) {}

  void Write(const Value* v, const Schema& s) { Record(v, s); }

 private:
  // Stored: as written. View: whole numbers below 2^53 as they are, others as the shortest text of
  // their double.
  void Number(const Value& v) {
    // From 2^53 on, neighbouring integers can share one double. The comparisons below are strict
    // on both sides, so 9007199254740991 keeps its text while 9007199254740993 goes on to the
    // conversion and is carried as the double 9007199254740992.
    constexpr int64_t kExact = int64_t{1} << 53;
    // Leaves at once for the stored form, and in a view for texts that are known to survive a
    // double unchanged.
    if (!view_ || ShortInteger(v.number_text())) {
      out_ += v.number_text();
      return;
    }
    if (base::Result<int64_t> n = v.Int64(); n && (*n < kExact) && (*n > -kExact)) {
      out_ += v.number_text();
      return;
    }
    base::Result<double> d = v.ToDouble();
    base::Result<Value> as_double = d ? Value::Double(*d) : base::Fail("out of range");
    // A number that no double can hold keeps its own text, so a value is written in every case.
    out_ += as_double ? as_double->number_text() : v.number_text();
  }

  // Writes JSON that has no table: kRaw members and the elements of arrays without a sub. Nothing
  // is hidden, completed or left out inside such a value. It recurses once per level; for a case
  // from DecodeCase, kCaseRead bounds the depth.
  void Generic(const Value& v) {
    switch (v.type()) {
      case base::json::Type::kNull:
        out_ += "null";
        return;
      case base::json::Type::kBool:
        out_ += v.bool_value() ? "true" : "false";
        return;
      case base::json::Type::kNumber:
        Number(v);
        return;
      case base::json::Type::kString:
        base::json::AppendQuoted(out_, v.string_value());
        return;
      case base::json::Type::kArray: {
        out_ += '[';
        bool first = true;
        for (const Value& e : v.elements()) {
          if (!first) out_ += ',';
          first = false;
          Generic(e);
        }
        out_ += ']';
        return;
      }
      case base::json::Type::kObject: {
        // Sorts pointers to the members, which leaves the tree and its order as they were.
        std::vector<const base::json::Member*> sorted;
        sorted.reserve(v.members().size());
        for (const base::json::Member& m : v.members()) sorted.push_back(&m);
        // Only a view reorders; the stored form keeps the document's own member order. The sort is
        // stable, so repeated keys stay in their original sequence.
        if (view_) {
          std::stable_sort(sorted.begin(), sorted.end(),
                           [](const base::json::Member* a, const base::json::Member* b) {
                             return a->key.view() < b->key.view();
                           });
        }
        out_ += '{';
        for (size_t i = 0; i < sorted.size(); ++i) {
          if (i != 0) out_ += ',';
          base::json::AppendQuoted(out_, sorted[i]->key.view());
          out_ += ':';
          Generic(sorted[i]->value);
        }
        out_ += '}';
        return;
      }
    }
  }

  void Strings(const Value& v) {
    out_ += '[';
    bool first = true;
    for (const Value& e : v.elements()) {
      if (!first) out_ += ',';
      first = false;
      // CheckValue lets null stand in a string list, and it is written as an empty string, the
      // same replacement CompleteValue makes.
      base::json::AppendQuoted(out_, e.is_string() ? e.string_value() : "");
    }
    out_ += ']';
  }

  // The members the viewer's capabilities hide, and the quote documents nobody is shown.
  bool Hidden(const Schema& s, std::string_view name) const {
    // Nothing is hidden from the stored form, otherwise encoding a case would lose data. This test
    // also guards shape_, which is null there.
    if (!view_) return false;
    // Schemas are told apart by address, which works because each table is a single object. The
    // member names are plain texts, though: renaming a field in its table without renaming it here
    // would make it appear in views that should not have it.
    if (&s == &kCase) {
      if (name == "sourceDocument") return true;
      if (!shape_->manage && (name == "grants" || name == "dailyJournals")) return true;
      if (!shape_->finance && (name == "costs" || name == "payments" || name == "invoices")) {
        return true;
      }
      // Finance or review alone is enough to see these three; costs, payments and invoices above
      // need finance itself.
      return !pricing_ &&
             (name == "contractSegments" || name == "estimates" || name == "corrections");
    }
    if (&s == &kContractSegment) return name == "sourceDocument";
    // Stages also stand in estimates, which go whenever stage amounts go.
    if (!pricing_ && &s == &kLine) return name == "contractAmount";
    // Matches a stage wherever it is nested, since the test goes by the table and not by the path
    // to it.
    if (!pricing_ && &s == &kStage) return name == "grossAmount";
    return false;
  }

  // An invoice's gross amount less what its allocations took (voided invoices too).
  void Unallocated(const Value* invoice) {
    const Value* gross =
        invoice != nullptr && invoice->is_object() ? invoice->Find("grossAmount") : nullptr;
    // Unsigned arithmetic wraps instead of overflowing, which would be undefined for int64_t.
    // Gross 1000 with allocations of 300 and 200 leaves 500; with allocations of 1200 the wrapped
    // result converts back to -200. A missing gross amount counts as 0.
    uint64_t left =
        gross != nullptr && gross->is_number() ? uint64_t(gross->Int64().value_or(0)) : 0;
    const Value* allocations =
        invoice != nullptr && invoice->is_object() ? invoice->Find("allocations") : nullptr;
    if (allocations != nullptr && allocations->is_array()) {
      for (const Value& a : allocations->elements()) {
        // Elements that are not objects, or that have no numeric amount, take nothing off.
        const Value* amount = a.is_object() ? a.Find("amount") : nullptr;
        if (amount != nullptr && amount->is_number()) left -= uint64_t(amount->Int64().value_or(0));
      }
    }
    out_ += "\"unallocatedAmount\":";
    // Goes through Number so that a large remainder follows the same double rule as the other
    // numbers of a view.
    Number(Value::Number(static_cast<int64_t>(left)));
  }

  // Walks the table and not the value, so the output always has the table's order and members. v
  // may be null or a JSON null, which gives a record of zero values, with the fields that may be
  // omitted left out.
  void Record(const Value* v, const Schema& s) {
    constexpr std::string_view kUnallocated = "unallocatedAmount";
    const bool invoice = view_ && &s == &kInvoice;
    const bool own_case = view_ && &s == &kCase;
    bool unallocated_written = false;
    bool first = true;
    const Value* slots[kMaxFields];
    MatchMembers(v, s, slots);
    out_ += '{';
    for (std::size_t j = 0; j < s.fields.size(); ++j) {
      // The slots are numbered by written order in both forms; only the sequence in which they are
      // visited changes.
      const std::size_t index = view_ ? s.sorted[j] : j;
      const Field& f = s.fields[index];
      // The computed amount has no field of its own, so it goes in before the first name that
      // sorts after it. For kInvoice that is "voided", behind "taxAmount". The test stands before
      // the skips below, so it holds even if that next field is itself left out.
      if (invoice && !unallocated_written && f.name > kUnallocated) {
        if (!first) out_ += ',';
        first = false;
        Unallocated(v);
        unallocated_written = true;
      }
      if (Hidden(s, f.name)) continue;
      const Value* member = slots[index];
      const bool own_capabilities = own_case && f.name == "capabilities";
      // The viewer's capabilities take the place of the case's own list. This happens before the
      // omission tests, so those see the value that will be written.
      if (own_capabilities) member = shape_->capabilities;
      if (f.omit == Omit::kEmpty && EmptyValue(member, f.kind)) continue;
      if (f.omit == Omit::kAbsent && (member == nullptr || member->is_null())) continue;
      // The comma depends on whether a member has been written, not on j, so hidden or omitted
      // fields leave no stray comma behind.
      FieldName(f.name, !first);
      first = false;
      Member(member, f, own_capabilities);
    }
    // Covers a table in which no name sorts after the computed one.
    if (invoice && !unallocated_written) {
      if (!first) out_ += ',';
      Unallocated(v);
    }
    out_ += '}';
  }

  // `,"name":` (the comma unless first) in one append: a member's name is written for every
  // member of every record. Field names are plain ASCII, which quoting leaves as it is.
  void FieldName(std::string_view name, bool comma) {
    // The four extra bytes are the comma, two quotes and the colon; FieldOrder has already limited
    // the name.
    char buf[kMaxFieldName + 4];
    size_t n = 0;
    if (comma) buf[n++] = ',';
    buf[n++] = '"';
    std::memcpy(buf + n, name.data(), name.size());
    n += name.size();
    buf[n++] = '"';
    buf[n++] = ':';
    out_.append(buf, n);
  }

  // Writes the value after its name. Types are not tested again: string, boolean and list values
  // are read as their kind says, so the tree is expected to have passed CheckRecord.
  void Member(const Value* v, const Field& f, bool own_capabilities) {
    const bool missing = v == nullptr || v->is_null();
    if (own_capabilities) {
      // The viewer's own list, an empty one when the viewer holds none.
      if (missing || !v->is_array()) {
        out_ += "[]";
      } else {
        Strings(*v);
      }
      return;
    }
    switch (f.kind) {
      case K::kString:
        base::json::AppendQuoted(out_, missing ? "" : v->string_value());
        return;
      case K::kNullableString:
        if (missing) {
          out_ += "null";
        } else {
          base::json::AppendQuoted(out_, v->string_value());
        }
        return;
      case K::kInt:
        if (missing) {
          out_ += '0';
        } else {
          Number(*v);
        }
        return;
      case K::kBool:
        out_ += !missing && v->bool_value() ? "true" : "false";
        return;
      case K::kDouble:
        if (missing) {
          // A missing double is written as null and not as 0, unlike a missing kInt.
          out_ += "null";
        } else {
          // The number is rebuilt from its double in the stored form too, so 1.50 comes out as
          // 1.5; kInt and raw numbers keep their text there.
          base::Result<Value> d = Value::Double(v->ToDouble().value_or(0));
          Number(d ? *d : Value::Number(0));
        }
        return;
      case K::kRaw:
        if (missing) {
          out_ += "null";
        } else {
          Generic(*v);
        }
        return;
      case K::kObject:
        // A missing nested record is not written as null: Record takes the nullptr and writes all
        // its members as zero values. Only Omit::kAbsent keeps such a member out, and Record has
        // dealt with that before the call.
        Record(v, *f.sub);
        return;
      case K::kArray:
        // A missing list is written as null and an empty one as []; the two stay distinct through
        // encoding and decoding.
        if (missing) {
          out_ += "null";
        } else {
          Elements(*v, f);
        }
        return;
      case K::kStrings:
        if (missing) {
          out_ += "null";
        } else {
          Strings(*v);
        }
        return;
      case K::kGrants:
        if (missing) {
          out_ += "null";
        } else {
          Grants(*v);
        }
        return;
    }
  }

  // The elements of an array member, each a record of the field's kind or a generic value.
  void Elements(const Value& v, const Field& f) {
    out_ += '[';
    bool first = true;
    for (const Value& e : v.elements()) {
      if (!first) out_ += ',';
      first = false;
      if (f.sub == nullptr) {
        Generic(e);
      } else {
        // A null element turns into a full record here, while a raw null above stays null.
        Record(&e, *f.sub);
      }
    }
    out_ += ']';
  }

  // The grants map in sorted key order, each user's list of capabilities as stored.
  void Grants(const Value& v) {
    // Sorted in the stored form as well, unlike the objects in Generic, so the text does not
    // depend on the order in which users were added.
    std::vector<const base::json::Member*> sorted;
    for (const base::json::Member& m : v.members()) sorted.push_back(&m);
    std::ranges::stable_sort(sorted, {}, [](const base::json::Member* m) { return m->key.view(); });
    out_ += '{';
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i != 0) out_ += ',';
      base::json::AppendQuoted(out_, sorted[i]->key.view());
      out_ += ':';
      if (sorted[i]->value.is_null()) {
        out_ += "null";
      } else {
        Strings(sorted[i]->value);
      }
    }
    out_ += '}';
  }

  // Text is only ever appended, so whatever the string already holds stays in front. The string
  // has to outlive the writer.
  std::string& out_;
  // Null for the stored form; read it only where view_ is known to be true.
  const ViewShape* shape_;
  const bool view_;
  // True when the viewer may see stage and contract amounts, which either finance or review
  // grants.
  const bool pricing_;
};

}  // namespace

namespace {

// Allows a case text twice the size that Decode allows for other records, and sets an explicit
// nesting limit, which the recursive check and writer inherit.
constexpr base::json::ReadOptions kCaseRead{.max_bytes = kMaxCaseDocumentBytes * 2,
                                            .max_depth = 512};

// The order matters: types are checked first, because NormaliseCosts dereferences integers without
// testing them. Checking is not strict, so an old cost with its unlisted `amount` gets as far as
// being converted. A parse error and a type error both come out as ErrInvalid.
base::Result<Value> CheckCase(base::Result<Value> v) {
  if (!v || !CheckRecord(*v, kCase, false)) return base::Fail(ErrInvalid);
  if (base::Error err = NormaliseCosts(*v)) return base::Fail(err);
  return v;
}

}  // namespace

// Only borrows the text; DecodeKeptCase is the variant that takes it over.
base::Result<Value> DecodeCase(std::string_view text) {
  return CheckCase(base::json::Parse(text, kCaseRead));
}

// The string is moved into the parser, so the caller must not count on its contents afterwards.
// The checks are the same as for DecodeCase.
base::Result<Value> DecodeKeptCase(std::string&& text) {
  return CheckCase(base::json::ParseAndKeep(std::move(text), kCaseRead));
}

std::string EncodeCase(const Value& c) {
  std::string out;
  // Only a starting capacity that saves regrowth; a longer result still fits, as the string grows
  // when needed.
  out.reserve(c.parsed_size() + 4096);
  RecordWriter(out, nullptr).Write(&c, kCase);
  return out;
}

// Checks a value already parsed, without changing it. Unlisted members at any table level are
// refused, missing ones are not. Null passes as an empty record, so a caller still has to deal
// with null or call CompleteRecord.
base::Error DecodeValue(const Value& v, std::string_view record) {
  const Schema* s = FindRecord(record);
  if (s == nullptr) return ErrInvalid;
  // Stands after the name lookup, so an unknown record name fails even for null.
  if (v.is_null()) return {};
  if (!CheckRecord(v, *s, true)) return ErrInvalid;
  return {};
}

base::Result<Value> Decode(std::string_view text, std::string_view record) {
  // Uses the single document limit, not the doubled one of kCaseRead.
  base::Result<Value> v = base::json::Parse(text, {.max_bytes = kMaxCaseDocumentBytes});
  if (!v) return base::Fail(ErrInvalid);
  if (base::Error err = DecodeValue(*v, record)) return base::Fail(err);
  return v;
}

namespace {

// Changes the tree to hold what RecordWriter would write for it. The two must agree on every kind
// and omission rule, or a hash over one form would not match the other. Members are not put into
// the table's order, which does not matter to canonical JSON because it sorts them.
void CompleteValue(Value& v, const Schema& s) {
  // Null or any other non-object turns into an empty object, which the loop below then fills with
  // zero values.
  if (!v.is_object()) v = Value::Object();
  std::erase_if(v.members(),
                [&](const base::json::Member& m) { return FindField(s, m.key.view()) == nullptr; });
  for (const Field& f : s.fields) {
    Value* m = v.Find(f.name);
    const bool missing = m == nullptr || m->is_null();
    // The same two omission tests as in RecordWriter::Record. The member is erased even when it is
    // present with an empty value, because the writer would not write it.
    if ((f.omit == Omit::kEmpty && EmptyValue(m, f.kind)) || (f.omit == Omit::kAbsent && missing)) {
      std::erase_if(v.members(), [&](const base::json::Member& e) { return e.key == f.name; });
      continue;
    }
    if (m == nullptr) {
      v.Set(f.name, Value());
      // Looked up again because m was nullptr before the member was added. `missing` keeps its
      // earlier value, which is still right: the new member is null and the switch gives it its
      // zero value.
      m = v.Find(f.name);
    }
    switch (f.kind) {
      case K::kString:
        if (missing) *m = Value::String("");
        break;
      case K::kInt:
        if (missing) *m = Value::Number(0);
        break;
      case K::kBool:
        if (missing) *m = Value::Bool(false);
        break;
      case K::kObject:
        // A null here becomes an object filled from the sub table, matching the writer, which
        // never writes null for a nested record.
        CompleteValue(*m, *f.sub);
        break;
      case K::kArray:
        // A missing array stays null, as the writer has it; only the elements of an existing one
        // are completed.
        if (!missing && f.sub != nullptr) {
          for (Value& e : m->elements()) CompleteValue(e, *f.sub);
        }
        break;
      case K::kStrings:
        if (!missing) {
          for (Value& e : m->elements()) {
            if (!e.is_string()) e = Value::String("");
          }
        }
        break;
      default:
        break;  // null stays null, and other values are written as they are
    }
  }
}

}  // namespace

namespace {

// Whether CompleteValue would change nothing that canonical JSON shows.
bool CompleteAlready(const Value& v, const Schema& s) {
  // The answer errs towards false, which only means that the completing work has to be done. True
  // must be certain, because a caller may then use the value as it stands.
  if (!v.is_object()) return false;
  size_t listed = 0;
  for (const Field& f : s.fields) {
    const Value* m = v.Find(f.name);
    const bool missing = m == nullptr || m->is_null();
    // One such field in the table is enough, whatever the value holds. "Photo" can therefore be
    // complete, but "Line" never is, and a JournalDocument fails as soon as it has a labor row,
    // since unitText may be omitted.
    if (f.omit != Omit::kNever) return false;  // such records are always completed
    if (m == nullptr) return false;
    ++listed;
    switch (f.kind) {
      case K::kString:
      case K::kInt:
      case K::kBool:
        // Null would be replaced by "", 0 or false, so it counts as a change.
        if (missing) return false;
        break;
      case K::kObject:
        if (!CompleteAlready(*m, *f.sub)) return false;
        break;
      case K::kArray:
        if (!missing && f.sub != nullptr) {
          for (const Value& e : m->elements()) {
            if (!CompleteAlready(e, *f.sub)) return false;
          }
        }
        break;
      case K::kStrings:
        if (!missing) {
          for (const Value& e : m->elements()) {
            if (!e.is_string()) return false;
          }
        }
        break;
      default:
        break;
    }
  }
  // Every field was found once, so equal counts mean that no unlisted or repeated member is left.
  // A Photo with one extra member gives 3 against 4 and is not complete.
  return listed == v.members().size();
}

}  // namespace

// The name must be one of kRecords, as the lookup is dereferenced without a test.
bool RecordComplete(const Value& v, std::string_view record) {
  return CompleteAlready(v, *FindRecord(record));
}

// In place, what EncodeRecord would write: unknown members dropped, missing ones as their zero
// value, so that the canonical JSON of both is the same without writing and reading it again.
void CompleteRecord(Value& v, std::string_view record) { CompleteValue(v, *FindRecord(record)); }

// The record written in its fixed order; used for journal content hashes.
std::string EncodeRecord(const Value& v, std::string_view record) {
  std::string out;
  // The text follows the table's written order whatever order v has, so equal records give equal
  // bytes. Moving, adding or removing a field in a table changes those bytes, and with them any
  // hash taken over the text.
  RecordWriter(out, nullptr).Write(&v, *FindRecord(record));
  return out;
}

// Adds the view of the case behind whatever `out` already holds. c is only read, so one decoded
// case can serve several shapes.
void AppendView(std::string& out, const Value& c, const ViewShape& shape) {
  RecordWriter(out, &shape).Write(&c, kCase);
}

}  // namespace executionbilling::ledger
