// Writing the exported workbooks of a 5,000-line quote with its unit price analyses, through our
// fixed-value writer, beside libxlsxwriter writing exactly the same cells (the same texts and
// numbers on the same sheets, with the same wrapped style, column widths, print titles and page
// setup) bare, in the same run:
//   - the general workbook: the item sheet (header block, 5,250 node rows of 13 columns, the
//     adjustments and totals) and the analysis sheet (1,000 analyses of 6 components);
//   - the four-sheet budget workbook: summary, detail, analysis blocks and resource statistics,
//     every row as wide as its sheet, empty texts included.
// Each side is timed from an empty workbook to the finished file (ours in memory, libxlsxwriter's
// in a file under /dev/shm when there is one). After the table: ours as a multiple of
// libxlsxwriter (aim within 1.5x).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/xlsx/workbook.h"
#include "bench/ratios.h"
#include "internal/workbooks/fixed_value_writer.h"

namespace {

using base::decimal::Decimal;

constexpr int kGroups = 250;
constexpr int kLinesPerGroup = 20;  // 5,000 lines
constexpr int kAnalyses = 1000;     // one for every five lines
constexpr int kComponents = 6;
constexpr int kResources = 2000;

// One cell as the export writes it: a text, an integer or a decimal. number and numeric are what
// the peer is given: the value as a double, and whether our digit rule makes it a numeric cell.
struct Cell {
  int column = 0;  // from 0
  std::string text;
  std::optional<std::int64_t> integer;
  std::optional<Decimal> decimal;
  bool numeric = false;
  double number = 0;
};

struct Width {
  int first, last;  // from 0
  double width;
};

struct Sheet {
  std::string name;
  std::vector<std::vector<Cell>> rows = {};  // row i + 1
  int columns = 0;                           // the wrapped range runs from A1 to this many columns
  std::vector<Width> widths = {};
  int title_first = 1, title_last = 1;
  bool landscape = false;
  bool dimension = false;  // the budget workbook sets each sheet's dimension itself
};

using Workbook = std::vector<Sheet>;

Cell Text(int column, std::string text) {
  Cell c;
  c.column = column;
  c.text = std::move(text);
  return c;
}

Cell Integer(int column, std::int64_t value) {
  Cell c;
  c.column = column;
  c.integer = value;
  const std::string plain = std::to_string(value);
  c.numeric = workbooks::significantDigitCount(plain) < 16;
  c.number = static_cast<double>(value);
  if (!c.numeric) c.text = plain;
  return c;
}

Cell Number(int column, std::int64_t coefficient, int exponent) {
  Cell c;
  c.column = column;
  c.decimal = Decimal(coefficient, exponent);
  const std::string plain = c.decimal->String();
  c.numeric = workbooks::significantDigitCount(plain) < 16;
  c.number = std::strtod(plain.c_str(), nullptr);
  if (!c.numeric) c.text = plain;
  return c;
}

// A row as wide as the sheet: the given cells, empty texts elsewhere.
std::vector<Cell> FullRow(int columns, std::vector<Cell> cells) {
  std::vector<Cell> row;
  for (int c = 0; c < columns; ++c) row.push_back(Text(c, ""));
  for (Cell& cell : cells) row[cell.column] = std::move(cell);
  return row;
}

std::string ItemNumber(int group, int line) {
  return std::to_string(group + 1) + (line < 0 ? "" : "." + std::to_string(line + 1));
}
std::string AnalysisNo(int a) { return "A" + std::to_string(10000 + a); }
std::string LineName(int g, int l) {
  return "鋼筋混凝土構造物 第" + std::to_string(g * kLinesPerGroup + l + 1) + "項";
}
std::int64_t Quantity(int i) { return 1000 + (i * 7919) % 900000; }   // × 10^-3
std::int64_t Price(int i) { return 30025 + (i * 104729) % 5000000; }  // × 10^-2

Workbook GeneralWorkbook() {
  Sheet items{.name = "一般報價表", .columns = 13};
  items.widths = {{0, 0, 14}, {1, 1, 28}, {2, 4, 16}, {5, 5, 30}, {6, 12, 16}};
  items.title_first = 12;
  items.title_last = 13;
  items.rows.push_back({Text(0, "一般報價單")});
  items.rows.push_back({Text(0, "來源"), Text(1, "草稿"), Text(2, "修訂版"), Integer(3, 12),
                        Text(4, "正式版本"), Integer(5, 3), Text(6, "產生時間"),
                        Text(7, "2025-03-01 14:05:09 CST")});
  for (const char* label :
       {"報價單號", "客戶", "專案", "聯絡人", "報價日期", "有效期限", "幣別", "稅別"})
    items.rows.push_back({Text(0, label), Text(1, std::string(label) + "內容 Q-2025-000123")});
  items.rows.push_back({});
  items.rows.push_back({Text(0, "報價明細")});
  std::vector<Cell> headers;
  for (const char* h : {"項次", "類型", "名稱", "說明", "品項代碼", "規格", "單位", "數量", "單價",
                        "計價金額", "最終金額", "調整金額", "單價分析編號"})
    headers.push_back(Text(static_cast<int>(headers.size()), h));
  items.rows.push_back(headers);
  for (int g = 0; g < kGroups; ++g) {
    items.rows.push_back({Text(0, ItemNumber(g, -1)), Text(1, "群組"),
                          Text(2, "第" + std::to_string(g + 1) + "章 結構工程"), Text(3, "")});
    for (int l = 0; l < kLinesPerGroup; ++l) {
      const int i = g * kLinesPerGroup + l;
      const std::int64_t total = Quantity(i) * Price(i) / 100000;
      items.rows.push_back({Text(0, ItemNumber(g, l)), Text(1, "明細"), Text(2, LineName(g, l)),
                            Text(3, i % 3 == 0 ? "含運費" : ""),
                            Text(4, "0321" + std::to_string(100000 + i)), Text(5, "fc'=280kgf/cm2"),
                            Text(6, "m3"), Number(7, Quantity(i), -3), Number(8, Price(i), -2),
                            Integer(9, total), Integer(10, total - i % 50), Integer(11, -(i % 50)),
                            Text(12, AnalysisNo(i / 5))});
    }
  }
  items.rows.push_back({Text(0, "報價調整")});
  items.rows.push_back({Text(0, "種類"), Text(1, "名稱"), Text(2, "金額")});
  items.rows.push_back({Text(0, "DISCOUNT"), Text(1, "Discount"), Integer(2, -125000)});
  items.rows.push_back({Text(0, "LOCKED_TOTAL_HEADER"), Text(1, "Rounding"), Integer(2, -37)});
  items.rows.push_back({Text(0, "未稅合計"), Integer(1, 1234567890)});
  items.rows.push_back({Text(0, "稅額"), Integer(1, 61728395)});
  items.rows.push_back({Text(0, "含稅總計"), Integer(1, 1296296285)});

  Sheet analyses{.name = "單價分析表", .columns = 13};
  analyses.widths = {{0, 0, 14}, {1, 1, 28}, {2, 12, 16}};
  analyses.title_first = 4;
  analyses.title_last = 4;
  analyses.rows.push_back({Text(0, "單價分析")});
  analyses.rows.push_back(items.rows[1]);
  analyses.rows.push_back({});
  headers.clear();
  for (const char* h : {"分析編號", "名稱", "產出單位", "產出數量", "人工", "材料", "機具", "雜項",
                        "工項總額", "計算單價", "採用單價", "調整原因", "備註"})
    headers.push_back(Text(static_cast<int>(headers.size()), h));
  analyses.rows.push_back(headers);
  for (int a = 0; a < kAnalyses; ++a) {
    analyses.rows.push_back({Text(0, AnalysisNo(a)), Text(1, "單價分析 " + std::to_string(a)),
                             Text(2, "m3"), Number(3, 1, 0), Number(4, Price(a) / 4, -2),
                             Number(5, Price(a) / 2, -2), Number(6, Price(a) / 8, -2),
                             Number(7, Price(a) / 8, -2), Number(8, Price(a), -2),
                             Number(9, Price(a) * 10000 + 3333, -6), Number(10, Price(a), -2),
                             Text(11, ""), Text(12, "")});
    for (int k = 0; k < kComponents; ++k) {
      const int i = a * kComponents + k;
      analyses.rows.push_back({Text(0, "工料"), Text(1, "材料 " + std::to_string(i)), Text(2, "kg"),
                               Number(3, Quantity(i), -4), Number(4, Price(i), -2),
                               // Sixteen digits and more stay text.
                               Number(5, 1234567890123456 + i, -4),
                               Text(6, "M" + std::to_string(100000 + i)), Text(7, "")});
    }
  }
  return {items, analyses};
}

Workbook BudgetWorkbook() {
  Sheet summary{.name = "預算總表", .columns = 9, .dimension = true};
  summary.widths = {{0, 0, 14}, {1, 1, 36}, {2, 2, 16}, {3, 3, 24},
                    {4, 4, 14}, {5, 5, 24}, {6, 8, 14}};
  summary.title_last = 6;
  summary.rows.push_back(FullRow(9, {Text(0, "工程名稱"), Text(1, "台九線橋梁耐震補強工程")}));
  for (const char* label : {"工程編號", "會計科目", "工程地點", "主辦機關"})
    summary.rows.push_back(FullRow(9, {Text(0, label), Text(1, std::string(label) + "內容")}));
  summary.rows.push_back(
      FullRow(9, {Text(0, "項 次"), Text(1, "工  作  項  目"), Text(2, "金額"), Text(3, "備註")}));
  for (int g = 0; g < kGroups; ++g)
    summary.rows.push_back(FullRow(
        9, {Text(0, ItemNumber(g, -1)), Text(1, "第" + std::to_string(g + 1) + "章 結構工程"),
            Integer(2, 4938271 + g)}));
  summary.rows.push_back(FullRow(9, {Text(1, "Discount"), Integer(2, -125000)}));
  summary.rows.push_back(FullRow(9, {Text(1, "總價(總計)"), Integer(2, 1234567890)}));

  Sheet detail{.name = "預算詳細表", .columns = 7, .landscape = true, .dimension = true};
  detail.widths = {{0, 0, 14}, {1, 1, 36}, {2, 2, 12}, {3, 3, 14}, {4, 5, 16}, {6, 6, 20}};
  detail.rows.push_back(
      FullRow(7, {Text(0, "項次"), Text(1, "項目及說明"), Text(2, "單位"), Text(3, "數量"),
                  Text(4, "單價"), Text(5, "複價"), Text(6, "編碼(備註)")}));
  for (int g = 0; g < kGroups; ++g) {
    detail.rows.push_back(FullRow(
        7, {Text(0, ItemNumber(g, -1)), Text(1, "第" + std::to_string(g + 1) + "章 結構工程")}));
    for (int l = 0; l < kLinesPerGroup; ++l) {
      const int i = g * kLinesPerGroup + l;
      detail.rows.push_back(FullRow(
          7, {Text(0, ItemNumber(g, l)), Text(1, LineName(g, l)), Text(2, "m3"),
              Number(3, Quantity(i), -3), Number(4, Price(i), -2),
              Integer(5, Quantity(i) * Price(i) / 100000), Text(6, "0321" + std::to_string(i))}));
    }
  }

  Sheet blocks{.name = "預算單價分析表", .columns = 15, .landscape = true, .dimension = true};
  blocks.widths = {{0, 0, 12}, {1, 1, 28}, {2, 2, 12}, {3, 3, 16},  {4, 4, 28},  {5, 5, 12},
                   {6, 6, 14}, {7, 7, 16}, {8, 8, 24}, {9, 10, 16}, {11, 14, 14}};
  blocks.title_last = 2;
  for (int a = 0; a < kAnalyses; ++a) {
    blocks.rows.push_back(FullRow(
        15, {Text(0, ItemNumber(a / 4, a % 20)), Text(1, "工作項目：單價分析 " + std::to_string(a)),
             Text(3, "單位：m3"), Text(5, "計價代碼：" + AnalysisNo(a))}));
    blocks.rows.push_back(FullRow(15, {Text(1, "工料名稱"), Text(2, "單位"), Text(3, "數量"),
                                       Text(4, "單價"), Text(5, "複價"), Text(6, "編碼(備註)")}));
    for (int k = 0; k < kComponents; ++k) {
      const int i = a * kComponents + k;
      blocks.rows.push_back(FullRow(
          15, {Text(1, "材料 " + std::to_string(i)), Text(2, "kg"), Number(3, Quantity(i), -4),
               Number(4, Price(i), -2), Number(5, 1234567890123456 + i, -4),
               Text(6, "M" + std::to_string(100000 + i) + " 含損耗")}));
    }
    blocks.rows.push_back(
        FullRow(15, {Text(1, "合計"), Number(3, 1, 0), Number(5, Price(a) * 100 + 17, -4)}));
    blocks.rows.push_back(
        FullRow(15, {Text(1, "計"), Text(2, "m3"), Number(3, 1, 0), Number(5, Price(a), -2)}));
  }

  Sheet resources{.name = "預算資源統計表", .columns = 10, .landscape = true, .dimension = true};
  resources.widths = {{0, 0, 18}, {1, 1, 28}, {2, 2, 12}, {3, 5, 16}, {6, 9, 14}};
  resources.rows.push_back(
      FullRow(10, {Text(0, "工項代碼"), Text(1, "工項名稱"), Text(2, "單位"), Text(3, "工程用量"),
                   Text(4, "單價"), Text(5, "複價"), Text(6, "人工"), Text(7, "機具"),
                   Text(8, "材料"), Text(9, "雜項")}));
  for (int r = 0; r < kResources; ++r)
    resources.rows.push_back(FullRow(
        10,
        {Text(0, "M" + std::to_string(100000 + r)), Text(1, "資源 " + std::to_string(r)),
         Text(2, "kg"), Number(3, Quantity(r) * 1000 + 1, -7), Number(4, Price(r), -2),
         Number(5, Quantity(r) * Price(r), -5), Number(6, Price(r) / 4, -2),
         Number(7, Price(r) / 8, -2), Number(8, Price(r) / 2, -2), Number(9, Price(r) / 8, -2)}));
  return {summary, detail, blocks, resources};
}

const Workbook& General() {
  static const Workbook book = GeneralWorkbook();
  return book;
}
const Workbook& Budget() {
  static const Workbook book = BudgetWorkbook();
  return book;
}

std::string Column(int index) { return base::xlsx::ColumnName(index + 1); }
std::string CellName(int index, int row) { return base::xlsx::CellName(index + 1, row); }

// Ours: the calls the export writers make, cell by cell.
base::Result<std::string> WriteOurs(const Workbook& book) {
  auto w = workbooks::FixedValueWriter::New(book.front().name);
  if (!w) return base::Fail(w.error());
  for (std::size_t i = 1; i < book.size(); ++i)
    if (auto err = w->AddSheet(book[i].name)) return base::Fail(err);
  for (const Sheet& sheet : book) {
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      const int row = static_cast<int>(r + 1);
      for (const Cell& c : sheet.rows[r]) {
        const std::string cell = CellName(c.column, row);
        base::Error err = c.integer   ? w->SetInteger(sheet.name, cell, *c.integer)
                          : c.decimal ? w->SetDecimal(sheet.name, cell, *c.decimal)
                                      : w->SetText(sheet.name, cell, c.text);
        if (err) return base::Fail(err);
      }
    }
    const int last = std::max<int>(1, static_cast<int>(sheet.rows.size()));
    if (sheet.dimension) {
      if (auto err = w->SetDimension(sheet.name, "A1:" + CellName(sheet.columns - 1, last)))
        return base::Fail(err);
    }
    for (const Width& width : sheet.widths)
      if (auto err =
              w->SetColumnWidth(sheet.name, Column(width.first), Column(width.last), width.width))
        return base::Fail(err);
    if (auto err = w->SetPrintTitleRows(sheet.name, sheet.title_first, sheet.title_last))
      return base::Fail(err);
    if (auto err = w->SetWrappedRange(sheet.name, "A1", CellName(sheet.columns - 1, last)))
      return base::Fail(err);
    if (auto err = w->SetA4PrintOptions(sheet.name, {.Landscape = sheet.landscape}))
      return base::Fail(err);
  }
  return w->Bytes();
}

