#include <utility>

#include "internal/publicworks/etender/inspect.h"
#include "internal/publicworks/workbook/workbook.h"

namespace publicworks::workbook {
namespace {

SourceCell CellOf(const etender::SourceCell& c) { return {c.Cell, c.Value}; }

}  // namespace

base::Result<Preview> InspectBudgetXML(std::string_view filename, std::string_view bytes) {
  base::Result<etender::Preview> inspected = etender::InspectBudgetXML(filename, bytes);
  if (!inspected) {
    const etender::Error* typed = etender::ErrorOf(inspected.error());
    // The same code over the same cause, so that the reader's error still shows through.
    if (typed != nullptr) return base::Fail(NewError(typed->Code, inspected.error().Cause()));
    return base::Fail(inspected.error());
  }
  Preview p;
  p.filename = std::move(inspected->Filename);
  p.sha256 = std::move(inspected->SHA256);
  p.contract_id = std::move(inspected->ContractID);
  // An eTender file never has sheets, issues, analyses or resources: those lists are empty, not
  // unknown.
  p.sheets.emplace();
  p.issues.emplace();
  p.analysis_rows.emplace();
  p.analysis_blocks.emplace();
  p.resource_rows.emplace();
  p.summary_fields.emplace();
  for (const etender::SummaryFieldPreview& f : inspected->SummaryFields) {
    p.summary_fields->push_back({f.Header, CellOf(f.SourceLabelCell), CellOf(f.ValueCell)});
  }
  // No pay item at all is a list never started, which the stored preview keeps as null.
  for (const etender::DetailRowPreview& r : inspected->DetailRows) {
    if (!p.detail_rows) p.detail_rows.emplace();
    DetailRowPreview& row = p.detail_rows->emplace_back();
    row.source_row = r.SourceRow;
    row.item_number = CellOf(r.ItemNumber);
    row.description = CellOf(r.Description);
    row.unit = CellOf(r.Unit);
    row.quantity = CellOf(r.Quantity);
    row.unit_price = CellOf(r.UnitPrice);
    row.amount = CellOf(r.Amount);
    row.code_remark = CellOf(r.CodeRemark);
    row.node_type = r.NodeType;
    row.depth = r.Depth;
  }
  return p;
}

}  // namespace publicworks::workbook
