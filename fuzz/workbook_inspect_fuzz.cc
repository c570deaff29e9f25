// Budget workbooks are read back from uploads, exports and demo data. Whatever the bytes, Inspect
// ends with a typed refusal or a preview that keeps the limits and the ordinal rule, and whose
// stored JSON reads back to the same preview.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/publicworks/workbook/inspect.h"
#include "internal/publicworks/workbook/package_check.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace publicworks::workbook;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto preview = Inspect("budget.xlsx", content);
  if (!preview) {
    Check(!CodeOf(preview.error()).empty() || !PackageErrorCodeOf(preview.error()).empty());
    return 0;
  }
  Check(preview->sheets && preview->sheets->size() == requiredSheets.size());
  std::int64_t cells = 0;
  for (const Sheet& s : *preview->sheets) {
    Check(s.rows <= kMaxSheetRows && s.columns <= kMaxRowCells);
    cells += s.non_empty_cells;
  }
  Check(cells <= kMaxNonEmptyCells);
  for (std::size_t i = 0; i < preview->source_rows.size(); ++i) {
    const SourceRow& r = preview->source_rows[i];
    Check(r.ordinal == static_cast<std::int64_t>(i) + 1 && r.cells && !r.cells->empty());
    for (const SourceCell& c : *r.cells) Check(!c.value.empty() && c.value.size() <= kMaxCellBytes);
  }
  Check(!(preview->analysis_rows && preview->analysis_blocks));
  auto decoded = DecodePreview(PreviewJson(*preview));
  Check(decoded.has_value());
  preview->source_rows.clear();
  Check(*decoded == *preview);
  return 0;
}
