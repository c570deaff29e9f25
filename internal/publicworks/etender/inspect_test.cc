/*
 * Runs InspectBudgetXML on whole documents and checks which pay items become rows, their order,
 * depth and cell paths, the summary fields, the digest and the codes of refused input. Small
 * documents are built as text, inspected, and the preview is flattened to one string by Rows or
 * Walk, so a single comparison covers number, order and content of the rows. The overload with a
 * sink is held against the one that fills a list, on the same document. One test starts from a
 * Budget and goes through WriteSubmitXML, which ties the writer's output to what the inspection
 * reads.
 */
#include "internal/publicworks/etender/inspect.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "internal/publicworks/etender/etender.h"
#include "internal/publicworks/etender/etender_testing.h"
#include "platform/pcces/pcces_testing.h"

namespace publicworks::etender {
namespace {

using testing_etender::Sheet;

// One line per row: source row, depth, node type, then each cell as path=value.
std::string Rows(const Preview& preview) {
  std::string out;
  for (const DetailRowPreview& r : preview.DetailRows) {
    // A row without a depth prints "-", which keeps it apart from depth 0.
    out += std::to_string(r.SourceRow) + " " + (r.Depth ? std::to_string(*r.Depth) : "-") + " " +
           r.NodeType;
    // Expected texts in the tests rely on this order of the seven cells; the pointers only spare
    // copies of them.
    for (const SourceCell* c : {&r.ItemNumber, &r.Description, &r.Unit, &r.Quantity, &r.UnitPrice,
                                &r.Amount, &r.CodeRemark}) {
      out += " " + c->Cell + "=" + c->Value;
    }
    out += "\n";
  }
  return out;
}

// Source row, depth, type and key of each row (the key read back from the item number's path).
std::string Walk(const Preview& preview) {
  std::string out;
  for (const DetailRowPreview& r : preview.DetailRows) {
    const std::string& path = r.ItemNumber.Cell;
    // A row has no field for its key, so it is cut out of the path: find gives the place of =' and
    // the 2 steps over it. From DetailList/PayItem[@itemKey='A']/@itemNo this leaves A, ending
    // before the closing quote and bracket.
    const std::size_t open = path.find("='") + 2;
    out += path.substr(open, path.find("']") - open) + "(" + std::to_string(r.SourceRow) + "," +
           std::to_string(r.Depth.value_or(-1)) + "," + r.NodeType + ") ";
  }
  return out;
}

// Returns a value, so it can't use ASSERT_TRUE, which needs a void function. After a failure the
// test goes on with an empty Preview, and its later comparisons run on that. The error message is
// only asked for when the expectation has failed.
Preview Inspected(const std::string& doc) {
  auto preview = InspectBudgetXML("budget.xml", doc);
  EXPECT_TRUE(preview) << preview.error().Message();
  return preview ? *preview : Preview{};
}

// Every pay item of a published budget but its subtotal becomes a row, three levels deep, the
// business tax included; the analyses and resources stay out of an eTender preview.
TEST(InspectBudgetXML, PublishedBudgetGivesItsRows) {
  const std::string doc = platform::pcces::testing::PublishedBudget();
  const Preview preview = Inspected(doc);
  EXPECT_EQ(preview.ContractID, "PCCES_ETENDER_BUDGET_XML_V1");
  std::string fields;
  for (const SummaryFieldPreview& f : preview.SummaryFields) {
    fields += f.Header + "=" + f.ValueCell.Value + " ";
  }
  EXPECT_EQ(fields,
            "工程名稱=中正路人行道改善工程 工程編號=1130318-PW-07 施工地點=花蓮縣花蓮市中正路 "
            "主辦機關=花蓮縣花蓮市公所 ");
  // Labels only the values here, without paths, to keep the eight expected lines readable.
  std::string rows;
  for (const DetailRowPreview& r : preview.DetailRows) {
    rows += std::to_string(r.SourceRow) + " " + std::to_string(r.Depth.value_or(-1)) + " " +
            r.NodeType + " " + r.ItemNumber.Value + "|" + r.Description.Value + "|" + r.Unit.Value +
            "|" + r.Quantity.Value + "|" + r.UnitPrice.Value + "|" + r.Amount.Value + "|" +
            r.CodeRemark.Value + "\n";
  }
  // Amounts are the document's own texts, not sums made by the inspection. They do agree: 6000 +
  // 18800 + 69000 = 93800, and 93800 + 12000 + 5290 = 111090. Row 6 goes back to depth 1 after the
  // depth 2 rows, while the row number runs on through all levels.
  EXPECT_EQ(rows,
            "1 0 GROUP 壹|發包工程費|式|1||111090|\n"
            "2 1 GROUP 一|人行道工程|式|1||93800|\n"
            "3 2 LINE 1|挖方，人工|M3|12.5|480|6000|0222040003\n"
            "4 2 LINE 2|預拌混凝土，210kgf/cm2|M3|8|2350|18800|0331000012\n"
            "5 2 LINE 3|透水磚鋪面|M2|60|1150|69000|0242100004\n"
            "6 1 GROUP 二|雜項工程|式|1||12000|\n"
            "7 2 LINE 1|交通維持費|式|1|12000|12000|0157100001\n"
            "8 1 LINE 三|營業稅|式|1|5290|5290|\n");
  // Stops the test on a wrong count, since the next line indexes the third row.
  ASSERT_EQ(preview.DetailRows.size(), 8u);
  EXPECT_EQ(preview.DetailRows[2].Quantity.Cell, "DetailList/PayItem[@itemKey='3']/Quantity");
}

TEST(InspectBudgetXML, WalksThePayItems) {
  struct Case {
    std::string name;
    std::string items;
    std::string walk;
  };
  // In the first case A and B take rows 1 and 2, S is passed over together with T, and C gets 3,
  // so skipped items use up no row number. The second case shows that the type is decided from all
  // children, subtotals included: A is a GROUP though no row follows below it. The third shows
  // that the kind is compared exactly, so "mainitem" without children stays a LINE.
  const Case kCases[] = {
      {"subtotals and what is below them give no rows",
       R"(<PayItem itemKey="A"><PayItem itemKey="B"/>
            <PayItem itemKey="S" itemKind="subtotal"><PayItem itemKey="T"/></PayItem></PayItem>
          <PayItem itemKey="C"/>)",
       "A(1,0,GROUP) B(2,1,LINE) C(3,0,LINE) "},
      {"a subtotal as the only child still makes a group",
       R"(<PayItem itemKey="A"><PayItem itemKey="S" itemKind="subtotal"/></PayItem>)",
       "A(1,0,GROUP) "},
      {"mainItem without children is a group, any kind with children too",
       R"(<PayItem itemKey="M" itemKind="mainItem"/>
          <PayItem itemKey="P" itemKind="item"><PayItem itemKey="Q" itemKind="mainitem"/></PayItem>)",
       "M(1,0,GROUP) P(2,0,GROUP) Q(3,1,LINE) "},
      {"deep first, in document order",
       R"(<PayItem itemKey="1"><PayItem itemKey="1.1"><PayItem itemKey="1.1.1"/></PayItem>
          <PayItem itemKey="1.2"/></PayItem><PayItem itemKey="2"/>)",
       "1(1,0,GROUP) 1.1(2,1,GROUP) 1.1.1(3,2,LINE) 1.2(4,1,LINE) 2(5,0,LINE) "},
      {"subtotals only", R"(<PayItem itemKey="S" itemKind="subtotal"/>)", ""},
      {"no pay items", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The detail list is present in every case, so the last one tests an empty list, which is
    // accepted, and not a missing one, which is refused.
    const Preview preview = Inspected(Sheet("budget", "<DetailList>" + c.items + "</DetailList>"));
    EXPECT_EQ(Walk(preview), c.walk);
  }
}

