// Writing the four-sheet budget workbook: the projected sheets in full, each sheet's dimension
// and print layout, and nothing else: no merge, no formula.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/publicworks/export/export.h"
#include "internal/publicworks/workbook/preview.h"
#include "internal/workbooks/fixed_value_writer.h"

namespace publicworks::exports {
namespace {

using workbookexport::ProjectionQuoteLevelAdjustment;

// Writes one projected row into a sheet that already exists in the writer. The vector index is the
// zero-based column and row counts from 1, so j = 2 with row 8 goes to "C8". The first failing
// cell ends the row, with the cells before it already handed to the writer.
base::Error WriteRow(workbooks::FixedValueWriter& writer, std::string_view sheet, std::int64_t row,
                     const ProjectedRow& cells) {
  for (std::size_t j = 0; j < cells.size(); ++j) {
    const ProjectedCell& cell = cells[j];
    const std::string name = CellName(static_cast<std::int64_t>(j), row);
    base::Error err;
    // The decimal is tested first, so it wins if a cell carries both numbers; text is written only
    // when neither is set. An empty text is still passed to SetText, not skipped.
    if (cell.decimal) {
      err = writer.SetDecimal(sheet, name, *cell.decimal);
    } else if (cell.integer) {
      err = writer.SetInteger(sheet, name, *cell.integer);
    } else {
      err = writer.SetText(sheet, name, cell.text);
    }
    if (err) return err;
  }
  return {};
}

// One width for an inclusive run of column letters: {"G", "I", 14} covers G, H and I.
struct ColumnWidth {
  std::string_view first, last;
  double width;
};

struct SheetLayout {
  std::string_view sheet;
  std::string_view dimension_prefix;  // the dimension is this and the end row
  bool landscape;
  // One-based, inclusive rows repeated at the top of each printed page.
  std::int64_t title_first, title_last;
  std::vector<ColumnWidth> widths;
};

// The entries stand in the order of ProjectedSheets, because WritePCCESWorkbook pairs the two by
// index; reordering one alone would put a layout on the wrong sheet. The table is built once, on
// the first call.
const std::array<SheetLayout, 4>& Layouts() {
  static const std::array<SheetLayout, 4> kLayouts = {{
      {workbook::kSummarySheet,
       "A1:I",
       false,
       1,
       6,
       {{"A", "A", 14},
        {"B", "B", 36},
        {"C", "C", 16},
        {"D", "D", 24},
        {"E", "E", 14},
        {"F", "F", 24},
        {"G", "I", 14}}},
      {workbook::kDetailSheet,
       "A1:G",
       true,
       1,
       1,
       {{"A", "A", 14},
        {"B", "B", 36},
        {"C", "C", 12},
        {"D", "D", 14},
        {"E", "E", 16},
        {"F", "F", 16},
        {"G", "G", 20}}},
      {workbook::kAnalysisSheet,
       "A1:O",
       true,
       1,
       2,
       {{"A", "A", 12},
        {"B", "B", 28},
        {"C", "C", 12},
        {"D", "D", 16},
        {"E", "E", 28},
        {"F", "F", 12},
        {"G", "G", 14},
        {"H", "H", 16},
        {"I", "I", 24},
        {"J", "K", 16},
        {"L", "O", 14}}},
      {workbook::kResourceSheet,
       "A1:J",
       true,
       1,
       1,
       {{"A", "A", 18}, {"B", "B", 28}, {"C", "C", 12}, {"D", "F", 16}, {"G", "J", 14}}},
  }};
  return kLayouts;
}

// Works on the sheet named by the layout. For end_row 12 the summary prefix "A1:I" becomes the
// dimension "A1:I12".
base::Error ApplyLayout(workbooks::FixedValueWriter& writer, const SheetLayout& layout,
                        std::int64_t end_row) {
  const std::string_view sheet = layout.sheet;
  if (base::Error err = writer.SetDimension(
          sheet, std::string(layout.dimension_prefix) + std::to_string(end_row)))
    return err;
  for (const ColumnWidth& w : layout.widths) {
    if (base::Error err = writer.SetColumnWidth(sheet, w.first, w.last, w.width)) return err;
  }
  if (base::Error err = writer.SetPrintTitleRows(sheet, layout.title_first, layout.title_last))
    return err;
  // CellName takes a zero-based column, hence the minus one: nine headers give index 8, column I.
  // The cast comes before the subtraction to keep the arithmetic signed.
  const auto last_column = static_cast<std::int64_t>(workbook::RequiredHeadersOf(sheet).size()) - 1;
  if (base::Error err = writer.SetWrappedRange(sheet, "A1", CellName(last_column, end_row)))
    return err;
  // One page wide, with a height of 0 leaving the number of pages down open, so long sheets run on
  // instead of shrinking onto one page.
  return writer.SetA4PrintOptions(
      sheet, {.Landscape = layout.landscape, .FitToWidth = 1, .FitToHeight = 0});
}

// AdjustmentLabel returns "" for a kind it does not know, which makes one such entry enough to
// refuse the quote. An empty list passes.
bool SupportedAdjustments(std::span<const ProjectionQuoteLevelAdjustment> adjustments) {
  return std::ranges::all_of(adjustments, [](const ProjectionQuoteLevelAdjustment& a) {
    return !AdjustmentLabel(a.Kind).empty();
  });
}

}  // namespace

base::Result<std::string> WritePCCESWorkbook(const ExportProjection& projection) {
  // Checked before a writer exists, so a refused quote produces no partial workbook.
  if (!SupportedAdjustments(projection.QuoteAdjustments)) {
    return base::Fail(ErrUnsupportedPCCESAdjustments);
  }
  auto writer = workbooks::FixedValueWriter::New(workbook::kSummarySheet);
  if (!writer) return base::Fail(writer.error());
  // New has made the summary sheet; adding the others in this order gives the workbook its sheet
  // order, and each must exist before its rows are written.
  for (std::string_view sheet :
       {workbook::kDetailSheet, workbook::kAnalysisSheet, workbook::kResourceSheet}) {
    if (base::Error err = writer->AddSheet(sheet)) return base::Fail(err);
  }
  // A limit of 0 builds every row, so the rows written reach down to TotalRows, the end row of the
  // layout.
  const std::vector<ProjectedSheet> sheets = ProjectedSheets(projection, 0);
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    const ProjectedSheet& sheet = sheets[s];
    for (std::size_t i = 0; i < sheet.Rows.size(); ++i) {
      if (base::Error err =
              WriteRow(*writer, sheet.Name, static_cast<std::int64_t>(i) + 1, sheet.Rows[i]))
        return base::Fail(err);
    }
    if (base::Error err = ApplyLayout(*writer, Layouts()[s], sheet.TotalRows))
      return base::Fail(err);
  }
  return writer->Bytes();
}

}  // namespace publicworks::exports
