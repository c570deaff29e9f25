/*
 * Checks the exchange formats from end to end, with one RFQ fixture and one reply that answers it.
 * Most cases take a good document, change one detail and expect either a named error or a plain
 * refusal, so the fixtures have to stay valid and in step with each other. The expected JSON and
 * CSV are compared byte for byte, which pins member order, escaping, quoting and line ends.
 */
#include "internal/rfqexchange/formats.h"

#include <gtest/gtest.h>

#include <string>

#include "base/jsonschema/schema.h"

namespace rfqexchange {
namespace {

// The line IDs are shared by the RFQ text and the sample reply, which is what lets the CSV pair
// their lines. They are shaped as UUIDs because the fixtures must pass the schema.
constexpr char kLine1[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kLine2[] = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr char kLine3[] = "aaaaaaaa-0000-4000-8000-000000000003";

// Replaces the first occurrence of from in s.
std::string With(std::string s, const std::string& from, const std::string& to) {
  // A fragment that is not found fails the test. Otherwise a case whose text had drifted from the
  // fixture would quietly run on the unchanged document.
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Two lines inside nested groups and one after them at the top level.
const std::string kRFQ =
    std::string(R"({"specVersion":"velmaris-rfq/1.0",)") +
    R"("documentId":"0f8fad5b-d9cb-469f-a165-70867728950e",)" +
    R"("documentNo":"RFQ-2026-001","issuedAt":"2026-12-01T09:00:00+08:00",)" +
    R"("replyDueAt":"2026-12-10T17:00:00+08:00","requestedValidDays":30,)" +
    R"("buyer":{"name":"=Buyer Co","taxId":"01234567","phone":"02-1234"},)" +
    R"("supplier":{"name":"Supplier Ltd"},)" +
    R"("project":{"name":"Site A","siteAddress":"Taipei"},)" +
    R"("nodes":[{"nodeType":"GROUP","id":"bbbbbbbb-0000-4000-8000-000000000001","name":"G",)" +
    R"("children":[{"nodeType":"GROUP","id":"bbbbbbbb-0000-4000-8000-000000000002","name":"H",)" +
    R"("children":[{"nodeType":"LINE","id":")" + kLine1 +
    R"(","itemNo":"1","name":"Pipe, steel","specification":"a=b","unit":"m",)" +
    R"("quantity":"12.5","itemKind":"MATERIAL_AND_LABOR"}]},)" + R"({"nodeType":"LINE","id":")" +
    kLine2 +
    R"(","itemNo":"2","name":"Labour","unit":"day","quantity":"3","itemKind":"LABOR"}]},)" +
    R"({"nodeType":"LINE","id":")" + kLine3 +
    R"(","itemNo":"@3","name":"Crane","unit":"h","quantity":"1.123456","itemKind":"EQUIPMENT"}],)" +
    R"("attachments":[]})";

// Answers kRFQ: document ID, number and both parties repeat it exactly, as writeReplyCSV demands.
// The totals add up as 1250 + 53 = 1303 net, and with 65 tax 1368 gross. Changing a party here
// means changing the RFQ text too.
replyDocument SampleReply() {
  replyDocument r;
  r.DocumentID = "9b2e7c1a-0000-4000-8000-000000000001";
  r.DocumentNo = "Q-X";
  r.IssuedAt = "2026-12-02T10:00:00+08:00";
  r.RFQDocumentID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.RFQDocumentNo = "RFQ-2026-001";
  r.Buyer = {"=Buyer Co", "01234567", "", "02-1234", ""};
  r.Supplier = {"Supplier Ltd", "", "", "", ""};
  r.ValidUntil = "2027-01-01";
  r.PriceBasis = "TAX_EXCLUSIVE";
  // The space before the minus makes this note a test of the CSV guard, which has to look past
  // leading blanks.
  r.Note = " -1";
  // One quoted line with a note that needs JSON escapes, one declined line without prices, and one
  // more quoted line. The empty tax basis is left out of the JSON and shows up in the CSV as tax
  // exclusive.
  r.Lines = {{kLine1, "QUOTED", "100", "100.0000", "1250", "", "<&>"},
             {kLine2, "DECLINED", std::nullopt, std::nullopt, std::nullopt, "", ""},
             {kLine3, "QUOTED", "52.5", "52.5000", "53", "", ""}};
  r.Totals = {"1303", "0.05", "65", "1368"};
  return r;
}

// An Error converts to true when it holds a failure, so EXPECT_FALSE means success here and in the
// tests below.
TEST(Schemas, CompileFromTheEmbeddedFiles) { EXPECT_FALSE(CompileSchemas()); }

