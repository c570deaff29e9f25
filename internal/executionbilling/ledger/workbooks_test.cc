/*
 * Builds both workbooks from small case documents and reads the bytes back to compare single
 * cells. ReadWorkbook turns a file into a map from sheet to cell, taking values from the
 * spreadsheet reader and the text flag from the raw sheet XML, so the tests can tell a number from
 * a text that looks like one. WorkbookCase and Cost assemble the JSON, which passes through
 * DecodeCase as a stored document would. Refusals that need a bad value in the tree are made by
 * changing it after decoding.
 */
#include "internal/executionbilling/ledger/workbooks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/xlsx/workbook.h"
#include "base/zip/zip.h"
#include "internal/executionbilling/ledger/ledger.h"

namespace executionbilling::ledger {
namespace {

using base::json::Value;

// text separates the number 7 from the text "7", which have the same value here.
struct ReadCell {
  std::string value;
  bool text = false;
};
// sheet name → cell name → what it holds, read back with the reader, and whether the cell is a
// text cell (its element in the sheet part carries t="s").
using ReadBook = std::map<std::string, std::map<std::string, ReadCell>>;

// sheet_names, when given, receives the names in file order, which the map loses because it sorts
// its keys. A file that does not open fails the test and gives an empty book.
ReadBook ReadWorkbook(const std::string& bytes, std::vector<std::string>* sheet_names = nullptr) {
  ReadBook out;
  base::Result<base::xlsx::Workbook> book = base::xlsx::Workbook::Open(bytes);
  EXPECT_TRUE(book) << (book ? "" : book.error().Message());
  if (!book) return out;
  base::Result<base::zip::Archive> archive = base::zip::Archive::Open(bytes);
  EXPECT_TRUE(archive);
  for (size_t i = 0; i < book->Sheets().size(); ++i) {
    const base::xlsx::SheetInfo& info = book->Sheets()[i];
    if (sheet_names != nullptr) sheet_names->push_back(info.name);
    // The same bytes are opened a second time as a zip archive to reach the XML of the sheet. If
    // the part is not found the XML is empty, and every cell of that sheet counts as not text.
    const int64_t at = archive->Find(info.part);
    const std::string xml =
        at < 0 ? "" : archive->ReadEntry(static_cast<uint64_t>(at), SIZE_MAX).value_or("");
    EXPECT_FALSE(book->ReadRows(i, [&](base::xlsx::Row& row) -> base::Error {
      for (const base::xlsx::Cell& cell : row.cells) {
        const std::string name = base::xlsx::CellName(cell.column, row.number);
        // The closing quote belongs to the search text, so that looking for A1 does not stop at
        // A10.
        const size_t c = xml.find("<c r=\"" + name + "\"");
        const size_t end = xml.find('>', c);
        // Only the opening tag, up to the first '>', is searched for the text marker. The test for
        // npos comes first because substr throws on a start position past the end.
        const bool text =
            c != std::string::npos && xml.substr(c, end - c).find(" t=\"s\"") != std::string::npos;
        out[info.name][name] = {cell.value, text};
      }
      return {};
    }));
  }
  return out;
}

// The arguments are JSON arrays pasted in as they are. A document that does not decode fails the
// test here and yields an empty Value, so the caller does not dereference an error.
Value WorkbookCase(std::string_view estimates, std::string_view corrections, std::string_view costs,
                   std::string_view segments = "[]") {
  base::Result<Value> c = DecodeCase(
      R"({"id":"9b7c0000-0000-4000-8000-000000000001","revision":7,"name":"北棟","ownerId":"o",)"
      R"("acceptanceBasis":"b","grants":{},"contractSegments":)" +
      std::string(segments) + R"(,"estimates":)" + std::string(estimates) + R"(,"corrections":)" +
      std::string(corrections) + R"(,"costs":)" + std::string(costs) + "}");
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : Value();
}

// createdAt has half a second and an offset of eight hours on purpose, so that a test can see both
// removed in the sheet.
std::string Cost(std::string_view id, std::string_view category, int64_t minor,
                 std::string_view status = "ACTIVE") {
  return R"({"id":")" + std::string(id) + R"(","occurredOn":"2025-01-02","category":")" +
         std::string(category) + R"(","payee":"p","description":"d","amountMinor":)" +
         std::to_string(minor) + R"(,"note":"","status":")" + std::string(status) +
         R"(","createdBy":"u","createdAt":"2025-01-02T08:00:00.5+08:00"})";
}

