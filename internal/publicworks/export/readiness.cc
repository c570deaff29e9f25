// The readiness of a PCCES quote for its budget workbook and submit XML: every issue at once, in
// the order the check meets them, so that the user sees all there is to fix before a download.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/unicode/unicode.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/node_walk.h"
#include "internal/publicworks/workbook/inspect.h"

namespace publicworks::exports {
namespace {

using workbookexport::ReadinessIssue;

// The recogniser's own limits: a workbook past any of them could not be read back.
using workbook::kMaxNonEmptyCells;
using workbook::kMaxSheetRows;
// Counts bytes, not characters: in UTF-8 a Chinese character such as 道 takes three.
constexpr std::size_t kMaxTextBytes = workbook::kMaxCellBytes;

// Trims Unicode white space, so an ideographic space (U+3000) counts as blank. The duplicate
// checks compare the untrimmed text, so "A1" and "A1 " are two different codes.
bool Blank(std::string_view text) { return base::unicode::TrimSpace(text).empty(); }

// A whole-dollar sum that remembers leaving 64 bits: an overflowed total can only mismatch.
class CheckedSum {
 public:
  explicit CheckedSum(std::int64_t start = 0) : value_(start) {}
  void Add(std::int64_t amount) {
    // The builtin stores the wrapped value and returns true on overflow. The flag is tested first,
    // so after one overflow nothing more is added and no later amount can bring the sum back into
    // range.
    overflowed_ = overflowed_ || __builtin_add_overflow(value_, amount, &value_);
  }
  // Whether the sum fits and equals want.
  bool Equals(std::int64_t want) const { return !overflowed_ && value_ == want; }
  // The sum is converted to Decimal, not want to an integer, so a fraction in want is never cut
  // off: 1000 does not equal 1000.5.
  bool Equals(const Decimal& want) const {
    return !overflowed_ && Decimal::FromInt64(value_) == want;
  }

 private:
  // A flag rather than an emptied std::optional, whose copies g++ 12 at -O2 reads as
  // uninitialized.
  std::int64_t value_;
  // Copied along with the value, so a sum started from an overflowed one can only mismatch too.
  bool overflowed_ = false;
};

// Keeps the issues in the order they were added, which is the order the user sees and decides the
// code named by NewReadinessError.
class IssueList {
 public:
  void Add(std::string_view code, std::string_view field) {
    issues_.push_back(ReadinessIssue{std::string(code), std::string(field)});
  }
  // Moves the list out, so it is called once, after the last check.
  std::vector<ReadinessIssue> Take() { return std::move(issues_); }