// Runs each document through validate and expects success or exactly errInvalidDocument. Syntax
// errors, repeated names and schema violations share that one error, so the name of the case is
// what tells them apart in a failure.
TEST(Validate, RFQDocuments) {
  struct Case {
    std::string name;
    std::string doc;
    bool valid;
  };
  // Occurs only in the first line node, so the quantity cases change that one value and leave the
  // rest of the RFQ valid.
  const std::string line1 = std::string(R"("quantity":"12.5")");
  const Case kCases[] = {
      {"the fixture", kRFQ, true},
      {"a repeated name with the same value",
       With(kRFQ, R"("documentNo":"RFQ-2026-001",)",
            R"("documentNo":"RFQ-2026-001","documentNo":"RFQ-2026-001",)"),
       false},
      {"a repeated name in an escaped form",
       With(kRFQ, R"("documentNo":"RFQ-2026-001",)",
            R"("documentNo":"RFQ-2026-001","document\u004eo":"RFQ-2026-001",)"),
       false},
      {"the same name in two objects", kRFQ, true},
      {"six decimals", With(kRFQ, line1, R"("quantity":"12.500000")"), true},
      {"seven decimals", With(kRFQ, line1, R"("quantity":"12.5000001")"), false},
      {"a leading zero", With(kRFQ, line1, R"("quantity":"012.5")"), false},
      {"a sign", With(kRFQ, line1, R"("quantity":"+12.5")"), false},
      {"a point without digits", With(kRFQ, line1, R"("quantity":"12.")"), false},
      {"a number", With(kRFQ, line1, R"("quantity":12.5)"), false},
      {"no attachments member", With(kRFQ, R"(,"attachments":[])", ""), false},
      {"an attachment",
       With(
           kRFQ, R"("attachments":[])",
           R"("attachments":[{"name":"a.pdf","mediaType":"application/pdf","contentBase64":"QQ=="}])"),
       true},
      {"not a uuid",
       With(kRFQ, R"("documentId":"0f8fad5b-d9cb-469f-a165-70867728950e")",
            R"("documentId":"0f8fad5b-d9cb-469f-a165-70867728950")"),
       false},
      {"not a date-time",
       With(kRFQ, R"("issuedAt":"2026-12-01T09:00:00+08:00")", R"("issuedAt":"2026-12-01 09:00")"),
       false},
      {"a member of nobody's", With(kRFQ, R"("attachments":[])", R"("attachments":[],"x":1)"),
       false},
      {"a tax id of seven digits", With(kRFQ, R"("taxId":"01234567")", R"("taxId":"0123456")"),
       false},
      {"zero valid days", With(kRFQ, R"("requestedValidDays":30)", R"("requestedValidDays":0)"),
       false},
      {"trailing text", kRFQ + " {}", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rfqDocument doc;
    base::Error err = validate(c.doc, rfqSchema(), doc);
    if (c.valid) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, errInvalidDocument)) << err.Message();
    }
  }
}

TEST(Validate, ReplyLinesFollowTheirStatus) {
  // The cases edit the bytes that marshalReply wrote, so their fragments rely on its compact form
  // and member order, such as the comma in front of lineTotal.
  const std::string good = marshalReply(SampleReply());
  struct Case {
    std::string name;
    std::string doc;
    bool valid;
  };
  // The last case has the right pattern but names 30 February, so it fails only because the
  // schema's date format is enforced.
  const Case kCases[] = {
      {"written by us", good, true},
      {"declined with a price",
       With(good, R"("status":"DECLINED")", R"("status":"DECLINED","lineTotal":"1")"), false},
      {"declined with a basis",
       With(good, R"("status":"DECLINED")", R"("status":"DECLINED","taxBasis":"TAX_EXCLUSIVE")"),
       false},
      {"quoted without a total", With(good, R"(,"lineTotal":"1250")", ""), false},
      {"a net price of three decimals", With(good, R"("100.0000")", R"("100.000")"), false},
      {"another tax rate", With(good, R"("taxRate":"0.05")", R"("taxRate":"0.1")"), false},
      {"not a date", With(good, R"("validUntil":"2027-01-01")", R"("validUntil":"2027-02-30")"),
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    replyCSVDocument doc;
    base::Error err = validate(c.doc, replySchema(), doc);
    // Compares only whether there was an error, not which one.
    EXPECT_EQ(!err, c.valid) << err.Message();
  }
}

TEST(RejectDuplicateKeys, NamesTheRepeatedKey) {
  EXPECT_EQ(rejectDuplicateKeys(R"({"a":{"k":1,"k":1}})").Message(), R"(duplicate object key "k")");
  // The same name is allowed in an outer and an inner object and in two objects of one array,
  // because each object keeps its own set.
  EXPECT_FALSE(rejectDuplicateKeys(R"({"k":{"k":1},"j":[{"k":1},{"k":2}]})"));
  // The text ends after the colon, so the walker finds no value and reports a syntax error.
  EXPECT_TRUE(rejectDuplicateKeys(R"({"k":)"));
  // Skipped values end at their own closing quote, not at an escaped one.
  EXPECT_EQ(rejectDuplicateKeys(R"({"a":"x\"y\\","a":1})").Message(),
            R"(duplicate object key "a")");
  EXPECT_FALSE(rejectDuplicateKeys(R"({"a":"x\\","b":"\"","c":"\u0022"})"));
}

