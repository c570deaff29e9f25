// The order of the checks is fixed: the JSON gate, the format, then the document's own rules,
// each appending to one list that is sorted at the end.
#include "internal/varnestras/document/validate.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "base/decimal/decimal.h"
#include "base/json/pointer.h"
#include "base/json/reader.h"
#include "base/jsonschema/schema.h"
#include "generated/document_schema.h"
#include "internal/varnestras/document/format.h"
#include "internal/varnestras/document/id_index.h"
#include "internal/varnestras/numbering/numbering.h"

namespace varnestras::document {
namespace {

// Turns the first embedded file into a compiled schema. Each stage fails with its own prefix
// (parse, add, compile), so the message printed before the abort tells which one broke.
base::Result<base::jsonschema::Schema> CompileSchema() {
  auto files = embedded::document_schema();
  if (files.empty()) return base::Fail("parse embedded varnestra document schema: not embedded");
  auto value = base::json::Parse(files.front().data);
  if (!value)
    return base::Fail(base::Wrap(value.error(), "parse embedded varnestra document schema"));
  // Checked ahead of Compile so that a schema without a string $id gets a message of its own.
  if (value->Find("$id") == nullptr || !value->Find("$id")->is_string())
    return base::Fail("add embedded varnestra document schema: no $id");
  auto schema = base::jsonschema::Compile(*value);
  if (!schema)
    return base::Fail(base::Wrap(schema.error(), "compile embedded varnestra document schema"));
  return schema;
}

// Compiled on first use (not during static initialisation, where the embedded bytes may not be
// set up yet) and only read afterwards; a schema that does not compile is a broken build, so the
// program stops rather than validate nothing.
const base::jsonschema::Schema& DocumentSchema() {
  // A function-local static is initialised once even when several threads arrive together; the
  // later ones wait for the first.
  static const base::jsonschema::Schema schema = [] {
    auto compiled = CompileSchema();
    if (!compiled) {
      std::fprintf(stderr, "%s\n", compiled.error().Message().c_str());
      std::abort();
    }
    return std::move(*compiled);
  }();
  return schema;
}

using base::json::PointerAppend;

FieldError Err(std::string path, std::string_view code, std::string_view message) {
  return FieldError{std::move(path), std::string(code), std::string(message)};
}

// Every node in pre-order, each with where it sits, so that its path is written out only for a
// field error.
struct NodeRef {
  // Points into the document's own node lists, so the document must outlive the tree and its nodes
  // must not be added, removed or moved meanwhile.
  const Node* node;
  std::ptrdiff_t parent;  // index in the pre-order list, -1 at the top
  std::size_t index;      // among its siblings
};

// Flattens the nested nodes once, so that the checks can loop over a plain list instead of each
// recursing. A parent stands before its children in that list.
class Tree {
 public:
  explicit Tree(const std::vector<Node>& nodes) { Add(nodes, -1); }
  const std::vector<NodeRef>& refs() const noexcept { return refs_; }
  // "/nodes/3/children/0" + member ("/id", say).
  std::string Path(const NodeRef& n, std::string_view member = {}) const {
    // Climbs to the top by recursion, then appends on the way back. For the first child of the
    // fourth top node, the parent yields "/nodes/3/children", and this call adds "/0" and the
    // member.
    std::string out = n.parent < 0 ? std::string("/nodes") : Path(refs_[n.parent], "/children");
    out += '/';
    out += std::to_string(n.index);
    out += member;
    return out;
  }

 private:
  void Add(const std::vector<Node>& nodes, std::ptrdiff_t parent) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // Taken before the push, this is the position the node is about to get, and its children
      // store it as their parent. An index stays valid when refs_ reallocates during the
      // recursion; a pointer into refs_ would not.
      const auto self = static_cast<std::ptrdiff_t>(refs_.size());
      refs_.push_back(NodeRef{&nodes[i], parent, i});
      Add(nodes[i].Children, self);
    }
  }
  std::vector<NodeRef> refs_;
};

