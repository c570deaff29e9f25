/*
 * Drives the billing commands end to end on small cases built from JSON text and checks both the
 * answers and the entries they leave behind. Small helpers write a payload, RunCommand parses it
 * and hands it to Apply, and the tests then read the changed tree or call BillableAmount and
 * PaidAmount on it. Each test builds its own case, but the commands within it act on that one case
 * in turn, so earlier accepted commands decide what later ones may do. An estimate has to be
 * submitted and approved before it takes payments, corrections or invoice allocations. RunCommand
 * also checks after each refusal that the case is unchanged.
 */
#include "internal/executionbilling/ledger/estimates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/executionbilling/ledger/ledger.h"

namespace executionbilling::ledger {
namespace {

using base::json::Value;

// BillingCase writes the grants under this id and RunCommand acts as it, so both must use the same
// constant.
const base::uuid::Uuid kBiller = *base::uuid::Parse("22222222-1111-4111-8111-111111111111");
const base::Time kBillingNow = base::Time::FromUnixSeconds(1'800'000'000);
// Serves as the id of the case's line, as the line R1 reports on and, in QuoteBasedCase, as the id
// of the quote's node. Pricing a report depends on these three agreeing.
constexpr std::string_view kWall = "aaaaaaaa-0000-4000-8000-00000000000a";

// A case without source version: line kWall of 10 m, stage S, reports R1 (10 m, confirmed) and
// the given others.
Value BillingCase(std::string_view more_reports = "") {
  // The text of more_reports is spliced in directly behind R1's closing brace, so a non-empty
  // value has to begin with a comma.
  std::string text =
      R"({"id":"c","revision":1,"name":"n","ownerId":"o","acceptanceBasis":"b","grants":{")" +
      kBiller.ToString() + R"(":["MANAGE","FINANCE","REVIEW"]},"lines":[{"id":")" +
      std::string(kWall) +
      R"(","name":"Wall","unit":"m","contractQuantity":"10"}],)"
      R"("stages":[{"id":"S","name":"s","grossAmount":100,"revision":3,"conditions":[]}],)"
      R"("reports":[{"id":"R1","sourceRecordId":"a","revision":1,"verification":"CONFIRMED",)"
      R"("purpose":"COMPLETION","lineId":")" +
      std::string(kWall) + R"(","unit":"m","quantity":"10"})" + std::string(more_reports) +
      R"(],"events":[]})";
  base::Result<Value> c = DecodeCase(text);
  EXPECT_TRUE(c);
  // EXPECT does not end the test, so a failed decode still needs a value to return.
  return c ? std::move(*c) : Value();
}

// Gives "ok" or the error's message, so a test can compare outcomes as text. Every call sends
// expected_revision 1, even after earlier commands succeeded on the same case, so the sequences
// below work only as long as Apply keeps accepting that number. The new operation id makes a
// repeated payload a separate command rather than a repeat of the first.
std::string RunCommand(Value& c, std::string_view type, std::string_view payload) {
  Command cmd{
      .expected_revision = 1, .operation_id = base::uuid::NewV4(), .type = std::string(type)};
  base::Result<Value> parsed = base::json::Parse(payload);
  EXPECT_TRUE(parsed) << payload;
  cmd.payload = parsed ? std::move(*parsed) : Value();
  cmd.has_payload = true;
  // Apply changes c in place, so the state to compare with has to be kept beforehand.
  const Value before = c;
  const base::Error err = Apply(c, kBillingNow, kBiller, cmd);
  // An Error that tests false means success; the comparison below is only for refusals.
  if (!err) return "ok";
  EXPECT_EQ(EncodeCase(c), EncodeCase(before)) << "a refused " << type << " changed the case";
  return err.Message();
}

// With the defaults this is a MANUAL estimate of 100 with no stage and no allocations. The
// allocations go in as raw JSON and the other texts are not escaped, so arguments must not contain
// quotes.
std::string Submit(std::string_view period, std::string_view mode = "MANUAL",
                   std::string_view stage = "", std::string_view allocations = "[]",
                   int64_t gross = 100, std::string_view hash = "") {
  return R"({"stageId":")" + std::string(stage) + R"(","period":")" + std::string(period) +
         R"(","mode":")" + std::string(mode) + R"(","allocations":)" + std::string(allocations) +
         R"(,"grossAmount":)" + std::to_string(gross) + R"(,"reason":"","calculationHash":")" +
         std::string(hash) + R"("})";
}

