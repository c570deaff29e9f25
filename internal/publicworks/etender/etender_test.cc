/*
 * Tests the eTender reader and writer through their public functions, mostly by turning a Budget
 * into one line of text per list with Describe and comparing the whole text. The reader tests go
 * from a small document full of odd cases and a published budget to header rules, refusals and
 * size limits. The writer tests compare a complete document byte for byte, check the Chinese
 * wording of totals, and then feed written documents back to the reader. The two sides are thus
 * tied together: what the writer accepts here must also be readable.
 */
#include "internal/publicworks/etender/etender.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/publicworks/etender/etender_testing.h"
#include "platform/pcces/pcces_testing.h"

namespace publicworks::etender {
namespace {

using testing_etender::Describe;
using testing_etender::Sheet;

// Spelled out again instead of taken from ErrNotBudget, so that a change of the message's wording
// fails the tests.
const std::string kNotBudget = "not a PCCES eTender budget file";

// Packs many reading rules into one document. Prefixes are ignored, so o:PayItem still becomes the
// child k2. The first zh-TW text counts when there are several, and text inside a nested element
// such as b is left out while the text around it is joined. The CDATA part joins the price to 2.5.
// Elements below unknown ones are dropped: neither "elsewhere" nor the item "hidden" shows up. The
// first Unit has no language attribute, so it reads as empty.
TEST(ReadBudgetXML, ReadsTheVocabulary) {
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<e:ETenderSheet xmlns:e="urn:any" xmlns:o="urn:other" e:documentType="budget" applicationName=" PCCES 6 ">
  <TenderInformation contractNo="  C-001 ">
    <ProcuringEntity language="en">Agency</ProcuringEntity>
    <ProcuringEntity language="zh-TW">
      交通部
    </ProcuringEntity>
    <ContractTitle language="zh-TW"> 甲 </ContractTitle>
    <ContractTitle language="zh-TW">乙</ContractTitle>
    <ContractLocation>  臺北市 </ContractLocation>
    <Unknown><ContractLocation>elsewhere</ContractLocation></Unknown>
  </TenderInformation>
  <DetailList>
    <PayItem itemKey=" k1 " itemNo="壹" refItemCode="R1" itemKind="mainItem" extra="x">
      <Description language="zh-TW">總<b>inner</b>項</Description>
      <Description language="zh-TW">second</Description>
      <Unit>式</Unit>
      <Quantity> 1 </Quantity><Price>2<![CDATA[.5]]></Price><Amount>3</Amount><Remark>r</Remark>
      <o:PayItem itemKey="k2"><Quantity>1e3</Quantity>
        <PayItem itemKey="k3"/>
      </o:PayItem>
      <Group><PayItem itemKey="hidden"/></Group>
    </PayItem>
    <PayItem itemKey="k4" itemKind="subtotal"/>
  </DetailList>
  <CostBreakdownList>
    <WorkItem itemCode="W1" refItemNo="1" itemKind="analysis" analysisOutputQuantity=" 10 ">
      <Description language="zh-TW">分析</Description><Unit language="zh-TW">m3</Unit>
      <Quantity>4</Quantity><Remark>rm</Remark>
      <WorkItem itemCode="W2"><Quantity>0.5</Quantity></WorkItem>
    </WorkItem>
  </CostBreakdownList>
  <ResourceList><WorkItem itemCode="M1"><Unit language="zh-TW">kg</Unit></WorkItem></ResourceList>
  <GrandTotalInformation><TotalAmount currency="TWD"> 007 </TotalAmount></GrandTotalInformation>
</e:ETenderSheet>)";
  auto budget = ReadBudgetXML(doc);
  ASSERT_TRUE(budget) << budget.error().Message();
  // In the items line the fields between bars are number, reference code, kind, description, unit,
  // quantity, price, amount and remark, with children in braces. For work items they are reference
  // number, kind, description, unit, quantity, output quantity and remark. Values stay text: 1e3
  // and 007 come out as written.
  EXPECT_EQ(Describe(*budget),
            "type=budget app=PCCES 6 no=C-001 title=甲 entity=交通部 location=臺北市 total=007\n"
            "items: k1(壹|R1|mainItem|總項||1|2.5|3|r){k2(|||||1e3|||){k3(||||||||)}} "
            "k4(||subtotal||||||)\n"
            "analyses: W1(1|analysis|分析|m3|4|10|rm){W2(||||0.5||)}\n"
            "resources: M1(|||kg|||)");
}

// A budget as the PCCES program writes it: the schema location, the MathML declaration and the
// program's own root attributes are none of the reader's business, and neither is the English
// title beside the Traditional Chinese one.
TEST(ReadBudgetXML, ReadsAPublishedBudget) {
  const std::string doc = platform::pcces::testing::PublishedBudget();
  // Stops here when the sample could not be supplied, instead of failing later with a misleading
  // parse error.
  ASSERT_FALSE(doc.empty());
  auto budget = ReadBudgetXML(doc);
  ASSERT_TRUE(budget) << budget.error().Message();
  // The figures agree with each other, which helps when editing the sample: 6000 + 18800 + 69000 =
  // 93800, plus 12000 gives the subtotal 105800, plus 5290 gives the total 111090. Resources
  // follow from the analyses too: 12.5 M3 at 0.2 is 2.5 of labour, and 8 M3 at 1.02 is 8.16 of
  // concrete. The reader checks none of this; it passes the texts on.
  EXPECT_EQ(Describe(*budget),
            "type=budget app=Pcces no=1130318-PW-07 title=中正路人行道改善工程 "
            "entity=花蓮縣花蓮市公所 location=花蓮縣花蓮市中正路 total=111090\n"
            "items: 1(壹||mainItem|發包工程費|式|1||111090|){"
            "2(一||mainItem|人行道工程|式|1||93800|){"
            "3(1|0222040003|analysis|挖方，人工|M3|12.5|480|6000|含運棄) "
            "4(2|0331000012|analysis|預拌混凝土，210kgf/cm2|M3|8|2350|18800|) "
            "5(3|0242100004|general|透水磚鋪面|M2|60|1150|69000|)} "
            "6(二||mainItem|雜項工程|式|1||12000|){"
            "7(1|0157100001|general|交通維持費|式|1|12000|12000|)} "
            "8(||subtotal|小計||||105800|) "
            "9(三||general|營業稅|式|1|5290|5290|)}\n"
            "analyses: 0222040003(壹.一.1|analysis|挖方，人工|M3|1|1|){"
            "L00000010(|labor|普通工|工|0.2||)} "
            "0331000012(壹.一.2|analysis|預拌混凝土，210kgf/cm2|M3|1|1|){"
            "M03310A210(|material|預拌混凝土材料費，210kgf/cm2|M3|1.02||含損耗) "
            "E00000050(|equipment|混凝土泵送車|時|0.05||)}\n"
            "resources: L00000010(|labor|普通工|工|2.5||) "
            "M03310A210(|material|預拌混凝土材料費，210kgf/cm2|M3|8.16||) "
            "E00000050(|equipment|混凝土泵送車|時|0.4||)");
}

// The title is taken only from an element whose language is exactly zh-TW. Without one the read
// still succeeds and the title is empty.
TEST(ReadBudgetXML, EdgesOfTheHeader) {
  struct Case {
    std::string name;
    std::string tender;  // the TenderInformation element's content
    std::string title;
  };
  const Case kCases[] = {
      {"en then zh-TW", R"(<ContractTitle language="en">A</ContractTitle>
                           <ContractTitle language="zh-TW">乙</ContractTitle>)",
       "乙"},
      {"only en", R"(<ContractTitle language="en">A</ContractTitle>)", ""},
      {"no language attribute", R"(<ContractTitle>A</ContractTitle>)", ""},
      {"language compared exactly", R"(<ContractTitle language="zh-tw">A</ContractTitle>)", ""},
      {"two zh-TW, the first counts", R"(<ContractTitle language="zh-TW">
        first
      </ContractTitle><ContractTitle language="zh-TW">second</ContractTitle>)",
       "first"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The empty DetailList is needed, since a document without one is refused whatever its header
    // says.
    auto budget = ReadBudgetXML(
        Sheet("budget", "<TenderInformation>" + c.tender + "</TenderInformation><DetailList/>"));
    ASSERT_TRUE(budget) << budget.error().Message();
    EXPECT_EQ(budget->Title, c.title);
  }
}

