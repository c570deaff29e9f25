/*
 * Checks BuildResourceStatistics by building quote lines and unit price analyses from short text
 * specs and comparing the rows, total or error that come back. Show flattens a resulting row into
 * one string, so a whole result reads as a list. One table covers accepted input and one refused
 * input, and two further tests drive the limit on expanded rows. Prices, amounts and analysis
 * totals are given separately and nothing here reconciles them, so a new case has to keep its own
 * numbers consistent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/errors/errors.h"
#include "internal/workbookexport/workbookexport.h"

namespace workbookexport {
namespace {

// Bad text is recorded as a failure, but the helper returns a value and so cannot use ASSERT; it
// goes on with a default Decimal, and later mismatches may follow from that.
Decimal Dec(std::string_view text) {
  auto value = base::decimal::Parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Decimal());
}

// The amount is passed in and not computed from quantity and price, because the build scales the
// given amount by the factor and does not multiply it out: a quantity of 1.05 at 2000 needs an
// explicit 2100.
ProjectionUnitPriceAnalysisRow Direct(std::string kind, std::string category, std::string code,
                                      std::string name, std::string unit, std::string_view quantity,
                                      std::string_view price, std::string_view amount) {
  ProjectionUnitPriceAnalysisRow row;
  row.RowKind = std::move(kind);
  row.Category = std::move(category);
  row.Code = std::move(code);
  row.Name = std::move(name);
  row.Unit = std::move(unit);
  row.Quantity = Dec(quantity);
  row.PriceSource = "DIRECT";
  row.UnitPrice = Dec(price);
  row.Amount = Dec(amount);
  return row;
}

// Name and unit are fixed, so two of these rows with one code share an identity and merge even
// when their prices differ.
ProjectionUnitPriceAnalysisRow Labor(std::string code, std::string_view quantity,
                                     std::string_view price, std::string_view amount) {
  return Direct("RESOURCE", "LABOR", std::move(code), "技工", "工", quantity, price, amount);
}

// The linked row's own price and amount must not count; they are set to something visible.
ProjectionUnitPriceAnalysisRow Link(std::string target, std::string_view quantity) {
  ProjectionUnitPriceAnalysisRow row;
  // Has no effect on a linked row: the price source sends it to the other analysis before any row
  // kind is checked.
  row.RowKind = "WORK_ITEM";
  row.Name = "引用 " + target;
  row.Quantity = Dec(quantity);
  row.PriceSource = "LINKED_ANALYSIS";
  row.UnitPrice = Dec("999");
  row.Amount = Dec("999");
  row.LinkedAnalysisID = std::move(target);
  return row;
}

// Calculated and adopted price are independent inputs. Where they differ, each expansion of the
// analysis brings an adjustment row and spends one more unit of the expansion limit, so cases that
// want neither pass the same value twice.
ProjectionUnitPriceAnalysis Analysis(std::string id, std::string unit,
                                     std::string_view output_quantity, std::string_view calculated,
                                     std::string_view adopted,
                                     std::vector<ProjectionUnitPriceAnalysisRow> rows) {
  ProjectionUnitPriceAnalysis analysis;
  analysis.ID = std::move(id);
  analysis.AnalysisNo = "N-" + analysis.ID;
  analysis.OutputUnit = std::move(unit);
  analysis.OutputQuantity = Dec(output_quantity);
  analysis.CalculatedUnitPrice = Dec(calculated);
  analysis.AdoptedUnitPrice = Dec(adopted);
  analysis.Rows = std::move(rows);
  return analysis;
}

// One quote line as text. An empty analysis makes the line a work item of its own; otherwise the
// id is looked up, and the price only sets the line amount that the expanded rows have to reach.
struct LineSpec {
  std::string code, name, unit;
  std::string_view quantity, price;
  std::string analysis;
};

std::vector<std::shared_ptr<const ProjectionLine>> Lines(const std::vector<LineSpec>& specs) {
  std::vector<std::shared_ptr<const ProjectionLine>> lines;
  for (const LineSpec& spec : specs) {
    auto line = std::make_shared<ProjectionLine>();
    line->ID = "line-" + std::to_string(lines.size() + 1);
    line->Code = spec.code;
    line->Name = spec.name;
    line->Unit = spec.unit;
    line->Quantity = Dec(spec.quantity);
    line->AdoptedUnitPrice = Dec(spec.price);
    line->UnitPriceAnalysisID = spec.analysis;
    lines.push_back(std::move(line));
  }
  return lines;
}

// code|name|unit|kind|category|quantity|unit price|amount|labor equipment material misc
std::string Show(const ResourceStatistic& row) {
  // The four category amounts are printed beside the amount itself, so an amount booked under the
  // wrong category shows up even though the total is right.
  return row.Code + "|" + row.Name + "|" + row.Unit + "|" + row.RowKind + "|" + row.Category + "|" +
         row.Quantity.String() + "|" + row.UnitPrice.String() + "|" + row.Amount.String() + "|" +
         row.Labor.String() + " " + row.Equipment.String() + " " + row.Material.String() + " " +
         row.Miscellaneous.String();
}

// In the first case with a line the factor is 3 / 1 = 3: labor 600 * 3 = 1800, material 2100 * 3 =
// 6300 and the adjustment 3 * (2750 - 2700) = 150. Together they make 8250, which is the line's 3
// * 2750, so no rounding row follows.
TEST(ResourceStatistics, ExpandsMergesAndClosesTheGapToTheLineAmounts) {
  struct Case {
    std::string_view name;
    std::vector<LineSpec> lines;
    std::vector<ProjectionUnitPriceAnalysis> analyses;
    std::vector<std::string> want;
    std::string_view total;
  };
  const std::vector<ProjectionUnitPriceAnalysis> concrete = {
      Analysis("A1", "m3", "1", "2700", "2750",
               {Labor("L01", "0.5", "1200", "600"),
                Direct("RESOURCE", "MATERIAL", "M01", "混凝土", "m3", "1.05", "2000", "2100")})};
  // A third of an analysis: 1 / 3 is rounded to 16 places, times 100 is 33.33333333333333, the
  // line rounds to 33, and the rounding row brings the -0.33333333333333 between them. Lines
  // without an analysis are rounded before they merge: 2.5 * 3 = 7.5 counts as 8, plus 3 gives 11.
  // B linked twice has an output of 2, so its factors are 0.5 and 1 and the quantity is 1.5. An
  // adjustment row follows the rows of its analysis, because it is added when that analysis is
  // finished.
  const Case kCases[] = {
      {"no lines; an unused analysis is only indexed", {}, concrete, {}, "0"},
      {"adopted price above the calculated one",
       {{"", "混凝土澆置", "m3", "3", "2750", "A1"}},
       concrete,
       {"L01|技工|工|RESOURCE|LABOR|1.5|1200|1800|1800 0 0 0",
        "M01|混凝土|m3|RESOURCE|MATERIAL|3.15|2000|6300|0 0 6300 0",
        "|Unit price analysis adjustment|m3|WORK_ITEM||3|50|150|0 0 0 0"},
       "8250"},
      {"a third of an analysis, rounded to the line's whole dollars",
       {{"", "雜項", "式", "1", "33.3333", "B"}},
       {Analysis("B", "式", "3", "100", "100",
                 {Direct("RESOURCE", "MISCELLANEOUS", "X1", "雜支", "式", "1", "100", "100")})},
       {"X1|雜支|式|RESOURCE|MISCELLANEOUS|0.3333333333333333|100|33.33333333333333|0 0 0 "
        "33.33333333333333",
        "|Line amount rounding adjustment||WORK_ITEM||1|-0.33333333333333|-0.33333333333333|0 0 "
        "0 0"},
       "33"},
      {"one resource in two analyses at one price (5 equals 5.00)",
       {{"", "甲", "式", "1", "1200", "P"}, {"", "乙", "式", "2", "1200", "Q"}},
       {Analysis("P", "式", "1", "1200", "1200", {Labor("L1", "1", "1200", "1200")}),
        Analysis("Q", "式", "1", "1200", "1200", {Labor("L1", "1", "1200.00", "1200")})},
       {"L1|技工|工|RESOURCE|LABOR|3|1200|3600|3600 0 0 0"},
       "3600"},
      {"one resource at two prices; the same code as a work item stays apart",
       {{"", "甲", "式", "1", "1200", "P"},
        {"", "乙", "式", "1", "1300", "Q"},
        {"L1", "技工", "工", "1", "10", ""}},
       {Analysis("P", "式", "1", "1200", "1200", {Labor("L1", "1", "1200", "1200")}),
        Analysis("Q", "式", "1", "1300", "1300", {Labor("L1", "1", "1300", "1300")})},
       {"L1|技工|工|RESOURCE|LABOR|2|0|2500|2500 0 0 0", "L1|技工|工|WORK_ITEM||1|10|10|0 0 0 0"},
       "2510"},
      {"one code under another category, unit or name is another resource",
       {{"", "甲", "式", "1", "500", "A"}},
       {Analysis("A", "式", "1", "500", "500",
                 {Labor("L1", "1", "100", "100"),
                  Direct("RESOURCE", "EQUIPMENT", "L1", "技工", "工", "1", "100", "100"),
                  Direct("RESOURCE", "LABOR", "L1", "技工", "時", "1", "100", "100"),
                  Direct("RESOURCE", "LABOR", "L1", "大工", "工", "1", "100", "100"),
                  Labor("L1", "1", "100", "100")})},
       {"L1|技工|工|RESOURCE|LABOR|2|100|200|200 0 0 0",
        "L1|技工|工|RESOURCE|EQUIPMENT|1|100|100|0 100 0 0",
        "L1|技工|時|RESOURCE|LABOR|1|100|100|100 0 0 0",
        "L1|大工|工|RESOURCE|LABOR|1|100|100|100 0 0 0"},
       "500"},
      {"lines without an analysis: coded ones merge, uncoded ones never do",
       {{"", "搬運", "式", "1", "100", ""},
        {"C1", "拆除", "m2", "2.5", "3", ""},
        {"", "搬運", "式", "1", "100", ""},
        {"C1", "拆除", "m2", "1", "3", ""}},
       {},
       {"|搬運|式|WORK_ITEM||1|100|100|0 0 0 0", "C1|拆除|m2|WORK_ITEM||3.5|3|11|0 0 0 0",
        "|搬運|式|WORK_ITEM||1|100|100|0 0 0 0"},
       "211"},
      {"an analysis linked twice is expanded twice and its rows merge",
       {{"", "甲", "式", "1", "150", "A"}},
       {Analysis("A", "式", "1", "150", "150", {Link("B", "1"), Link("B", "2")}),
        Analysis("B", "組", "2", "50", "50", {Labor("L1", "1", "100", "100")})},
       {"L1|技工|工|RESOURCE|LABOR|1.5|100|150|150 0 0 0"},
       "150"},
      {"one analysis on two branches, an adjustment row at every level",
       {{"", "甲", "式", "2", "16", "A"}},
       {Analysis("A", "式", "1", "15", "16", {Link("B", "1"), Link("C", "1")}),
        Analysis("B", "組", "1", "5", "6", {Labor("L1", "1", "5", "5")}),
        Analysis("C", "組", "1", "9", "9",
                 {Link("B", "1"),
                  Direct("RESOURCE", "MATERIAL", "M1", "砂", "m3", "1", "3", "3")})},
       {"L1|技工|工|RESOURCE|LABOR|4|5|20|20 0 0 0",
        "|Unit price analysis adjustment|組|WORK_ITEM||2|1|2|0 0 0 0",
        "|Unit price analysis adjustment|組|WORK_ITEM||2|1|2|0 0 0 0",
        "M1|砂|m3|RESOURCE|MATERIAL|2|3|6|0 0 6 0",
        "|Unit price analysis adjustment|式|WORK_ITEM||2|1|2|0 0 0 0"},
       "32"},
      {"an empty row kind is a resource; a work item keeps no category",
       {{"", "甲", "式", "1", "130", "A"}},
       {Analysis("A", "式", "1", "130", "130",
                 {Direct("", "LABOR", "L1", "技工", "工", "1", "100", "100"),
                  Direct("", "EQUIPMENT", "E1", "吊車", "hr", "1", "20", "20"),
                  Direct("WORK_ITEM", "MATERIAL", "W1", "小工項", "式", "1", "10", "10")})},
       {"L1|技工|工|RESOURCE|LABOR|1|100|100|100 0 0 0",
        "E1|吊車|hr|RESOURCE|EQUIPMENT|1|20|20|0 20 0 0",
        "W1|小工項|式|WORK_ITEM||1|10|10|0 0 0 0"},
       "130"},
      {"a negative output quantity gives a negative factor",
       {{"", "甲", "式", "1", "-50", "A"}},
       {Analysis("A", "式", "-2", "-50", "-50", {Labor("L1", "1", "100", "100")})},
       {"L1|技工|工|RESOURCE|LABOR|-0.5|100|-50|-50 0 0 0"},
       "-50"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = BuildResourceStatistics(Lines(c.lines), c.analyses);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::string> rows;
    for (const ResourceStatistic& row : got->Rows) rows.push_back(Show(row));
    // Compares order as well as content: a merged row stands where its resource was first met, and
    // the rounding row comes last.
    EXPECT_EQ(rows, c.want);
    EXPECT_EQ(got->TotalAmount, Dec(c.total)) << got->TotalAmount.String();
  }
}

// A refusal covers the whole build: one bad line leaves no partial rows, even when an earlier line
// was fine. The analyses are indexed before the lines are read, so the three cases without lines
// fail there with the bare message, while later checks add a detail after the colon.
TEST(ResourceStatistics, RefusesWhatCannotBeExpanded) {
  struct Case {
    std::string_view name;
    std::vector<LineSpec> lines;
    std::vector<ProjectionUnitPriceAnalysis> analyses;
    std::string_view want;
  };
  const auto ok = [](std::string id) {
    return Analysis(std::move(id), "式", "1", "100", "100", {Labor("L1", "1", "100", "100")});
  };
  // The analysis has the id that on_a asks for. Without that match the row would not be reached,
  // since an unused analysis is only indexed.
  const auto with_row = [](ProjectionUnitPriceAnalysisRow row) {
    return std::vector<ProjectionUnitPriceAnalysis>{
        Analysis("A", "式", "1", "100", "100", {std::move(row)})};
  };
  const std::vector<LineSpec> on_a = {{"", "甲", "式", "1", "100", "A"}};
  ProjectionUnitPriceAnalysisRow no_source = Labor("L1", "1", "100", "100");
  no_source.PriceSource = "";
  ProjectionUnitPriceAnalysisRow lower_case_source = Labor("L1", "1", "100", "100");
  // Sources are matched by exact text, so lower case counts as unknown.
  lower_case_source.PriceSource = "direct";
  // Cycles are found through the ids on the current path: A is there, B joins it, and the link
  // back to A cannot be added a second time. In the other cycle it is B that meets itself. The
  // last case multiplies 10^10 by 10^12, and 10^22 is beyond the 9.2 * 10^18 that a signed 64-bit
  // integer holds.
  const Case kCases[] = {
      {"an analysis without an id", {}, {ok("A"), ok("")}, "invalid workbook projection value"},
      {"an unused analysis of output quantity zero",
       {},
       {Analysis("A", "式", "0.000", "1", "1", {})},
       "invalid workbook projection value"},
      {"two analyses with one id", {}, {ok("A"), ok("A")}, "invalid workbook projection value"},
      {"a line on an analysis that is not there",
       {{"", "甲", "式", "1", "100", "A"}, {"", "乙", "式", "1", "100", "Z"}},
       {ok("A")},
       "invalid workbook projection value: line analysis"},
      {"two analyses linking each other",
       on_a,
       {Analysis("A", "式", "1", "1", "1", {Link("B", "1")}),
        Analysis("B", "式", "1", "1", "1", {Link("A", "1")})},
       "invalid workbook projection value: analysis cycle"},
      {"an analysis linking itself below another",
       on_a,
       {Analysis("A", "式", "1", "1", "1", {Link("B", "1")}),
        Analysis("B", "式", "1", "1", "1", {Labor("L1", "1", "1", "1"), Link("B", "1")})},
       "invalid workbook projection value: analysis cycle"},
      {"a row kind that is neither resource nor work item", on_a,
       with_row(Direct("GROUP", "LABOR", "L1", "技工", "工", "1", "100", "100")),
       "invalid workbook projection value: analysis row kind"},
      {"a resource without a category", on_a,
       with_row(Direct("", "", "L1", "技工", "工", "1", "100", "100")),
       "invalid workbook projection value: resource category"},
      {"a category in lower case", on_a,
       with_row(Direct("RESOURCE", "labor", "L1", "技工", "工", "1", "100", "100")),
       "invalid workbook projection value: resource category"},
      {"a link to an analysis that is not there", on_a, with_row(Link("Z", "1")),
       "invalid workbook projection value: linked analysis"},
      {"a row without a price source", on_a, with_row(no_source),
       "invalid workbook projection value: analysis price source"},
      {"a price source in lower case", on_a, with_row(lower_case_source),
       "invalid workbook projection value: analysis price source"},
      {"a line amount beyond 64 bits",
       {{"", "甲", "式", "10000000000", "1000000000000", ""}},
       {},
       "invalid workbook projection value: line amount"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = BuildResourceStatistics(Lines(c.lines), c.analyses);
    ASSERT_FALSE(got.has_value());
    // Details are added by wrapping the error, so this checks that the sentinel is still
    // recognised underneath the longer message.
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidProjectionValue));
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Each analysis links the next one twice: 2^40 expansions unless the build stops.
TEST(ResourceStatistics, StopsADoublingChainOfLinkedAnalyses) {
  std::vector<ProjectionUnitPriceAnalysis> analyses;
  // Expanding the analysis k steps above the last one reaches 3 * 2^k - 2 rows: 1 for the last,
  // then 4, then 10. At k = 19 that is 1,572,862, so the limit of 1,000,000 is passed long before
  // the root's first link is finished.
  constexpr int kDepth = 40;
  for (int i = 0; i < kDepth; ++i) {
    const std::string next = "A" + std::to_string(i + 1);
    analyses.push_back(
        Analysis("A" + std::to_string(i), "式", "1", "1", "1", {Link(next, "1"), Link(next, "1")}));
  }
  // The chain needs a real end: the first path gets down here after 40 links, and a missing target
  // would be refused as a linked analysis before the limit could be reached.
  analyses.push_back(
      Analysis("A" + std::to_string(kDepth), "式", "1", "1", "1", {Labor("L1", "1", "1", "1")}));
  // Two links to one analysis are no cycle, because its id leaves the path once it is finished;
  // the error has to be the limit.
  auto got = BuildResourceStatistics(Lines({{"", "甲", "式", "1", "1", "A0"}}), analyses);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidProjectionValue));
  EXPECT_EQ(got.error().Message(), "invalid workbook projection value: analysis expansion limit");
}

// The limit counts every row an expansion reaches (links included) over the whole build: a
// thousand links to an analysis of 999 rows reach exactly 1,000,000.
TEST(ResourceStatistics, AllowsAMillionExpandedRowsAndNoMore) {
  struct Case {
    std::string_view name;
    bool extra_row;
    bool ok;
  };
  const Case kCases[] = {
      {"exactly the limit", false, true},
      {"one row past it", true, false},
  };
  std::vector<ProjectionUnitPriceAnalysisRow> leaf_rows(999, Labor("L1", "1", "1", "1"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<ProjectionUnitPriceAnalysisRow> root_rows(1000, Link("LEAF", "1"));
    // As the last row of the root, it is reached when the other rows have already spent the whole
    // limit.
    if (c.extra_row) root_rows.push_back(Labor("L2", "1", "1", "1"));
    const std::vector<ProjectionUnitPriceAnalysis> analyses = {
        Analysis("ROOT", "式", "1", "1", "1", root_rows),
        Analysis("LEAF", "式", "1", "1", "1", leaf_rows)};
    // The price equals 1000 * 999 * 1, so no rounding row joins the single merged one. With the
    // extra row the expansion fails before the line amount is worked out, so the price can stay as
    // it is.
    auto got = BuildResourceStatistics(Lines({{"", "甲", "式", "1", "999000", "ROOT"}}), analyses);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_EQ(got->Rows.size(), 1u);
      EXPECT_EQ(got->Rows[0].Quantity, Dec("999000"));
      EXPECT_EQ(got->TotalAmount, Dec("999000"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(),
                "invalid workbook projection value: analysis expansion limit");
    }
  }
}

}  // namespace
}  // namespace workbookexport