numbering::Node ToNumberingNode(const Node& n) {
  numbering::Node out{n.ID, n.SourceFragment, {}};
  out.Children.reserve(n.Children.size());
  for (const auto& c : n.Children) out.Children.push_back(ToNumberingNode(c));
  return out;
}

// Tries the rule out on the real tree: it has to be readable and also has to yield a numbering for
// these nodes. Either failure gives the same single error, and the derived numbers are dropped. A
// document without a rule passes.
void ValidateItemNumbering(const Document& doc, std::vector<FieldError>& errors) {
  if (!doc.ItemNumbering) return;
  numbering::Rule rule;
  // FromJson returns something that tests true when it refuses the rule, hence the negation.
  bool ok = !numbering::FromJson(doc.ItemNumberingValue, "/itemNumbering", rule);
  if (ok) {
    std::vector<numbering::Node> nodes;
    nodes.reserve(doc.Nodes.size());
    for (const auto& n : doc.Nodes) nodes.push_back(ToNumberingNode(n));
    ok = numbering::Derive(nodes, rule).has_value();
  }
  if (!ok) {
    errors.push_back(Err("/itemNumbering", "INVALID_ITEM_NUMBERING",
                         "The item numbering rule is invalid for the varnestra tree."));
  }
}

// The first holder of an id is accepted and the later ones are reported, so three nodes sharing
// one id give two errors.
void ValidateNodeIDs(const Tree& tree, std::vector<FieldError>& errors) {
  IdIndex<> seen(tree.refs().size());
  for (const auto& n : tree.refs()) {
    if (!seen.Insert(n.node->ID).second) {
      errors.push_back(Err(tree.Path(n, "/id"), "DUPLICATE_NODE_ID",
                           "Node IDs must be unique within the document."));
    }
  }
}

// Reports an id that an earlier element of a different kind already holds. Repeats within one kind
// are left to the other uniqueness checks. Since nodes go in first, then discounts, then
// installments, the error lands on the later kind: an id held by one node and two discounts gives
// two errors, both on the discounts.
void ValidateCrossKindIDs(const Document& doc, const Tree& tree, std::vector<FieldError>& errors) {
  enum Kind { kNode, kDiscount, kInstallment };
  IdIndex<Kind> first(tree.refs().size() + doc.Discounts.size() + doc.Installments.size());
  // The path comes as a callable, so that its string is built only when there is an error to
  // report.
  auto see = [&](std::string_view id, Kind kind, auto path) {
    auto [seen, inserted] = first.Insert(id, kind);
    if (!inserted && *seen != kind) {
      errors.push_back(
          Err(path(), "DUPLICATE_DOCUMENT_ID",
              "IDs must be unique across document nodes, discounts, and installments."));
    }
  };
  for (const auto& n : tree.refs()) see(n.node->ID, kNode, [&] { return tree.Path(n, "/id"); });
  for (std::size_t i = 0; i < doc.Discounts.size(); ++i) {
    see(doc.Discounts[i].ID, kDiscount, [&] { return "/discounts/" + std::to_string(i) + "/id"; });
  }
  for (std::size_t i = 0; i < doc.Installments.size(); ++i) {
    see(doc.Installments[i].ID, kInstallment,
        [&] { return "/installments/" + std::to_string(i) + "/id"; });
  }
}

// Works for any list whose elements have a text ID. The index keeps views of those texts, so the
// list must stay unchanged during the call.
template <typename T>
void ValidateUniqueIDs(const std::vector<T>& list, std::string_view parent, std::string_view code,
                       std::string_view message, std::vector<FieldError>& errors) {
  IdIndex<> seen(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!seen.Insert(list[i].ID).second)
      errors.push_back(Err(PointerAppend(parent, i) + "/id", code, message));
  }
}

