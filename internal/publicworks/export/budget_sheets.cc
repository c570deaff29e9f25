// The rows of the four-sheet budget workbook, built once as projected sheets: the readiness
// preview shows them under a row limit and the writer writes them in full, so that what the user
// saw is what the file holds. The layout is the one the import's recogniser reads back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/xlsx/workbook.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/node_walk.h"
#include "internal/publicworks/workbook/preview.h"

namespace publicworks::exports {
namespace {

using workbookexport::ProjectionQuoteLevelAdjustment;
using workbookexport::ResourceStatistic;

// The PriceSource value that marks an analysis row as priced by another analysis in the quote.
constexpr std::string_view kLinkedAnalysis = "LINKED_ANALYSIS";
constexpr std::string_view kLinkStar = "*";
constexpr std::string_view kLinkSame = "同";

// Every row of a sheet is as wide as the sheet's required headers.
std::size_t WidthOf(std::string_view sheet) { return workbook::RequiredHeadersOf(sheet).size(); }

// The three cell makers keep one rule: text is what the cell shows, and at most one of integer and
// decimal holds the typed value. A cell with neither is plain text.
ProjectedCell TextCell(std::string text) {
  return ProjectedCell{.text = std::move(text), .integer = std::nullopt, .decimal = std::nullopt};
}
ProjectedCell IntegerCell(std::int64_t value) {
  return ProjectedCell{.text = std::to_string(value), .integer = value, .decimal = std::nullopt};
}
ProjectedCell DecimalCell(const Decimal& value) {
  return ProjectedCell{.text = value.String(), .integer = std::nullopt, .decimal = value};
}

// The cells start out empty, so the builders below set only the columns they need.
ProjectedRow BlankRow(std::size_t width) { return ProjectedRow(width); }

ProjectedRow HeaderRow(std::string_view sheet) {
  ProjectedRow row;
  for (std::string_view header : workbook::RequiredHeadersOf(sheet)) {
    row.push_back(TextCell(std::string(header)));
  }
  return row;
}

// The rows of one sheet as they are built: under a positive limit, rows past it are dropped
// before they are made, so a preview of a huge quote costs the limit and not the quote.
class RowSink {
 public:
  RowSink(std::int64_t total, std::int64_t limit) : limit_(limit) {
    // Only a hint for the allocation: a total of 25 under a limit of 20 reserves 20, and under a
    // limit of 0 reserves 25.
    rows_.reserve(static_cast<std::size_t>(limit > 0 ? std::min(total, limit) : total));
  }
  // A zero or negative limit means no limit, so the sink is then never full.
  bool Full() const { return limit_ > 0 && static_cast<std::int64_t>(rows_.size()) >= limit_; }
  // Drops the row silently when full. Fixed rows can therefore be appended without a check, while
  // loops test Full first to avoid building rows that would be thrown away.
  void Append(ProjectedRow row) {
    if (!Full()) rows_.push_back(std::move(row));
  }
  // Callable only on an rvalue, hence the std::move(rows) at the call sites; the sink is spent
  // afterwards.
  std::vector<ProjectedRow> Take() && { return std::move(rows_); }

