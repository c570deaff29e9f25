// The formal document and the calculation result document. Both are stored with each quote
// version and compared byte for byte later, so member order and omissions are fixed here.
#include <algorithm>
#include <charconv>
#include <string>

#include "base/json/writer.h"
#include "internal/varnestras/document/document.h"

namespace varnestras::document {
namespace {

// Appends compact JSON to a string the caller owns and must keep alive. One flag, not a stack, is
// enough to place commas in nested objects: Open sets it for the new object, and once that object
// closes, the enclosing one has at least one member, so the flag is false again.
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  void Open() {
    s_ += '{';
    first_ = true;
  }
  void Close() {
    s_ += '}';
    // Needed even after an empty object: in {"a":{},"b":1} the Key call for b must still write its
    // comma.
    first_ = false;
  }
  // Member names are the format's own, plain ASCII letters that need no escape.
  void Key(std::string_view k) {
    if (!first_) s_ += ',';
    first_ = false;
    s_ += '"';
    s_ += k;
    s_ += "\":";
  }
  void Str(std::string_view k, std::string_view v) {
    Key(k);
    base::json::AppendQuoted(s_, v);
  }
  // An empty text leaves the member out altogether, whereas Str writes "" and Nullable writes
  // null. Swapping one for another changes the stored bytes.
  void StrIf(std::string_view k, std::string_view v) {
    if (!v.empty()) Str(k, v);
  }
  void Nullable(std::string_view k, const std::optional<std::string>& v) {
    Key(k);
    if (v) {
      base::json::AppendQuoted(s_, *v);
    } else {
      s_ += "null";
    }
  }
  void Int(std::string_view k, std::int64_t v) {
    Key(k);
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    s_.append(buf, end);
  }
  // The text goes in unchecked and unescaped, so it must already be one complete, compact JSON
  // value.
  void Raw(std::string_view k, std::string_view compact) {
    Key(k);
    s_ += compact;
  }
  void IDs(std::string_view k, const base::strings::StringList& ids) {
    Key(k);
    s_ += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Elements have no keys, so the comma goes by index here and first_ stays as Key left it.
      if (i) s_ += ',';
      base::json::AppendQuoted(s_, ids[i]);
    }
    s_ += ']';
  }
  // Writes each element with fn inside [ ].
  template <typename T, typename Fn>
  void List(std::string_view k, const std::vector<T>& list, Fn fn) {
    Key(k);
    s_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) s_ += ',';
      fn(list[i]);
    }
    s_ += ']';
    // Whatever fn did with the flag, the list itself is a member of the enclosing object, so the
    // next key needs a comma.
    first_ = false;
  }

 private:
  std::string& s_;
  bool first_ = true;
};

// Used by both documents, so a line's allocations have the same bytes in each. An empty list is
// still written, as [].
void WriteAllocations(Out& o, const std::vector<DiscountAllocation>& list) {
  o.List("discountAllocations", list, [&](const DiscountAllocation& a) {
    o.Open();
    o.Str("discountId", a.DiscountID);
    o.Int("adjustment", a.Adjustment);
    o.Close();
  });
}

// Calls itself for the children of a group, so its depth follows the nesting of the groups. Any
// node type other than LINE is written as a group. The note comes before the children on a group
// but last on a line.
void WriteNode(Out& o, const Node& n) {
  o.Open();
  o.Str("nodeType", n.NodeType);
  o.Str("id", n.ID);
  o.StrIf("sourceFragment", n.SourceFragment);
  if (!n.IsLine()) {
    o.Str("name", n.Name);
    o.StrIf("note", n.Note);
    o.List("children", n.Children, [&](const Node& c) { WriteNode(o, c); });
    o.Close();
    return;
  }
  // Presence alone decides here: a set but empty id is written as "", unlike linkedAnalysisId in
  // WriteAnalysis.
  if (n.UnitPriceAnalysisID) o.Str("unitPriceAnalysisId", *n.UnitPriceAnalysisID);
  o.Raw("item", n.Item);
  o.StrIf("specification", n.Particulars);
  o.Str("unit", n.Unit);
  o.Str("quantity", n.Quantity);
  o.Raw("basePriceSnapshot", n.BasePriceSnapshot);
  // An absent override leaves the member out; it is not written as null.
  if (n.ManualRowOverride) o.Raw("manualRowOverride", *n.ManualRowOverride);
  WriteAllocations(o, n.DiscountAllocations);
  o.Int("manualAllocationAdjustment", n.ManualAllocationAdjustment);
  o.Int("priceLineTotal", n.PriceLineTotal);
  o.Int("finalLineTotal", n.FinalLineTotal);
  o.StrIf("note", n.Note);
  o.Close();
}