 private:
  std::vector<ReadinessIssue> issues_;
};

// Enters text into seen and reports whether it was already there.
bool SeenBefore(std::unordered_set<std::string_view>& seen, std::string_view text) {
  // The set holds views, so the text must stay alive and unmoved as long as the set. Each repeat
  // counts: three equal codes give two duplicates.
  return !seen.insert(text).second;
}

// AuthorityName may be blank: no issue is raised for it here, though its length is measured later.
void ProjectIssues(const PCCESProjectSnapshot& snapshot,
                   const VarnestraExportProjection& projection, IssueList& out) {
  if (!snapshot.Enabled) out.Add("PCCES_DISABLED", "publicWorksEnabled");
  if (Blank(projection.Header.ProjectName)) out.Add("PROJECT_NAME_REQUIRED", "projectName");
  const ExtensionSnapshot& ext = snapshot.Extension;
  if (Blank(ext.EngineeringNumber)) out.Add("ENGINEERING_NUMBER_REQUIRED", "engineeringNumber");
  if (Blank(ext.AccountingSubject)) out.Add("ACCOUNTING_SUBJECT_REQUIRED", "accountingSubject");
  if (Blank(ext.Location)) out.Add("WORK_LOCATION_REQUIRED", "workLocation");
}

// One pass over the tree, a node before its children. Returns the running budget line total.
CheckedSum TreeIssues(const std::vector<ProjectionNode>& tree, IssueList& out) {
  // Both sets span the whole tree, so a child that repeats its parent's number is a duplicate too.
  // The views point into the tree, which outlives them.
  std::unordered_set<std::string_view> item_numbers, codes;
  CheckedSum line_total;
  // The walk supplies the depth from the node's real position, 0 at the top level. It does not
  // recurse, so a very deep tree cannot exhaust the stack.
  WalkPreOrder(tree, [&](const ProjectionNode& node, std::int64_t depth) {
    const bool group = node.NodeType == "GROUP";
    const bool line = node.NodeType == "LINE";
    // An unknown type does not end the checks on this node; its depth, number, name and line data
    // are still looked at.
    if (!group && !line) out.Add("PCCES_NODE_UNSUPPORTED", "tree");
    if (node.Depth != depth) out.Add("PCCES_NODE_DEPTH_INVALID", "tree");
    // A blank number is reported as missing and never enters the set, so two blank numbers are not
    // also duplicates.
    if (Blank(node.FullItemNumber)) {
      out.Add("PCCES_ITEM_NUMBER_REQUIRED", "tree");
    } else if (SeenBefore(item_numbers, node.FullItemNumber)) {
      out.Add("PCCES_ITEM_NUMBER_DUPLICATE", "tree");
    }
    if (Blank(node.Name)) out.Add("PCCES_NODE_NAME_REQUIRED", "tree");
    if (group && node.Line) out.Add("PCCES_GROUP_LINE_UNSUPPORTED", "tree");
    if (line && !node.Children.empty()) out.Add("PCCES_LINE_CHILDREN_UNSUPPORTED", "tree");
    // Goes by the presence of line data, not by the node type. A group that carries line data is
    // reported above and still adds to the total, while a LINE without data adds nothing and needs
    // no unit or code.
    if (const auto& data = node.Line) {
      line_total.Add(data->BudgetLineTotal);
      if (Blank(data->Unit)) out.Add("PCCES_LINE_UNIT_REQUIRED", "tree.unit");
      if (Blank(data->Code)) {
        out.Add("PCCES_LINE_EXTERNAL_CODE_REQUIRED", "tree.code");
      } else if (SeenBefore(codes, data->Code)) {
        out.Add("PCCES_EXTERNAL_CODE_DUPLICATE", "tree.code");
      }
    }
    return true;
  });
  return line_total;
}

// An empty row kind or price source is accepted; only a value outside the known ones is an issue.
// Both can be reported for the same row.
void AnalysisRowIssues(const ProjectionUnitPriceAnalysisRow& row, IssueList& out) {
  if (!row.RowKind.empty() && row.RowKind != "RESOURCE" && row.RowKind != "WORK_ITEM") {
    out.Add("PCCES_ANALYSIS_ROW_UNSUPPORTED", "analyses.rows.rowKind");
  }
  if (!row.PriceSource.empty() && row.PriceSource != "DIRECT" &&
      row.PriceSource != "LINKED_ANALYSIS") {
    out.Add("PCCES_ANALYSIS_ROW_UNSUPPORTED", "analyses.rows.priceSource");
  }
  if (row.PriceSource == "LINKED_ANALYSIS" && row.LinkedAnalysisID.empty()) {
    out.Add("PCCES_ANALYSIS_LINK_REQUIRED", "analyses.rows.linkedAnalysisId");
  }
  // One issue per row, even when name and unit are both blank.
  if (Blank(row.Name) || Blank(row.Unit))
    out.Add("PCCES_ANALYSIS_ROW_TEXT_REQUIRED", "analyses.rows");
}

void AnalysisTotalIssues(const std::vector<ProjectionUnitPriceAnalysis>& analyses, IssueList& out) {
  std::unordered_set<std::string_view> ids, numbers;
  for (const ProjectionUnitPriceAnalysis& analysis : analyses) {
    // Analyses without an ID are not compared with each other, so two empty IDs are no duplicate.
    if (!analysis.ID.empty() && SeenBefore(ids, analysis.ID)) {
      out.Add("PCCES_ANALYSIS_ID_DUPLICATE", "analyses");
    }
    if (Blank(analysis.AnalysisNo) || Blank(analysis.Name) || Blank(analysis.OutputUnit)) {
      out.Add("PCCES_ANALYSIS_TEXT_REQUIRED", "analyses");
    }
    // An empty number has already been reported as missing text and is kept out of the set.
    if (!analysis.AnalysisNo.empty() && SeenBefore(numbers, analysis.AnalysisNo)) {
      out.Add("PCCES_ANALYSIS_NUMBER_DUPLICATE", "analyses.analysisNo");
    }
    // Decimal sums are exact (they grow instead of overflowing).
    Decimal work_items, labor, material, equipment, miscellaneous;
    for (const ProjectionUnitPriceAnalysisRow& row : analysis.Rows) {
      AnalysisRowIssues(row, out);
      // Row kind and category are summed independently. A WORK_ITEM row of 40 in EQUIPMENT and
      // another of 60 without category give 100 for the work items and 40 for the equipment.
      if (row.RowKind == "WORK_ITEM") work_items = work_items + row.Amount;
      if (row.Category == "LABOR") labor = labor + row.Amount;
      if (row.Category == "MATERIAL") material = material + row.Amount;
      if (row.Category == "EQUIPMENT") equipment = equipment + row.Amount;
      if (row.Category == "MISCELLANEOUS") miscellaneous = miscellaneous + row.Amount;
    }
    // The sums start at zero, so an analysis without work items needs a work item total of zero.
    // Decimals compare by value: 2800 with exponent -1 equals 280.
    if (work_items != analysis.WorkItemTotal) {
      out.Add("PCCES_ANALYSIS_TOTAL_MISMATCH", "analyses.workItemTotal");
    }
    const workbookexport::ProjectionCategoryTotals& totals = analysis.CategoryTotals;
    // Gives one issue per analysis, however many of the four categories differ.
    if (labor != totals.Labor || material != totals.Material || equipment != totals.Equipment ||
        miscellaneous != totals.Miscellaneous) {
      out.Add("PCCES_ANALYSIS_CATEGORY_MISMATCH", "analyses.categoryTotals");
    }
  }
}

// The kinds the budget sheets can label are the only ones the exports can show.
bool KnownAdjustmentKind(std::string_view kind) { return !AdjustmentLabel(kind).empty(); }

// Gathers views of the exported texts first and measures them afterwards. Adjustment names are
// left out because CollectReadinessIssues measures them under a field of their own.
bool AnyTextOverLimit(const ExportProjection& p) {
  std::vector<std::string_view> texts = {p.ProjectName, p.EngineeringNumber, p.AccountingSubject,
                                         p.Location, p.AuthorityName};
  WalkPreOrder(p.Tree, [&](const ProjectionNode& node, std::int64_t) {
    texts.insert(texts.end(), {node.FullItemNumber, node.Name});
    if (node.Line) texts.insert(texts.end(), {node.Line->Code, node.Line->Unit});
    return true;
  });
  for (const ProjectionUnitPriceAnalysis& analysis : p.Analyses) {
    texts.insert(texts.end(), {analysis.AnalysisNo, analysis.Name, analysis.OutputUnit});
    for (const ProjectionUnitPriceAnalysisRow& row : analysis.Rows) {
      texts.insert(texts.end(), {row.Code, row.Name, row.Unit, row.Note});
    }
  }
  for (const workbookexport::ResourceStatistic& stat : p.ResourceStatistics) {
    texts.insert(texts.end(), {stat.Code, stat.Name, stat.Unit});
  }
  for (std::string_view text : texts) {
    // A text of exactly the limit passes. The first one over it settles the answer, so many long
    // texts still give one issue.
    if (text.size() > kMaxTextBytes) return true;
  }
  return false;
}

void LimitIssues(const ExportProjection& p, IssueList& out) {
  if (AnyTextOverLimit(p)) out.Add("PCCES_TEXT_LIMIT_EXCEEDED", "workbook");
  // Counts of a projection held in memory are far below 2^62, so these sums cannot overflow.
  const std::int64_t nodes = DetailRowCount(p.Tree);
  const auto adjustments = static_cast<std::int64_t>(p.QuoteAdjustments.size());
  const auto statistics = static_cast<std::int64_t>(p.ResourceStatistics.size());
  const std::int64_t analysis_rows = AnalysisRowCount(p.Analyses);
  // The analysis sheet holds analysis_rows rows in all, header included.
  const std::int64_t sheet_rows[] = {SummaryRowCount(p), nodes + 1, analysis_rows, statistics + 1};
  for (std::int64_t rows : sheet_rows) {
    // A sheet may have exactly kMaxSheetRows rows. With seven fixed summary rows, 99,993 nodes and
    // no adjustments just fit in 100,000.
    if (rows > kMaxSheetRows) {
      out.Add("PCCES_ROW_LIMIT_EXCEEDED", "workbook");
      // One issue stands for the whole workbook, even if several sheets are too long.
      break;
    }
  }
  // An upper bound of the non-empty cells: 9 + 3N + 4A + 7(N + 1) + 15(B + 1) + 10(R + 1) + 8,
  // the summary's fixed cells and its node and adjustment cells, then every cell of the other
  // sheets' full-width rows.
  const std::int64_t cells =
      10 * nodes + 4 * adjustments + 15 * analysis_rows + 10 * statistics + 49;
  // Independent of the row check: many adjustments can break the row limit alone, and wide
  // analysis rows the cell limit alone.
  if (cells > kMaxNonEmptyCells) out.Add("PCCES_CELL_LIMIT_EXCEEDED", "workbook");
}

}  // namespace

// Each group of checks runs whatever the earlier ones found. The call order fixes the issue order:
// project, tree, analyses, resources, totals, adjustments, limits.
std::vector<ReadinessIssue> CollectReadinessIssues(const PCCESProjectSnapshot& snapshot,
                                                   const VarnestraExportProjection& projection) {
  IssueList out;
  ProjectIssues(snapshot, projection, out);
  const CheckedSum line_total = TreeIssues(projection.Tree, out);
  AnalysisTotalIssues(projection.UnitPriceAnalyses, out);

  Decimal resources;
  for (const workbookexport::ResourceStatistic& stat : projection.ResourceStatistics) {
    resources = resources + stat.Amount;
  }
  // The resource amounts are summed as Decimal and must equal the line total exactly, without
  // tolerance.
  if (!line_total.Equals(resources)) {
    out.Add("PCCES_RESOURCE_TOTAL_MISMATCH", "resourceStatistics.amount");
  }

  // Starts from a copy, so an overflow in the lines is carried into the net check as well.
  // Discounts are negative: 1500 - 150 + 10 = 1360.
  CheckedSum net = line_total;
  for (const auto& adjustment : projection.QuoteLevelAdjustments) net.Add(adjustment.Amount);
  const workbookexport::ProjectionTotals& totals = projection.Totals;
  if (!net.Equals(totals.NetTotal)) out.Add("PCCES_TOTAL_NET_MISMATCH", "totals.netTotal");
  // Starts from the stated net, not the computed one, so a wrong net alone does not cause a gross
  // mismatch as well.
  CheckedSum gross(totals.NetTotal);
  gross.Add(totals.TaxTotal);
  if (!gross.Equals(totals.GrossTotal)) out.Add("PCCES_TOTAL_GROSS_MISMATCH", "totals.grossTotal");

  // A separate loop after the totals keeps these issues behind the mismatches. An unknown kind has
  // still counted in the net above, but its name is not measured.
  for (const auto& adjustment : projection.QuoteLevelAdjustments) {
    if (!KnownAdjustmentKind(adjustment.Kind)) {
      out.Add("QUOTE_LEVEL_ADJUSTMENT_UNSUPPORTED", "quoteLevelAdjustments");
    } else if (adjustment.Name.size() > kMaxTextBytes) {
      out.Add("PCCES_TEXT_LIMIT_EXCEEDED", "quoteLevelAdjustments.name");
    }
  }

  LimitIssues(NewExportProjection(snapshot, projection), out);
  return out.Take();
}

workbookexport::ReadinessPreview NewReadinessPreview(const ExportProjection& projection) {
  workbookexport::ReadinessPreview preview;
  preview.RowLimit = 20;
  // The sheets are this function's own, so names and cell texts can be moved out of them.
  for (ProjectedSheet& sheet : ProjectedSheets(projection, preview.RowLimit)) {
    workbookexport::ReadinessPreviewSheet& out = preview.Sheets.emplace_back();
    out.Name = std::move(sheet.Name);
    out.TotalRows = sheet.TotalRows;
    // TotalRows counts the whole sheet, heading included: a sheet of 20 rows is complete, one of
    // 21 is truncated.
    out.Truncated = sheet.TotalRows > preview.RowLimit;
    out.Rows.reserve(sheet.Rows.size());
    for (ProjectedRow& row : sheet.Rows) {
      std::vector<std::string>& texts = out.Rows.emplace_back();
      texts.reserve(row.size());
      for (ProjectedCell& cell : row) texts.push_back(std::move(cell.text));
    }
  }
  return preview;
}

workbookexport::ReadinessResult ReadinessResultOf(const PCCESProjectSnapshot& snapshot,
                                                  const VarnestraExportProjection& projection) {
  workbookexport::ReadinessResult result;
  // The preview is built before the check and without regard to its result, so a quote that is not
  // ready can still be looked at.
  result.Preview = NewReadinessPreview(NewExportProjection(snapshot, projection));
  result.Sheets.assign(kPCCESSheetNames.begin(), kPCCESSheetNames.end());
  std::vector<ReadinessIssue> issues = CollectReadinessIssues(snapshot, projection);
  result.Ready = issues.empty();
  // A ready quote leaves Issues unset and does not carry an empty list. Ready has to be set first,
  // because this line empties the vector.
  if (!issues.empty()) result.Issues = std::move(issues);
  return result;
}

base::Error NewReadinessError(std::vector<ReadinessIssue> issues) {
  // The first code only: a large quote can have a hundred thousand issues.
  std::string message = workbookexport::ErrInvalidExport.Message() + ": export is not ready";
  // The first code has to be read here, before the return statement moves the issues into the
  // error. An empty list gives the message without a code.
  if (!issues.empty()) message += ": " + issues.front().Code;
  // The result still matches ErrInvalidExport, and a caller can get the full list back through
  // base::As<ReadinessError>.
  return base::WithMessage(base::WithDetail(std::string(), ReadinessError{std::move(issues)},
                                            workbookexport::ErrInvalidExport),
                           std::move(message));
}

}  // namespace publicworks::exports