 private:
  std::int64_t limit_;
  std::vector<ProjectedRow> rows_;
};

ProjectedCell NodeAmountCell(const ProjectionNode& node) {
  // An amount beyond 64 bits is readiness's mismatch issue; the row itself cannot fail.
  const std::optional<std::int64_t> amount = NodeAmount(node);
  // The fallback cell has empty text and no number, which differs from a real zero, shown as "0".
  return amount ? IntegerCell(*amount) : ProjectedCell{};
}

void AppendSummaryNodeRows(RowSink& rows, std::span<const ProjectionNode> nodes,
                           std::size_t width) {
  WalkPreOrder(nodes, [&](const ProjectionNode& node, std::int64_t) {
    // Tested before the row is built, since NodeAmountCell walks the whole subtree under the node.
    // The return value tells the walk whether to go on.
    if (rows.Full()) return false;
    ProjectedRow row = BlankRow(width);
    row[0] = TextCell(node.FullItemNumber);
    row[1] = TextCell(node.Name);
    row[2] = NodeAmountCell(node);
    rows.Append(std::move(row));
    return true;
  });
}

// The sheet's header list is spread over several rows: header 0 is the title, headers 1 to 4 label
// the project fields, and those from 5 on head the columns. The order of the appends is the
// layout, and its fixed rows are the 7 counted in SummaryRowCount.
std::vector<ProjectedRow> SummaryRows(const ExportProjection& p, std::int64_t limit) {
  const std::string_view sheet = workbook::kSummarySheet;
  const std::span<const std::string_view> headers = workbook::RequiredHeadersOf(sheet);
  const std::size_t width = headers.size();
  RowSink rows(SummaryRowCount(p), limit);

  ProjectedRow title = BlankRow(width);
  title[0] = TextCell(std::string(headers[0]));
  rows.Append(std::move(title));
  // In the order of headers 1 to 4, because the loop pairs field i with header i + 1.
  const std::array<const std::string*, 4> fields = {&p.ProjectName, &p.AccountingSubject,
                                                    &p.Location, &p.EngineeringNumber};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    ProjectedRow row = BlankRow(width);
    row[0] = TextCell(std::string(headers[i + 1]));
    // The value goes in column C; column B stays blank.
    row[2] = TextCell(*fields[i]);
    // The authority shares the project name's row, in columns E and F, and adds no row of its own.
    if (i == 0 && !p.AuthorityName.empty()) {
      row[4] = TextCell("主辦機關");
      row[5] = TextCell(p.AuthorityName);
    }
    rows.Append(std::move(row));
  }
  ProjectedRow column_heads = BlankRow(width);
  // Shifts the remaining headers to the left edge: header 5 lands in column A, header 6 in column
  // B.
  for (std::size_t i = 5; i < headers.size() && i - 5 < width; ++i) {
    column_heads[i - 5] = TextCell(std::string(headers[i]));
  }
  rows.Append(std::move(column_heads));

  AppendSummaryNodeRows(rows, p.Tree, width);
  for (const ProjectionQuoteLevelAdjustment& a : p.QuoteAdjustments) {
    if (rows.Full()) break;
    const std::string label(AdjustmentLabel(a.Kind));
    ProjectedRow row = BlankRow(width);
    row[0] = TextCell("調整");
    // An unnamed adjustment shows its kind's label in both B and D.
    row[1] = TextCell(a.Name.empty() ? label : a.Name);
    row[2] = IntegerCell(a.Amount);
    row[3] = TextCell(label);
    rows.Append(std::move(row));
  }
  ProjectedRow total = BlankRow(width);
  total[1] = TextCell("總價(總計)");
  // Taken from the projection and not added up from the rows above.
  total[2] = IntegerCell(p.Totals.NetTotal);
  rows.Append(std::move(total));
  return std::move(rows).Take();
}

void AppendDetailRows(RowSink& rows, std::span<const ProjectionNode> nodes) {
  const std::size_t width = WidthOf(workbook::kDetailSheet);
  WalkPreOrder(nodes, [&](const ProjectionNode& node, std::int64_t) {
    if (rows.Full()) return false;
    ProjectedRow row = BlankRow(width);
    row[0] = TextCell(node.FullItemNumber);
    row[1] = TextCell(node.Name);
    // A group has no line, so its unit, quantity, prices and code stay blank and only its number
    // and name show.
    if (node.Line) {
      const workbookexport::ProjectionLine& line = *node.Line;
      row[2] = TextCell(line.Unit);
      row[3] = DecimalCell(line.Quantity);
      row[4] = DecimalCell(line.AdoptedUnitPrice);
      row[5] = IntegerCell(line.BudgetLineTotal);
      row[6] = TextCell(line.Code);
    }
    rows.Append(std::move(row));
    return true;
  });
}

std::vector<ProjectedRow> DetailRows(std::span<const ProjectionNode> nodes, std::int64_t limit) {
  // The extra one is the header row, which DetailRowCount leaves out.
  RowSink rows(DetailRowCount(nodes) + 1, limit);
  rows.Append(HeaderRow(workbook::kDetailSheet));
  AppendDetailRows(rows, nodes);
  return std::move(rows).Take();
}

// Writes one block: a head row, a row of component labels, the component rows, then the batch
// total and the price per unit. Apart from the components that makes 4 rows, the number
// AnalysisRowCount adds for each analysis.
void AppendAnalysisBlockRows(RowSink& rows, const ProjectionUnitPriceAnalysis& a,
                             const AnalysisBlockKeys& keys) {
  const std::size_t width = WidthOf(workbook::kAnalysisSheet);
  ProjectedRow head = BlankRow(width);
  // The same key that links elsewhere in the sheet name, so both must come from KeyOf.
  head[0] = TextCell(AnalysisBlockKeys::KeyOf(a));
  // The texts of the quote item that uses the analysis take precedence; the analysis' own name and
  // unit stand in when those are empty.
  head[1] = TextCell("工作項目：" + (a.SourceItemName.empty() ? a.Name : a.SourceItemName));
  head[3] = TextCell("單位：" + (a.SourceItemUnit.empty() ? a.OutputUnit : a.SourceItemUnit));
  head[5] = TextCell("計價代碼：" + a.AnalysisNo);
  rows.Append(std::move(head));

  ProjectedRow component_heads = BlankRow(width);
  const std::array<std::string_view, 6> labels = {"工料名稱", "單位", "數量",
                                                  "單價",     "複價", "編碼(備註)"};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The labels start in column B, because column A carries only the block's key.
    component_heads[i + 1] = TextCell(std::string(labels[i]));
  }
  rows.Append(std::move(component_heads));

