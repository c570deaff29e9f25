// The read-back of a written budget workbook: the import's own recogniser must find in it exactly
// the texts the projection holds, so that a file that leaves the server can also come back in.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings/quote.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/invalid_export.h"
#include "internal/publicworks/export/node_walk.h"
#include "internal/publicworks/workbook/inspect.h"
#include "internal/publicworks/workbook/preview.h"
#include "internal/publicworks/workbook/sheet_parsers.h"

namespace publicworks::exports {

// The shared error's own message stays in front of the reason, as in "workbook export validation
// failed: detail row 3 mismatch". The result is made from ErrInvalidExport, so base::Is still
// recognises it whatever the reason says.
base::Error InvalidExport(std::string_view reason) {
  std::string message = workbookexport::ErrInvalidExport.Message();
  message += ": ";
  message += reason;
  return base::WithMessage(workbookexport::ErrInvalidExport, std::move(message));
}

namespace {

namespace wb = publicworks::workbook;

using DetailTexts = std::array<std::string, 7>;

std::string Count(std::string_view what, std::size_t got, std::size_t want) {
  return std::string(what) + " count mismatch: got " + std::to_string(got) + " want " +
         std::to_string(want);
}

// What the detail sheet must say of each node, in sheet order.
void AppendDetails(std::vector<DetailTexts>& out, std::span<const ProjectionNode> tree) {
  WalkPreOrder(tree, [&](const ProjectionNode& node, std::int64_t) {
    DetailTexts& row = out.emplace_back();
    row[0] = node.FullItemNumber;
    row[1] = node.Name;
    // A node without a line leaves texts 2 to 6 empty, so the read row must be empty there too: a
    // unit or an amount beside a group heading counts as a mismatch.
    if (const auto& line = node.Line) {
      row[2] = line->Unit;
      row[3] = line->Quantity.String();
      row[4] = line->AdoptedUnitPrice.String();
      row[5] = std::to_string(line->BudgetLineTotal);
      row[6] = line->Code;
    }
    return true;
  });
}

// The expected fields work as a checklist: a field that is read must find its header there with
// exactly the same value and is then struck off. Their order on the sheet does not matter, but a
// second field with the same header fails, and so does an entry left over at the end.
base::Error SummaryFieldsMatch(const wb::Preview& preview, const ExportProjection& projection) {
  std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"工程名稱", projection.ProjectName},
      {"會計科目", projection.AccountingSubject},
      {"施工地點", projection.Location},
      {"工程編號", projection.EngineeringNumber},
  };
  // The agency is expected only when the projection names one. Without it, an agency found in the
  // workbook has no entry here and is refused as a mismatch, while the four fields above are
  // expected even with an empty value.
  if (!projection.AuthorityName.empty())
    expected.emplace_back("主辦機關", projection.AuthorityName);
  if (preview.summary_fields) {
    for (const wb::SummaryFieldPreview& field : *preview.summary_fields) {
      auto it = std::find_if(expected.begin(), expected.end(),
                             [&](const auto& e) { return e.first == field.header; });
      if (it == expected.end() || it->second != field.value_cell.value) {
        return InvalidExport("summary field " + base::strings::Quote(field.header) + " mismatch");
      }
      expected.erase(it);
    }
  }
  if (!expected.empty()) return InvalidExport("exported workbook omitted summary fields");
  return {};
}

base::Error DetailRowsMatch(const wb::Preview& preview, const ExportProjection& projection) {
  std::vector<DetailTexts> expected;
  AppendDetails(expected, projection.Tree);
  static const std::vector<wb::DetailRowPreview> kNone;
  const std::vector<wb::DetailRowPreview>& got = preview.detail_rows ? *preview.detail_rows : kNone;
  if (got.size() != expected.size()) {
    return InvalidExport(Count("detail row", got.size(), expected.size()));
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const wb::DetailRowPreview& row = got[i];
    // The order must be the one AppendDetails fills in, since the arrays are compared position by
    // position. The texts are compared as they stand, so "02742 " differs from "02742".
    const DetailTexts read = {row.item_number.value, row.description.value, row.unit.value,
                              row.quantity.value,    row.unit_price.value,  row.amount.value,
                              row.code_remark.value};
    if (read != expected[i])
      return InvalidExport("detail row " + std::to_string(i + 1) + " mismatch");
  }
  return {};
}

// N ties both arrays to one length, but not the meaning of the positions: the caller must list
// cells and texts in the same order, and the pointers must not be null.
template <std::size_t N>
bool SameTexts(const std::array<const wb::SourceCell*, N>& got,
               const std::array<std::string, N>& want) {
  for (std::size_t i = 0; i < N; ++i) {
    if (got[i]->value != want[i]) return false;
  }
  return true;
}

