#include <cstddef>
#include <utility>

#include "internal/publicworks/etender/inspect.h"
#include "internal/publicworks/workbook/workbook.h"

namespace publicworks::workbook {
namespace {

SourceCell CellOf(etender::SourceCell&& c) { return {std::move(c.Cell), std::move(c.Value)}; }

// Each row goes into the preview as the eTender walk makes it, its texts moved, so that the
// rows exist once.
class DetailRows : public etender::DetailRowSink {
 public:
  explicit DetailRows(List<DetailRowPreview>& rows) : rows_(rows) {}

  void Begin(std::size_t rows) override {
    // No pay item at all is a list never started, which the stored preview keeps as null.
    if (rows > 0) rows_.emplace().reserve(rows);
  }

  void Add(etender::DetailRowPreview&& r) override {
    if (!rows_) rows_.emplace();
    DetailRowPreview& row = rows_->emplace_back();
    row.source_row = r.SourceRow;
    row.item_number = CellOf(std::move(r.ItemNumber));
    row.description = CellOf(std::move(r.Description));
    row.unit = CellOf(std::move(r.Unit));
    row.quantity = CellOf(std::move(r.Quantity));
    row.unit_price = CellOf(std::move(r.UnitPrice));
    row.amount = CellOf(std::move(r.Amount));
    row.code_remark = CellOf(std::move(r.CodeRemark));
    row.node_type = std::move(r.NodeType);
    row.depth = r.Depth;
  }

 private:
  List<DetailRowPreview>& rows_;
};

}  // namespace

base::Result<Preview> InspectBudgetXML(std::string_view filename, std::string_view bytes) {
  Preview p;
  DetailRows rows(p.detail_rows);
  base::Result<etender::Preview> inspected = etender::InspectBudgetXML(filename, bytes, rows);
  if (!inspected) {
    const etender::Error* typed = etender::ErrorOf(inspected.error());
    // The same code over the same cause, so that the reader's error still shows through.
    if (typed != nullptr) return base::Fail(NewError(typed->Code, inspected.error().Cause()));
    return base::Fail(inspected.error());
  }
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
  for (etender::SummaryFieldPreview& f : inspected->SummaryFields) {
    p.summary_fields->push_back({std::move(f.Header), CellOf(std::move(f.SourceLabelCell)),
                                 CellOf(std::move(f.ValueCell))});
  }
  return p;
}

}  // namespace publicworks::workbook