// Separates the two kinds of refusal: the bare error for a well-formed sheet with a wrong type or
// no detail list, and the wrapped one, with a reason, for input the parser rejects or another root
// element.
TEST(ReadBudgetXML, AcceptsAndRefusesDocuments) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string plain = Sheet("budget", "<DetailList><PayItem itemKey=\"a\"/></DetailList>");
  struct Case {
    std::string name;
    std::string doc;
    enum { kRead, kNotBudget, kWrapped } outcome;
    std::string why = "";  // part of a wrapped message
  };
  const Case kCases[] = {
      {"byte-order mark skipped", bom + plain, Case::kRead},
      {"request", Sheet("request", "<DetailList/>"), Case::kRead},
      {"submit", Sheet("submit", "<DetailList/>"), Case::kRead},
      {"empty detail list", Sheet("budget", "<DetailList></DetailList>"), Case::kRead},
      {"capital B", Sheet("Budget", "<DetailList/>"), Case::kNotBudget},
      {"leading space", Sheet(" budget", "<DetailList/>"), Case::kNotBudget},
      {"no document type", "<ETenderSheet><DetailList/></ETenderSheet>", Case::kNotBudget},
      {"no detail list", Sheet("budget", "<CostBreakdownList/><ResourceList/>"), Case::kNotBudget},
      {"detail list not under the root", Sheet("budget", "<X><DetailList/></X>"), Case::kNotBudget},
      {"two bytes of the mark", bom.substr(0, 2) + plain, Case::kWrapped, "line 1"},
      {"another root", "<Sheet documentType=\"budget\"><DetailList/></Sheet>", Case::kWrapped,
       "root element Sheet"},
      {"not XML (a ZIP file)", std::string("PK\x03\x04\x14\x00\x00\x00", 8), Case::kWrapped,
       "line 1"},
      {"another encoding",
       "<?xml version=\"1.0\" encoding=\"Big5\"?>" + Sheet("budget", "<DetailList/>"),
       Case::kWrapped, "Big5"},
      {"not well-formed", Sheet("budget", "<DetailList>"), Case::kWrapped, "line"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto budget = ReadBudgetXML(c.doc);
    switch (c.outcome) {
      case Case::kRead:
        EXPECT_TRUE(budget) << budget.error().Message();
        break;
      case Case::kNotBudget:
        ASSERT_FALSE(budget);
        EXPECT_TRUE(base::Is(budget.error(), ErrNotBudget));
        // The Is check holds for wrapped errors as well, so the exact message is what proves that
        // nothing was added.
        EXPECT_EQ(budget.error().Message(), kNotBudget);
        break;
      case Case::kWrapped:
        ASSERT_FALSE(budget);
        EXPECT_TRUE(base::Is(budget.error(), ErrNotBudget));
        EXPECT_TRUE(budget.error().Message().starts_with(kNotBudget + ": "))
            << budget.error().Message();
        EXPECT_NE(budget.error().Message().find(c.why), std::string::npos)
            << budget.error().Message();
        break;
    }
  }
  // Being accepted is not enough for the marked file: the mark must also leave no trace in the
  // values read.
  auto with_bom = ReadBudgetXML(bom + plain);
  auto without = ReadBudgetXML(plain);
  ASSERT_TRUE(with_bom && without);
  EXPECT_EQ(Describe(*with_bom), Describe(*without));
}