std::string_view Or(std::string_view first, std::string_view fallback) {
  return first.empty() ? fallback : first;
}

base::Error AnalysisBlocksMatch(const wb::Preview& preview, const ExportProjection& projection) {
  // The preview can carry analyses as flat rows or as blocks. Only blocks are compared below, so
  // rows in the flat list would otherwise go unnoticed; a list that is present but empty is
  // accepted.
  if (preview.analysis_rows && !preview.analysis_rows->empty()) {
    return InvalidExport("exported workbook used flat analysis rows");
  }
  static const std::vector<wb::AnalysisBlockPreview> kNone;
  const auto& blocks = preview.analysis_blocks ? *preview.analysis_blocks : kNone;
  if (blocks.size() != projection.Analyses.size()) {
    return InvalidExport(Count("analysis block", blocks.size(), projection.Analyses.size()));
  }
  // Built from all the analyses rather than the current one, because a component can link to
  // another analysis and its remark then depends on that one.
  const AnalysisBlockKeys keys(projection.Analyses);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const wb::AnalysisBlockPreview& block = blocks[i];
    const ProjectionUnitPriceAnalysis& analysis = projection.Analyses[i];
    const std::string block_name = "analysis block " + std::to_string(i + 1);
    // The source item's name and unit win over the analysis's own, which serve only where the
    // source text is empty. The seven texts pair by position with the cells listed below.
    const std::array<std::string, 7> head = {
        AnalysisBlockKeys::KeyOf(analysis),
        std::string(Or(analysis.SourceItemName, analysis.Name)),
        std::string(Or(analysis.SourceItemUnit, analysis.OutputUnit)),
        analysis.AnalysisNo,
        analysis.OutputQuantity.String(),
        AnalysisBatchTotal(analysis).String(),
        analysis.AdoptedUnitPrice.String()};
    if (!SameTexts<7>(
            {&block.item_number, &block.work_item, &block.output_unit, &block.pricing_code,
             &block.output_quantity, &block.total, &block.per_unit_price},
            head)) {
      return InvalidExport(block_name + " mismatch");
    }
    static const std::vector<wb::AnalysisComponentPreview> kNoComponents;
    const auto& components = block.components ? *block.components : kNoComponents;
    // Compared before the loop, since analysis.Rows is indexed with the positions of components.
    // The head has already matched by then, so a block that differs in both is reported by its
    // head.
    if (components.size() != analysis.Rows.size()) {
      return InvalidExport(block_name + " component count mismatch");
    }
    for (std::size_t j = 0; j < components.size(); ++j) {
      const wb::AnalysisComponentPreview& c = components[j];
      const ProjectionUnitPriceAnalysisRow& row = analysis.Rows[j];
      const std::array<std::string, 6> want = {row.Name,
                                               row.Unit,
                                               row.Quantity.String(),
                                               row.UnitPrice.String(),
                                               row.Amount.String(),
                                               keys.ComponentRemark(row)};
      if (!SameTexts<6>({&c.name, &c.unit, &c.quantity, &c.unit_price, &c.amount, &c.code_remark},
                        want)) {
        return InvalidExport(block_name + " component " + std::to_string(j + 1) + " mismatch");
      }
    }
  }
  return {};
}

base::Error ResourceRowsMatch(const wb::Preview& preview, const ExportProjection& projection) {
  static const std::vector<wb::ResourceRowPreview> kNone;
  const auto& rows = preview.resource_rows ? *preview.resource_rows : kNone;
  if (rows.size() != projection.ResourceStatistics.size()) {
    return InvalidExport(Count("resource row", rows.size(), projection.ResourceStatistics.size()));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const wb::ResourceRowPreview& r = rows[i];
    const workbookexport::ResourceStatistic& s = projection.ResourceStatistics[i];
    // The order follows the cell list below, where the names differ in one place: Equipment is
    // read back from the machinery cell.
    const std::array<std::string, 10> want = {s.Code,
                                              s.Name,
                                              s.Unit,
                                              s.Quantity.String(),
                                              s.UnitPrice.String(),
                                              s.Amount.String(),
                                              s.Labor.String(),
                                              s.Equipment.String(),
                                              s.Material.String(),
                                              s.Miscellaneous.String()};
    if (!SameTexts<10>({&r.item_code, &r.item_name, &r.unit, &r.quantity, &r.unit_price, &r.amount,
                        &r.labor, &r.machinery, &r.material, &r.miscellaneous},
                       want)) {
      return InvalidExport("resource row " + std::to_string(i + 1) + " mismatch");
    }
  }
  return {};
}

