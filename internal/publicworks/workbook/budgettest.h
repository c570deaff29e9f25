// Test support: a small four-sheet budget workbook, written by the tests themselves, that
// Inspect reads without any issue; tests change its sheets to make the faults they need.
#pragma once

#include <string>
#include <vector>

#include "base/xlsx/xlsxtest.h"

namespace publicworks::workbook::budgettest {

// The four sheets in order: summary, detail, segmented analysis, resources.
std::vector<base::xlsxtest::TestSheet> Sheets();

// Cells of one row from column A on; empty texts are left out.
std::vector<base::xlsxtest::TestCell> Row(int row, const std::vector<std::string>& texts);

std::string Build(const std::vector<base::xlsxtest::TestSheet>& sheets);

}  // namespace publicworks::workbook::budgettest