// Expanding the first document would yield a billion characters: a is 10 long and each of the
// eight entities from b to i repeats the one before it ten times. The second names a local file as
// an entity. Both must fail at the declaration itself.
TEST(ReadBudgetXML, RefusesHostileFilesWithoutExpanding) {
  const std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE ETenderSheet [
 <!ENTITY a "aaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
 <!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
 <!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">
 <!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">
 <!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">
 <!ENTITY i "&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;">
]>
<ETenderSheet documentType="budget"><TenderInformation contractNo="&i;"/><DetailList/></ETenderSheet>)";
  const std::string external = R"(<!DOCTYPE ETenderSheet [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<ETenderSheet documentType="budget"><TenderInformation contractNo="&x;"/><DetailList/></ETenderSheet>)";
  for (const std::string& doc : {laughs, external}) {
    auto budget = ReadBudgetXML(doc);
    ASSERT_FALSE(budget);
    EXPECT_TRUE(base::Is(budget.error(), ErrNotBudget));
    // The wording matters: without it the test would also pass if the reader got past the
    // declaration and failed later on the entity reference.
    EXPECT_NE(budget.error().Message().find("document type declarations are not accepted"),
              std::string::npos)
        << budget.error().Message();
  }
}

// The root and the detail list take two levels: 254 nested pay items reach the limit of 256.
TEST(ReadBudgetXML, NestingIsBounded) {
  auto nested = [](int levels) {
    std::string items;
    for (int i = 0; i < levels; ++i) items += "<PayItem itemKey=\"" + std::to_string(i) + "\">";
    for (int i = 0; i < levels; ++i) items += "</PayItem>";
    return Sheet("budget", "<DetailList>" + items + "</DetailList>");
  };
  auto deepest = ReadBudgetXML(nested(254));
  ASSERT_TRUE(deepest) << deepest.error().Message();
  int levels = 0;
  // Follows the first child down to the item without children, to show that the whole chain was
  // kept and not cut off at some level.
  for (const PayItem* item = &deepest->Items.at(0);; item = &item->Children.at(0)) {
    ++levels;
    if (item->Children.empty()) break;
  }
  EXPECT_EQ(levels, 254);
  auto deeper = ReadBudgetXML(nested(255));
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(base::Is(deeper.error(), ErrNotBudget));
  EXPECT_NE(deeper.error().Message().find("deeper than 256"), std::string::npos);
}