TEST(InspectBudgetXML, FillsThePreview) {
  // The document varies several things at once: spaces around the contract number, which the
  // preview must not show, no ContractLocation, a Remark that has no cell in a row, and a second
  // item that has nothing but a key, the same as the first one's.
  const std::string doc = Sheet("submit", R"(
  <TenderInformation contractNo=" C-1 "><ContractTitle language="zh-TW">橋梁</ContractTitle>
    <ProcuringEntity language="zh-TW">市政府</ProcuringEntity></TenderInformation>
  <DetailList>
    <PayItem itemKey="k'1" itemNo="壹" refItemCode="R" itemKind="mainItem">
      <Description language="zh-TW">總</Description><Unit language="zh-TW">式</Unit>
      <Quantity>1</Quantity><Price>2</Price><Amount>3</Amount><Remark>ignored</Remark>
    </PayItem>
    <PayItem itemKey="k'1"/>
  </DetailList>
  <GrandTotalInformation><TotalAmount>3</TotalAmount></GrandTotalInformation>)");
  auto preview = InspectBudgetXML("上傳/預算.xml", doc);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->Filename, "上傳/預算.xml");
  EXPECT_EQ(preview->ContractID, "PCCES_ETENDER_BUDGET_XML_V1");
  // Checks only the form of the digest: SHA-256 has 32 bytes, so 64 hex digits, here in lower
  // case.
  ASSERT_EQ(preview->SHA256.size(), 64u);
  EXPECT_EQ(preview->SHA256.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string fields;
  for (const SummaryFieldPreview& f : preview->SummaryFields) {
    fields += f.Header + " " + f.SourceLabelCell.Cell + "=" + f.SourceLabelCell.Value + " " +
              f.ValueCell.Cell + "=" + f.ValueCell.Value + "\n";
  }
  // Label and value of a field carry the same path, as the label has no place of its own in the
  // XML. The missing location still gives its field, with an empty value.
  EXPECT_EQ(
      fields,
      "工程名稱 TenderInformation/ContractTitle=工程名稱 TenderInformation/ContractTitle=橋梁\n"
      "工程編號 TenderInformation/@contractNo=工程編號 TenderInformation/@contractNo=C-1\n"
      "施工地點 TenderInformation/ContractLocation=施工地點 "
      "TenderInformation/ContractLocation=\n"
      "主辦機關 TenderInformation/ProcuringEntity=主辦機關 "
      "TenderInformation/ProcuringEntity=市政府\n");
  // The key goes into the paths unescaped, so two items with one key share their paths.
  const std::string p = "DetailList/PayItem[@itemKey='k'1']/";
  // The first item is a GROUP through its kind alone. The second shows that absent elements still
  // give all seven cells, each with its path and an empty value.
  EXPECT_EQ(Rows(*preview), "1 0 GROUP " + p + "@itemNo=壹 " + p + "Description=總 " + p +
                                "Unit=式 " + p + "Quantity=1 " + p + "Price=2 " + p + "Amount=3 " +
                                p + "@refItemCode=R\n" + "2 0 LINE " + p + "@itemNo= " + p +
                                "Description= " + p + "Unit= " + p + "Quantity= " + p +
                                "Price= " + p + "Amount= " + p + "@refItemCode=\n");
}

