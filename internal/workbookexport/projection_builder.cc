// The export projection of a calculated draft or of a saved version. The documents are read
// leniently (members not named here are ignored) because the projection must keep working on
// documents stored by earlier releases; what it reads it checks, and nothing is repaired.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/jsonschema/compare.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/document/document.h"
#include "internal/varnestras/document/validate.h"
#include "internal/workbookexport/workbookexport.h"

namespace workbookexport {
namespace {

namespace json = base::json;

// CheckSource compares State with these two texts exactly, so "draft" or an empty state is
// refused. BuildProjection accepts only the first and BuildFormalProjection only the second.
constexpr std::string_view kStateDraft = "DRAFT";
constexpr std::string_view kStateFormal = "FORMAL";
// These three modes change how adjustments are shared between lines and quote-level rows. Under
// any other mode, discounts keep their stored total and no manual adjustment row is added.
constexpr std::string_view kModeRowPriceOverride = "ROW_PRICE_OVERRIDE";
constexpr std::string_view kModeLockedHeader = "LOCKED_TOTAL_HEADER";
constexpr std::string_view kModeLockedProportional = "LOCKED_TOTAL_PROPORTIONAL";

// ---- The lenient reading model -----------------------------------------------------------

struct Allocation {
  // Matched by text against a discount's ID in AllocationsOutsideOverrides.
  std::string DiscountID;
  std::int64_t Adjustment = 0;
  // Compares every field, so a field added here automatically joins the agreement check in
  // CheckFormalEvidence. The same holds for the other defaulted comparisons below.
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// What the stored result document's rows say of one line.
struct LineEvidence {
  // The same type is filled from a line of the quote document's tree and from a row of the result
  // document, which lets the two be compared with a plain ==.
  std::string ID;
  std::int64_t PriceLineTotal = 0;
  // Empty optional when the member is absent or null, which is not equal to a present but empty
  // list. A document with [] and a result row without the member therefore disagree.
  std::optional<std::vector<Allocation>> DiscountAllocations;
  std::int64_t ManualAllocationAdjustment = 0;
  std::int64_t FinalLineTotal = 0;
  friend bool operator==(const LineEvidence&, const LineEvidence&) = default;
};

// One type serves both groups and lines, and the reader fills whatever members are present.
// Quantity and prices stay as text here and are parsed to Decimal only when TreeProjector builds
// the line, so a number that does not read is reported there.
struct DocNode {
  std::string NodeType, ID, Name, Note;
  std::vector<DocNode> Children;
  std::string ItemCode, ItemName, Particulars, Unit, Quantity;
  std::string BasePrice;
  // Set by the presence of the override object alone. If that object has no price, OverridePrice
  // stays empty and the line fails as an unreadable price instead of falling back to BasePrice.
  bool HasOverride = false;
  std::string OverridePrice;
  std::optional<std::string> UnitPriceAnalysisID;
  LineEvidence Evidence;  // ID and the amounts of a line

  // Everything that is not exactly "GROUP" is handled as a line, including a node without a type.
  bool IsGroup() const noexcept { return NodeType == "GROUP"; }
};

// Numbers are kept as their text and parsed in ProjectAnalyses, where one unreadable value refuses
// the whole projection.
struct DocAnalysisRow {
  std::string ID, RowKind, Category, Name, Code, Unit, Quantity, PriceSource, UnitPrice;
  std::optional<std::string> LinkedAnalysisID;
  std::string Amount, Note;
};

// An absent text member is left empty. ProjectAnalyses tolerates that for WorkItemTotal, but not
// for the other numeric members.
struct DocAnalysis {
  std::string ID, AnalysisNo, Name, OutputUnit, OutputQuantity;
  std::string Labor, Material, Equipment, Miscellaneous;
  std::string WorkItemTotal, CalculatedUnitPrice, AdoptedUnitPrice, AdjustmentReason, Remarks;
  std::vector<DocAnalysisRow> Rows;
};

// Percentage is compared as text, so "5" in one document and "5.0" in the other count as
// different. The optionals keep absent apart from empty for the same comparison.
struct DocDiscount {
  std::string ID, Name, Description, Percentage;
  std::optional<std::vector<std::string>> EligibleRowIDs;
  std::int64_t EligibleAmountBefore = 0, EligibleAmountAfter = 0, TotalAdjustment = 0;
  std::optional<std::string> RemainderCarrierRowID;
  friend bool operator==(const DocDiscount&, const DocDiscount&) = default;
};

struct DocManualAdjustment {
  std::string Mode;
  std::int64_t HeaderAdjustment = 0;
  std::optional<std::vector<std::string>> EligibleRowIDs;
  std::optional<std::string> RemainderCarrierRowID;
  friend bool operator==(const DocManualAdjustment&, const DocManualAdjustment&) = default;
};

// Rate is compared as text, like a discount's percentage, while the amounts are compared as
// integers.
struct DocTax {
  std::string LockedBasis;
  std::int64_t LockedAmount = 0;
  std::string Rate;
  std::int64_t NetTotal = 0, TaxTotal = 0, GrossTotal = 0;
  friend bool operator==(const DocTax&, const DocTax&) = default;
};

// Installments are read only to check that the two stored documents agree; the projection does not
// carry them.
struct DocInstallment {
  std::string ID, Name, Description, InputType, Percentage;
  std::int64_t FixedGrossAmount = 0, GrossAmount = 0, RemainderAdjustment = 0;
  friend bool operator==(const DocInstallment&, const DocInstallment&) = default;
};

// The members the quote document and the calculation result document share.
struct DocCommon {
  // This member and Totals are left out of SameCommon because CheckFormalEvidence checks them
  // itself, against the separately supplied evidence as well as between the two documents.
  std::string CalculationVersion;
  std::optional<std::vector<DocDiscount>> Discounts;
  DocManualAdjustment ManualAdjustment;
  DocTax Tax;
  std::optional<std::vector<DocInstallment>> Installments;
  std::optional<std::string> InstallmentRemainderCarrierID;
  ProjectionTotals Totals;
};

// Only the quote document has the header, the node tree and the analyses, so it is the one that
// Project works from.
struct Doc : DocCommon {
  std::string SchemaVersion;
  ProjectionHeader Header;
  std::vector<DocNode> Nodes;
  std::vector<DocAnalysis> UnitPriceAnalyses;
};

// The result document lists its lines flat, without groups. It is used only as a check on the
// quote document and is dropped afterwards.
struct ResultDoc : DocCommon {
  // Kept optional so that a result document without rows can be refused, even when the quote has
  // no lines.
  std::optional<std::vector<LineEvidence>> Rows;
};

// Reads members the way a lenient decoder does: absent and null leave the default, a member of
// another JSON type is the first failure, which ends the reading.
class Lenient {
 public:
  // Holds the first failure only. Callers may run all their reads without checking each one and
  // test failed() once at the end.
  const std::string& error() const noexcept { return error_; }
  bool failed() const noexcept { return !error_.empty(); }

