/*
 * Tests the calculation of a whole quote document through its public entry point, comparing
 * members of the formal document with amounts worked out by hand. Most cases take the two-line
 * fixture text, edit it with JSON pointer patches, run it through a shared helper that fails the
 * test on a machinery error, and read values back by pointer. Tables of cases cover discounts,
 * locked totals, installments and tax-inclusive prices, while another expects exactly one field
 * error per case and no document. The last test compares bytes between repeated runs, a
 * recalculation of the output, and eight threads.
 */
#include "internal/varnestras/calculation/document_calculation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/varnestras/document/documenttest.h"

namespace varnestras::calculation {
namespace {

using document::FieldError;
using documenttest::At;
using documenttest::Fixture;
using documenttest::Patch;
using documenttest::Patched;

// The id of the line at /nodes/0. Ids go into eligibleRowIds, while pointers address the line
// itself, so the tests need both forms.
constexpr const char* kLineA = "00000000-0000-4000-8000-000000000011";
constexpr const char* kLineB = "00000000-0000-4000-8000-000000000012";
// Pointer to line B, which is a child of the second top-level node. Removing /nodes/1 therefore
// removes line B too.
const std::string kB = "/nodes/1/children/0";

// Wraps the text in quotes to make a JSON string. Nothing is escaped, so pass only text without
// quotes, backslashes or control characters.
std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Builds a manualAdjustment that spreads a locked total over the given rows in proportion to their
// discounted amounts. Locking 250 over 90 and 180 gives 83.33 and 166.67, so 83 and 167 with
// adjustments of -7 and -13. These already add up to 250, which is why the expected remainder
// carrier stays null.
std::string Proportional(std::vector<std::string> ids) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + Q(id);
  return R"({"mode":"LOCKED_TOTAL_PROPORTIONAL","eligibleRowIds":[)" + list +
         R"(],"remainderCarrierRowId":null})";
}

// Builds a percentage installment whose two amounts are zero on input and must be filled in by the
// calculation. Of a gross of 284, 30 % is 85.2 and 70 % is 198.8, so 85 and 199 leave no
// remainder. Of 285, two halves of 142.5 both round to 143, one too many; the second installment
// takes the -1 and becomes 142.
std::string Installment(std::string_view id, std::string_view pct) {
  return R"({"id":")" + std::string(id) + R"(","inputType":"PERCENTAGE","percentage":")" +
         std::string(pct) + R"(","grossAmount":0,"remainderAdjustment":0})";
}

// Runs the calculation and turns a machinery error into a test failure, while field errors are
// handed back for the caller to check. EXPECT is used because a fatal ASSERT cannot stand in a
// function that returns a value; value_or then supplies an empty calculation so that the caller
// can go on.
DocumentCalculation Calc(const std::string& text) {
  auto r = Calculate(text);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(DocumentCalculation{});
}

