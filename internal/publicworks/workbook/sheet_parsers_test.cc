/*
 * Checks the sheet parsers on small handmade sheets, from cell texts through to previews and
 * issues. Rows turns lists of texts into source rows, a parser runs over them, and the outcome is
 * flattened into short strings that a case can state in one line. Codes does this for issues, so
 * their order is checked along with their codes and row numbers. The tables of cases cover the
 * summary, detail, resource and both analysis layouts, and a few direct checks look at cell names
 * and message texts.
 */
#include "internal/publicworks/workbook/sheet_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/xlsx/workbook.h"

namespace publicworks::workbook {
namespace {

// The position in texts sets the column, so an empty string is needed to skip one: {"", "甲"} puts
// a cell in column B alone.
struct TestRow {
  int row;
  std::vector<std::string> texts;  // from column A; empty texts are no cells
};

std::vector<SourceRow> Rows(std::string_view sheet, const std::vector<TestRow>& rows) {
  std::vector<SourceRow> out;
  for (const TestRow& r : rows) {
    SourceRow s;
    // Ordinals run from 1 in list order, independent of the sheet row numbers, which may have
    // gaps.
    s.ordinal = static_cast<std::int64_t>(out.size()) + 1;
    s.sheet = std::string(sheet);
    s.row = r.row;
    // Gives the row a cell list even if it stays empty; push_back below needs it.
    s.cells.emplace();
    for (std::size_t i = 0; i < r.texts.size(); ++i)
      if (!r.texts[i].empty())
        s.cells->push_back({base::xlsx::CellName(static_cast<int>(i) + 1, r.row), r.texts[i]});
    out.push_back(std::move(s));
  }
  return out;
}

// Issues as "CODE@row" joined by spaces.
std::string Codes(const std::vector<Issue>& issues) {
  // Issues keep the order in which the parser reported them, which need not be row order.
  std::string out;
  for (const Issue& i : issues) {
    if (!out.empty()) out += ' ';
    out += i.code + "@" + std::to_string(i.row);
  }
  return out;
}

// Seven headers in columns A to G. Cases reuse its texts to repeat the header on a later row.
const TestRow kDetailHeader{1,
                            {"項次", "項目及說明", "單位", "數量", "單價", "複價", "編碼(備註)"}};

TEST(SummaryTest, FieldsBesideTheirLabels) {
  struct Case {
    const char* name;
    std::vector<TestRow> rows;
    std::string fields;  // "field=cell:value;"
    std::string issues;
  };
  // A value may stand several columns away, but two labels reaching the same cell spoil the row. A
  // field counts as taken only once it has a value: the label alone in row 2 is a warning, and row
  // 3 can still fill it. Labels match with spaces inside them, and values keep their own spaces.
  const Case kCases[] = {
      {"value two columns right", {{2, {"工程名稱", "", "道路工程"}}}, "工程名稱=C2:道路工程;", ""},
      {"two pairs in one row",
       {{2, {"工程名稱", "甲", "會計科目", "乙"}}},
       "工程名稱=B2:甲;會計科目=D2:乙;",
       ""},
      {"two labels, one value",
       {{2, {"工程名稱", "會計科目", "甲"}}},
       "",
       "WORKBOOK_SUMMARY_FIELDS_AMBIGUOUS@2"},
      {"duplicate after a taken field",
       {{2, {"工程編號", "A-1"}}, {3, {"工 程 編 號", "A-2"}}},
       "工程編號=B2:A-1;",
       "WORKBOOK_SUMMARY_FIELD_DUPLICATE@3"},
      {"first without a value, then taken",
       {{2, {"工程編號"}}, {3, {"工程編號", "A-2"}}},
       "工程編號=B3:A-2;",
       "WORKBOOK_SUMMARY_FIELD_VALUE_MISSING@2"},
      {"optional agency", {{2, {"主辦機關", " 市府 "}}}, "主辦機關=B2: 市府 ;", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseSummaryFields(Rows("預算總表", c.rows));
    std::string fields;
    // The name of the value cell is part of the string, so a value taken from the wrong column
    // fails the case.
    for (const auto& f : got.fields)
      fields += f.header + "=" + f.value_cell.cell + ":" + f.value_cell.value + ";";
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(Codes(got.issues), c.issues);
  }
  // Looks at what Codes leaves out: the header, the severity and the full message.
  auto missing = parseSummaryFields(Rows("預算總表", {{4, {"施工地點"}}}));
  ASSERT_EQ(missing.issues.size(), 1u);
  EXPECT_EQ(missing.issues[0].header, "施工地點");
  EXPECT_EQ(missing.issues[0].severity, "WARNING");
  EXPECT_EQ(missing.issues[0].message,
            "預算總表第4列的「施工地點」沒有欄位值；可先匯入，匯出前須在 PCCES 專案資料補填。");
}

TEST(SummaryTest, GrandTotalAndWholeAmounts) {
  // The first cell beside the label has a fraction, so the search must pass it and take the
  // grouped number in C7.
  auto total = parseSummaryTotal(Rows("預算總表", {{7, {"總價(總計)", "1234567.4", "1,234,567"}}}));
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(total->amount, 1234567);
  EXPECT_EQ(total->row, 7);
  // A space inside the label prevents the match, unlike the field labels above.
  EXPECT_FALSE(parseSummaryTotal(Rows("預算總表", {{7, {"總 價(總計)", "1"}}})).has_value());
  // The right label on another sheet must not be read.
  EXPECT_FALSE(parseSummaryTotal(Rows("預算詳細表", {{7, {"總價(總計)", "1"}}})).has_value());
  struct Amount {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The two long numbers are the largest 64-bit value and the one just above it, which no longer
  // fits. An exponent is accepted as long as the result is whole.
  for (const Amount& a :
       {Amount{" 1,234,567 ", 1234567}, Amount{"12.00", 12}, Amount{"12.5", {}},
        Amount{"1e3", 1000}, Amount{"-7", -7}, Amount{"9223372036854775807", INT64_MAX},
        Amount{"9223372036854775808", {}}, Amount{"abc", {}}, Amount{"", {}}}) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(parseWholeAmount(a.text), a.want);
  }
}

TEST(DetailTest, TableWalk) {
  struct Case {
    const char* name;
    std::vector<TestRow> rows;
    std::string items;  // "row:item|description|code;"
    std::string issues;
  };
  // After a conflict the first header must stay in force: in the moved-header case row 3 is still
  // read from column A. A header split over two rows is reported twice and starts no table, so the
  // item below it is lost without an issue of its own. Below the total, a whitespace row, notes
  // and the accuracy line are accepted; a lone amount and a header name are not.
  const Case kCases[] = {
      {"header repeated on a later page",
       {kDetailHeader,
        {2, {"1", "甲", "M", "1", "2", "2"}},
        {40, kDetailHeader.texts},
        {41, {"2", "乙", "M", "1", "2", "2"}}},
       "2:1|甲|;41:2|乙|;",
       ""},
      {"header moved by one column",
       {kDetailHeader,
        {2, {"", "項次", "項目及說明", "單位", "數量", "單價", "複價", "編碼(備註)"}},
        {3, {"1", "甲"}}},
       "3:1|甲|;",
       "WORKBOOK_DETAIL_HEADER_CONFLICT@2"},
      {"header split over two rows",
       {{1, {"項次", "項目及說明", "單位"}},
        {2, {"", "", "", "數量", "單價", "複價", "編碼(備註)"}},
        {3, {"1", "甲"}}},
       "",
       "WORKBOOK_DETAIL_HEADER_CONFLICT@1 WORKBOOK_DETAIL_HEADER_CONFLICT@2"},
      {"a data cell reading a header name",
       {kDetailHeader, {2, {"1", "甲", "單位"}}},
       "",
       "WORKBOOK_DETAIL_HEADER_CONFLICT@2"},
      {"continuation before any item, then after one",
       {kDetailHeader,
        {2, {"", "說明"}},
        {3, {"1", "甲", "", "", "", "", "X"}},
        {4, {"", " 續 ", "", "", "", "", " Y"}}},
       "3:1|甲續|XY;",
       "WORKBOOK_DETAIL_CONTINUATION_WITHOUT_PREVIOUS@2"},
      {"subtotal skipped, with a quantity an item",
       {kDetailHeader,
        {2, {"", "小計", "", "", "", "10"}},
        {3, {"", "壹合計", "", "", "", "10"}},
        {4, {"", "小計", "", "1", "", "10"}}},
       "4:|小計|;",
       ""},
      {"total label without an amount is a continuation",
       {kDetailHeader, {2, {"1", "甲"}}, {3, {"", "總價(總計)"}}},
       "2:1|甲總價(總計)|;",
       ""},
      {"cells outside the table",
       {kDetailHeader, {2, {"", "", "", "", "", "", "", "旁註"}}},
       "",
       "WORKBOOK_DETAIL_ROW_UNMAPPED@2"},
      {"after the total",
       {kDetailHeader,
        {2, {"1", "甲"}},
        {3, {"", "總價(總計)", "", "", "", "10"}},
        {4, {" "}},
        {5, {"註："}},
        {6, {"", "本專案編碼正確率100%，綱要編碼正確率100%"}},
        {7, {"註:", "說明"}},
        {8, {"", "", "", "", "", "10"}},
        {9, {"項次"}}},
       "2:1|甲|;",
       "WORKBOOK_DETAIL_ROW_AFTER_TOTAL@8 WORKBOOK_DETAIL_ROW_AFTER_TOTAL@9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseDetailRows(Rows("預算詳細表", c.rows));
    std::string items;
    // An item is listed by its first row, so a joined continuation shows in the texts and not as a
    // further entry.
    for (const auto& r : got.rows)
      items += std::to_string(r.source_row) + ":" + r.item_number.value + "|" +
               r.description.value + "|" + r.code_remark.value + ";";
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(Codes(got.issues), c.issues);
  }
  // A quantity alone makes a row. Absent cells must still carry their names, here A5 and G5.
  auto one = parseDetailRows(Rows("預算詳細表", {kDetailHeader, {5, {"", "", "", "3"}}}));
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0].item_number.cell, "A5");
  EXPECT_EQ(one.rows[0].code_remark.cell, "G5");
  EXPECT_EQ(one.rows[0].quantity.value, "3");
  EXPECT_FALSE(one.rows[0].depth.has_value());
}

TEST(DetailTest, RecomputedTotal) {
  // Sets just the two values that the total reads.
  auto row = [](std::string q, std::string p) {
    DetailRowPreview r;
    r.quantity.value = std::move(q);
    r.unit_price.value = std::move(p);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<DetailRowPreview> rows;
    std::optional<std::int64_t> want;
  };
  // In the first case 1.5 × 3 is 4.5 and rounds to 5, and 0.5 × 1 rounds to 1, giving 6; rounding
  // the plain sum of 5.0 would give 5. The last two cases differ in where the overflow occurs: in
  // a line it costs that line, in the sum it costs the result.
  const Case kCases[] = {
      {"rounded per line", {row(" 1.5 ", "3"), row("0.5", "1")}, 5 + 1},
      {"grouped quantity adds nothing", {row("1,000", "2"), row("2", "2")}, 4},
      {"nothing parses", {row("", "2"), row("a", "1")}, std::nullopt},
      {"line beyond 64 bits skipped", {row("9223372036854775807", "2"), row("1", "1")}, 1},
      {"sum beyond 64 bits", {row("9223372036854775807", "1"), row("1", "1")}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsedDetailTotal(c.rows), c.want);
  }
}

TEST(ResourceTest, TableWalk) {
  const TestRow header{
      1,
      {"工項代碼", "工項名稱", "單位", "工程用量", "單價", "複價", "人工", "機具", "材料", "雜項"}};
  // Row 2 has nothing to continue, row 4 extends row 3, and row 5 closes the table with its amount
  // in F. The note in row 6 would pass on the detail sheet but is an issue here.
  auto got = parseResourceRows(Rows("預算資源統計表", {header,
                                                       {2, {"", " 續"}},
                                                       {3, {"L1", "工"}},
                                                       {4, {"", "  長"}},
                                                       {5, {"", "總價(總計)", "", "", "", "9"}},
                                                       {6, {"註："}}}));
  // ASSERT stops the test here, before the indexing below could run past the end.
  ASSERT_EQ(got.rows.size(), 1u);
  // The two spaces before the second part must survive the join.
  EXPECT_EQ(got.rows[0].item_name.value, "工  長");
  EXPECT_EQ(got.rows[0].miscellaneous.cell, "J3");
  EXPECT_EQ(
      Codes(got.issues),
      "WORKBOOK_RESOURCE_CONTINUATION_WITHOUT_PREVIOUS@2 WORKBOOK_RESOURCE_ROW_AFTER_TOTAL@6");
  EXPECT_EQ(got.issues[1].message, "預算資源統計表第6列在總價(總計)後仍有未辨識內容。");
}

TEST(AnalysisTest, ComponentCodes) {
  struct Case {
    const char* code;
    const char* kind;
    const char* category;
    const char* source;
    const char* target;
  };
  // The first letter after leading spaces selects the category, and case counts: "l0101" is a
  // plain work item. A star anywhere makes the code a link, even behind a resource letter as in
  // "M001*2". In "*同 3" the space after the prefix stays in the target.
  const Case kCases[] = {
      {"L0101", "RESOURCE", "LABOR", "DIRECT", ""},
      {"l0101", "WORK_ITEM", "", "DIRECT", ""},
      {" E01", "RESOURCE", "EQUIPMENT", "DIRECT", ""},
      {"M01", "RESOURCE", "MATERIAL", "DIRECT", ""},
      {"W01", "RESOURCE", "MISCELLANEOUS", "DIRECT", ""},
      {"*同3", "WORK_ITEM", "", "LINKED_ANALYSIS", "3"},
      {"*同 3", "WORK_ITEM", "", "LINKED_ANALYSIS", " 3"},
      {"M001*2", "WORK_ITEM", "", "LINKED_ANALYSIS", "2"},
      {"*", "WORK_ITEM", "", "LINKED_ANALYSIS", ""},
      {"", "WORK_ITEM", "", "DIRECT", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    AnalysisComponentPreview p;
    p.code_remark.value = c.code;
    // Filled beforehand so that the cases expecting an empty category prove that it is reset.
    p.category = "stale";
    classifySegmentedAnalysisComponent(p);
    EXPECT_EQ(p.row_kind, c.kind);
    EXPECT_EQ(p.category, c.category);
    EXPECT_EQ(p.price_source, c.source);
    EXPECT_EQ(p.linked_analysis_number, c.target);
  }
}

// Fifteen headers, columns A to O.
const std::vector<std::string> kFlatHeader = {
    "項次",       "工作項目", "單位",       "計價代碼", "工料名稱", "數量", "單價", "複價",
    "編碼(備註)", "合計",     "每單位單價", "人工",     "機具",     "材料", "雜項"};

TEST(AnalysisTest, FlatLayout) {
  std::vector<std::string> swapped = kFlatHeader;
  // Exchanges "單價" and "複價", giving a header with the right names in the wrong columns.
  std::swap(swapped[6], swapped[7]);
  // Row 1 precedes the header and is ignored. Row 4 holds a header name in a data column and row 6
  // the swapped header, both conflicts. Row 7 has its one cell in P, just outside the table.
  auto got = parseAnalysisRows(Rows(
      "預算單價分析表", {{1, {"說明"}},
                         {2, kFlatHeader},
                         {3, {"1", " 擋土牆 ", "", "", "", "2"}},
                         {4, {"", "", "", "", "人工"}},
                         {5, kFlatHeader},
                         {6, swapped},
                         {7, {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "外"}},
                         {8, {"", "", "", "", "", "", "9"}}}));
  EXPECT_EQ(Codes(got.issues),
            "WORKBOOK_ANALYSIS_HEADER_CONFLICT@4 WORKBOOK_ANALYSIS_HEADER_CONFLICT@6 "
            "WORKBOOK_ANALYSIS_ROW_UNMAPPED@7");
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].work_item.value, " 擋土牆 ");
  EXPECT_EQ(got.rows[0].miscellaneous.cell, "O3");
  EXPECT_EQ(got.rows[0].miscellaneous.value, "");
  // Row 8 comes after the swapped header, yet G is still the unit price, so the conflict left the
  // columns alone.
  EXPECT_EQ(got.rows[1].unit_price.cell, "G8");
  EXPECT_EQ(got.rows[1].unit_price.value, "9");
}

// Row 0 is a placeholder: Numbered assigns the real number, or a test takes the texts alone.
const TestRow kComponentHeader{0, {"", "工料名稱", "單位", "數量", "單價", "複價", "編碼(備註)"}};

// Numbers the rows from 1 in list order, so the row in an expected issue is the position in the
// case.
std::vector<TestRow> Numbered(std::vector<TestRow> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].row = static_cast<int>(i) + 1;
  return rows;
}

