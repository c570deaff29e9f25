/*
 * Projects a case into the report-results document, writes it as JSON and reads it back strictly.
 * The projection picks the recipient's reports, attaches their feedback, sorts both and then
 * passes its own encoding through the reader, so what it returns has met the same rules as a
 * document read from storage. The member helpers let an absent member through as zero or empty
 * text and leave it to the reader's value checks. The sort orders and the reader's order checks
 * must agree, or the projection would be refused by its own reader.
 */
#include "internal/executionbilling/sibling/delivery/results.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/uuid/uuid.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/tree.h"
#include "platform/companyconnection/binding.h"

namespace executionbilling::sibling::delivery {

using base::json::Value;
namespace tree = ledger::tree;

namespace {

// These lists must keep step with EncodeReportResults. A member added to the writer but not here
// makes the reader refuse it, and then projectReportResults fails too, since it reads back what it
// wrote.
constexpr std::string_view kResultsKeys[] = {
    "format", "kind", "recordNamespace", "sourceNamespace", "caseId", "caseRevision", "records"};
constexpr std::string_view kResultRecordKeys[] = {"sourceRecordId", "sourceRevision", "status",
                                                  "feedback"};
constexpr std::string_view kResultFeedbackKeys[] = {"id", "revision", "kind", "message"};

// Only the format's names, each once (the reader refuses repeats and nulls).
bool ResultsMembersAmong(const Value& o, std::span<const std::string_view> names) {
  // Refuses a non-object first, so the lookups that follow work on an object. A missing name is
  // not noticed here, only a foreign one.
  if (!o.is_object()) return false;
  for (const auto& m : o.members()) {
    if (std::ranges::find(names, m.key.view()) == names.end()) return false;
  }
  return true;
}

// A JSON integer member; anything else (a fraction, an exponent, out of int64) is refused.
bool ResultsInteger(const Value& o, std::string_view key, int64_t& out) {
  const Value* v = o.Find(key);
  if (v == nullptr) {
    // Absent reads as 0, which the reader then refuses, because the case, source and feedback
    // revisions must all be at least 1.
    out = 0;
    return true;
  }
  if (!v->is_number()) return false;
  base::Result<int64_t> n = v->Int64();
  if (!n) return false;
  out = *n;
  return true;
}

bool ResultsText(const Value& o, std::string_view key, std::string& out) {
  const Value* v = o.Find(key);
  if (v == nullptr) {
    // An absent member and an empty string look the same to the caller, while a value of another
    // type fails.
    out.clear();
    return true;
  }
  if (!v->is_string()) return false;
  out = std::string(v->string_value());
  return true;
}

// Ids compare as bytes and revisions as numbers, so for one id revision 2 comes before 10. The
// reader's check on neighbouring records relies on this same order.
bool ResultsRecordOrder(const ReportResultRecord& a, const ReportResultRecord& b) {
  return a.sourceRecordId != b.sourceRecordId ? a.sourceRecordId < b.sourceRecordId
                                              : a.sourceRevision < b.sourceRevision;
}
bool ResultsFeedbackOrder(const ReportResultFeedback& a, const ReportResultFeedback& b) {
  return a.id != b.id ? a.id < b.id : a.revision < b.revision;
}

}  // namespace

resultsSourceVersion resultsSourceKey(std::string_view id, int64_t revision) {
  // Two spellings of one UUID that differ only in letter case give the same key, which is what
  // duplicate detection and the match with stored rows need.
  base::Result<base::uuid::Uuid> u = base::uuid::Parse(id);
  return {u ? u->ToString() : std::string(id), revision};
}

bool reportResultSourceID(std::string_view id) {
  // The length test comes first, so the indexed characters exist. The places follow from groups of
  // 8, 4, 4, 4 and 12 digits: 36 characters with hyphens at 8, 13, 18 and 23.
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') {
    return false;
  }
  base::Result<base::uuid::Uuid> u = base::uuid::Parse(id);
  return u && !u->IsNil();
}

