// Contract pricing: the basis, cumulative prices, the contract segments and the automatic
// pricing and pricing review of estimates.
#include "internal/executionbilling/ledger/pricing.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/unicode/unicode.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/tree.h"
#include "internal/varnestras/calculation/money.h"

namespace executionbilling::ledger {

using base::decimal::Decimal;
using base::json::Value;

namespace {

// Used for both parses of a quote, in BuildPricingBasis and in SegmentPreview, so that a document
// let through by the first is not turned away by the second for its size.
constexpr size_t kMaxQuoteDocumentBytes = kMaxCaseDocumentBytes;

// A stored quantity (written by this package, possibly negative as a delta) as a decimal.
base::Result<Decimal> StoredQuantity(const Value& o, std::string_view key) {
  const std::string_view text = tree::Text(o, key);
  // Empty text reads as zero. Unlike Quantity, the parse below also takes negative values, which a
  // segment line may hold when a new version lowers a quantity.
  if (text.empty()) return Decimal();
  base::Result<Decimal> d = base::decimal::Parse(text);
  if (!d) return base::Fail(ErrInvalid);
  return d;
}

// Builds the map key for one case line within one contract segment. The newline keeps the two ids
// apart, so "ab" with "c" cannot collide with "a" with "bc". BillingIndex and both pricing passes
// must build their keys in this same order.
std::string SegmentUseKey(std::string_view segment, std::string_view line) {
  std::string k(segment);
  k += '\n';
  k += line;
  return k;
}

// Only validity is decided here. The text is not normalized, and later lookups compare ids as
// plain text, so two spellings of one UUID count as different lines.
bool PricingNonNilUUID(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(text);
  return id && !id->IsNil();
}

// An optional member of a leniently read document: absent and null are fine, another type is not.
bool OptionalOfType(const Value& o, std::string_view key, base::json::Type type) {
  const Value* v = tree::Get(o, key);
  return v == nullptr || v->type() == type;
}
bool OptionalInteger(const Value& o, std::string_view key) {
  // Fractions and numbers outside the 64-bit range fail here, which is why code behind this check
  // may dereference Int64() directly.
  const Value* v = tree::Get(o, key);
  return v == nullptr || (v->is_number() && v->Int64().has_value());
}

// Collects the priced lines of a quote tree, parents before children, and adds each id to seen in
// the same order as its entry in lines. Nodes of other types add nothing themselves but are still
// searched. One bad node makes automatic pricing unavailable for the whole quote, since a missing
// line would shift its share of the total onto the others.
base::Error WalkPricingNodes(std::span<const Value> nodes, std::vector<PricingLine>& lines,
                             std::vector<std::string>& seen) {
  for (const Value& node : nodes) {
    if (node.is_null()) continue;
    // Checks the types before anything is read, so that a malformed member is refused instead of
    // being taken for a missing one.
    if (!node.is_object() || !OptionalOfType(node, "id", base::json::Type::kString) ||
        !OptionalOfType(node, "nodeType", base::json::Type::kString) ||
        !OptionalOfType(node, "quantity", base::json::Type::kString) ||
        !OptionalInteger(node, "finalLineTotal") ||
        !OptionalOfType(node, "children", base::json::Type::kArray)) {
      return ErrAutomaticPricingUnavailable;
    }
    if (tree::Text(node, "nodeType") == "LINE") {
      base::Result<Decimal> q = Quantity(tree::Text(node, "quantity"));
      // PriceCumulativeQuantity divides by the line's quantity, so zero has to be stopped before
      // it gets into a basis.
      if (!q || q->IsZero()) return ErrAutomaticPricingUnavailable;
      const std::string id(tree::Text(node, "id"));
      // Ids must be unique across the whole tree and not just among siblings, because mappings and
      // segment lines find a basis line by its id alone.
      if (!PricingNonNilUUID(id) || std::ranges::find(seen, id) != seen.end()) {
        return ErrAutomaticPricingUnavailable;
      }
      const Value* total = tree::Get(node, "finalLineTotal");
      if (total == nullptr) return ErrAutomaticPricingUnavailable;
      const int64_t net = *total->Int64();
      if (net < 0 || net > kMaxAmount) return ErrAutomaticPricingUnavailable;
      seen.push_back(id);
      // The gross budget stays 0 here; BuildPricingBasis works it out once all lines are known and
      // writes it into the basis.
      lines.push_back({id, std::string(tree::Text(node, "quantity")), net, 0});
    }
    // Recursion goes no deeper than the parser's nesting limit of 512, which BuildPricingBasis
    // sets.
    if (base::Error err = WalkPricingNodes(tree::List(node, "children"), lines, seen)) return err;
  }
  return {};
}

// Writes one segment line from a version's figures and the part of them that this segment adds.
// The previous figures are the difference: with 15 in the version and 5 added here,
// previousQuantity is 10. A line that is wholly new to the contract gets 0.
Value SegmentLineValue(const PricingLine& source, std::string_view execution_line,
                       std::string_view name, std::string_view unit, const Decimal& quantity,
                       int64_t budget, const Decimal& source_quantity) {
  return Value::Object()
      .Set("sourceQuantity", Value::String(source.quantity))
      .Set("sourceGrossBudget", Value::Number(source.gross_budget))
      .Set("previousQuantity", Value::String((source_quantity - quantity).String()))
      .Set("previousGrossBudget", Value::Number(source.gross_budget - budget))
      .Set("sourceLineId", Value::String(source.id))
      .Set("executionLineId", Value::String(execution_line))
      .Set("name", Value::String(name))
      .Set("unit", Value::String(unit))
      .Set("quantity", Value::String(quantity.String()))
      .Set("grossBudget", Value::Number(budget));
}

// Reads back the lines that BuildPricingBasis wrote, without checking them again. It is meant for
// a basis fresh from that function, whose quantities are known to parse and to be above zero.
std::vector<PricingLine> BasisLines(const Value& basis) {
  std::vector<PricingLine> out;
  for (const Value& l : tree::List(basis, "lines")) {
    out.push_back({std::string(tree::Text(l, "id")), std::string(tree::Text(l, "quantity")),
                   tree::Integer(l, "netBasis"), tree::Integer(l, "grossBudget")});
  }
  return out;
}

// Returns the index of the first element with this exact id, or -1. It works on any list whose
// elements have an id, and is used for stages as well as lines.
int FindLine(std::span<const Value> lines, std::string_view id) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (tree::Text(lines[i], "id") == id) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Turns a quote document into the basis that its segment is priced from: the positive-quantity
// lines with their net totals, and the quote's gross total spread over them as whole-number
// budgets. Every figure that pricing later uses comes from here, so doubtful input gives
// ErrAutomaticPricingUnavailable instead of a partial basis.
base::Result<Value> BuildPricingBasis(std::string_view document,
                                      const base::uuid::Uuid& source_version_id) {
  if (source_version_id.IsNil()) return base::Fail(ErrAutomaticPricingUnavailable);
  base::Result<Value> doc =
      base::json::Parse(document, {.max_bytes = kMaxQuoteDocumentBytes, .max_depth = 512});
  if (!doc || !doc->is_object()) return base::Fail(ErrAutomaticPricingUnavailable);
  if (!OptionalOfType(*doc, "calculationVersion", base::json::Type::kString) ||
      !OptionalOfType(*doc, "nodes", base::json::Type::kArray) ||
      !OptionalOfType(*doc, "totals", base::json::Type::kObject)) {
    return base::Fail(ErrAutomaticPricingUnavailable);
  }
  const Value empty = Value::Object();
  const Value* totals_member = tree::Get(*doc, "totals");
  const Value& totals = totals_member != nullptr ? *totals_member : empty;
  if (!OptionalInteger(totals, "netTotal") || !OptionalInteger(totals, "taxTotal") ||
      !OptionalInteger(totals, "grossTotal")) {
    return base::Fail(ErrAutomaticPricingUnavailable);
  }
  // The gross total is the amount being spread and has to be present; the net and tax totals are
  // only copied into the basis.
  if (tree::Get(totals, "grossTotal") == nullptr) return base::Fail(ErrAutomaticPricingUnavailable);
  const int64_t gross = tree::Integer(totals, "grossTotal");
  if (gross < 0 || gross > kMaxAmount) return base::Fail(ErrAutomaticPricingUnavailable);

  std::vector<PricingLine> lines;
  std::vector<std::string> seen;
  if (base::Error err = WalkPricingNodes(tree::List(*doc, "nodes"), lines, seen)) {
    return base::Fail(err);
  }
  std::vector<varnestras::calculation::RowAmount> rows;
  rows.reserve(lines.size());
  for (const PricingLine& l : lines) rows.push_back({l.id, l.net_basis});
  // Rows and seen list the same ids in the same order, and the result is read back by position
  // below.
  base::Result<varnestras::calculation::RowAllocation> spread =
      varnestras::calculation::AllocateManualTotal(rows, seen, gross);
  if (!spread || spread->Rows.size() != lines.size()) {
    return base::Fail(ErrAutomaticPricingUnavailable);
  }
  Value out_lines = Value::Array();
  for (size_t i = 0; i < lines.size(); ++i) {
    // A negative budget would be refused by PriceCumulativeQuantity each time the line is billed,
    // so the quote is refused at once.
    if (spread->Rows[i].Amount < 0) return base::Fail(ErrAutomaticPricingUnavailable);
    out_lines.Push(Value::Object()
                       .Set("id", Value::String(lines[i].id))
                       .Set("quantity", Value::String(lines[i].quantity))
                       .Set("netBasis", Value::Number(lines[i].net_basis))
                       .Set("grossBudget", Value::Number(spread->Rows[i].Amount)));
  }
  // Copies a member as it stands, or gives null when it is absent, so that the basis has the same
  // members for every quote.
  auto raw = [&](std::string_view key) {
    const Value* v = tree::Get(*doc, key);
    return v != nullptr ? *v : Value();
  };
  // The digest covers the exact text passed in, so the same document with other spacing has
  // another sourceSha256, and with it another preview hash.
  return Value::Object()
      .Set("sourceCalculationVersion", Value::String(tree::Text(*doc, "calculationVersion")))
      .Set("version", Value::String(kPricingVersion))
      .Set("sourceVersionId", Value::String(source_version_id.ToString()))
      .Set("sourceSha256", Value::String(HashBytes(document)))
      .Set("grossTotal", Value::Number(gross))
      .Set("netTotal", Value::Number(tree::Integer(totals, "netTotal")))
      .Set("taxTotal", Value::Number(tree::Integer(totals, "taxTotal")))
      .Set("adjustment", raw("manualAdjustment"))
      .Set("discounts", raw("discounts"))
      .Set("remainderCarrierId", Value::String(spread->RemainderCarrierID))
      .Set("remainderAdjustment", Value::Number(spread->RemainderAdjustment))
      .Set("lines", std::move(out_lines));
}

// Prices a step as the difference of two rounded running totals, f(previous + current) −
// f(previous), instead of rounding each step alone. The roundings in between cancel out: a budget
// of 100 over a quantity of 3, billed in three steps of 1, comes to f(3) − f(0) = 100 however f(1)
// and f(2) were rounded.
base::Result<CumulativeQuantityPrice> PriceCumulativeQuantity(const PricingLine& line,
                                                              std::string_view previous,
                                                              std::string_view current) {
  base::Result<Decimal> q = Quantity(line.quantity);
  base::Result<Decimal> p = Quantity(previous);
  base::Result<Decimal> c = Quantity(current);
  if (!q || !p || !c || q->IsZero() || line.gross_budget < 0 || line.gross_budget > kMaxAmount) {
    return base::Fail(ErrAutomaticPricingUnavailable);
  }
  const Decimal budget = Decimal::FromInt64(line.gross_budget);
  auto f = [&](const Decimal& x) -> base::Result<int64_t> {
    // Capping x at the contract quantity means that the total never passes the budget. With a
    // quantity of 10, a step of 2 after 10 costs f(10) − f(10) = 0.
    base::Result<Decimal> v = base::decimal::Divide(budget * std::min(x, *q), *q, 0);
    if (!v) return base::Fail(ErrAutomaticPricingUnavailable);
    base::Result<int64_t> n = v->ToInt64();
    if (!n) return base::Fail(ErrAutomaticPricingUnavailable);
    return n;
  };
  base::Result<int64_t> before = f(*p);
  base::Result<int64_t> after = f(*p + *c);
  if (!before || !after) return base::Fail(ErrAutomaticPricingUnavailable);
  return CumulativeQuantityPrice{line,   std::string(previous), std::string(current), *before,
                                 *after, *after - *before};
}

// Appends the quote's LINE nodes to lines in the shape of case lines. On an error the lines found
// so far remain in the output, so a caller has to discard it.
base::Error ImportLines(const Value& document, Value& lines) {
  struct Walk {
    static base::Error Nodes(std::span<const Value> nodes, Value& lines) {
      for (const Value& node : nodes) {
        // Stricter than WalkPricingNodes, which skips null nodes: here a null in the tree makes
        // the whole import invalid.
        if (!node.is_object()) return ErrInvalid;
        for (std::string_view key : {"id", "nodeType", "name", "unit", "quantity"}) {
          if (!OptionalOfType(node, key, base::json::Type::kString)) return ErrInvalid;
        }
        const Value* item = tree::Get(node, "item");
        if ((item != nullptr &&
             (!item->is_object() || !OptionalOfType(*item, "name", base::json::Type::kString))) ||
            !OptionalOfType(node, "children", base::json::Type::kArray) ||
            !OptionalInteger(node, "finalLineTotal")) {
          return ErrInvalid;
        }
        if (tree::Text(node, "nodeType") == "LINE") {
          lines.Push(
              Value::Object()
                  .Set("revision", Value::Number(0))
                  .Set("id", Value::String(tree::Text(node, "id")))
                  .Set("name", Value::String(item != nullptr ? tree::Text(*item, "name")
                                                             : std::string_view()))
                  .Set("unit", Value::String(tree::Text(node, "unit")))
                  .Set("contractQuantity", Value::String(tree::Text(node, "quantity")))
                  .Set("contractAmount", Value::Number(tree::Integer(node, "finalLineTotal")))
                  .Set("sourceLineId", Value::String(tree::Text(node, "id"))));
        }
        if (base::Error err = Nodes(tree::List(node, "children"), lines)) return err;
      }
      return {};
    }
  };
  if (!document.is_object() || !OptionalOfType(document, "nodes", base::json::Type::kArray)) {
    return ErrInvalid;
  }
  return Walk::Nodes(tree::List(document, "nodes"), lines);
}

// The stored quote is written out again before it is hashed, so the digest in an original
// segment's basis belongs to this text and not to the spacing of the upload.
std::string SourceDocumentBytes(const Value& document) { return base::json::Write(document); }

// Gives a case made from a quote its first contract segment, on first need. It does nothing when
// segments exist or when the case has no source version, so it can be called repeatedly. The case
// is touched only by the last step, so an error leaves it as it was.
base::Error EnsureSegments(Value& c) {
  if (!tree::List(c, "contractSegments").empty()) return {};
  const std::string_view version_text = tree::Text(c, "sourceVersionId");
  if (version_text.empty()) return {};
  base::Result<base::uuid::Uuid> version = base::uuid::ParseAnyForm(version_text);
  if (!version) return ErrAutomaticPricingUnavailable;
  const Value* doc = tree::Get(c, "sourceDocument");
  if (doc == nullptr) return ErrAutomaticPricingUnavailable;
  base::Result<Value> basis = BuildPricingBasis(SourceDocumentBytes(*doc), *version);
  if (!basis) return basis.error();
  const std::span<const Value> case_lines = tree::List(c, "lines");
  Value lines = Value::Array();
  for (const PricingLine& l : BasisLines(*basis)) {
    const int at = FindLine(case_lines, l.id);
    // Each line of the quote must still be found in the case under the same id, or the original
    // contract cannot be described.
    if (at < 0) return ErrInvalid;
    const Decimal q = *base::decimal::Parse(l.quantity);
    // The full quantity is passed both as the amount added and as the version's amount, which
    // makes the previous figures 0. Name and unit come from the case line, not from the quote.
    lines.Push(SegmentLineValue(l, l.id, tree::Text(case_lines[at], "name"),
                                tree::Text(case_lines[at], "unit"), q, l.gross_budget, q));
  }
  const std::span<const Value> events = tree::List(c, "events");
  // Dated by the case's first event instead of the current time, so the same case gives the same
  // segment whenever this runs.
  const std::string_view first_at = events.empty() ? kZeroTime : tree::Text(events[0], "at");
  Value segment = Value::Object()
                      .Set("id", Value::String(version->ToString()))
                      .Set("name", Value::String("Original contract"))
                      .Set("kind", Value::String("ORIGINAL"))
                      .Set("documentKind", Value::String("SUPPLEMENT_ONLY"))
                      .Set("sourceVersionId", Value::String(version_text))
                      .Set("sourceDocument", *doc)
                      .Set("basis", std::move(*basis))
                      .Set("lines", std::move(lines))
                      .Set("createdBy", Value::String(tree::Text(c, "ownerId")))
                      .Set("createdAt", Value::String(first_at));
  tree::MutableList(c, "contractSegments").push_back(std::move(segment));
  return {};
}

namespace {

// One mapping of a segment input: a line of the quote version onto a line of the case.
struct SegmentMapping {
  std::string source;
  std::string target;
  // Set once a basis line has taken the mapping. SegmentPreview refuses input with a mapping left
  // unused, since it names a line that the quote does not have.
  bool used = false;
};

// The input's mappings; ErrInvalid for an id that is not a non-nil UUID or one mapped twice.
base::Result<std::vector<SegmentMapping>> SegmentMappings(const Value& input) {
  std::vector<SegmentMapping> mappings;
  for (const Value& m : tree::List(input, "mappings")) {
    SegmentMapping next{std::string(tree::Text(m, "sourceLineId")),
                        std::string(tree::Text(m, "executionLineId"))};
    if (!PricingNonNilUUID(next.source) || !PricingNonNilUUID(next.target)) {
      return base::Fail(ErrInvalid);
    }
    // The mapping is one to one in both directions. AdoptSegment builds on that: it checks each
    // sum of old and added quantity by itself, which would miss the limit if two segment lines fed
    // one case line.
    for (const SegmentMapping& earlier : mappings) {
      if (earlier.source == next.source || earlier.target == next.target) {
        return base::Fail(ErrInvalid);
      }
    }
    mappings.push_back(std::move(next));
  }
  return mappings;
}

// The segment's lines, one per basis line, each the delta it adds to the mapped case line (for a
// revised total: the version's figures less what earlier segments hold). What keeps the segment
// from being adopted goes to reasons; the mappings used are marked.
base::Result<Value> SegmentLines(const Value& c, const Value& basis,
                                 std::span<const Value> source_lines,
                                 std::vector<SegmentMapping>& mappings, bool revised,
                                 Value& reasons) {
  // Reasons are not merged: two unmapped lines give LINE_MAPPING_REQUIRED twice. They are part of
  // the preview and so of its hash.
  auto block = [&](std::string_view reason) { reasons.Push(Value::String(reason)); };
  const std::span<const Value> segments = tree::List(c, "contractSegments");
  const std::span<const Value> case_lines = tree::List(c, "lines");
  Value lines = Value::Array();
  for (const PricingLine& l : BasisLines(basis)) {
    const int source = FindLine(source_lines, l.id);
    if (source < 0) return base::Fail(ErrInvalid);
    const Value& source_line = source_lines[source];
    const Decimal source_quantity = *base::decimal::Parse(l.quantity);
    Decimal quantity = source_quantity;
    int64_t budget = l.gross_budget;
    SegmentMapping* mapping = nullptr;
    for (SegmentMapping& m : mappings) {
      if (!m.used && m.source == l.id) mapping = &m;
    }
    // An unmapped line blocks adoption but does not end the preview. It is still listed with its
    // figures and an empty target, so that the caller sees what needs mapping.
    if (mapping == nullptr) block("LINE_MAPPING_REQUIRED");
    const std::string target_id = mapping != nullptr ? mapping->target : std::string();
    // A mapped id that the case does not have is no error: target stays -1, and AdoptSegment later
    // creates a line with that id.
    const int target = mapping != nullptr ? FindLine(case_lines, target_id) : -1;
    if (target >= 0 && tree::Text(case_lines[target], "unit") != tree::Text(source_line, "unit")) {
      block("LINE_UNIT_MISMATCH");
    }
    // A revised total states whole figures, so what earlier segments hold is taken off. With 15
    // for 1500 in the version and segments holding 10 for 1000 and 2 for 200, this segment adds 3
    // for 300.
    if (revised && mapping != nullptr) {
      for (const Value& s : segments) {
        for (const Value& sl : tree::List(s, "lines")) {
          if (tree::Text(sl, "executionLineId") != target_id) continue;
          base::Result<Decimal> earlier = StoredQuantity(sl, "quantity");
          if (!earlier) return base::Fail(earlier.error());
          quantity = quantity - *earlier;
          budget -= tree::Integer(sl, "grossBudget");
        }
      }
    }
    // Contracts only grow through segments. A version that lowers a line's quantity or its budget
    // is shown with the negative figure but cannot be adopted.
    if (quantity.Sign() < 0 || budget < 0) block("NEGATIVE_CONTRACT_DELTA");
    if (target >= 0) {
      base::Result<Decimal> have = StoredQuantity(case_lines[target], "contractQuantity");
      // Passing the sum through Quantity applies the range of an ordinary quantity to the new line
      // total. Stored text that does not parse blocks as well, instead of failing the preview.
      if (!have || !Quantity((*have + quantity).String())) block("AGGREGATE_QUANTITY_LIMIT");
    }
    lines.Push(SegmentLineValue(l, target_id, tree::Text(source_line, "name"),
                                tree::Text(source_line, "unit"), quantity, budget,
                                source_quantity));
    if (mapping != nullptr) mapping->used = true;
  }
  return lines;
}

// What keeps the finished segment from being adopted besides its lines: a revised total that
// leaves out a line of an earlier segment, a price delta without quantity, no growth at all.
void BlockSegmentTotals(const Value& c, const Value& lines,
                        std::span<const SegmentMapping> mappings, bool revised, Value& reasons) {
  auto block = [&](std::string_view reason) { reasons.Push(Value::String(reason)); };
  // A revised total stands for the whole contract, so an execution line of an earlier segment
  // without a mapping would leave it open whether that work was dropped. A supplement may leave
  // lines out.
  if (revised) {
    for (const Value& s : tree::List(c, "contractSegments")) {
      for (const Value& sl : tree::List(s, "lines")) {
        const std::string_view target = tree::Text(sl, "executionLineId");
        if (std::ranges::none_of(mappings,
                                 [&](const SegmentMapping& m) { return m.target == target; })) {
          block("EXISTING_LINE_OMITTED");
        }
      }
    }
  }
  bool grows = false;
  for (const Value& sl : lines.elements()) {
    // SegmentLines has just written this quantity from a decimal, so the dereference relies on it
    // parsing.
    const Decimal q = *StoredQuantity(sl, "quantity");
    const int64_t b = tree::Integer(sl, "grossBudget");
    // PlaceAllocation skips segment lines without a positive quantity, so money attached to a zero
    // quantity could never be billed.
    if (q.IsZero() && b > 0) block("ZERO_QUANTITY_PRICE_DELTA");
    // One growing line is enough for the segment as a whole; further lines may stay at zero.
    if (q.Sign() > 0 && b >= 0) grows = true;
  }
  if (!grows) block("NO_POSITIVE_QUANTITY_DELTA");
}

}  // namespace

// Works out what adopting a quote version would add to the contract, without adding it. Malformed
// input is an error, while conflicts with the case are collected as blocking reasons in the
// result. The case is not constant because EnsureSegments may add the original segment, which is
// why AddContractSegment passes a copy.
base::Result<Value> SegmentPreview(Value& c, std::string_view document, const Value& input) {
  const std::string_view name = tree::Text(input, "name");
  const std::string_view kind = tree::Text(input, "documentKind");
  if (!NonBlank(name) || (kind != "SUPPLEMENT_ONLY" && kind != "REVISED_TOTAL")) {
    return base::Fail(ErrInvalid);
  }
  const bool revised = kind == "REVISED_TOTAL";
  // Has to come before the checks below: the original quote must already count as adopted, and a
  // revised total must find the original figures to subtract.
  if (base::Error err = EnsureSegments(c)) return base::Fail(err);
  base::Result<base::uuid::Uuid> version =
      base::uuid::ParseAnyForm(tree::Text(input, "sourceVersionId"));
  if (!version) return base::Fail(ErrAutomaticPricingUnavailable);
  base::Result<Value> basis = BuildPricingBasis(document, *version);
  if (!basis) return base::Fail(basis.error());
  base::Result<Value> doc =
      base::json::Parse(document, {.max_bytes = kMaxQuoteDocumentBytes, .max_depth = 512});
  if (!doc) return base::Fail(ErrAutomaticPricingUnavailable);

  Value reasons = Value::Array();
  for (const Value& s : tree::List(c, "contractSegments")) {
    if (tree::Text(s, "sourceVersionId") == tree::Text(input, "sourceVersionId")) {
      reasons.Push(Value::String("SOURCE_ALREADY_ADOPTED"));
    }
  }
  for (const Value& e : tree::List(c, "estimates")) {
    // A submitted estimate with pricing was valued against the present segments, so it has to be
    // settled before the contract grows.
    if (tree::Text(e, "status") == "SUBMITTED" && tree::Get(e, "pricing") != nullptr) {
      reasons.Push(Value::String("PENDING_AUTOMATIC_ESTIMATE"));
    }
  }
  Value imported = Value::Array();
  // An error tests true, so this branch is the failure; whatever was appended to imported is
  // dropped.
  if (ImportLines(*doc, imported)) return base::Fail(ErrInvalid);
  base::Result<std::vector<SegmentMapping>> mappings = SegmentMappings(input);
  if (!mappings) return base::Fail(mappings.error());
  base::Result<Value> lines =
      SegmentLines(c, *basis, imported.elements(), *mappings, revised, reasons);
  if (!lines) return lines;
  // Runs only after SegmentLines has marked the mappings it used.
  for (const SegmentMapping& m : *mappings) {
    if (!m.used) return base::Fail(ErrInvalid);
  }
  BlockSegmentTotals(c, *lines, *mappings, revised, reasons);

  // The creator and the time are left blank, so the hash does not depend on who previews or when.
  // AdoptSegment fills them in.
  Value segment = Value::Object()
                      .Set("id", Value::String(version->ToString()))
                      .Set("name", Value::String(name))
                      .Set("kind", Value::String("SUPPLEMENT"))
                      .Set("documentKind", Value::String(kind))
                      .Set("sourceVersionId", Value::String(tree::Text(input, "sourceVersionId")))
                      .Set("sourceDocument", std::move(*doc))
                      .Set("basis", std::move(*basis))
                      .Set("lines", std::move(*lines))
                      .Set("createdBy", Value::String(""))
                      .Set("createdAt", Value::String(kZeroTime));
  // The case revision is part of the hashed value, so a command that steps it in the meantime
  // makes an earlier preview hash stale.
  Value preview = Value::Object()
                      .Set("caseRevision", Value::Number(tree::Integer(c, "revision")))
                      .Set("previewHash", Value::String(""))
                      .Set("segment", std::move(segment))
                      .Set("blockingReasons", std::move(reasons));
  // The hash is taken while its own member is empty and then put in place. Whoever recomputes it
  // has to empty the member first.
  preview.Set("previewHash", Value::String(Hash(preview)));
  return preview;
}

// Adds a previewed segment to the contract and raises the case lines by its figures. It runs in
// two passes, first checking all quantities and then writing, so a refused segment leaves the case
// unchanged.
base::Error AdoptSegment(Value& c, base::Time now, const Value& preview,
                         const base::uuid::Uuid& actor) {
  if (!tree::List(preview, "blockingReasons").empty()) return ErrInvalid;
  const Value* segment_member = tree::Get(preview, "segment");
  if (segment_member == nullptr || !segment_member->is_object()) return ErrInvalid;
  Value segment = *segment_member;
  const std::span<const Value> case_lines = tree::List(c, "lines");
  for (const Value& sl : tree::List(segment, "lines")) {
    // Quantity also refuses negative values, which stops a negative delta here even if no blocking
    // reason was given.
    base::Result<Decimal> q = Quantity(tree::Text(sl, "quantity"));
    if (!q) return ErrInvalid;
    const int at = FindLine(case_lines, tree::Text(sl, "executionLineId"));
    // The line will be created in the second pass, so there is no old quantity to add to.
    if (at < 0) continue;
    base::Result<Decimal> have = StoredQuantity(case_lines[at], "contractQuantity");
    if (!have || !Quantity((*have + *q).String())) return ErrInvalid;
  }
  segment.Set("createdBy", Value::String(actor.ToString()));
  segment.Set("createdAt", Value::String(Timestamp(now)));
  for (const Value& sl : tree::List(segment, "lines")) {
    const Decimal q = *Quantity(tree::Text(sl, "quantity"));
    // Without added quantity the case line keeps its name, revision and history, though the
    // segment still records the line.
    if (q.IsZero()) continue;
    // Fetched anew in each round, because adding a line may move the elements; from here on the
    // case_lines view taken earlier must not be used.
    Value::Elements& lines = tree::MutableList(c, "lines");
    const int at = FindLine(lines, tree::Text(sl, "executionLineId"));
    if (at < 0) {
      lines.push_back(Value::Object()
                          .Set("revision", Value::Number(1))
                          .Set("id", Value::String(tree::Text(sl, "executionLineId")))
                          .Set("name", Value::String(tree::Text(sl, "name")))
                          .Set("unit", Value::String(tree::Text(sl, "unit")))
                          .Set("contractQuantity", Value::String(q.String())));
      continue;
    }
    Value& line = lines[at];
    // Reads a stored 0 as 1, so the first change files the old state as revision 1 and leaves the
    // line at 2.
    const int64_t revision = std::max<int64_t>(tree::Integer(line, "revision"), 1);
    const Decimal have = *StoredQuantity(line, "contractQuantity");
    // Has to be built before the line is overwritten below. A history entry calls the figure
    // quantity, not contractQuantity.
    Value entry = Value::Object()
                      .Set("revision", Value::Number(revision))
                      .Set("name", Value::String(tree::Text(line, "name")))
                      .Set("unit", Value::String(tree::Text(line, "unit")))
                      .Set("quantity", Value::String(tree::Text(line, "contractQuantity")));
    tree::MutableList(line, "history").push_back(std::move(entry));
    // A line at 10 that gains 5 goes to 15. The unit is left alone, since a differing unit already
    // blocked the preview.
    line.Set("contractQuantity", Value::String((have + q).String()));
    line.Set("name", Value::String(tree::Text(sl, "name")));
    line.Set("revision", Value::Number(revision + 1));
  }
  tree::MutableList(c, "contractSegments").push_back(std::move(segment));
  return {};
}

// Adopts a segment that the caller has previewed. The preview is computed again from the current
// case and must carry the same hash, so what is adopted is what was shown. It needs both MANAGE
// and FINANCE, because quantities and money change together.
base::Error AddContractSegment(Value& c, base::Time now, const base::uuid::Uuid& actor,
                               const Value& payload, std::string_view document) {
  if (!Has(c, kManage, actor) || !Has(c, kFinance, actor)) return ErrForbidden;
  if (DecodeValue(payload, "ADD_CONTRACT_SEGMENT") || !payload.is_object()) return ErrInvalid;
  // The work is done on a copy that replaces the case at the end, so an error at any step, even
  // after EnsureSegments added the original segment, changes nothing.
  Value changed = c;
  base::Result<Value> preview = SegmentPreview(changed, document, payload);
  if (!preview) return preview.error();
  // The payload's own previewHash does not affect the comparison, because SegmentPreview reads
  // other members of the input and not that one. The mismatch is a conflict, not bad input: a new
  // preview may succeed.
  if (tree::Text(payload, "previewHash") != tree::Text(*preview, "previewHash")) return ErrConflict;
  if (base::Error err = AdoptSegment(changed, now, *preview, actor)) return err;
  // Stepped only now, since the preview's hash was computed with the revision that the caller saw.
  changed.Set("revision", Value::Number(tree::Integer(changed, "revision") + 1));
  AppendEvent(changed, "ADD_CONTRACT_SEGMENT", actor, now);
  c = std::move(changed);
  return {};
}

// Tells whether an item that refers to a revision of a line can still be taken. The current
// revision is accepted, and so is an older one whose unit is the same as today's, because its
// quantities still mean the same thing. A missing revision or an unknown line is refused.
bool AcceptsItemRevision(const Value& c, std::string_view line_id,
                         std::optional<int64_t> revision) {
  const std::span<const Value> lines = tree::List(c, "lines");
  const int at = FindLine(lines, line_id);
  if (at < 0 || !revision) return false;
  const Value& line = lines[at];
  if (*revision == std::max<int64_t>(tree::Integer(line, "revision"), 1)) return true;
  for (const Value& h : tree::List(line, "history")) {
    if (tree::Integer(h, "revision") == *revision &&
        tree::Text(h, "unit") == tree::Text(line, "unit")) {
      return true;
    }
  }
  return false;
}

// Gathers in one pass what pricing asks repeatedly: each report's source key, the newest revision
// per key, the quantity claimed per key and the use of each segment line. Reports come before
// estimates, since claims are filed under report keys. The index points into the case, so it is
// valid only while the case's reports stay where they are.
BillingIndex::BillingIndex(const Value& c) {
  reports_ = tree::Get(c, "reports");
  const std::span<const Value> reports = tree::List(c, "reports");
  // Legacy reports take their key from the import that produced them; look the imports up once
  // instead of once per report, keeping the first result that names a report as the key's source.
  std::unordered_map<std::string_view, const Value*> import_source;
  for (const Value& imp : tree::List(c, "imports")) {
    const Value* source = tree::Get(imp, "source");
    for (const Value& r : tree::List(imp, "results")) {
      const std::string_view receiver = tree::Text(r, "receiverRecordId");
      // try_emplace leaves an earlier entry alone, which is what makes the first import win.
      if (!receiver.empty()) import_source.try_emplace(receiver, source);
    }
  }
  keys_.reserve(reports.size());
  by_id_.reserve(reports.size());
  newest_.reserve(reports.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    const Value& r = reports[i];
    // With repeated ids the first report is the one found by id, but keys_ still gets one entry
    // per report, so that its positions match the list.
    by_id_.try_emplace(tree::Text(r, "id"), i);
    auto legacy = import_source.find(tree::Text(r, "id"));
    if (!tree::Text(r, "sourceNamespace").empty() || legacy == import_source.end()) {
      // Without a matching import the key does not depend on the case's imports.
      keys_.push_back(ReportSourceKey(Value::Object(), r));
    } else {
      const Value empty = Value::Object();
      const Value& s =
          legacy->second != nullptr && legacy->second->is_object() ? *legacy->second : empty;
      // Tells a missing or non-text member from an empty text, a difference that the legacy key
      // function receives.
      auto optional = [&](std::string_view key) -> std::optional<std::string_view> {
        const Value* v = s.Find(key);
        if (v == nullptr || !v->is_string()) return std::nullopt;
        return v->string_value();
      };
      keys_.push_back(LegacyReportKey(tree::Text(s, "product"), optional("installationId"),
                                      optional("organizationId"), tree::Text(s, "actorSubject"),
                                      tree::Text(r, "sourceRecordId")));
    }
    // Keeps the highest revision per source key: try_emplace starts with this report's own
    // revision, and max raises it when a later report is newer.
    int64_t& newest = newest_.try_emplace(keys_.back(), tree::Integer(r, "revision")).first->second;
    newest = std::max(newest, tree::Integer(r, "revision"));
  }
  for (const Value& e : tree::List(c, "estimates")) {
    const std::string_view status = tree::Text(e, "status");
    // A returned estimate claims nothing, so its reports and segment quantities are free again.
    if (status == "RETURNED") continue;
    // Quantities that a review gave back, summed per report. An allocation of 10 with 4 released
    // holds only 6.
    std::unordered_map<std::string_view, Decimal> released;
    for (const Value& a : tree::List(e, "acceptedAllocations")) {
      base::Result<Decimal> r = StoredQuantity(a, "releaseQuantity");
      if (!r) {
        // A constructor has no result to return, so the error is kept and the scan goes on. The
        // totals are then incomplete, and callers have to look at error() before using them, as
        // both pricing functions do.
        error_ = ErrInvalid;
        continue;
      }
      Decimal& sum = released[tree::Text(a, "reportId")];
      sum = sum + *r;
    }
    for (const Value& a : tree::List(e, "allocations")) {
      const Value* report = Report(tree::Text(a, "reportId"));
      if (report == nullptr) continue;
      base::Result<Decimal> q = StoredQuantity(a, "quantity");
      if (!q) {
        error_ = ErrInvalid;
        continue;
      }
      Decimal held = *q;
      if (auto it = released.find(tree::Text(a, "reportId")); it != released.end()) {
        held = held - it->second;
      }
      // Filed under the source key, not the report id, so that a newer revision of a report
      // inherits the claims made on the older one.
      Decimal& sum = claimed_[Key(*report)];
      sum = sum + held;
    }
    const Value* pricing = tree::Get(e, "pricing");
    if (pricing == nullptr) continue;
    for (const Value& v : tree::List(*pricing, "segments")) {
      base::Result<Decimal> current = StoredQuantity(v, "currentQuantity");
      base::Result<Decimal> reserved = StoredQuantity(v, "reservedQuantity");
      if (!current || !reserved) {
        error_ = ErrInvalid;
        continue;
      }
      Use& use = segment_use_[SegmentUseKey(tree::Text(v, "segmentId"), tree::Text(v, "lineId"))];
      // An approved estimate uses what was accepted and keeps the rest reserved: reserved 10 with
      // current 6 counts as 6 approved and 4 reserved. Before approval the full 10 is reserved.
      if (status == "APPROVED") {
        use.approved = use.approved + *current;
        use.reserved = use.reserved + (*reserved - *current);
      } else {
        use.reserved = use.reserved + *reserved;
      }
    }
  }
}

// Returns a pointer into the indexed case, or null for an unknown id.
const Value* BillingIndex::Report(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &reports_->elements()[it->second];
}

const std::string& BillingIndex::Key(const Value& report) const {
  // Finds the position by pointer distance, so the argument must be an element of the indexed
  // case's own report list, as Report returns it. A copy of a report would give a meaningless
  // index.
  return keys_[static_cast<size_t>(&report - reports_->elements().data())];
}

// True when another report with the same source key has a higher revision; equal revisions do not
// replace each other.
bool BillingIndex::Superseded(const Value& report) const {
  auto it = newest_.find(Key(report));
  return it != newest_.end() && it->second > tree::Integer(report, "revision");
}

Decimal BillingIndex::Claimed(const std::string& key) const {
  auto it = claimed_.find(key);
  return it == claimed_.end() ? Decimal() : it->second;
}

Decimal BillingIndex::Approved(std::string_view segment, std::string_view line) const {
  auto it = segment_use_.find(SegmentUseKey(segment, line));
  return it == segment_use_.end() ? Decimal() : it->second.approved;
}

// Counts what estimates hold on this segment line beyond the approved quantity: everything
// reserved by one that is not yet approved, and the unaccepted rest of an approved one.
Decimal BillingIndex::ReservedElsewhere(std::string_view segment, std::string_view line) const {
  auto it = segment_use_.find(SegmentUseKey(segment, line));
  return it == segment_use_.end() ? Decimal() : it->second.reserved;
}

// Builds its own index for a single call. EnsureSegments runs first because it can add a member to
// the case, into which the index keeps pointers; the second call inside the other overload then
// finds nothing to do.
base::Result<Value> Pricing(Value& c, std::string_view stage_id,
                            std::span<const Value> allocations) {
  if (base::Error err = EnsureSegments(c)) return base::Fail(err);
  const BillingIndex index(c);
  return Pricing(c, stage_id, allocations, index);
}

namespace {

// The warnings of the stage a pricing is for: conditions of it not all confirmed. ErrInvalid for
// a stage the case does not have.
base::Result<Value> StageWarnings(const Value& c, std::string_view stage_id) {
  Value warnings = Value::Array();
  // An empty id means pricing without a stage, which has no conditions to warn about.
  if (stage_id.empty()) return warnings;
  const std::span<const Value> stages = tree::List(c, "stages");
  const int at = FindLine(stages, stage_id);
  if (at < 0) return base::Fail(ErrInvalid);
  for (const Value& cond : tree::List(stages[at], "conditions")) {
    const Value* confirmed = tree::Get(cond, "confirmed");
    // A missing or non-boolean flag counts as unconfirmed. One warning covers the whole stage,
    // however many conditions are open, and it does not stop the pricing.
    if (confirmed == nullptr || !confirmed->is_bool() || !confirmed->bool_value()) {
      warnings.Push(Value::String("STAGE_CONDITIONS_UNCONFIRMED"));
      break;
    }
  }
  return warnings;
}

// The confirmed, current completion report an allocation of quantity draws on, once per source
// key of the pricing (used_keys), and no more than the report leaves unclaimed; ErrInvalid
// otherwise.
base::Result<const Value*> AllocatedReport(const BillingIndex& index, const Value& a,
                                           const Decimal& quantity,
                                           std::vector<std::string>& used_keys) {
  const Value* report = index.Report(tree::Text(a, "reportId"));
  // The allocation has to name the report's present revision, so that a figure edited since the
  // caller read it is not billed by accident.
  if (report == nullptr ||
      tree::Integer(*report, "revision") != tree::Integer(a, "reportRevision") ||
      tree::Text(*report, "purpose") != "COMPLETION" ||
      tree::Text(*report, "verification") != "CONFIRMED") {
    return base::Fail(ErrInvalid);
  }
  const std::string& key = index.Key(*report);
  // Compared by source key, so two revisions of one record cannot both be billed in the same
  // pricing even though their ids differ.
  if (std::ranges::find(used_keys, key) != used_keys.end()) return base::Fail(ErrInvalid);
  used_keys.push_back(key);
  if (index.Superseded(*report)) return base::Fail(ErrInvalid);
  base::Result<Decimal> reported = Quantity(tree::Text(*report, "quantity"));
  // With 10 reported and 6 already claimed, an allocation of 4 passes and one of 5 is refused,
  // since 6 + 5 is over 10.
  if (!reported || index.Claimed(key) + quantity > *reported) return base::Fail(ErrInvalid);
  return report;
}

// What the allocations of one pricing have placed so far.
struct PricingPlacements {
  Value valuations = Value::Array();
  int64_t suggested = 0;
  // The index does not know about this pricing, so quantities placed by earlier allocations are
  // kept here for later ones on the same segment line.
  std::unordered_map<std::string, Decimal> placed_here;  // per segment line
};

// Places quantity of the report on the lines of its case line in the segments, in segment order,
// each up to what approved estimates and other estimates leave of it; the quantity left over.
base::Result<Decimal> PlaceAllocation(std::span<const Value> segments, const BillingIndex& index,
                                      const Value& report, const Decimal& quantity,
                                      PricingPlacements& out) {
  // Suppose two segments hold 10 and 5 of the line, 8 of the first is approved and nothing is
  // reserved. A quantity of 4 then puts 2 on the first segment, starting at 8, and 2 on the
  // second, starting at 0, with nothing left over.
  const std::string_view line_id = tree::Text(report, "lineId");
  Decimal remaining = quantity;
  for (const Value& s : segments) {
    const std::string_view segment_id = tree::Text(s, "id");
    for (const Value& sl : tree::List(s, "lines")) {
      if (tree::Text(sl, "executionLineId") != line_id) continue;
      base::Result<Decimal> line_quantity = StoredQuantity(sl, "quantity");
      if (!line_quantity) return base::Fail(ErrInvalid);
      if (line_quantity->Sign() <= 0) continue;
      Decimal& here = out.placed_here[SegmentUseKey(segment_id, line_id)];
      // The price starts after the approved and already placed quantity, while reserved quantity
      // only reduces what is available. With 10 on the line, 3 approved and 4 reserved, previous
      // is 3 and available is 10 − 3 − 4 = 3.
      const Decimal previous = index.Approved(segment_id, line_id) + here;
      const Decimal available =
          *line_quantity - previous - index.ReservedElsewhere(segment_id, line_id);
      if (available.Sign() <= 0) continue;
      const Decimal current = std::min(available, remaining);
      // Once everything is placed, the remaining segments pass through here without adding empty
      // valuations.
      if (current.Sign() <= 0) continue;
      // The net basis is given as 0 because cumulative pricing uses only the quantity and the
      // gross budget.
      base::Result<CumulativeQuantityPrice> price = PriceCumulativeQuantity(
          {std::string(line_id), line_quantity->String(), 0, tree::Integer(sl, "grossBudget")},
          previous.String(), current.String());
      if (!price) return base::Fail(price.error());
      // Reserved and current are equal at first; a review may later accept less than what stays
      // reserved, and ReviewPricing then sets them apart.
      out.valuations.Push(Value::Object()
                              .Set("reportId", Value::String(tree::Text(report, "id")))
                              .Set("reservedQuantity", Value::String(current.String()))
                              .Set("segmentId", Value::String(segment_id))
                              .Set("lineId", Value::String(line_id))
                              .Set("previousQuantity", Value::String(previous.String()))
                              .Set("currentQuantity", Value::String(current.String()))
                              .Set("suggestedAmount", Value::Number(price->amount)));
      // The addition reports an overflow instead of wrapping, so that a huge sum cannot turn into
      // a plausible small amount.
      if (__builtin_add_overflow(out.suggested, price->amount, &out.suggested)) {
        return base::Fail(ErrInvalid);
      }
      here = here + current;
      remaining = remaining - current;
    }
  }
  return remaining;
}

}  // namespace

// Values report allocations against the contract segments and returns a preview; an estimate is
// not stored here. Each allocation is checked against its report, spread over the segments and
// split into a placed and an uncontracted part. One invalid allocation refuses the whole pricing.
// A caller with its own index should have built it from this same case after EnsureSegments.
base::Result<Value> Pricing(Value& c, std::string_view stage_id, std::span<const Value> allocations,
                            const BillingIndex& index) {
  if (base::Error err = EnsureSegments(c)) return base::Fail(err);
  const std::span<const Value> segments = tree::List(c, "contractSegments");
  // EnsureSegments also succeeds for a case without a source version, which then has no contract
  // prices to work from.
  if (segments.empty()) return base::Fail(ErrAutomaticPricingUnavailable);
  base::Result<Value> warnings = StageWarnings(c, stage_id);
  if (!warnings) return warnings;
  for (const Value& e : tree::List(c, "estimates")) {
    // Such an estimate claims report quantities without saying which segment lines they use, so
    // the quantity still open on each line cannot be known.
    if (tree::Text(e, "status") != "RETURNED" && !tree::List(e, "allocations").empty() &&
        tree::Get(e, "pricing") == nullptr) {
      return base::Fail(ErrAutomaticPricingUnavailable);
    }
  }
  // Checked before the first allocation, because an index with an error has incomplete totals.
  if (index.error()) return base::Fail(index.error());

  PricingPlacements placements;
  Value placed_allocations = Value::Array();
  Value uncontracted = Value::Array();
  std::vector<std::string> used_keys;
  for (const Value& a : allocations) {
    base::Result<Decimal> quantity = Quantity(tree::Text(a, "quantity"));
    if (!quantity || quantity->IsZero()) return base::Fail(ErrInvalid);
    base::Result<const Value*> report = AllocatedReport(index, a, *quantity, used_keys);
    if (!report) return base::Fail(report.error());
    base::Result<Decimal> remaining =
        PlaceAllocation(segments, index, **report, *quantity, placements);
    if (!remaining) return base::Fail(remaining.error());
    // With 12 asked for and only 10 open in the segments, 10 is placed and 2 is listed as
    // uncontracted. That is a result for the caller to see, not an error.
    const Decimal placed = *quantity - *remaining;
    if (placed.Sign() > 0) {
      placed_allocations.Push(
          Value::Object()
              .Set("reportId", Value::String(tree::Text(a, "reportId")))
              .Set("reportRevision", Value::Number(tree::Integer(a, "reportRevision")))
              .Set("quantity", Value::String(placed.String())));
    }
    if (remaining->Sign() > 0) {
      uncontracted.Push(Value::Object()
                            .Set("reportId", Value::String(tree::Text(a, "reportId")))
                            .Set("quantity", Value::String(remaining->String())));
    }
  }
  // Warnings and the case revision are hashed too, so confirming the last open condition or any
  // other step of the case gives a new calculationHash.
  Value preview = Value::Object()
                      .Set("warnings", std::move(*warnings))
                      .Set("caseRevision", Value::Number(tree::Integer(c, "revision")))
                      .Set("calculationHash", Value::String(""))
                      .Set("segments", std::move(placements.valuations))
                      .Set("suggestedGrossAmount", Value::Number(placements.suggested))
                      .Set("allocations", std::move(placed_allocations))
                      .Set("uncontracted", Value());
  // The hash leaves out what could not be placed, so that the same placements hash alike.
  preview.Set("calculationHash", Value::String(Hash(preview)));
  preview.Set("uncontracted", std::move(uncontracted));
  return preview;
}

// Values a stored automatic pricing again for the quantities a reviewer accepted. It keeps the
// original split over segments and only lowers the amounts, so nothing moves to another segment.
// An estimate without automatic pricing gives an empty optional, which is not an error.
base::Result<std::optional<Value>> ReviewPricing(const Value& c, const Value& estimate,
                                                 std::span<const Value> accepted) {
  const Value* stored = tree::Get(estimate, "pricing");
  if (stored == nullptr) return std::optional<Value>();
  // Two budgets per report that the loop below uses up: allocated is what stays reserved after
  // releases, accepted_left is what may still be billed.
  std::unordered_map<std::string, Decimal> allocated;
  std::unordered_map<std::string, Decimal> accepted_left;
  for (const Value& a : tree::List(estimate, "allocations")) {
    if (allocated.contains(std::string(tree::Text(a, "reportId")))) continue;
    base::Result<Decimal> q = StoredQuantity(a, "quantity");
    if (!q) return base::Fail(ErrInvalid);
    allocated[std::string(tree::Text(a, "reportId"))] = *q;
  }
  for (const Value& a : accepted) {
    base::Result<Decimal> q = StoredQuantity(a, "quantity");
    base::Result<Decimal> r = StoredQuantity(a, "releaseQuantity");
    if (!q || !r) return base::Fail(ErrInvalid);
    const std::string id(tree::Text(a, "reportId"));
    // With 4 allocated and 1 released, 3 stays reserved, whatever part of it was accepted.
    allocated[id] = allocated[id] - *r;
    accepted_left[id] = *q;
  }
  const BillingIndex index(c);
  if (index.error()) return base::Fail(index.error());
  // Starts from a copy, so members that are not set again below, such as the warnings, stay as
  // they were submitted.
  Value result = *stored;
  Value valuations = Value::Array();
  int64_t suggested = 0;
  std::unordered_map<std::string, Decimal> repriced;
  for (const Value& v : tree::List(*stored, "segments")) {
    base::Result<Decimal> current_stored = StoredQuantity(v, "currentQuantity");
    if (!current_stored) return base::Fail(ErrInvalid);
    const std::string report_id(tree::Text(v, "reportId"));
    Decimal& accept_left = accepted_left[report_id];
    Decimal& allocate_left = allocated[report_id];
    // The accepted quantity is used up in stored order. For a report split 2 and 2 with 3 accepted
    // and 1 released, current becomes 2 and 1, and reserved also 2 and 1. A report that was not
    // accepted at all gets 0 and keeps its valuation with no amount.
    const Decimal current = std::min(*current_stored, accept_left);
    const Decimal reserved = std::min(*current_stored, allocate_left);
    const std::string_view segment_id = tree::Text(v, "segmentId");
    const std::string_view line_id = tree::Text(v, "lineId");
    Decimal& here = repriced[SegmentUseKey(segment_id, line_id)];
    // Taken from the present approvals instead of the stored previousQuantity, since other
    // estimates may have been approved meanwhile. Reservations are not read, so an estimate still
    // waiting does not count against itself.
    const Decimal previous = index.Approved(segment_id, line_id) + here;
    const Value* segment = nullptr;
    for (const Value& s : tree::List(c, "contractSegments")) {
      if (tree::Text(s, "id") == segment_id) segment = &s;
    }
    const Value* segment_line = nullptr;
    if (segment != nullptr) {
      for (const Value& sl : tree::List(*segment, "lines")) {
        if (tree::Text(sl, "executionLineId") == line_id) segment_line = &sl;
      }
    }
    // The stored valuation names a segment line that the case must still have; without its budget
    // no price can be given.
    if (segment_line == nullptr) return base::Fail(ErrInvalid);
    base::Result<CumulativeQuantityPrice> price = PriceCumulativeQuantity(
        {std::string(line_id), std::string(tree::Text(*segment_line, "quantity")), 0,
         tree::Integer(*segment_line, "grossBudget")},
        previous.String(), current.String());
    if (!price) return base::Fail(price.error());
    valuations.Push(Value::Object()
                        .Set("reportId", Value::String(report_id))
                        .Set("reservedQuantity", Value::String(reserved.String()))
                        .Set("segmentId", Value::String(segment_id))
                        .Set("lineId", Value::String(line_id))
                        .Set("previousQuantity", Value::String(previous.String()))
                        .Set("currentQuantity", Value::String(current.String()))
                        .Set("suggestedAmount", Value::Number(price->amount)));
    if (__builtin_add_overflow(suggested, price->amount, &suggested)) return base::Fail(ErrInvalid);
    // Moves the start for the next valuation of this segment line and uses up the report's two
    // budgets, which are references into the maps above.
    here = here + current;
    accept_left = accept_left - current;
    allocate_left = allocate_left - reserved;
  }
  result.Set("caseRevision", Value::Number(tree::Integer(c, "revision")));
  // Emptied first, because the copy still holds the old hash and the new one is taken over a value
  // without it, the same way Pricing does.
  result.Set("calculationHash", Value::String(""));
  result.Set("segments", std::move(valuations));
  result.Set("suggestedGrossAmount", Value::Number(suggested));
  result.Set("calculationHash", Value::String(Hash(result)));
  return std::optional<Value>(std::move(result));
}

}  // namespace executionbilling::ledger
