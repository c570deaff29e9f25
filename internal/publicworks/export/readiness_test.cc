// The readiness check on hand-built projections: every issue code where the check meets it, the
// limits at their exact boundaries, overflowing sums, and the preview of the four sheets.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/export_testing.h"

namespace publicworks::exports {
namespace {

using workbookexport::ProjectionLine;
using workbookexport::ProjectionQuoteLevelAdjustment;
using workbookexport::ReadinessIssue;
using workbookexport::ResourceStatistic;

// The longest text the check accepts, so the cases use kMiB for a pass and kMiB + 1 for an issue.
constexpr std::size_t kMiB = 1048576;

// The two inputs of the check, kept together so that a case can change either through one
// reference.
struct ReadinessQuote {
  PCCESProjectSnapshot snapshot;
  VarnestraExportProjection projection;
};

// Switch on, every required text there, nothing else: the smallest ready quote.
ReadinessQuote MinimalReady() {
  ReadinessQuote q;
  q.snapshot.VarnestraFormat = "PCCES";
  q.snapshot.Enabled = true;
  // The fourth field, the authority name, stays empty because the check does not require it.
  q.snapshot.Extension = {"PW-001", "公共建設", "花蓮市", ""};
  q.projection.Source.QuoteID = "0b0f5d2e-3c1c-4b7a-9d55-6f1c2b3a4d5e";
  // The tree, the resources and the totals stay empty, so every sum is 0 against 0 and matches.
  q.projection.Header.ProjectName = "道路改善";
  return q;
}

// The check compares Depth with the node's position, so a nested group needs its level passed in.
ProjectionNode Group(std::string number, std::int64_t depth = 0) {
  ProjectionNode n = testing::Group(number, "工程 " + number);
  n.Depth = depth;
  return n;
}

// With the default budget total of 0 a line leaves all sums unchanged, so a case about texts or
// structure need not set totals.
ProjectionNode Line(std::string number, std::string code, std::int64_t budget_total = 0,
                    std::int64_t depth = 0) {
  ProjectionNode n = testing::Line({.number = number,
                                    .name = "工程 " + number,
                                    .unit = "M2",
                                    .price = std::to_string(budget_total),
                                    .budget_total = budget_total,
                                    .code = std::move(code)});
  n.Depth = depth;
  return n;
}

// Derives the gross, so these totals always agree with each other. Cases that want a gross
// mismatch, or a net plus tax beyond 64 bits, assign Totals directly.
void SetTotals(ReadinessQuote& q, std::int64_t net, std::int64_t tax = 0) {
  q.projection.Totals = {net, tax, net + tax};
}

// Every statistic has the code R1; a case can hold many because the check does not look for
// repeated resource codes.
ResourceStatistic Resource(std::int64_t amount) {
  ResourceStatistic s;
  s.Code = "R1";
  s.Name = "工";
  s.Unit = "工";
  s.RowKind = "RESOURCE";
  s.Amount = Decimal::FromInt64(amount);
  return s;
}

// Overwrites kind and category after building the row, so a case can combine them freely,
// including empty and unknown values.
ProjectionUnitPriceAnalysisRow AnalysisRow(std::string kind, std::string category,
                                           std::int64_t amount) {
  ProjectionUnitPriceAnalysisRow r =
      testing::Component({.name = "技術工", .amount = std::to_string(amount)});
  r.RowKind = std::move(kind);
  r.Category = std::move(category);
  return r;
}

// Has no rows and zero totals, which match. Only an empty number makes it incomplete; an empty ID
// is no issue.
ProjectionUnitPriceAnalysis Analysis(std::string id, std::string number) {
  ProjectionUnitPriceAnalysis a;
  a.ID = std::move(id);
  a.AnalysisNo = std::move(number);
  a.Name = "擋土牆";
  a.OutputUnit = "M";
  a.OutputQuantity = Decimal(1, 0);
  return a;
}

// The order is kind, the fixed "adj", name and amount. The repeated "adj" raises no issue, so one
// adjustment can be copied thousands of times.
ProjectionQuoteLevelAdjustment Adjustment(std::string kind, std::int64_t amount,
                                          std::string name = "") {
  return {std::move(kind), "adj", std::move(name), amount};
}

// Numbers and codes count up from 1, so none repeat, and every total is 0. A large tree can
// therefore raise nothing but the limit issues.
std::vector<ProjectionNode> FlatLines(std::int64_t count) {
  std::vector<ProjectionNode> nodes;
  nodes.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 1; i <= count; ++i) {
    nodes.push_back(Line(std::to_string(i), "C" + std::to_string(i)));
  }
  return nodes;
}

// Keeps order and repeats, so comparing with a case's list also checks how often and in which
// sequence the issues come.
std::vector<std::string> Codes(const std::vector<ReadinessIssue>& issues) {
  std::vector<std::string> out;
  for (const ReadinessIssue& i : issues) out.push_back(i.Code + "@" + i.Field);
  return out;
}

// The change is applied to a fresh minimal quote, so each expected issue comes from that change
// alone. An empty list means the quote is ready.
struct Case {
  const char* name;
  std::function<void(ReadinessQuote&)> change;
  std::vector<std::string> want;  // "CODE@field" in order
};

const Case kCases[] = {
    {"the minimal quote is ready", [](ReadinessQuote&) {}, {}},
    {"switch off and every project text blank, in check order",
     [](ReadinessQuote& q) {
       q.snapshot.Enabled = false;
       q.projection.Header.ProjectName = " \t";
       // U+3000 and U+00A0 are Unicode white space and count as blank. The empty fourth text, the
       // authority name, adds no issue.
       q.snapshot.Extension = {"\u3000", "", "\u00a0", ""};
     },
     {"PCCES_DISABLED@publicWorksEnabled", "PROJECT_NAME_REQUIRED@projectName",
      "ENGINEERING_NUMBER_REQUIRED@engineeringNumber",
      "ACCOUNTING_SUBJECT_REQUIRED@accountingSubject", "WORK_LOCATION_REQUIRED@workLocation"}},
    {"a zero-width space is not white space",
     [](ReadinessQuote& q) { q.projection.Header.ProjectName = "\u200b"; },
     {}},
    {"a top-level node of depth 1",
     [](ReadinessQuote& q) { q.projection.Tree.push_back(Group("壹", 1)); },
     {"PCCES_NODE_DEPTH_INVALID@tree"}},
    {"a child one level too deep and an unknown node type",
     [](ReadinessQuote& q) {
       ProjectionNode g = Group("壹");
       // Below a top-level group the right depth is 1, so 2 is one level too deep.
       g.Children.push_back(Line("壹.1", "A1", 0, 2));
       ProjectionNode other = Group("貳");
       // Its depth, number and name are in order, so the unknown type is its only issue.
       other.NodeType = "NOTE";
       q.projection.Tree = {g, other};
     },
     {"PCCES_NODE_DEPTH_INVALID@tree", "PCCES_NODE_UNSUPPORTED@tree"}},
    {"three lines with one code: two duplicates",
     [](ReadinessQuote& q) {
       // The first A1 is new; the second and the third each report a duplicate.
       q.projection.Tree = {Line("1", "A1"), Line("2", "A1"), Line("3", "A1")};
     },
     {"PCCES_EXTERNAL_CODE_DUPLICATE@tree.code", "PCCES_EXTERNAL_CODE_DUPLICATE@tree.code"}},
    {"codes and numbers differing by a trailing space are not duplicates",
     [](ReadinessQuote& q) {
       q.projection.Tree = {Line("1", "A1"), Line("1 ", "A1 ")};
     },
     {}},
    {"a nested item number seen before, blank number, name, unit and code",
     [](ReadinessQuote& q) {
       ProjectionNode g = Group("壹");
       // The child repeats its parent's number, which shows that numbers have to be unique across
       // levels and not just among siblings.
       g.Children.push_back(Line("壹", "A1", 0, 1));
       // Number and code are a single space: both count as missing, not as new values.
       ProjectionNode blank = Line(" ", " ");
       blank.Name = "";
       // A node points to const line data, so the case casts the const away to change the unit
       // after the line is built.
       std::const_pointer_cast<ProjectionLine>(blank.Line)->Unit = "\n";
       q.projection.Tree = {g, blank};
     },
     {"PCCES_ITEM_NUMBER_DUPLICATE@tree", "PCCES_ITEM_NUMBER_REQUIRED@tree",
      "PCCES_NODE_NAME_REQUIRED@tree", "PCCES_LINE_UNIT_REQUIRED@tree.unit",
      "PCCES_LINE_EXTERNAL_CODE_REQUIRED@tree.code"}},
    {"a line without line data adds nothing and needs no unit or code",
     [](ReadinessQuote& q) {
       ProjectionNode n = Line("1", "");
       // With the line data gone, the empty code passed above is never looked at.
       n.Line = nullptr;
       q.projection.Tree = {n};
     },
     {}},
    {"a line with children",
     [](ReadinessQuote& q) {
       ProjectionNode n = Line("1", "A1");
       // The child has the right depth and its own number and code, which leaves the children
       // themselves as the only issue.
       n.Children.push_back(Line("1.1", "A2", 0, 1));
       q.projection.Tree = {n};
     },
     {"PCCES_LINE_CHILDREN_UNSUPPORTED@tree"}},
    {"a group with line data is checked and counted as a line",
     [](ReadinessQuote& q) {
       // Resources and net of 100 match only if the group's 100 is counted, and the code of the
       // second line is a duplicate only if the group's code was entered.
       ProjectionNode g = Line("壹", "A1", 100);
       g.NodeType = "GROUP";
       std::const_pointer_cast<ProjectionLine>(g.Line)->Unit = "";
       q.projection.Tree = {g, Line("貳", "A1")};
       q.projection.ResourceStatistics = {Resource(100)};
       SetTotals(q, 100);
     },
     {"PCCES_GROUP_LINE_UNSUPPORTED@tree", "PCCES_LINE_UNIT_REQUIRED@tree.unit",
      "PCCES_EXTERNAL_CODE_DUPLICATE@tree.code"}},
    {"lines, adjustments, resources and tax that add up",
     [](ReadinessQuote& q) {
       // The lines come to 1500, as do the resources with 1200 + 300. The net is 1500 - 150 + 10 =
       // 1360, and with 68 tax the gross is 1428.
       q.projection.Tree = {Line("1", "A1", 1000), Line("2", "A2", 500)};
       q.projection.QuoteLevelAdjustments = {Adjustment("DISCOUNT", -150),
                                             Adjustment("LOCKED_TOTAL_HEADER", 10)};
       q.projection.ResourceStatistics = {Resource(1200), Resource(300)};
       SetTotals(q, 1360, 68);
     },
     {}},
    {"resources short of the lines, net and gross off by one",
     [](ReadinessQuote& q) {
       q.projection.Tree = {Line("1", "A1", 1000)};
       q.projection.ResourceStatistics = {Resource(999)};
       // The lines give a net of 1000, not 1001. The gross is checked against the stated net, 1001
       // + 50 = 1051, so 1050 is off by one as well.
       q.projection.Totals = {1001, 50, 1050};
     },
     {"PCCES_RESOURCE_TOTAL_MISMATCH@resourceStatistics.amount",
      "PCCES_TOTAL_NET_MISMATCH@totals.netTotal", "PCCES_TOTAL_GROSS_MISMATCH@totals.grossTotal"}},
    {"a line total past 64 bits mismatches instead of wrapping",
     [](ReadinessQuote& q) {
       constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
       // Wrapped, the two lines would come to -2, which resources, adjustment and net match.
       q.projection.Tree = {Line("1", "A1", kMax), Line("2", "A2", kMax)};
       q.projection.ResourceStatistics = {Resource(-2)};
       q.projection.QuoteLevelAdjustments = {Adjustment("DISCOUNT", 0)};
       // Tax is 0, so the gross of -2 agrees with the stated net and only the two sums built on
       // the lines mismatch.
       SetTotals(q, -2);
     },
     {"PCCES_RESOURCE_TOTAL_MISMATCH@resourceStatistics.amount",
      "PCCES_TOTAL_NET_MISMATCH@totals.netTotal"}},
    {"net plus tax past 64 bits mismatches instead of wrapping",
     [](ReadinessQuote& q) {
       constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
       q.projection.Tree = {Line("1", "A1", kMax)};
       q.projection.ResourceStatistics = {Resource(kMax)};
       // A wrapped kMax + 1 would be exactly this minimum, so only the overflow flag can reveal
       // the mismatch.
       q.projection.Totals = {kMax, 1, std::numeric_limits<std::int64_t>::min()};
     },
     {"PCCES_TOTAL_GROSS_MISMATCH@totals.grossTotal"}},
    {"an analysis of resource rows only and no work item total",
     [](ReadinessQuote& q) {
       ProjectionUnitPriceAnalysis a = Analysis("a1", "U1");
       a.Rows = {AnalysisRow("RESOURCE", "LABOR", 280), AnalysisRow("RESOURCE", "MATERIAL", 360)};
       // 2800 with exponent -1 is 280, the same as the row's amount: totals compare by value, not
       // by how they are written.
       a.CategoryTotals.Labor = Decimal(2800, -1);
       a.CategoryTotals.Material = Decimal(360, 0);
       q.projection.UnitPriceAnalyses = {a};
     },
     {}},
    {"the same analysis with a work item total of 100",
     [](ReadinessQuote& q) {
       ProjectionUnitPriceAnalysis a = Analysis("a1", "U1");
       a.Rows = {AnalysisRow("RESOURCE", "LABOR", 280)};
       a.CategoryTotals.Labor = Decimal(280, 0);
       // No row is a WORK_ITEM, so the computed total is 0 against 100. The labor total agrees and
       // stays silent.
       a.WorkItemTotal = Decimal(100, 0);
       q.projection.UnitPriceAnalyses = {a};
     },
     {"PCCES_ANALYSIS_TOTAL_MISMATCH@analyses.workItemTotal"}},
    {"work items and categories summed whatever the row kind",
     [](ReadinessQuote& q) {
       ProjectionUnitPriceAnalysis a = Analysis("a1", "U1");
       // The work items are 40 + 60 = 100 and the equipment 40, both as stated. Miscellaneous is 5
       // against 6, which gives the one issue.
       a.Rows = {AnalysisRow("WORK_ITEM", "EQUIPMENT", 40), AnalysisRow("WORK_ITEM", "", 60),
                 AnalysisRow("RESOURCE", "MISCELLANEOUS", 5)};
       a.WorkItemTotal = Decimal(100, 0);
       a.CategoryTotals.Equipment = Decimal(40, 0);
       a.CategoryTotals.Miscellaneous = Decimal(6, 0);
       q.projection.UnitPriceAnalyses = {a};
     },
     {"PCCES_ANALYSIS_CATEGORY_MISMATCH@analyses.categoryTotals"}},
    {"empty row kind and price source are allowed, unknown ones are not",
     [](ReadinessQuote& q) {
       ProjectionUnitPriceAnalysis a = Analysis("a1", "U1");
       ProjectionUnitPriceAnalysisRow empty = AnalysisRow("", "", 0);
       empty.PriceSource = "";
       // Both unknown values sit in one row, so the row gives two issues with the same code and
       // different fields.
       ProjectionUnitPriceAnalysisRow odd = AnalysisRow("NOTE", "", 0);
       odd.PriceSource = "FORMULA";
       a.Rows = {empty, odd};
       q.projection.UnitPriceAnalyses = {a};
     },
     {"PCCES_ANALYSIS_ROW_UNSUPPORTED@analyses.rows.rowKind",
      "PCCES_ANALYSIS_ROW_UNSUPPORTED@analyses.rows.priceSource"}},
    {"a link without target and a row without name or unit",
     [](ReadinessQuote& q) {
       ProjectionUnitPriceAnalysis a = Analysis("a1", "U1");
       ProjectionUnitPriceAnalysisRow link = AnalysisRow("WORK_ITEM", "", 0);
       // The row names no analysis to link to, which is the first issue expected.
       link.PriceSource = "LINKED_ANALYSIS";
       ProjectionUnitPriceAnalysisRow unnamed = AnalysisRow("RESOURCE", "", 0);
       // Name and unit are both blank, yet the row is reported once.
       unnamed.Name = " ";
       unnamed.Unit = "";
       a.Rows = {link, unnamed};
       q.projection.UnitPriceAnalyses = {a};
     },
     {"PCCES_ANALYSIS_LINK_REQUIRED@analyses.rows.linkedAnalysisId",
      "PCCES_ANALYSIS_ROW_TEXT_REQUIRED@analyses.rows"}},
    {"duplicate ids and numbers, blank texts once per analysis",
     [](ReadinessQuote& q) {
       // Repeats the ID and the number of the first analysis and lacks two texts. The last two
       // analyses have empty IDs and numbers, which are missing texts but no duplicates.
       ProjectionUnitPriceAnalysis blank = Analysis("a1", "U1");
       blank.Name = "";
       blank.OutputUnit = "";
       q.projection.UnitPriceAnalyses = {Analysis("a1", "U1"), blank, Analysis("", ""),
                                         Analysis("", "")};
     },
     {"PCCES_ANALYSIS_ID_DUPLICATE@analyses", "PCCES_ANALYSIS_TEXT_REQUIRED@analyses",
      "PCCES_ANALYSIS_NUMBER_DUPLICATE@analyses.analysisNo",
      "PCCES_ANALYSIS_TEXT_REQUIRED@analyses", "PCCES_ANALYSIS_TEXT_REQUIRED@analyses"}},
    {"an unknown adjustment kind still counts and its name is not measured",
     [](ReadinessQuote& q) {
       q.projection.QuoteLevelAdjustments = {
           Adjustment("ROW_PRICE_OVERRIDE", -10, std::string(kMiB + 1, 'x'))};
       // The net matches only because the amount of the unknown kind is counted too.
       SetTotals(q, -10);
     },
     {"QUOTE_LEVEL_ADJUSTMENT_UNSUPPORTED@quoteLevelAdjustments"}},
    {"a known adjustment's name of 1 MiB passes, one byte more does not",
     [](ReadinessQuote& q) {
       q.projection.QuoteLevelAdjustments = {
           Adjustment("DISCOUNT", 0, std::string(kMiB, 'x')),
           Adjustment("LOCKED_TOTAL_PROPORTIONAL", 0, std::string(kMiB + 1, 'x'))};
     },
     {"PCCES_TEXT_LIMIT_EXCEEDED@quoteLevelAdjustments.name"}},
    {"measured texts of exactly 1 MiB pass",
     [](ReadinessQuote& q) {
       q.projection.Header.ProjectName = std::string(kMiB, 'x');
       // The authority name is not required, but its length is measured like the other project
       // texts.
       q.snapshot.Extension.AuthorityName = std::string(kMiB, 'y');
       ProjectionUnitPriceAnalysis a = Analysis("a1", "U1");
       a.Rows = {AnalysisRow("", "", 0)};
       // Unlike the notes of tree nodes, the note of an analysis row is measured.
       a.Rows[0].Note = std::string(kMiB, 'n');
       q.projection.UnitPriceAnalyses = {a};
     },
     {}},
    {"texts one byte over 1 MiB give one issue",
     [](ReadinessQuote& q) {
       ProjectionNode g = Group("壹");
       g.Children.push_back(Line("壹.1", "A1", 0, 1));
       std::const_pointer_cast<ProjectionLine>(g.Children[0].Line)->Unit =
           std::string(kMiB + 1, 'u');
       q.projection.Tree = {g};
       ResourceStatistic s = Resource(0);
       // A second long text, in another list than the unit above, adds no second issue.
       s.Name = std::string(kMiB + 1, 'r');
       q.projection.ResourceStatistics = {s};
     },
     {"PCCES_TEXT_LIMIT_EXCEEDED@workbook"}},
    {"node notes are not measured",
     [](ReadinessQuote& q) {
       ProjectionNode g = Group("壹");
       g.Note = std::string(kMiB + 1, 'n');
       q.projection.Tree = {g};
     },
     {}},
    {"99,993 nodes fill the summary sheet's 100,000 rows",
     [](ReadinessQuote& q) { q.projection.Tree = FlatLines(99993); },
     {}},
    {"99,994 nodes exceed both limits",
     [](ReadinessQuote& q) { q.projection.Tree = FlatLines(99994); },
     {"PCCES_ROW_LIMIT_EXCEEDED@workbook", "PCCES_CELL_LIMIT_EXCEEDED@workbook"}},
    {"99,994 adjustments exceed the summary row limit only",
     [](ReadinessQuote& q) {
       // The seven fixed rows make 100,001 summary rows, while the cell bound is only 4 × 99,994 +
       // 15 + 49 = 400,040.
       q.projection.QuoteLevelAdjustments.assign(99994, Adjustment("DISCOUNT", 0));
     },
     {"PCCES_ROW_LIMIT_EXCEEDED@workbook"}},
    {"a cell bound of exactly 1,000,000 passes",
     [](ReadinessQuote& q) {
       // 4 × 99,984 + 10 × 60,000 + 15 + 49 = 1,000,000
       q.projection.QuoteLevelAdjustments.assign(99984, Adjustment("DISCOUNT", 0));
       // Both sheets stay within the row limit: 99,984 + 7 = 99,991 summary rows and 60,001
       // resource rows.
       q.projection.ResourceStatistics.assign(60000, Resource(0));
     },
     {}},
    {"a cell bound of 1,000,001 does not",
     [](ReadinessQuote& q) {
       // 10 × 99,985 + 4 × 3 + 15 × 6 + 49 = 1,000,001
       q.projection.Tree = FlatLines(99985);
       q.projection.QuoteLevelAdjustments.assign(3, Adjustment("DISCOUNT", 0));
       ProjectionUnitPriceAnalysis a = Analysis("a1", "U1");
       // An analysis takes four sheet rows beside its own when it is the only one, heading
       // included, so two rows make the 6 in the sum above.
       a.Rows.assign(2, AnalysisRow("", "", 0));
       q.projection.UnitPriceAnalyses = {a};
     },
     {"PCCES_CELL_LIMIT_EXCEEDED@workbook"}},
    {"an analysis sheet of exactly 100,000 rows is within the row limit",
     [](ReadinessQuote& q) {
       ProjectionUnitPriceAnalysis a = Analysis("a1", "U1");
       // 99,996 + 4 = 100,000 rows just fit, but at 15 cells a row the cell bound is far exceeded.
       a.Rows.assign(99996, AnalysisRow("", "", 0));
       q.projection.UnitPriceAnalyses = {a};
     },
     {"PCCES_CELL_LIMIT_EXCEEDED@workbook"}},
    {"an analysis sheet of 100,001 rows is not",
     [](ReadinessQuote& q) {
       ProjectionUnitPriceAnalysis a = Analysis("a1", "U1");
       // One more row makes 100,001, so the row issue now comes before the cell issue.
       a.Rows.assign(99997, AnalysisRow("", "", 0));
       q.projection.UnitPriceAnalyses = {a};
     },
     {"PCCES_ROW_LIMIT_EXCEEDED@workbook", "PCCES_CELL_LIMIT_EXCEEDED@workbook"}},
    {"a resource sheet of 100,000 rows",
     [](ReadinessQuote& q) { q.projection.ResourceStatistics.assign(99999, Resource(0)); },
     {"PCCES_CELL_LIMIT_EXCEEDED@workbook"}},
    {"a resource sheet of 100,001 rows",
     [](ReadinessQuote& q) { q.projection.ResourceStatistics.assign(100000, Resource(0)); },
     {"PCCES_ROW_LIMIT_EXCEEDED@workbook", "PCCES_CELL_LIMIT_EXCEEDED@workbook"}},
};

TEST(ReadinessTest, IssuesInCheckOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over to the next.
    ReadinessQuote q = MinimalReady();
    c.change(q);
    EXPECT_EQ(Codes(CollectReadinessIssues(q.snapshot, q.projection)), c.want);
  }
}