// E1 is approved and E2 only submitted, which gives rows 4 and 5, a blank row 6 and the total on
// row 7. The corrections of E1 are 500 - 200 = 300 and its net is 940 + 300 = 1240; E2 adds
// nothing, so the total is 1240 as well.
TEST(EstimateWorkbook, RowsTotalsAndReferences) {
  const std::string pricing =
      R"({"caseRevision":3,"calculationHash":"h1","segments":[{"reportId":"R1","reservedQuantity":"2",)"
      R"("segmentId":"S1","lineId":"L1","previousQuantity":"1.5","currentQuantity":"2","suggestedAmount":40}],)"
      R"("suggestedGrossAmount":40,"allocations":[],"uncontracted":[]})";
  const Value c = WorkbookCase(
      R"([{"id":"E1","period":"第一期","mode":"QUANTITY","status":"APPROVED","grossAmount":1000,)"
      R"("deduction":10,"retention":20,"advanceRecovery":30,"approvedAmount":940,"reason":"ok",)"
      R"("stageSnapshot":{"name":"基礎"},"submittedPricing":)" +
          pricing + R"(,"pricing":)" + pricing +
          R"(,"acceptedAllocations":[{"reportId":"R1","quantity":"2","releaseQuantity":"0.5"}]},)"
          R"({"id":"E2","period":"第二期","mode":"ODD","status":"SUBMITTED","grossAmount":5,"reason":""}])",
      R"([{"id":"K1","estimateId":"E1","amount":500,"reason":"a","actorId":"u","at":"2027-01-02T03:04:05.678Z"},)"
      R"({"id":"K2","estimateId":"E1","amount":-200,"reason":"b","actorId":"u","at":"2027-01-03T03:04:05+08:00"}])",
      "[]",
      R"([{"id":"S1","name":"n","kind":"ORIGINAL","lines":[{"executionLineId":"L1","name":"牆","unit":"m"}]}])");
  base::Result<std::string> bytes = BuildEstimateWorkbook(c);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  std::vector<std::string> sheets;
  ReadBook book = ReadWorkbook(*bytes, &sheets);
  // The order is compared too, since it is what a reader sees as tabs.
  EXPECT_EQ(sheets, (std::vector<std::string>{"估驗紀錄", "自動計價參考", "採用量明細", "更正歷程",
                                              "說明"}));
  auto& records = book["估驗紀錄"];
  struct Want {
    std::string cell, value;
    bool text;
  } const kRecords[] = {
      {"B1", "北棟", true},
      {"D1", "9b7c0000-0000-4000-8000-000000000001", true},
      {"F1", "7", false},
      {"M3", "理由", true},
      {"A4", "第一期", true},
      {"C4", "基礎", true},
      {"D4", "工項數量", true},
      {"E4", "已核定", true},
      {"J4", "940", false},
      {"K4", "300", false},
      {"L4", "1240", false},
      {"D5", "ODD", true},
      {"E5", "待核定", true},
      {"F5", "5", false},
      {"A7", "目前核定淨額合計（元）", true},
      {"B7", "1240", false},
  };
  for (const Want& k : kRecords) {
    SCOPED_TRACE(k.cell);
    EXPECT_EQ(records[k.cell].value, k.value);
    EXPECT_EQ(records[k.cell].text, k.text);
  }
  // Blank means that the cell is absent, not that it holds 0: G5 to L5 are the approval columns of
  // the estimate that is only submitted, and A6 is the row between records and total.
  for (std::string_view empty : {"G5", "H5", "I5", "J5", "K5", "L5", "A6"}) {
    EXPECT_FALSE(records.contains(std::string(empty))) << empty;
  }
  auto& reference = book["自動計價參考"];
  // Submitted and current pricing hold the same JSON here, so rows 2 and 3 differ only in the
  // label of column C.
  EXPECT_EQ(reference["C2"].value, "送估時計價參考");
  EXPECT_EQ(reference["C3"].value, "目前保存的計價參考");
  EXPECT_EQ(reference["F2"].value, "牆");
  // 1.5 before plus 2 now, written as a number.
  EXPECT_EQ(reference["K3"].value, "3.5");
  EXPECT_FALSE(reference["K3"].text);
  EXPECT_EQ(reference["M3"].value, "h1");
  EXPECT_EQ(book["採用量明細"]["E2"].value, "0.5");
  // The fraction .678 is dropped, while the +08:00 in the next line stays, because correction
  // times keep their stored offset.
  EXPECT_EQ(book["更正歷程"]["F2"].value, "2027-01-02T03:04:05Z");
  EXPECT_EQ(book["更正歷程"]["F3"].value, "2027-01-03T03:04:05+08:00");
  // One cell for each note.
  EXPECT_EQ(book["說明"].size(), 9u);

  // A stored quantity that is not a quantity text ends the export.
  Value bad = c;
  // Works on a copy that is already decoded, so the refusal comes from the builder and not from
  // DecodeCase.
  bad.Find("estimates")
      ->elements()[0]
      .Find("acceptedAllocations")
      ->elements()[0]
      .Set("releaseQuantity", Value::String("-1"));
  base::Result<std::string> refused = BuildEstimateWorkbook(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalid));
}