  // v must be an object (or null, read as an empty one).
  bool Object(const json::Value& v, std::string_view what) {
    // Null passes here because Member returns nothing for a value that is not an object, so every
    // later read leaves its default in place.
    if (v.is_object() || v.is_null()) return true;
    Fail(what, json::Type::kObject, v.type());
    return false;
  }
  // Returns null in four cases: an earlier failure, a parent that is not an object, a member that
  // is absent or null, and a member of the wrong type. Only the last records an error, so a null
  // return does not by itself mean failure.
  const json::Value* Member(const json::Value& obj, std::string_view name, json::Type want) {
    if (failed() || !obj.is_object()) return nullptr;
    const json::Value* m = obj.Find(name);
    if (m == nullptr || m->is_null()) return nullptr;
    if (m->type() != want) {
      Fail(name, want, m->type());
      return nullptr;
    }
    return m;
  }
  // Writes only when the string is present, so out must already hold the wanted default.
  void Text(const json::Value& obj, std::string_view name, std::string& out) {
    if (const json::Value* m = Member(obj, name, json::Type::kString)) out = m->string_value();
  }
  void Text(const json::Value& obj, std::string_view name, std::optional<std::string>& out) {
    if (const json::Value* m = Member(obj, name, json::Type::kString)) out = m->string_value();
  }
  void Amount(const json::Value& obj, std::string_view name, std::int64_t& out) {
    const json::Value* m = Member(obj, name, json::Type::kNumber);
    if (m == nullptr) return;
    // A JSON number can still be a fraction or too large for an amount. It is refused rather than
    // rounded, since the amounts are compared and summed exactly.
    base::Result<std::int64_t> n = m->Int64();
    if (!n) {
      // Setting the error directly cannot hide an earlier one: Member returns null after a
      // failure, so this point is reached only while the reader is clean.
      error_ = "json: member \"" + std::string(name) + "\" is not a whole 64-bit amount";
      return;
    }
    out = *n;
  }
  // Elements are read into a local vector that is moved to out only when all of them succeed, so a
  // failed list leaves out untouched. A present but empty array gives an engaged, empty optional.
  template <typename T>
  void List(const json::Value& obj, std::string_view name, std::optional<std::vector<T>>& out,
            const std::function<void(const json::Value&, T&)>& each) {
    const json::Value* m = Member(obj, name, json::Type::kArray);
    if (m == nullptr) return;
    std::vector<T> items;
    items.reserve(m->elements().size());
    for (const json::Value& e : m->elements()) {
      each(e, items.emplace_back());
      // Stops at the first bad element; the following ones would read nothing and only add default
      // entries.
      if (failed()) return;
    }
    out = std::move(items);
  }
  template <typename T>
  void List(const json::Value& obj, std::string_view name, std::vector<T>& out,
            const std::function<void(const json::Value&, T&)>& each) {
    std::optional<std::vector<T>> items;
    List<T>(obj, name, items, each);
    // For lists where absent and empty mean the same: with no array, out keeps what it had.
    if (items) out = std::move(*items);
  }
  void Texts(const json::Value& obj, std::string_view name,
             std::optional<std::vector<std::string>>& out) {
    // A null element becomes an empty string and keeps its place in the list; an element of any
    // other type is a failure.
    List<std::string>(obj, name, out, [this, name](const json::Value& e, std::string& s) {
      if (e.is_string()) {
        s = e.string_value();
      } else if (!e.is_null()) {
        Fail(name, json::Type::kString, e.type());
      }
    });
  }

 private:
  // Keeps the first message, which names the member where the reading went wrong.
  void Fail(std::string_view name, json::Type want, json::Type got) {
    if (failed()) return;
    error_ = "json: member \"" + std::string(name) + "\" is " + std::string(json::TypeName(got)) +
             ", want " + std::string(json::TypeName(want));
  }