// Checks that a tree nested 50,000 levels deep gets through the whole check, not just the tree
// walk.
TEST(ReadinessTest, DeepTreeIsWalkedWithoutRecursion) {
  ReadinessQuote q = MinimalReady();
  // A chain far deeper than a thread's stack would take in recursive calls under the sanitizers.
  constexpr int kDepth = 50000;
  ProjectionNode root = Group("0", 0);
  // Points to the deepest node so far. It stays valid because each Children vector gets a single
  // element and is not touched again.
  ProjectionNode* at = &root;
  for (int d = 1; d < kDepth; ++d) {
    at->Children.push_back(Group(std::to_string(d), d));
    at = &at->Children.back();
  }
  // Moving the root hands over its children's storage, so the chain is neither copied nor walked
  // here.
  q.projection.Tree.push_back(std::move(root));
  EXPECT_EQ(Codes(CollectReadinessIssues(q.snapshot, q.projection)), std::vector<std::string>{});
  // Destroying the chain would recurse as deep; take it apart from the top instead.
  std::vector<ProjectionNode> parts;
  // One place for each node of the chain, so push_back never has to reallocate and shift the nodes
  // already in parts.
  parts.reserve(kDepth);
  parts.push_back(std::move(q.projection.Tree.front()));
  q.projection.Tree.clear();
  while (!parts.back().Children.empty()) {
    // The child has to be moved out before the parent's list is cleared; clearing it first would
    // destroy the rest of the chain recursively. At the end no part has children, so destroying
    // parts goes no deeper than one node.
    ProjectionNode child = std::move(parts.back().Children.front());
    parts.back().Children.clear();
    parts.push_back(std::move(child));
  }
}

