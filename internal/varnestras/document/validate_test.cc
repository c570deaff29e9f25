/*
 * Pins down the exact list of field errors that Validate returns, order included, for texts made
 * from one fixture. Most cases edit two_lines.json with Patched, pass the result through
 * ValidateText and compare the whole vector, so an extra, missing or reordered error fails the
 * case. The tests follow three layers of checking: text refused as JSON gives one error at the
 * root, a value of the wrong form gives SCHEMA_VALIDATION_FAILED, and a document with sound values
 * goes on to the rules between its parts. A problem in an earlier layer hides those of later ones,
 * so a new rule case must be correct in format.
 */
#include "internal/varnestras/document/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/varnestras/document/documenttest.h"

namespace varnestras::document {
namespace {

using documenttest::Fixture;
using documenttest::Patch;
using documenttest::Patched;

// These ids must match the fixture: kLineA is the line at /nodes/0, kGroup the group at /nodes/1
// and kLineB the line at /nodes/1/children/0. Cases use them to make a repeated id or a wrong
// reference, so renumbering the fixture means changing them too.
constexpr const char* kLineA = "00000000-0000-4000-8000-000000000011";
constexpr const char* kLineB = "00000000-0000-4000-8000-000000000012";
constexpr const char* kGroup = "00000000-0000-4000-8000-000000000001";
// Analysis ids that a case adds itself. Their last digits must differ, because AnalysisJSON keeps
// just that digit of the final two when it builds row ids; ids ending in e1 and d1 would yield the
// same row ids and bring in unwanted duplicate-row errors.
constexpr const char* kAnalysisA = "00000000-0000-4000-8000-0000000000e1";
constexpr const char* kAnalysisB = "00000000-0000-4000-8000-0000000000e2";
constexpr const char* kAnalysisC = "00000000-0000-4000-8000-0000000000e3";

// Patch values are raw JSON text, so a string needs its own quotes. Nothing is escaped here, which
// is enough for ids.
std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// One analysis with one material row priced 100 and, for each link, a work-item row taking the
// linked analysis's price.
std::string AnalysisJSON(std::string_view id, std::vector<std::string> links = {},
                         std::string_view row_unit = "m2") {
  // Row ids: the analysis id with its last two digits turned into its last digit, "f", row index.
  std::string row_prefix = std::string(id.substr(0, 33)) + std::string(id.substr(35, 1)) + "f";
  // The literal begins with the digit that completes the row id. For the analysis ending in
  // 0000000000e1 the prefix ends in 0000000001f, so this row's id ends in 0000000001f0 and keeps
  // the 36 characters of a UUID.
  std::string rows = R"({"id":")" + row_prefix +
                     R"(0","category":"MATERIAL","name":"paint","unit":"m2","quantity":"1",)"
                     R"("priceSource":"DIRECT","unitPrice":"100","amount":"0"})";
  // Index 0 belongs to the material row, so the first link becomes rows/1, the index seen in the
  // expected paths. One digit is available for it: a tenth link would make the id 37 characters
  // long and fail the format check instead of the rule under test.
  int n = 1;
  for (const auto& link : links) {
    // Linked rows carry a zero unit price and amount although the linked analysis adopts 100.
    // Validate is not expected to report such figures; the cases look at the link target and the
    // unit.
    rows += R"(,{"id":")" + row_prefix + std::to_string(n++) +
            R"(","rowKind":"WORK_ITEM","name":"sub","unit":")" + std::string(row_unit) +
            R"(","quantity":"1","priceSource":"LINKED_ANALYSIS","unitPrice":"0",)"
            R"("linkedAnalysisId":")" +
            link + R"(","amount":"0"})";
  }
  // The output unit is fixed at m2, so passing another row_unit, such as kg, is what produces a
  // linked-unit mismatch.
  return R"({"id":")" + std::string(id) +
         R"(","analysisNo":"A-1","name":"Paint work","outputUnit":"m2","outputQuantity":"1",)"
         R"("rows":[)" +
         rows +
         R"(],"categoryTotals":{"labor":"0","material":"0","equipment":"0","miscellaneous":"0"},)"
         R"("calculatedUnitPrice":"0","adoptedUnitPrice":"100","adjustmentReason":"rounded"})";
}