// The worked documents: each case edits the two-line fixture (lines of 100 and 2 × 100, one 10 %
// discount on both) and states values of the formal document.
TEST(Calculate, WorkedDocuments) {
  struct Case {
    std::string name;
    std::vector<Patch> patches;
    std::map<std::string, std::string> want;  // pointer -> compact JSON
  };
  // Line B at quantity 2 costs 2 × 80 = 160 under this override. Its 10 % discount is still worked
  // out from the snapshot price, 200 - 20 = 180, and recorded, but it does not lower the 160. With
  // line A outside the discount at 100, the net total is 260.
  const std::string kOverride =
      R"({"originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"80","normalizedNetUnitPrice":"80"})";
  // Without a lock the net is 90 + 180 = 270, the tax of 13.5 rounds up to 14 and the gross is
  // 284; tax/lockedAmount is then rewritten with the net or the gross, as lockedBasis says. A
  // header lock at 250 leaves the lines at 90 and 180 and puts the -20 in headerAdjustment. A
  // gross lock is solved back to a net: 263 gives 250, whose tax of 12.5 rounds to 13.
  const std::vector<Case> kCases = {
      {"discount, mode NONE",
       {},
       {{"/nodes/0/finalLineTotal", "90"},
        {kB + "/finalLineTotal", "180"},
        {kB + "/priceLineTotal", "200"},
        {kB + "/discountAllocations",
         R"([{"discountId":"00000000-0000-4000-8000-000000000021","adjustment":-20}])"},
        {"/discounts/0/eligibleAmountBefore", "300"},
        {"/discounts/0/eligibleAmountAfter", "270"},
        {"/discounts/0/totalAdjustment", "-30"},
        {"/discounts/0/remainderCarrierRowId", "null"},
        {"/totals", R"({"netTotal":270,"taxTotal":14,"grossTotal":284})"},
        {"/tax/lockedAmount", "270"},
        {"/installmentRemainderCarrierId", "null"},
        {"/installments", "[]"}}},
      {"mode NONE locks the gross",
       {{"/tax/lockedBasis", "\"GROSS\""}},
       {{"/tax/lockedAmount", "284"}, {"/tax/grossTotal", "284"}}},
      {"locked header total",
       {{"/manualAdjustment", R"({"mode":"LOCKED_TOTAL_HEADER","headerAdjustment":0})"},
        {"/tax/lockedAmount", "250"}},
       {{"/totals", R"({"netTotal":250,"taxTotal":13,"grossTotal":263})"},
        {"/manualAdjustment", R"({"mode":"LOCKED_TOTAL_HEADER","headerAdjustment":-20})"},
        {"/nodes/0/finalLineTotal", "90"},
        {kB + "/finalLineTotal", "180"},
        {"/tax/lockedAmount", "250"}}},
      {"locked proportional net",
       {{"/manualAdjustment", Proportional({kLineA, kLineB})}, {"/tax/lockedAmount", "250"}},
       {{"/nodes/0/finalLineTotal", "83"},
        {kB + "/finalLineTotal", "167"},
        {"/nodes/0/manualAllocationAdjustment", "-7"},
        {kB + "/manualAllocationAdjustment", "-13"},
        {"/manualAdjustment/remainderCarrierRowId", "null"},
        {"/totals", R"({"netTotal":250,"taxTotal":13,"grossTotal":263})"}}},
      {"locked proportional gross",
       {{"/manualAdjustment", Proportional({kLineA, kLineB})},
        {"/tax/lockedBasis", "\"GROSS\""},
        {"/tax/lockedAmount", "263"}},
       {{"/nodes/0/finalLineTotal", "83"},
        {kB + "/finalLineTotal", "167"},
        {"/tax/lockedAmount", "263"},
        {"/totals", R"({"netTotal":250,"taxTotal":13,"grossTotal":263})"}}},
      {"row price override keeps its discount recorded",
       {{"/manualAdjustment/mode", "\"ROW_PRICE_OVERRIDE\""},
        {kB + "/manualRowOverride", kOverride},
        {"/discounts/0/eligibleRowIds", "[" + Q(kLineB) + "]"}},
       {{kB + "/finalLineTotal", "160"},
        {kB + "/discountAllocations/0/adjustment", "-20"},
        {"/discounts/0/eligibleAmountAfter", "180"},
        {kB + "/manualRowOverride", kOverride},
        {"/totals/netTotal", "260"}}},
      {"discount of 100",
       {{"/discounts/0/percentage", "\"100\""}},
       {{"/nodes/0/finalLineTotal", "0"},
        {kB + "/finalLineTotal", "0"},
        {"/totals/grossTotal", "0"}}},
      {"installments 30 and 70",
       {{"/installments", "[" + Installment("00000000-0000-4000-8000-000000000031", "30") + "," +
                              Installment("00000000-0000-4000-8000-000000000032", "70") + "]"}},
       {{"/installments/0/grossAmount", "85"},
        {"/installments/1/grossAmount", "199"},
        {"/installments/1/remainderAdjustment", "0"},
        {"/installmentRemainderCarrierId", "null"}}},
      {"installments 50 and 50 of 285",
       {{"/manualAdjustment", R"({"mode":"LOCKED_TOTAL_HEADER","headerAdjustment":0})"},
        {"/tax/lockedBasis", "\"GROSS\""},
        {"/tax/lockedAmount", "285"},
        {"/installments", "[" + Installment("00000000-0000-4000-8000-000000000031", "50") + "," +
                              Installment("00000000-0000-4000-8000-000000000032", "50") + "]"}},
       {{"/installments/0",
         R"({"id":"00000000-0000-4000-8000-000000000031","inputType":"PERCENTAGE","percentage":"50","grossAmount":143,"remainderAdjustment":0})"},
        {"/installments/1/grossAmount", "142"},
        {"/installments/1/remainderAdjustment", "-1"},
        {"/installmentRemainderCarrierId", Q("00000000-0000-4000-8000-000000000032")}}},
  };
  const std::string base = Fixture("two_lines.json");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DocumentCalculation r = Calc(Patched(base, c.patches));
    // ASSERT leaves the test at the first case with field errors, because there is no formal
    // document to read pointers from.
    ASSERT_EQ(r.FieldErrors, std::vector<FieldError>{});
    for (const auto& [pointer, value] : c.want) {
      SCOPED_TRACE(pointer);
      EXPECT_EQ(At(r.Result.Document, pointer), value);
    }
    // The summary record has to agree with the document text, and net plus tax has to equal gross
    // exactly, whatever rounding the case involved.
    EXPECT_EQ(At(r.Result.Document, "/totals/netTotal"), std::to_string(r.Result.NetTotal));
    EXPECT_EQ(r.Result.NetTotal + r.Result.TaxTotal, r.Result.GrossTotal);
  }
}