TEST(ReadinessTest, ResultOfReadyAndNotReadyQuotes) {
  ReadinessQuote ready = MinimalReady();
  workbookexport::ReadinessResult result = ReadinessResultOf(ready.snapshot, ready.projection);
  EXPECT_TRUE(result.Ready);
  // A ready result has no issue list at all, not an empty one.
  EXPECT_FALSE(result.Issues.has_value());
  EXPECT_EQ(result.Sheets, (std::vector<std::string>{"預算總表", "預算詳細表", "預算單價分析表",
                                                     "預算資源統計表"}));
  ASSERT_TRUE(result.Preview.has_value());
  EXPECT_EQ(result.Preview->RowLimit, 20);
  ASSERT_EQ(result.Preview->Sheets.size(), 4u);
  // The summary sheet of a quote without nodes and adjustments consists of its seven fixed rows.
  EXPECT_EQ(result.Preview->Sheets[0].TotalRows, 7);

  ReadinessQuote off = MinimalReady();
  off.snapshot.Enabled = false;
  result = ReadinessResultOf(off.snapshot, off.projection);
  EXPECT_FALSE(result.Ready);
  ASSERT_TRUE(result.Issues.has_value());
  EXPECT_EQ(Codes(*result.Issues), std::vector<std::string>{"PCCES_DISABLED@publicWorksEnabled"});
  // The preview is there even though the quote is not ready.
  EXPECT_TRUE(result.Preview.has_value());
}