void ValidateAnalysisRowIDs(const Document& doc, std::vector<FieldError>& errors) {
  // One set spans all analyses, so a row id in the first analysis that turns up again in the third
  // is reported there.
  IdIndex<> seen;
  for (std::size_t i = 0; i < doc.UnitPriceAnalyses.size(); ++i) {
    const auto& rows = doc.UnitPriceAnalyses[i].Rows;
    for (std::size_t j = 0; j < rows.size(); ++j) {
      if (!seen.Insert(rows[j].ID).second) {
        errors.push_back(
            Err("/unitPriceAnalyses/" + std::to_string(i) + "/rows/" + std::to_string(j) + "/id",
                "DUPLICATE_UNIT_PRICE_ANALYSIS_ROW_ID",
                "Unit price analysis row IDs must be unique within the document."));
      }
    }
  }
}

// The index holds true for lines and false for other nodes. An unknown id and the id of a node
// that is not a line therefore give the same error, placed at the entry's position in the list.
void ValidateLineReferences(const base::strings::StringList& ids, std::string_view parent,
                            const IdIndex<bool>& is_line, std::vector<FieldError>& errors) {
  // The largest size_t stands for "nothing found yet": last + 1 wraps to 0, so the search begins
  // at the first inserted id. Each list starts afresh.
  std::size_t last = static_cast<std::size_t>(-1);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const bool* line = is_line.FindNext(ids[k], last);
    if (line == nullptr || !*line) {
      errors.push_back(Err(PointerAppend(parent, k), "INVALID_LINE_REFERENCE",
                           "The reference must identify a line in this document."));
    }
  }
}

void ValidateLinePriceSources(const Tree& tree, std::vector<FieldError>& errors) {
  for (const auto& n : tree.refs()) {
    const Node& line = *n.node;
    if (!line.IsLine()) continue;
    // True in exactly two cases: a ONE_TIME price on a line that has an item, and any other source
    // on a line that has none.
    if ((line.BasePriceSource == "ONE_TIME") != !line.ItemID.has_value()) {
      errors.push_back(Err(tree.Path(n, "/basePriceSnapshot/priceSource"),
                           "ITEM_PRICE_SOURCE_MISMATCH",
                           "The price source does not match the item identity."));
    }
    if (line.Unit != line.BasePriceUnit) {
      errors.push_back(Err(tree.Path(n, "/basePriceSnapshot/unit"), "PRICE_UNIT_MISMATCH",
                           "The price snapshot unit must match the line unit."));
    }
  }
}

std::string RowPath(std::size_t i, std::size_t j) {
  return "/unitPriceAnalyses/" + std::to_string(i) + "/rows/" + std::to_string(j);
}