  // Empty means no failure, so every recorded message must be non-empty.
  std::string error_;
};

void ReadAllocations(Lenient& r, const json::Value& obj,
                     std::optional<std::vector<Allocation>>& out) {
  // The same callback shape is used for each list of objects: Object rejects a wrong element type,
  // and the reads then fill the element that List has already appended.
  r.List<Allocation>(obj, "discountAllocations", out, [&r](const json::Value& e, Allocation& a) {
    if (!r.Object(e, "discountAllocations")) return;
    r.Text(e, "discountId", a.DiscountID);
    r.Amount(e, "adjustment", a.Adjustment);
  });
}

// Shared by ReadNode and ReadResultDocument so that both sides of the evidence comparison are read
// by the same rules. A member added here must exist in both documents or CheckFormalEvidence will
// find them unequal.
void ReadLineAmounts(Lenient& r, const json::Value& obj, LineEvidence& out) {
  r.Text(obj, "id", out.ID);
  r.Amount(obj, "priceLineTotal", out.PriceLineTotal);
  ReadAllocations(r, obj, out.DiscountAllocations);
  r.Amount(obj, "manualAllocationAdjustment", out.ManualAllocationAdjustment);
  r.Amount(obj, "finalLineTotal", out.FinalLineTotal);
}

void ReadPriceText(Lenient& r, const json::Value* price, std::string& out) {
  // A missing price object leaves the text empty, which later fails to parse as a decimal instead
  // of counting as zero.
  if (price != nullptr) r.Text(*price, "normalizedNetUnitPrice", out);
}

// Recursion is bounded by the reader's depth cap on the parsed text.
void ReadNode(Lenient& r, const json::Value& v, DocNode& n) {
  // A null element still leaves a node in the list, with no id. NumberIndex::Covers then refuses
  // it, because Build admits no empty id.
  if (!r.Object(v, "nodes")) return;
  r.Text(v, "nodeType", n.NodeType);
  r.Text(v, "id", n.ID);
  r.Text(v, "name", n.Name);
  r.Text(v, "note", n.Note);
  if (const json::Value* item = r.Member(v, "item", json::Type::kObject)) {
    r.Text(*item, "code", n.ItemCode);
    r.Text(*item, "name", n.ItemName);
  }
  r.Text(v, "specification", n.Particulars);
  r.Text(v, "unit", n.Unit);
  r.Text(v, "quantity", n.Quantity);
  ReadPriceText(r, r.Member(v, "basePriceSnapshot", json::Type::kObject), n.BasePrice);
  // Member gives null for an absent or null override, so a stored null means the line is not
  // overridden.
  if (const json::Value* o = r.Member(v, "manualRowOverride", json::Type::kObject)) {
    n.HasOverride = true;
    ReadPriceText(r, o, n.OverridePrice);
  }
  r.Text(v, "unitPriceAnalysisId", n.UnitPriceAnalysisID);
  // Runs for groups as well, where the amounts normally stay at their defaults;
  // CollectLineEvidence takes them from lines only.
  ReadLineAmounts(r, v, n.Evidence);
  r.List<DocNode>(v, "children", n.Children,
                  [&r](const json::Value& e, DocNode& c) { ReadNode(r, e, c); });
}

void ReadAnalysis(Lenient& r, const json::Value& v, DocAnalysis& a) {
  if (!r.Object(v, "unitPriceAnalyses")) return;
  r.Text(v, "id", a.ID);
  r.Text(v, "analysisNo", a.AnalysisNo);
  r.Text(v, "name", a.Name);
  r.Text(v, "outputUnit", a.OutputUnit);
  r.Text(v, "outputQuantity", a.OutputQuantity);
  if (const json::Value* t = r.Member(v, "categoryTotals", json::Type::kObject)) {
    r.Text(*t, "labor", a.Labor);
    r.Text(*t, "material", a.Material);
    r.Text(*t, "equipment", a.Equipment);
    r.Text(*t, "miscellaneous", a.Miscellaneous);
  }
  r.Text(v, "workItemTotal", a.WorkItemTotal);
  r.Text(v, "calculatedUnitPrice", a.CalculatedUnitPrice);
  r.Text(v, "adoptedUnitPrice", a.AdoptedUnitPrice);
  r.Text(v, "adjustmentReason", a.AdjustmentReason);
  r.Text(v, "remarks", a.Remarks);
  // The lambda appends rows in stored order, and ProjectAnalyses keeps that order.
  r.List<DocAnalysisRow>(v, "rows", a.Rows, [&r](const json::Value& e, DocAnalysisRow& row) {
    if (!r.Object(e, "rows")) return;
    r.Text(e, "id", row.ID);
    r.Text(e, "rowKind", row.RowKind);
    r.Text(e, "category", row.Category);
    r.Text(e, "name", row.Name);
    r.Text(e, "code", row.Code);
    r.Text(e, "unit", row.Unit);
    r.Text(e, "quantity", row.Quantity);
    r.Text(e, "priceSource", row.PriceSource);
    r.Text(e, "unitPrice", row.UnitPrice);
    r.Text(e, "linkedAnalysisId", row.LinkedAnalysisID);
    r.Text(e, "amount", row.Amount);
    r.Text(e, "note", row.Note);
  });
}

// A missing header or customer is not an error at this stage and leaves the fields empty;
// ValidUntil alone keeps absent apart from empty.
void ReadHeader(Lenient& r, const json::Value& root, ProjectionHeader& h) {
  const json::Value* v = r.Member(root, "header", json::Type::kObject);
  if (v == nullptr) return;
  r.Text(*v, "quoteDate", h.QuoteDate);
  r.Text(*v, "validUntil", h.ValidUntil);
  r.Text(*v, "pricePresentationBasis", h.PricePresentationBasis);
  r.Text(*v, "projectName", h.ProjectName);
  r.Text(*v, "paymentTerms", h.PaymentTerms);
  r.Text(*v, "deliveryOrWorkTerms", h.DeliveryOrWorkTerms);
  r.Text(*v, "varnestraContext", h.VarnestraContext);
  r.Text(*v, "externalNote", h.ExternalNote);
  r.Text(*v, "internalNote", h.InternalNote);
  const json::Value* c = r.Member(*v, "customer", json::Type::kObject);
  if (c == nullptr) return;
  r.Text(*c, "customerType", h.Customer.CustomerType);
  r.Text(*c, "name", h.Customer.Name);
  r.Text(*c, "taxId", h.Customer.TaxID);
  r.Text(*c, "address", h.Customer.Address);
  r.Text(*c, "contactName", h.Customer.ContactName);
  r.Text(*c, "phone", h.Customer.Phone);
  r.Text(*c, "email", h.Customer.Email);
}

// Both documents go through this one function, so SameCommon compares values that were read and
// defaulted in the same way.
void ReadCommon(Lenient& r, const json::Value& root, DocCommon& d) {
  r.Text(root, "calculationVersion", d.CalculationVersion);
  r.List<DocDiscount>(root, "discounts", d.Discounts, [&r](const json::Value& e, DocDiscount& x) {
    if (!r.Object(e, "discounts")) return;
    r.Text(e, "id", x.ID);
    r.Text(e, "name", x.Name);
    r.Text(e, "description", x.Description);
    r.Text(e, "percentage", x.Percentage);
    r.Texts(e, "eligibleRowIds", x.EligibleRowIDs);
    r.Amount(e, "eligibleAmountBefore", x.EligibleAmountBefore);
    r.Amount(e, "eligibleAmountAfter", x.EligibleAmountAfter);
    r.Amount(e, "totalAdjustment", x.TotalAdjustment);
    r.Text(e, "remainderCarrierRowId", x.RemainderCarrierRowID);
  });
  if (const json::Value* m = r.Member(root, "manualAdjustment", json::Type::kObject)) {
    r.Text(*m, "mode", d.ManualAdjustment.Mode);
    r.Amount(*m, "headerAdjustment", d.ManualAdjustment.HeaderAdjustment);
    r.Texts(*m, "eligibleRowIds", d.ManualAdjustment.EligibleRowIDs);
    r.Text(*m, "remainderCarrierRowId", d.ManualAdjustment.RemainderCarrierRowID);
  }
  if (const json::Value* t = r.Member(root, "tax", json::Type::kObject)) {
    r.Text(*t, "lockedBasis", d.Tax.LockedBasis);
    r.Amount(*t, "lockedAmount", d.Tax.LockedAmount);
    r.Text(*t, "rate", d.Tax.Rate);
    r.Amount(*t, "netTotal", d.Tax.NetTotal);
    r.Amount(*t, "taxTotal", d.Tax.TaxTotal);
    r.Amount(*t, "grossTotal", d.Tax.GrossTotal);
  }
  r.List<DocInstallment>(root, "installments", d.Installments,
                         [&r](const json::Value& e, DocInstallment& x) {
                           if (!r.Object(e, "installments")) return;
                           r.Text(e, "id", x.ID);
                           r.Text(e, "name", x.Name);
                           r.Text(e, "description", x.Description);
                           r.Text(e, "inputType", x.InputType);
                           r.Text(e, "percentage", x.Percentage);
                           r.Amount(e, "fixedGrossAmount", x.FixedGrossAmount);
                           r.Amount(e, "grossAmount", x.GrossAmount);
                           r.Amount(e, "remainderAdjustment", x.RemainderAdjustment);
                         });
  r.Text(root, "installmentRemainderCarrierId", d.InstallmentRemainderCarrierID);
  if (const json::Value* t = r.Member(root, "totals", json::Type::kObject)) {
    r.Amount(*t, "netTotal", d.Totals.NetTotal);
    r.Amount(*t, "taxTotal", d.Totals.TaxTotal);
    r.Amount(*t, "grossTotal", d.Totals.GrossTotal);
  }
}

// The reader's depth cap (64) bounds every recursive walk below.
base::Result<json::Value> ParseText(std::string_view text) {
  // The size limit is the one the document module sets, and it applies to result documents and to
  // the texts compared by SameJson too.
  return json::Parse(text, {.max_bytes = varnestras::document::kMaxDocumentBytes});
}

// The decoder's message when the text does not read.
base::Result<Doc> ReadDocument(std::string_view text) {
  base::Result<json::Value> root = ParseText(text);
  if (!root) return base::Fail(root.error());
  Lenient r;
  Doc d;
  // The root must be a real object. Lenient::Object would let a null root through as an empty
  // document.
  if (!root->is_object()) return base::Fail("json: document is not an object");
  r.Text(*root, "schemaVersion", d.SchemaVersion);
  ReadHeader(r, *root, d.Header);
  r.List<DocNode>(*root, "nodes", d.Nodes,
                  [&r](const json::Value& e, DocNode& n) { ReadNode(r, e, n); });
  r.List<DocAnalysis>(*root, "unitPriceAnalyses", d.UnitPriceAnalyses,
                      [&r](const json::Value& e, DocAnalysis& a) { ReadAnalysis(r, e, a); });
  ReadCommon(r, *root, d);
  // The only failure check needed for the whole document, since every read after the first failure
  // does nothing.
  if (r.failed()) return base::Fail(r.error());
  return d;
}

// Reads only the rows and the shared members, because nothing else in the result document is
// compared.
base::Result<ResultDoc> ReadResultDocument(std::string_view text) {
  base::Result<json::Value> root = ParseText(text);
  if (!root) return base::Fail(root.error());
  if (!root->is_object()) return base::Fail("json: result document is not an object");
  Lenient r;
  ResultDoc d;
  r.List<LineEvidence>(*root, "rows", d.Rows, [&r](const json::Value& e, LineEvidence& x) {
    if (r.Object(e, "rows")) ReadLineAmounts(r, e, x);
  });
  ReadCommon(r, *root, d);
  if (r.failed()) return base::Fail(r.error());
  return d;
}

// ---- Same JSON ---------------------------------------------------------------------------

// Member order and white space do not matter, and numbers compare by the value their text
// writes (100.0 is 100), exactly, never through double.
bool SameJson(std::string_view a, std::string_view b) {
  // Two texts that do not parse are never the same, not even when they are identical, so
  // unreadable input cannot pass the comparison in CheckCalculated.
  base::Result<json::Value> x = ParseText(a);
  base::Result<json::Value> y = ParseText(b);
  return x && y && base::jsonschema::JsonEqual(*x, *y);
}

// ---- Checks ------------------------------------------------------------------------------

base::Error CheckSource(const BuildSource& source, std::string_view want_state) {
  const bool draft = source.State == kStateDraft;
  const bool formal = source.State == kStateFormal;
  // A default-constructed time counts as not set.
  if (source.QuoteID.empty() || source.GeneratedAt == base::Time{}) {
    return ErrInvalidSourceMetadata;
  }
  // A draft is identified by its revision and a formal quote by its version, with the other number
  // left at 0. Revision 3 with version 0 passes as a draft; revision 3 with version 1 fails for
  // both states.
  if (draft && (source.Revision < 1 || source.Version != 0)) return ErrInvalidSourceMetadata;
  if (formal && (source.Version < 1 || source.Revision != 0)) return ErrInvalidSourceMetadata;
  if (!draft && !formal) return ErrInvalidSourceMetadata;
  // Even a well-formed source must match the entry point, so a formal source cannot be used to
  // label a draft projection.
  if (source.State != want_state) return ErrInvalidSourceMetadata;
  return {};
}

// False both when validation itself fails and when it reports field errors.
bool ValidDocument(std::string_view text) {
  base::Result<std::vector<varnestras::document::FieldError>> errors =
      varnestras::document::Validate(text);
  return errors && errors->empty();
}

// Proves that the result belongs to its document by calculating the document again and comparing
// the totals and both texts. Anything edited after calculation, or never calculated, ends in the
// same ErrUncalculatedResult.
base::Error CheckCalculated(const varnestras::document::Result& calculated) {
  if (calculated.Document.empty() || calculated.ResultDocument.empty()) {
    return ErrUncalculatedResult;
  }
  if (!ValidDocument(calculated.Document)) return ErrUncalculatedResult;
  base::Result<varnestras::calculation::DocumentCalculation> again =
      varnestras::calculation::Calculate(calculated.Document);
  if (!again || !again->FieldErrors.empty()) return ErrUncalculatedResult;
  const varnestras::document::Result& r = again->Result;
  if (r.NetTotal != calculated.NetTotal || r.TaxTotal != calculated.TaxTotal ||
      r.GrossTotal != calculated.GrossTotal) {
    return ErrUncalculatedResult;
  }
  // Compared as JSON values, so a result that was stored and written out again with other spacing
  // or member order still matches.
  if (!SameJson(r.Document, calculated.Document) ||
      !SameJson(r.ResultDocument, calculated.ResultDocument)) {
    return ErrUncalculatedResult;
  }
  return {};
}

// Depth-first, descending into groups; recursion is bounded by the document's depth cap.
void CollectLineEvidence(const std::vector<DocNode>& nodes, std::vector<LineEvidence>& out) {
  for (const DocNode& n : nodes) {
    if (n.IsGroup()) {
      CollectLineEvidence(n.Children, out);
    } else {
      // Appended in document order. CheckFormalEvidence compares this list with the result rows
      // position by position, so the same rows in another order do not match.
      out.push_back(n.Evidence);
    }
  }
}

// Leaves out the calculation version and the totals, which the caller has to compare itself.
bool SameCommon(const DocCommon& a, const DocCommon& b) {
  return a.Discounts == b.Discounts && a.ManualAdjustment == b.ManualAdjustment && a.Tax == b.Tax &&
         a.Installments == b.Installments &&
         a.InstallmentRemainderCarrierID == b.InstallmentRemainderCarrierID;
}

// Does not recalculate, unlike the draft check. It requires the stored document, the stored result
// and the separately supplied version and totals to agree with each other, and returns the decoded
// document so that the caller need not read it twice. Every failure gives the same error, without
// saying which check refused.
base::Result<Doc> CheckFormalEvidence(const FormalProjectionEvidence& evidence) {
  if (evidence.Document.empty() || evidence.ResultDocument.empty()) {
    return base::Fail(ErrInvalidFormalEvidence);
  }
  if (!ValidDocument(evidence.Document)) return base::Fail(ErrInvalidFormalEvidence);
  base::Result<Doc> doc = ReadDocument(evidence.Document);
  base::Result<ResultDoc> result = ReadResultDocument(evidence.ResultDocument);
  if (!doc || !result) return base::Fail(ErrInvalidFormalEvidence);
  if (doc->SchemaVersion != varnestras::document::kSchemaVersion) {
    return base::Fail(ErrInvalidFormalEvidence);
  }
  const std::string& version = doc->CalculationVersion;
  // The version must be one of the two known ones and be the same in the document, the result and
  // the evidence.
  if ((version != varnestras::document::kCalculationV1 &&
       version != varnestras::document::kCalculationV2) ||
      version != evidence.CalculationVersion || result->CalculationVersion != version) {
    return base::Fail(ErrInvalidFormalEvidence);
  }
  // Comparing the document with both others also shows that those two agree.
  if (doc->Totals != result->Totals || doc->Totals != evidence.Totals) {
    return base::Fail(ErrInvalidFormalEvidence);
  }
  std::vector<LineEvidence> lines;
  CollectLineEvidence(doc->Nodes, lines);
  // Compares ids, amounts, allocations and order in one step; a missing, extra or moved row makes
  // the vectors unequal.
  if (!result->Rows || lines != *result->Rows) return base::Fail(ErrInvalidFormalEvidence);
  if (!SameCommon(*doc, *result)) return base::Fail(ErrInvalidFormalEvidence);
  return doc;
}

// ---- Projection --------------------------------------------------------------------------

base::Error ValueError(std::string_view what) {
  // Wraps the sentinel and adds the name of the value to its message, so "line price" ends up
  // after the general text.
  return base::WithMessage(ErrInvalidProjectionValue,
                           ErrInvalidProjectionValue.Message() + ": " + std::string(what));
}

// Looks up resolved item numbers by node id. The index stores pointers into the vector given to
// Build, so that vector must outlive it and must not change. Build must succeed before Covers or
// Find is used.
class NumberIndex {
 public:
  // False on an empty or repeated id or full text, or an empty fragment.
  bool Build(const std::vector<varnestras::numbering::Number>& numbers) {
    std::unordered_set<std::string_view> fulls;
    by_id_.reserve(numbers.size());
    for (const varnestras::numbering::Number& n : numbers) {
      if (n.ID.empty() || n.Fragment.empty() || n.Full.empty()) return false;
      // An insert that finds an existing key returns false in second, which is how a repeated id
      // or full number is noticed.
      if (!by_id_.emplace(n.ID, &n).second || !fulls.insert(n.Full).second) return false;
    }
    return true;
  }