TEST(ReadinessTest, PreviewStopsAtTwentyRows) {
  struct PreviewCase {
    std::int64_t lines;  // the detail sheet has one row more
    std::int64_t want_rows;
    bool want_truncated;
  };
  // 24 lines and the heading make 25 rows, cut to 20. 19 lines fill the 20 rows exactly, which is
  // not truncated, and 3 lines give 4.
  const PreviewCase kPreviewCases[] = {{24, 20, true}, {19, 20, false}, {3, 4, false}};
  for (const PreviewCase& c : kPreviewCases) {
    SCOPED_TRACE(c.lines);
    ReadinessQuote q = MinimalReady();
    q.projection.Tree = FlatLines(c.lines);
    const workbookexport::ReadinessPreview preview =
        NewReadinessPreview(NewExportProjection(q.snapshot, q.projection));
    // An ASSERT, because the next line indexes the second sheet.
    ASSERT_EQ(preview.Sheets.size(), 4u);
    const workbookexport::ReadinessPreviewSheet& detail = preview.Sheets[1];
    EXPECT_EQ(detail.Name, "預算詳細表");
    EXPECT_EQ(detail.TotalRows, c.lines + 1);
    EXPECT_EQ(static_cast<std::int64_t>(detail.Rows.size()), c.want_rows);
    EXPECT_EQ(detail.Truncated, c.want_truncated);
    // The heading counts as one of the preview's rows, so the first line of the tree is row 1.
    EXPECT_EQ(detail.Rows[0][0], "項次");
    EXPECT_EQ(detail.Rows[1], (std::vector<std::string>{"1", "工程 1", "M2", "1", "0", "0", "C1"}));
  }
}