// Names are compared as decoded, whether written plainly or escaped, in small objects and in
// objects past the few dozen names that a short list holds.
TEST(RejectDuplicateKeys, ComparesDecodedNamesInObjectsOfAnySize) {
  // Builds an object with the names n0 to n(names-1), each valued by its number, and puts last
  // behind them. object_of(40, "n3":0) thus repeats the fourth name at the very end.
  const auto object_of = [](int names, std::string_view last) {
    std::string out = "{";
    for (int i = 0; i < names; ++i)
      out += "\"n" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return out + std::string(last) + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty for none
  };
  const Case kCases[] = {
      {"escaped twin", R"({"a":1,"\u0061":2})", R"(duplicate object key "a")"},
      {"plain after escaped", R"({"\u00e9":1,"é":2})", R"(duplicate object key "é")"},
      {"escaped quote names differ", R"({"a\"":1,"a":2})", ""},
      {"past the list, plain", object_of(40, R"("n3":0)"), R"(duplicate object key "n3")"},
      {"past the list, escaped", object_of(40, R"("n\u0033\u0039":0)"),
       R"(duplicate object key "n39")"},
      {"at the switch", object_of(32, R"("n31":0)"), R"(duplicate object key "n31")"},
      {"large and distinct", object_of(200, R"("m":0)"), ""},
      {"control character in a name", "{\"a\x01\":1}", "invalid json at offset 4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rejectDuplicateKeys(c.text).Message(), c.error);
  }
}

// The three lines lie two groups deep, one group deep and at the top level, so this order holds
// only if children are visited before the next sibling. The groups themselves must not appear.
TEST(Lines, DepthFirstInDocumentOrder) {
  rfqDocument doc;
  ASSERT_FALSE(validate(kRFQ, rfqSchema(), doc));
  std::vector<std::string> ids;
  for (const rfqNode* n : lines(doc)) ids.push_back(n->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{kLine1, kLine2, kLine3}));
}

// Parties keep the order name, taxId, phone, while the top level and the totals are sorted. Empty
// members are absent, <&> is escaped, and the note " -1" has no apostrophe, since that guard
// belongs to the CSV alone.
TEST(MarshalReply, ExactBytes) {
  EXPECT_EQ(
      marshalReply(SampleReply()),
      R"({"buyer":{"name":"=Buyer Co","taxId":"01234567","phone":"02-1234"},)"
      R"("documentId":"9b2e7c1a-0000-4000-8000-000000000001","documentNo":"Q-X",)"
      R"("issuedAt":"2026-12-02T10:00:00+08:00","lines":[)"
      R"({"rfqLineId":"aaaaaaaa-0000-4000-8000-000000000001","status":"QUOTED",)"
      R"("originalUnitPrice":"100","normalizedNetUnitPrice":"100.0000","lineTotal":"1250",)"
      R"("note":"\u003c\u0026\u003e"},)"
      R"({"rfqLineId":"aaaaaaaa-0000-4000-8000-000000000002","status":"DECLINED"},)"
      R"({"rfqLineId":"aaaaaaaa-0000-4000-8000-000000000003","status":"QUOTED",)"
      R"("originalUnitPrice":"52.5","normalizedNetUnitPrice":"52.5000","lineTotal":"53"}],)"
      R"("note":" -1","priceBasis":"TAX_EXCLUSIVE",)"
      R"("rfqDocumentId":"0f8fad5b-d9cb-469f-a165-70867728950e","rfqDocumentNo":"RFQ-2026-001",)"
      R"("specVersion":"velmaris-rfq/1.0","supplier":{"name":"Supplier Ltd"},)"
      R"("totals":{"grossTotal":"1368","netTotal":"1303","taxAmount":"65","taxRate":"0.05"},)"
      R"("validUntil":"2027-01-01"})");
}