  // Every node must have a number of its own depth, and every number a node.
  bool Covers(const std::vector<DocNode>& nodes) const {
    std::unordered_set<std::string_view> met;
    struct Frame {
      const std::vector<DocNode>* nodes;
      int depth;
    };
    // An explicit stack replaces recursion. The order of visits does not matter, because each node
    // is checked on its own.
    std::vector<Frame> stack{{&nodes, 0}};
    while (!stack.empty()) {
      // Copied before the pop, since a reference to the top frame would dangle once it is removed.
      const Frame f = stack.back();
      stack.pop_back();
      for (const DocNode& n : *f.nodes) {
        const varnestras::numbering::Number* number = Find(n.ID);
        if (number == nullptr || number->Depth != f.depth) return false;
        met.insert(n.ID);
        if (n.IsGroup()) stack.push_back({&n.Children, f.depth + 1});
      }
    }
    // Every id in met was found in the index, so equal sizes mean that no number is left over.
    // Five numbers for four nodes give 4 against 5 and are refused.
    return met.size() == by_id_.size();
  }

  const varnestras::numbering::Number* Find(std::string_view id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const varnestras::numbering::Number*> by_id_;
};

// Turns a parse failure into a projection error that names the value instead of passing on the
// parser's message.
base::Result<Decimal> ReadDecimal(std::string_view text, std::string_view what) {
  base::Result<Decimal> d = base::decimal::Parse(text);
  if (!d) return base::Fail(ValueError(what));
  return d;
}

// The line's amount before the adjustments that the quote-level adjustment rows carry.
base::Result<std::int64_t> BudgetLineTotal(const DocNode& n, std::string_view mode) {
  // Works backwards from the final total by subtracting each adjustment that gets its own row. A
  // final total of 850 with a discount allocation of -100 and a proportional manual share of -50
  // gives 850 + 100 + 50 = 1000; the rows then bring back the -150.
  std::int64_t total = n.Evidence.FinalLineTotal;
  // Overridden lines' allocations never reached their final total in this mode, nor the rows.
  const bool rows_carry_allocations = mode != kModeRowPriceOverride || !n.HasOverride;
  if (rows_carry_allocations && n.Evidence.DiscountAllocations) {
    for (const Allocation& a : *n.Evidence.DiscountAllocations) {
      // The builtin returns true on overflow, and the line is refused rather than exported with a
      // wrapped amount.
      if (__builtin_sub_overflow(total, a.Adjustment, &total)) {
        return base::Fail(ValueError("budget line total"));
      }
    }
  }
  // The manual share is taken out only in this mode, matching AddQuoteLevelAdjustments, which adds
  // the row that sums these shares only in this mode. The two conditions must change together.
  if (mode == kModeLockedProportional &&
      __builtin_sub_overflow(total, n.Evidence.ManualAllocationAdjustment, &total)) {
    return base::Fail(ValueError("budget line total"));
  }
  return total;
}

// Builds the tree and the flat list of lines in one walk. Both point to the same immutable
// ProjectionLine, so they cannot drift apart, and the list comes out in depth-first order.
class TreeProjector {
 public:
  TreeProjector(const Doc& doc, const NumberIndex& numbers, VarnestraExportProjection& out)
      : doc_(doc), numbers_(numbers), out_(out) {}