// Pay items and work items share one limit, so each document mixes both kinds: 299,999 + 1 is
// accepted and 300,000 + 1 is refused. With the root and the two lists that is about 300,000
// elements, far below the limit on elements, so the item limit is the one that is met.
TEST(ReadBudgetXML, ItemsAreBounded) {
  auto flood = [](std::int64_t pay, std::int64_t work) {
    std::string pay_items, work_items;
    for (std::int64_t i = 0; i < pay; ++i) pay_items += "<PayItem/>";
    for (std::int64_t i = 0; i < work; ++i) work_items += "<WorkItem/>";
    return Sheet("budget", "<DetailList>" + pay_items + "</DetailList><ResourceList>" + work_items +
                               "</ResourceList>");
  };
  auto most = ReadBudgetXML(flood(kMaxItems - 1, 1));
  ASSERT_TRUE(most) << most.error().Message();
  EXPECT_EQ(most->Items.size() + most->Resources.size(), static_cast<std::size_t>(kMaxItems));
  auto more = ReadBudgetXML(flood(kMaxItems, 1));
  ASSERT_FALSE(more);
  EXPECT_TRUE(base::Is(more.error(), ErrNotBudget));
  EXPECT_NE(more.error().Message().find("more than 300000 pay and work items"), std::string::npos)
      << more.error().Message();
}