std::vector<FieldError> ValidateText(const std::string& text) {
  auto errors = Validate(text);
  // Separates a failure of the validator itself from a document with errors. Without this check,
  // the empty fallback list below would let a case that expects a valid document pass when
  // Validate had failed. The message is read only when the expectation fails, as error() has no
  // meaning on a successful result.
  EXPECT_TRUE(errors.has_value()) << errors.error().Message();
  return errors.value_or(std::vector<FieldError>{});
}

// The baseline for the patched cases: if the fixture itself had an error, that error would turn up
// in their lists as well.
TEST(Validate, FixtureIsValid) {
  EXPECT_EQ(ValidateText(Fixture("two_lines.json")), std::vector<FieldError>{});
}

TEST(Validate, NotJSONIsOneError) {
  const std::string base = Fixture("two_lines.json");
  std::string dup_header = base;
  // Replacing zero characters inserts a second quoteDate before the existing one. The text still
  // follows the JSON grammar, but a repeated member name is refused. If the fixture lost this
  // member, find would return npos and replace would throw.
  dup_header.replace(dup_header.find("\"quoteDate\""), 0, "\"quoteDate\": \"2026-01-01\", ");
  std::string escaped_dup = base;
  escaped_dup.replace(escaped_dup.find("\"quoteDate\""), 0,
                      "\"quote\\u0044ate\": \"2026-01-01\", ");
  // Covers empty and blank text, two values in a row, trailing characters, a cut-off object and a
  // trailing comma. The 200 nested arrays are balanced and refused purely for their depth, and the
  // byte 0xFF can't occur in UTF-8.
  const std::vector<std::string> kCases = {
      "",         "  ",        "{} {}",
      base + "x", "{\"a\":",   "[1,]",
      dup_header, escaped_dup, std::string(200, '[') + std::string(200, ']'),
      "\"\xff\"",
  };
  for (const auto& text : kCases) {
    // The trace keeps 60 characters, so a failure doesn't print a whole fixture.
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(ValidateText(text),
              (std::vector<FieldError>{{"/", "INVALID_JSON", "The document is not valid JSON."}}));
  }
}

