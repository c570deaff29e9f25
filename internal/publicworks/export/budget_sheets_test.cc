// The projected sheets of the budget workbook, and the small texts and counts they share with the
// readiness check, the read-back and the submit document.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/export_testing.h"

namespace publicworks::exports {
namespace {

using testing::Adjustment;
using testing::Analysis;
using testing::Component;
using testing::D;
using testing::Group;
using testing::Line;
using testing::Quote;
using testing::Texts;
using Strings = std::vector<std::string>;

// Pins the layout cell by cell. With no nodes, adjustments, analyses or statistics, the summary
// has its 7 fixed rows and the other three sheets have their header row alone.
TEST(ProjectedSheets, EmptyQuoteHasOnlyItsFixedRows) {
  Quote q;
  q.totals = {.NetTotal = 0, .TaxTotal = 0, .GrossTotal = 0};
  const std::vector<ProjectedSheet> sheets = ProjectedSheets(q.Projection(), 0);
  ASSERT_EQ(sheets.size(), 4u);
  const std::vector<std::vector<Strings>> want = {
      {
          {"總表[預算]", "", "", "", "", "", "", "", ""},
          {"工程名稱", "", "道路改善工程", "", "", "", "", "", ""},
          {"會計科目", "", "公共工程", "", "", "", "", "", ""},
          {"施工地點", "", "花蓮縣", "", "", "", "", "", ""},
          {"工程編號", "", "P-113-07", "", "", "", "", "", ""},
          {"項 次", "工  作  項  目", "金額(元)", "備註", "", "", "", "", ""},
          {"", "總價(總計)", "0", "", "", "", "", "", ""},
      },
      {{"項次", "項目及說明", "單位", "數量", "單價", "複價", "編碼(備註)"}},
      {{"項次", "工作項目", "單位", "計價代碼", "工料名稱", "數量", "單價", "複價", "編碼(備註)",
        "合計", "每單位單價", "人工", "機具", "材料", "雜項"}},
      {{"工項代碼", "工項名稱", "單位", "工程用量", "單價", "複價", "人工", "機具", "材料",
        "雜項"}},
  };
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    SCOPED_TRACE(sheets[s].Name);
    EXPECT_EQ(sheets[s].Name, kPCCESSheetNames[s]);
    // With no limit, the count worked out separately must equal the number of rows built.
    EXPECT_EQ(sheets[s].TotalRows, static_cast<std::int64_t>(want[s].size()));
    ASSERT_EQ(sheets[s].Rows.size(), want[s].size());
    for (std::size_t r = 0; r < want[s].size(); ++r)
      EXPECT_EQ(Texts(sheets[s].Rows[r]), want[s][r]);
  }
  // The zero total is a typed number and not merely the text "0".
  EXPECT_EQ(sheets[0].Rows[6][2].integer, 0);
}

// The amounts are the lines' budget totals, not their final totals: the discount row carries the
// difference, so that the sheet adds up to the net total.
TEST(ProjectedSheets, GroupWithTwoLinesAndADiscount) {
  Quote q;
  // The group has no amount of its own: its 1500 is 1000 from the scaffolding plus 500 from the
  // safety line.
  q.tree.push_back(
      Group("壹", "假設工程",
            {testing::DiscountedScaffolding(),
             {.number = "2", .name = "安全措施", .budget_total = 500, .final_total = 450}}));
  q.adjustments.push_back(Adjustment("DISCOUNT", "議價折讓", -150));
  // 1000 + 500 - 150 = 1350, so the rows above the total do add up to it.
  q.totals = {.NetTotal = 1350, .TaxTotal = 68, .GrossTotal = 1418};
  const std::vector<ProjectedSheet> sheets = ProjectedSheets(q.Projection(), 0);

  const ProjectedSheet& summary = sheets[0];
  // 7 fixed rows, 3 nodes and 1 adjustment.
  EXPECT_EQ(summary.TotalRows, 11);
  ASSERT_EQ(summary.Rows.size(), 11u);
  const std::vector<Strings> want_summary = {
      {"壹", "假設工程", "1500", "", "", "", "", "", ""},
      {"壹.1", "施工架", "1000", "", "", "", "", "", ""},
      {"壹.2", "安全措施", "500", "", "", "", "", "", ""},
      {"調整", "議價折讓", "-150", "折扣", "", "", "", "", ""},
      {"", "總價(總計)", "1350", "", "", "", "", "", ""},
  };
  for (std::size_t i = 0; i < want_summary.size(); ++i) {
    // The trace names the row as a spreadsheet counts it, from 1; the six rows before the first
    // node put it at index 6, which is row 7.
    SCOPED_TRACE(i + 7);
    EXPECT_EQ(Texts(summary.Rows[i + 6]), want_summary[i]);
    // Every amount here must be typed, the group's sum and the negative discount included.
    EXPECT_TRUE(summary.Rows[i + 6][2].integer.has_value());
  }
  EXPECT_EQ(SummaryRowCount(q.Projection()), 11);

  const ProjectedSheet& detail = sheets[1];
  // The header, the group and its two lines.
  EXPECT_EQ(detail.TotalRows, 4);
  ASSERT_EQ(detail.Rows.size(), 4u);
  // The group's row keeps the sheet's full width, with blanks where a line would have its figures.
  EXPECT_EQ(Texts(detail.Rows[1]), (Strings{"壹", "假設工程", "", "", "", "", ""}));
  EXPECT_EQ(Texts(detail.Rows[2]),
            (Strings{"壹.1", "施工架", "M2", "12.5", "80", "1000", "0231-1"}));
  EXPECT_EQ(detail.Rows[2][3].decimal, D("12.5"));
  EXPECT_EQ(detail.Rows[2][5].integer, 1000);
  // The unit is plain text, so neither typed value may be set.
  EXPECT_FALSE(detail.Rows[2][2].decimal || detail.Rows[2][2].integer);
}

TEST(ProjectedSheets, AuthorityNameFillsE2AndF2OnlyWhenGiven) {
  struct Case {
    std::string authority;
    std::string e2, f2;
  };
  const Case kCases[] = {{"", "", ""}, {"交通部公路局", "主辦機關", "交通部公路局"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.authority);
    Quote q;
    q.authority = c.authority;
    // Index 1 is spreadsheet row 2, the project name's row; indexes 4 and 5 in it are columns E
    // and F.
    const ProjectedRow row = ProjectedSheets(q.Projection(), 0)[0].Rows[1];
    EXPECT_EQ(row[4].text, c.e2);
    EXPECT_EQ(row[5].text, c.f2);
  }
}

TEST(ProjectedSheets, AdjustmentRowsNameTheirKind) {
  struct Case {
    std::string kind, name;
    std::string b, d;
  };
  const Case kCases[] = {
      {"LOCKED_TOTAL_HEADER", "", "總額差額列示", "總額差額列示"},
      {"LOCKED_TOTAL_PROPORTIONAL", "", "總額依比例分攤", "總額依比例分攤"},
      {"DISCOUNT", "年終優惠", "年終優惠", "折扣"},
      {"DISCOUNT", "", "折扣", "折扣"},
      // The writer refuses this kind; the preview still shows the row, unlabelled.
      {"ROW_PRICE_OVERRIDE", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind + "/" + c.name);
    Quote q;
    q.adjustments.push_back(Adjustment(c.kind, c.name, -7));
    // The tree is empty, so the adjustment comes right after the six rows of title, fields and
    // column heads.
    const ProjectedRow row = ProjectedSheets(q.Projection(), 0)[0].Rows[6];
    EXPECT_EQ(Texts(row), (Strings{"調整", c.b, "-7", c.d, "", "", "", "", ""}));
    EXPECT_EQ(AdjustmentLabel(c.kind), c.d);
  }
}

// Two blocks, one without components and one with two, show where each head text comes from and
// that the blocks follow each other with no row between.
TEST(ProjectedSheets, AnalysisBlocks) {
  Quote q;
  // Not used by any line: the block shows the analysis' own number, name and unit.
  q.analyses.push_back(Analysis({.id = "a-1", .no = "A-001", .name = "混凝土"}));
  // Used by a line: the block names that line's item.
  ProjectionUnitPriceAnalysis used = Analysis({.id = "a-2", .no = "A-002", .name = "模板"});
  // These three replace the analysis' own number, name and unit in the head row; the 計價代碼 cell
  // still shows A-002.
  used.SourceItemNumber = "壹.1";
  used.SourceItemName = "擋土牆模板";
  used.SourceItemUnit = "M2";
  used.Rows.push_back(Component({.name = "技術工", .code = "L001"}));
  used.Rows.push_back(
      Component({.name = "模板材料", .code = "M001", .note = "含損耗", .amount = "250.50"}));
  q.analyses.push_back(used);
  const ProjectedSheet sheet = ProjectedSheets(q.Projection(), 0)[2];
  // 4 fixed rows for the first block, and 4 plus 2 components for the second.
  EXPECT_EQ(sheet.TotalRows, 4 + 6);
  ASSERT_EQ(sheet.Rows.size(), 10u);
  // The sheet has 15 headers but a block fills at most the first 7 columns, which leaves 8 blanks
  // in every row.
  const Strings blank(8, "");
  auto row = [&](Strings head) {
    head.insert(head.end(), blank.begin(), blank.end());
    return head;
  };
  // The first block has no components, so its batch total is 0, while its price per unit is still
  // the stored 1250.5. In the second, 1000 + 250.5 gives the batch total of 1250.5.
  const std::vector<Strings> want = {
      row({"A-001", "工作項目：混凝土", "", "單位：M3", "", "計價代碼：A-001", ""}),
      row({"", "工料名稱", "單位", "數量", "單價", "複價", "編碼(備註)"}),
      row({"", "合計", "", "1", "", "0", ""}),
      row({"", "計", "M3", "1", "", "1250.5", ""}),
      row({"壹.1", "工作項目：擋土牆模板", "", "單位：M2", "", "計價代碼：A-002", ""}),
      row({"", "工料名稱", "單位", "數量", "單價", "複價", "編碼(備註)"}),
      row({"", "技術工", "工", "0.5", "2000", "1000", "L001"}),
      row({"", "模板材料", "工", "0.5", "2000", "250.5", "M001 含損耗"}),
      row({"", "合計", "", "1", "", "1250.5", ""}),
      row({"", "計", "M3", "1", "", "1250.5", ""}),
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(Texts(sheet.Rows[i]), want[i]);
  }
  // Index 8 is the second block's total: indexes 0 to 3 are the first block, 4 and 5 the head and
  // labels, 6 and 7 the components.
  EXPECT_EQ(sheet.Rows[8][5].decimal, D("1250.5"));
  EXPECT_EQ(AnalysisBatchTotal(used), D("1250.5"));
  EXPECT_EQ(AnalysisRowCount(q.analyses), 10);
  EXPECT_EQ(AnalysisRowCount({}), 1);
}

TEST(AnalysisBlockKeys, LinkedRowsNameTheirTargetByItsBlockKey) {
  std::vector<ProjectionUnitPriceAnalysis> analyses = {
      Analysis({.id = "a-1", .no = "A-001", .name = "混凝土"}),
      Analysis({.id = "a-2", .no = "A-002", .name = "模板"})};
  // Set before the keys are built, because the constructor works out each key once.
  analyses[0].SourceItemNumber = "壹.3";  // used by a line: that line's number is its key
  const AnalysisBlockKeys keys(analyses);
  EXPECT_EQ(AnalysisBlockKeys::KeyOf(analyses[0]), "壹.3");
  EXPECT_EQ(AnalysisBlockKeys::KeyOf(analyses[1]), "A-002");
  struct Case {
    std::string name;
    std::string price_source, linked_id, code, note;
    std::string want;
  };
  const Case kCases[] = {
      {"same-as prefix kept, target renamed", "LINKED_ANALYSIS", "a-1", "*同A-001", "", "*同壹.3"},
      {"code before the star kept", "LINKED_ANALYSIS", "a-1", "W01*A-001", "", "W01*壹.3"},
      {"code without a star", "LINKED_ANALYSIS", "a-2", "", "", "*A-002"},
      {"code without a star, with note", "LINKED_ANALYSIS", "a-2", "X9", "說明", "*A-002 說明"},
      {"unused target keeps its number", "LINKED_ANALYSIS", "a-2", "*同舊號", "", "*同A-002"},
      {"target not in the quote", "LINKED_ANALYSIS", "a-9", "*同A-009", "註", "*同A-009 註"},
      {"direct row", "DIRECT", "a-1", "M001", "含損耗", "M001 含損耗"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProjectionUnitPriceAnalysisRow row = Component({.name = "x", .code = c.code, .note = c.note});
    // The source decides before the target is looked up: the direct row carries the valid id a-1
    // and still shows its own code and note. The id a-9 matches no analysis, so that row keeps its
    // code and note too.
    row.PriceSource = c.price_source;
    row.LinkedAnalysisID = c.linked_id;
    EXPECT_EQ(keys.ComponentRemark(row), c.want);
  }
}

TEST(BudgetTexts, CodeRemarkCellNameAndDecimalText) {
  struct Remark {
    std::string code, note, want;
  };
  for (const Remark& c : {Remark{"C1", "說明", "C1 說明"}, Remark{"C1", "", "C1"},
                          Remark{"", "說明", "說明"}, Remark{"", "", ""}}) {
    SCOPED_TRACE(c.code + "|" + c.note);
    EXPECT_EQ(CodeRemark(c.code, c.note), c.want);
  }
  struct Name {
    std::int64_t column, row;
    std::string want;
  };
  // The cases sit where the name gets longer: index 25 is Z and 26 is AA; 26 + 676 = 702 names
  // have one or two letters, so 701 is ZZ and 702 is AAA. XFD1048576 is the last cell of an xlsx
  // sheet.
  for (const Name& c : {Name{0, 1, "A1"}, Name{25, 9, "Z9"}, Name{26, 3, "AA3"}, Name{27, 2, "AB2"},
                        Name{14, 1, "O1"}, Name{701, 5, "ZZ5"}, Name{702, 5, "AAA5"},
                        Name{16383, 1048576, "XFD1048576"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CellName(c.column, c.row), c.want);
  }
  // Decimal cells show the value without trailing fractional zeros or an exponent.
  struct Text {
    std::string held, shown;
  };
  for (const Text& c : {Text{"12.50", "12.5"}, Text{"3.000", "3"}, Text{"0.05", "0.05"},
                        Text{"12E3", "12000"}, Text{"-0.10", "-0.1"}}) {
    SCOPED_TRACE(c.held);
    Quote q;
    // The same text serves as quantity and price, so one row checks both decimal columns, at
    // indexes 3 and 4.
    q.tree.push_back(Line({.number = "1", .name = "x", .quantity = c.held, .price = c.held}));
    // Sheet 1 is the detail sheet, and its row 0 is the header.
    const ProjectedRow row = ProjectedSheets(q.Projection(), 0)[1].Rows[1];
    EXPECT_EQ(row[3].text, c.shown);
    EXPECT_EQ(row[4].text, c.shown);
  }
}

// Covers nested groups, a negative line, an empty group and both sides of the 64-bit limit.
TEST(NodeAmount, SumsEveryLineBelowAndRefusesOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  ProjectionNode outer = Group("壹", "外");
  outer.Children.push_back(Group("一", "內",
                                 {{.number = "1", .name = "a", .budget_total = 30},
                                  {.number = "2", .name = "b", .budget_total = -5}}));
  outer.Children.push_back(Line({.number = "2", .name = "c", .budget_total = 100}, "壹"));
  outer.Children.push_back(Group("三", "空"));
  // 30 - 5 from the inner group plus 100 from the line beside it; the empty group adds nothing.
  EXPECT_EQ(NodeAmount(outer), 125);
  EXPECT_EQ(NodeAmount(outer.Children[0]), 25);
  EXPECT_EQ(NodeAmount(outer.Children[2]), 0);
  // Groups count as rows too: the outer group, the inner one with its two lines, the line beside
  // it and the empty group.
  EXPECT_EQ(DetailRowCount(std::span<const ProjectionNode>(&outer, 1)), 6);

  const ProjectionNode too_much = Group("貳", "大",
                                        {{.number = "1", .name = "a", .budget_total = kMax},
                                         {.number = "2", .name = "b", .budget_total = 1}});
  EXPECT_EQ(NodeAmount(too_much), std::nullopt);
  // The order matters. After kMax the -1 makes room for the 1, so no partial sum leaves the range;
  // with the last two swapped it would be refused.
  const ProjectionNode just_fits = Group("參", "大",
                                         {{.number = "1", .name = "a", .budget_total = kMax},
                                          {.number = "2", .name = "b", .budget_total = -1},
                                          {.number = "3", .name = "c", .budget_total = 1}});
  EXPECT_EQ(NodeAmount(just_fits), kMax);
  // The summary cannot fail: an amount past 64 bits leaves its cell empty.
  Quote q;
  q.tree.push_back(too_much);
  const ProjectedRow row = ProjectedSheets(q.Projection(), 0)[0].Rows[6];
  EXPECT_EQ(row[2].text, "");
  // The number must be missing as well, so that an amount too large does not pass for a zero.
  EXPECT_FALSE(row[2].integer);
}

// A limit stops every builder once its sheet holds that many rows; the counts still walk all.
TEST(ProjectedSheets, RowLimitStopsTheBuildersNotTheCounts) {
  Quote q;
  // The sizes are chosen to differ from sheet to sheet: 7 + 17 + 1 = 25 summary rows, 17 + 1 = 18
  // detail rows, 30 + 4 = 34 analysis rows and 19 + 1 = 20 resource rows.
  for (int i = 1; i <= 17; ++i) {
    q.tree.push_back(
        Line({.number = std::to_string(i), .name = "項" + std::to_string(i), .budget_total = i}));
  }
  q.adjustments.push_back(Adjustment("DISCOUNT", "", -1));
  ProjectionUnitPriceAnalysis a = Analysis({.id = "a-1", .no = "A-001", .name = "混凝土"});
  for (int i = 0; i < 30; ++i) a.Rows.push_back(Component({.name = "工" + std::to_string(i)}));
  q.analyses.push_back(a);
  // Default statistics are enough, since only the number of rows matters on this sheet.
  q.statistics.resize(19);
  const ExportProjection p = q.Projection();
  // A limit of 0 builds everything and is the reference for the limited runs.
  const std::vector<ProjectedSheet> full = ProjectedSheets(p, 0);
  struct Case {
    std::int64_t limit;
    std::vector<std::size_t> rows;  // per sheet
  };
  // A limit of 20 cuts the summary and the analyses, leaves the shorter detail sheet whole, and
  // equals the resource sheet's length. A limit of 25 just fits the summary, and a limit of 1
  // leaves the first row of each sheet.
  const Case kCases[] = {
      {0, {25, 18, 34, 20}},
      {20, {20, 18, 20, 20}},
      {25, {25, 18, 25, 20}},
      {1, {1, 1, 1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    const std::vector<ProjectedSheet> sheets = ProjectedSheets(p, c.limit);
    for (std::size_t s = 0; s < sheets.size(); ++s) {
      SCOPED_TRACE(sheets[s].Name);
      EXPECT_EQ(sheets[s].TotalRows, full[s].TotalRows);
      ASSERT_EQ(sheets[s].Rows.size(), c.rows[s]);
      // Limited rows must be the opening rows of the full sheet, unchanged and in the same order.
      for (std::size_t r = 0; r < sheets[s].Rows.size(); ++r)
        EXPECT_EQ(Texts(sheets[s].Rows[r]), Texts(full[s].Rows[r])) << r;
    }
  }
  EXPECT_EQ(full[0].TotalRows, 25);
  // Index 24 is the last of the 25 rows. Six rows and 17 lines come first, then the adjustment at
  // index 23, so the total closes the sheet.
  EXPECT_EQ(Texts(full[0].Rows[24])[1], "總價(總計)");
}

}  // namespace
}  // namespace publicworks::exports