// Compares the complete output, so any change of indentation, attribute order or fixed attributes
// shows up here.
TEST(WriteSubmitXML, WritesTheSubmitForm) {
  // The application name and document type are set to values that must not appear in the output,
  // where the writer puts its own. The empty contract number and agency are still written as
  // empty.
  Budget budget{.ApplicationName = "Other",
                .DocumentType = "budget",
                .ContractNo = "",
                .Title = "道路 & <橋>",
                .ProcuringEntity = "",
                .Location = "臺北\n市",
                .TotalAmount = "10500"};
  // The child has nothing but a key, to show what an item writes at the least: description, unit
  // and quantity stay as empty elements, while an empty number, reference code, kind, price,
  // amount or remark is left out.
  budget.Items.push_back(PayItem{.Key = "1",
                                 .ItemNo = "壹",
                                 .Kind = "mainItem",
                                 .Description = "總項",
                                 .Unit = "式",
                                 .Quantity = "1",
                                 .Price = "10500",
                                 .Amount = "10500",
                                 .Remark = "備\"註\"",
                                 .Children = {PayItem{.Key = "1.1"}}});
  // These two entries are here to be dropped: the expected document has no breakdown or resource
  // list.
  budget.Analyses.push_back(WorkItem{.Code = "W"});
  budget.Resources.push_back(WorkItem{.Code = "R"});
  auto doc = WriteSubmitXML(budget);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ETenderSheet xmlns=\"http://pcstd.pcc.gov.tw/2003/eTender\" "
            "applicationName=\"Tarnvik\" signatureSealStamp=\"\" "
            "procurementType=\"constructionWork\" documentType=\"submit\">\n"
            "  <TenderInformation contractNo=\"\">\n"
            "    <ProcuringEntity language=\"zh-TW\"></ProcuringEntity>\n"
            "    <ContractTitle language=\"zh-TW\">道路 &amp; &lt;橋&gt;</ContractTitle>\n"
            "    <ContractLocation>臺北&#xA;市</ContractLocation>\n"
            "  </TenderInformation>\n"
            "  <DetailList quantityDisplayDecimal=\"4\" unitPriceDisplayDecimal=\"2\" "
            "itemAmountDisplayDecimal=\"0\">\n"
            "    <PayItem itemKey=\"1\" itemNo=\"壹\" itemKind=\"mainItem\">\n"
            "      <Description language=\"zh-TW\">總項</Description>\n"
            "      <Unit language=\"zh-TW\">式</Unit>\n"
            "      <Quantity>1</Quantity>\n"
            "      <Price>10500</Price>\n"
            "      <Amount>10500</Amount>\n"
            "      <Remark>備\"註\"</Remark>\n"
            "      <PayItem itemKey=\"1.1\">\n"
            "        <Description language=\"zh-TW\"></Description>\n"
            "        <Unit language=\"zh-TW\"></Unit>\n"
            "        <Quantity></Quantity>\n"
            "      </PayItem>\n"
            "    </PayItem>\n"
            "  </DetailList>\n"
            "  <GrandTotalInformation>\n"
            "    <TotalAmount currency=\"TWD\">10500</TotalAmount>\n"
            "    <TotalAmountChinese>新台幣壹萬零伍佰元整</TotalAmountChinese>\n"
            "  </GrandTotalInformation>\n"
            "</ETenderSheet>\n");
}

// For an accepted total the digits are copied as given, leading zeros included, while the words
// follow the value: 007 stays 007 and reads as seven. A refused total must give the same message
// whatever is wrong with it.
TEST(WriteSubmitXML, SpellsTheTotalInChineseOrRefusesIt) {
  struct Case {
    std::string total;
    std::string words;  // empty: refused
  };
  // Digits are read in groups of four, named 萬, 億 and 兆 from the second group up. A gap of zeros
  // before a later digit gives a single 零: 1200|0000|0000|0034 skips two whole groups and has one
  // 零 before 參拾肆. Zeros at the end of a group give none when the next group starts with a digit
  // other than zero, so 1000|1000 is 壹仟萬壹仟. A leading ten keeps its one: 壹拾.
  const Case kCases[] = {
      {"0", "新台幣零元整"},
      {"0000", "新台幣零元整"},
      {"7", "新台幣柒元整"},
      {"007", "新台幣柒元整"},
      {"10", "新台幣壹拾元整"},
      {"101", "新台幣壹佰零壹元整"},
      {"110", "新台幣壹佰壹拾元整"},
      {"1005", "新台幣壹仟零伍元整"},
      {"10500", "新台幣壹萬零伍佰元整"},
      {"1000000", "新台幣壹佰萬元整"},
      {"100000001", "新台幣壹億零壹元整"},
      {"100010000", "新台幣壹億零壹萬元整"},
      {"20000300", "新台幣貳仟萬零參佰元整"},
      {"10001000", "新台幣壹仟萬壹仟元整"},
      {"1200000000000034", "新台幣壹仟貳佰兆零參拾肆元整"},
      {"9999999999999999",
       "新台幣玖仟玖佰玖拾玖兆玖仟玖佰玖拾玖億玖仟玖佰玖拾玖萬玖仟玖佰玖拾玖元整"},
      {"", ""},
      {"-5", ""},
      {"+5", ""},
      {"1.5", ""},
      {"1,000", ""},
      {" 5", ""},
      {"５", ""},  // a full-width digit
      {"12345678901234567", ""},
      {"00000000000000007", ""},  // 17 characters, though 1 digit after the zeros
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.total);
    auto doc = WriteSubmitXML(Budget{.TotalAmount = c.total});
    if (c.words.empty()) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().Message(), "grand total must be a whole number of NT dollars");
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_NE(doc->find("<TotalAmount currency=\"TWD\">" + c.total + "</TotalAmount>"),
              std::string::npos);
    EXPECT_NE(doc->find("<TotalAmountChinese>" + c.words + "</TotalAmountChinese>"),
              std::string::npos)
        << *doc;
  }
}