  for (const ProjectionUnitPriceAnalysisRow& r : a.Rows) {
    // Leaving early also skips the two closing rows, which a full sink would drop anyway.
    if (rows.Full()) return;
    ProjectedRow row = BlankRow(width);
    row[1] = TextCell(r.Name);
    row[2] = TextCell(r.Unit);
    row[3] = DecimalCell(r.Quantity);
    row[4] = DecimalCell(r.UnitPrice);
    row[5] = DecimalCell(r.Amount);
    row[6] = TextCell(keys.ComponentRemark(r));
    rows.Append(std::move(row));
  }

  ProjectedRow total = BlankRow(width);
  total[1] = TextCell("合計");
  total[3] = DecimalCell(a.OutputQuantity);
  // The amount for the whole output quantity, summed from the component rows. The next row gives
  // the price for a quantity of 1, which is the adopted price as stored and not this sum divided.
  total[5] = DecimalCell(AnalysisBatchTotal(a));
  rows.Append(std::move(total));

  ProjectedRow per_unit = BlankRow(width);
  per_unit[1] = TextCell("計");
  per_unit[2] = TextCell(a.OutputUnit);
  per_unit[3] = DecimalCell(Decimal::FromInt64(1));
  per_unit[5] = DecimalCell(a.AdoptedUnitPrice);
  rows.Append(std::move(per_unit));
}

std::vector<ProjectedRow> AnalysisRows(std::span<const ProjectionUnitPriceAnalysis> analyses,
                                       std::int64_t limit) {
  RowSink rows(AnalysisRowCount(analyses), limit);
  // With no analyses the sheet still gets its header row, and only then: otherwise each block
  // brings its own labels.
  if (analyses.empty()) {
    rows.Append(HeaderRow(workbook::kAnalysisSheet));
    return std::move(rows).Take();
  }
  // Built from all analyses even under a row limit, since a shown row may link to a block that
  // comes later or is cut off.
  const AnalysisBlockKeys keys(analyses);
  for (const ProjectionUnitPriceAnalysis& a : analyses) {
    if (rows.Full()) break;
    AppendAnalysisBlockRows(rows, a, keys);
  }
  return std::move(rows).Take();
}

