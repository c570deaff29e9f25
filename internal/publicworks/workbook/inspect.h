// Inspect turns the bytes of a four-sheet budget workbook into a Preview: the package safety
// check first, then the contract by its visible sheets, then the four sheets read cell by cell
// under fixed limits (formulas refused), their required headers, and the sheet parsers. Content
// findings are issues of the preview; a file that cannot be used at all is an error.
//
// A pure function of its arguments: safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors/errors.h"
#include "internal/publicworks/workbook/preview.h"

namespace publicworks::workbook {

inline constexpr std::int64_t kMaxSheetRows = 100000;
inline constexpr int kMaxRowCells = 256;
inline constexpr std::size_t kMaxCellBytes = 1048576;
inline constexpr std::int64_t kMaxNonEmptyCells = 1000000;

// The preview, or the package check's error unchanged, or an inspection Error (NewError) with
// WORKBOOK_CONTRACT_UNRECOGNIZED, WORKBOOK_REQUIRED_SHEET_MISSING, WORKBOOK_UNEXPECTED_SHEET,
// WORKBOOK_SECURITY_LIMIT_EXCEEDED or WORKBOOK_FORMULA_UNSUPPORTED.
base::Result<Preview> Inspect(std::string_view filename, std::string_view content);

}  // namespace publicworks::workbook