// Finds the entry the last command added, which relies on commands appending to the end of the
// list. The list must exist and hold an entry, since nothing is checked here. The id is returned
// as its own string, so it stays usable after later commands change the tree.
std::string LastID(const Value& c, std::string_view list) {
  return std::string(c.Find(list)->elements().back().Find("id")->string_value());
}

// Without extra members this approves the whole submitted amount, as nothing is deducted, retained
// or recovered: 100 stays 100. Text in extra follows the last member and so has to start with a
// comma.
std::string Approve(std::string_view id, std::string_view extra = "") {
  return R"({"estimateId":")" + std::string(id) +
         R"(","result":"APPROVED","deduction":0,"retention":0,"advanceRecovery":0,"reason":"")" +
         std::string(extra) + "}";
}

constexpr std::string_view kInvalid = "EXECUTION_INVALID_INPUT";

// The rows share one case and their order matters. The second plain "p1" is refused because the
// first took the period, and "p3" because the row before it billed stage S. The amount
// 1'000'000'000'001 is one above the bound of 10^12.
TEST(SubmitEstimate, ModesStagesAndPeriods) {
  Value c = BillingCase();
  struct Case {
    std::string payload;
    std::string_view want;
  } const kCases[] = {
      {Submit("p1", "MANUAL", "S"), kInvalid},
      {Submit("p1", "MANUAL", "", R"([{"reportId":"R1","reportRevision":1,"quantity":"1"}])"),
       kInvalid},
      {Submit("p1", "STAGE", "nope"), kInvalid},
      {Submit("p1", "QUANTITY"), kInvalid},
      {Submit("p1", "OTHER"), kInvalid},
      {Submit(" "), kInvalid},
      {Submit("p1", "MANUAL", "", "[]", -1), kInvalid},
      {Submit("p1", "MANUAL", "", "[]", 1'000'000'000'001), kInvalid},
      {Submit("p1"), "ok"},
      {Submit("p1"), kInvalid},
      {Submit("p2", "STAGE", "S"), "ok"},
      {Submit("p3", "QUANTITY", "S", R"([{"reportId":"R1","reportRevision":1,"quantity":"1"}])"),
       kInvalid},  // the stage already has a STAGE estimate
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.payload);
    EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", k.payload), k.want);
  }
  // Index 1 is the "p2" estimate, since only two rows were accepted. The stage's revision 3 and
  // its content are stored in the estimate itself.
  const Value& stage_estimate = c.Find("estimates")->elements()[1];
  EXPECT_EQ(*stage_estimate.Find("stageRevision")->Int64(), 3);
  EXPECT_EQ(stage_estimate.Find("stageSnapshot")->Find("name")->string_value(), "s");
  EXPECT_EQ(stage_estimate.Find("pricing"), nullptr);

  // After the first is returned its period is free again.
  const std::string first(c.Find("estimates")->elements()[0].Find("id")->string_value());
  EXPECT_EQ(
      RunCommand(
          c, "REVIEW_ESTIMATE",
          R"({"estimateId":")" + first +
              R"(","result":"RETURNED","deduction":0,"retention":0,"advanceRecovery":0,"reason":"r"})"),
      "ok");
  // This is the same payload that was refused in the table while the first estimate still held the
  // period.
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p1")), "ok");
}