TEST(Validate, FormatErrorsAtTheFailingValue) {
  struct Case {
    std::string name;
    std::vector<Patch> patches;
    std::vector<std::string> paths;  // empty: valid
  };
  const std::string kLine0 = "/nodes/0";
  // The path tells which level is blamed. A missing member is reported at the object that lacks it
  // (/tax), an unknown member at its own path, and repeated eligible ids at the array, not at the
  // second element. The bad priceUpdatedAt is reported one level up, at sourceRevision. Numeric
  // forms are strict: a quantity may have two decimals but not five, a percentage may have six,
  // and an integer may be neither 1.0 nor larger than 64 bits hold. The date 2026-02-30 has the
  // right shape, so catching it takes a calendar check.
  const std::vector<Case> kCases = {
      {"quantity 1.50", {{"/nodes/0/quantity", "\"1.50\""}}, {}},
      {"quantity 0", {{"/nodes/0/quantity", "\"0\""}}, {}},
      {"leading zero", {{"/nodes/0/quantity", "\"01\""}}, {"/nodes/0/quantity"}},
      {"trailing point", {{"/nodes/0/quantity", "\"1.\""}}, {"/nodes/0/quantity"}},
      {"five decimals", {{"/nodes/0/quantity", "\"1.00001\""}}, {"/nodes/0/quantity"}},
      {"minus", {{"/nodes/0/quantity", "\"-1\""}}, {"/nodes/0/quantity"}},
      {"exponent", {{"/nodes/0/quantity", "\"1e2\""}}, {"/nodes/0/quantity"}},
      {"number quantity", {{"/nodes/0/quantity", "1"}}, {"/nodes/0/quantity"}},
      {"percentage 100", {{"/discounts/0/percentage", "\"100\""}}, {}},
      {"percentage millionth", {{"/discounts/0/percentage", "\"0.000001\""}}, {}},
      {"percentage 1000", {{"/discounts/0/percentage", "\"1000\""}}, {"/discounts/0/percentage"}},
      {"no analyses is valid", {{"/unitPriceAnalyses", ""}}, {}},
      {"no numbering", {{"/itemNumbering", ""}}, {"/"}},
      {"empty nodes", {{"/nodes", "[]"}}, {"/nodes"}},
      {"empty children", {{"/nodes/1/children", "[]"}}, {"/nodes/1/children"}},
      {"7-digit tax id", {{"/header/customer/taxId", "\"1234567\""}}, {"/header/customer/taxId"}},
      {"personal with tax id",
       {{"/header/customer/customerType", "\"PERSONAL\""},
        {"/header/customer/enterpriseCustomerId", ""}},
       {"/header/customer/taxId"}},
      // An alternative that no discriminator picks is reported where the alternatives stand.
      {"unknown discriminator",
       {{"/header/customer/customerType", "\"GOVERNMENT\""}},
       {"/header/customer"}},
      {"unknown member deep",
       {{"/nodes/1/children/0/basePriceSnapshot/extra", "1"}},
       {"/nodes/1/children/0/basePriceSnapshot/extra"}},
      {"unknown top member", {{"/extra", "true"}}, {"/extra"}},
      {"integer written 1.0", {{"/nodes/0/priceLineTotal", "1.0"}}, {"/nodes/0/priceLineTotal"}},
      {"integer beyond 64 bits",
       {{"/totals/netTotal", "99999999999999999999"}},
       {"/totals/netTotal"}},
      {"negative amount", {{"/tax/netTotal", "-1"}}, {"/tax/netTotal"}},
      {"bad uuid",
       {{"/discounts/0/eligibleRowIds/0", "\"xyz\""}},
       {"/discounts/0/eligibleRowIds/0"}},
      {"repeated eligible ids",
       {{"/discounts/0/eligibleRowIds/1", Q(kLineA)}},
       {"/discounts/0/eligibleRowIds"}},
      {"bad date", {{"/header/quoteDate", "\"2026-02-30\""}}, {"/header/quoteDate"}},
      {"bad date-time",
       {{"/nodes/1/children/0/basePriceSnapshot/sourceRevision/priceUpdatedAt", "\"yesterday\""}},
       {"/nodes/1/children/0/basePriceSnapshot/sourceRevision"}},
      {"rate", {{"/tax/rate", "\"0.5\""}}, {"/tax/rate"}},
      {"missing required", {{"/tax/netTotal", ""}}, {"/tax"}},
      {"null where not allowed", {{"/nodes/0/note", "null"}}, {"/nodes/0/note"}},
      {"affix with outer space",
       {{"/itemNumbering/levels/0/prefix", "\" A\""}},
       {"/itemNumbering/levels/0/prefix"}},
      // White space beyond ASCII (U+3000, U+00A0) is white space to the format too.
      {"affix after an ideographic space",
       {{"/itemNumbering/levels/0/prefix", "\"\u3000A\""}},
       {"/itemNumbering/levels/0/prefix"}},
      {"affix before a no-break space",
       {{"/itemNumbering/levels/1/suffix", "\"A\u00a0\""}},
       {"/itemNumbering/levels/1/suffix"}},
      {"fragment of one ideographic space",
       {{"/nodes/0/sourceFragment", "\"\u3000\""}},
       {"/nodes/0/sourceFragment"}},
      {"fragment with inner ideographic space", {{"/nodes/0/sourceFragment", "\"A\u3000B\""}}, {}},
      {"override member unknown form",
       {{"/nodes/0/manualRowOverride",
         "{\"originalTaxBasis\":\"NET\",\"originalUnitPrice\":\"1\","
         "\"normalizedNetUnitPrice\":\"1\"}"}},
       {"/nodes/0/manualRowOverride/originalTaxBasis"}},
      // A format error hides the document's other problems, here a repeated node id.
      {"format before rules",
       {{"/nodes/1/id", Q(kLineA)}, {"/nodes/0/extra", "1"}},
       {"/nodes/0/extra"}},
  };
  const std::string base = Fixture("two_lines.json");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Format errors share one code and message, so a case lists just its paths. An empty list of
    // paths leaves want empty, which means a valid document.
    std::vector<FieldError> want;
    for (const auto& p : c.paths) {
      want.push_back({p, "SCHEMA_VALIDATION_FAILED",
                      "The document field does not match the required format."});
    }
    EXPECT_EQ(ValidateText(Patched(base, c.patches)), want);
  }
}