// Checks the links between lines and analyses in four passes: lines against their analysis, linked
// rows against their target, cycles among the links, and analyses that no line reaches. The passes
// share index, and the first one collects the roots that the last one starts from.
void ValidateAnalysisReferences(const Document& doc, const Tree& tree,
                                std::vector<FieldError>& errors) {
  const auto& analyses = doc.UnitPriceAnalyses;
  std::unordered_map<std::string_view, std::size_t> index;
  // With a repeated id the last position wins. No reference then leads to the earlier analysis,
  // which is reported as an orphan on top of the duplicate.
  for (std::size_t i = 0; i < analyses.size(); ++i) index[analyses[i].ID] = i;

  struct Binding {
    std::string unit;
    base::decimal::Decimal price;
  };
  // For each analysis, the unit and price of the first line whose price could be parsed; later
  // lines are compared with it and not with each other.
  std::unordered_map<std::size_t, Binding> bound;
  std::vector<std::size_t> roots;
  for (const auto& n : tree.refs()) {
    const Node& line = *n.node;
    if (!line.IsLine() || !line.UnitPriceAnalysisID) continue;
    std::string path = tree.Path(n, "/unitPriceAnalysisId");
    auto it = index.find(*line.UnitPriceAnalysisID);
    if (it == index.end()) {
      errors.push_back(Err(path, "INVALID_UNIT_PRICE_ANALYSIS_REFERENCE",
                           "The line must reference an analysis in this document."));
      // An unknown reference adds no root, so it keeps no analysis from being an orphan.
      continue;
    }
    // Recorded before the unit and price checks: a line that fails those still counts as using the
    // analysis.
    roots.push_back(it->second);
    const Analysis& a = analyses[it->second];
    if (line.Unit != a.OutputUnit) {
      errors.push_back(Err(path, "UNIT_PRICE_ANALYSIS_LINE_UNIT_MISMATCH",
                           "Lines sharing an analysis must use its output unit."));
    }
    // The adopted price is the override where the line has one, and the base price otherwise.
    const std::string& price_text = line.ManualRowOverride ? line.Override.NormalizedNetUnitPrice
                                                           : line.BasePrice.NormalizedNetUnitPrice;
    auto price = base::decimal::Parse(price_text);
    // A line whose price does not parse is passed over without an error here and does not become
    // the one that others are compared with.
    if (!price) continue;
    auto [b, first] = bound.try_emplace(it->second, Binding{line.Unit, *price});
    if (first) continue;
    // Separate from the comparison with the output unit above. With output unit "m", a first line
    // in "m" and a second in "kg", the second line gets both errors.
    if (line.Unit != b->second.unit) {
      errors.push_back(Err(path, "UNIT_PRICE_ANALYSIS_LINE_UNIT_MISMATCH",
                           "Lines sharing an analysis must use one unit."));
    }
    if (*price != b->second.price) {
      errors.push_back(Err(path, "UNIT_PRICE_ANALYSIS_LINE_PRICE_MISMATCH",
                           "Lines sharing an analysis must use one adopted net unit price."));
    }
  }

  for (std::size_t i = 0; i < analyses.size(); ++i) {
    for (std::size_t j = 0; j < analyses[i].Rows.size(); ++j) {
      const AnalysisRow& r = analyses[i].Rows[j];
      // The source matters only for this pass; the cycle and reachability walks below follow a
      // row's link whatever its PriceSource.
      if (r.PriceSource != "LINKED_ANALYSIS" || !r.LinkedAnalysisID) continue;
      auto it = index.find(*r.LinkedAnalysisID);
      if (it == index.end()) {
        errors.push_back(Err(RowPath(i, j) + "/linkedAnalysisId",
                             "INVALID_LINKED_ANALYSIS_REFERENCE",
                             "The row must reference an analysis in this document."));
      } else if (analyses[it->second].OutputUnit != r.Unit) {
        errors.push_back(Err(RowPath(i, j) + "/unit", "LINKED_UNIT_PRICE_ANALYSIS_UNIT_MISMATCH",
                             "A linked row must use the referenced analysis output unit."));
      }
    }
  }

  // Depth-first with an explicit stack, so that a long chain of links cannot exhaust the stack.
  enum State { kUnvisited, kInProgress, kDone };
  // kInProgress means that the analysis is on the current path, so a link to it closes a cycle. A
  // link to a kDone one is harmless, as everything behind it has been walked.
  std::vector<State> state(analyses.size(), kUnvisited);
  for (std::size_t start = 0; start < analyses.size(); ++start) {
    if (state[start] != kUnvisited) continue;
    // Pairs of an analysis and the next of its rows to look at.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{start, 0}};
    state[start] = kInProgress;
    while (!stack.empty()) {
      // References into the top entry. The emplace_back below may reallocate the stack and leave
      // them dangling, so nothing may use a or j after it.
      auto& [a, j] = stack.back();
      if (j == analyses[a].Rows.size()) {
        state[a] = kDone;
        stack.pop_back();
        continue;
      }
      const AnalysisRow& r = analyses[a].Rows[j];
      // Advanced before the link is followed, so that the walk resumes at the next row once the
      // linked analysis is done. The old value is kept for the error path.
      std::size_t row_index = j++;
      if (!r.LinkedAnalysisID) continue;
      auto it = index.find(*r.LinkedAnalysisID);
      if (it == index.end()) continue;
      // If analysis 0 links to 1 and row 2 of analysis 1 links back to 0, the error goes to
      // "/unitPriceAnalyses/1/rows/2/linkedAnalysisId". An analysis that links to itself is caught
      // too, being in progress while its own rows are read.
      if (state[it->second] == kInProgress) {
        errors.push_back(Err(RowPath(a, row_index) + "/linkedAnalysisId",
                             "CYCLIC_UNIT_PRICE_ANALYSIS_REFERENCE",
                             "Linked analyses must not form a cycle."));
      } else if (state[it->second] == kUnvisited) {
        state[it->second] = kInProgress;
        stack.emplace_back(it->second, 0);
      }
    }
  }

  // Marks whatever can be reached from a line, directly or through links. The marks also make the
  // walk end when the links form a cycle.
  std::vector<bool> marked(analyses.size(), false);
  std::vector<std::size_t> work = roots;
  while (!work.empty()) {
    std::size_t a = work.back();
    work.pop_back();
    // An analysis can be queued more than once, for instance when two lines share it.
    if (marked[a]) continue;
    marked[a] = true;
    for (const auto& r : analyses[a].Rows) {
      if (!r.LinkedAnalysisID) continue;
      auto it = index.find(*r.LinkedAnalysisID);
      if (it != index.end() && !marked[it->second]) work.push_back(it->second);
    }
  }
  // Being linked is not enough: if analysis 2 links to 3 and no line leads to 2, both are
  // reported.
  for (std::size_t i = 0; i < analyses.size(); ++i) {
    if (!marked[i]) {
      errors.push_back(Err("/unitPriceAnalyses/" + std::to_string(i) + "/id",
                           "ORPHAN_UNIT_PRICE_ANALYSIS",
                           "The analysis must be used by a line or a reachable linked analysis."));
    }
  }
}