// Billable quantity is counted per source record, and only its latest confirmed COMPLETION report
// can be billed.
TEST(SubmitEstimate, QuantitiesOfASourceRecord) {
  Value c = BillingCase(
      R"(,{"id":"R0","sourceRecordId":"b","revision":1,"verification":"CONFIRMED","purpose":"COMPLETION","lineId":"x","unit":"m","quantity":"9"},)"
      R"({"id":"R0b","sourceRecordId":"b","revision":2,"verification":"CONFIRMED","purpose":"COMPLETION","lineId":"x","unit":"m","quantity":"9"},)"
      R"({"id":"U","sourceRecordId":"u","revision":1,"verification":"UNVERIFIED","purpose":"COMPLETION","lineId":"x","unit":"m","quantity":"9"},)"
      R"({"id":"I","sourceRecordId":"i","revision":1,"verification":"CONFIRMED","purpose":"INPUT","lineId":"x","unit":"m","quantity":"9"})");
  // The revision has to match that of the report, hence the explicit 2 for R0b further down.
  auto quantity = [](std::string_view period, std::string_view report, std::string_view q,
                     int revision = 1) {
    return Submit(period, "QUANTITY", "",
                  R"([{"reportId":")" + std::string(report) + R"(","reportRevision":)" +
                      std::to_string(revision) + R"(,"quantity":")" + std::string(q) + R"("}])");
  };
  // In order: unconfirmed, wrong purpose, superseded by R0b, wrong revision, zero, more than the
  // 10 reported, and the same report twice. The last one asks for 1 + 1 = 2, well within 10, so it
  // is the duplicate that is refused. All use period "x", which stays free because none is
  // accepted.
  for (
      const std::string& bad :
      {quantity("x", "U", "1"), quantity("x", "I", "1"), quantity("x", "R0", "1"),
       quantity("x", "R1", "1", 2), quantity("x", "R1", "0"), quantity("x", "R1", "11"),
       Submit(
           "x", "QUANTITY", "",
           R"([{"reportId":"R1","reportRevision":1,"quantity":"1"},{"reportId":"R1","reportRevision":1,"quantity":"1"}])")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", bad), kInvalid);
  }
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", quantity("a", "R0b", "9", 2)), "ok");
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", quantity("b", "R1", "6")), "ok");
  const std::string first = LastID(c, "estimates");
  // The 6 of the estimate still under review already count: 6 + 5 = 11 is more than 10.
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", quantity("c", "R1", "5")), kInvalid);
  // Approved with 2 released back: a later estimate may bill up to 6.
  EXPECT_EQ(
      RunCommand(
          c, "REVIEW_ESTIMATE",
          Approve(
              first,
              R"(,"acceptedAllocations":[{"reportId":"R1","quantity":"4","releaseQuantity":"2"}])")),
      "ok");
  // Accepting 4 leaves 10 - 4 = 6 open, and the excess of one millionth must not be rounded away.
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", quantity("c", "R1", "6.000001")), kInvalid);
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", quantity("c", "R1", "6")), "ok");
}

// The approved amount is the gross less deduction, retention and advance recovery, unless the
// payload names one. With a gross of 100, the first row gives 100 - 30 - 40 - 40 = -10 and is
// refused, the second passes with the same figures because it states 10, and the third gives 100 -
// 10 - 5 = 85.
TEST(ReviewEstimate, AmountsAndAcceptedAllocations) {
  struct Case {
    std::string members;  // after estimateId
    std::string_view want;
    int64_t approved;
  } const kCases[] = {
      {R"("result":"APPROVED","deduction":30,"retention":40,"advanceRecovery":40,"reason":"")",
       kInvalid, 0},
      {R"("result":"APPROVED","deduction":30,"retention":40,"advanceRecovery":40,"reason":"","approvedAmount":10)",
       "ok", 10},
      {R"("result":"APPROVED","deduction":10,"retention":5,"advanceRecovery":0,"reason":"")", "ok",
       85},
      {R"("result":"APPROVE","deduction":0,"retention":0,"advanceRecovery":0,"reason":"")",
       kInvalid, 0},
      {R"("result":"APPROVED","deduction":-1,"retention":0,"advanceRecovery":0,"reason":"")",
       kInvalid, 0},
      {R"("result":"APPROVED","deduction":0,"retention":0,"advanceRecovery":0,"reason":"","approvedAmount":1000000000001)",
       kInvalid, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.members);
    // An accepted review is final for its estimate, so each row needs a fresh case.
    Value c = BillingCase();
    ASSERT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p")), "ok");
    const std::string id = LastID(c, "estimates");
    const std::string payload = R"({"estimateId":")" + id + R"(",)" + k.members + "}";
    EXPECT_EQ(RunCommand(c, "REVIEW_ESTIMATE", payload), k.want);
    // A refused review leaves no approved amount to read.
    if (k.want != "ok") continue;
    EXPECT_EQ(*c.Find("estimates")->elements()[0].Find("approvedAmount")->Int64(), k.approved);
    EXPECT_EQ(RunCommand(c, "REVIEW_ESTIMATE", payload), kInvalid);  // reviewed once only
  }

  Value c = BillingCase();
  ASSERT_EQ(RunCommand(c, "SUBMIT_ESTIMATE",
                       Submit("q", "QUANTITY", "",
                              R"([{"reportId":"R1","reportRevision":1,"quantity":"4"}])")),
            "ok");
  const std::string id = LastID(c, "estimates");
  // The estimate bills 4 of R1. Refused are an empty list, 3 accepted plus 2 released (5 is more
  // than 4), a report the estimate does not contain, and one report listed twice although 1 + 1
  // would fit. All can be tried on the same estimate because a refusal leaves it open for review.
  for (
      std::string_view accepted : {
          R"([])",
          R"([{"reportId":"R1","quantity":"3","releaseQuantity":"2"}])",
          R"([{"reportId":"R2","quantity":"1","releaseQuantity":"0"}])",
          R"([{"reportId":"R1","quantity":"1","releaseQuantity":"0"},{"reportId":"R1","quantity":"1","releaseQuantity":"0"}])",
      }) {
    SCOPED_TRACE(accepted);
    EXPECT_EQ(RunCommand(c, "REVIEW_ESTIMATE",
                         Approve(id, R"(,"acceptedAllocations":)" + std::string(accepted))),
              kInvalid);
  }
  // When the payload leaves out acceptedAllocations, the review accepts the submitted quantities
  // in full and releases nothing.
  ASSERT_EQ(RunCommand(c, "REVIEW_ESTIMATE", Approve(id)), "ok");
  EXPECT_EQ(base::json::Write(*c.Find("estimates")->elements()[0].Find("acceptedAllocations")),
            R"([{"reportId":"R1","quantity":"4","releaseQuantity":"0"}])");
}

// A case with one APPROVED estimate of 100 (and one SUBMITTED), its id in approved.
Value ApprovedCase(std::string& approved, std::string& submitted) {
  Value c = BillingCase();
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p1")), "ok");
  // Has to be read before the second submission, after which LastID would give the other id. The
  // approved estimate stays first in the list, where the tests below look it up.
  approved = LastID(c, "estimates");
  EXPECT_EQ(RunCommand(c, "REVIEW_ESTIMATE", Approve(approved)), "ok");
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p2")), "ok");
  submitted = LastID(c, "estimates");
  return c;
}

// The default reference is used for several payments in one case, so it need not be unique.
std::string Pay(std::string_view estimate, int64_t amount, std::string_view reference = "T-1") {
  return R"({"estimateId":")" + std::string(estimate) + R"(","amount":)" + std::to_string(amount) +
         R"(,"date":"2027-01-02","reference":")" + std::string(reference) + R"("})";
}

std::string Reverse(std::string_view payment) {
  return R"({"paymentId":")" + std::string(payment) + R"(","reason":"wrong"})";
}

// Payments may add up to the approved 100 and no further: 60 + 40 fills it and 1 more is refused.
// Reversing the 40 reopens that much, which the next payment of 40 uses up again.
TEST(Payments, AgainstTheOpenAmount) {
  std::string e, pending;
  Value c = ApprovedCase(e, pending);
  EXPECT_EQ(RunCommand(c, "PAYMENT", Pay(e, 60)), "ok");
  EXPECT_EQ(RunCommand(c, "PAYMENT", Pay(e, 40)), "ok");
  const std::string forty = LastID(c, "payments");
  EXPECT_EQ(RunCommand(c, "PAYMENT", Pay(e, 1)), kInvalid);
  EXPECT_EQ(RunCommand(c, "REVERSE_PAYMENT", Reverse(forty)), "ok");
  const std::string reversal = LastID(c, "payments");
  // A reversal is an entry of its own with the negated amount; the original payment stays in the
  // list.
  EXPECT_EQ(*c.Find("payments")->elements().back().Find("amount")->Int64(), -40);
  EXPECT_EQ(RunCommand(c, "PAYMENT", Pay(e, 40)), "ok");
  // A payment can be reversed once. The reversal entry itself is not found as a payment, so it
  // cannot be reversed either.
  EXPECT_EQ(RunCommand(c, "REVERSE_PAYMENT", Reverse(forty)), kInvalid);
  EXPECT_EQ(RunCommand(c, "REVERSE_PAYMENT", Reverse(reversal)), "EXECUTION_NOT_FOUND");
  EXPECT_EQ(RunCommand(c, "REVERSE_PAYMENT", Reverse("nope")), "EXECUTION_NOT_FOUND");
  EXPECT_EQ(RunCommand(c, "REVERSE_PAYMENT", R"({"paymentId":")" + forty + R"(","reason":" "})"),
            kInvalid);
  EXPECT_EQ(RunCommand(c, "PAYMENT", Pay(e, 0)), kInvalid);
  EXPECT_EQ(RunCommand(c, "PAYMENT", Pay(e, 1, "   ")), kInvalid);
  // The estimate is submitted but not yet approved, so nothing can be paid on it.
  EXPECT_EQ(RunCommand(c, "PAYMENT", Pay(pending, 1)), kInvalid);
  // The sum runs over all four entries: 60 + 40 - 40 + 40 = 100. The fallback -1 makes a failed
  // sum differ from the expected value.
  base::Result<int64_t> paid = PaidAmount(c, c.Find("estimates")->elements()[0]);
  EXPECT_EQ(paid.value_or(-1), 100);
}

// Corrections add up on the approved 100. A correction of -101 would leave -1 and is refused; +500
// and then -200 give 600 and 400.
TEST(Corrections, KeepTheBillableAmountInItsBounds) {
  std::string e, pending;
  Value c = ApprovedCase(e, pending);
  auto correct = [](std::string_view id, int64_t amount) {
    return R"({"estimateId":")" + std::string(id) + R"(","amount":)" + std::to_string(amount) +
           R"(,"reason":""})";
  };
  EXPECT_EQ(RunCommand(c, "CORRECT_ESTIMATE", correct(e, 0)), kInvalid);
  EXPECT_EQ(RunCommand(c, "CORRECT_ESTIMATE", correct(e, -101)), kInvalid);
  EXPECT_EQ(RunCommand(c, "CORRECT_ESTIMATE", correct(pending, 5)), kInvalid);
  EXPECT_EQ(RunCommand(c, "CORRECT_ESTIMATE", correct(e, 500)), "ok");
  EXPECT_EQ(RunCommand(c, "CORRECT_ESTIMATE", correct(e, -200)), "ok");
  // The correction alone is below the bound, but 400 + 10^12 - 399 is 10^12 + 1, so it is the sum
  // that is refused.
  EXPECT_EQ(RunCommand(c, "CORRECT_ESTIMATE", correct(e, 1'000'000'000'000 - 399)), kInvalid);
  EXPECT_EQ(BillableAmount(c, c.Find("estimates")->elements()[0]).value_or(-1), 400);
  // Payments may now reach the corrected amount.
  EXPECT_EQ(RunCommand(c, "PAYMENT", Pay(e, 400)), "ok");
}

// The server reads the case afresh for every command, so each command's first change is made to
// a tree as it was parsed, while the command still holds the entries it looked up.
TEST(Commands, ChangeACaseAsReadFromStorage) {
  // Writing and parsing again yields a newly read tree, without the state earlier commands left in
  // memory.
  const auto reread = [](const Value& c) {
    base::Result<Value> read = DecodeCase(EncodeCase(c));
    EXPECT_TRUE(read);
    return read ? std::move(*read) : Value();
  };
  {
    Value c = reread(BillingCase());
    ASSERT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p1", "STAGE", "S")), "ok");
    // Looked up after the command, so it points into the changed tree. The snapshot shows that the
    // stage found before the first change was still copied correctly.
    const Value& estimate = c.Find("estimates")->elements().back();
    EXPECT_EQ(estimate.Find("stageSnapshot")->Find("id")->string_value(), "S");
    EXPECT_EQ(*estimate.Find("stageRevision")->Int64(), 3);
  }
  std::string e, pending;
  Value approved = ApprovedCase(e, pending);
  {
    // Both this block and the next start from their own reread of the approved case, so the
    // correction here does not affect the payment there.
    Value c = reread(approved);
    ASSERT_EQ(RunCommand(c, "CORRECT_ESTIMATE",
                         R"({"estimateId":")" + e + R"(","amount":50,"reason":""})"),
              "ok");
    EXPECT_EQ(BillableAmount(c, c.Find("estimates")->elements()[0]).value_or(-1), 150);
  }
  {
    Value c = reread(approved);
    ASSERT_EQ(RunCommand(c, "PAYMENT", Pay(e, 60)), "ok");
    EXPECT_EQ(PaidAmount(c, c.Find("estimates")->elements()[0]).value_or(-1), 60);
  }
}

// An invoice spreads its gross over approved estimates, and its number stays used even after
// voiding.
TEST(Invoices, NumbersAllocationsAndVoiding) {
  std::string e, pending;
  Value c = ApprovedCase(e, pending);
  ASSERT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p3")), "ok");
  const std::string other = LastID(c, "estimates");
  ASSERT_EQ(RunCommand(c, "REVIEW_ESTIMATE", Approve(other)), "ok");
  // The net amount is fixed at 100, so the gross is 100 plus the tax given.
  auto invoice = [](std::string_view number, int64_t tax, std::string_view allocations) {
    return R"({"number":")" + std::string(number) +
           R"(","date":"2027-01-03","netAmount":100,)"
           R"("taxAmount":)" +
           std::to_string(tax) + R"(,"allocations":)" + std::string(allocations) + R"(,"note":""})";
  };
  // Two allocations, which may name the same estimate to produce a duplicate.
  auto alloc = [](std::string_view a, int64_t x, std::string_view b, int64_t y) {
    return R"([{"estimateId":")" + std::string(a) + R"(","amount":)" + std::to_string(x) +
           R"(},{"estimateId":")" + std::string(b) + R"(","amount":)" + std::to_string(y) + "}]";
  };
  // The allocations come to 60 + 45 = 105 while the gross is only 100; with a tax of 5 the same
  // allocations are accepted below.
  EXPECT_EQ(RunCommand(c, "INVOICE", invoice("A-1", 0, alloc(e, 60, other, 45))), kInvalid);
  EXPECT_EQ(RunCommand(c, "INVOICE", invoice("A-1", 5, alloc(e, 60, e, 45))), kInvalid);
  // One of the two estimates is still awaiting review, and an invoice can only name approved ones.
  EXPECT_EQ(RunCommand(c, "INVOICE", invoice("A-1", 5, alloc(e, 60, pending, 45))), kInvalid);
  EXPECT_EQ(RunCommand(c, "INVOICE", invoice("A-1", 5, alloc(e, 60, other, 0))), kInvalid);
  EXPECT_EQ(RunCommand(c, "INVOICE", invoice(" ", 5, "[]")), kInvalid);
  EXPECT_EQ(RunCommand(c, "INVOICE", invoice("A-1", 5, alloc(e, 60, other, 45))), "ok");
  EXPECT_EQ(*c.Find("invoices")->elements().back().Find("grossAmount")->Int64(), 105);
  const std::string id = LastID(c, "invoices");
  const std::string void_it = R"({"invoiceId":")" + id + R"(","reason":"typo"})";
  EXPECT_EQ(RunCommand(c, "VOID_INVOICE", void_it), "ok");
  EXPECT_EQ(RunCommand(c, "VOID_INVOICE", void_it), kInvalid);
  // Without allocations only the number can stand in the way, as the same invoice under "A-2"
  // passes.
  EXPECT_EQ(RunCommand(c, "INVOICE", invoice("A-1", 5, "[]")),
            kInvalid);  // a voided number stays taken
  EXPECT_EQ(RunCommand(c, "INVOICE", invoice("A-2", 5, "[]")), "ok");
}