// One line A of quantity 1, optionally a second exclusive line of 100, no discounts.
TEST(Calculate, TaxInclusiveLinesByVersion) {
  struct Case {
    std::string name;
    std::string version;
    std::string gross_price, net_price;
    bool second_line;
    std::string totals;
    std::string final_a;
    // Defaulted so that a case without further edits can leave it out.
    std::vector<Patch> extra = {};
  };
  // The versions differ only once rounding matters. At a tax-inclusive price of 10 the net is
  // 9.5238, which rounds to 10. The v1 rule taxes that rounded net, 0.5 becoming 1, and ends at a
  // gross of 11; the v2 rule keeps the gross of 10 and takes the tax as what is left, 0. For the
  // discounted line the exclusive rule gives 90 + 100 = 190, tax 9.5 rounded to 10, gross 200.
  const std::vector<Case> kCases = {
      {"v2 mixed", "varnestra-v2", "105", "100", true,
       R"({"netTotal":200,"taxTotal":10,"grossTotal":210})", "100"},
      {"v1 mixed", "varnestra-v1", "105", "100", true,
       R"({"netTotal":200,"taxTotal":10,"grossTotal":210})", "100"},
      {"v1 gross 10", "varnestra-v1", "10", "9.5238", false,
       R"({"netTotal":10,"taxTotal":1,"grossTotal":11})", "10"},
      {"v2 gross 10", "varnestra-v2", "10", "9.5238", false,
       R"({"netTotal":10,"taxTotal":0,"grossTotal":10})", "10"},
      // A discounted line is priced as tax-exclusive whatever its snapshot says.
      {"v2 discounted inclusive line",
       "varnestra-v2",
       "105",
       "100",
       true,
       R"({"netTotal":190,"taxTotal":10,"grossTotal":200})",
       "90",
       {{"/discounts",
         R"([{"id":"00000000-0000-4000-8000-000000000021","percentage":"10","eligibleRowIds":[")" +
             std::string(kLineA) +
             R"("],"eligibleAmountBefore":0,"eligibleAmountAfter":0,"totalAdjustment":0,"remainderCarrierRowId":null}])"}}},
      // An inclusive override prices the line by its own gross: 105 + 2 × 84 = 273 gross.
      {"v2 inclusive override",
       "varnestra-v2",
       "105",
       "100",
       true,
       R"({"netTotal":260,"taxTotal":13,"grossTotal":273})",
       "100",
       {{"/manualAdjustment/mode", "\"ROW_PRICE_OVERRIDE\""},
        {kB + "/quantity", "\"2\""},
        {kB + "/manualRowOverride",
         R"({"originalTaxBasis":"TAX_INCLUSIVE","originalUnitPrice":"84","normalizedNetUnitPrice":"80"})"}}},
  };
  const std::string base = Fixture("two_lines.json");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Patch> patches = {
        {"/calculationVersion", Q(c.version)},
        {"/discounts", "[]"},
        {"/nodes/0/basePriceSnapshot/originalTaxBasis", "\"TAX_INCLUSIVE\""},
        {"/nodes/0/basePriceSnapshot/originalUnitPrice", Q(c.gross_price)},
        {"/nodes/0/basePriceSnapshot/normalizedNetUnitPrice", Q(c.net_price)},
        {kB + "/quantity", "\"1\""},
    };
    // Comes after the quantity patch above, whose pointer lies inside the node removed here.
    if (!c.second_line) patches.push_back({"/nodes/1", ""});
    // The case's own edits go last because they replace values set above: the override case turns
    // line B's quantity from 1 into 2, and the discount case refills the emptied discounts.
    patches.insert(patches.end(), c.extra.begin(), c.extra.end());
    DocumentCalculation r = Calc(Patched(base, patches));
    ASSERT_EQ(r.FieldErrors, std::vector<FieldError>{});
    EXPECT_EQ(At(r.Result.Document, "/totals"), c.totals);
    EXPECT_EQ(At(r.Result.Document, "/nodes/0/finalLineTotal"), c.final_a);
  }
}

