/*
 * Turns a previewed budget and the user's row selections into the JSON of a quote document, plus a
 * mapping from source rows to node ids. Input checks come first, then the flat rows become a tree
 * by depth, the price analyses are built, and the tree is written depth first into one JSON
 * writer. The ids and analysis links kept from that walk are then used to check the numbering rule
 * and that no analysis is left unused. Amounts are normalized to four decimals, while the totals
 * are written as zero.
 */
#include "internal/publicworks/workbook/document_builder.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"

namespace publicworks::workbook {
namespace {

namespace numbering = varnestras::numbering;

// Tests a trimmed copy, so callers still write the original text with its spaces.
bool Blank(std::string_view s) { return base::unicode::TrimSpace(s).empty(); }

base::Error Wrapped(const base::Error& sentinel, std::string message) {
  return base::WithMessage(sentinel, sentinel.Message() + ": " + message);
}

// An empty string does not count as digits, and neither do full-width or other non-ASCII digits.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Accepts YYYY-MM-DD for dates that exist: 2028-02-29 passes, 2027-02-29 does not.
bool ValidDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Checked before the conversions below, so that std::stoi cannot throw on the text.
  if (!IsDigits(s.substr(0, 4)) || !IsDigits(s.substr(5, 2)) || !IsDigits(s.substr(8, 2))) {
    return false;
  }
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const int month = std::stoi(std::string(s.substr(5, 2)));
  const int day = std::stoi(std::string(s.substr(8, 2)));
  if (month < 1 || month > 12 || day < 1) return false;
  // Indexed by month - 1, which the range check above keeps between 0 and 11.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Returns an empty error when the header is usable. The first fault found ends the check, so the
// caller hears of one problem at a time.
base::Error validateDocumentHeader(const DocumentHeader& h) {
  const auto id = [](const std::string& text) { return base::uuid::Parse(text).has_value(); };
  if (!id(h.enterprise_customer_id)) {
    return Wrapped(ErrInvalidDocumentHeader, "enterprise customer id");
  }
  if (!id(h.enterprise_project_id))
    return Wrapped(ErrInvalidDocumentHeader, "enterprise project id");
  if (!id(h.enterprise_contact_id))
    return Wrapped(ErrInvalidDocumentHeader, "enterprise contact id");
  if (!ValidDate(h.quote_date)) return Wrapped(ErrInvalidDocumentHeader, "quote date");
  if (Blank(h.enterprise_customer_name) || Blank(h.project_name)) return ErrInvalidDocumentHeader;
  // Exactly eight ASCII digits, such as 24681357. The length and the characters are tested, not a
  // check digit.
  if (h.enterprise_tax_id.size() != 8 || !IsDigits(h.enterprise_tax_id)) {
    return Wrapped(ErrInvalidDocumentHeader, "enterprise tax id");
  }
  if (h.price_presentation_basis != "TAX_EXCLUSIVE" &&
      h.price_presentation_basis != "TAX_INCLUSIVE") {
    return Wrapped(ErrInvalidDocumentHeader, "price presentation basis");
  }
  return {};
}

// The row pointer refers into the caller's detail rows, so those must outlive the tree. The
// selection is a copy.
struct TreeNode {
  const DetailRowPreview* row = nullptr;
  NodeSelection selection;
  std::vector<TreeNode> children;
};

std::string RowText(std::int64_t row) { return std::to_string(row); }

// Walks depth first and reports the first empty group in document order. Lines need no such check,
// as they cannot have been given children.
base::Error CheckGroupsHaveChildren(const std::vector<TreeNode>& nodes) {
  for (const TreeNode& n : nodes) {
    if (n.selection.node_type == "GROUP" && n.children.empty()) {
      return Wrapped(ErrInvalidTree,
                     "group source row " + RowText(n.row->source_row) + " has no children");
    }
    if (base::Error err = CheckGroupsHaveChildren(n.children)) return err;
  }
  return {};
}

// Rows must come in document order, since a row's parent is the nearest earlier row one level up.
// With depths 0, 1, 1 for rows 10, 11, 12 the path grows to 10, 11, is cut back to 10, and row 12
// becomes the second child of row 10.
base::Result<std::vector<TreeNode>> buildDocumentTree(
    const std::vector<DetailRowPreview>& rows,
    const std::map<std::int64_t, NodeSelection>& selections) {
  std::vector<TreeNode> top;
  // The path from a top-level node to the last node placed.
  std::vector<TreeNode*> stack;
  for (const DetailRowPreview& row : rows) {
    // at() throws for a missing key; BuildVarnestraDocument has already checked that every row has
    // a selection.
    const NodeSelection& s = selections.at(row.source_row);
    const std::string at = RowText(row.source_row);
    if (s.depth < 0 || (s.node_type != "GROUP" && s.node_type != "LINE")) {
      return base::Fail(Wrapped(ErrInvalidTree, "source row " + at));
    }
    // The path is empty just for the first row, because each placed row leaves at least itself on
    // it.
    if (stack.empty() && s.depth != 0) {
      return base::Fail(Wrapped(ErrInvalidTree, "root depth must be zero"));
    }
    // A row may go at most one level below the previous one. After a root at depth 0 the path
    // holds one node, so depth 1 is allowed and depth 2 is refused.
    if (s.depth > static_cast<std::int64_t>(stack.size())) {
      return base::Fail(Wrapped(ErrInvalidTree, "depth skips a parent at source row " + at));
    }
    // Drops the previous row and its ancestors down to this depth, which leaves the parent last.
    // The check above means that this can shrink the path but not extend it with null pointers.
    stack.resize(static_cast<size_t>(s.depth));
    TreeNode node{&row, s, {}};
    if (s.depth == 0) {
      top.push_back(std::move(node));
      // push_back may move the earlier roots, so the old pointers are thrown away and the path
      // starts again from the new element.
      stack.assign(1, &top.back());
      continue;
    }
    TreeNode* parent = stack.back();
    if (parent->selection.node_type != "GROUP") {
      return base::Fail(Wrapped(ErrInvalidTree, "source row " + at + " has a non-group parent"));
    }
    // This may move the earlier siblings, but the path was cut back to the parent and holds no
    // pointer to them. The parent itself stays where it is.
    parent->children.push_back(std::move(node));
    stack.push_back(&parent->children.back());
  }
  // Has to wait until all rows are placed, because a group's children come after it.
  if (base::Error err = CheckGroupsHaveChildren(top)) return base::Fail(err);
  return top;
}

// The document's node, written as it is built; numbering and reachability read it after.
struct BuiltNode {
  std::string id;
  // Stays empty for groups and for lines whose code matches no analysis.
  std::string analysis_id;
  std::vector<BuiltNode> children;
};

// Everything here is borrowed from the caller for one build. The context is passed as const, yet
// the writer and the mappings behind its pointers are changed by every node.
struct NodeContext {
  std::string_view import_id;
  bool tax_inclusive = false;
  const std::map<std::string, std::string>* analysis_by_code = nullptr;
  base::json::Writer* out = nullptr;
  std::vector<NodeMapping>* mappings = nullptr;
};

// 105 times ten to the power of -2, that is 1.05.
const base::decimal::Decimal kTaxFactor(105, -2);

// Writes the node straight into the shared writer and returns what the later checks need. After a
// failure the writer may hold an unfinished object, so the caller has to give up the whole
// document.
base::Result<BuiltNode> buildDocumentNode(const NodeContext& ctx, const TreeNode& node) {
  const DetailRowPreview& r = *node.row;
  const std::string at = RowText(r.source_row);
  BuiltNode built;
  // Derived from the import and the source row, for example "source-row/11", so building the same
  // import again yields the same ids.
  built.id = deterministicUUID(ctx.import_id, "source-row/" + at);
  // Added before the children are visited, which puts the mappings in document order. The item
  // number and code are passed on untrimmed.
  ctx.mappings->push_back(
      NodeMapping{r.source_row, built.id, r.item_number.value, r.code_remark.value});
  base::json::Writer& w = *ctx.out;
  if (node.selection.node_type == "GROUP") {
    if (Blank(r.description.value)) {
      return base::Fail(Wrapped(ErrInvalidTree, "group source row " + at + " has no name"));
    }
    w.BeginObject();
    w.Key("nodeType").String("GROUP");
    w.Key("id").String(built.id);
    w.Key("name").String(r.description.value);
    w.Key("children").BeginArray();
    // The children are written while the array is still open, so this order is the order in the
    // document.
    for (const TreeNode& child : node.children) {
      auto c = buildDocumentNode(ctx, child);
      if (!c) return c;
      built.children.push_back(std::move(*c));
    }
    w.EndArray();
    w.EndObject();
    return built;
  }
  if (Blank(r.description.value) || Blank(r.unit.value)) {
    return base::Fail(
        Wrapped(ErrInvalidTree, "line source row " + at + " is missing name or unit"));
  }
  // The quantity is required: an empty cell fails here, unlike an empty price.
  const auto quantity = normalizeDecimal4(r.quantity.value);
  if (!quantity) {
    return base::Fail(Wrapped(ErrInvalidDecimal4, "line source row " + at + " quantity"));
  }
  // A line without a price is kept at zero instead of being refused.
  std::string price = "0.0000";
  if (!r.unit_price.value.empty()) {
    auto p = normalizeDecimal4(r.unit_price.value);
    if (!p) return base::Fail(Wrapped(ErrInvalidDecimal4, "line source row " + at + " unit price"));
    price = std::move(*p);
  }
  std::string net = price;
  if (ctx.tax_inclusive) {
    // 105.0000 becomes 100.0000, and 100.0000 becomes 95.2381 after rounding. The quotient is
    // taken to 16 places first so that the final rounding to four has enough digits. The price can
    // be parsed without a check because it is normalized text or the literal zero.
    auto quotient = base::decimal::Divide(*base::decimal::Parse(price), kTaxFactor, 16);
    if (!quotient) return base::Fail(quotient.error());
    net = quotient->Round(4).ToFixed(4);
  }
  // Looks the analysis up by the base form of the line's code. Finding none is no error: the line
  // is then written without an analysis id.
  if (auto a = ctx.analysis_by_code->find(baseExternalCode(r.code_remark.value));
      a != ctx.analysis_by_code->end()) {
    built.analysis_id = a->second;
  }
  w.BeginObject();
  w.Key("nodeType").String(node.selection.node_type);
  w.Key("id").String(built.id);
  w.Key("item").BeginObject();
  w.Key("itemId").Null();
  w.Key("code");
  if (Blank(r.code_remark.value)) {
    w.Null();
  } else {
    w.String(r.code_remark.value);
  }
  w.Key("name").String(r.description.value);
  w.EndObject();
  w.Key("unit").String(r.unit.value);
  w.Key("quantity").String(*quantity);
  w.Key("basePriceSnapshot").BeginObject();
  w.Key("priceSource").String("ONE_TIME");
  w.Key("unit").String(r.unit.value);
  w.Key("originalTaxBasis").String(ctx.tax_inclusive ? "TAX_INCLUSIVE" : "TAX_EXCLUSIVE");
  // The price as entered is kept beside the net one, and originalTaxBasis tells which basis it was
  // in. For a tax exclusive document the two are equal.
  w.Key("originalUnitPrice").String(price);
  w.Key("normalizedNetUnitPrice").String(net);
  w.EndObject();
  if (!built.analysis_id.empty()) w.Key("unitPriceAnalysisId").String(built.analysis_id);
  w.Key("discountAllocations").BeginArray().EndArray();
  w.Key("manualAllocationAdjustment").Int(0);
  // No line total is calculated in this function; both fields are written as zero.
  w.Key("priceLineTotal").Int(0);
  w.Key("finalLineTotal").Int(0);
  w.EndObject();
  return built;
}

// Copies the ids and the nesting into the form that the numbering code takes, keeping the order of
// the nodes.
std::vector<numbering::Node> numberingNodes(const std::vector<BuiltNode>& nodes) {
  std::vector<numbering::Node> out;
  out.reserve(nodes.size());
  for (const BuiltNode& n : nodes) out.push_back({n.id, "", numberingNodes(n.children)});
  return out;
}

void MarkReachable(const std::string& id, const std::map<std::string, size_t>& index,
                   const UnitPriceAnalyses& analyses, std::vector<bool>& reached) {
  auto it = index.find(id);
  // An id that is already marked ends the walk, so analyses that link to each other in a circle do
  // not recurse forever. An unknown id is passed over.
  if (it == index.end() || reached[it->second]) return;
  reached[it->second] = true;
  for (const std::string& linked : analyses.links[it->second]) {
    MarkReachable(linked, index, analyses, reached);
  }
}

void MarkNodes(const std::vector<BuiltNode>& nodes, const std::map<std::string, size_t>& index,
               const UnitPriceAnalyses& analyses, std::vector<bool>& reached) {
  for (const BuiltNode& n : nodes) {
    if (!n.analysis_id.empty()) MarkReachable(n.analysis_id, index, analyses, reached);
    MarkNodes(n.children, index, analyses, reached);
  }
}

// Every analysis must be used by some line, directly or through links. If a line uses A and A
// links to B, both count; a third one that nothing links to makes the document invalid.
base::Error validateUnitPriceAnalysisReachability(const std::vector<BuiltNode>& nodes,
                                                  const UnitPriceAnalyses& analyses) {
  if (analyses.ids.empty()) return {};
  std::map<std::string, size_t> index;
  // Maps each id to its position, which is shared by ids, links and reached. For a repeated id the
  // first position is kept, so the second one would stay unmarked and be refused.
  for (size_t i = 0; i < analyses.ids.size(); ++i) index.emplace(analyses.ids[i], i);
  std::vector<bool> reached(analyses.ids.size(), false);
  MarkNodes(nodes, index, analyses, reached);
  for (bool r : reached) {
    if (!r) return ErrInvalidAnalysisBlocks;
  }
  return {};
}

}  // namespace

// Gives the fixed four-decimal form, so "105" becomes "105.0000". Empty text is an error here;
// callers that allow an empty cell test for it first.
base::Result<std::string> normalizeDecimal4(std::string_view text) {
  if (text.empty() || !MatchesDecimal4(text)) return base::Fail(ErrInvalidDecimal4);
  auto d = base::decimal::Parse(text);
  if (!d) return base::Fail(ErrInvalidDecimal4);
  return d->ToFixed(4);
}

base::Result<BuildDocumentResult> BuildVarnestraDocument(const BuildDocumentInput& input) {
  // Checked first because all the node ids are derived from it.
  if (!base::uuid::Parse(input.import_id)) return base::Fail(ErrInvalidImportID);
  if (base::Error err = validateDocumentHeader(input.header)) return base::Fail(err);
  if (input.detail_rows.empty()) return base::Fail(ErrMappingIncomplete);
  if (input.item_numbering.Mode != numbering::kModeGenerated) {
    return base::Fail(ErrInvalidNumberingRule);
  }
  std::map<std::int64_t, NodeSelection> selections;
  for (const NodeSelection& s : input.selections) {
    // A second selection for the same row is refused rather than letting one of them win silently.
    if (!selections.emplace(s.source_row, s).second) {
      return base::Fail(Wrapped(ErrMappingDuplicateSourceRow, RowText(s.source_row)));
    }
  }
  std::set<std::int64_t> seen;
  for (const DetailRowPreview& row : input.detail_rows) {
    if (row.source_row < 1) {
      return base::Fail(Wrapped(ErrMappingIncomplete, "invalid detail source row"));
    }
    if (!seen.insert(row.source_row).second) {
      return base::Fail(Wrapped(ErrMappingDuplicateSourceRow, RowText(row.source_row)));
    }
    if (!selections.contains(row.source_row)) {
      return base::Fail(Wrapped(ErrMappingIncomplete, RowText(row.source_row)));
    }
  }
  // Each row is known to have a selection by now, so a difference in size means selections for
  // rows that do not exist: four selections for three rows are refused.
  if (selections.size() != input.detail_rows.size()) return base::Fail(ErrMappingIncomplete);
  auto tree = buildDocumentTree(input.detail_rows, selections);
  if (!tree) return base::Fail(tree.error());

  // Declared outside the branch because blocks may point to it until the analyses are built.
  std::vector<AnalysisBlockPreview> flat;
  const std::vector<AnalysisBlockPreview>* blocks = &input.analysis_blocks;
  if (!input.analysis_rows.empty()) {
    // The analyses come either as flat rows or as ready blocks. Both at once is an error, since
    // there is no rule for merging them.
    if (!input.analysis_blocks.empty()) return base::Fail(ErrInvalidAnalysisBlocks);
    auto made =
        flatAnalysisRowsToBlocks(input.detail_rows, input.resource_rows, input.analysis_rows);
    if (!made) return base::Fail(made.error());
    flat = std::move(*made);
    blocks = &flat;
  }
  auto analyses = buildUnitPriceAnalyses(input.import_id, *blocks);
  if (!analyses) return base::Fail(analyses.error());

  const DocumentHeader& h = input.header;
  BuildDocumentResult result;
  result.node_mappings.reserve(input.detail_rows.size());
  base::json::Writer w;
  // An estimate that spares the writer from growing step by step; a longer document is still
  // written correctly.
  w.Reserve(512 + input.detail_rows.size() * 520);
  w.BeginObject();
  w.Key("schemaVersion").String("varnestra-document-v1");
  w.Key("calculationVersion").String("varnestra-v2");
  w.Key("header").BeginObject();
  w.Key("quoteDate").String(h.quote_date);
  w.Key("customer").BeginObject();
  w.Key("customerType").String("ENTERPRISE");
  w.Key("enterpriseCustomerId").String(h.enterprise_customer_id);
  if (!h.enterprise_contact_id.empty()) {
    w.Key("enterpriseContactId").String(h.enterprise_contact_id);
  }
  w.Key("name").String(h.enterprise_customer_name);
  w.Key("taxId").String(h.enterprise_tax_id);
  w.EndObject();
  w.Key("pricePresentationBasis").String(h.price_presentation_basis);
  if (!h.project_name.empty()) w.Key("projectName").String(h.project_name);
  if (!h.enterprise_project_id.empty()) {
    w.Key("enterpriseProjectId").String(h.enterprise_project_id);
  }
  w.EndObject();
  w.Key("itemNumbering").Raw(numbering::ToJson(input.item_numbering));
  w.Key("nodes").BeginArray();
  // The context points into analyses, w and result, all of which live until the end of this
  // function.
  const NodeContext ctx{input.import_id, h.price_presentation_basis == "TAX_INCLUSIVE",
                        &analyses->id_by_pricing_code, &w, &result.node_mappings};
  std::vector<BuiltNode> nodes;
  nodes.reserve(tree->size());
  for (const TreeNode& node : *tree) {
    auto built = buildDocumentNode(ctx, node);
    if (!built) return base::Fail(built.error());
    nodes.push_back(std::move(*built));
  }
  w.EndArray();
  // The derived numbers are not stored. This run proves that the rule can number this tree, and a
  // failure is reported as an invalid numbering rule with the cause attached.
  if (auto numbers = numbering::Derive(numberingNodes(nodes), input.item_numbering); !numbers) {
    return base::Fail(Wrapped(ErrInvalidNumberingRule, numbers.error().Message()));
  }
  // Possible only after all nodes are built, because the links from lines to analyses are found
  // during that walk.
  if (base::Error err = validateUnitPriceAnalysisReachability(nodes, *analyses)) {
    return base::Fail(err);
  }
  if (!analyses->json.empty()) {
    // The analyses arrive as JSON text and are parsed before being embedded, so malformed text
    // ends the build instead of spoiling the document.
    auto parsed = base::json::Parse(analyses->json);
    if (!parsed) return base::Fail(parsed.error());
    w.Key("unitPriceAnalyses").Raw(*parsed);
  }
  w.Key("discounts").BeginArray().EndArray();
  w.Key("manualAdjustment").BeginObject().Key("mode").String("NONE").EndObject();
  w.Key("tax").BeginObject();
  w.Key("lockedBasis").String("NET");
  w.Key("lockedAmount").Int(0);
  // The same 5% by which tax inclusive prices are divided; the rate here and kTaxFactor have to
  // change together.
  w.Key("rate").String("0.05");
  w.Key("netTotal").Int(0);
  w.Key("taxTotal").Int(0);
  w.Key("grossTotal").Int(0);
  w.EndObject();
  w.Key("installments").BeginArray().EndArray();
  w.Key("installmentRemainderCarrierId").Null();
  w.Key("totals").BeginObject();
  w.Key("netTotal").Int(0);
  w.Key("taxTotal").Int(0);
  w.Key("grossTotal").Int(0);
  w.EndObject();
  w.EndObject();
  // Finish takes the writer over, so nothing may be written to w after this line.
  auto document = std::move(w).Finish();
  if (!document) return base::Fail(document.error());
  result.document = std::move(*document);
  return result;
}

}  // namespace publicworks::workbook