// Ties the lines to the selected mode. Overrides need ROW_PRICE_OVERRIDE, which in turn needs at
// least one of them; non-zero allocations need LOCKED_TOTAL_PROPORTIONAL and a line on the
// eligible list. One line can break both rules and then gets two errors.
void ValidateManualMode(const Document& doc, const Tree& tree, std::vector<FieldError>& errors) {
  const std::string& mode = doc.ManualAdjustment.Mode;
  bool any_override = false;
  for (const auto& n : tree.refs()) any_override |= n.node->IsLine() && n.node->ManualRowOverride;
  if (mode == "ROW_PRICE_OVERRIDE" && !any_override) {
    errors.push_back(Err("/manualAdjustment/mode", "INVALID_MANUAL_MODE",
                         "Row price override mode requires at least one row override."));
  }
  IdIndex<> eligible(doc.ManualAdjustment.EligibleRowIDs.size());
  // Repeated ids do no harm here, since only membership is asked for.
  for (const auto& id : doc.ManualAdjustment.EligibleRowIDs) eligible.Insert(id);
  for (const auto& n : tree.refs()) {
    const Node& line = *n.node;
    if (!line.IsLine()) continue;
    if (line.ManualRowOverride && mode != "ROW_PRICE_OVERRIDE") {
      errors.push_back(Err(tree.Path(n, "/manualRowOverride"), "INVALID_MANUAL_MODE",
                           "A row override is not allowed in the selected manual mode."));
    }
    // Zero counts as no allocation and is accepted in any mode.
    if (line.ManualAllocationAdjustment == 0) continue;
    if (mode != "LOCKED_TOTAL_PROPORTIONAL") {
      errors.push_back(Err(tree.Path(n, "/manualAllocationAdjustment"), "INVALID_MANUAL_MODE",
                           "A manual allocation is not allowed in the selected manual mode."));
    } else if (!eligible.Contains(line.ID)) {
      errors.push_back(Err(tree.Path(n, "/manualAllocationAdjustment"), "INVALID_MANUAL_MODE",
                           "A manual allocation is only allowed on an eligible row."));
    }
  }
}