TEST(Validate, DocumentRules) {
  struct Case {
    std::string name;
    std::vector<Patch> patches;
    // Full errors are listed here, since each rule has its own code and message. They must be
    // written in sorted order, by path and then by code.
    std::vector<FieldError> want;
  };
  // Reuses the id of the fixture's first discount, so appending it at /discounts/- gives a
  // duplicate reported on the later one, /discounts/1/id.
  const std::string kDiscount2 =
      R"({"id":"00000000-0000-4000-8000-000000000021","percentage":"5","eligibleRowIds":[")" +
      std::string(kLineA) +
      R"("],"eligibleAmountBefore":0,"eligibleAmountAfter":0,"totalAdjustment":0,"remainderCarrierRowId":null})";
  // The cases pass this the id of the fixture's discount. Appended twice, the first copy clashes
  // with the discount alone, while the second clashes with the discount and with the first copy,
  // giving two errors on one path. Their order comes from the codes: DUPLICATE_DOCUMENT_ID sorts
  // before DUPLICATE_INSTALLMENT_ID.
  auto installment = [](std::string_view id) {
    return R"({"id":")" + std::string(id) +
           R"(","inputType":"PERCENTAGE","percentage":"100","grossAmount":0,"remainderAdjustment":0})";
  };
  // Has to pass the format check, which refuses a basis such as NET, so that the manual mode rule
  // is the one that reports it.
  const std::string kOverride =
      R"({"originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"80","normalizedNetUnitPrice":"80"})";
  const std::string kUseA = Q(kAnalysisA);
  // Numbering with one level is too shallow because line B sits at depth two, inside the group. In
  // the cycle case the error falls on B's link back to A, the link that closes the loop. C links
  // to A but nothing uses C, so C is an orphan: linking out doesn't count as use. In the links
  // case B has no line of its own, yet it isn't an orphan, because C reaches it even through a row
  // with the wrong unit.
  const std::vector<Case> kCases = {
      {"numbering too shallow",
       {{"/itemNumbering/levels", R"([{"style":"ARABIC","separator":"."}])"}},
       {{"/itemNumbering", "INVALID_ITEM_NUMBERING",
         "The item numbering rule is invalid for the varnestra tree."}}},
      {"source-preserved numbering without fragments",
       {{"/itemNumbering", R"({"mode":"SOURCE_PRESERVED","separator":"-"})"}},
       {{"/itemNumbering", "INVALID_ITEM_NUMBERING",
         "The item numbering rule is invalid for the varnestra tree."}}},
      {"source-preserved numbering with fragments",
       {{"/itemNumbering", R"({"mode":"SOURCE_PRESERVED","separator":"-"})"},
        {"/nodes/0/sourceFragment", "\"A\""},
        {"/nodes/1/sourceFragment", "\"B\""},
        {"/nodes/1/children/0/sourceFragment", "\"1\""}},
       {}},
      {"repeated node id",
       {{"/nodes/1/id", Q(kLineB)}},
       {{"/nodes/1/children/0/id", "DUPLICATE_NODE_ID",
         "Node IDs must be unique within the document."}}},
      {"discount id of a line",
       {{"/discounts/0/id", Q(kLineA)}},
       {{"/discounts/0/id", "DUPLICATE_DOCUMENT_ID",
         "IDs must be unique across document nodes, discounts, and installments."}}},
      {"two discounts one id",
       {{"/discounts/-", kDiscount2}},
       {{"/discounts/1/id", "DUPLICATE_DISCOUNT_ID",
         "Discount IDs must be unique within the document."}}},
      {"installment id of a discount and a repeat",
       {{"/installments/-", installment("00000000-0000-4000-8000-000000000021")},
        {"/installments/-", installment("00000000-0000-4000-8000-000000000021")}},
       {{"/installments/0/id", "DUPLICATE_DOCUMENT_ID",
         "IDs must be unique across document nodes, discounts, and installments."},
        {"/installments/1/id", "DUPLICATE_DOCUMENT_ID",
         "IDs must be unique across document nodes, discounts, and installments."},
        {"/installments/1/id", "DUPLICATE_INSTALLMENT_ID",
         "Installment IDs must be unique within the document."}}},
      {"discount names a group and an unknown id",
       {{"/discounts/0/eligibleRowIds/0", Q(kGroup)},
        {"/discounts/0/eligibleRowIds/1", Q("00000000-0000-4000-8000-999999999999")}},
       {{"/discounts/0/eligibleRowIds/0", "INVALID_LINE_REFERENCE",
         "The reference must identify a line in this document."},
        {"/discounts/0/eligibleRowIds/1", "INVALID_LINE_REFERENCE",
         "The reference must identify a line in this document."}}},
      {"manual eligible rows name a group",
       {{"/manualAdjustment", R"({"mode":"LOCKED_TOTAL_PROPORTIONAL","eligibleRowIds":[")" +
                                  std::string(kGroup) + R"("],"remainderCarrierRowId":null})"}},
       {{"/manualAdjustment/eligibleRowIds/0", "INVALID_LINE_REFERENCE",
         "The reference must identify a line in this document."}}},
      {"one-time price on a catalogue item, and unit",
       {{"/nodes/0/item/itemId", Q("00000000-0000-4000-8000-0000000000a2")},
        {"/nodes/0/unit", "\"m\""}},
       {{"/nodes/0/basePriceSnapshot/priceSource", "ITEM_PRICE_SOURCE_MISMATCH",
         "The price source does not match the item identity."},
        {"/nodes/0/basePriceSnapshot/unit", "PRICE_UNIT_MISMATCH",
         "The price snapshot unit must match the line unit."}}},
      {"item price on a one-time item",
       {{"/nodes/1/children/0/item/itemId", "null"}},
       {{"/nodes/1/children/0/basePriceSnapshot/priceSource", "ITEM_PRICE_SOURCE_MISMATCH",
         "The price source does not match the item identity."}}},
      {"unknown analysis",
       {{"/nodes/0/unitPriceAnalysisId", kUseA}},
       {{"/nodes/0/unitPriceAnalysisId", "INVALID_UNIT_PRICE_ANALYSIS_REFERENCE",
         "The line must reference an analysis in this document."}}},
      {"100 and 100.0000 agree",
       {{"/unitPriceAnalyses", "[" + AnalysisJSON(kAnalysisA) + "]"},
        {"/nodes/0/unitPriceAnalysisId", kUseA},
        {"/nodes/1/children/0/unitPriceAnalysisId", kUseA}},
       {}},
      {"100 and 100.0001 differ",
       {{"/unitPriceAnalyses", "[" + AnalysisJSON(kAnalysisA) + "]"},
        {"/nodes/0/unitPriceAnalysisId", kUseA},
        {"/nodes/1/children/0/unitPriceAnalysisId", kUseA},
        {"/nodes/1/children/0/basePriceSnapshot/normalizedNetUnitPrice", "\"100.0001\""}},
       {{"/nodes/1/children/0/unitPriceAnalysisId", "UNIT_PRICE_ANALYSIS_LINE_PRICE_MISMATCH",
         "Lines sharing an analysis must use one adopted net unit price."}}},
      {"line units against the analysis",
       {{"/unitPriceAnalyses", "[" + AnalysisJSON(kAnalysisA) + "]"},
        {"/nodes/0/unitPriceAnalysisId", kUseA},
        {"/nodes/1/children/0/unitPriceAnalysisId", kUseA},
        {"/nodes/1/children/0/unit", "\"m\""},
        {"/nodes/1/children/0/basePriceSnapshot/unit", "\"m\""}},
       {{"/nodes/1/children/0/unitPriceAnalysisId", "UNIT_PRICE_ANALYSIS_LINE_UNIT_MISMATCH",
         "Lines sharing an analysis must use its output unit."},
        {"/nodes/1/children/0/unitPriceAnalysisId", "UNIT_PRICE_ANALYSIS_LINE_UNIT_MISMATCH",
         "Lines sharing an analysis must use one unit."}}},
      {"links: unknown target and unit",
       {{"/unitPriceAnalyses",
         "[" + AnalysisJSON(kAnalysisA, {"00000000-0000-4000-8000-0000000000ee"}) + "," +
             AnalysisJSON(kAnalysisB) + "," + AnalysisJSON(kAnalysisC, {kAnalysisB}, "kg") + "]"},
        {"/nodes/0/unitPriceAnalysisId", kUseA},
        {"/nodes/1/children/0/unitPriceAnalysisId", Q(kAnalysisC)}},
       {{"/unitPriceAnalyses/0/rows/1/linkedAnalysisId", "INVALID_LINKED_ANALYSIS_REFERENCE",
         "The row must reference an analysis in this document."},
        {"/unitPriceAnalyses/2/rows/1/unit", "LINKED_UNIT_PRICE_ANALYSIS_UNIT_MISMATCH",
         "A linked row must use the referenced analysis output unit."}}},
      {"cycle A to B to A, and an orphan linking A",
       {{"/unitPriceAnalyses", "[" + AnalysisJSON(kAnalysisA, {kAnalysisB}) + "," +
                                   AnalysisJSON(kAnalysisB, {kAnalysisA}) + "," +
                                   AnalysisJSON(kAnalysisC, {kAnalysisA}) + "]"},
        {"/nodes/0/unitPriceAnalysisId", kUseA}},
       {{"/unitPriceAnalyses/1/rows/1/linkedAnalysisId", "CYCLIC_UNIT_PRICE_ANALYSIS_REFERENCE",
         "Linked analyses must not form a cycle."},
        {"/unitPriceAnalyses/2/id", "ORPHAN_UNIT_PRICE_ANALYSIS",
         "The analysis must be used by a line or a reachable linked analysis."}}},
      {"analysis linking itself",
       {{"/unitPriceAnalyses", "[" + AnalysisJSON(kAnalysisA, {kAnalysisA}) + "]"},
        {"/nodes/0/unitPriceAnalysisId", kUseA}},
       {{"/unitPriceAnalyses/0/rows/1/linkedAnalysisId", "CYCLIC_UNIT_PRICE_ANALYSIS_REFERENCE",
         "Linked analyses must not form a cycle."}}},
      {"analysis and row ids repeated",
       {{"/unitPriceAnalyses",
         "[" + AnalysisJSON(kAnalysisA) + "," + AnalysisJSON(kAnalysisA) + "]"},
        {"/nodes/0/unitPriceAnalysisId", kUseA}},
       // The later of two analyses with one id is the one lines reach.
       {{"/unitPriceAnalyses/0/id", "ORPHAN_UNIT_PRICE_ANALYSIS",
         "The analysis must be used by a line or a reachable linked analysis."},
        {"/unitPriceAnalyses/1/id", "DUPLICATE_UNIT_PRICE_ANALYSIS_ID",
         "Unit price analysis IDs must be unique within the document."},
        {"/unitPriceAnalyses/1/rows/0/id", "DUPLICATE_UNIT_PRICE_ANALYSIS_ROW_ID",
         "Unit price analysis row IDs must be unique within the document."}}},
      {"override mode without overrides",
       {{"/manualAdjustment/mode", "\"ROW_PRICE_OVERRIDE\""}},
       {{"/manualAdjustment/mode", "INVALID_MANUAL_MODE",
         "Row price override mode requires at least one row override."}}},
      {"override and allocation under NONE",
       {{"/nodes/0/manualRowOverride", kOverride}, {"/nodes/0/manualAllocationAdjustment", "3"}},
       {{"/nodes/0/manualAllocationAdjustment", "INVALID_MANUAL_MODE",
         "A manual allocation is not allowed in the selected manual mode."},
        {"/nodes/0/manualRowOverride", "INVALID_MANUAL_MODE",
         "A row override is not allowed in the selected manual mode."}}},
      {"allocation on a row that is not eligible",
       {{"/manualAdjustment", R"({"mode":"LOCKED_TOTAL_PROPORTIONAL","eligibleRowIds":[")" +
                                  std::string(kLineA) + R"("],"remainderCarrierRowId":null})"},
        {"/nodes/0/manualAllocationAdjustment", "-3"},
        {"/nodes/1/children/0/manualAllocationAdjustment", "3"}},
       {{"/nodes/1/children/0/manualAllocationAdjustment", "INVALID_MANUAL_MODE",
         "A manual allocation is only allowed on an eligible row."}}},
  };
  const std::string base = Fixture("two_lines.json");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Patches of a case apply together to the unchanged base, so cases don't affect each other and
    // may be reordered.
    EXPECT_EQ(ValidateText(Patched(base, c.patches)), c.want);
  }
}