  // Recursion is bounded by the document's depth cap.
  base::Error Nodes(const std::vector<DocNode>& nodes, std::int64_t depth,
                    std::vector<ProjectionNode>& out) {
    out.reserve(nodes.size());
    for (const DocNode& n : nodes) {
      ProjectionNode& p = out.emplace_back();
      // Used below without a null check. This relies on Project having run NumberIndex::Covers on
      // the same nodes first.
      const varnestras::numbering::Number* number = numbers_.Find(n.ID);
      p.ID = n.ID;
      p.NodeType = n.NodeType;
      p.Name = n.Name;
      p.Note = n.Note;
      p.Depth = depth;
      p.ItemNumber = number->Fragment;
      p.FullItemNumber = number->Full;
      if (n.IsGroup()) {
        // An error leaves the output half filled, which does no harm because Project then returns
        // the error and drops it.
        if (base::Error err = Nodes(n.Children, depth + 1, p.Children)) return err;
        continue;
      }
      base::Result<std::shared_ptr<const ProjectionLine>> line = Line(n, p);
      if (!line) return line.error();
      // A line shows the name of its item, replacing the node's own name copied above; groups keep
      // theirs.
      p.Name = (*line)->Name;
      // The copy must come before the move below, or the node would be left with a null line.
      p.Line = *line;
      out_.Lines.push_back(std::move(*line));
    }
    return {};
  }