// Runs all the checks on a decoded document and gathers their errors in one list; a failed check
// does not stop those after it. The tree and the index of lines are built once and shared, and
// both point into doc.
std::vector<FieldError> SemanticChecks(const Document& doc) {
  std::vector<FieldError> errors;
  const Tree tree(doc.Nodes);
  ValidateItemNumbering(doc, errors);
  ValidateNodeIDs(tree, errors);
  ValidateCrossKindIDs(doc, tree, errors);
  ValidateUniqueIDs(doc.Discounts, "/discounts", "DUPLICATE_DISCOUNT_ID",
                    "Discount IDs must be unique within the document.", errors);
  ValidateUniqueIDs(doc.Installments, "/installments", "DUPLICATE_INSTALLMENT_ID",
                    "Installment IDs must be unique within the document.", errors);
  ValidateUniqueIDs(doc.UnitPriceAnalyses, "/unitPriceAnalyses", "DUPLICATE_UNIT_PRICE_ANALYSIS_ID",
                    "Unit price analysis IDs must be unique within the document.", errors);
  ValidateAnalysisRowIDs(doc, errors);
  // A repeated id (reported above) counts as what it is last.
  IdIndex<bool> is_line(tree.refs().size());
  // Insert leaves the value of a known id as it was, so the kind is assigned through the returned
  // pointer. The pointer is used at once, because the next insert may move the values.
  for (const auto& n : tree.refs()) *is_line.Insert(n.node->ID).first = n.node->IsLine();
  for (std::size_t i = 0; i < doc.Discounts.size(); ++i) {
    ValidateLineReferences(doc.Discounts[i].EligibleRowIDs,
                           "/discounts/" + std::to_string(i) + "/eligibleRowIds", is_line, errors);
  }
  ValidateLineReferences(doc.ManualAdjustment.EligibleRowIDs, "/manualAdjustment/eligibleRowIds",
                         is_line, errors);
  ValidateLinePriceSources(tree, errors);
  ValidateAnalysisReferences(doc, tree, errors);
  ValidateManualMode(doc, tree, errors);
  return errors;
}

}  // namespace

// An empty list means that the document is valid. Text that does not parse gives one error at "/"
// and leaves out untouched; with other errors, out may be filled in part, so callers should look
// at the list before using it.
base::Result<std::vector<FieldError>> ValidateInto(std::string_view text, Document& out) {
  auto root = ParseDocumentText(text);
  if (!root) {
    return std::vector<FieldError>{Err("/", kCodeInvalidJSON, kMessageInvalidJSON)};
  }
  // The decoder refuses everything that the schema refuses, and more: what the schema lets
  // through and the typed view cannot hold (1.0 or integers beyond 64 bits where integers are
  // due) is still a format error of the document. A document that it takes whole therefore
  // passes the schema, whose walk is needed only to name the errors of one it refuses: those
  // are the schema's own when it has any, the decoder's otherwise.
  std::vector<FieldError> errors = DecodeDocument(text, *root, out);
  if (!errors.empty()) {
    std::vector<FieldError> schema_errors;
    for (const auto& e : DocumentSchema().Validate(*root)) {
      // The schema gives an empty location for the document itself, which is reported as "/". All
      // schema errors carry the same code and message and differ only in their path.
      schema_errors.push_back(Err(e.instance_location.empty() ? "/" : e.instance_location,
                                  kCodeSchemaValidationFailed, kMessageSchemaValidationFailed));
    }
    if (!schema_errors.empty()) errors = std::move(schema_errors);
  }
  // The document's own rules read the typed view, so they wait until decoding has gone through
  // without an error.
  if (errors.empty()) errors = SemanticChecks(out);
  SortFieldErrors(errors);
  return errors;
}

// For callers that want only the errors; the decoded view is dropped.
base::Result<std::vector<FieldError>> Validate(std::string_view text) {
  Document doc;
  return ValidateInto(text, doc);
}

}  // namespace varnestras::document
