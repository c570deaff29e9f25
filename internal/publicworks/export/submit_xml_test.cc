// The eTender submit document, read back with the eTender reader (a strict XML parse) wherever
// the items themselves are checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/publicworks/etender/etender.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/export/export_testing.h"

namespace publicworks::exports {
namespace {

using etender::PayItem;
using testing::Adjustment;
using testing::Group;
using testing::Line;
using testing::Quote;

// Sends the quote through RenderSubmitXML and the eTender reader, so checks on the result cover
// writer and reader together. A failure is recorded without stopping the caller, which then gets
// an empty Budget; check the item count with ASSERT before indexing into Items.
etender::Budget Rendered(const Quote& q) {
  auto xml = RenderSubmitXML(q.Projection());
  EXPECT_TRUE(xml) << xml.error().Message();
  if (!xml) return {};
  auto budget = etender::ReadBudgetXML(*xml);
  EXPECT_TRUE(budget) << budget.error().Message();
  return budget.value_or(etender::Budget{});
}

// What a pay item says, in one comparable line.
std::string Said(const PayItem& i) {
  // The last field is only the number of children, so a group's lines need their own comparison.
  // An empty field leaves two bars side by side.
  return i.Key + "|" + i.ItemNo + "|" + i.RefItemCode + "|" + i.Kind + "|" + i.Description + "|" +
         i.Unit + "|" + i.Quantity + "|" + i.Price + "|" + i.Amount + "|" + i.Remark + "|" +
         std::to_string(i.Children.size());
}

// The amounts are the budget totals of the lines, so that the items, the adjustment and the tax
// add up to the grand total the document states.
TEST(RenderSubmitXML, TreeThenAdjustmentsThenTaxWithKeysInDocumentOrder) {
  Quote q;
  testing::LineSpec scaffolding = testing::DiscountedScaffolding();
  scaffolding.note = "含拆除";
  // The group's expected amount is 1500, from budget totals 1000 + 500. The second line's final
  // total of 450 differs on purpose: using it would show up in the sum.
  q.tree.push_back(Group(
      "壹", "假設工程",
      {scaffolding, {.number = "2", .name = "安全措施", .budget_total = 500, .final_total = 450}}));
  // A group without children still takes a key and appears with amount 0.
  q.tree.push_back(Group("貳", "空項"));
  // With a blank name the kind's label serves as both description and remark; the next adjustment
  // has its own name, so there the label appears only as the remark.
  q.adjustments.push_back(Adjustment("DISCOUNT", "", -1000));
  q.adjustments.push_back(Adjustment("LOCKED_TOTAL_HEADER", "尾差", 3));
  // 1500 + 0 - 1000 + 3 gives the net 503, and 25 of tax brings it to 528.
  q.totals = {.NetTotal = 503, .TaxTotal = 25, .GrossTotal = 528};
  q.authority = "交通部公路局";
  const etender::Budget b = Rendered(q);
  EXPECT_EQ(b.DocumentType, "submit");
  EXPECT_EQ(b.ContractNo, "P-113-07");
  EXPECT_EQ(b.Title, "道路改善工程");
  EXPECT_EQ(b.ProcuringEntity, "交通部公路局");
  EXPECT_EQ(b.Location, "花蓮縣");
  EXPECT_EQ(b.TotalAmount, "528");
  std::vector<std::string> top;
  std::int64_t sum = 0;
  for (const PayItem& i : b.Items) {
    top.push_back(Said(i));
    // Only top-level amounts are added, because a group's amount already contains its children's.
    sum += std::stoll(i.Amount);
  }
  // Keys 2 and 3 belong to the first group's lines, so the second group gets 4, and the
  // adjustments and tax carry on from there.
  const std::vector<std::string> want = {
      "1|壹||mainItem|假設工程||1||1500||2",    "4|貳||mainItem|空項||1||0||0",
      "5|||general|折扣||1|-1000|-1000|折扣|0", "6|||general|尾差||1|3|3|總額差額列示|0",
      "7|||general|營業稅||1|25|25||0",
  };
  EXPECT_EQ(top, want);
  EXPECT_EQ(sum, 528);
  ASSERT_EQ(b.Items.size(), want.size());
  ASSERT_EQ(b.Items[0].Children.size(), 2u);
  EXPECT_EQ(Said(b.Items[0].Children[0]), "2|1|0231-1|general|施工架|M2|12.5|80|1000|含拆除|0");
  // The spec sets no price, yet the amount is 500: it comes from the budget total, not from
  // quantity times price.
  EXPECT_EQ(Said(b.Items[0].Children[1]), "3|2||general|安全措施|式|1|0|500||0");
}

TEST(RenderSubmitXML, UnitPricesRoundToTwoPlacesHalfAwayFromZero) {
  struct Case {
    std::string price, want;
  };
  // Ties move away from zero on both sides, as 12.345 and -2.345 show, and trailing zeros are
  // dropped, so 7.10 reads 7.1.
  const Case kCases[] = {{"12.345", "12.35"}, {"12.344", "12.34"}, {"12.3", "12.3"},
                         {"12.005", "12.01"}, {"100", "100"},      {"-2.345", "-2.35"},
                         {"0.004", "0"},      {"7.10", "7.1"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.price);
    Quote q;
    q.tree.push_back(Line({.number = "1", .name = "x", .price = c.price, .budget_total = 10}));
    q.totals = {.NetTotal = 10, .TaxTotal = 0, .GrossTotal = 10};
    const etender::Budget b = Rendered(q);
    ASSERT_EQ(b.Items.size(), 1u);
    EXPECT_EQ(b.Items[0].Price, c.want);
  }
}

// Elements the writer leaves out when empty, and the tax item that only a non-zero tax adds.
TEST(RenderSubmitXML, EmptyFieldsAndTheTaxItem) {
  struct Case {
    std::string name;
    std::int64_t tax;
    bool adjustment;
    std::vector<std::string> last_keys;  // of the top-level items
  };
  const Case kCases[] = {
      {"no tax, no adjustment: ends with the tree", 0, false, {"1"}},
      {"no tax: ends with the adjustment", 0, true, {"1", "2"}},
      {"negative tax still gets its item", -3, true, {"1", "2", "3"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Quote q;
    q.tree.push_back(Line({.number = "1", .name = "x", .budget_total = 10}));
    if (c.adjustment) q.adjustments.push_back(Adjustment("DISCOUNT", "", -2));
    // A tax of -3 leaves a grand total of 5, still above zero; a negative one would be refused.
    q.totals = {.NetTotal = 8, .TaxTotal = c.tax, .GrossTotal = 8 + c.tax};
    const etender::Budget b = Rendered(q);
    std::vector<std::string> keys;
    for (const PayItem& i : b.Items) keys.push_back(i.Key);
    EXPECT_EQ(keys, c.last_keys);
  }
  Quote q;
  q.tree.push_back(Line({.number = "1", .name = "x", .budget_total = 10}));
  q.totals = {.NetTotal = 10, .TaxTotal = 0, .GrossTotal = 10};
  // The raw text is searched because an element left out and an empty one both read back as an
  // empty string.
  auto xml = RenderSubmitXML(q.Projection());
  ASSERT_TRUE(xml) << xml.error().Message();
  EXPECT_NE(xml->find("<ProcuringEntity language=\"zh-TW\"></ProcuringEntity>"), std::string::npos)
      << *xml;
  EXPECT_EQ(xml->find("<Remark"), std::string::npos) << *xml;
  EXPECT_EQ(xml->find("refItemCode"), std::string::npos) << *xml;
}

TEST(RenderSubmitXML, RefusalsAreInvalidExports) {
  struct Case {
    std::int64_t gross;
    std::string want;
  };
  const Case kCases[] = {
      {-5, "workbook export validation failed: grand total must be a whole number of NT dollars"},
      {std::numeric_limits<std::int64_t>::max(),  // 19 digits, more than the numerals spell
       "workbook export validation failed: grand total must be a whole number of NT dollars"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.gross);
    // The tree is empty and the tax zero, so the grand total alone causes the refusal.
    Quote q;
    q.totals = {.NetTotal = c.gross, .TaxTotal = 0, .GrossTotal = c.gross};
    auto xml = RenderSubmitXML(q.Projection());
    ASSERT_FALSE(xml);
    EXPECT_TRUE(base::Is(xml.error(), workbookexport::ErrInvalidExport));
    EXPECT_EQ(xml.error().Message(), c.want);
  }
  // An item amount past 64 bits is refused rather than wrapped.
  Quote q;
  // The group's sum is one past the 64-bit maximum, so the walk stops at the group, before
  // anything is written.
  q.tree.push_back(
      Group("壹", "大",
            {{.number = "1", .name = "a", .budget_total = std::numeric_limits<std::int64_t>::max()},
             {.number = "2", .name = "b", .budget_total = 1}}));
  auto xml = RenderSubmitXML(q.Projection());
  ASSERT_FALSE(xml);
  EXPECT_TRUE(base::Is(xml.error(), workbookexport::ErrInvalidExport)) << xml.error().Message();
}

}  // namespace
}  // namespace publicworks::exports