// A quote-based case: one line of 3 m carrying the whole gross total of 1000.
Value QuoteBasedCase() {
  const std::string version = "0f0f0f0f-0000-4000-8000-000000000001";
  // The node has the id of the case's line, which ties R1's quantity to a price. Its own total is
  // 900, but the gross total of 1000 is what gets distributed, all of it to this single line.
  const std::string doc = R"({"nodes":[{"id":")" + std::string(kWall) +
                          R"(","nodeType":"LINE","unit":"m","quantity":"3","finalLineTotal":900}],)"
                          R"("totals":{"grossTotal":1000}})";
  Value c = BillingCase();
  // These two members are what turn the manually set up case into a quote-based one; they are set
  // on the tree directly, after decoding.
  c.Set("sourceVersionId", Value::String(version));
  c.Set("sourceDocument", *base::json::Parse(doc));
  return c;
}

// Each estimate is priced as the rounded value of all quantity so far less what was priced before,
// so rounding never accumulates. After 1, 2 and 3 m of 3 the value of 1000 stands at 333, 667 and
// 1000, which gives 333, 334 and 333.
TEST(SubmitEstimate, PricesQuantitiesCumulatively) {
  Value c = QuoteBasedCase();
  const std::string one = R"([{"reportId":"R1","reportRevision":1,"quantity":"1"}])";
  // A calculation hash that does not match the current pricing is reported as a conflict, not as
  // invalid input.
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p0", "QUANTITY", "", one, 0, "stale")),
            "EXECUTION_REVISION_CONFLICT");
  std::vector<int64_t> amounts;
  for (std::string_view period : {"p1", "p2", "p3", "p4"}) {
    ASSERT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit(period, "QUANTITY", "", one, 0)), "ok");
    const Value& e = c.Find("estimates")->elements().back();
    const Value* pricing = e.Find("pricing");
    ASSERT_NE(pricing, nullptr);
    // At submission both members hold the same pricing; the review prices again.
    EXPECT_EQ(*pricing, *e.Find("submittedPricing"));
    amounts.push_back(*pricing->Find("suggestedGrossAmount")->Int64());
    // Approving before the next submission makes this quantity part of what the next price builds
    // on.
    ASSERT_EQ(RunCommand(c, "REVIEW_ESTIMATE", Approve(LastID(c, "estimates"))), "ok");
    // Nothing released and nothing else approved meanwhile: the review prices the same.
    EXPECT_EQ(*e.Find("pricing")->Find("suggestedGrossAmount")->Int64(), amounts.back());
  }
  // The fourth unit lies beyond the line's quantity and adds nothing.
  EXPECT_EQ(amounts, (std::vector<int64_t>{333, 334, 333, 0}));
  // All four estimates were priced from the same source and share one segment.
  EXPECT_EQ(c.Find("contractSegments")->elements().size(), 1u);
}

