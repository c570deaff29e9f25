/*
 * Builds one large projection, writes it with WriteGeneralWorkbook and has LibreOffice turn the
 * xlsx bytes into the words of a PDF. The words between two item numbers and two column headings
 * are then joined and compared with the item name, so a name cut off by a row that is too low
 * fails as missing text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/decimal/decimal.h"
#include "base/timeutil/taipei.h"
#include "internal/workbookexport/workbookexport.h"
#include "internal/workbooks/workbooks_testing.h"

namespace workbookexport {
namespace {

// Text that does not parse quietly becomes a default Decimal, so the literals below have to be
// valid decimals.
Decimal D(const char* text) { return base::decimal::Parse(text).value_or(Decimal()); }

// A spreadsheet program must open what we write without asking to repair it: a quote with
// nested groups, numbers on both sides of the digit rule, adjustments and linked analyses. Its
// wrapped names must show whole: LibreOffice does not fit a row to its text when it opens a file.
TEST(GeneralWorkbookLibreOffice, ConvertsAQuoteWithEverySection) {
  VarnestraExportProjection p;
  p.Source = {.QuoteID = "q",
              .State = "FORMAL",
              .Revision = 0,
              .Version = 2,
              .GeneratedAt = base::Time::FromUnixSeconds(1740809109),
              .GeneratedZone = base::timeutil::Taipei()};
  p.Header.QuoteDate = "2025-03-01";
  p.Header.PricePresentationBasis = "TAX_EXCLUSIVE";
  p.Header.ProjectName = "北區倉庫新建工程 & <附屬> \"設施\"";
  p.ManualAdjustment.Mode = "LOCKED_TOTAL_PROPORTIONAL";
  // Net plus tax equals gross. Net and gross have 16 digits and tax has 14, so the totals also
  // fall on both sides of the digit rule.
  p.Totals = {
      .NetTotal = 1234567890123456, .TaxTotal = 61728394506173, .GrossTotal = 1296296284629629};
  for (int group = 1; group <= 3; ++group) {
    ProjectionNode node;
    node.NodeType = "GROUP";
    node.FullItemNumber = std::to_string(group);
    node.Name = "第 " + node.FullItemNumber + " 章";
    for (int item = 1; item <= 4; ++item) {
      auto line = std::make_shared<ProjectionLine>();
      line->Code = "C-" + std::to_string(item);
      line->Unit = "m3";
      // Odd items carry 16 significant digits in both quantity and total. Even items stay short:
      // 12.34 × 2750 = 33935.
      line->Quantity = item % 2 ? D("1234567890.123456") : D("12.3400");
      line->AdoptedUnitPrice = D("2750");
      line->PriceLineTotal = item % 2 ? 1234567890123456 : 33935;
      line->FinalLineTotal = line->PriceLineTotal;
      line->UnitPriceAnalysisID = "ua-1";
      ProjectionNode child;
      child.NodeType = "LINE";
      child.FullItemNumber = node.FullItemNumber + "." + std::to_string(item);
      child.Name = "混凝土澆置，含模板、鋼筋及養護，長文字會換行顯示於儲存格內";
      if (group == 1 && item == 1) child.Name = workbooks::testing::kLongItemName;
      child.Line = line;
      node.Children.push_back(child);
      // The tree node and the flat list share this one line object.
      p.Lines.push_back(line);
    }
    p.Tree.push_back(node);
  }
  p.QuoteLevelAdjustments = {
      {.Kind = "DISCOUNT", .ID = "d", .Name = "折扣", .Amount = -500},
      {.Kind = "LOCKED_TOTAL_PROPORTIONAL", .ID = "", .Name = "", .Amount = -3}};
  for (const char* id : {"ua-1", "ua-2"}) {
    ProjectionUnitPriceAnalysis analysis;
    analysis.ID = id;
    analysis.AnalysisNo = std::string("UA-") + id;
    analysis.OutputQuantity = D("1");
    analysis.AdoptedUnitPrice = D("2750");
    ProjectionUnitPriceAnalysisRow row;
    row.RowKind = "WORK_ITEM";
    row.PriceSource = "LINKED_ANALYSIS";
    // Both analyses link to ua-2, so the second one refers to itself.
    row.LinkedAnalysisID = "ua-2";
    row.Quantity = D("0.1234567890123456");
    analysis.Rows = {row, row};
    p.UnitPriceAnalyses.push_back(analysis);
  }

  auto bytes = WriteGeneralWorkbook(p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  auto words = workbooks::testing::PdfWordsWithLibreOffice(*bytes, "xlsx");
  ASSERT_TRUE(words.has_value()) << words.error().Message();
  struct Case {
    std::string_view row, next_row, name;
  };
  // The next item number marks where a row ends, so both cases need a following item in the same
  // group. Row 1.1 holds the long name, row 1.2 the ordinary one.
  const Case kCases[] = {
      {"1.1", "1.2", workbooks::testing::kLongItemName},
      {"1.2", "1.3", "混凝土澆置，含模板、鋼筋及養護，長文字會換行顯示於儲存格內"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.row);
    auto shown = workbooks::testing::CellText(*words, c.row, c.next_row, "名稱", "說明");
    ASSERT_TRUE(shown.has_value()) << shown.error().Message();
    // Spaces are taken out of the expected name, so they play no part in the comparison.
    EXPECT_EQ(*shown, workbooks::testing::WithoutSpaces(c.name));
  }
}

}  // namespace
}  // namespace workbookexport