TEST(AnalysisTest, SegmentedLayout) {
  struct Case {
    const char* name;
    std::vector<TestRow> rows;
    std::string blocks;  // "row:item|unit price|component names,;"
    std::string issues;
  };
  // These three are shared building blocks: a block head for item 1, its total line and one
  // complete labour component.
  const TestRow head{0, {"1", "工作項目：牆", "", "單位：M", "", "計價代碼：C1"}};
  const TestRow total{0, {"", "合計", "", "1", "", "10"}};
  const TestRow labor{0, {"", "技工", "工", "1", "10", "10", "L01"}};
  // The same head before the total continues the block on a new page; after the total it opens
  // another one, as rows 1 and 6 show. The price per unit may come from a summary line, from a
  // cell beside its label or from the row below it, and its text is kept as written, "1,234.5"
  // included. A link may point to a block further down, as "*同2" does.
  const Case kCases[] = {
      {"head repeated on the next page",
       Numbered(
           {head, kComponentHeader, labor, head, labor, total, {0, {"", "計", "", "", "", "10"}}}),
       "1:1|10|技工,技工,;", ""},
      {"same head after the total is a new block",
       Numbered({head,
                 kComponentHeader,
                 labor,
                 total,
                 {0, {"", "每單位單價：1,234.5"}},
                 head,
                 kComponentHeader,
                 labor,
                 total,
                 {0, {"", "", "", "", "每單位單價", "12"}}}),
       "1:1|1,234.5|技工,;6:1|12|技工,;", ""},
      {"wrapped name and code",
       Numbered({head,
                 kComponentHeader,
                 {0, {"", "技", "工", "1", "10", "10"}},
                 {0, {"", " 工 "}},
                 {0, {"", "", "", "", "", "", " L01 "}},
                 total,
                 {0, {"", "", "", "每M單價計", "", "10"}}}),
       "1:1|10|技工,;", ""},
      {"accepted after the total",
       Numbered({head,
                 kComponentHeader,
                 labor,
                 total,
                 {0, {"", "", "", "", "", "", "", "每單位單價"}},
                 {0, {"", "", "", "", "", "", "", "7"}},
                 {0, {"", "人工：1,200機具: 350"}},
                 {0, {"x"}}}),
       "1:1|7|技工,;", ""},
      {"labour twice in the totals line",
       Numbered({head,
                 kComponentHeader,
                 labor,
                 total,
                 {0, {"", "", "", "", "", "9"}},
                 {0, {"", "人工：1人工：2"}}}),
       "1:1||技工,;",
       "WORKBOOK_ANALYSIS_ROW_AFTER_TOTAL@5 WORKBOOK_ANALYSIS_ROW_AFTER_TOTAL@6 "
       "WORKBOOK_ANALYSIS_BLOCK_INVALID@1"},
      {"faults inside a block",
       Numbered({head,
                 labor,
                 kComponentHeader,
                 {0, {"", "", "", "", "", "", "L01"}},
                 {0, {"", "", "", "", "", "", "", "外"}},
                 {0, {"", "砂", "", "1"}}}),
       "1:1||砂,;",
       "WORKBOOK_ANALYSIS_BLOCK_INVALID@2 WORKBOOK_ANALYSIS_COMPONENT_INVALID@4 "
       "WORKBOOK_ANALYSIS_COMPONENT_INVALID@5 WORKBOOK_ANALYSIS_BLOCK_INVALID@1 "
       "WORKBOOK_ANALYSIS_COMPONENT_INVALID@6"},
      {"links: forward, lone star, unknown",
       Numbered({head,
                 kComponentHeader,
                 {0, {"", "乙", "式", "1", "1", "1", "*同2"}},
                 {0, {"", "丙", "式", "1", "1", "1", "*"}},
                 {0, {"", "丁", "式", "1", "1", "1", "*9"}},
                 total,
                 {0, {"", "計", "", "", "", "3"}},
                 {0, {"2", "工作項目：乙", "", "單位：式", "", "計價代碼：C2"}},
                 kComponentHeader,
                 labor,
                 total,
                 {0, {"", "計", "", "", "", "10"}}}),
       "1:1|3|乙,丙,丁,;8:2|10|技工,;",
       "WORKBOOK_ANALYSIS_LINK_UNRESOLVED@4 WORKBOOK_ANALYSIS_LINK_UNRESOLVED@5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fault case expects issues of rows 2, 4 and 5 before those of rows 1 and 6, so the order
    // is checked exactly as reported.
    auto got = parseSegmentedAnalysisBlocks(Rows("預算單價分析表", c.rows));
    std::string blocks;
    for (const auto& b : got.blocks) {
      // An empty middle part means that no price per unit was found; the block is listed
      // nevertheless.
      blocks += std::to_string(b.source_row) + ":" + b.item_number.value + "|" +
                b.per_unit_price.value + "|";
      for (const auto& comp : *b.components) blocks += comp.name.value + ",";
      blocks += ";";
    }
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(Codes(got.issues), c.issues);
  }
}

TEST(AnalysisTest, SegmentedMessages) {
  // The block has neither unit nor total, its component links to nothing, and row 4 has a cell
  // outside the table, so three different messages result.
  auto got = parseSegmentedAnalysisBlocks(
      Rows("預算單價分析表", {{1, {"1", "工作項目：牆"}},
                              {2, kComponentHeader.texts},
                              {3, {"", "乙", "式", "1", "1", "1", "*"}},
                              {4, {"", "", "", "", "", "", "", "x"}}}));
  ASSERT_EQ(got.issues.size(), 3u);
  EXPECT_EQ(got.issues[0].message, "預算單價分析表第4列的工料工料列沒有可對應的內容。");
  EXPECT_EQ(got.issues[1].message,
            "預算單價分析表第1列的單價分析區塊單價分析區塊缺少必要的合計或摘要欄位。");
  // The link issue of row 3 comes last, after the block's own issues.
  EXPECT_EQ(got.issues[2].message, "預算單價分析表第3列的引用單價分析引用缺少目標項次。");
  ASSERT_EQ(got.blocks.size(), 1u);
  // A unit missing from the head has no cell name at all, unlike the absent cells of a detail row.
  EXPECT_EQ(got.blocks[0].output_unit.cell, "");
  const auto& c = (*got.blocks[0].components)[0];
  EXPECT_EQ(c.linked_analysis_number, "");
  EXPECT_EQ(c.code_remark.cell, "G3");
}

}  // namespace
}  // namespace publicworks::workbook