 private:
  base::Result<std::shared_ptr<const ProjectionLine>> Line(const DocNode& n,
                                                           const ProjectionNode& p) {
    auto line = std::make_shared<ProjectionLine>();
    line->ID = n.ID;
    line->ItemNumber = p.ItemNumber;
    line->FullItemNumber = p.FullItemNumber;
    line->Code = n.ItemCode;
    line->Name = n.ItemName;
    line->Particulars = n.Particulars;
    line->Unit = n.Unit;
    base::Result<Decimal> quantity = ReadDecimal(n.Quantity, "line quantity");
    if (!quantity) return base::Fail(quantity.error());
    line->Quantity = *quantity;
    base::Result<Decimal> price =
        ReadDecimal(n.HasOverride ? n.OverridePrice : n.BasePrice, "line price");
    if (!price) return base::Fail(price.error());
    line->AdoptedUnitPrice = *price;
    line->PriceLineTotal = n.Evidence.PriceLineTotal;
    line->FinalLineTotal = n.Evidence.FinalLineTotal;
    line->ManualAllocationAdjustment = n.Evidence.ManualAllocationAdjustment;
    base::Result<std::int64_t> budget = BudgetLineTotal(n, doc_.ManualAdjustment.Mode);
    if (!budget) return base::Fail(budget.error());
    line->BudgetLineTotal = *budget;
    // An empty id stands for no analysis, and ProjectAnalyses skips such lines.
    line->UnitPriceAnalysisID = n.UnitPriceAnalysisID.value_or("");
    return line;
  }