std::string PeerPath() {
  const std::string folder = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  return folder + "/varnestra-workbook-export-bench-" + std::to_string(getpid()) + ".xlsx";
}

// libxlsxwriter: the same cells, every one of them (blanks included) with the wrapped format,
// as ours carries the wrapped style on the whole used rectangle.
bool WritePeer(const Workbook& book, const std::string& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  if (wb == nullptr) return false;
  lxw_format* wrapped = workbook_add_format(wb);
  format_set_text_wrap(wrapped);
  format_set_align(wrapped, LXW_ALIGN_VERTICAL_TOP);
  for (const Sheet& sheet : book) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.name.c_str());
    if (ws == nullptr) return false;
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      const auto row = static_cast<lxw_row_t>(r);
      int next = 0;
      for (const Cell& c : sheet.rows[r]) {
        for (; next < c.column; ++next)
          worksheet_write_blank(ws, row, static_cast<lxw_col_t>(next), wrapped);
        const auto col = static_cast<lxw_col_t>(c.column);
        if (c.numeric) {
          worksheet_write_number(ws, row, col, c.number, wrapped);
        } else {
          worksheet_write_string(ws, row, col, c.text.c_str(), wrapped);
        }
        next = c.column + 1;
      }
      for (; next < sheet.columns; ++next)
        worksheet_write_blank(ws, row, static_cast<lxw_col_t>(next), wrapped);
    }
    for (const Width& width : sheet.widths)
      worksheet_set_column(ws, static_cast<lxw_col_t>(width.first),
                           static_cast<lxw_col_t>(width.last), width.width, nullptr);
    worksheet_repeat_rows(ws, static_cast<lxw_row_t>(sheet.title_first - 1),
                          static_cast<lxw_row_t>(sheet.title_last - 1));
    worksheet_set_paper(ws, 9);
    if (sheet.landscape) {
      worksheet_set_landscape(ws);
    } else {
      worksheet_set_portrait(ws);
    }
    worksheet_fit_to_pages(ws, 1, 0);
  }
  return workbook_close(wb) == LXW_NO_ERROR;
}