TEST(ReadinessTest, PreviewShowsAnUnknownAdjustmentWithoutLabel) {
  ReadinessQuote q = MinimalReady();
  q.projection.QuoteLevelAdjustments = {Adjustment("ROW_PRICE_OVERRIDE", -10, "改價"),
                                        Adjustment("DISCOUNT", 0)};
  const workbookexport::ReadinessPreview preview =
      NewReadinessPreview(NewExportProjection(q.snapshot, q.projection));
  const auto& rows = preview.Sheets[0].Rows;
  // The seven fixed rows and one for each adjustment; the adjustments come before the last fixed
  // row, at indexes 6 and 7.
  ASSERT_EQ(rows.size(), 9u);
  // The unknown kind keeps its own name and leaves the label cell empty. The discount has no name,
  // so its label 折扣 fills the name cell as well.
  EXPECT_EQ(rows[6], (std::vector<std::string>{"調整", "改價", "-10", "", "", "", "", "", ""}));
  EXPECT_EQ(rows[7], (std::vector<std::string>{"調整", "折扣", "0", "折扣", "", "", "", "", ""}));
  // The stated net is 0 while the adjustments sum to -10. The mismatch comes first, as totals are
  // checked before adjustment kinds.
  EXPECT_EQ(Codes(CollectReadinessIssues(q.snapshot, q.projection)),
            (std::vector<std::string>{"PCCES_TOTAL_NET_MISMATCH@totals.netTotal",
                                      "QUOTE_LEVEL_ADJUSTMENT_UNSUPPORTED@quoteLevelAdjustments"}));
}

TEST(ReadinessTest, ErrorCarriesTheIssues) {
  const std::vector<ReadinessIssue> issues = {{"PCCES_DISABLED", "publicWorksEnabled"},
                                              {"PCCES_NODE_DEPTH_INVALID", "tree"}};
  // Passes a copy, since the original list is needed again for the comparison at the end.
  const base::Error err = NewReadinessError(issues);
  EXPECT_TRUE(base::Is(err, workbookexport::ErrInvalidExport));
  // The message names the first code only; the second issue can be read from the detail alone.
  EXPECT_EQ(err.Message(),
            "workbook export validation failed: export is not ready: PCCES_DISABLED");
  const ReadinessError* detail = base::As<ReadinessError>(err);
  // Stops the test before a null detail is dereferenced.
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(Codes(detail->Issues), Codes(issues));
}

}  // namespace
}  // namespace publicworks::exports