  // Held by reference, so the projector must not outlive the objects it was built with; Project
  // uses it within one expression.
  const Doc& doc_;
  const NumberIndex& numbers_;
  VarnestraExportProjection& out_;
};

// Every failure reads "…: decimal"; an empty text does not read.
class DecimalReader {
 public:
  // After the first failure nothing more is read, so a caller can read a whole analysis and check
  // once.
  void Read(const std::string& text, Decimal& out) {
    if (failed_) return;
    base::Result<Decimal> d = base::decimal::Parse(text);
    if (!d) {
      failed_ = true;
      return;
    }
    out = *d;
  }
  bool failed() const noexcept { return failed_; }

 private:
  bool failed_ = false;
};

base::Result<std::vector<ProjectionUnitPriceAnalysis>> ProjectAnalyses(
    const std::vector<DocAnalysis>& analyses,
    const std::vector<std::shared_ptr<const ProjectionLine>>& lines) {
  std::unordered_map<std::string_view, const ProjectionLine*> first_use;
  for (const auto& line : lines) {
    if (!line->UnitPriceAnalysisID.empty())
      first_use.emplace(line->UnitPriceAnalysisID, line.get());
  }
  std::vector<ProjectionUnitPriceAnalysis> out;
  out.reserve(analyses.size());
  for (const DocAnalysis& a : analyses) {
    ProjectionUnitPriceAnalysis& p = out.emplace_back();
    DecimalReader r;
    r.Read(a.OutputQuantity, p.OutputQuantity);
    r.Read(a.Labor, p.CategoryTotals.Labor);
    r.Read(a.Material, p.CategoryTotals.Material);
    r.Read(a.Equipment, p.CategoryTotals.Equipment);
    r.Read(a.Miscellaneous, p.CategoryTotals.Miscellaneous);
    // The one number that may be missing; it then keeps the Decimal default. The others must read,
    // even when they are zero.
    if (!a.WorkItemTotal.empty()) r.Read(a.WorkItemTotal, p.WorkItemTotal);
    r.Read(a.CalculatedUnitPrice, p.CalculatedUnitPrice);
    r.Read(a.AdoptedUnitPrice, p.AdoptedUnitPrice);
    p.Rows.reserve(a.Rows.size());
    for (const DocAnalysisRow& row : a.Rows) {
      ProjectionUnitPriceAnalysisRow& pr = p.Rows.emplace_back();
      r.Read(row.Quantity, pr.Quantity);
      r.Read(row.UnitPrice, pr.UnitPrice);
      r.Read(row.Amount, pr.Amount);
      pr.ID = row.ID;
      pr.RowKind = row.RowKind;
      pr.Category = row.Category;
      pr.Name = row.Name;
      pr.Code = row.Code;
      pr.Unit = row.Unit;
      pr.PriceSource = row.PriceSource;
      pr.Note = row.Note;
      pr.LinkedAnalysisID = row.LinkedAnalysisID.value_or("");
    }
    // Covers the analysis and all its rows, and must come before the next analysis starts with a
    // fresh reader.
    if (r.failed()) return base::Fail(ValueError("decimal"));
    p.ID = a.ID;
    p.AnalysisNo = a.AnalysisNo;
    p.Name = a.Name;
    p.OutputUnit = a.OutputUnit;
    p.AdjustmentReason = a.AdjustmentReason;
    p.Remarks = a.Remarks;
    // An analysis that no line refers to is still exported, with its source item fields left at
    // their defaults.
    if (auto it = first_use.find(a.ID); it != first_use.end()) {
      p.SourceItemNumber = it->second->FullItemNumber;
      p.SourceItemName = it->second->Name;
      p.SourceItemUnit = it->second->Unit;
      p.SourceItemQuantity = it->second->Quantity;
    }
  }
  return out;
}

// The allocations naming discount_id on every line without an override, at any depth.
base::Result<std::int64_t> AllocationsOutsideOverrides(const std::vector<DocNode>& nodes,
                                                       std::string_view discount_id) {
  // Needed where a discount's stored total is not the amount that its row should show. Counts the
  // same allocations that BudgetLineTotal removes from lines in ROW_PRICE_OVERRIDE mode, so lines
  // and rows still add up.
  std::int64_t sum = 0;
  std::vector<const std::vector<DocNode>*> stack{&nodes};
  while (!stack.empty()) {
    const std::vector<DocNode>* level = stack.back();
    stack.pop_back();
    for (const DocNode& n : *level) {
      if (n.IsGroup()) {
        stack.push_back(&n.Children);
        continue;
      }
      if (n.HasOverride || !n.Evidence.DiscountAllocations) continue;
      for (const Allocation& a : *n.Evidence.DiscountAllocations) {
        // The id is tested first, so only matching allocations reach the addition and its overflow
        // check.
        if (a.DiscountID == discount_id && __builtin_add_overflow(sum, a.Adjustment, &sum)) {
          return base::Fail(ValueError("discount adjustment"));
        }
      }
    }
  }
  return sum;
}

// Reads the discounts, mode and lines already placed in p, so Project must fill those before
// calling it. Discount rows come first, in document order, followed by at most one manual row.
base::Error AddQuoteLevelAdjustments(const Doc& doc, VarnestraExportProjection& p) {
  const std::string& mode = p.ManualAdjustment.Mode;
  for (const ProjectionDiscount& d : p.Discounts) {
    std::int64_t amount = d.TotalAdjustment;
    // In this mode the allocations on overridden lines did not reach those lines' totals. With -60
    // on an ordinary line and -40 on an overridden one, the row shows -60, not -100.
    if (mode == kModeRowPriceOverride) {
      base::Result<std::int64_t> sum = AllocationsOutsideOverrides(doc.Nodes, d.ID);
      if (!sum) return sum.error();
      amount = *sum;
    }
    p.QuoteLevelAdjustments.push_back({"DISCOUNT", d.ID, d.Name, amount});
  }
  // Here the adjustment lies on the quote as a whole, so its row takes the header amount and
  // BudgetLineTotal leaves the lines alone.
  if (mode == kModeLockedHeader) {
    p.QuoteLevelAdjustments.push_back(
        {std::string(kModeLockedHeader), "", "", p.ManualAdjustment.HeaderAdjustment});
  } else if (mode == kModeLockedProportional) {
    // Summed from the lines rather than taken from the header, so the row equals exactly what
    // BudgetLineTotal removed. Shares of -30 and -20 give a row of -50 and budget lines that are
    // 50 higher.
    std::int64_t sum = 0;
    for (const auto& line : p.Lines) {
      if (__builtin_add_overflow(sum, line->ManualAllocationAdjustment, &sum)) {
        return ValueError("manual allocation adjustment");
      }
    }
    p.QuoteLevelAdjustments.push_back({std::string(kModeLockedProportional), "", "", sum});
  }
  return {};
}

// Common last step of both entry points, which must have checked the document first. The order
// matters: numbers are verified before the tree uses them, lines exist before the analyses look
// for their source item, and the statistics need both.
base::Result<VarnestraExportProjection> Project(const BuildSource& source, const Doc& doc) {
  NumberIndex numbers;
  // Covers runs only if Build succeeded, since a failed Build leaves the index partly filled.
  if (!numbers.Build(source.ResolvedItemNumbers) || !numbers.Covers(doc.Nodes)) {
    return base::Fail(ErrResolvedItemNumbers);
  }
  VarnestraExportProjection p;
  if (base::Error err = TreeProjector(doc, numbers, p).Nodes(doc.Nodes, 0, p.Tree)) {
    return base::Fail(err);
  }
  base::Result<std::vector<ProjectionUnitPriceAnalysis>> analyses =
      ProjectAnalyses(doc.UnitPriceAnalyses, p.Lines);
  if (!analyses) return base::Fail(analyses.error());
  p.UnitPriceAnalyses = std::move(*analyses);
  base::Result<ResourceStatistics> statistics =
      BuildResourceStatistics(p.Lines, p.UnitPriceAnalyses);
  if (!statistics) return base::Fail(statistics.error());
  p.ResourceStatistics = std::move(statistics->Rows);
  if (doc.Discounts) {
    p.Discounts.reserve(doc.Discounts->size());
    for (const DocDiscount& d : *doc.Discounts) {
      ProjectionDiscount& pd = p.Discounts.emplace_back();
      pd.ID = d.ID;
      pd.Name = d.Name;
      pd.Description = d.Description;
      // Validation has passed, so a percentage that does not read cannot be met in practice.
      pd.Percentage = base::decimal::Parse(d.Percentage).value_or(Decimal());
      // The distinction between absent and empty matters only for comparing evidence, so from here
      // on both become an empty list, and a missing carrier becomes an empty id.
      pd.EligibleRowIDs = d.EligibleRowIDs.value_or(std::vector<std::string>{});
      pd.EligibleAmountBefore = d.EligibleAmountBefore;
      pd.EligibleAmountAfter = d.EligibleAmountAfter;
      pd.TotalAdjustment = d.TotalAdjustment;
      pd.RemainderCarrierRowID = d.RemainderCarrierRowID.value_or("");
    }
  }
  p.ManualAdjustment.Mode = doc.ManualAdjustment.Mode;
  p.ManualAdjustment.HeaderAdjustment = doc.ManualAdjustment.HeaderAdjustment;
  p.ManualAdjustment.EligibleRowIDs =
      doc.ManualAdjustment.EligibleRowIDs.value_or(std::vector<std::string>{});
  p.ManualAdjustment.RemainderCarrierRowID =
      doc.ManualAdjustment.RemainderCarrierRowID.value_or("");
  p.Header = doc.Header;
  // Must follow the discounts, the manual adjustment and the lines, all of which it reads from p.
  if (base::Error err = AddQuoteLevelAdjustments(doc, p)) return base::Fail(err);
  // Filled by position, so these values must stay in the order in which ProjectionSource declares
  // its fields.
  p.Source = {source.QuoteID, source.State,       source.Revision,
              source.Version, source.GeneratedAt, source.GeneratedZone};
  // Taken from the checked document and not added up again from the lines.
  p.Totals = doc.Totals;
  return p;
}

}  // namespace

// Draft entry point. The source is checked first because that is cheap, while checking the result
// means a full recalculation.
base::Result<VarnestraExportProjection> BuildProjection(
    const BuildSource& source, const varnestras::document::Result& calculated) {
  if (base::Error err = CheckSource(source, kStateDraft)) return base::Fail(err);
  if (base::Error err = CheckCalculated(calculated)) return base::Fail(err);
  base::Result<Doc> doc = ReadDocument(calculated.Document);
  // Reached when a document passes validation and recalculation but the lenient reader still
  // refuses it; the reader's message is kept to show which member was at fault.
  if (!doc) return base::Fail(ValueError("decode document: " + doc.error().Message()));
  return Project(source, *doc);
}

// Formal entry point. It exports the amounts as they were stored and does not calculate them
// again.
base::Result<VarnestraExportProjection> BuildFormalProjection(
    const BuildSource& source, const FormalProjectionEvidence& evidence) {
  if (base::Error err = CheckSource(source, kStateFormal)) return base::Fail(err);
  // The document returned here is the one that was checked, so the projection is built from
  // exactly what passed.
  base::Result<Doc> doc = CheckFormalEvidence(evidence);
  if (!doc) return base::Fail(doc.error());
  return Project(source, *doc);
}

}  // namespace workbookexport