std::vector<ProjectedRow> ResourceRows(std::span<const ResourceStatistic> statistics,
                                       std::int64_t limit) {
  const std::size_t width = WidthOf(workbook::kResourceSheet);
  RowSink rows(static_cast<std::int64_t>(statistics.size()) + 1, limit);
  rows.Append(HeaderRow(workbook::kResourceSheet));
  for (const ResourceStatistic& s : statistics) {
    if (rows.Full()) break;
    ProjectedRow row = BlankRow(width);
    row[0] = TextCell(s.Code);
    row[1] = TextCell(s.Name);
    row[2] = TextCell(s.Unit);
    const std::array<const Decimal*, 7> numbers = {&s.Quantity,     &s.UnitPrice, &s.Amount,
                                                   &s.Labor,        &s.Equipment, &s.Material,
                                                   &s.Miscellaneous};
    // The seven numbers follow the three text columns, so quantity is in column 3 and
    // miscellaneous in column 9, counted from 0. The array order is the column order.
    for (std::size_t i = 0; i < numbers.size(); ++i) row[3 + i] = DecimalCell(*numbers[i]);
    rows.Append(std::move(row));
  }
  return std::move(rows).Take();
}

}  // namespace

// Counts groups as well as lines, each being one row, and no header. SummaryRowCount uses it as it
// is.
std::int64_t DetailRowCount(std::span<const ProjectionNode> nodes) {
  std::int64_t count = 0;
  WalkPreOrder(nodes, [&](const ProjectionNode&, std::int64_t) {
    ++count;
    return true;
  });
  return count;
}

std::int64_t SummaryRowCount(const ExportProjection& projection) {
  // The 7 are the title, four project fields, the column heads and the total.
  return 7 + DetailRowCount(projection.Tree) +
         static_cast<std::int64_t>(projection.QuoteAdjustments.size());
}

// Must agree with the rows AnalysisRows builds: 1 for no analyses, otherwise components plus 4 per
// block. Two blocks with 0 and 2 components give 4 + 6 = 10.
std::int64_t AnalysisRowCount(std::span<const ProjectionUnitPriceAnalysis> analyses) {
  if (analyses.empty()) return 1;
  std::int64_t count = 0;
  for (const ProjectionUnitPriceAnalysis& a : analyses) {
    count += static_cast<std::int64_t>(a.Rows.size()) + 4;
  }
  return count;
}

// Sums the budget totals of the node itself and of all lines below it; a group without lines gives
// 0. Every partial sum must fit in 64 bits, so the maximum followed by 1 and -1 gives nullopt,
// while the maximum followed by -1 and 1 gives the maximum.
std::optional<std::int64_t> NodeAmount(const ProjectionNode& node) {
  std::int64_t sum = 0;
  bool overflow = false;
  WalkPreOrder(std::span<const ProjectionNode>(&node, 1),
               [&](const ProjectionNode& n, std::int64_t) {
                 if (n.Line && __builtin_add_overflow(sum, n.Line->BudgetLineTotal, &sum))
                   overflow = true;
                 return !overflow;
               });
  if (overflow) return std::nullopt;
  return sum;
}

std::string CellName(std::int64_t column_index, std::int64_t row) {
  // Off the grid there is no name; the writer refuses the empty column.
  if (column_index < 0 || column_index >= base::xlsx::kMaxColumns) return std::to_string(row);
  // The index counts from 0 and ColumnName from 1, so index 26 in row 3 becomes "AA3". The range
  // check above also keeps the cast to int from overflowing.
  return base::xlsx::ColumnName(static_cast<int>(column_index) + 1) + std::to_string(row);
}

std::string_view AdjustmentLabel(std::string_view kind) {
  if (kind == "DISCOUNT") return "折扣";
  if (kind == "LOCKED_TOTAL_HEADER") return "總額差額列示";
  if (kind == "LOCKED_TOTAL_PROPORTIONAL") return "總額依比例分攤";
  // An unknown kind gets an empty label, and the summary row is still built.
  return {};
}