TEST(Calculate, UnitPriceAnalyses) {
  // All computed amounts start as "0" to show that they are recalculated. Row one is 0.333333 × 10
  // = 3.3333 at four decimals and counts as material. Row two is a WORK_ITEM, so its 114.9167 goes
  // to workItemTotal and leaves the labor category at zero. Together they make 118.2500 for an
  // output quantity of 1.
  const std::string kAnalysis =
      R"({"id":"00000000-0000-4000-8000-0000000000e1","analysisNo":"A-1","name":"Paint",)"
      R"("outputUnit":"m2","outputQuantity":"1","rows":[)"
      R"({"id":"00000000-0000-4000-8000-0000000000f1","category":"MATERIAL","name":"paint",)"
      R"("unit":"l","quantity":"0.333333","priceSource":"DIRECT","unitPrice":"10","amount":"0"},)"
      R"({"id":"00000000-0000-4000-8000-0000000000f2","rowKind":"WORK_ITEM","name":"labour",)"
      R"("unit":"h","quantity":"1","priceSource":"DIRECT","unitPrice":"114.9167","amount":"0"}],)"
      R"("categoryTotals":{"labor":"0","material":"0","equipment":"0","miscellaneous":"0"},)"
      R"("calculatedUnitPrice":"0","adoptedUnitPrice":"0","adjustmentReason":"site access"})";
  const std::string base =
      Patched(Fixture("two_lines.json"),
              {{"/unitPriceAnalyses", "[" + kAnalysis + "]"},
               {"/nodes/0/unitPriceAnalysisId", "\"00000000-0000-4000-8000-0000000000e1\""},
               {"/nodes/0/basePriceSnapshot/normalizedNetUnitPrice", "\"120.5\""}});
  DocumentCalculation r = Calc(base);
  ASSERT_EQ(r.FieldErrors, std::vector<FieldError>{});
  const std::string& doc = r.Result.Document;
  // The adopted price comes from the net unit price of the line that refers to the analysis, not
  // from the "0" in the input.
  EXPECT_EQ(At(doc, "/unitPriceAnalyses/0/adoptedUnitPrice"), "\"120.5000\"");
  EXPECT_EQ(At(doc, "/unitPriceAnalyses/0/rows/0/amount"), "\"3.3333\"");
  EXPECT_EQ(At(doc, "/unitPriceAnalyses/0/rows/0/unitPrice"), "\"10.0000\"");
  EXPECT_EQ(At(doc, "/unitPriceAnalyses/0/workItemTotal"), "\"114.9167\"");
  EXPECT_EQ(At(doc, "/unitPriceAnalyses/0/calculatedUnitPrice"), "\"118.2500\"");
  EXPECT_EQ(
      At(doc, "/unitPriceAnalyses/0/categoryTotals"),
      R"({"labor":"0.0000","material":"3.3333","equipment":"0.0000","miscellaneous":"0.0000"})");
  // The analysis records the price but never sets it: the line stays 121 (120.5 × 1), less 10 %.
  EXPECT_EQ(At(doc, "/nodes/0/finalLineTotal"), "109");

  // The adopted 120.5 differs from the calculated 118.25, so taking the reason away must stop the
  // calculation.
  DocumentCalculation missing =
      Calc(Patched(base, {{"/unitPriceAnalyses/0/adjustmentReason", ""}}));
  EXPECT_EQ(missing.FieldErrors,
            (std::vector<FieldError>{{"/unitPriceAnalyses/0/adjustmentReason",
                                      "ADJUSTMENT_REASON_REQUIRED",
                                      "An analysis needs a reason when its adopted and calculated "
                                      "prices differ."}}));
  EXPECT_TRUE(missing.Result.Document.empty());
}

