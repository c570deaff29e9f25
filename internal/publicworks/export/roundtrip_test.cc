// The read-back of written budget workbooks: what passes (discounts, linked analyses, the
// decimal texts), and each difference with the exact refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xlsx/workbook.h"
#include "base/xlsx/xlsxtest.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/export_testing.h"

namespace publicworks::exports {
namespace {

using testing::Quote;
using workbookexport::ProjectionLine;

// Linked analyses that lines also use, under a discount, with a negative line and quantities
// whose texts lose their trailing zeros.
Quote Discounted() {
  Quote q = testing::LinkedQuote();
  // The two lines are added to those that LinkedQuote brings, and their totals are quantity times
  // price: 120 x -2.50 is -300 and 1.50 x 800 is 1200.
  q.tree[0].Children.push_back(testing::Line({.number = "3",
                                              .name = "AC路面刨除",
                                              .unit = "M2",
                                              .quantity = "120",
                                              .price = "-2.50",
                                              .budget_total = -300,
                                              .code = "02742"},
                                             "壹"));
  q.tree[0].Children.push_back(testing::Line({.number = "4",
                                              .name = "擋土牆",
                                              .unit = "M",
                                              .quantity = "1.50",
                                              .price = "800",
                                              .budget_total = 1200,
                                              .code = "03210"},
                                             "壹"));
  for (ProjectionNode& n : q.tree[0].Children) n.Depth = 1;
  // The discount sits outside the lines, so the total recomputed from them misses the net total
  // and the tolerated warning is exercised. Net 5400 and tax 270 make the gross 5670.
  q.adjustments = {testing::Adjustment("DISCOUNT", "", -506)};
  q.totals = {.NetTotal = 5400, .TaxTotal = 270, .GrossTotal = 5670};
  return q;
}

// Sets no authority, adjustments or analyses, and takes the sum of the lines as net total, so
// twelve lines give 120. Without adjustments the recomputed total agrees and no warning is raised.
Quote Plain(int lines) {
  Quote q;
  for (int i = 1; i <= lines; ++i) {
    q.tree.push_back(testing::Line({.number = std::to_string(i),
                                    .name = "項目 " + std::to_string(i),
                                    .price = "10",
                                    .budget_total = 10,
                                    .code = "C" + std::to_string(i)}));
  }
  q.totals = {.NetTotal = 10 * lines, .TaxTotal = 0, .GrossTotal = 10 * lines};
  return q;
}

std::string Written(const Quote& q) {
  auto bytes = WritePCCESWorkbook(q.Projection());
  // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed write is
  // recorded as a test failure and goes on as an empty string.
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes.value_or("");
}

TEST(RoundTripTest, WrittenWorkbooksReadBack) {
  struct Case {
    const char* name;
    std::function<Quote()> quote;
  };
  const Case kCases[] = {
      {"discounted, with linked analyses that lines also use", Discounted},
      {"an empty quote", [] { return Quote{}; }},
      {"no authority", [] { return Plain(3); }},
      {"a locked total spread over the lines",
       [] {
         // Two lines of 10 make 20; the locked total takes off 5 and leaves 15. The adjustment of
         // 0 must still have its own row, since every adjustment moves the total down by one:
         // nodes in rows 7 and 8, adjustments in 9 and 10, the total in 11.
         Quote q = Plain(2);
         q.authority = "交通部公路局";
         q.adjustments = {testing::Adjustment("LOCKED_TOTAL_PROPORTIONAL", "", -5),
                          testing::Adjustment("LOCKED_TOTAL_HEADER", "差額", 0)};
         q.totals = {.NetTotal = 15, .TaxTotal = 0, .GrossTotal = 15};
         return q;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One quote serves both sides, so whatever is refused is a loss in writing or reading and not
    // a difference in the data.
    const Quote q = c.quote();
    const base::Error err = ValidatePCCESRoundTrip(Written(q), q.Projection());
    EXPECT_FALSE(err) << err.Message();
  }
}

// The workbook as the writer lays it out, with one more summary row after the total.
std::string WithRowAfterTotal(const Quote& q) {
  base::xlsxtest::TestPackage package;
  for (const ProjectedSheet& sheet : ProjectedSheets(q.Projection(), 0)) {
    base::xlsxtest::TestSheet& out = package.sheets.emplace_back();
    out.name = sheet.Name;
    std::vector<ProjectedRow> rows = sheet.Rows;
    if (out.name == "預算總表") {
      // As wide as the first row, with text in the second cell only. With two lines the total is
      // in row 9, so this one lands in row 10, which SummaryRowsMatch refuses.
      ProjectedRow extra(rows.front().size());
      extra[1].text = "備註";
      rows.push_back(std::move(extra));
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        const ProjectedCell& cell = rows[r][c];
        if (cell.text.empty()) continue;
        // Positions count from 0 here and from 1 in cell names, so rows[9][1] becomes column 2 of
        // row 10. The last value sets cells that hold an integer or a decimal apart from plain
        // text.
        out.cells.push_back({base::xlsx::CellName(static_cast<int>(c) + 1, static_cast<int>(r) + 1),
                             cell.text, cell.integer.has_value() || cell.decimal.has_value()});
      }
    }
  }
  return base::xlsxtest::Build(package);
}

TEST(RoundTripTest, DifferencesAreRefused) {
  struct Case {
    const char* name;
    // bytes makes the workbook and expected the quote it is held against. Both are called in the
    // loop, not while the table is built.
    std::function<std::string()> bytes;
    std::function<Quote()> expected;
    std::string want;  // after "workbook export validation failed: "; a prefix when it ends in ": "
    std::function<void(ExportProjection&)> fields = nullptr;  // the expected project fields
  };
  // make is captured by value because the returned function is called after written has returned.
  const auto written = [](std::function<Quote()> make) {
    return [make] { return Written(make()); };
  };
  // Starts from a new Discounted quote at each call, so a change to the quote does not carry over
  // into another case.
  const auto changed = [](std::function<void(Quote&)> change) {
    return [change] {
      Quote q = Discounted();
      change(q);
      return q;
    };
  };
  const Case kCases[] = {
      {"12 detail rows read where 13 are expected", written([] { return Plain(12); }),
       [] { return Plain(13); }, "detail row count mismatch: got 12 want 13"},
      {"the third row differs", written([] { return Plain(13); }),
       [] {
         Quote q = Plain(13);
         q.tree[2].Name = "項目 三";
         return q;
       },
       "detail row 3 mismatch"},
      {"a line code differs by a trailing space", written(Discounted), changed([](Quote& q) {
         // Line points to a const ProjectionLine, so the cast is needed to change it in place.
         // Children[2] is the first line that Discounted adds; the group itself is detail row 1,
         // so this child is row 4.
         auto line = std::const_pointer_cast<ProjectionLine>(q.tree[0].Children[2].Line);
         line->Code += " ";
       }),
       "detail row 4 mismatch"},
      {"a line amount differs, and with it its group's", written(Discounted), changed([](Quote& q) {
         // The detail row differs here too, but the issues are looked at first: the expected
         // summary amounts no longer match, so the warning is not tolerated and its code is
         // reported.
         auto line = std::const_pointer_cast<ProjectionLine>(q.tree[0].Children[2].Line);
         line->BudgetLineTotal = -301;
       }),
       "exported workbook has contract issues: WORKBOOK_SUMMARY_TOTAL_MISMATCH"},
      {"an agency still written when none is expected", written(Discounted),
       changed([](Quote& q) { q.authority = ""; }), "summary field \"主辦機關\" mismatch"},
      {"a field value differs", written(Discounted), Discounted,
       "summary field \"施工地點\" mismatch", [](ExportProjection& p) { p.Location += " "; }},
      {"an agency expected but not written", written([] { return Plain(1); }),
       [] {
         Quote q = Plain(1);
         q.authority = "交通部公路局";
         return q;
       },
       "exported workbook omitted summary fields"},
      {"a summary row after the total", [] { return WithRowAfterTotal(Plain(2)); },
       [] { return Plain(2); }, "summary rows mismatch"},
      {"the net total differs, so the recomputed total's warning stands", written(Discounted),
       changed(
           [](Quote& q) { q.totals = {.NetTotal = 5401, .TaxTotal = 270, .GrossTotal = 5671}; }),
       "exported workbook has contract issues: WORKBOOK_SUMMARY_TOTAL_MISMATCH"},
      {"the net total differs without the warning", written([] { return Plain(2); }),
       [] {
         // The written total of 20 equals the recomputed one, so there is no warning, and the
         // lists all match; the last check finds 20 where 21 is expected.
         Quote q = Plain(2);
         q.totals.NetTotal = 21;
         return q;
       },
       "summary rows mismatch"},
      {"an adjustment's amount differs", written(Discounted),
       changed([](Quote& q) { q.adjustments[0].Amount = -505; }),
       "exported workbook has contract issues: WORKBOOK_SUMMARY_TOTAL_MISMATCH"},
      {"an analysis without components",
       written(changed([](Quote& q) { q.analyses[1].Rows.clear(); })),
       changed([](Quote& q) { q.analyses[1].Rows.clear(); }),
       "exported workbook has contract issues: WORKBOOK_ANALYSIS_BLOCK_INVALID"},
      {"one analysis more expected", written(Discounted),
       changed([](Quote& q) { q.analyses.push_back(q.analyses[1]); }),
       "analysis block count mismatch: got 2 want 3"},
      {"a block head differs", written(Discounted),
       changed([](Quote& q) { q.analyses[0].OutputQuantity = testing::D("2"); }),
       "analysis block 1 mismatch"},
      {"a block named by the analysis number instead of its line's", written(Discounted),
       changed([](Quote& q) { q.analyses[0].SourceItemNumber = ""; }), "analysis block 1 mismatch"},
      {"a block's component count differs", written(Discounted), changed([](Quote& q) {
         // The copied component is given an amount of 0, so the block total in the head stays the
         // same. The head is compared first and would otherwise hide the count.
         q.analyses[1].Rows.push_back(q.analyses[1].Rows[0]);
         q.analyses[1].Rows.back().Amount = testing::D("0");
       }),
       "analysis block 2 component count mismatch"},
      {"a component's remark differs", written(Discounted),
       changed([](Quote& q) { q.analyses[0].Rows[0].Note = "夜間"; }),
       "analysis block 1 component 1 mismatch"},
      {"a linked component remark naming the analysis number", written(Discounted),
       changed([](Quote& q) { q.analyses[0].Rows[1].LinkedAnalysisID = "none"; }),
       "analysis block 1 component 2 mismatch"},
      {"one resource row more expected", written(Discounted),
       changed([](Quote& q) { q.statistics.push_back(q.statistics[0]); }),
       "resource row count mismatch: got 2 want 3"},
      {"a resource's category amount differs", written(Discounted),
       changed([](Quote& q) { q.statistics[1].Equipment = testing::D("0.01"); }),
       "resource row 2 mismatch"},
      {"not a workbook", [] { return std::string("PK not really"); }, Discounted,
       "exported workbook cannot be inspected: "},
  };
  const std::string kPrefix = "workbook export validation failed: ";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Quote expected = c.expected();
    ExportProjection projection = expected.Projection();
    // fields is empty unless a case sets it, and calling an empty std::function throws.
    if (c.fields) c.fields(projection);
    const base::Error err = ValidatePCCESRoundTrip(c.bytes(), projection);
    // ASSERT ends the test at the first workbook that is accepted, because the message checks
    // below need an error.
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, workbookexport::ErrInvalidExport));
    // A want that ends in ": " is followed by the inspection's own message, which the table does
    // not fix; the others must match to the last character.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.Message().starts_with(kPrefix + c.want)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), kPrefix + c.want);
    }
  }
}

}  // namespace
}  // namespace publicworks::exports
