/*
 * Checks the xlsx packages built by FixedValueWriter by looking at the bytes it returns. A test
 * makes a writer through NewWriter, fills it with setter calls and takes the package with BytesOf.
 * From there two paths lead on: ReadBack opens the package with the base::xlsx reader and yields
 * the cell values, while Part and its companions pick out the stored XML, where cell types, styles
 * and element order show. Setters return a base::Error that is true on failure, so ASSERT_FALSE
 * around a call means it must succeed and EXPECT_TRUE means it must be refused.
 */
#include "internal/workbooks/fixed_value_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/xlsx/workbook.h"
#include "base/xml/reader.h"
#include "base/zip/zip.h"

namespace workbooks {
namespace {

using base::decimal::Decimal;

// The default sheet name is the one most tests pass to the setters, so changing it means changing
// those calls too.
FixedValueWriter NewWriter(std::string_view sheet = "S") {
  auto w = FixedValueWriter::New(sheet);
  if (!w) ADD_FAILURE() << w.error().Message();
  return std::move(*w);
}

// A failure is recorded without ending the test; the caller then goes on with an empty string,
// which holds no package.
std::string BytesOf(FixedValueWriter& w) {
  auto bytes = w.Bytes();
  if (!bytes) ADD_FAILURE() << bytes.error().Message();
  return bytes.value_or("");
}

// One part of the package as stored.
std::string Part(const std::string& bytes, std::string_view name) {
  // Failures come back as short words instead of XML. The caller's search then finds nothing, and
  // where it prints the part, the message says why.
  auto archive = base::zip::Archive::Open(bytes);
  if (!archive) return "no archive";
  const std::int64_t index = archive->Find(name);
  if (index < 0) return "no part " + std::string(name);
  return archive->ReadEntry(static_cast<std::uint64_t>(index), SIZE_MAX).value_or("unreadable");
}

// The element of cell ref in a worksheet part: "<c r="A1" t="s"><v>0</v></c>" or "<c …/>".
std::string CellXml(const std::string& sheet_xml, const std::string& ref) {
  // The closing quote belongs to the key: without it a search for A1 would also stop at A10.
  const std::size_t at = sheet_xml.find("<c r=\"" + ref + "\"");
  if (at == std::string::npos) return "";
  // The first '>' ends the start tag. A '/' just before it marks a cell without content, such as
  // <c r="B1" s="1"/>, which has no </c> of its own; searching for one would run on into a later
  // cell.
  const std::size_t close = sheet_xml.find('>', at);
  if (sheet_xml[close - 1] == '/') return sheet_xml.substr(at, close + 1 - at);
  // The 4 is the length of "</c>", so the closing tag is part of the result.
  const std::size_t end = sheet_xml.find("</c>", at);
  return sheet_xml.substr(at, end + 4 - at);
}

// Every sheet's cells as read back by our reader: sheet name → cell name → value.
using Cells = std::map<std::string, std::map<std::string, std::string>>;
// A reading error is recorded and what was read so far is returned, so a caller using at() can
// still meet a missing sheet or cell.
Cells ReadBack(const std::string& bytes) {
  Cells out;
  auto wb = base::xlsx::Workbook::Open(bytes);
  if (!wb) {
    ADD_FAILURE() << wb.error().Message();
    return out;
  }
  for (std::size_t i = 0; i < wb->Sheets().size(); ++i) {
    // Indexing creates the sheet's entry before a row is read, so a sheet without cells still
    // appears, with an empty map. SheetsAreOneWhateverTheLetterCase relies on this for "Summary".
    auto& sheet = out[wb->Sheets()[i].name];
    base::Error err = wb->ReadRows(i, [&](base::xlsx::Row& row) {
      for (const base::xlsx::Cell& c : row.cells)
        sheet[base::xlsx::CellName(c.column, row.number)] = c.value;
      return base::Error();
    });
    if (err) ADD_FAILURE() << err.Message();
  }
  return out;
}

// Leading zeros and signs do not count. Trailing zeros count only when there is a decimal point:
// "1200" has 2 digits but "10.0" has 3, and "-0.0120" has 3 (1, 2, 0). The result is at least 1,
// even for zero, an empty text or a bare sign.
TEST(FixedValueWriterTest, SignificantDigitCount) {
  struct Case {
    std::string_view text;
    int want;
  };
  const Case kCases[] = {
      {"-0.0120", 3},
      {"1200", 2},
      {"0", 1},
      {"", 1},
      {"-", 1},
      {"+12", 2},
      {"+-12", 2},
      {"0.05", 1},
      {"12000", 2},
      {"10.0", 3},
      {"100.5", 4},
      {"000", 1},
      {"-0.000", 1},
      {"0.000001", 1},
      {"999999999999999", 15},
      {"1234567890123456", 16},
      {"0.1234567890123456", 16},
      {"-12345678901234.5", 15},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(significantDigitCount(c.text), c.want);
  }
}

// A value, what the file holds for it and whether it is a numeric cell rather than a text cell.
struct Written {
  // When the write fails, this holds the error message instead, which equals none of the expected
  // values.
  std::string value;
  bool numeric;
};

// Runs set on a fresh writer and reports on cell B2 of sheet "S" alone, so set must write to that
// cell.
Written WriteOne(const std::function<base::Error(FixedValueWriter&)>& set) {
  FixedValueWriter w = NewWriter();
  // A refusal becomes part of the result, so the caller's comparison prints its message.
  if (base::Error err = set(w)) return {"error: " + err.Message(), false};
  const std::string bytes = BytesOf(w);
  const std::string cell = CellXml(Part(bytes, "xl/worksheets/sheet1.xml"), "B2");
  // t="s" marks a shared string, whose <v> holds an index into the string table and not the text.
  // That is why the check for plain digits below is made for numeric cells only.
  const bool text = cell.find(" t=\"s\"") != std::string::npos;
  // A numeric cell holds the digits themselves in <v>.
  if (!text && cell.find("<v>" + ReadBack(bytes)["S"]["B2"] + "</v>") == std::string::npos)
    return {"numeric cell without its plain text: " + cell, true};
  return {ReadBack(bytes)["S"]["B2"], !text};
}

// A number stays numeric up to 15 significant digits, which a double can hold without loss; from
// 16 on it is written as text.
TEST(FixedValueWriterTest, IntegersByTheDigitRule) {
  struct Case {
    std::int64_t value;
    Written want;
  };
  // The count is of significant digits, not of length: 10^18 has 19 digits but only one
  // significant, so it is numeric, while 1234567890123456 has 16 and becomes text. The smallest
  // int64 is here also because its absolute value does not fit in an int64.
  const Case kCases[] = {
      {999999999999999, {"999999999999999", true}},
      {-999999999999999, {"-999999999999999", true}},
      {1234567890123456, {"1234567890123456", false}},
      {1'000'000'000'000'000'000, {"1000000000000000000", true}},
      {std::numeric_limits<std::int64_t>::min(), {"-9223372036854775808", false}},
      {std::numeric_limits<std::int64_t>::max(), {"9223372036854775807", false}},
      {0, {"0", true}},
      {-7, {"-7", true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const Written got =
        WriteOne([&](FixedValueWriter& w) { return w.SetInteger("S", "B2", c.value); });
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.numeric, c.want.numeric);
  }
}

TEST(FixedValueWriterTest, DecimalsByTheDigitRule) {
  struct Case {
    Decimal value;
    Written want;
  };
  // A text that does not parse is recorded as a failure and stands in the table as zero, so the
  // table can still be built.
  auto parsed = [](std::string_view text) {
    auto d = base::decimal::Parse(text);
    if (!d) ADD_FAILURE() << text;
    return d.value_or(Decimal());
  };
  // Decimal takes a coefficient and a power of ten: Decimal(12, 3) is 12 × 10^3, or 12000. The
  // extreme exponents show that few digits are not enough to be numeric: 1e300 lies within a
  // double's range, but 1e400 is above its largest value and -1e-400 is nearer to zero than its
  // smallest.
  const Case kCases[] = {
      {Decimal(), {"0", true}},
      {parsed("0.000"), {"0", true}},
      {parsed("0.000001"), {"0.000001", true}},
      {parsed("100.5"), {"100.5", true}},
      {parsed("1234567890.123456"), {"1234567890.123456", false}},
      {parsed("0.1234567890123456"), {"0.1234567890123456", false}},
      {parsed("-12345678901234.5"), {"-12345678901234.5", true}},
      {parsed("12.3400"), {"12.34", true}},
      {parsed("5.000"), {"5", true}},
      {parsed("0.05"), {"0.05", true}},
      {Decimal(12, 3), {"12000", true}},
      // Exactly these digits, not the double nearest to them.
      {parsed("68844205.96"), {"68844205.96", true}},
      {parsed("-0.1"), {"-0.1", true}},
      // Beyond what a spreadsheet's doubles can show, the digits stay as text.
      {parsed("1e400"), {"1" + std::string(400, '0'), false}},
      {parsed("-1e-400"), {"-0." + std::string(399, '0') + "1", false}},
      {parsed("1e300"), {"1" + std::string(300, '0'), true}},
  };
  for (const Case& c : kCases) {
    // Cut to 24 characters because some of the expected values are 400 digits long.
    SCOPED_TRACE(c.want.value.substr(0, 24));
    const Written got =
        WriteOne([&](FixedValueWriter& w) { return w.SetDecimal("S", "B2", c.value); });
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.numeric, c.want.numeric);
  }
}

// Text must survive both XML and the _xHHHH_ escapes of the xlsx format. A raw carriage return
// would be read as a line feed by an XML parser, and most control characters cannot stand in XML
// at all. A literal "_x0041_" must itself be protected, or a reader would turn it into "A".
TEST(FixedValueWriterTest, TextsComeBackAsWritten) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // as read back
  };
  // Some literals are split, as in "a\xFF" "b", because a hex escape takes every hex digit that
  // follows and would swallow the b. A byte that is not UTF-8 comes back as EF BF BD, which is
  // U+FFFD, the replacement character.
  const Case kCases[] = {
      {"markup", "a<b>&c\"d'e ]]>", "a<b>&c\"d'e ]]>"},
      {"looks like a number", "00123", "00123"},
      {"spaces at the ends", "  both  ", "  both  "},
      {"only a space", " ", " "},
      {"tab, line feed, carriage return", "a\tb\nc\r\nd\re", "a\tb\nc\r\nd\re"},
      {"control characters", std::string("\x01x\x1f\x0b", 4), std::string("\x01x\x1f\x0b", 4)},
      {"escape-like text", "_x0041_ and _x005F_ and _x12_", "_x0041_ and _x005F_ and _x12_"},
      {"lower-case escape-like text", "_x00e9_", "_x00e9_"},
      {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"CJK and beyond the BMP", "工程預算 \xF0\x9F\x98\x80", "工程預算 \xF0\x9F\x98\x80"},
      {"invalid UTF-8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // No text column of ours can hold U+0000.
      {"NUL", std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
  };
  FixedValueWriter w = NewWriter();
  // Case i goes to row i + 1, since rows are numbered from 1.
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    ASSERT_FALSE(w.SetText("S", "A" + std::to_string(i + 1), kCases[i].text));
  // The same text twice is one shared string read back twice.
  ASSERT_FALSE(w.SetText("S", "B1", kCases[0].text));
  // Not const, so that operator[] can give an empty string for a missing cell; the comparison then
  // fails with the case's name instead of throwing.
  Cells got = ReadBack(BytesOf(w));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(got["S"]["A" + std::to_string(i + 1)], kCases[i].want);
  }
  EXPECT_EQ(got["S"]["B1"], kCases[0].want);
}

// The calls jump between rows and columns on purpose. AA1 against B1 matters most: compared as
// text AA1 comes first, but column AA is the 27th and must be written after B.
TEST(FixedValueWriterTest, CellsInAnyOrderAndOverwritten) {
  FixedValueWriter w = NewWriter();
  ASSERT_FALSE(w.SetText("S", "C3", "last"));
  ASSERT_FALSE(w.SetInteger("S", "B2", 1));
  ASSERT_FALSE(w.SetText("S", "A2", "first of row 2"));
  ASSERT_FALSE(w.SetText("S", "AA1", "far right"));
  ASSERT_FALSE(w.SetText("S", "B1", "left"));
  ASSERT_FALSE(w.SetText("S", "B2", "overwritten"));
  // The third write to B2, after an integer and a text. The last one must win in value and in
  // kind; Decimal(25, -1) is 2.5.
  ASSERT_FALSE(w.SetDecimal("S", "B2", Decimal(25, -1)));
  const std::string bytes = BytesOf(w);
  // Our reader refuses rows or cells out of order, so reading at all shows the order.
  const Cells got = ReadBack(bytes);
  // This map is sorted by name as text, so it shows the values but says nothing of the order in
  // the file.
  EXPECT_EQ(got.at("S"), (std::map<std::string, std::string>{{"A2", "first of row 2"},
                                                             {"AA1", "far right"},
                                                             {"B1", "left"},
                                                             {"B2", "2.5"},
                                                             {"C3", "last"}}));
  const std::string sheet = Part(bytes, "xl/worksheets/sheet1.xml");
  // The exact element shows that no t="s" is left over from the text that B2 held before.
  EXPECT_EQ(CellXml(sheet, "B2"), "<c r=\"B2\"><v>2.5</v></c>");
  // The dimension is the box around the used cells. Its columns run from A (A2) to AA (AA1) and
  // its rows from 1 to 3, so it starts at A1 although that cell was never written.
  EXPECT_NE(sheet.find("<dimension ref=\"A1:AA3\"/>"), std::string::npos) << sheet;
}

// New and AddSheet must judge a name alike, so each case goes through both, and an accepted name
// must be read back unchanged.
TEST(FixedValueWriterTest, SheetNames) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The limit of 31 is counted in UTF-16 units, of which this emoji takes two. Fifteen of them and
  // an "a" make 31 and pass; sixteen make 32 and are refused, although that is only 16 characters.
  std::string sixteen_emoji, fifteen_emoji_and_a;
  for (int i = 0; i < 16; ++i) sixteen_emoji += emoji;
  for (int i = 0; i < 15; ++i) fifteen_emoji_and_a += emoji;
  fifteen_emoji_and_a += "a";
  const Case kCases[] = {
      {"Sheet1", true},
      {"O'Neil", true},
      {"R&D \"<x>\"", true},
      {"預算書", true},
      {std::string(31, 'x'), true},
      {std::string(32, 'x'), false},
      {fifteen_emoji_and_a, true},
      {sixteen_emoji, false},
      {" ", false},
      {"\t ", false},
      {"a:b", false},
      {"a\\b", false},
      {"a/b", false},
      {"a?b", false},
      {"a*b", false},
      {"a[b", false},
      {"a]b", false},
      {"'a", false},
      {"a'", false},
      {"a\x01", false},
      {"a\xFF", false},
      // XML cannot carry U+FFFE or U+FFFF, so no workbook could hold such a name.
      {"a\xEF\xBF\xBE", false},
      {"\xEF\xBF\xBF"
       "b",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto w = FixedValueWriter::New(c.name);
    EXPECT_EQ(w.has_value(), c.accepted);
    // The first sheet's name must differ from every name in the table. AddSheet accepts a name
    // that is already there without adding a sheet, and the count of two below would fail.
    FixedValueWriter other = NewWriter("First");
    EXPECT_EQ(other.AddSheet(c.name).ok(), c.accepted);
    if (!c.accepted) continue;
    ASSERT_TRUE(w.has_value());
    auto wb = base::xlsx::Workbook::Open(BytesOf(*w));
    ASSERT_TRUE(wb.has_value());
    ASSERT_EQ(wb->Sheets().size(), 1u);
    EXPECT_EQ(wb->Sheets()[0].name, c.name);
    auto both = base::xlsx::Workbook::Open(BytesOf(other));
    ASSERT_TRUE(both.has_value());
    ASSERT_EQ(both->Sheets().size(), 2u);
    EXPECT_EQ(both->Sheets()[1].name, c.name);
  }
  // Kept out of the table because the kind of error matters here, not only the refusal.
  auto empty = FixedValueWriter::New("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), ErrInitialSheetNameRequired));
}

// Sheet names match without regard to letter case, beyond ASCII too. Adding a name that exists in
// another case succeeds but adds nothing, and the first spelling stays.
TEST(FixedValueWriterTest, SheetsAreOneWhateverTheLetterCase) {
  FixedValueWriter w = NewWriter("Budget");
  ASSERT_FALSE(w.AddSheet("Детали"));
  ASSERT_FALSE(w.AddSheet("BUDGET"));
  ASSERT_FALSE(w.AddSheet("детали"));
  ASSERT_FALSE(w.AddSheet("Summary"));
  ASSERT_FALSE(w.SetText("budget", "A1", "into Budget"));
  ASSERT_FALSE(w.SetText("ДЕТАЛИ", "A1", "into Детали"));
  // Writing to an unknown sheet is an error and does not create the sheet, as the list of three
  // names below confirms.
  EXPECT_TRUE(w.SetText("Missing", "A1", "x"));
  const std::string bytes = BytesOf(w);
  auto wb = base::xlsx::Workbook::Open(bytes);
  ASSERT_TRUE(wb.has_value());
  std::vector<std::string> names;
  for (const auto& s : wb->Sheets()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Budget", "Детали", "Summary"}));
  const Cells got = ReadBack(bytes);
  EXPECT_EQ(got.at("Budget").at("A1"), "into Budget");
  EXPECT_EQ(got.at("Детали").at("A1"), "into Детали");
  EXPECT_TRUE(got.at("Summary").empty());
}

// The defined names of workbook.xml as "name@localSheetId=text;", after "sheets;" where the
// sheet list ends.
std::string DefinedNames(const std::string& workbook) {
  auto reader = base::xml::Reader::Open(workbook, {});
  if (!reader) return "unreadable";
  std::string out;
  bool in_name = false;
  for (;;) {
    // Next has three outcomes: an error for malformed XML, false at the end of the document, and
    // true when an event is ready.
    auto more = reader->Next();
    if (!more) return "malformed";
    if (!*more) return out;
    const std::string_view name = reader->local_name();
    if (reader->event() == base::xml::Event::kStart && name == "definedName") {
      // A missing attribute leaves its place empty, so a name without localSheetId would show as
      // "name@=" and differ from what is expected.
      out += std::string(base::xml::FindAttribute(*reader, "name").value_or("")) + "@" +
             std::string(base::xml::FindAttribute(*reader, "localSheetId").value_or("")) + "=";
      // Text is collected only between the start and end of a definedName; other text in the part
      // is passed over.
      in_name = true;
    } else if (reader->event() == base::xml::Event::kText && in_name) {
      out += reader->text();
    } else if (reader->event() == base::xml::Event::kEnd && name == "definedName") {
      out += ";";
      in_name = false;
    } else if (reader->event() == base::xml::Event::kEnd && name == "sheets") {
      out += "sheets;";
    }
  }
}

// A sheet takes its title rows once. In the expected text localSheetId is the sheet's position
// from 0, so O'Neil is 1 behind Cover, and the apostrophe in its name is doubled inside the
// quotes.
TEST(FixedValueWriterTest, PrintTitleRows) {
  FixedValueWriter w = NewWriter("Cover");
  ASSERT_FALSE(w.AddSheet("O'Neil"));
  ASSERT_FALSE(w.AddSheet("Plain"));
  struct Case {
    std::string sheet;
    std::int64_t first, last;
    bool accepted;
  };
  // The order of the cases matters, because they share one writer. The refused calls for O'Neil
  // come first and must not use up its one setting; after 3:4 is accepted, the same rows again and
  // "o'neil" in lower case are both refused. Row 1048577 is one past the last row of a sheet.
  const Case kCases[] = {
      {"O'Neil", 0, 1, false},       {"O'Neil", 3, 2, false},  {"O'Neil", -1, 5, false},
      {"O'Neil", 1, 1048577, false}, {"Missing", 1, 2, false}, {"Plain", 5, 5, true},
      {"O'Neil", 3, 4, true},        {"O'Neil", 3, 4, false},  {"o'neil", 1, 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sheet + " " + std::to_string(c.first) + ":" + std::to_string(c.last));
    base::Error err = w.SetPrintTitleRows(c.sheet, c.first, c.last);
    EXPECT_EQ(err.ok(), c.accepted) << err.Message();
    // The specific error is required only for a first row below 1 or a reversed range; the other
    // refusals need only fail.
    if (c.first < 1 || c.last < c.first) {
      EXPECT_TRUE(base::Is(err, ErrInvalidPrintTitleRows));
    }
  }
  // In sheet order whatever the order of the calls, and after the sheets as the schema orders.
  EXPECT_EQ(DefinedNames(Part(BytesOf(w), "xl/workbook.xml")),
            "sheets;_xlnm.Print_Titles@1='O''Neil'!$3:$4;_xlnm.Print_Titles@2='Plain'!$5:$5;");
}

// Paper size 9 is A4, and a fit height of 0 means as many pages as the rows need. Both sheets with
// options also get fitToPage, without which a spreadsheet ignores the fit counts.
TEST(FixedValueWriterTest, A4PageSetup) {
  FixedValueWriter w = NewWriter("Portrait");
  ASSERT_FALSE(w.AddSheet("Landscape"));
  ASSERT_FALSE(w.AddSheet("Untouched"));
  ASSERT_FALSE(
      w.SetA4PrintOptions("Portrait", {.Landscape = false, .FitToWidth = 1, .FitToHeight = 0}));
  ASSERT_FALSE(
      w.SetA4PrintOptions("Landscape", {.Landscape = true, .FitToWidth = 2, .FitToHeight = 3}));
  EXPECT_TRUE(w.SetA4PrintOptions("Untouched", {.FitToWidth = -1}));
  // 2^32 is one more than an unsigned 32-bit number can hold, the type the file format gives these
  // counts.
  EXPECT_TRUE(w.SetA4PrintOptions("Untouched", {.FitToHeight = std::int64_t{1} << 32}));
  EXPECT_TRUE(w.SetA4PrintOptions("Missing", {}));
  const std::string bytes = BytesOf(w);
  struct Case {
    std::string part;
    std::vector<std::string> want;  // in this order
    bool page_setup;
  };
  const Case kCases[] = {
      {"xl/worksheets/sheet1.xml",
       {"<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>",
        "<pageSetup paperSize=\"9\" orientation=\"portrait\" fitToWidth=\"1\" fitToHeight=\"0\"/>"},
       true},
      {"xl/worksheets/sheet2.xml",
       {"<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>",
        "<pageSetup paperSize=\"9\" orientation=\"landscape\" fitToWidth=\"2\" "
        "fitToHeight=\"3\"/>"},
       true},
      {"xl/worksheets/sheet3.xml", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.part);
    const std::string sheet = Part(bytes, c.part);
    std::size_t at = 0;
    for (const std::string& piece : c.want) {
      // Searching on from the last match makes the order of the pieces part of the check.
      at = sheet.find(piece, at);
      EXPECT_NE(at, std::string::npos) << piece << " in " << sheet;
    }
    // The search minds letter case: "pageSetup" does not match the "pageSetUpPr" element. On the
    // third sheet it shows that the two refused calls left nothing behind.
    EXPECT_EQ(sheet.find("pageSetup") != std::string::npos, c.page_setup) << sheet;
  }
}

// A worksheet's children must stand in the order the schema gives, whatever the order of the
// calls, or a spreadsheet may reject the file. One sheet therefore gets every kind of layout, some
// of it with the corners reversed.
TEST(FixedValueWriterTest, LayoutReachesTheFileInSchemaOrder) {
  FixedValueWriter w = NewWriter();
  ASSERT_FALSE(w.SetText("S", "A1", "title"));
  ASSERT_FALSE(w.SetText("S", "C2", "c2"));
  ASSERT_FALSE(w.SetWrappedRange("S", "C2", "A1"));
  // Written after the range: the cell keeps the range's style.
  ASSERT_FALSE(w.SetInteger("S", "B2", 7));
  ASSERT_FALSE(w.SetText("S", "D1", "outside"));
  ASSERT_FALSE(w.Merge("S", "A1", "C1"));
  // The corners are given backwards and must come out as D4:E5.
  ASSERT_FALSE(w.Merge("S", "E5", "D4"));
  ASSERT_FALSE(w.Merge("S", "F9", "F9"));  // one cell: nothing to merge
  EXPECT_TRUE(w.Merge("S", "B1", "B3"));   // overlaps A1:C1
  EXPECT_TRUE(w.Merge("S", "E1", "E4"));   // overlaps D4:E5
  // Reversed again: B to D take 12.5. The next call changes C alone, so the file needs separate
  // entries for columns 2, 3 and 4.
  ASSERT_FALSE(w.SetColumnWidth("S", "D", "B", 12.5));
  ASSERT_FALSE(w.SetColumnWidth("S", "C", "C", 20));
  ASSERT_FALSE(w.SetColumnWidth("S", "AA", "AA", 8));
  // A dimension set by hand replaces the computed box, even where it reaches beyond the used
  // cells.
  ASSERT_FALSE(w.SetDimension("S", "A1:I7"));
  ASSERT_FALSE(w.SetPrintTitleRows("S", 1, 2));
  ASSERT_FALSE(w.SetA4PrintOptions("S", {}));
  const std::string bytes = BytesOf(w);
  const std::string sheet = Part(bytes, "xl/worksheets/sheet1.xml");
  // Cells of the wrapped range that hold no value (B1, C1 and A2) are still written, since they
  // carry style 1. D1 lies outside the range and has no s attribute.
  const std::vector<std::string> kInOrder = {
      "<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>",
      "<dimension ref=\"A1:I7\"/>",
      "<sheetViews>",
      "<cols><col min=\"2\" max=\"2\" width=\"12.5\" customWidth=\"1\"/>"
      "<col min=\"3\" max=\"3\" width=\"20\" customWidth=\"1\"/>"
      "<col min=\"4\" max=\"4\" width=\"12.5\" customWidth=\"1\"/>"
      "<col min=\"27\" max=\"27\" width=\"8\" customWidth=\"1\"/></cols>",
      "<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"/>"
      "<c r=\"C1\" s=\"1\"/><c r=\"D1\" t=\"s\"><v>",
      "<row r=\"2\"><c r=\"A2\" s=\"1\"/><c r=\"B2\" s=\"1\"><v>7</v></c>"
      "<c r=\"C2\" s=\"1\" t=\"s\"><v>",
      "</sheetData><mergeCells count=\"2\"><mergeCell ref=\"A1:C1\"/><mergeCell ref=\"D4:E5\"/>"
      "</mergeCells>",
      "<pageSetup ",
      "</worksheet>",
  };
  std::size_t at = 0;
  for (const std::string& piece : kInOrder) {
    SCOPED_TRACE(piece);
    at = sheet.find(piece, at);
    ASSERT_NE(at, std::string::npos) << sheet;
  }
  // Row 3 has neither a value nor a styled cell, so it must not be written at all.
  EXPECT_EQ(sheet.find("<row r=\"3\""), std::string::npos) << sheet;
  const std::string styles = Part(bytes, "xl/styles.xml");
  // Two formats: the default one at index 0 and the wrapped one at index 1, which the cells name
  // with s="1".
  EXPECT_NE(styles.find("<cellXfs count=\"2\">"), std::string::npos) << styles;
  EXPECT_NE(styles.find("applyAlignment=\"1\"><alignment vertical=\"top\" wrapText=\"1\"/></xf>"),
            std::string::npos)
      << styles;
  // The styled but empty cells must not come back as values.
  EXPECT_EQ(ReadBack(bytes).at("S"),
            (std::map<std::string, std::string>{
                {"A1", "title"}, {"B2", "7"}, {"C2", "c2"}, {"D1", "outside"}}));
}

// Heights are whole lines of 15: fifteen CJK characters at seven to a line need three lines, so
// 45, and forty digits at fifteen to a line also need three. Each line feed starts a new line even
// with nothing after it, so "\n\n" counts as three.
TEST(FixedValueWriterTest, WrappedTextHeight) {
  // In a column 16 wide, 105 pixels hold text: seven CJK characters of 15 pixels, or fifteen
  // digits of 7.
  const std::string kFifteenCjk = "一二三四五六七八九十一二三四五";
  struct Case {
    std::string name;
    std::string text;
    double column_width;
    double want;
  };
  const Case kCases[] = {
      {"empty", "", 16, 15},
      {"short codes", "C-1 m3", 16, 15},
      {"ASCII that fits", "Supply and install", 16, 15},
      {"ASCII words", "Supply and install 110V socket circuits including conduit, wiring", 16, 60},
      {"a word wider than the column breaks inside", std::string(40, '7'), 16, 45},
      {"seven CJK characters fill a line", "一二三四五六七", 16, 15},
      {"the fifteenth CJK character takes a third line", kFifteenCjk, 16, 45},
      {"CJK in a wider column", kFifteenCjk + kFifteenCjk + "一", 36, 30},
      {"mixed that fits", "110V 插座迴路", 16, 15},
      {"mixed that wraps", "110V 插座迴路 (含配", 16, 30},
      {"a line feed", "甲\n乙", 16, 30},
      {"a trailing line feed", "甲\n", 16, 30},
      {"line feeds alone", "\n\n", 16, 45},
      {"a line feed before wrapped text", "甲\n" + kFifteenCjk, 16, 60},
      {"no taller than Excel's tallest row", std::string(2000, 'x'), 16, 409},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrappedTextHeight(c.text, c.column_width), c.want);
  }
}

// The <row> start tag of row r of a worksheet part.
std::string RowTag(const std::string& sheet_xml, int r) {
  // As in CellXml, the closing quote keeps row 1 from matching row 10.
  const std::size_t at = sheet_xml.find("<row r=\"" + std::to_string(r) + "\"");
  if (at == std::string::npos) return "no row " + std::to_string(r);
  return sheet_xml.substr(at, sheet_xml.find('>', at) + 1 - at);
}

// Row 2 takes the height of its tallest cell: B2 needs three lines, 45, whatever A2 holds. Row 5
// has 32.86 of width for the fifteen characters of A5, which makes two lines, 30; the thirty
// characters in the covered B5 must not count. Rows that need one line get no height attribute.
TEST(FixedValueWriterTest, RowsOfWrappedTextTakeTheHeightOfTheirLines) {
  const std::string kFifteenCjk = "一二三四五六七八九十一二三四五";
  FixedValueWriter w = NewWriter();
  ASSERT_FALSE(w.SetColumnWidth("S", "B", "B", 16));
  ASSERT_FALSE(w.SetText("S", "B1", "短"));
  ASSERT_FALSE(w.SetText("S", "B2", kFifteenCjk));
  ASSERT_FALSE(w.SetText("S", "A2", "甲"));
  // Outside the wrapped range the text runs on in one line.
  ASSERT_FALSE(w.SetText("S", "E3", kFifteenCjk));
  ASSERT_FALSE(w.SetInteger("S", "B4", 1234567));
  // The merge's text spreads over A to C (8.43 + 16 + 8.43 wide); the cell it covers shows nothing.
  ASSERT_FALSE(w.SetText("S", "A5", kFifteenCjk));
  ASSERT_FALSE(w.SetText("S", "B5", kFifteenCjk + kFifteenCjk));
  ASSERT_FALSE(w.Merge("S", "A5", "C5"));
  // A merge over two rows shares their heights: they stay as they are.
  ASSERT_FALSE(w.SetText("S", "B6", kFifteenCjk));
  ASSERT_FALSE(w.Merge("S", "B6", "B7"));
  // Set after the texts, the width and the merges, so what the sheet already holds must count
  // towards the heights. Its styled cells reach from A to D in each of the seven rows.
  ASSERT_FALSE(w.SetWrappedRange("S", "A1", "D7"));
  const std::string sheet = Part(BytesOf(w), "xl/worksheets/sheet1.xml");
  struct Case {
    int row;
    std::string want;
  };
  const Case kCases[] = {
      {1, "<row r=\"1\">"}, {2, "<row r=\"2\" ht=\"45\" customHeight=\"1\">"}, {3, "<row r=\"3\">"},
      {4, "<row r=\"4\">"}, {5, "<row r=\"5\" ht=\"30\" customHeight=\"1\">"}, {6, "<row r=\"6\">"},
      {7, "<row r=\"7\">"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(RowTag(sheet, c.row), c.want);
  }
}

// The box takes the smallest and largest row and column separately: D5, B2 and C9 give B2:D9,
// though D9 is not written. One cell gives a single reference, and an empty sheet gives A1. With
// no wrapped range, only the default format is stored.
TEST(FixedValueWriterTest, DimensionAndStylesByDefault) {
  struct Case {
    std::vector<std::string> cells;
    std::string want;
  };
  const Case kCases[] = {
      {{}, "<dimension ref=\"A1\"/>"},
      {{"C3"}, "<dimension ref=\"C3\"/>"},
      {{"D5", "B2", "C9"}, "<dimension ref=\"B2:D9\"/>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    FixedValueWriter w = NewWriter();
    for (const std::string& cell : c.cells) ASSERT_FALSE(w.SetInteger("S", cell, 1));
    const std::string bytes = BytesOf(w);
    EXPECT_NE(Part(bytes, "xl/worksheets/sheet1.xml").find(c.want), std::string::npos);
    EXPECT_NE(Part(bytes, "xl/styles.xml").find("<cellXfs count=\"1\">"), std::string::npos);
  }
}

// Every refused call must leave the package byte for byte the same. That comparison works only
// because taking the bytes twice gives equal results, as BytesMayBeTakenAgain checks.
TEST(FixedValueWriterTest, RefusalsChangeNothing) {
  FixedValueWriter w = NewWriter();
  ASSERT_FALSE(w.SetText("S", "A1", "kept"));
  // The case "merge overlapping" needs this merge: B1:C3 meets it at B2.
  ASSERT_FALSE(w.Merge("S", "A2", "B2"));
  const std::string before = BytesOf(w);
  struct Case {
    std::string name;
    std::function<base::Error()> call;
  };
  // A comparison with NaN is false, so a plain test for below 0 or above 255 would let it through.
  const double nan = std::nan("");
  // XFD is the last column, so XFE is one too far. The whole grid is refused although both its
  // corners are valid; it would style 16384 × 1048576 cells, more than 17 billion.
  const Case kCases[] = {
      {"lower-case cell", [&] { return w.SetText("S", "a1", "x"); }},
      {"row 0", [&] { return w.SetInteger("S", "A0", 1); }},
      {"past the last column", [&] { return w.SetDecimal("S", "XFE1", Decimal(1, 0)); }},
      {"past the last row", [&] { return w.SetText("S", "A1048577", "x"); }},
      {"absolute reference", [&] { return w.SetText("S", "$A$1", "x"); }},
      {"empty reference", [&] { return w.SetText("S", "", "x"); }},
      {"unknown sheet", [&] { return w.SetText("T", "A1", "x"); }},
      {"width of a cell name", [&] { return w.SetColumnWidth("S", "A1", "B", 5); }},
      {"width past the last column", [&] { return w.SetColumnWidth("S", "A", "XFE", 5); }},
      {"width of no column", [&] { return w.SetColumnWidth("S", "", "B", 5); }},
      {"negative width", [&] { return w.SetColumnWidth("S", "A", "B", -1); }},
      {"width over 255", [&] { return w.SetColumnWidth("S", "A", "B", 255.5); }},
      {"width not a number", [&] { return w.SetColumnWidth("S", "A", "B", nan); }},
      {"merge of a bad cell", [&] { return w.Merge("S", "A1", "B0"); }},
      {"merge overlapping", [&] { return w.Merge("S", "B1", "C3"); }},
      {"dimension without its end", [&] { return w.SetDimension("S", "A1:"); }},
      {"dimension of columns", [&] { return w.SetDimension("S", "A:B"); }},
      {"wrapped range of a bad cell", [&] { return w.SetWrappedRange("S", "A1", "1"); }},
      {"wrapped range of the whole grid",
       [&] { return w.SetWrappedRange("S", "A1", "XFD1048576"); }},
      {"print titles of an unknown sheet", [&] { return w.SetPrintTitleRows("T", 1, 1); }},
      {"invalid print title rows", [&] { return w.SetPrintTitleRows("S", 2, 1); }},
      {"A4 of an unknown sheet", [&] { return w.SetA4PrintOptions("T", {}); }},
      {"sheet name refused", [&] { return w.AddSheet("a/b"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(BytesOf(w), before);
  }
}

// Taking the bytes does not finish the writer: it can be asked again, written to further and moved
// from with its content intact. A package taken earlier keeps the one cell it had.
TEST(FixedValueWriterTest, BytesMayBeTakenAgain) {
  FixedValueWriter w = NewWriter();
  ASSERT_FALSE(w.SetText("S", "A1", "one"));
  const std::string first = BytesOf(w);
  EXPECT_EQ(BytesOf(w), first);
  ASSERT_FALSE(w.SetText("S", "A2", "two"));
  EXPECT_EQ(ReadBack(first).at("S").size(), 1u);
  EXPECT_EQ(ReadBack(BytesOf(w)).at("S").size(), 2u);
  FixedValueWriter moved = std::move(w);
  EXPECT_EQ(ReadBack(BytesOf(moved)).at("S").size(), 2u);
}

}  // namespace
}  // namespace workbooks
