/*
 * Brings the stored data of three fixed quote numbers up to the current shape when it is read. One
 * entry point adds a missing numbering rule to the document; the other swaps a two-member
 * calculation result for the full one, once its figures agree with the document. Both return their
 * input untouched when the quote number or the shape does not call for a change, and fail when a
 * text they have to parse is not usable JSON.
 */
#include "internal/varnestras/document/legacy_sample.h"

#include <algorithm>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/varnestras/document/document.h"

namespace varnestras::document {
namespace {

using base::json::Value;

base::Result<Value> ParseObject(std::string_view text) {
  auto v = ParseDocumentText(text);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("json: cannot read a non-object as a member map");
  return v;
}

// The span holds offsets, so text must be the same text that v was parsed from.
std::string_view Source(std::string_view text, const Value& v) {
  return text.substr(v.span().begin, v.span().end - v.span().begin);
}

// A missing member and one of another type both read as empty text, so the comparisons below need
// no error path.
std::string StringMember(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v != nullptr && v->is_string() ? std::string(v->string_value()) : std::string();
}

// A missing member, a non-number and a number that Int64 cannot give all read as 0.
std::int64_t IntMember(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (v == nullptr || !v->is_number()) return 0;
  return v->Int64().value_or(0);
}

// Installments are compared by position, so the same entries in another order do not match.
bool SameInstallments(const Value& stored, const std::vector<Installment>& doc) {
  if (!stored.is_array() || stored.elements().size() != doc.size()) return false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Value& s = stored.elements()[i];
    const Installment& d = doc[i];
    if (!s.is_object() || StringMember(s, "id") != d.ID || StringMember(s, "name") != d.Name ||
        StringMember(s, "description") != d.Description ||
        StringMember(s, "inputType") != d.InputType ||
        StringMember(s, "percentage") != d.Percentage ||
        IntMember(s, "fixedGrossAmount") != d.FixedGrossAmount ||
        IntMember(s, "grossAmount") != d.GrossAmount ||
        IntMember(s, "remainderAdjustment") != d.RemainderAdjustment) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsLegacySampleQuoteNumber(std::string_view quoteNumber) noexcept {
  return quoteNumber == "Q-DEMO-20260803-001" || quoteNumber == "Q-DEMO-20260803-002" ||
         quoteNumber == "Q-DEMO-20260803-003";
}

base::Result<std::string> NormalizeLegacySample(std::string_view document,
                                                std::string_view quoteNumber) {
  // Other quotes return before any parsing, so even a text that is not JSON passes through without
  // an error.
  if (!IsLegacySampleQuoteNumber(quoteNumber)) return std::string(document);
  auto root = ParseObject(document);
  if (!root) return base::Fail(root.error());
  // A document that already has a rule keeps its bytes: it is neither compacted nor sorted, and a
  // second run changes nothing.
  if (root->Find("itemNumbering") != nullptr) return std::string(document);
  std::vector<std::pair<std::string, std::string>> members;
  // Values are taken from the source text rather than written anew from the parsed tree.
  for (const auto& m : root->members())
    members.emplace_back(m.key, CompactJson(Source(document, m.value)));
  members.emplace_back("itemNumbering",
                       R"({"mode":"GENERATED","levels":[{"style":"ARABIC","separator":"."}]})");
  // The rule was appended last; sorting the pairs by key moves it to its place among the other
  // members.
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    if (out.size() > 1) out += ',';
    base::json::AppendQuoted(out, key);
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

base::Result<std::string> NormalizeLegacySampleCalculationResult(std::string_view document,
                                                                 std::string_view result,
                                                                 std::string_view quoteNumber) {
  if (!IsLegacySampleQuoteNumber(quoteNumber)) return std::string(result);
  auto stored = ParseObject(result);
  if (!stored) return base::Fail(stored.error());
  const Value* installments = stored->Find("installments");
  const Value* totals = stored->Find("totals");
  // Exactly these two members mark the short form; a result with a third one is left alone.
  if (stored->members().size() != 2 || installments == nullptr || totals == nullptr)
    return std::string(result);
  auto doc_root = ParseDocumentText(document);
  if (!doc_root) return base::Fail(doc_root.error());
  // Old samples lack members that the format now requires; the view is read as far as it goes.
  Document doc;
  DecodeDocument(document, *doc_root, doc);
  bool totals_match = totals->is_object() &&
                      IntMember(*totals, "netTotal") == doc.Totals.NetTotal &&
                      IntMember(*totals, "taxTotal") == doc.Totals.TaxTotal &&
                      IntMember(*totals, "grossTotal") == doc.Totals.GrossTotal;
  if (!totals_match || !SameInstallments(*installments, doc.Installments))
    return std::string(result);
  // The new result is written from the decoded document; the stored one served only for the
  // comparison.
  return WriteCalculationResult(doc);
}

}  // namespace varnestras::document
