/*
 * Checks the workbook reader against small packages built in memory: cell names in both
 * directions, sparse rows with raw values, escapes in texts and the sheet list. OneSheet wraps a
 * fragment of sheet data in a package, and Rows flattens what ReadRows hands out into one string,
 * so a table case is just an input and the string it must give. A fault in the sheet data shows up
 * as the string "error".
 */
#include <gtest/gtest.h>

#include <string>

#include "base/xlsx/workbook.h"
#include "base/xlsx/xlsxtest.h"

namespace base::xlsx {
namespace {

TEST(XlsxTest, CellNames) {
  struct Name {
    int column, row;
    std::string name;
  };
  // The names sit where the letter count changes or the grid ends: Z is 26 and AA is 27, IV is 9 ×
  // 26 + 22 = 256, and XFD is 24 × 676 + 6 × 26 + 4 = 16384, the last column. Each goes through
  // both functions, so they must be inverses here.
  for (const Name& c : {Name{1, 1, "A1"}, Name{26, 9, "Z9"}, Name{27, 10, "AA10"},
                        Name{256, 3, "IV3"}, Name{16384, 1048576, "XFD1048576"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CellName(c.column, c.row), c.name);
    auto p = ParseCellName(c.name);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->column, c.column);
    EXPECT_EQ(p->row, c.row);
  }
  EXPECT_EQ(CellName(16385, 1), "");
  EXPECT_EQ(CellName(1, 0), "");
  // XFE is column 16385 and 1048577 is one row too many. The others break the form: a part
  // missing, lower case, row 0, a leading zero, "$" signs, a trailing space.
  for (const char* bad : {"", "A", "1", "a1", "A0", "A01", "XFE1", "A1048577", "$A$1", "A1 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCellName(bad).has_value());
  }
}

std::string OneSheet(const std::string& sheet_data) {
  xlsxtest::TestPackage p;
  xlsxtest::TestSheet sheet;
  sheet.name = "S";
  sheet.raw_xml = "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>";
  p.sheets.push_back(sheet);
  // Two entries, so the valid indexes are 0 and 1. The second joins its runs "o" and "ne" into
  // "one", and its phonetic run "x" must not appear in the text.
  p.replace["xl/sharedStrings.xml"] =
      "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r><rPh><t>x</t></rPh></si></sst>";
  return xlsxtest::Build(p);
}

// The rows of the one sheet as "row:col=value[f];…", or "error".
std::string Rows(const std::string& bytes) {
  auto wb = Workbook::Open(bytes);
  if (!wb) return "open error";
  std::string out;
  Error err = wb->ReadRows(0, [&](Row& row) {
    out += std::to_string(row.number) + ":";
    for (const Cell& c : row.cells)
      out += std::to_string(c.column) + "=" + c.value + (c.formula ? "f" : "") + ",";
    out += ";";
    return Error();
  });
  // Rows visited before a failure are dropped from the result, so an "error" case proves that the
  // walk failed, not how far it came.
  return err ? "error" : out;
}

TEST(XlsxTest, RowsComeSparseWithRawValues) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  // Cells without a position count on from the one before: the unnumbered rows become 1 and 2, and
  // the two bare cells columns 1 and 2. Index 2 fails because the table has two entries. The row
  // numbered 1 after row 2 fails although it is empty, so order is checked on rows that would not
  // be visited too.
  const Case kCases[] = {
      {"types",
       R"(<row r="2"><c r="A2" t="s"><v>1</v></c><c r="C2"><v>1.50</v></c><c r="D2" t="inlineStr"><is><t> x </t></is></c><c r="E2" t="b"><v>1</v></c></row>)",
       "2:1=one,3=1.50,4= x ,5=1,;"},
      {"empty cells and rows left out",
       R"(<row r="1"><c r="A1" s="3"/></row><row r="3"><c r="IV3" t="s"><v>0</v></c></row>)",
       "3:256=zero,;"},
      {"formula with no result counts",
       R"(<row r="1"><c r="B1"><f>1+1</f></c><c r="C1"><f t="shared" si="0"/><v>2</v></c></row>)",
       "1:2=f,3=2f,;"},
      {"positions implied",
       R"(<row><c><v>1</v></c><c><v>2</v></c></row><row><c r="B2"><v>3</v></c></row>)",
       "1:1=1,2=2,;2:2=3,;"},
      {"shared index at the count", R"(<row r="1"><c r="A1" t="s"><v>2</v></c></row>)", "error"},
      {"shared index negative", R"(<row r="1"><c r="A1" t="s"><v>-1</v></c></row>)", "error"},
      {"shared index behind an element", R"(<row r="1"><c r="A1" t="s"><v><x/>-1</v></c></row>)",
       "error"},
      {"shared index not a number", R"(<row r="1"><c r="A1" t="s"><v>1e0</v></c></row>)", "error"},
      {"rows out of order", R"(<row r="2"><c r="A2"><v>1</v></c></row><row r="1"/>)", "error"},
      {"cells out of order", R"(<row r="1"><c r="B1"><v>1</v></c><c r="A1"><v>1</v></c></row>)",
       "error"},
      {"cell of another row", R"(<row r="1"><c r="A2"><v>1</v></c></row>)", "error"},
      {"beyond the grid", R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)", "error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rows(OneSheet(c.data)), c.want);
  }
}

// Texts carry the characters XML cannot as "_xHHHH_" (a UTF-16 code unit), in shared and inline
// strings alike.
TEST(XlsxTest, TextsDecodeCodeUnitEscapes) {
  struct Case {
    const char* name;
    std::string stored;
    std::string want;
  };
  // Decoding is a single pass: "_x005F_" gives "_", and the "x0041_" after it stays as it is
  // instead of becoming "A". D83D and DE00 combine into the one code point U+1F600, while a lone
  // surrogate and NUL each become U+FFFD. The literal after \x01 is split because a following "b"
  // would be read as another hex digit.
  const Case kCases[] = {
      {"control character", "a_x0001_b",
       "a\x01"
       "b"},
      {"lower-case digits", "_x00e9_", "\xC3\xA9"},
      {"escaped underscore", "_x005F_x0041_", "_x0041_"},
      {"surrogate pair", "_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
      {"lone surrogate", "_xD83D_x",
       "\xEF\xBF\xBD"
       "x"},
      {"NUL", "a_x0000_", "a\xEF\xBF\xBD"},
      {"not escapes", "_x12_ _X0041_ _x00411 _x004G_ _x", "_x12_ _X0041_ _x00411 _x004G_ _x"},
      {"escape at the end of runs", "ab_x000D_", "ab\r"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    xlsxtest::TestPackage p;
    xlsxtest::TestSheet sheet;
    sheet.name = "S";
    // The stored text goes in without XML escaping, so a new case must not contain markup
    // characters.
    sheet.raw_xml =
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" "
        "t=\"inlineStr\"><is><t>" +
        c.stored + "</t></is></c></row></sheetData></worksheet>";
    p.sheets.push_back(sheet);
    p.replace["xl/sharedStrings.xml"] = "<sst><si><r><t>" + c.stored + "</t></r></si></sst>";
    EXPECT_EQ(Rows(xlsxtest::Build(p)), "1:1=" + c.want + ",2=" + c.want + ",;");
  }
}

TEST(XlsxTest, ListsSheetsWithTheirVisibility) {
  xlsxtest::TestPackage p;
  for (const auto& [name, state] : std::vector<std::pair<std::string, std::string>>{
           {"a", ""}, {"b", "hidden"}, {"c & d", "veryHidden"}, {"e", "visible"}}) {
    xlsxtest::TestSheet sheet;
    sheet.name = name;
    sheet.state = state;
    p.sheets.push_back(sheet);
  }
  auto wb = Workbook::Open(xlsxtest::Build(p));
  ASSERT_TRUE(wb.has_value()) << wb.error().Message();
  ASSERT_EQ(wb->Sheets().size(), 4u);
  std::string got;
  // "+" marks a visible sheet and "-" a hidden one, followed by the part name. An absent state
  // counts as visible, just as "visible" does.
  for (const SheetInfo& s : wb->Sheets()) got += s.name + (s.visible ? "+" : "-") + s.part + ";";
  EXPECT_EQ(got,
            "a+xl/worksheets/sheet1.xml;b-xl/worksheets/sheet2.xml;c & d-xl/worksheets/"
            "sheet3.xml;e+xl/worksheets/sheet4.xml;");
  // The sheet name refers to an entity declared in the document type, and opening must fail
  // instead of expanding it.
  p.replace["xl/workbook.xml"] =
      "<!DOCTYPE workbook [<!ENTITY n \"a\">]><workbook><sheets><sheet "
      "name=\"&n;\"/></sheets></workbook>";
  EXPECT_FALSE(Workbook::Open(xlsxtest::Build(p)).has_value());
  // With the replacement cleared, the absent workbook part is the one fault left in the package.
  p.replace.clear();
  p.drop.insert("xl/workbook.xml");
  EXPECT_FALSE(Workbook::Open(xlsxtest::Build(p)).has_value());
}

}  // namespace
}  // namespace base::xlsx