TEST(Validate, ErrorsSortedByPathThenCodeBytewise) {
  // The messages number the entries by input position, so the sorted sequence of messages shows
  // where each one went.
  std::vector<FieldError> errors = {
      {"/nodes/2/id", "B", "1"}, {"/nodes/10/id", "B", "2"}, {"/discounts/0/id", "Z", "3"},
      {"/nodes/2/id", "A", "4"}, {"/nodes/2/id", "A", "5"},
  };
  SortFieldErrors(errors);
  std::vector<std::string> order;
  for (const auto& e : errors) order.push_back(e.Message);
  // Paths compare as bytes, not as numbers: /nodes/10/id comes before /nodes/2/id because 1 is
  // less than 2. Within /nodes/2/id code A precedes B, and the two entries with equal path and
  // code keep their input order, 4 then 5.
  EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "4", "5", "1"}));
}

TEST(Validate, ManyLinesAndDeepGroupsAreBounded) {
  // Groups nested to the reader's depth cap are refused as JSON, never by exhausting the stack.
  std::string deep = Fixture("two_lines.json");
  // The same id is repeated at each level. That goes unreported, since the text is refused as JSON
  // before ids are compared.
  std::string group = R"({"nodeType":"GROUP","id":"00000000-0000-4000-8000-000000000099",)"
                      R"("name":"g","children":[)";
  std::string nested;
  // Each group opens an object and an array, so 40 groups add 80 levels of nesting. The loop after
  // the innermost group closes them in the reverse order, array first.
  for (int i = 0; i < 40; ++i) nested += group;
  nested += R"({"nodeType":"GROUP","id":"00000000-0000-4000-8000-000000000098","name":"x"})";
  for (int i = 0; i < 40; ++i) nested += "]}";
  // Appends a placeholder element to the top-level nodes array, to mark where the nested text will
  // go.
  deep = Patched(deep, {{"/nodes/-", "1"}});
  // Swaps the placeholder for the nested groups. This relies on Patched writing no space around
  // the 1 and on no later array in the document ending in the same three characters, because rfind
  // takes the last match. With no match, replace throws.
  deep.replace(deep.rfind(",1]"), 3, "," + nested + "]");
  // The expected code is INVALID_JSON, not a format error, so the depth limit must act while the
  // text is read, before the document's form is checked.
  EXPECT_EQ(ValidateText(deep),
            (std::vector<FieldError>{{"/", "INVALID_JSON", "The document is not valid JSON."}}));
}

}  // namespace
}  // namespace varnestras::document
