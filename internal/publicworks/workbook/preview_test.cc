/*
 * Checks the workbook preview vocabulary against exact expected text, so a change to a stored JSON
 * key, a required header or an issue message shows up as a failing comparison. One fixture,
 * FullPreview, feeds the three JSON tests: fragments of its serialised form are searched for, its
 * rendered pieces are joined and compared with PreviewJson, and its decoded form is compared with
 * the original. The remaining tests are tables of inputs and results for error codes, headers,
 * text patterns and issue templates. Each test builds its own data, so they share no state and
 * need no order.
 */
#include "internal/publicworks/workbook/preview.h"

#include <gtest/gtest.h>

#include <string>

namespace publicworks::workbook {
namespace {

TEST(Error, ReadsAsItsCodeAloneOrWithItsCauseAndUnwraps) {
  const base::Error bare = NewError(kCodeUnexpectedSheet);
  EXPECT_EQ(bare.Message(), "WORKBOOK_UNEXPECTED_SHEET");
  EXPECT_EQ(CodeOf(bare), "WORKBOOK_UNEXPECTED_SHEET");

  // The message is the code, a colon and a space, then the cause's own message; Cause() gives that
  // inner error back without the code prefix.
  const base::Error missing =
      NewError(kCodeRequiredSheetMissing, RequiredSheetMissing(kResourceSheet));
  EXPECT_EQ(missing.Message(),
            "WORKBOOK_REQUIRED_SHEET_MISSING: required sheet \"預算資源統計表\" is missing");
  EXPECT_EQ(missing.Cause().Message(), "required sheet \"預算資源統計表\" is missing");

  // Two layers lie over the sentinel here: the coded error, then a plain Wrap. Is has to reach the
  // innermost error and CodeOf the middle one, while the sentinel by itself carries no code and
  // yields "".
  const base::Error cause = base::Sentinel("reader failed");
  const base::Error wrapped = base::Wrap(NewError(kCodeContractUnrecognized, cause), "inspect");
  EXPECT_TRUE(base::Is(wrapped, cause));
  EXPECT_EQ(CodeOf(wrapped), "WORKBOOK_CONTRACT_UNRECOGNIZED");
  EXPECT_EQ(CodeOf(cause), "");

  // Quotes, backslashes and unprintable characters are escaped as %q escapes them.
  EXPECT_EQ(RequiredSheetMissing("a\"b\\c\td").Message(),
            "required sheet \"a\\\"b\\\\c\\u0009d\" is missing");
  EXPECT_TRUE(base::Is(ErrConfirmationNotEnabled, ErrNotEnabled));
  EXPECT_EQ(ErrNotEnabled.Message(), "public works is not enabled");
}

SourceCell Cell(std::string cell, std::string value) { return {std::move(cell), std::move(value)}; }

// Every kind of member once, with the keys a stored preview must have.
Preview FullPreview() {
  Preview p;
  p.filename = "budget.xlsx";
  p.sha256 = std::string(64, 'a');
  p.contract_id = std::string(kContractBudgetWorkbook);
  // The outer braces build the optional and the inner ones its vector. The second sheet leaves its
  // headers unstarted, so one fixture covers both a headers array and a null.
  p.sheets = {{Sheet{"預算總表", 12, 9, 40, std::vector<Header>{{"工程名稱", "A3"}}},
               Sheet{"預算詳細表", 1, 1, 1, std::nullopt}}};
  // Row 0 stands for the whole sheet and must drop the "row" key, whereas row 7 keeps it; the
  // empty header of the second issue must still be written.
  p.issues = {{Issue{"BLOCKING", "WORKBOOK_REQUIRED_HEADER_MISSING", "預算詳細表", 0, "單位", "m"},
               Issue{"WARNING", "WORKBOOK_SUMMARY_FIELD_VALUE_MISSING", "預算總表", 7, "", "n"}}};
  p.summary_fields = {{SummaryFieldPreview{"工程名稱", Cell("A3", "工程名稱"), Cell("B3", "橋")}}};
  DetailRowPreview workbook_row;
  workbook_row.source_row = 5;
  workbook_row.item_number = Cell("A5", "壹");
  DetailRowPreview xml_row;
  xml_row.source_row = 1;
  xml_row.quantity = Cell("DetailList/PayItem[@itemKey='k1']/Quantity", "1.5");
  xml_row.node_type = "GROUP";
  // Depth 0 is a present value, not an absent one: a writer that tested the number instead of the
  // optional would lose the key.
  xml_row.depth = 0;
  // The order matters: a fragment below spans the end of the workbook row and the start of the XML
  // row to show that nothing follows codeRemark in the first.
  p.detail_rows = {{workbook_row, xml_row}};
  AnalysisRowPreview analysis;
  analysis.source_row = 9;
  analysis.miscellaneous = Cell("O9", "3");
  p.analysis_rows = {{analysis}};
  AnalysisBlockPreview block;
  block.source_row = 3;
  // One component leaves category and link empty and the other sets both, so the optional keys are
  // seen left out and written.
  AnalysisComponentPreview plain, linked;
  plain.row_kind = "COMPONENT";
  plain.price_source = "DIRECT";
  linked.row_kind = "COMPONENT";
  linked.category = "材料";
  linked.price_source = "ANALYSIS";
  linked.linked_analysis_number = "A-2";
  block.components = {{plain, linked}};
  p.analysis_blocks = {{block}};
  ResourceRowPreview resource;
  resource.source_row = 4;
  resource.item_code = Cell("A4", "M01");
  p.resource_rows = {{resource}};
  return p;
}

TEST(PreviewJson, KeysInStoredOrderOptionalKeysLeftOutNullForUnstartedLists) {
  Preview p;
  p.filename = "b.xml";
  p.sha256 = "00";
  p.contract_id = std::string(kContractETenderBudgetXML);
  // Only these two lists are started, so they must come out as [] while the five untouched ones
  // come out as null.
  p.sheets.emplace();
  p.issues.emplace();
  // The exact comparison below has no trace of this row, which shows that source rows stay out of
  // the JSON even when there are some.
  p.source_rows.push_back(SourceRow{1, "預算總表", 1, std::vector<SourceCell>{Cell("A1", "x")}});
  EXPECT_EQ(PreviewJson(p),
            R"({"filename":"b.xml","sha256":"00","contractId":"PCCES_ETENDER_BUDGET_XML_V1",)"
            R"("sheets":[],"issues":[],"summaryFields":null,"detailRows":null,)"
            R"("analysisRows":null,"analysisBlocks":null,"resourceRows":null})");

  const std::string full = PreviewJson(FullPreview());
  struct Case {
    std::string name;
    std::string fragment;
    bool present;
  };
  // Fragments run across neighbouring keys or up to a closing brace on purpose: a key that is
  // added, dropped or moved between them breaks the match, which a search for single keys would
  // not notice.
  const Case kCases[] = {
      {"sheet",
       R"({"name":"預算總表","rows":12,"columns":9,"nonEmptyCells":40,)"
       R"("headers":[{"name":"工程名稱","cell":"A3"}]})",
       true},
      {"sheet without headers", R"("nonEmptyCells":1,"headers":null})", true},
      {"issue of a whole sheet has no row",
       R"({"severity":"BLOCKING","code":"WORKBOOK_REQUIRED_HEADER_MISSING","sheet":"預算詳細表",)"
       R"("header":"單位","message":"m"})",
       true},
      {"issue with a row and an empty header",
       R"("sheet":"預算總表","row":7,"header":"","message":"n"})", true},
      {"workbook detail row has no node type or depth",
       R"("codeRemark":{"cell":"","value":""}},{"sourceRow":1,)", true},
      {"eTender detail row has both, depth 0 too",
       R"("codeRemark":{"cell":"","value":""},"nodeType":"GROUP","depth":0})", true},
      {"summary field",
       R"({"header":"工程名稱","sourceLabelCell":{"cell":"A3","value":"工程名稱"},)"
       R"("valueCell":{"cell":"B3","value":"橋"}})",
       true},
      {"component without category or link", R"("rowKind":"COMPONENT","priceSource":"DIRECT"})",
       true},
      {"component with both",
       R"("rowKind":"COMPONENT","category":"材料","priceSource":"ANALYSIS",)"
       R"("linkedAnalysisNumber":"A-2"})",
       true},
      {"analysis row's last cell", R"("miscellaneous":{"cell":"O9","value":"3"}})", true},
      {"resource row's first cell", R"({"sourceRow":4,"itemCode":{"cell":"A4","value":"M01"})",
       true},
      {"no source rows", "ordinal", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full.find(c.fragment) != std::string::npos, c.present) << full;
  }
}

TEST(RenderPreview, PiecesJoinIntoTheStoredFormAndTheRestMovesOver) {
  Preview many = FullPreview();
  // Enough rows of every list for several pieces, cut between elements of any of them.
  for (int i = 0; i < 400; ++i) {
    // Alternates the two original detail rows, which stay at indexes 0 and 1 because new ones go
    // to the end. push_back must accept a reference into its own vector even when it reallocates.
    many.detail_rows->push_back((*many.detail_rows)[i % 2]);
    many.analysis_blocks->push_back(many.analysis_blocks->front());
    many.resource_rows->push_back(many.resource_rows->front());
  }
  many.source_rows.push_back(SourceRow{1, "預算總表", 1, std::vector<SourceCell>{Cell("A1", "x")}});
  for (const Preview& p : {FullPreview(), Preview{}, many}) {
    const std::string want = PreviewJson(p);
    // RenderPreview consumes its argument, so it is given a copy; p is still needed whole for the
    // comparisons that follow.
    RenderedPreview r = RenderPreview(Preview(p));
    std::string joined;
    for (const std::string& piece : r.json) joined += piece;
    EXPECT_EQ(joined, want);
    // There is more than one piece exactly when the whole form exceeds 64 KiB (65,536 bytes).
    EXPECT_EQ(r.json.size() > 1, want.size() > (64 << 10));
    // A piece may run past 64 KiB because cuts fall between elements; the allowance of 4,096 bytes
    // puts the limit at 69,632.
    for (const std::string& piece : r.json) EXPECT_LE(piece.size(), (64 << 10) + 4096u);
    EXPECT_EQ(r.filename, p.filename);
    EXPECT_EQ(r.sha256, p.sha256);
    EXPECT_EQ(r.contract_id, p.contract_id);
    EXPECT_EQ(r.source_rows, p.source_rows);
  }
}

TEST(DecodePreview, ReadsBackWhatWasStoredAndRefusesOtherMembers) {
  for (Preview p : {FullPreview(), Preview{}}) {
    const std::string json = PreviewJson(p);
    SCOPED_TRACE(json);
    base::Result<Preview> back = DecodePreview(json);
    ASSERT_TRUE(back) << back.error().Message();
    // Equality holds only because neither preview has source rows, which decoding leaves empty. It
    // also tells nullopt from an empty list, so null must come back as nullopt.
    EXPECT_EQ(*back, p);
    EXPECT_EQ(PreviewJson(*back), json);
  }
  std::string extra = PreviewJson(Preview{});
  // Position 1 is just after the opening brace, and the trailing comma keeps the text valid JSON,
  // so the refusal is due to the unknown member and not to syntax.
  extra.insert(1, R"("sourceRows":[],)");
  EXPECT_FALSE(DecodePreview(extra));
  // Missing members are refused as well, not filled with defaults.
  EXPECT_FALSE(DecodePreview(R"({"filename":"x"})"));
}

TEST(RequiredHeaders, FourSheetsInOrderWithTheirCounts) {
  // An ASSERT, since the loop indexes both arrays with the same i.
  ASSERT_EQ(requiredHeaders.size(), requiredSheets.size());
  const std::size_t kCounts[] = {9, 7, 15, 10};
  for (std::size_t i = 0; i < requiredSheets.size(); ++i) {
    SCOPED_TRACE(requiredSheets[i]);
    EXPECT_EQ(requiredHeaders[i].sheet, requiredSheets[i]);
    EXPECT_EQ(RequiredHeadersOf(requiredSheets[i]).size(), kCounts[i]);
  }
  // The table keeps the inner spaces of the written header; they disappear only when both sides
  // are normalised for matching.
  EXPECT_EQ(RequiredHeadersOf(kSummarySheet)[5], "項 次");
  EXPECT_EQ(RequiredHeadersOf(kSummarySheet)[6], "工  作  項  目");
  EXPECT_TRUE(RequiredHeadersOf("Sheet1").empty());
}

TEST(NormalizeHeader, RemovesEveryUnicodeWhiteSpaceAndFoldsNothingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"項 次", "項次"},
      {"項\u3000次", "項次"},
      {" \t工  作\n項\r目\u00a0\u0085", "工作項目"},
      {"a\u1680b\u2000c\u200ad\u2028e\u2029f\u202fg\u205fh\vi\fj", "abcdefghij"},
      {"金額(元)", "金額(元)"},
      {"金額（元）", "金額（元）"},
      {"a\u200bb", "a\u200bb"},  // zero-width space is no white space
      {"Ab", "Ab"},
      {"\xff x", "\xffx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeHeader(c.in), c.want);
  }
  // In matching terms, an ideographic space does not stop a header from being recognised, but
  // full-width parentheses do.
  EXPECT_EQ(normalizeHeader("項\u3000次"), normalizeHeader("項 次"));
  EXPECT_NE(normalizeHeader("金額（元）"), normalizeHeader("金額(元)"));
}

TEST(Patterns, Decimal4AndSegmentedCategoryTotals) {
  struct Decimal {
    std::string text;
    bool match;
  };
  // Leading zeros are accepted ("007"), five fraction digits are not, and a dot needs digits on
  // both sides.
  const Decimal kDecimals[] = {
      {"0", true},   {"12.5", true}, {"1.2345", true}, {"007", true},    {"1.23456", false},
      {"-1", false}, {"+1", false},  {"1,000", false}, {" 1", false},    {"1 ", false},
      {".5", false}, {"1.", false},  {"", false},      {"1.2.3", false},
  };
  for (const Decimal& c : kDecimals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MatchesDecimal4(c.text), c.match);
  }
  struct Totals {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The whole text must be two totals, so one total, a prefix or a trailing letter gives nullopt.
  // Commas must group by threes from the first group on: "1,234.5" and "1,000,000" pass, "1,23"
  // and "1234,567" fail. Only the category words are returned, not the amounts.
  const Totals kTotals[] = {
      {"人工:1,234.5材料：-20", std::make_pair("人工", "材料")},
      {"機具：0雜項:+3.25", std::make_pair("機具", "雜項")},
      {"人工:1234材料:1,000,000", std::make_pair("人工", "材料")},
      {"人工:1,234.5", std::nullopt},
      {"人工:1,23材料:1", std::nullopt},
      {"人工:1234,567材料:1", std::nullopt},
      {"合計人工:1材料:2", std::nullopt},
      {"人工:1材料:2x", std::nullopt},
      {"人工1材料:2", std::nullopt},
      {"人工:材料:2", std::nullopt},
      {"人工:1.材料:2", std::nullopt},
  };
  for (const Totals& c : kTotals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MatchSegmentedCategoryTotals(c.text), c.want);
  }
}