void WriteAnalysis(Out& o, const Analysis& a) {
  o.Open();
  o.Str("id", a.ID);
  o.Str("analysisNo", a.AnalysisNo);
  o.Str("name", a.Name);
  o.Str("outputUnit", a.OutputUnit);
  o.Str("outputQuantity", a.OutputQuantity);
  o.List("rows", a.Rows, [&](const AnalysisRow& r) {
    o.Open();
    o.Str("id", r.ID);
    o.StrIf("rowKind", r.RowKind);
    o.StrIf("category", r.Category);
    o.Str("name", r.Name);
    o.StrIf("code", r.Code);
    o.Str("unit", r.Unit);
    o.Str("quantity", r.Quantity);
    o.Str("priceSource", r.PriceSource);
    o.Str("unitPrice", r.UnitPrice);
    // Unset and empty are treated alike: both leave the member out. The same holds for
    // workItemTotal below.
    if (r.LinkedAnalysisID && !r.LinkedAnalysisID->empty())
      o.Str("linkedAnalysisId", *r.LinkedAnalysisID);
    o.Str("amount", r.Amount);
    o.StrIf("note", r.Note);
    o.Close();
  });
  o.Key("categoryTotals");
  o.Open();
  o.Str("labor", a.CategoryTotals.Labor);
  o.Str("material", a.CategoryTotals.Material);
  o.Str("equipment", a.CategoryTotals.Equipment);
  o.Str("miscellaneous", a.CategoryTotals.Miscellaneous);
  o.Close();
  if (a.WorkItemTotal && !a.WorkItemTotal->empty()) o.Str("workItemTotal", *a.WorkItemTotal);
  o.Str("calculatedUnitPrice", a.CalculatedUnitPrice);
  o.Str("adoptedUnitPrice", a.AdoptedUnitPrice);
  o.StrIf("adjustmentReason", a.AdjustmentReason);
  o.StrIf("remarks", a.Remarks);
  o.Close();
}

