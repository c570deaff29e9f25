// The parsers of the four budget sheets, over the source rows that Inspect collected: the
// project fields and grand total of the summary sheet, the pay items of the detail sheet, the
// rows of the resource sheet, and the unit price analyses in their flat or segmented layout.
// None of them fails: what they cannot place becomes an Issue. Each takes all source rows of the
// import and reads those of its own sheet, top to bottom.
//
// Pure functions of their arguments: safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/publicworks/workbook/preview.h"

namespace publicworks::workbook {

// A row's non-empty cells by column (1 for A); cells whose name cannot be read are left out.
using CellMap = std::map<int, std::string>;
CellMap sourceCellMap(const SourceRow& row);

struct SummaryFieldsResult {
  std::vector<SummaryFieldPreview> fields;
  std::vector<Issue> issues;
};
SummaryFieldsResult parseSummaryFields(std::span<const SourceRow> rows);

struct SummaryTotal {
  std::int64_t amount = 0;
  std::int64_t row = 0;
};
// The grand total written beside "總價(總計)" on the summary sheet.
std::optional<SummaryTotal> parseSummaryTotal(std::span<const SourceRow> rows);

// A whole amount: trimmed, commas removed, a decimal whose rounding to 0 places leaves it as it
// is and that fits 64 bits.
std::optional<std::int64_t> parseWholeAmount(std::string_view text);

// The sum of quantity × unit price over the rows whose two values parse; nullopt when none does
// (or the sum leaves 64 bits).
std::optional<std::int64_t> parsedDetailTotal(std::span<const DetailRowPreview> rows);

struct DetailRowsResult {
  std::vector<DetailRowPreview> rows;
  std::vector<Issue> issues;
};
DetailRowsResult parseDetailRows(std::span<const SourceRow> rows);

struct ResourceRowsResult {
  std::vector<ResourceRowPreview> rows;
  std::vector<Issue> issues;
};
ResourceRowsResult parseResourceRows(std::span<const SourceRow> rows);

struct AnalysisRowsResult {
  std::vector<AnalysisRowPreview> rows;
  std::vector<Issue> issues;
};
AnalysisRowsResult parseAnalysisRows(std::span<const SourceRow> rows);

struct AnalysisBlocksResult {
  std::vector<AnalysisBlockPreview> blocks;
  std::vector<Issue> issues;
};
AnalysisBlocksResult parseSegmentedAnalysisBlocks(std::span<const SourceRow> rows);

// Whether a row is the head row of a segmented analysis block (which makes the sheet segmented).
bool segmentedAnalysisMetadataRow(const CellMap& cells);

// Sets RowKind, Category, PriceSource and LinkedAnalysisNumber from the component's code.
void classifySegmentedAnalysisComponent(AnalysisComponentPreview& component);
// The target of a reference code: the text after the first "*", trimmed, leading "同" removed.
std::string linkedAnalysisNumber(std::string_view code);

}  // namespace publicworks::workbook