std::string EncodeReportResults(const ReportResults& doc) {
  Value records = Value::Array();
  for (const ReportResultRecord& r : doc.records) {
    // The array is written even when it is empty, because the reader requires the member but
    // accepts no entries in it.
    Value feedback = Value::Array();
    for (const ReportResultFeedback& f : r.feedback) {
      feedback.Push(Value::Object()
                        .Set("id", Value::String(f.id))
                        .Set("revision", Value::Number(f.revision))
                        .Set("kind", Value::String(f.kind))
                        .Set("message", Value::String(f.message)));
    }
    records.Push(Value::Object()
                     .Set("sourceRecordId", Value::String(r.sourceRecordId))
                     .Set("sourceRevision", Value::Number(r.sourceRevision))
                     .Set("status", Value::String(r.status))
                     .Set("feedback", std::move(feedback)));
  }
  // The order of the Set calls is part of the format. resultsTarget compares stored bytes with a
  // fresh encoding, so a changed order would turn documents already in the outbox into conflicts.
  return base::json::Write(Value::Object()
                               .Set("format", Value::String(kReportResultsFormat))
                               .Set("kind", Value::String("REPORT_RESULTS"))
                               .Set("recordNamespace", Value::String("varnestra.report-results"))
                               .Set("sourceNamespace", Value::String("tuvo.field-report"))
                               .Set("caseId", Value::String(doc.caseId))
                               .Set("caseRevision", Value::Number(doc.caseRevision))
                               .Set("records", std::move(records)));
}

base::Result<ReportResults> decodeReportResults(std::string_view bytes) {
  const auto invalid = [] { return base::Fail(ledger::ErrInvalid); };
  // Tested before parsing, so oversized input costs no parse. Exactly 16,777,216 bytes still
  // passes.
  if (bytes.size() > kMaxReportResultsBytes) return invalid();
  // No member of the format may be null at any level, so nulls are refused everywhere.
  base::Result<Value> v = base::json::Parse(
      bytes, {.max_bytes = kMaxReportResultsBytes, .max_depth = 64, .refuse_nulls = true});
  if (!v || !ResultsMembersAmong(*v, kResultsKeys)) return invalid();
  std::string format, kind, record_ns, source_ns;
  ReportResults out;
  if (!ResultsText(*v, "format", format) || !ResultsText(*v, "kind", kind) ||
      !ResultsText(*v, "recordNamespace", record_ns) ||
      !ResultsText(*v, "sourceNamespace", source_ns) || !ResultsText(*v, "caseId", out.caseId) ||
      !ResultsInteger(*v, "caseRevision", out.caseRevision)) {
    return invalid();
  }
  const Value* records = v->Find("records");
  // The top case revision is 2^53 - 1, the end of the range in which a double holds each integer
  // exactly. An empty records array is refused here, which is how projecting a case without
  // reports from the recipient ends in ErrInvalid.
  if (format != kReportResultsFormat || kind != "REPORT_RESULTS" ||
      record_ns != "varnestra.report-results" || source_ns != "tuvo.field-report" ||
      !platform::companyconnection::IsCanonicalUuid(out.caseId) || out.caseRevision < 1 ||
      out.caseRevision > kMaxReportResultsRevision || records == nullptr || !records->is_array() ||
      records->elements().empty()) {
    return invalid();
  }
  // Catches what the order check cannot: one UUID written once in upper and once in lower case at
  // revision 3 is two different strings in rising order, but a single key here.
  std::set<resultsSourceVersion> seen;
  for (const Value& rv : records->elements()) {
    ReportResultRecord r;
    if (!ResultsMembersAmong(rv, kResultRecordKeys) ||
        !ResultsText(rv, "sourceRecordId", r.sourceRecordId) ||
        !ResultsInteger(rv, "sourceRevision", r.sourceRevision) ||
        !ResultsText(rv, "status", r.status)) {
      return invalid();
    }
    const Value* feedback = rv.Find("feedback");
    // Feedback must be present but may be empty. The insert into the set stands last, so only a
    // record that passed the other tests is remembered.
    if (!reportResultSourceID(r.sourceRecordId) || r.sourceRevision < 1 ||
        (r.status != "UNVERIFIED" && r.status != "CONFIRMED") || feedback == nullptr ||
        !feedback->is_array() ||
        !seen.insert(resultsSourceKey(r.sourceRecordId, r.sourceRevision)).second) {
      return invalid();
    }
    // Records must rise strictly by id as spelled, then by revision: 2 followed by 5 for one id
    // passes, 5 followed by 2 does not.
    if (!out.records.empty()) {
      const ReportResultRecord& prev = out.records.back();
      if (prev.sourceRecordId > r.sourceRecordId ||
          (prev.sourceRecordId == r.sourceRecordId && prev.sourceRevision >= r.sourceRevision)) {
        return invalid();
      }
    }
    for (const Value& fv : feedback->elements()) {
      ReportResultFeedback f;
      if (!ResultsMembersAmong(fv, kResultFeedbackKeys) || !ResultsText(fv, "id", f.id) ||
          !ResultsInteger(fv, "revision", f.revision) || !ResultsText(fv, "kind", f.kind) ||
          !ResultsText(fv, "message", f.message)) {
        return invalid();
      }
      // Feedback ids must be canonical, while source record ids above may use either letter case.
      if (!platform::companyconnection::IsCanonicalUuid(f.id) || f.revision < 1 ||
          (f.kind != "SUPPLEMENT" && f.kind != "REWORK" && f.kind != "INFO") ||
          !ledger::NonBlank(f.message, ledger::kMaxText)) {
        return invalid();
      }
      // No set is kept for feedback. Its ids have a single spelling, so this strict order alone
      // refuses repeats: revision 1 after revision 1 of the same id fails on the equality.
      if (!r.feedback.empty()) {
        const ReportResultFeedback& prev = r.feedback.back();
        if (prev.id > f.id || (prev.id == f.id && prev.revision >= f.revision)) return invalid();
      }
      r.feedback.push_back(std::move(f));
    }
    out.records.push_back(std::move(r));
  }
  return out;
}

