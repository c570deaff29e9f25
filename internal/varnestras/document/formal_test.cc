/*
 * Checks the stored bytes of quote documents: the two writers against golden files, the summary
 * record, CompactJson, and the handling of legacy samples. Document tests start from one fixture,
 * change it with Patched, and pass it through ValidateInto before a writer or BuildResult sees it.
 * Texts are mostly compared whole, because a changed order, omission or escape is a change of
 * format even where the JSON means the same. A deliberate change to the writers therefore needs
 * new golden files too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/varnestras/document/document.h"
#include "internal/varnestras/document/documenttest.h"
#include "internal/varnestras/document/legacy_sample.h"
#include "internal/varnestras/document/result.h"
#include "internal/varnestras/document/validate.h"

namespace varnestras::document {
namespace {

using documenttest::At;
using documenttest::Fixture;
using documenttest::Patched;

// A validation error marks the test as failed but does not stop it, so the document returned may
// then be incomplete. The has_value check comes first because errors may hold a failure instead of
// a list.
Document Decoded(const std::string& text) {
  Document doc;
  auto errors = ValidateInto(text, doc);
  EXPECT_TRUE(errors.has_value() && errors->empty());
  return doc;
}

TEST(FormalDocument, GoldenBytes) {
  Document doc = Decoded(Fixture("two_lines.json"));
  // The golden files end with a line break, which the writers do not produce, so it is added here.
  EXPECT_EQ(WriteFormalDocument(doc) + "\n", Fixture("two_lines.formal.json"));
  EXPECT_EQ(WriteCalculationResult(doc) + "\n", Fixture("two_lines.result.json"));
}

TEST(FormalDocument, OmissionsAndEscaping) {
  std::string text = Patched(Fixture("two_lines.json"),
                             {{"/unitPriceAnalyses", "[]"}, {"/nodes/0/note", "\"<b>\""}});
  std::string formal = WriteFormalDocument(Decoded(text));
  // Shows the two kinds of emptiness side by side: empty analyses vanish from the document, while
  // empty installments stay as [] and their missing carrier as null.
  EXPECT_EQ(At(formal, "/unitPriceAnalyses"), "<missing>");
  EXPECT_EQ(At(formal, "/installments"), "[]");
  EXPECT_EQ(At(formal, "/installmentRemainderCarrierId"), "null");
  EXPECT_NE(formal.find(R"("note":"\u003cb\u003e")"), std::string::npos);
  EXPECT_EQ(formal.find('<'), std::string::npos);
}

TEST(FormalDocument, SummaryRecord) {
  // The zone of the machine must not move the quote date.
  setenv("TZ", "Asia/Taipei", 1);
  const std::string text =
      Patched(Fixture("two_lines.json"), {{"/header/validUntil", "\"2026-09-30\""}});
  // Patched rewrites the text compactly; the fixture itself keeps its line breaks.
  for (const std::string& input : {Fixture("two_lines.json"), text}) {
    Document doc = Decoded(input);
    auto r = BuildResult("{}", "{}", doc);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Cuts the customer object out of the input, from its first opening brace to the next closing
    // one. This works as long as the customer holds no nested object and no brace inside a text.
    std::size_t at = input.find("{", input.find("\"customer\""));
    std::size_t end = input.find("}", at) + 1;
    EXPECT_EQ(r->CustomerSnapshot, input.substr(at, end - at));
    // The header snapshot, unlike the customer, is compact and sorted by name, and customer itself
    // is left out.
    EXPECT_EQ(
        r->HeaderSnapshot,
        input == text
            ? R"({"pricePresentationBasis":"TAX_EXCLUSIVE","projectName":"Office fit-out","quoteDate":"2026-08-03","validUntil":"2026-09-30"})"
            : R"({"pricePresentationBasis":"TAX_EXCLUSIVE","projectName":"Office fit-out","quoteDate":"2026-08-03"})");
    // Midnight UTC of 2026-08-03. Read as Taipei time, eight hours ahead, it would come out 28800
    // seconds lower.
    EXPECT_EQ(r->QuoteDate.UnixSeconds(), 1785715200);
    EXPECT_EQ(r->ValidUntil.has_value(), input == text);
    if (r->ValidUntil) {
      EXPECT_EQ(r->ValidUntil->UnixSeconds(), 1790726400);
    }
    EXPECT_EQ(r->CustomerType, "ENTERPRISE");
    EXPECT_EQ(r->CustomerName, "Acme <Taipei> & Co");
    EXPECT_EQ(r->EnterpriseTaxID, "12345678");
    EXPECT_EQ(r->Address, "台北市信義區");
    EXPECT_EQ(r->ProjectName, "Office fit-out");
    EXPECT_FALSE(r->EnterpriseContactID.has_value());
    EXPECT_FALSE(r->EnterpriseProjectID.has_value());
  }
  // Guards the test itself: if the fixture lost the line break inside customer, the loop could no
  // longer tell a copy byte for byte from a compacted one.
  EXPECT_NE(Fixture("two_lines.json").find("\"customer\": {\n"), std::string::npos);
}

TEST(CompactJson, RemovesSpaceKeepsEscapes) {
  struct Case {
    std::string in, want;
  };
  // In the last case the euro sign starts with the same byte, 0xE2, as U+2028 and U+2029 but must
  // pass unchanged, so a check of the first byte alone would fail.
  const std::vector<Case> kCases = {
      {"{ \"a\" : [ 1 ,\n\t2 ] }", R"({"a":[1,2]})"},
      {R"(" keep  inner space ")", R"(" keep  inner space ")"},
      {R"("\u00e9\"\\ <a&b>")", R"("\u00e9\"\\ \u003ca\u0026b\u003e")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x82\xAC\"", "\"\\u2028\\u2029\xE2\x82\xAC\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CompactJson(c.in), c.want);
  }
}

// Long texts go through whole blocks at a time; every placement of what must change (a space
// between tokens, an escape, a character to escape, a string that runs across a block's end)
// must come out as a plain walk, one byte at a time, writes it.
TEST(CompactJson, LongTextsAsTheByteWalkWritesThem) {
  // The reference for the comparison: simple enough to check by reading, with one flag that tells
  // whether the walk is inside a string.
  const auto by_bytes = [](std::string_view in) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const char c = in[i];
      if (!in_string) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        in_string = c == '"';
        out += c;
      } else if (c == '\\') {
        out += in.substr(i, 2);
        ++i;
      } else if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      } else if (in.substr(i, 3) == "\xE2\x80\xA8" || in.substr(i, 3) == "\xE2\x80\xA9") {
        // The two separators differ in their third byte only, which picks the escape; the other
        // two bytes are then skipped.
        out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        in_string = c != '"';
        out += c;
      }
    }
    return out;
  };
  const std::string compact =
      R"({"id":"00000000-0000-4000-0002-000000000001","name":"Work item",)"
      R"("quantity":"2.5","children":[1,2,3],"unit":"m2","note":"a long, long note"})";
  // Each goes in after a comma of the compact text; a string in front moves it through every
  // place in a block.
  const std::vector<std::string> kOddities = {
      " ",
      "\n\t",
      R"("q":"with \"quote\" and \\",)",
      R"("q":"say \"hi", )",
      R"("s":"a<b>c&d",)",
      "\"u\":\"\xE2\x80\xA8\xE2\x82\xAC\",",
      R"("e":"",)",
      "\"c\":\"工項 A\",",
  };
  // The 64 pad lengths shift the text one byte at a time, and cut moves the insertion from comma
  // to comma.
  for (std::size_t pad = 0; pad < 64; ++pad) {
    for (std::size_t cut = 0; cut <= compact.size(); cut += 11) {
      for (const std::string& odd : kOddities) {
        // With four copies more unchanged text comes before the odd piece than with one, so it is
        // met early as well as late in the input.
        for (int copies : {1, 4}) {
          std::string piece = compact;
          const std::size_t comma = piece.find(',', cut);
          if (comma == std::string::npos) continue;
          piece.insert(comma + 1, odd);
          std::string in = "[\"" + std::string(pad, 'x') + "\",";
          for (int i = 0; i < copies; ++i) in += compact + ",";
          in += piece + "]";
          SCOPED_TRACE(in);
          ASSERT_EQ(CompactJson(in), by_bytes(in));
        }
      }
    }
  }
  // Text that is already compact must come out identical, also when nothing in it needs a change.
  const std::string whole = "[" + compact + "," + compact + "," + compact + "]";
  EXPECT_EQ(CompactJson(whole), whole);
}

// The quote number decides first: for the sample numbers a document without a rule gets one and is
// rewritten with sorted, escaped names, while one that has a rule keeps its bytes, spaces
// included. For other numbers the text comes back as it is, even when it is not JSON.
TEST(LegacySample, AddsNumberingOnlyToTheSamples) {
  const std::string legacy = R"({"nodes": [], "calculationVersion": "varnestra-v1", "a&": 1})";
  const std::string with_rule = R"({"itemNumbering": {"mode": "GENERATED"}, "x": 1})";
  struct Case {
    std::string doc, number, want;
  };
  const std::vector<Case> kCases = {
      {legacy, "Q-DEMO-20260803-001",
       R"({"a\u0026":1,"calculationVersion":"varnestra-v1","itemNumbering":{"mode":"GENERATED","levels":[{"style":"ARABIC","separator":"."}]},"nodes":[]})"},
      {legacy, "Q-DEMO-20260803-003",
       R"({"a\u0026":1,"calculationVersion":"varnestra-v1","itemNumbering":{"mode":"GENERATED","levels":[{"style":"ARABIC","separator":"."}]},"nodes":[]})"},
      {legacy, "Q-DEMO-20260803-004", legacy},
      {with_rule, "Q-DEMO-20260803-002", with_rule},
      {"not json", "Q-2026-0001", "not json"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number + " " + c.doc);
    auto got = NormalizeLegacySample(c.doc, c.number);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // For a sample number the text has to be parsed, so broken JSON is an error here and not passed
  // through.
  EXPECT_FALSE(NormalizeLegacySample("[1", "Q-DEMO-20260803-001").has_value());
}

TEST(LegacySample, ExpandsAMatchingShortResult) {
  // Totals and installments are set to agree with each other, 270 + 14 = 284, with one fixed
  // installment over the whole gross amount.
  const std::string doc = Patched(
      Fixture("two_lines.json"),
      {{"/totals", R"({"netTotal":270,"taxTotal":14,"grossTotal":284})"},
       {"/installments",
        R"([{"id":"00000000-0000-4000-8000-000000000031","inputType":"FIXED_GROSS_AMOUNT","fixedGrossAmount":284,"grossAmount":284}])"}});
  // The same text as in the patch above; the two must be changed together, or the matching case no
  // longer matches.
  const std::string installments =
      R"([{"id":"00000000-0000-4000-8000-000000000031","inputType":"FIXED_GROSS_AMOUNT","fixedGrossAmount":284,"grossAmount":284}])";
  const std::string short_result = R"({"installments":)" + installments +
                                   R"(,"totals":{"netTotal":270,"taxTotal":14,"grossTotal":284}})";
  const std::string expanded = WriteCalculationResult(Decoded(doc));
  struct Case {
    std::string name, result, number;
    bool expands;
  };
  // Each case after the first breaks one condition: the quote number, the exact two members, the
  // totals (285 against 284), or the installments. The result must then come back unchanged.
  const std::vector<Case> kCases = {
      {"matching", short_result, "Q-DEMO-20260803-002", true},
      {"other quote", short_result, "Q-2026-0002", false},
      {"third member",
       R"({"rows":[],"installments":)" + installments +
           R"(,"totals":{"netTotal":270,"taxTotal":14,"grossTotal":284}})",
       "Q-DEMO-20260803-002", false},
      {"totals differ",
       R"({"installments":)" + installments +
           R"(,"totals":{"netTotal":270,"taxTotal":14,"grossTotal":285}})",
       "Q-DEMO-20260803-002", false},
      {"installments null",
       R"({"installments":null,"totals":{"netTotal":270,"taxTotal":14,"grossTotal":284}})",
       "Q-DEMO-20260803-002", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeLegacySampleCalculationResult(doc, c.result, c.number);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.expands ? expanded : c.result);
  }
  // Makes sure that the expected text really holds a row for the second line, so the comparison
  // above is not between two short results.
  EXPECT_EQ(At(expanded, "/rows/1/id"), "\"00000000-0000-4000-8000-000000000012\"");
}

}  // namespace
}  // namespace varnestras::document
