/*
 * Checks that LibreOffice can open the estimate, cost and source history workbooks when they hold
 * long names and very large amounts. One case document is decoded, given a report, and passed to
 * each builder in turn, and the bytes go through a conversion. Cell contents are not looked at
 * here, only that the conversion succeeds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/reader.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/source_history.h"
#include "internal/executionbilling/ledger/workbooks.h"
#include "internal/workbooks/workbooks_testing.h"

namespace executionbilling::ledger {
namespace {

// A spreadsheet program must open the case workbooks and the source history as they are
// written, long texts included.
TEST(CaseWorkbooksLibreOffice, EveryWorkbookConverts) {
  const std::string name(workbooks::testing::kLongItemName);
  // The long name serves as case name, estimate period and cost description, so it reaches several
  // sheets. The voided cost of 100000000000000 hundredths is still listed, as "1000000000000.00".
  base::Result<base::json::Value> c = DecodeCase(
      R"({"id":"9b7c0000-0000-4000-8000-000000000001","revision":2,"name":")" + name +
      R"(","ownerId":"o","acceptanceBasis":"b","grants":{},)"
      R"("estimates":[{"id":"E1","period":")" +
      name +
      R"(","mode":"MANUAL","status":"APPROVED","grossAmount":1234567890123,"approvedAmount":1000000000000,)"
      R"("reason":"r","acceptedAllocations":[{"reportId":"R","quantity":"999999999.999999","releaseQuantity":"0"}]}],)"
      R"("corrections":[{"id":"K","estimateId":"E1","amount":-5,"reason":"x","actorId":"u","at":"2027-01-02T03:04:05Z"}],)"
      R"("costs":[{"id":"c","occurredOn":"2025-01-02","category":"OTHER","payee":"p","description":")" +
      name +
      R"(","amountMinor":100000000000000,"note":"","status":"VOID","createdBy":"u","createdAt":"2025-01-02T00:00:00Z"}]})");
  ASSERT_TRUE(c) << c.error().Message();
  // The report is set on the tree after decoding, so DecodeCase does not see it.
  c->Set("reports",
         *base::json::Parse(R"([{"id":"r1","sourceRecordId":"a","revision":1,"note":")" + name +
                            R"(","source":{"recordDate":"2026-02-01","location":"北棟"}}])"));
  base::Result<base::json::Value> history = ProjectSourceHistory({}, *c);
  ASSERT_TRUE(history) << history.error().Message();
  // Ignores its argument and uses the projected history, which gives it the same signature as the
  // two case builders.
  auto source_history = [&](const base::json::Value&) {
    return BuildSourceHistoryWorkbook(*history);
  };
  for (auto build :
       std::initializer_list<std::function<base::Result<std::string>(const base::json::Value&)>>{
           BuildEstimateWorkbook, BuildCostWorkbook, source_history}) {
    base::Result<std::string> bytes = build(*c);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    base::Error err = workbooks::testing::ConvertsWithLibreOffice(*bytes, "xlsx");
    // Does not end the test, so the remaining workbooks are still tried after one fails to
    // convert.
    EXPECT_FALSE(err) << err.Message();
  }
}

}  // namespace
}  // namespace executionbilling::ledger