TEST(InspectBudgetXML, ByteOrderMarkChangesOnlyTheDigest) {
  const std::string doc = Sheet("budget", R"(<DetailList><PayItem itemKey="a"/></DetailList>)");
  const Preview plain = Inspected(doc);
  // The three bytes are the UTF-8 byte order mark. The digest is taken over the content as
  // received, so it counts them, while the rows must come out the same.
  const Preview marked = Inspected("\xEF\xBB\xBF" + doc);
  EXPECT_EQ(Rows(plain), Rows(marked));
  // Without this the comparison above would also hold for two empted previews, which is what
  // Inspected returns after failures.
  EXPECT_FALSE(Rows(plain).empty());
  EXPECT_NE(plain.SHA256, marked.SHA256);
}

// Records what a sink is handed.
class RecordingSink : public DetailRowSink {
 public:
  // Keeps every announcement in a list, so a second call of Begin would show up as a second
  // element.
  void Begin(std::size_t rows) override { announced.push_back(rows); }
  void Add(DetailRowPreview&& row) override { got.DetailRows.push_back(std::move(row)); }
  std::vector<std::size_t> announced;
  // A Preview and not a bare list, so that Rows and Walk can be used on what the sink received.
  Preview got;
};

TEST(InspectBudgetXML, ASinkGetsTheRowsOneByOneAfterTheirNumber) {
  // Six items count: A, B, B1, B2, C and E. S takes T out with it, and D is a subtotal at the top
  // level.
  const std::string doc = Sheet(
      "budget",
      R"(<DetailList><PayItem itemKey="A" itemNo="1"><Description language="zh-TW">甲</Description>
           <PayItem itemKey="B"><PayItem itemKey="B1"/><PayItem itemKey="B2"/></PayItem>
           <PayItem itemKey="S" itemKind="subtotal"><PayItem itemKey="T"/></PayItem>
           <PayItem itemKey="C"/></PayItem>
         <PayItem itemKey="D" itemKind="subtotal"/><PayItem itemKey="E"/></DetailList>)");
  const Preview listed = Inspected(doc);
  RecordingSink sink;
  auto preview = InspectBudgetXML("budget.xml", doc, sink);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_TRUE(preview->DetailRows.empty());
  EXPECT_EQ(preview->SHA256, listed.SHA256);
  // The braces make a list with the single element 6, not six zeros, so this also says that Begin
  // was called exactly once.
  EXPECT_EQ(sink.announced, std::vector<std::size_t>{6});
  EXPECT_EQ(Rows(sink.got), Rows(listed));
  EXPECT_EQ(Walk(sink.got),
            "A(1,0,GROUP) B(2,1,GROUP) B1(3,2,LINE) B2(4,2,LINE) C(5,1,LINE) "
            "E(6,0,LINE) ");

  // A refused document gives the sink nothing.
  RecordingSink refused;
  // The document type is matched exactly: "Budget" is refused where "budget" passes. The refusal
  // comes before the rows are walked, so not even Begin may have been called.
  EXPECT_FALSE(InspectBudgetXML("f.xml", Sheet("Budget", "<DetailList/>"), refused));
  EXPECT_TRUE(refused.announced.empty());
  EXPECT_TRUE(refused.got.DetailRows.empty());
}

