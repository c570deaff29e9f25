/*
 * Builds a small budget workbook in memory for tests. Lists of texts become cells with references,
 * the cells become named sheets, and Build packs the sheets into one package. The amounts agree
 * across the sheets, so a test that changes one figure breaks a known sum. Sheets makes a new list
 * on each call, so changes in one test don't reach another.
 */
#include "internal/publicworks/workbook/budgettest.h"

#include "base/xlsx/workbook.h"

namespace publicworks::workbook::budgettest {

using base::xlsxtest::TestCell;
using base::xlsxtest::TestSheet;

std::vector<TestCell> Row(int row, const std::vector<std::string>& texts) {
  std::vector<TestCell> cells;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index still advances past an empty text, so later cells keep their column: {"", "小計",
    // "", "", "", "12600"} in row 5 gives just B5 and F5.
    if (texts[i].empty()) continue;
    TestCell c;
    c.ref = base::xlsx::CellName(static_cast<int>(i) + 1, row);
    c.value = texts[i];
    cells.push_back(c);
  }
  return cells;
}

namespace {

TestSheet Sheet(std::string name, const std::vector<std::vector<std::string>>& rows) {
  TestSheet s;
  s.name = std::move(name);
  // A row's number is its place in the list counted from 1, so inserting a row shifts the
  // references of those after it.
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (TestCell& c : Row(static_cast<int>(i) + 1, rows[i])) s.cells.push_back(std::move(c));
  return s;
}

}  // namespace

std::vector<TestSheet> Sheets() {
  std::vector<TestSheet> sheets;
  sheets.push_back(Sheet("預算總表", {
                                         {"總表[預算]"},
                                         {"工程名稱", "示範道路改善工程"},
                                         {"會計科目", "公共建設"},
                                         {"施工地點", "臺北市"},
                                         {"工程編號", "PW-2026-001"},
                                         {"主辦機關", "示範市政府"},
                                         {"項 次", "工  作  項  目", "金額(元)", "備註"},
                                         {"壹", "發包工程費", "12,600"},
                                         {"", "總價(總計)", "12,600"},
                                     }));
  // Row 2 leaves D, E and F empty because they are added below as number cells: 100 × 50 = 5000.
  // With the 7600 of the second item that makes the 12600 in both total rows and on the summary
  // sheet.
  TestSheet detail =
      Sheet("預算詳細表", {
                              {"項次", "項目及說明", "單位", "數量", "單價", "複價", "編碼(備註)"},
                              {"1", "AC路面刨除", "M2", "", "", "", "02742A0001"},
                              {"", "(厚5cm)"},
                              {"2", "擋土牆", "M", "10", "760", "7600"},
                              {"", "小計", "", "", "", "12600"},
                              {"", "總價(總計)", "", "", "", "12,600"},
                              {"註："},
                          });
  // Numbers as a spreadsheet stores them: number cells, not strings.
  for (const auto& [ref, value] :
       {std::pair<const char*, const char*>{"D2", "100"}, {"E2", "50"}, {"F2", "5000"}}) {
    TestCell c;
    c.ref = ref;
    c.value = value;
    c.number = true;
    detail.cells.push_back(c);
  }
  // D2, E2 and F2 were appended after the last row, so the cells are put back in row order, then
  // column order. Comparing parsed numbers puts row 2 before row 10, which comparing the texts
  // would not. Each reference must parse, since the result is used unchecked.
  std::stable_sort(detail.cells.begin(), detail.cells.end(),
                   [](const TestCell& a, const TestCell& b) {
                     auto pa = *base::xlsx::ParseCellName(a.ref);
                     auto pb = *base::xlsx::ParseCellName(b.ref);
                     return std::pair(pa.row, pa.column) < std::pair(pb.row, pb.column);
                   });
  sheets.push_back(std::move(detail));
  // Block 1 adds up to 280 + 360 + 120 = 760, the unit price of 擋土牆 on the detail sheet. Its 整地
  // line is priced at 120, the total of block 2: 100 + 20.
  sheets.push_back(Sheet("預算單價分析表",
                         {
                             {"1", "工作項目：擋土牆", "", "單位：M", "", "計價代碼：0321000001"},
                             {"", "工料名稱", "單位", "數量", "單價", "複價", "編碼(備註)"},
                             {"", "技術工", "工", "0.1", "2800", "280", "L0101"},
                             {"", "混凝土", "M3", "0.12", "3000", "360", "M0301"},
                             {"", "整地", "M2", "1", "120", "120", "*同2"},
                             {"", "合計", "", "1", "", "760"},
                             {"", "計", "", "", "", "760"},
                             {"2", "工作項目：整地", "", "單位：M2", "", "計價代碼：0231000002"},
                             {"", "工料名稱", "單位", "數量", "單價", "複價", "編碼(備註)"},
                             {"", "小工", "工", "0.05", "2000", "100", "L0102"},
                             {"", "機具損耗", "式", "1", "20", "20", "W0001"},
                             {"", "合計", "", "1", "", "120"},
                             {"", "每單位單價：120"},
                         }));
  // Usage is the analysis quantity times the 10 M of 擋土牆: 0.1 × 10 = 1 and 0.12 × 10 = 1.2. The
  // amounts 2800 and 3600 add up to 6400.
  sheets.push_back(
      Sheet("預算資源統計表", {
                                  {"工項代碼", "工項名稱", "單位", "工程用量", "單價", "複價",
                                   "人工", "機具", "材料", "雜項"},
                                  {"L0101", "技術工", "工", "1", "2800", "2800", "2800"},
                                  {"M0301", "混凝土", "M3", "1.2", "3000", "3600", "", "", "3600"},
                                  {"", "總價(總計)", "", "", "", "6400"},
                              }));
  return sheets;
}

// The sheets are copied into the package, so a test can build, change its own list and build
// again.
std::string Build(const std::vector<TestSheet>& sheets) {
  base::xlsxtest::TestPackage p;
  p.sheets = sheets;
  return base::xlsxtest::Build(p);
}

}  // namespace publicworks::workbook::budgettest