TEST(SubmitEstimate, AnUnpricableSourceRefusesQuantityEstimates) {
  Value c = QuoteBasedCase();
  c.Set("sourceDocument", *base::json::Parse(R"({"nodes":[],"totals":{}})"));
  // Missing allocations are refused as invalid input before pricing is attempted; only the
  // complete payload below gets as far as the pricing error.
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p", "QUANTITY")), kInvalid);
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE",
                       Submit("p", "QUANTITY", "",
                              R"([{"reportId":"R1","reportRevision":1,"quantity":"1"}])")),
            ErrAutomaticPricingUnavailable.Message());
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p")), "ok");  // a manual one still is
}

TEST(SubmitEstimate, AFailedPricingAddsNoSegment) {
  Value c = QuoteBasedCase();
  // R1 reports 10 m, so 11 is refused although the source itself can be priced.
  const std::string bad = R"([{"reportId":"R1","reportRevision":1,"quantity":"11"}])";
  EXPECT_EQ(RunCommand(c, "SUBMIT_ESTIMATE", Submit("p", "QUANTITY", "", bad)), kInvalid);
  // Run compares the whole case before and after; the segment list is still empty here.
  const Value* segments = c.Find("contractSegments");
  // A missing member, a null and an empty list all mean that no segment was added.
  EXPECT_TRUE(segments == nullptr || segments->is_null() || segments->elements().empty());
}

}  // namespace
}  // namespace executionbilling::ledger