// Joins the two with one space only when both are there, so no stray space leads or trails.
std::string CodeRemark(std::string_view code, std::string_view note) {
  if (code.empty()) return std::string(note);
  if (note.empty()) return std::string(code);
  std::string out(code);
  out += ' ';
  out += note;
  return out;
}

Decimal AnalysisBatchTotal(const ProjectionUnitPriceAnalysis& analysis) {
  Decimal total;
  for (const ProjectionUnitPriceAnalysisRow& r : analysis.Rows) total = total + r.Amount;
  return total;
}

AnalysisBlockKeys::AnalysisBlockKeys(std::span<const ProjectionUnitPriceAnalysis> analyses) {
  for (const ProjectionUnitPriceAnalysis& a : analyses) key_by_id_.emplace(a.ID, KeyOf(a));
}

// The quote item's number when the analysis has one, otherwise the analysis' own number.
std::string AnalysisBlockKeys::KeyOf(const ProjectionUnitPriceAnalysis& analysis) {
  return analysis.SourceItemNumber.empty() ? analysis.AnalysisNo : analysis.SourceItemNumber;
}

std::string AnalysisBlockKeys::ComponentRemark(const ProjectionUnitPriceAnalysisRow& row) const {
  // A row counts as linked only if its source says so, it names a target, and that target is in
  // the quote. Any other row shows its own code and note.
  const auto target = row.PriceSource == kLinkedAnalysis && !row.LinkedAnalysisID.empty()
                          ? key_by_id_.find(row.LinkedAnalysisID)
                          : key_by_id_.end();
  if (target == key_by_id_.end()) return CodeRemark(row.Code, row.Note);
  // The recogniser resolves a link by what follows the "*" (and a "同") against the block heads'
  // column A, so the row keeps its own prefix and names the target by that key.
  const std::string_view code = row.Code;
  std::string remark;
  const std::size_t star = code.find(kLinkStar);
  if (star == std::string_view::npos) {
    // Without a star the row's own code is not kept: the key alone follows a new "*".
    remark = kLinkStar;
  } else {
    // Offsets are in bytes. For "*同A-001" the star is at 0, so end is 1 and then 4 after the three
    // UTF-8 bytes of "同"; with the target key 壹.3 the result is "*同壹.3". "W01*A-001" keeps "W01*"
    // in the same way.
    std::size_t end = star + kLinkStar.size();
    while (code.substr(end).starts_with(kLinkSame)) end += kLinkSame.size();
    remark = code.substr(0, end);
  }
  // No note after the key: the recogniser takes everything after the "*" as the target, so a
  // note there would leave the link unresolved.
  remark += target->second;
  return remark;
}

// The total of each sheet is counted apart from its rows, so under a limit it still tells how long
// the full sheet would be. A limit of 0 gives every row. The sheets come in the order of
// kPCCESSheetNames.
std::vector<ProjectedSheet> ProjectedSheets(const ExportProjection& projection,
                                            std::int64_t row_limit) {
  std::vector<ProjectedSheet> sheets;
  sheets.reserve(4);
  sheets.push_back({std::string(workbook::kSummarySheet), SummaryRowCount(projection),
                    SummaryRows(projection, row_limit)});
  sheets.push_back({std::string(workbook::kDetailSheet), DetailRowCount(projection.Tree) + 1,
                    DetailRows(projection.Tree, row_limit)});
  sheets.push_back({std::string(workbook::kAnalysisSheet), AnalysisRowCount(projection.Analyses),
                    AnalysisRows(projection.Analyses, row_limit)});
  sheets.push_back({std::string(workbook::kResourceSheet),
                    static_cast<std::int64_t>(projection.ResourceStatistics.size()) + 1,
                    ResourceRows(projection.ResourceStatistics, row_limit)});
  return sheets;
}

}  // namespace publicworks::exports