TEST(ReplyCSV, RowsCellsAndGuards) {
  // The text already in out has to survive, which shows that the CSV is appended and that the byte
  // order mark comes after it.
  std::string out = "kept ";
  base::Error err = writeReplyCSV(out, kRFQ, marshalReply(SampleReply()));
  ASSERT_FALSE(err) << err.Message();
  // The buyer's tax ID appears as a quoted formula with doubled quotes. The declined row ends in
  // five commas, for its three prices, the basis and the note, while a=b stays unguarded because
  // its first character is harmless.
  const std::string expected =
      "kept \xEF\xBB\xBF"
      "回價單號,Q-X\r\n"
      "回價時間,2026-12-02T10:00:00+08:00\r\n"
      "原詢價單號,RFQ-2026-001\r\n"
      "原詢價單 ID,0f8fad5b-d9cb-469f-a165-70867728950e\r\n"
      "詢價方,'=Buyer Co\r\n"
      "詢價方統編,\"=\"\"01234567\"\"\"\r\n"
      "報價方,Supplier Ltd\r\n"
      "報價方統編,\r\n"
      "工程名稱,Site A\r\n"
      "回價有效日期,2027-01-01\r\n"
      "回價計價基礎,未稅\r\n"
      "回價付款條件,\r\n"
      "回價交付條件,\r\n"
      "回價說明,' -1\r\n"
      "未稅總額,1303\r\n"
      "稅率,0.05\r\n"
      "稅額,65\r\n"
      "含稅總額,1368\r\n"
      "\r\n"
      "項次,詢價列 ID,名稱,規格,單位,詢價數量,回價狀態,原始單價,未稅單價,列金額,單價計價基礎,"
      "回價備註\r\n"
      "1,aaaaaaaa-0000-4000-8000-000000000001,\"Pipe, steel\",a=b,m,12.5,已報價,100,100.0000,"
      "1250,未稅,<&>\r\n"
      "2,aaaaaaaa-0000-4000-8000-000000000002,Labour,,day,3,不報價,,,,,\r\n"
      "'@3,aaaaaaaa-0000-4000-8000-000000000003,Crane,,h,1.123456,已報價,52.5,52.5000,53,未稅,"
      "\r\n";
  EXPECT_EQ(out, expected);
}

// Each change leaves a reply that still passes the schema, so the error comes from the comparison
// with the RFQ.
TEST(ReplyCSV, RefusesAReplyToAnotherRFQ) {
  struct Case {
    std::string name;
    std::function<void(replyDocument&)> change;
    std::string error;
  };
  // The checks run in a fixed order, and the cases are built to reach them: repeating or replacing
  // an ID keeps three lines, so the count check passes and the later one answers.
  const Case kCases[] = {
      {"buyer phone", [](auto& r) { r.Buyer.Phone = "02-9999"; },
       "reply does not match RFQ identity"},
      {"rfq number", [](auto& r) { r.RFQDocumentNo = "RFQ-OTHER"; },
       "reply does not match RFQ identity"},
      {"one line less", [](auto& r) { r.Lines.pop_back(); }, "reply line count does not match RFQ"},
      {"a line twice", [](auto& r) { r.Lines[1].RFQLineID = kLine1; }, "duplicate reply line ID"},
      {"a line of another RFQ",
       [](auto& r) { r.Lines[1].RFQLineID = "cccccccc-0000-4000-8000-000000000009"; },
       "missing reply line ID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    replyDocument reply = SampleReply();
    c.change(reply);
    std::string out;
    EXPECT_EQ(writeReplyCSV(out, kRFQ, marshalReply(reply)).Message(), c.error);
    // A refused reply must leave nothing behind in out, not even the byte order mark.
    EXPECT_EQ(out, "");
  }
  std::string out;
  // Here the RFQ itself is bad: {} is valid JSON but fails the schema, and validate's error is
  // passed on unchanged.
  EXPECT_TRUE(base::Is(writeReplyCSV(out, "{}", marshalReply(SampleReply())), errInvalidDocument));
}

TEST(CsvReplyText, GuardsFormulaStarts) {
  struct Case {
    std::string in, out;
  };
  // The bytes C2 85 are the control character U+0085 and E3 80 80 is the wide space U+3000; both
  // are skipped before the first character is judged. Blank text has no such character and comes
  // back unchanged, as does 1-2, which starts with a digit.
  const Case kCases[] = {
      {"=x", "'=x"},
      {" -1", "' -1"},
      {"+1", "'+1"},
      {"@a", "'@a"},
      {"a=b", "a=b"},
      {"", ""},
      {"   ", "   "},
      {"\t=x", "'\t=x"},
      {"\xC2\x85-1", "'\xC2\x85-1"},
      {"\xE3\x80\x80=x", "'\xE3\x80\x80=x"},
      {"1-2", "1-2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(csvReplyText(c.in), c.out);
  }
  EXPECT_EQ(*csvReplyPriceBasis(""), "未稅");
  EXPECT_EQ(*csvReplyPriceBasis("TAX_INCLUSIVE"), "含稅");
  EXPECT_EQ(csvReplyPriceBasis("GROSS").error().Message(), "invalid price basis");
}

}  // namespace
}  // namespace rfqexchange