// The members the two documents share, from discounts to totals.
void WriteSettlement(Out& o, const Document& doc) {
  o.List("discounts", doc.Discounts, [&](const Discount& d) {
    o.Open();
    o.Str("id", d.ID);
    o.StrIf("name", d.Name);
    o.StrIf("description", d.Description);
    o.Str("percentage", d.Percentage);
    o.IDs("eligibleRowIds", d.EligibleRowIDs);
    o.Int("eligibleAmountBefore", d.EligibleAmountBefore);
    o.Int("eligibleAmountAfter", d.EligibleAmountAfter);
    o.Int("totalAdjustment", d.TotalAdjustment);
    // With no carrier the member is still there, as null, so every discount shows whether it has
    // one.
    o.Nullable("remainderCarrierRowId", d.RemainderCarrierRowID);
    o.Close();
  });
  const ManualAdjustment& m = doc.ManualAdjustment;
  o.Key("manualAdjustment");
  o.Open();
  o.Str("mode", m.Mode);
  // The mode decides which members follow: the header amount, or the eligible rows with their
  // carrier. Under any other mode the object holds just its mode, even if the other fields are
  // filled.
  if (m.Mode == "LOCKED_TOTAL_HEADER") {
    o.Int("headerAdjustment", m.HeaderAdjustment);
  } else if (m.Mode == "LOCKED_TOTAL_PROPORTIONAL") {
    o.IDs("eligibleRowIds", m.EligibleRowIDs);
    o.Nullable("remainderCarrierRowId", m.RemainderCarrierRowID);
  }
  o.Close();
  const Tax& t = doc.Tax;
  o.Key("tax");
  o.Open();
  o.Str("lockedBasis", t.LockedBasis);
  o.Int("lockedAmount", t.LockedAmount);
  o.Str("rate", t.Rate);
  o.Int("netTotal", t.NetTotal);
  o.Int("taxTotal", t.TaxTotal);
  o.Int("grossTotal", t.GrossTotal);
  o.Close();
  o.List("installments", doc.Installments, [&](const Installment& in) {
    o.Open();
    o.Str("id", in.ID);
    o.StrIf("name", in.Name);
    o.StrIf("description", in.Description);
    o.Str("inputType", in.InputType);
    // A percentage installment carries its rate and the remainder it took; any other input type
    // carries the fixed amount and no remainder. Both write grossAmount, at different places in
    // the order.
    if (in.InputType == "PERCENTAGE") {
      o.Str("percentage", in.Percentage);
      o.Int("grossAmount", in.GrossAmount);
      o.Int("remainderAdjustment", in.RemainderAdjustment);
    } else {
      o.Int("fixedGrossAmount", in.FixedGrossAmount);
      o.Int("grossAmount", in.GrossAmount);
    }
    o.Close();
  });
  o.Nullable("installmentRemainderCarrierId", doc.InstallmentRemainderCarrierID);
  o.Key("totals");
  o.Open();
  o.Int("netTotal", doc.Totals.NetTotal);
  o.Int("taxTotal", doc.Totals.TaxTotal);
  o.Int("grossTotal", doc.Totals.GrossTotal);
  o.Close();
}

// Upper bounds of what the writers write, so that each output is allocated once at about its
// size: regrowing a string of many MiB holds the old and the new buffer at once, which for a
// large document was most of the calculation's peak memory. Escapes are not counted; a text
// that needs many only grows once more.
std::size_t Digits(std::int64_t v) {
  // The minus sign counts as well: -10 gives 3.
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

std::size_t AllocationsBytes(const std::vector<DiscountAllocation>& list) {
  std::size_t n = 2;
  // The 32 is exact for {"discountId":"","adjustment":}, which is 31 bytes, and one comma. The 2
  // above is for the brackets.
  for (const auto& a : list) n += 32 + a.DiscountID.size() + Digits(a.Adjustment);
  return n;
}

std::size_t IDsBytes(const base::strings::StringList& ids) {
  // Two brackets, then two quotes and a comma for each id. For two ids that is 8 bytes beside
  // their text, one more than needed, as the last has no comma.
  return 2 + ids.text_size() + 3 * ids.size();
}

std::size_t SettlementBytes(const Document& doc) {
  std::size_t n = 512 + IDsBytes(doc.ManualAdjustment.EligibleRowIDs);
  for (const auto& d : doc.Discounts) {
    // Names and punctuation of a discount take 162 of the 256 bytes, which leaves 94 for the three
    // amounts and the carrier id. When a member is added to WriteSettlement, these constants
    // should grow with it.
    n += 256 + d.ID.size() + d.Name.size() + d.Description.size() + d.Percentage.size() +
         IDsBytes(d.EligibleRowIDs);
  }
  for (const auto& in : doc.Installments) {
    n += 192 + in.ID.size() + in.Name.size() + in.Description.size() + in.Percentage.size();
  }
  return n;
}

// Per line of the result document: its fixed members, id and three amounts.
std::size_t ResultRowBytes(const Node& n) {
  // The fixed text of a row, with its closing brace and a comma, is 99 bytes. The amounts and
  // allocations are measured, since there may be thousands of rows.
  return 100 + n.ID.size() + Digits(n.PriceLineTotal) + Digits(n.ManualAllocationAdjustment) +
         Digits(n.FinalLineTotal) + AllocationsBytes(n.DiscountAllocations);
}

// Flattens the groups in document order, which becomes the row order of the result document. The
// pointers lead into the caller's nodes and hold only while those vectors are not changed.
void CollectLines(const std::vector<Node>& nodes, std::vector<const Node*>& out) {
  for (const auto& n : nodes) {
    if (n.IsLine()) {
      out.push_back(&n);
    } else {
      CollectLines(n.Children, out);
    }
  }
}

}  // namespace

