#include "internal/publicworks/workbook/inspect.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/xlsx/workbook.h"
#include "base/xlsx/xlsxtest.h"
#include "base/zip/ziptest.h"
#include "internal/publicworks/workbook/budgettest.h"
#include "internal/publicworks/workbook/package_check.h"

namespace publicworks::workbook {
namespace {

using base::xlsxtest::TestCell;
using base::xlsxtest::TestSheet;
using Sheets = std::vector<TestSheet>;

std::string With(const std::function<void(Sheets&)>& edit) {
  Sheets s = budgettest::Sheets();
  edit(s);
  return budgettest::Build(s);
}

TestSheet Extra(std::string name, std::string state) {
  TestSheet s;
  s.name = std::move(name);
  s.state = std::move(state);
  s.cells = budgettest::Row(1, {"x"});
  return s;
}

// A worksheet part of one cell per row in rows 1..rows, in column.
std::string TallSheet(int rows, int column, const std::string& extra_row = "") {
  std::string xml = "<worksheet><sheetData>";
  const std::string col = base::xlsx::ColumnName(column);
  for (int r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    xml += "<row r=\"" + n + "\"><c r=\"" + col + n + "\"><v>1</v></c></row>";
  }
  return xml + extra_row + "</sheetData></worksheet>";
}

std::string WideRow(int cells) {
  std::string xml = "<worksheet><sheetData><row r=\"1\">";
  for (int c = 1; c <= cells; ++c)
    xml += "<c r=\"" + base::xlsx::CellName(c, 1) + "\"><v>1</v></c>";
  return xml + "</row></sheetData></worksheet>";
}

std::string Raw(std::string_view sheet_data) {
  return "<worksheet><sheetData>" + std::string(sheet_data) + "</sheetData></worksheet>";
}

TestCell Formula(std::string ref, std::string formula, std::string cached = "") {
  TestCell c;
  c.ref = std::move(ref);
  c.formula = std::move(formula);
  c.value = std::move(cached);
  return c;
}

struct InspectCase {
  const char* name;
  std::function<std::string()> content;
  std::string message;  // the error's text; "" when the workbook is recognised
};

TEST(InspectTest, RecognisesTheContractUnderItsLimits) {
  const std::string kFormula = "WORKBOOK_FORMULA_UNSUPPORTED";
  const std::string kLimit = "WORKBOOK_SECURITY_LIMIT_EXCEEDED";
  const InspectCase kCases[] = {
      {"generated budget", [] { return With([](Sheets&) {}); }, ""},
      {"hidden fifth sheet in front",
       [] { return With([](Sheets& s) { s.insert(s.begin(), Extra("備忘", "hidden")); }); }, ""},
      {"very hidden sheet in the middle",
       [] { return With([](Sheets& s) { s.insert(s.begin() + 2, Extra("x", "veryHidden")); }); },
       ""},
      {"visible fifth sheet",
       [] { return With([](Sheets& s) { s.push_back(Extra("備忘", "")); }); },
       "WORKBOOK_UNEXPECTED_SHEET"},
      {"sheets out of order", [] { return With([](Sheets& s) { std::swap(s[1], s[2]); }); },
       "WORKBOOK_CONTRACT_UNRECOGNIZED"},
      {"required sheet hidden", [] { return With([](Sheets& s) { s[3].state = "hidden"; }); },
       "WORKBOOK_REQUIRED_SHEET_MISSING: required sheet \"預算資源統計表\" is missing"},
      {"detail and resource missing",
       [] {
         return With([](Sheets& s) {
           s.erase(s.begin() + 3);
           s.erase(s.begin() + 1);
         });
       },
       "WORKBOOK_REQUIRED_SHEET_MISSING: required sheet \"預算詳細表\" is missing"},
      {"100,000 rows", [] { return With([](Sheets& s) { s[3].raw_xml = TallSheet(100000, 1); }); },
       ""},
      {"100,001 rows", [] { return With([](Sheets& s) { s[3].raw_xml = TallSheet(100001, 1); }); },
       kLimit},
      {"row count before an earlier formula",
       [] {
         return With([](Sheets& s) {
           s[1].raw_xml =
               Raw("<row r=\"1\"><c r=\"A1\"><f>1</f></c></row>"
                   "<row r=\"100001\"><c r=\"A100001\"><v>1</v></c></row>");
         });
       },
       kLimit},
      {"empty rows past the cap count for nothing",
       [] {
         return With([](Sheets& s) {
           s[3].raw_xml = TallSheet(10, 1, "<row r=\"200000\"><c r=\"A200000\" s=\"1\"/></row>");
         });
       },
       ""},
      {"256 cells", [] { return With([](Sheets& s) { s[3].raw_xml = WideRow(256); }); }, ""},
      {"257 cells", [] { return With([](Sheets& s) { s[3].raw_xml = WideRow(257); }); }, kLimit},
      {"one cell in column IW",
       [] { return With([](Sheets& s) { s[0].raw_xml = TallSheet(1, 257); }); }, kLimit},
      {"cell of 1,048,576 bytes",
       [] { return With([](Sheets& s) { s[0].cells.back().value = std::string(1048576, 'x'); }); },
       ""},
      {"cell of 1,048,577 bytes",
       [] { return With([](Sheets& s) { s[0].cells.back().value = std::string(1048577, 'x'); }); },
       kLimit},
      {"formula with a result",
       [] {
         return With([](Sheets& s) { s[1].cells.push_back(Formula("Z99", "SUM(F2:F4)", "5")); });
       },
       kFormula},
      {"formula without a result far outside the table",
       [] { return With([](Sheets& s) { s[3].cells.push_back(Formula("IV9000", "1+1")); }); },
       kFormula},
      {"wide row before a formula on a later row",
       [] {
         return With([](Sheets& s) {
           s[2].raw_xml =
               Raw("<row r=\"1\"><c r=\"IW1\"><v>1</v></c></row><row r=\"2\"><c "
                   "r=\"A2\"><f>1</f></c></row>");
         });
       },
       kLimit},
      {"formula on a hidden sheet",
       [] {
         return With([](Sheets& s) {
           TestSheet hidden = Extra("calc", "hidden");
           hidden.cells = {Formula("A1", "1+1", "2")};
           s.push_back(hidden);
         });
       },
       ""},
      {"shared-string index at the count",
       [] {
         return With([](Sheets& s) {
           s[1].raw_xml = Raw("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>100000</v></c></row>");
         });
       },
       "WORKBOOK_CONTRACT_UNRECOGNIZED: xl/worksheets/sheet2.xml: shared string index out of "
       "range"},
      {"negative shared-string index behind an element",
       [] {
         return With([](Sheets& s) {
           s[1].raw_xml = Raw("<row r=\"1\"><c r=\"A1\" t=\"s\"><v><x/>-1</v></c></row>");
         });
       },
       "WORKBOOK_CONTRACT_UNRECOGNIZED: xl/worksheets/sheet2.xml: element inside a cell value"},
      {"negative shared-string index",
       [] {
         return With([](Sheets& s) {
           s[1].raw_xml = Raw("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>-1</v></c></row>");
         });
       },
       "INVALID_XLSX_OPC: xl/worksheets/sheet2.xml has negative shared string index"},
      {"worksheet holding more than it declares (a bomb)",
       [] {
         std::string b = With([](Sheets& s) { s[3].raw_xml = TallSheet(50000, 1); });
         base::ziptest::SetDeclaredSize(b, "xl/worksheets/sheet4.xml", 4096);
         return b;
       },
       "WORKBOOK_CONTRACT_UNRECOGNIZED: xl/worksheets/sheet4.xml: zip entry longer than declared"},
  };
  for (const InspectCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto preview = Inspect("budget.xlsx", c.content());
    if (c.message.empty()) {
      ASSERT_TRUE(preview.has_value()) << preview.error().Message();
      EXPECT_EQ(preview->contract_id, "PCCES_BUDGET_WORKBOOK_V1");
      continue;
    }
    ASSERT_FALSE(preview.has_value());
    EXPECT_EQ(preview.error().Message(), c.message);
  }
}

TEST(InspectTest, MoreThanAMillionNonEmptyCellsInAll) {
  // 250,001 cells on each sheet: the count is over the cap after the fourth.
  std::string sheet = "<worksheet><sheetData>";
  for (int r = 1; r <= 62501; ++r) {
    const std::string n = std::to_string(r);
    sheet += "<row r=\"" + n + "\">";
    for (const char* col : {"A", "B", "C", "D"})
      sheet += "<c r=\"" + std::string(col) + n + "\"><v>1</v></c>";
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  Sheets s = budgettest::Sheets();
  for (TestSheet& t : s) t.raw_xml = sheet;
  auto preview = Inspect("budget.xlsx", budgettest::Build(s));
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(CodeOf(preview.error()), "WORKBOOK_SECURITY_LIMIT_EXCEEDED");
  s[3].raw_xml = TallSheet(1, 1);
  EXPECT_TRUE(Inspect("budget.xlsx", budgettest::Build(s)).has_value());
}

TEST(InspectTest, PackageErrorsComeUnchanged) {
  auto preview = Inspect("budget.xls", budgettest::Build(budgettest::Sheets()));
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(PackageErrorCodeOf(preview.error()), "INVALID_XLSX_EXTENSION");
  EXPECT_EQ(CodeOf(preview.error()), "");
}

TEST(InspectTest, FileNameAndDigest) {
  const std::string bytes = budgettest::Build(budgettest::Sheets());
  struct Name {
    const char* given;
    const char* kept;
  };
  std::string digest;
  for (const Name& n :
       {Name{"budget.xlsx", "budget.xlsx"}, Name{" C:\\Users\\王\\預算.xlsx ", "預算.xlsx"},
        Name{"/tmp/a/budget.xlsx", "budget.xlsx"}}) {
    SCOPED_TRACE(n.given);
    auto preview = Inspect(n.given, bytes);
    ASSERT_TRUE(preview.has_value()) << preview.error().Message();
    EXPECT_EQ(preview->filename, n.kept);
    if (digest.empty()) digest = preview->sha256;
    EXPECT_EQ(preview->sha256, digest);
  }
  EXPECT_EQ(digest.size(), 64u);
}

TEST(InspectTest, MissingHeadersAreIssuesAndStopOnlyTheirSheet) {
  Sheets s = budgettest::Sheets();
  // "數量" nowhere on the detail sheet; "金額" with full-width parentheses on the summary.
  for (TestCell& c : s[1].cells)
    if (c.value == "數量") c.value = "數 量 X";
  for (TestCell& c : s[0].cells)
    if (c.value == "金額(元)") c.value = "金額（元）";
  for (TestCell& c : s[0].cells)
    if (c.value == "項 次") c.value = "項\u3000次";
  auto preview = Inspect("budget.xlsx", budgettest::Build(s));
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  ASSERT_EQ(preview->issues->size(), 2u);
  EXPECT_EQ((*preview->issues)[0].message, "缺少必要欄位「金額(元)」。");
  EXPECT_EQ((*preview->issues)[0].sheet, "預算總表");
  EXPECT_EQ((*preview->issues)[1].header, "數量");
  EXPECT_EQ((*preview->issues)[1].row, 0);
  EXPECT_FALSE(preview->summary_fields.has_value());
  EXPECT_FALSE(preview->detail_rows.has_value());
  EXPECT_TRUE(preview->analysis_blocks.has_value());
  EXPECT_TRUE(preview->resource_rows.has_value());
  EXPECT_EQ((*preview->sheets)[0].headers->at(5).name, "項 次");
}

// The stored JSON of the generated budget, kept beside this test and read against the rules by
// hand when it was written; a change of the stored format shows up here.
TEST(InspectTest, GeneratedBudgetGivesTheStoredPreview) {
  auto preview = Inspect("budget.xlsx", budgettest::Build(budgettest::Sheets()));
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  const std::string path = std::string(VARNESTRA_SOURCE_DIR) +
                           "/internal/publicworks/workbook/testdata/budget_preview.json";
  const std::string got = PreviewJson(*preview) + "\n";
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_TRUE(got == want.str()) << "the preview differs from " << path;
  if (const char* out = std::getenv("VARNESTRA_WRITE_GOLDEN"); out != nullptr && got != want.str())
    std::ofstream(out) << got;
  // Source rows stay out of the JSON: every non-empty row of the four sheets, ordinals 1 to n.
  ASSERT_EQ(preview->source_rows.size(), 9u + 7u + 13u + 4u);
  for (std::size_t i = 0; i < preview->source_rows.size(); ++i)
    EXPECT_EQ(preview->source_rows[i].ordinal, static_cast<std::int64_t>(i) + 1);
  EXPECT_EQ(preview->source_rows[9].sheet, "預算詳細表");
  EXPECT_EQ(preview->source_rows[9].row, 1);
}

constexpr char kRssChild[] = "VARNESTRA_INSPECT_RSS_CHILD";

// ~3 MB of sheet XML: 100,000 rows each holding only a cell in column IV. Read densely that is
// 25.6 million slots; read sparsely it costs what its 100,000 cells cost.
std::string FarRightWorkbook() {
  std::string sheet = "<worksheet><sheetData>";
  for (int r = 1; r <= 100000; ++r) {
    const std::string n = std::to_string(r);
    sheet += "<row r=\"" + n + "\"><c r=\"IV" + n + "\"><v>1</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  EXPECT_GT(sheet.size(), 3'000'000u);
  Sheets s = budgettest::Sheets();
  s[3].raw_xml = sheet;
  return budgettest::Build(s);
}

// Run in a fresh process (this binary again, filtered to this test), so that the peak resident
// size is the inspection's own and not that of the tests before it.
TEST(InspectTest, OneCellFarRightOnEveryRowIsReadSparsely) {
  if (std::getenv(kRssChild) != nullptr) {
    auto preview = Inspect("budget.xlsx", FarRightWorkbook());
    ASSERT_TRUE(preview.has_value()) << preview.error().Message();
    EXPECT_EQ((*preview->sheets)[3].columns, 256);
    EXPECT_EQ((*preview->sheets)[3].rows, 100000);
    // The process's own peak (VmHWM): a fork's resource usage would also count the parent's.
    std::ifstream status("/proc/self/status");
    long peak_kib = -1;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) peak_kib = std::stol(line.substr(6));
    ASSERT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 200 * 1024) << peak_kib << " KiB";
    return;
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv(kRssChild, "1", 1);
    // The sanitizer's quarantine keeps freed blocks (up to 256 MiB) to catch use after free;
    // they are no part of what the inspection holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=8";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    execl("/proc/self/exe", "inspect_test",
          "--gtest_filter=InspectTest.OneCellFarRightOnEveryRowIsReadSparsely", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the inspection in the child failed or went over 200 MiB";
}

}  // namespace
}  // namespace publicworks::workbook