TEST(Calculate, FieldErrorsStopTheCalculation) {
  struct Case {
    std::string name;
    std::vector<Patch> patches;
    FieldError want;
  };
  const std::string kInvalid = "The document calculation is invalid.";
  // Percentages must lie above 0 and not above 100; exactly 100 is accepted in the worked
  // documents. A lock of 100 with only line A eligible fails because line B alone keeps 180. The
  // signed 64-bit limit is about 9.22e18: two lines of 9e18 each fit but their sum does not, and a
  // single net of 9e18 passes it once tax is added. The path tells the stage: the line for its own
  // price, /nodes for the sums, /manualAdjustment for a locked total. Two installments of 60 %
  // exceed the gross.
  const std::vector<Case> kCases = {
      {"percentage 0",
       {{"/discounts/0/percentage", "\"0\""}},
       {"/discounts/0/percentage", "CALCULATION_INVALID", kInvalid}},
      {"percentage 100.5",
       {{"/discounts/0/percentage", "\"100.5\""}},
       {"/discounts/0/percentage", "CALCULATION_INVALID", kInvalid}},
      {"locked net below the rows that are not eligible",
       {{"/manualAdjustment", Proportional({kLineA})}, {"/tax/lockedAmount", "100"}},
       {"/manualAdjustment", "CALCULATION_INVALID", kInvalid}},
      {"line total beyond 64 bits",
       {{"/nodes/0/quantity", "\"99999999999999999999\""}},
       {"/nodes/0", "CALCULATION_INVALID", "The line price cannot be calculated."}},
      {"sum of lines beyond 64 bits",
       {{"/discounts", "[]"},
        {"/nodes/0/quantity", "\"9000000000000000000\""},
        {"/nodes/0/basePriceSnapshot/normalizedNetUnitPrice", "\"1\""},
        {kB + "/quantity", "\"9000000000000000000\""},
        {kB + "/basePriceSnapshot/normalizedNetUnitPrice", "\"1\""}},
       {"/nodes", "CALCULATION_INVALID", kInvalid}},
      {"gross beyond 64 bits",
       {{"/discounts", "[]"},
        {"/nodes/0/quantity", "\"9000000000000000000\""},
        {"/nodes/0/basePriceSnapshot/normalizedNetUnitPrice", "\"1\""},
        {"/nodes/1", ""}},
       {"/nodes", "CALCULATION_INVALID", kInvalid}},
      {"locked total beyond 64 bits",
       {{"/manualAdjustment", R"({"mode":"LOCKED_TOTAL_HEADER","headerAdjustment":0})"},
        {"/tax/lockedAmount", "9000000000000000000"}},
       {"/manualAdjustment", "CALCULATION_INVALID", kInvalid}},
      {"installments beyond the gross",
       {{"/installments", "[" + Installment("00000000-0000-4000-8000-000000000031", "60") + "," +
                              Installment("00000000-0000-4000-8000-000000000032", "60") + "]"}},
       {"/installments", "CALCULATION_INVALID", kInvalid}},
  };
  const std::string base = Fixture("two_lines.json");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DocumentCalculation r = Calc(Patched(base, c.patches));
    // Compares the whole list, so an additional error fails the case as well.
    EXPECT_EQ(r.FieldErrors, std::vector<FieldError>{c.want});
    EXPECT_TRUE(r.Result.Document.empty());
  }
}

// Text that cannot be parsed is a problem of the document, so it comes back as a field error and
// not as a failed Result.
TEST(Calculate, ValidationErrorsComeBackUnchanged) {
  DocumentCalculation r = Calc("{");
  EXPECT_EQ(r.FieldErrors,
            (std::vector<FieldError>{{"/", "INVALID_JSON", "The document is not valid JSON."}}));
}

TEST(Calculate, SameBytesEveryTimeAndOnManyThreads) {
  const std::string text =
      Patched(Fixture("two_lines.json"),
              {{"/installments",
                "[" + Installment("00000000-0000-4000-8000-000000000031", "33.333333") + "," +
                    Installment("00000000-0000-4000-8000-000000000032", "66.666667") + "]"}});
  const DocumentCalculation first = Calc(text);
  // Guards the comparisons below, which would also hold between empty documents.
  ASSERT_FALSE(first.Result.Document.empty());
  EXPECT_EQ(Calc(text).Result.Document, first.Result.Document);
  // Calculating the formal document again changes nothing.
  EXPECT_EQ(Calc(first.Result.Document).Result.Document, first.Result.Document);
  // Sized before the threads start, so the vectors never reallocate and each thread writes only
  // its own element without a lock.
  std::vector<std::string> docs(8), results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = Calculate(text);
        // A thread that never gets a result leaves its strings empty, and the comparison with the
        // non-empty first document then fails.
        if (!r) return;
        docs[t] = r->Result.Document;
        results[t] = r->Result.ResultDocument;
      }
    });
  }
  // All threads must be joined before their slots are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(docs[t], first.Result.Document);
    EXPECT_EQ(results[t], first.Result.ResultDocument);
  }
}

}  // namespace
}  // namespace varnestras::calculation