std::string WriteFormalDocument(const Document& doc, std::size_t size_hint) {
  // The input's own bytes, and what the calculation writes out in full: each line's allocations
  // and amounts, and the amounts of the settlement.
  std::vector<const Node*> lines;
  CollectLines(doc.Nodes, lines);
  std::size_t added = 512 + 64 * (doc.Discounts.size() + doc.Installments.size());
  // Three amounts of at most 20 characters each make the 60.
  for (const Node* n : lines) added += 60 + AllocationsBytes(n->DiscountAllocations);
  std::string s;
  // Without a hint this reserves just the calculated part, at least 4096 bytes, and the string
  // grows as it is written. The hint affects memory use, never the output.
  s.reserve(std::max<std::size_t>(size_hint + added, 4096));
  Out o(s);
  o.Open();
  o.Str("schemaVersion", doc.SchemaVersion);
  o.Str("calculationVersion", doc.CalculationVersion);
  o.Raw("header", doc.Header);
  if (doc.ItemNumbering) o.Raw("itemNumbering", *doc.ItemNumbering);
  o.List("nodes", doc.Nodes, [&](const Node& n) { WriteNode(o, n); });
  // No analyses means no member, while empty discounts and installments are written as [].
  if (!doc.UnitPriceAnalyses.empty()) {
    o.List("unitPriceAnalyses", doc.UnitPriceAnalyses,
           [&](const Analysis& a) { WriteAnalysis(o, a); });
  }
  WriteSettlement(o, doc);
  o.Close();
  return s;
}

std::string WriteCalculationResult(const Document& doc, std::size_t size_hint) {
  std::vector<const Node*> lines;
  CollectLines(doc.Nodes, lines);
  std::size_t size = SettlementBytes(doc);
  for (const Node* n : lines) size += ResultRowBytes(*n);
  std::string s;
  // The measured size normally decides. An eighth of the hint is a lower limit: an input of 8 MiB
  // reserves at least 1 MiB.
  s.reserve(std::max<std::size_t>({size, size_hint / 8, 1024}));
  Out o(s);
  o.Open();
  o.Str("calculationVersion", doc.CalculationVersion);
  // Rows are flat and groups do not appear; a row is tied to its line by id alone.
  o.List("rows", lines, [&](const Node* n) {
    o.Open();
    o.Str("id", n->ID);
    o.Int("priceLineTotal", n->PriceLineTotal);
    WriteAllocations(o, n->DiscountAllocations);
    o.Int("manualAllocationAdjustment", n->ManualAllocationAdjustment);
    o.Int("finalLineTotal", n->FinalLineTotal);
    o.Close();
  });
  WriteSettlement(o, doc);
  o.Close();
  return s;
}

base::json::Value ToJson(const FieldError& e) {
  return base::json::Value::Object()
      .Set("path", base::json::Value::String(e.Path))
      .Set("code", base::json::Value::String(e.Code))
      .Set("message", base::json::Value::String(e.Message));
}

void SortFieldErrors(std::vector<FieldError>& errors) {
  std::stable_sort(errors.begin(), errors.end(), [](const FieldError& a, const FieldError& b) {
    // A path sorts before the paths below it: /nodes comes before /nodes/0. Errors with equal path
    // and code keep the order in which they were reported.
    if (a.Path != b.Path) return a.Path < b.Path;
    return a.Code < b.Code;
  });
}

}  // namespace varnestras::document