// With no records the total stands on row 5 and is 0. The other sheets hold just their titles, so
// the cell counts are the column counts 13, 5 and 6.
TEST(EstimateWorkbook, ACaseWithoutEstimates) {
  ReadBook book = ReadWorkbook(*BuildEstimateWorkbook(WorkbookCase("[]", "[]", "[]")));
  EXPECT_EQ(book["估驗紀錄"]["A5"].value, "目前核定淨額合計（元）");
  EXPECT_EQ(book["估驗紀錄"]["B5"].value, "0");
  EXPECT_EQ(book["自動計價參考"].size(), 13u);
  EXPECT_EQ(book["採用量明細"].size(), 5u);
  EXPECT_EQ(book["更正歷程"].size(), 6u);
}

// The active costs are 12345 + 100 + 0 = 12445 hundredths, shown as "124.45" with a count of 3,
// since the zero amount counts as a cost. The voided one is large enough that it would be noticed
// at once if it slipped into a sum.
TEST(CostWorkbook, AmountsAsTextAndActiveSums) {
  const Value c = WorkbookCase("[]", "[]",
                               "[" + Cost("c1", "LABOR", 12345) + "," +
                                   Cost("c2", "MATERIAL", 100) + "," + Cost("c3", "MATERIAL", 0) +
                                   "," + Cost("c4", "OTHER", 100'000'000'000'000, "VOID") + "]");
  ReadBook book = ReadWorkbook(*BuildCostWorkbook(c));
  auto& details = book["成本明細"];
  struct Want {
    std::string cell, value;
  } const kDetails[] = {
      {"F4", "123.45"},
      {"F5", "1.00"},
      {"F6", "0.00"},
      {"F7", "1000000000000.00"},
      {"G7", "已作廢"},
      {"C4", "人工"},
      {"K4", "2025-01-02T00:00:00Z"},
  };
  for (const Want& k : kDetails) {
    SCOPED_TRACE(k.cell);
    EXPECT_EQ(details[k.cell].value, k.value);
    // Every cell in the list is a text, the amounts included, unlike those of the estimate
    // workbook.
    EXPECT_TRUE(details[k.cell].text);
  }
  // A cost that was not voided has no void time, so the cell is absent.
  EXPECT_FALSE(details.contains("M4"));
  auto& summary = book["分類彙總"];
  // B5 and C5 are zero although the voided cost is of that category, and row 4 shows that a
  // category without any cost keeps its row.
  const Want kSummary[] = {
      {"A2", "人工"}, {"B2", "1"},      {"C2", "123.45"}, {"B3", "2"},    {"C3", "1.00"},
      {"B4", "0"},    {"C4", "0.00"},   {"B5", "0"},      {"C5", "0.00"}, {"A7", "有效成本合計"},
      {"B7", "3"},    {"C7", "124.45"},
  };
  for (const Want& k : kSummary) {
    SCOPED_TRACE(k.cell);
    EXPECT_EQ(summary[k.cell].value, k.value);
  }
  // In the summary the count is a number and the amount a text.
  EXPECT_FALSE(summary["B7"].text);
  EXPECT_TRUE(summary["C7"].text);

  ReadBook empty = ReadWorkbook(*BuildCostWorkbook(WorkbookCase("[]", "[]", "[]")));
  EXPECT_EQ(empty["分類彙總"]["B7"].value, "0");
  EXPECT_EQ(empty["分類彙總"]["C7"].value, "0.00");
  EXPECT_EQ(empty["分類彙總"]["C5"].value, "0.00");

  // One unknown category and one unknown status; each is refused by itself, before any sheet is
  // built.
  for (const std::string& bad : {Cost("x", "FOOD", 1), Cost("x", "LABOR", 1, "GONE")}) {
    SCOPED_TRACE(bad);
    base::Result<std::string> refused =
        BuildCostWorkbook(WorkbookCase("[]", "[]", "[" + bad + "]"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalid));
  }
  // Reading refuses such an amount already; a tree built otherwise is refused here too.
  Value over = WorkbookCase("[]", "[]", "[" + Cost("x", "LABOR", 1) + "]");
  // One hundredth above the amount that the voided cost c4 carries and that is still accepted.
  over.Find("costs")->elements()[0].Set("amountMinor", Value::Number(100'000'000'000'001));
  EXPECT_FALSE(BuildCostWorkbook(over));
}

}  // namespace
}  // namespace executionbilling::ledger
