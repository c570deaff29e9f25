#include "internal/publicworks/workbook/inspect.h"

#include <map>
#include <optional>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/unicode/unicode.h"
#include "base/xlsx/workbook.h"
#include "internal/publicworks/workbook/package_check.h"
#include "internal/publicworks/workbook/sheet_parsers.h"

namespace publicworks::workbook {
namespace {

// What one sheet gave: its record and source rows (ordinals not yet given), its issues.
struct SheetRead {
  Sheet sheet;
  std::vector<SourceRow> rows;
  std::vector<Issue> issues;
};

// Reads one sheet sparsely. The first fault in row-major order decides, except that a sheet of
// more rows than the cap is refused for that whatever comes before; after a fault nothing more
// is kept, but the walk goes on, so that a later row count over the cap, or an unreadable part,
// still decides as it would over the sheet read whole.
base::Result<SheetRead> ReadSheet(const base::xlsx::Workbook& workbook, std::size_t index,
                                  std::string_view name, std::int64_t cells_before) {
  SheetRead out;
  out.sheet.name = std::string(name);
  std::optional<std::string_view> fault;
  bool too_many_rows = false;
  std::map<std::string, std::string> header_index;  // normalised text → first A1 name
  base::Error read = workbook.ReadRows(index, [&](base::xlsx::Row& row) -> base::Error {
    if (row.number > kMaxSheetRows) too_many_rows = true;
    const int width = row.cells.back().column;
    const bool keep = !fault && !too_many_rows;
    if (keep && width > kMaxRowCells) fault = kCodeSecurityLimitExceeded;
    out.sheet.rows = row.number;
    out.sheet.columns = std::max<std::int64_t>(out.sheet.columns, width);
    SourceRow source;
    for (base::xlsx::Cell& cell : row.cells) {
      if (!fault && cell.value.size() > kMaxCellBytes) fault = kCodeSecurityLimitExceeded;
      if (!fault && cell.formula) fault = kCodeFormulaUnsupported;
      if (cell.value.empty()) continue;
      ++out.sheet.non_empty_cells;
      // Past the cell cap the import fails whatever follows: nothing more is worth keeping.
      if (fault || too_many_rows || cells_before + out.sheet.non_empty_cells > kMaxNonEmptyCells)
        continue;
      std::string a1 = base::xlsx::CellName(cell.column, row.number);
      header_index.try_emplace(normalizeHeader(cell.value), a1);
      if (!source.cells) source.cells.emplace();
      source.cells->push_back({std::move(a1), std::move(cell.value)});
    }
    if (source.cells) {
      source.sheet = std::string(name);
      source.row = row.number;
      out.rows.push_back(std::move(source));
    }
    return {};
  });
  if (read) return base::Fail(NewError(kCodeContractUnrecognized, read));
  if (too_many_rows) return base::Fail(NewError(kCodeSecurityLimitExceeded));
  if (fault) return base::Fail(NewError(*fault));

  if (name == kAnalysisSheet) {
    for (const SourceRow& r : out.rows)
      if (segmentedAnalysisMetadataRow(sourceCellMap(r))) return out;
  }
  out.sheet.headers.emplace();
  for (std::string_view header : RequiredHeadersOf(name)) {
    auto it = header_index.find(normalizeHeader(header));
    if (it != header_index.end()) {
      out.sheet.headers->push_back({std::string(header), it->second});
    } else {
      out.issues.push_back(*NewIssue("WORKBOOK_REQUIRED_HEADER_MISSING",
                                     {.sheet = std::string(name), .header = std::string(header)}));
    }
  }
  return out;
}

bool HasAllHeaders(const Sheet& sheet) {
  return sheet.headers && sheet.headers->size() == RequiredHeadersOf(sheet.name).size();
}

// The last path element of a name that may carry a Windows or a Unix folder.
std::string LastPathElement(std::string_view filename) {
  std::string name(base::unicode::TrimSpace(filename));
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == "/") return name;
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void Append(List<Issue>& to, std::vector<Issue>& from) {
  for (Issue& i : from) to->push_back(std::move(i));
}

}  // namespace

base::Result<Preview> Inspect(std::string_view filename, std::string_view content) {
  if (base::Error err = ValidatePackage(filename, content)) return base::Fail(err);
  auto workbook = base::xlsx::Workbook::Open(
      content, {.entry_bytes = kMaxPackageEntryBytes, .total_bytes = kMaxPackageExpandedBytes});
  if (!workbook) return base::Fail(NewError(kCodeContractUnrecognized, workbook.error()));

  std::vector<std::size_t> visible;
  for (std::size_t i = 0; i < workbook->Sheets().size(); ++i)
    if (workbook->Sheets()[i].visible) visible.push_back(i);
  auto visible_index = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i : visible)
      if (workbook->Sheets()[i].name == name) return i;
    return std::nullopt;
  };
  for (std::string_view name : requiredSheets)
    if (!visible_index(name))
      return base::Fail(NewError(kCodeRequiredSheetMissing, RequiredSheetMissing(name)));
  if (visible.size() > requiredSheets.size()) return base::Fail(NewError(kCodeUnexpectedSheet));
  for (std::size_t i = 0; i < requiredSheets.size(); ++i)
    if (workbook->Sheets()[visible[i]].name != requiredSheets[i])
      return base::Fail(NewError(kCodeContractUnrecognized));

  Preview preview;
  preview.contract_id = std::string(kContractBudgetWorkbook);
  preview.sheets.emplace();
  preview.issues.emplace();
  std::int64_t cells = 0;
  for (std::size_t i = 0; i < requiredSheets.size(); ++i) {
    auto read = ReadSheet(*workbook, visible[i], requiredSheets[i], cells);
    if (!read) return base::Fail(read.error());
    cells += read->sheet.non_empty_cells;
    if (cells > kMaxNonEmptyCells) return base::Fail(NewError(kCodeSecurityLimitExceeded));
    preview.sheets->push_back(std::move(read->sheet));
    Append(preview.issues, read->issues);
    for (SourceRow& r : read->rows) {
      r.ordinal = static_cast<std::int64_t>(preview.source_rows.size()) + 1;
      preview.source_rows.push_back(std::move(r));
    }
  }
  const std::vector<Sheet>& sheets = *preview.sheets;
  const std::span<const SourceRow> rows = preview.source_rows;

  if (HasAllHeaders(sheets[0])) {
    auto summary = parseSummaryFields(rows);
    preview.summary_fields = std::move(summary.fields);
    Append(preview.issues, summary.issues);
  }
  if (HasAllHeaders(sheets[1])) {
    auto detail = parseDetailRows(rows);
    preview.detail_rows = std::move(detail.rows);
    Append(preview.issues, detail.issues);
    const auto source = parseSummaryTotal(rows);
    const auto recomputed = parsedDetailTotal(*preview.detail_rows);
    if (source && recomputed && source->amount != *recomputed)
      preview.issues->push_back(*NewIssue("WORKBOOK_SUMMARY_TOTAL_MISMATCH",
                                          {.row = source->row,
                                           .source_total = std::to_string(source->amount),
                                           .recomputed_total = std::to_string(*recomputed)}));
  }
  if (HasAllHeaders(sheets[2])) {
    auto analysis = parseAnalysisRows(rows);
    preview.analysis_rows = std::move(analysis.rows);
    Append(preview.issues, analysis.issues);
  } else if (!sheets[2].headers) {
    auto analysis = parseSegmentedAnalysisBlocks(rows);
    preview.analysis_blocks = std::move(analysis.blocks);
    Append(preview.issues, analysis.issues);
  }
  if (HasAllHeaders(sheets[3])) {
    auto resource = parseResourceRows(rows);
    preview.resource_rows = std::move(resource.rows);
    Append(preview.issues, resource.issues);
  }
  preview.sha256 = base::crypto::Sha256Hex(content);
  preview.filename = LastPathElement(filename);
  return preview;
}

}  // namespace publicworks::workbook