TEST(InspectBudgetXML, RefusesWithItsCodes) {
  // Writes the root element itself because Sheet can't set applicationName.
  auto request = [](std::string_view application) {
    return "<ETenderSheet documentType=\"request\" applicationName=\"" + std::string(application) +
           "\"><DetailList/></ETenderSheet>";
  };
  struct Case {
    std::string name;
    std::string doc;
    std::string code;  // empty: inspected
  };
  // The request form is refused only when type and application name both match: another program's
  // request passes, and so does our own budget. Outer spaces in the name don't matter, but its
  // case does. The ZIP bytes are given with their length of 10, since a string built from the
  // literal alone would end at the first zero byte, after five.
  const Case kCases[] = {
      {"our own request form", request("Tarnvik"), "PCCES_RFQ_REQUEST_FORM"},
      {"our own request form, name with spaces", request(" Tarnvik "), "PCCES_RFQ_REQUEST_FORM"},
      {"another program's request", request("PCCES"), ""},
      {"the name in lower case", request("tarnvik"), ""},
      {"our own budget",
       "<ETenderSheet documentType=\"budget\" applicationName=\"Tarnvik\">"
       "<DetailList/></ETenderSheet>",
       ""},
      {"a workbook (ZIP)", std::string("PK\x03\x04\x0A\x00\x00\x00\x00\x00", 10),
       "WORKBOOK_CONTRACT_UNRECOGNIZED"},
      {"no detail list", Sheet("budget", ""), "WORKBOOK_CONTRACT_UNRECOGNIZED"},
      {"an entity declaration",
       "<!DOCTYPE x [<!ENTITY a \"aaaa\">]>" + Sheet("budget", "<DetailList/>"),
       "WORKBOOK_CONTRACT_UNRECOGNIZED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto preview = InspectBudgetXML("f.xml", c.doc);
    // Accepted documents need no further check; calling error() on them below would be wrong.
    if (c.code.empty()) {
      EXPECT_TRUE(preview) << preview.error().Message();
      continue;
    }
    ASSERT_FALSE(preview);
    // Finds the typed error in the chain, which is how a caller gets at the code without parsing
    // the message.
    const Error* err = ErrorOf(preview.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code, c.code);
    // An unrecognized document wraps the reader's error, so ErrNotBudget is found in the chain and
    // its text follows the code in the message. The request form was read without trouble and has
    // no cause, so its message is the bare code.
    const bool unreadable = c.code == "WORKBOOK_CONTRACT_UNRECOGNIZED";
    EXPECT_EQ(base::Is(preview.error(), ErrNotBudget), unreadable);
    if (unreadable) {
      EXPECT_TRUE(preview.error().Message().starts_with(
          "WORKBOOK_CONTRACT_UNRECOGNIZED: not a PCCES eTender budget file"));
    } else {
      EXPECT_EQ(preview.error().Message(), c.code);
    }
  }
}

// The export writes submit documents; reading one back must give the rows of its pay items.
TEST(InspectBudgetXML, ReadsOurSubmitDocumentBack) {
  Budget budget{.ContractNo = "C-2", .Title = "工程", .TotalAmount = "37503"};
  PayItem group{.Key = "1", .ItemNo = "壹", .Kind = "mainItem", .Description = "總項"};
  // Key 3 is a subtotal: the writer is given it, but the inspection must leave it out, so key 4
  // becomes row 3. The price has decimals and the amount is a rounded text (12.5 x 3000.25 =
  // 37503.125), which must come back as 37503.
  group.Children = {
      PayItem{.Key = "2",
              .ItemNo = "1",
              .RefItemCode = "0211",
              .Description = "混凝土",
              .Unit = "m3",
              .Quantity = "12.5",
              .Price = "3000.25",
              .Amount = "37503"},
      PayItem{.Key = "3", .Kind = "subtotal", .Description = "小計", .Amount = "37503"}};
  budget.Items = {group, PayItem{.Key = "4", .Description = "雜項", .Quantity = ""}};
  auto doc = WriteSubmitXML(budget);
  ASSERT_TRUE(doc) << doc.error().Message();
  const Preview preview = Inspected(*doc);
  auto path = [](std::string key) { return "DetailList/PayItem[@itemKey='" + key + "']/"; };
  std::string expected;
  // Row number and key are separate columns because they part at the last row, where row 3 has key
  // 4.
  for (const auto& [row, depth, type, key, no, desc, unit, qty, price, amount, ref] :
       std::vector<std::tuple<int, int, std::string, std::string, std::string, std::string,
                              std::string, std::string, std::string, std::string, std::string>>{
           {1, 0, "GROUP", "1", "壹", "總項", "", "", "", "", ""},
           {2, 1, "LINE", "2", "1", "混凝土", "m3", "12.5", "3000.25", "37503", "0211"},
           {3, 0, "LINE", "4", "", "雜項", "", "", "", "", ""}}) {
    const std::string p = path(key);
    // Repeats the line format of Rows, cell order included; a change there has to be made here
    // too.
    expected += std::to_string(row) + " " + std::to_string(depth) + " " + type + " " + p +
                "@itemNo=" + no + " " + p + "Description=" + desc + " " + p + "Unit=" + unit + " " +
                p + "Quantity=" + qty + " " + p + "Price=" + price + " " + p + "Amount=" + amount +
                " " + p + "@refItemCode=" + ref + "\n";
  }
  EXPECT_EQ(Rows(preview), expected);
  // The fields come in a fixed order, title first and contract number second. at() throws if one
  // is missing, where an index would read past the end.
  EXPECT_EQ(preview.SummaryFields.at(0).ValueCell.Value, "工程");
  EXPECT_EQ(preview.SummaryFields.at(1).ValueCell.Value, "C-2");
}

}  // namespace
}  // namespace publicworks::etender