void RunOurs(benchmark::State& state, const Workbook& book) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = WriteOurs(book);
    if (!file) {
      state.SkipWithError(file.error().Message().c_str());
      return;
    }
    bytes = file->size();
    benchmark::DoNotOptimize(file);
  }
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024;
}

void RunPeer(benchmark::State& state, const Workbook& book) {
  const std::string path = PeerPath();
  for (auto _ : state) {
    if (!WritePeer(book, path)) {
      state.SkipWithError("libxlsxwriter failed");
      return;
    }
  }
  std::error_code ec;
  state.counters["file_KiB"] = static_cast<double>(std::filesystem::file_size(path, ec)) / 1024;
  std::filesystem::remove(path, ec);
}

void BM_GeneralOurs(benchmark::State& state) { RunOurs(state, General()); }
void BM_GeneralLibxlsxwriter(benchmark::State& state) { RunPeer(state, General()); }
void BM_BudgetOurs(benchmark::State& state) { RunOurs(state, Budget()); }
void BM_BudgetLibxlsxwriter(benchmark::State& state) { RunPeer(state, Budget()); }
BENCHMARK(BM_GeneralOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneralLibxlsxwriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BudgetOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BudgetLibxlsxwriter)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both workbooks are built before the clock starts.
  General();
  Budget();
  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  bench::RatioReporter::PrintAtMost("general workbook: ours / libxlsxwriter",
                                    reporter.Seconds("BM_GeneralOurs"),
                                    reporter.Seconds("BM_GeneralLibxlsxwriter"), 1.5);
  bench::RatioReporter::PrintAtMost("budget workbook: ours / libxlsxwriter",
                                    reporter.Seconds("BM_BudgetOurs"),
                                    reporter.Seconds("BM_BudgetLibxlsxwriter"), 1.5);
  return 0;
}
