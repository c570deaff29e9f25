// The large quote document of the benchmarks: 5,000 lines (50 groups of 100) with 10 discount
// stages over every line and 12 installments, as a big quote of a real customer runs.
#pragma once

#include <cstdio>
#include <string>

namespace bench {
namespace large_document {

// LargeDocument numbers the lines through all groups as n = g * 100 + l, so n runs from 0 to
// 4,999. kLargeDocumentLines is derived from the first two counts and follows them.
inline constexpr int kGroups = 50;
inline constexpr int kLinesPerGroup = 100;
inline constexpr int kDiscounts = 10;
// The percentages in LargeDocument are written for exactly 12 installments, so another count needs
// new ones to keep their sum at 100.
inline constexpr int kInstallments = 12;

// The kind fills the fourth group and n the last one, both in hex, so equal numbers of different
// kinds still give different ids: ID(2, 255) is 00000000-0000-4000-0002-0000000000ff. The 36
// characters and the closing NUL fit in buf.
inline std::string ID(int kind, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-%04x-%012x", kind, n);
  return buf;
}

}  // namespace large_document

inline constexpr int kLargeDocumentLines = large_document::kGroups * large_document::kLinesPerGroup;

// The document's text; its customer is the personal customer {"customerType":"PERSONAL",
// "name":"Lin"}.
inline std::string LargeDocument() {
  using namespace large_document;
  // The quoted ids of all lines, gathered while the nodes are written and then pasted into each
  // discount. At 39 bytes an id with quotes and comma, one list is about 195 kB, so the ten
  // discounts make up about 1.95 MB of the text.
  std::string lineIDs;
  std::string nodes;
  for (int g = 0; g < kGroups; ++g) {
    if (g) nodes += ',';
    nodes += R"({"nodeType":"GROUP","id":")" + ID(1, g) + R"(","name":"Group","children":[)";
    for (int l = 0; l < kLinesPerGroup; ++l) {
      int n = g * kLinesPerGroup + l;
      if (l) nodes += ',';
      // This list runs on across groups, so its comma depends on n and not on l: the first line of
      // group 1 has l = 0 but n = 100, and needs a comma here but none in its group's children.
      if (n) lineIDs += ',';
      lineIDs += '"' + ID(2, n) + '"';
      // The quantity varies with n between 1.0 and 7.9: for n = 13 it is 1 + 6 and 3, so "7.3".
      nodes += R"({"nodeType":"LINE","id":")" + ID(2, n) +
               R"(","item":{"itemId":null,"code":null,"name":"Work item"},"unit":"m2",)"
               R"("quantity":")" +
               std::to_string(1 + n % 7) + "." + std::to_string(n % 10) +
               R"(","basePriceSnapshot":{"priceSource":"ONE_TIME","unit":"m2",)"
               R"("originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"123.4567",)"
               R"("normalizedNetUnitPrice":"123.4567"},"discountAllocations":[],)"
               R"("manualAllocationAdjustment":0,"priceLineTotal":0,"finalLineTotal":0})";
    }
    nodes += "]}";
  }
  std::string discounts;
  for (int d = 0; d < kDiscounts; ++d) {
    if (d) discounts += ',';
    discounts += R"({"id":")" + ID(3, d) + R"(","percentage":"1.5","eligibleRowIds":[)" + lineIDs +
                 R"(],"eligibleAmountBefore":0,"eligibleAmountAfter":0,"totalAdjustment":0,)"
                 R"("remainderCarrierRowId":null})";
  }
  std::string installments;
  for (int i = 0; i < kInstallments; ++i) {
    if (i) installments += ',';
    // The last installment takes up the rounding: 11 * 8.333333 = 91.666663, and 8.333337 more
    // makes exactly 100.
    installments += R"({"id":")" + ID(4, i) + R"(","inputType":"PERCENTAGE","percentage":")" +
                    (i + 1 < kInstallments ? "8.333333" : "8.333337") +
                    R"(","grossAmount":0,"remainderAdjustment":0})";
  }
  return R"({"schemaVersion":"varnestra-document-v1","calculationVersion":"varnestra-v2",)"
         R"("header":{"quoteDate":"2026-08-03","customer":{"customerType":"PERSONAL",)"
         R"("name":"Lin"},"pricePresentationBasis":"TAX_EXCLUSIVE"},)"
         R"("itemNumbering":{"mode":"GENERATED","levels":[{"style":"CHINESE_FINANCIAL",)"
         R"("separator":"."},{"style":"ARABIC","separator":"."}]},"nodes":[)" +
         nodes + R"(],"discounts":[)" + discounts +
         R"(],"manualAdjustment":{"mode":"NONE"},"tax":{"lockedBasis":"NET","lockedAmount":0,)"
         R"("rate":"0.05","netTotal":0,"taxTotal":0,"grossTotal":0},"installments":[)" +
         installments +
         R"(],"installmentRemainderCarrierId":null,)"
         R"("totals":{"netTotal":0,"taxTotal":0,"grossTotal":0}})";
}

}  // namespace bench