// Uses characters that need care in XML: angle brackets, an ampersand and quotes in the title, an
// apostrophe in the keys, a tab in the location and a line break in a description. None of the
// values begins or ends with white space, because the reader trims and the comparison would then
// fail. Analyses and resources stay empty, as the writer does not carry them.
TEST(WriteSubmitXML, ReadsBackAsWritten) {
  Budget budget{.ContractNo = "C-9",
                .Title = "橋梁 <改善> & \"補強\"",
                .ProcuringEntity = "新北市政府",
                .Location = "板橋區\t中山路",
                .TotalAmount = "1200000000000034"};
  PayItem group{.Key = "a'1", .ItemNo = "壹", .Kind = "mainItem", .Description = "工程"};
  group.Children.push_back(PayItem{.Key = "a'2",
                                   .ItemNo = "1",
                                   .RefItemCode = "0211",
                                   .Description = "混凝土\n第二行",
                                   .Unit = "m3",
                                   .Quantity = "12.5",
                                   .Price = "3000.25",
                                   .Amount = "37503",
                                   .Remark = "註"});
  group.Children.push_back(PayItem{.Key = "a'3", .Kind = "subtotal", .Amount = "37503"});
  // The list takes a copy of group, so both children have to be added before this line.
  budget.Items = {group, PayItem{.Key = "b"}};
  auto doc = WriteSubmitXML(budget);
  ASSERT_TRUE(doc) << doc.error().Message();
  auto read = ReadBudgetXML(*doc);
  ASSERT_TRUE(read) << read.error().Message();
  // The writer puts in its own name and type, so the expected budget gets them before the
  // comparison, after the document was made without them.
  budget.ApplicationName = "Tarnvik";
  budget.DocumentType = "submit";
  EXPECT_EQ(Describe(*read), Describe(budget));
}

// The writer's limit is one item lower than the reader's, because a written item has child
// elements such as Description. Root, detail list, 253 items and a Description make 256 levels;
// with 254 items it would be 257. The bare items of NestingIsBounded have no such children, so 254
// of them can still be read.
TEST(WriteSubmitXML, RefusesTreesTooDeepToReadBack) {
  auto chain = [](int levels) {
    PayItem top{.Key = "0"};
    PayItem* at = &top;
    // The pointer stays valid because each Children list receives a single element and never grows
    // again. The loop starts at 1 since top is already the first level.
    for (int i = 1; i < levels; ++i) at = &at->Children.emplace_back(PayItem{.Key = "x"});
    return Budget{.TotalAmount = "1", .Items = {top}};
  };
  auto deepest = WriteSubmitXML(chain(253));
  ASSERT_TRUE(deepest) << deepest.error().Message();
  // Reading the deepest accepted document back ties the writer's limit to the reader's: if the two
  // drift apart, this line or the next one fails.
  EXPECT_TRUE(ReadBudgetXML(*deepest));
  EXPECT_FALSE(WriteSubmitXML(chain(254)));
}

}  // namespace
}  // namespace publicworks::etender