// The summary sheet as written, row by row from the source rows the recogniser kept: the agency
// beside its label, one row per node with its budget amount, the adjustment rows, and the net
// total as the last row of the sheet.
bool SummaryRowsMatch(const wb::Preview& preview, const ExportProjection& projection) {
  std::map<std::int64_t, wb::CellMap> sheet;
  for (const wb::SourceRow& row : preview.source_rows) {
    if (row.sheet == wb::kSummarySheet) sheet[row.row] = wb::sourceCellMap(row);
  }
  // A missing row or column reads as empty text, the same as an empty cell.
  auto cell = [&](std::int64_t row, int column) -> std::string_view {
    auto r = sheet.find(row);
    if (r == sheet.end()) return {};
    auto c = r->second.find(column);
    return c == r->second.end() ? std::string_view() : std::string_view(c->second);
  };
  if (!projection.AuthorityName.empty() &&
      (cell(2, 5) != "主辦機關" || cell(2, 6) != projection.AuthorityName)) {
    return false;
  }
  // Node rows begin at row 7, and row moves down by one for each node and adjustment. With two
  // nodes and no adjustments the nodes are read from rows 7 and 8 and the total from row 9.
  std::int64_t row = 7;
  bool nodes_match = true;
  WalkPreOrder(projection.Tree, [&](const ProjectionNode& node, std::int64_t) {
    const std::optional<std::int64_t> amount = NodeAmount(node);
    // The amount is tested first, so a node without one fails before it is dereferenced. Each node
    // overwrites nodes_match, so returning it has to end the walk at the first mismatch; a later
    // matching node would otherwise hide it.
    nodes_match = amount && cell(row, 1) == node.FullItemNumber && cell(row, 2) == node.Name &&
                  cell(row, 3) == std::to_string(*amount);
    ++row;
    return nodes_match;
  });
  if (!nodes_match) return false;
  for (const workbookexport::ProjectionQuoteLevelAdjustment& adjustment :
       projection.QuoteAdjustments) {
    const std::string_view label = AdjustmentLabel(adjustment.Kind);
    if (cell(row, 1) != "調整" || cell(row, 2) != Or(adjustment.Name, label) ||
        cell(row, 3) != std::to_string(adjustment.Amount) || cell(row, 4) != label) {
      return false;
    }
    ++row;
  }
  if (cell(row, 2) != "總價(總計)" || cell(row, 3) != std::to_string(projection.Totals.NetTotal)) {
    return false;
  }
  // The map is ordered by row number, so its last key is the bottom row. row still stands on the
  // total here, and a source row further down makes the result false.
  return sheet.empty() || sheet.rbegin()->first <= row;
}

// The recogniser recomputes the total from quantity × price, which leaves out the adjustment rows;
// that warning is expected exactly when the summary rows carry the net total as written.
bool Tolerated(const wb::Issue& issue, const wb::Preview& preview,
               const ExportProjection& projection) {
  // The code and severity are tested first, so the sheet is rebuilt only for this one warning. The
  // same code with another severity is refused.
  return issue.code == "WORKBOOK_SUMMARY_TOTAL_MISMATCH" &&
         issue.severity == wb::kSeverityWarning && SummaryRowsMatch(preview, projection);
}

}  // namespace

// The issues come before the comparisons, so a difference that also disturbs the summary is
// reported by the issue's code: a line amount of -301 expected against a written -300 gives
// WORKBOOK_SUMMARY_TOTAL_MISMATCH, not a detail row. The first failure ends the check.
base::Error ValidatePCCESRoundTrip(std::string_view bytes, const ExportProjection& projection) {
  auto preview = wb::Inspect("export.xlsx", bytes);
  if (!preview) {
    return InvalidExport("exported workbook cannot be inspected: " + preview.error().Message());
  }
  if (preview->issues) {
    for (const wb::Issue& issue : *preview->issues) {
      if (!Tolerated(issue, *preview, projection)) {
        return InvalidExport("exported workbook has contract issues: " + issue.code);
      }
    }
  }
  for (auto check : {SummaryFieldsMatch, DetailRowsMatch, AnalysisBlocksMatch, ResourceRowsMatch}) {
    if (base::Error err = check(*preview, projection)) return err;
  }
  // Needed even after Tolerated, which runs it only if the warning was raised: two lines of 10
  // recompute to the written 20, so an expected net total of 21 is caught only here.
  if (!SummaryRowsMatch(*preview, projection)) return InvalidExport("summary rows mismatch");
  return {};
}

}  // namespace publicworks::exports