base::Result<ReportResults> projectReportResults(std::string_view company,
                                                 std::string_view recipient, const Value& c) {
  ReportResults doc;
  base::Result<base::uuid::Uuid> case_id = base::uuid::Parse(tree::Text(c, "id"));
  // An id that does not parse is copied as it stands and left for the reader to refuse.
  doc.caseId = case_id ? case_id->ToString() : std::string(tree::Text(c, "id"));
  doc.caseRevision = tree::Integer(c, "revision");
  for (const Value& report : tree::List(c, "reports")) {
    const std::string_view source_company = tree::Text(report, "sourceCompanyId");
    const std::string_view installation = tree::Text(report, "sourceInstallationId");
    // The emptiness tests matter when an argument is empty too: a report without a company or
    // installation must not match by both sides being blank.
    if (tree::Text(report, "sourceProduct") != "tuvo" ||
        tree::Text(report, "sourceNamespace") != "tuvo.field-report" || source_company.empty() ||
        installation.empty() || source_company != company || installation != recipient) {
      continue;
    }
    ReportResultRecord r;
    r.sourceRecordId = std::string(tree::Text(report, "sourceRecordId"));
    r.sourceRevision = tree::Integer(report, "revision");
    r.status = std::string(tree::Text(report, "verification"));
    // Feedback points at the case's own id for the report, whereas the document carries the
    // sender's sourceRecordId, so both ids are needed here.
    const std::string_view own_id = tree::Text(report, "id");
    for (const Value& f : tree::List(c, "feedback")) {
      // Feedback about the report alone: no assignment, item or stage named beside it.
      if (tree::Text(f, "recordId") != own_id || !tree::Text(f, "assignmentId").empty() ||
          !tree::Text(f, "itemId").empty() || !tree::Text(f, "stageId").empty()) {
        continue;
      }
      r.feedback.push_back({std::string(tree::Text(f, "id")), tree::Integer(f, "revision"),
                            std::string(tree::Text(f, "kind")),
                            std::string(tree::Text(f, "message"))});
    }
    // Sorting makes the bytes independent of the order in which the case lists its entries, and
    // the reader refuses unsorted ones.
    std::ranges::sort(r.feedback, ResultsFeedbackOrder);
    doc.records.push_back(std::move(r));
  }
  std::ranges::sort(doc.records, ResultsRecordOrder);
  // The round trip is the validation: a repeated feedback revision, an unknown status or an
  // encoding above the size limit comes out as ErrInvalid instead of a document.
  return decodeReportResults(EncodeReportResults(doc));
}

}  // namespace executionbilling::sibling::delivery