TEST(NewIssue, TemplatesFillTheirFacts) {
  struct Case {
    std::string code;
    IssueFacts facts;
    Issue want;
  };
  // Facts a code does not use are dropped: the missing header ignores row 4 and reports row 0, and
  // the resource row ignores its header. Apart from the missing header, the sheet comes from the
  // template, as does the header of the total mismatch. Row 10000 is printed without grouping, and
  // the link's detail closes the sentence directly.
  const Case kCases[] = {
      {"WORKBOOK_REQUIRED_HEADER_MISSING",
       {.sheet = "預算詳細表", .row = 4, .header = "單位"},
       {"BLOCKING", "WORKBOOK_REQUIRED_HEADER_MISSING", "預算詳細表", 0, "單位",
        "缺少必要欄位「單位」。"}},
      {"WORKBOOK_SUMMARY_FIELD_VALUE_MISSING",
       {.row = 12, .header = "施工地點"},
       {"WARNING", "WORKBOOK_SUMMARY_FIELD_VALUE_MISSING", "預算總表", 12, "施工地點",
        "預算總表第12列的「施工地點」沒有欄位值；可先匯入，匯出前須在 PCCES 專案資料補填。"}},
      {"WORKBOOK_SUMMARY_TOTAL_MISMATCH",
       {.source_total = "1000", .recomputed_total = "1005"},
       {"WARNING", "WORKBOOK_SUMMARY_TOTAL_MISMATCH", "預算總表", 0, "總價(總計)",
        "預算總表來源總額為1000，依已解析明細重算為1005；匯入後以 Server 計算結果為準。"}},
      {"WORKBOOK_RESOURCE_ROW_AFTER_TOTAL",
       {.row = 10000, .header = "ignored"},
       {"BLOCKING", "WORKBOOK_RESOURCE_ROW_AFTER_TOTAL", "預算資源統計表", 10000, "",
        "預算資源統計表第10000列在總價(總計)後仍有未辨識內容。"}},
      {"WORKBOOK_ANALYSIS_LINK_UNRESOLVED",
       {.row = 8, .detail = "找不到目標。"},
       {"BLOCKING", "WORKBOOK_ANALYSIS_LINK_UNRESOLVED", "預算單價分析表", 8, "",
        "預算單價分析表第8列的引用找不到目標。"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    const std::optional<Issue> got = NewIssue(c.code, c.facts);
    // Stops before the dereference below if the code has no template.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // This code belongs to Error and has no issue template, so the result is nullopt rather than an
  // issue with an empty message.
  EXPECT_FALSE(NewIssue("WORKBOOK_UNEXPECTED_SHEET", {}));
}

}  // namespace
}  // namespace publicworks::workbook
