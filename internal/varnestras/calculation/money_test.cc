/*
 * Checks the money functions with tables of worked cases, then with generated inputs. Most tests
 * loop over a local table, name the case with SCOPED_TRACE and compare the result or the error;
 * refusals are matched by error identity through base::Is. Rows gives the rows the ids a, b, c and
 * so on by position, which is how the tables refer to them in eligible lists and expected
 * carriers. The generated test checks sums and signs instead of exact amounts, and counts how many
 * inputs were accepted so that it cannot pass by checking nothing.
 */
#include "internal/varnestras/calculation/money.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace varnestras::calculation {
namespace {

using ::testing::ElementsAreArray;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Decimals are written as text because a double cannot hold values such as 0.05 exactly.
Decimal D(std::string_view text) { return base::decimal::Parse(text).value(); }

// Keeps the row order, so a whole result can be compared with a plain list of numbers.
std::vector<std::int64_t> Amounts(const std::vector<RowAmount>& rows) {
  std::vector<std::int64_t> out;
  for (const RowAmount& row : rows) out.push_back(row.Amount);
  return out;
}

// Ids are single letters counted up from a by position. They are distinct and not empty, as
// RowIndex demands, so cases about bad ids spell their rows out instead.
std::vector<RowAmount> Rows(const std::vector<std::int64_t>& amounts) {
  std::vector<RowAmount> rows;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    rows.push_back(RowAmount{std::string(1, static_cast<char>('a' + i)), amounts[i]});
  }
  return rows;
}

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. 3 × 0.3333 = 0.9999 must
// give 1, which a price rounded first would miss. At the edges, 4611686018427387904 is 2^62, so
// times -2 it is exactly kMin, while times 2 it is one above kMax; 9223372036854775807.5 leaves
// the range through rounding alone.
TEST(CalculateLineTotal, RoundsTheExactProductOnce) {
  struct Case {
    std::string_view quantity;
    std::string_view price;
    // When false, the case expects kAmountOverflow and want is not read.
    bool ok;
    std::int64_t want;
  };
  const Case kCases[] = {
      {"2.5", "1", true, 3},
      {"-2.5", "1", true, -3},
      {"0.4999", "1", true, 0},
      {"1.5", "1.5", true, 2},
      {"-1.5", "1.5", true, -2},
      {"0.5", "-1", true, -1},
      {"3", "0.3333", true, 1},
      {"0.0001", "5000", true, 1},
      {"0.0001", "4999", true, 0},
      {"9223372036854775807", "1", true, kMax},
      {"4611686018427387904", "-2", true, kMin},
      {"4611686018427387904", "2", false, 0},
      {"9223372036854775807.5", "1", false, 0},
      {"1e19", "1", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.quantity) + " x " + std::string(c.price));
    base::Result<std::int64_t> got = CalculateLineTotal(D(c.quantity), D(c.price));
    // ASSERT, not EXPECT: the lines below read the value or the error, so the test has to stop if
    // the wrong one is present.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(base::Is(got.error(), kAmountOverflow));
    }
  }
}

// From net 30 the tax is 1.5, rounded to 2; from 12345 it is 617.25, rounded to 617. From gross 10
// the net is 9.52, rounded to 10, which leaves no tax. The 19-digit cases are the outermost nets
// whose gross still fits: 8784163844623596007 + 439208192231179800 is exactly kMax.
TEST(CalculateTotals, FromNetAndFromGross) {
  struct Case {
    bool from_net;
    std::int64_t input;
    std::int64_t net, tax, gross;
  };
  const Case kCases[] = {
      {true, 9, 9, 0, 9},
      {true, 10, 10, 1, 11},
      {true, 30, 30, 2, 32},
      {true, 12345, 12345, 617, 12962},
      {true, -10, -10, -1, -11},
      {true, 0, 0, 0, 0},
      {true, 8784163844623596007, 8784163844623596007, 439208192231179800, kMax},
      {true, -8784163844623596008, -8784163844623596008, -439208192231179800, kMin},
      {false, 105, 100, 5, 105},
      {false, 21, 20, 1, 21},
      {false, 10, 10, 0, 10},
      {false, 1, 1, 0, 1},
      {false, 1000, 952, 48, 1000},
      {false, 100000, 95238, 4762, 100000},
      {false, -1000, -952, -48, -1000},
      {false, 0, 0, 0, 0},
      {false, kMax, 8784163844623596007, 439208192231179800, kMax},
      {false, kMin, -8784163844623596008, -439208192231179800, kMin},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE((c.from_net ? "net " : "gross ") + std::to_string(c.input));
    // Filled by either branch, because one function returns a Result and the other plain Totals;
    // the checks below then serve both directions.
    Totals got;
    if (c.from_net) {
      base::Result<Totals> r = CalculateTotalsFromNet(c.input);
      ASSERT_TRUE(r.has_value());
      got = *r;
    } else {
      got = CalculateTotalsFromGross(c.input);
    }
    EXPECT_EQ(got.NetTotal, c.net);
    EXPECT_EQ(got.TaxTotal, c.tax);
    EXPECT_EQ(got.GrossTotal, c.gross);
  }
}

// The first two nets lie one step beyond the largest and smallest accepted ones in the table
// above. Their tax is unchanged by that step, so the gross passes the range by exactly 1.
TEST(CalculateTotals, GrossBeyondTheRangeIsAnError) {
  for (std::int64_t net :
       {std::int64_t{8784163844623596008}, std::int64_t{-8784163844623596009}, kMax, kMin}) {
    SCOPED_TRACE(net);
    base::Result<Totals> got = CalculateTotalsFromNet(net);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kAmountOverflow));
  }
}

// The refused cases miss the range narrowly: kMin - 1 is one below it, and 0 - kMin is 2^63, one
// above kMax. An empty row list gives the locked total back.
TEST(CalculateHeaderAdjustment, LockedMinusTheRowSum) {
  struct Case {
    std::vector<std::int64_t> rows;
    std::int64_t locked;
    bool ok;
    std::int64_t want;
  };
  const Case kCases[] = {
      {{100, 200}, 250, true, -50},
      {{}, 42, true, 42},
      {{-5, 10}, 0, true, -5},
      // The row sum passes the range on the way; only the result counts.
      {{kMax, 1}, kMax, true, -1},
      {{kMax, 1}, -1, false, 0},
      {{1}, kMin, false, 0},
      {{kMin}, 0, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.locked);
    base::Result<std::int64_t> got = CalculateHeaderAdjustment(Rows(c.rows), c.locked);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(base::Is(got.error(), kAmountOverflow));
    }
  }
}

// The second rule takes off 0 percent, so whatever it shows comes from the amounts it started
// with. It also lists its ids backwards to show that the order in a rule has no effect on the
// carrier or the adjustments.
TEST(ApplyPercentageDiscounts, LaterStagesStartFromTheExactAmounts) {
  const std::vector<RowAmount> rows = Rows({1, 1, 1});
  const std::vector<PercentageDiscountRule> rules = {
      {"half", D("50"), {"a", "b", "c"}},
      {"none", D("0"), {"c", "b", "a"}},
  };
  base::Result<DiscountResult> got = ApplyPercentageDiscounts(rows, rules);
  ASSERT_TRUE(got.has_value());
  // Each exact 0.5 rounds to 1, giving 3, while the target 1.5 rounds to 2. The missing -1 falls
  // on a, the first of three equal rows.
  EXPECT_THAT(Amounts(got->Rows), ElementsAreArray({0, 1, 1}));
  ASSERT_EQ(got->Stages.size(), 2u);

  const DiscountStage& first = got->Stages[0];
  EXPECT_EQ(first.RuleID, "half");
  EXPECT_EQ(first.EligibleBeforeTotal, 3);
  EXPECT_EQ(first.EligibleAfterTotal, 2);
  EXPECT_EQ(first.TotalAdjustment, -1);
  EXPECT_EQ(first.RemainderCarrierID, "a");
  EXPECT_EQ(first.RemainderAdjustment, -1);
  ASSERT_EQ(first.RowAdjustments.size(), 3u);
  EXPECT_EQ(first.RowAdjustments[0].RowID, "a");
  EXPECT_EQ(first.RowAdjustments[0].Amount, -1);
  EXPECT_EQ(first.RowAdjustments[1].Amount, 0);
  EXPECT_EQ(first.RowAdjustments[2].Amount, 0);

  // Exact amounts 0.5 each: the carrier is again the first row and again takes -1; rounded
  // amounts (0, 1, 1) would have made b the carrier with no remainder.
  const DiscountStage& second = got->Stages[1];
  // The total before the stage adds the whole amounts 0 + 1 + 1, whereas the total after it rounds
  // the exact 1.5; here both are 2.
  EXPECT_EQ(second.EligibleBeforeTotal, 2);
  EXPECT_EQ(second.EligibleAfterTotal, 2);
  EXPECT_EQ(second.RemainderCarrierID, "a");
  EXPECT_EQ(second.RemainderAdjustment, -1);
  // Row a gets 1 from rounding and loses it to the remainder, so it stays at 0 and nothing changes
  // in total, although the remainder is not 0.
  EXPECT_EQ(second.TotalAdjustment, 0);
  ASSERT_EQ(second.RowAdjustments.size(), 3u);
  EXPECT_EQ(second.RowAdjustments[0].RowID, "a");  // ascending row position, not rule order
  EXPECT_EQ(second.RowAdjustments[2].RowID, "c");
}

// In "largest row carries" the exact amounts are 0.5, 0.5 and 1.5, rounded to 1, 1 and 2; the
// target 2.5 gives 3, so c drops from 2 to 1. A carrier is named even when the remainder is 0, and
// at 100 percent it is still the row that was largest before the stage. Without eligible rows its
// id is empty.
TEST(ApplyPercentageDiscounts, SingleStages) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> rows;
    std::string percentage;
    base::strings::StringList eligible;
    std::vector<std::int64_t> want_rows;
    std::vector<std::int64_t> want_adjustments;
    std::string want_carrier;
    std::int64_t want_remainder;
  };
  const Case kCases[] = {
      {"100 percent", {7, 3, 5}, "100", {"a", "b"}, {0, 0, 5}, {-7, -3}, "a", 0},
      {"0 percent", {7, 3, 5}, "0", {"a", "b", "c"}, {7, 3, 5}, {0, 0, 0}, "a", 0},
      {"largest row carries", {1, 1, 3}, "50", {"a", "b", "c"}, {1, 1, 1}, {0, 0, -2}, "c", -1},
      {"ineligible row kept", {100, 200, 50}, "10", {"b", "a"}, {90, 180, 50}, {-10, -20}, "b", 0},
      {"no eligible rows", {100}, "10", {}, {100}, {}, "", 0},
      {"fraction of a percent", {1000}, "33.333333", {"a"}, {667}, {-333}, "a", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<PercentageDiscountRule> rules = {{"r", D(c.percentage), c.eligible}};
    // Rows returns a temporary that is gone after this statement; the result can still be read
    // because it holds its own copies of the rows.
    base::Result<DiscountResult> got = ApplyPercentageDiscounts(Rows(c.rows), rules);
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(Amounts(got->Rows), ElementsAreArray(c.want_rows));
    ASSERT_EQ(got->Stages.size(), 1u);
    const DiscountStage& stage = got->Stages[0];
    EXPECT_EQ(stage.RuleID, "r");
    std::vector<std::int64_t> adjustments;
    // The stage totals are worked out from the table's rows, not listed per case, so they cannot
    // drift from the expected amounts.
    std::int64_t before = 0;
    std::int64_t after = 0;
    for (const RowAdjustment& a : stage.RowAdjustments) adjustments.push_back(a.Amount);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // Builds the id the same way Rows does, so position i is matched with the letter in the
      // eligible list.
      const bool eligible =
          std::find(c.eligible.begin(), c.eligible.end(),
                    std::string(1, static_cast<char>('a' + i))) != c.eligible.end();
      if (eligible) {
        before += c.rows[i];
        after += c.want_rows[i];
      }
    }
    // Ordered by row position: the case with eligible ids b, a expects a's -10 first.
    EXPECT_THAT(adjustments, ElementsAreArray(c.want_adjustments));
    EXPECT_EQ(stage.RemainderCarrierID, c.want_carrier);
    EXPECT_EQ(stage.RemainderAdjustment, c.want_remainder);
    EXPECT_EQ(stage.EligibleBeforeTotal, before);
    EXPECT_EQ(stage.EligibleAfterTotal, after);
    EXPECT_EQ(stage.TotalAdjustment, after - before);
  }
}

// Some cases show which checks run regardless of the rest. The negative row is refused without any
// rule, the repeated row id although its rule names no row, and the empty row id although its rule
// names another row. The two percentages lie a millionth outside the accepted range. In the last
// case each row fits 64 bits and the rule takes off nothing, but the eligible sum is kMax + 1.
TEST(ApplyPercentageDiscounts, Refusals) {
  struct Case {
    std::string name;
    std::vector<RowAmount> rows;
    std::vector<PercentageDiscountRule> rules;
  };
  // Valid rows shared by the cases whose fault lies in the rules, so that nothing else can cause
  // the refusal.
  const std::vector<RowAmount> abc = Rows({1, 2, 3});
  const Case kCases[] = {
      {"negative row", Rows({1, -1}), {}},
      {"empty rule id", abc, {{"", D("10"), {"a"}}}},
      {"repeated rule id", abc, {{"r", D("10"), {"a"}}, {"r", D("10"), {"b"}}}},
      {"percentage below 0", abc, {{"r", D("-0.000001"), {"a"}}}},
      {"percentage above 100", abc, {{"r", D("100.000001"), {"a"}}}},
      {"empty row id", {{"", 1}, {"b", 1}}, {{"r", D("10"), {"b"}}}},
      {"repeated row id", {{"a", 1}, {"a", 1}}, {{"r", D("10"), {}}}},
      {"unknown eligible id", abc, {{"r", D("10"), {"z"}}}},
      {"eligible id twice", abc, {{"r", D("10"), {"a", "a"}}}},
      // Shares of 0.5 all round up: the remainder of -2 drives the carrier's 1 to -1.
      {"carrier below 0", Rows({1, 1, 1, 1, 1}), {{"r", D("50"), {"a", "b", "c", "d", "e"}}}},
      {"eligible total beyond 64 bits", Rows({kMax, 1}), {{"r", D("0"), {"a", "b"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<DiscountResult> got = ApplyPercentageDiscounts(c.rows, c.rules);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidAllocation));
  }
}

// In "proportional" the ineligible 50 is taken off 320 and the remaining 270 is split 1 to 2 into
// 90 and 180. "to the ineligible sum" leaves a target of 0, which is allowed and empties row b.
// With two rows of kMax the basis is beyond 64 bits, yet each share is only 4611686018427387903.5;
// both round up and a gives the extra 1 back.
TEST(AllocateManualTotal, SpreadsOverEligibleRows) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> rows;
    base::strings::StringList eligible;
    std::int64_t locked;
    std::vector<std::int64_t> want_rows;
    std::string want_carrier;
    std::int64_t want_remainder;
  };
  const Case kCases[] = {
      {"proportional", {100, 200, 50}, {"a", "b"}, 320, {90, 180, 50}, "b", 0},
      {"thirds", {1, 1, 1}, {"a", "b", "c"}, 2, {0, 1, 1}, "a", -1},
      {"carrier by position, not id order", {1, 1, 1}, {"c", "b", "a"}, 2, {0, 1, 1}, "a", -1},
      {"to the ineligible sum", {10, 20, 30}, {"b"}, 40, {10, 0, 30}, "b", 0},
      {"rows at the top of the range",
       {kMax, kMax},
       {"a", "b"},
       kMax,
       {4611686018427387903, 4611686018427387904},
       "a",
       -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The eligible ids are a StringList here, which picks that overload; the generated test passes
    // a vector of strings and so reaches the span overload.
    base::Result<RowAllocation> got = AllocateManualTotal(Rows(c.rows), c.eligible, c.locked);
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(Amounts(got->Rows), ElementsAreArray(c.want_rows));
    // Ids have to come through unchanged, as the spreading alters nothing but amounts.
    EXPECT_EQ(got->Rows[0].ID, "a");
    EXPECT_EQ(got->RemainderCarrierID, c.want_carrier);
    EXPECT_EQ(got->RemainderAdjustment, c.want_remainder);
  }
}

// A locked total of 49 is one below the ineligible 50. Eligible rows that are all 0 give no
// proportion to divide by. For the ineligible sum beyond 64 bits, kMax + 1 is compared with the
// locked kMax in 128 bits; a wrapped sum would look negative and slip through.
TEST(AllocateManualTotal, Refusals) {
  struct Case {
    std::string name;
    std::vector<RowAmount> rows;
    base::strings::StringList eligible;
    std::int64_t locked;
  };
  const Case kCases[] = {
      {"below the ineligible sum", Rows({100, 200, 50}), {"a", "b"}, 49},
      {"eligible rows all 0", Rows({0, 0, 50}), {"a", "b"}, 100},
      {"no eligible row", Rows({1, 2}), {}, 3},
      {"negative ineligible row", Rows({1, -2}), {"a"}, 3},
      {"negative eligible row", Rows({-1, 2}), {"a", "b"}, 3},
      {"unknown id", Rows({1, 2}), {"z"}, 3},
      {"eligible id twice", Rows({1, 2}), {"a", "a"}, 3},
      {"empty row id", {{"", 1}, {"b", 2}}, {"b"}, 3},
      {"repeated row id", {{"a", 1}, {"a", 2}}, {"a"}, 3},
      {"negative locked total", Rows({1}), {"a"}, -1},
      {"ineligible sum beyond 64 bits", Rows({kMax, 1, 1}), {"c"}, kMax},
      // Shares of 0.6 all round up: the remainder of -2 drives the carrier's 1 to -1.
      {"carrier below 0", Rows({1, 1, 1, 1, 1}), {"a", "b", "c", "d", "e"}, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<RowAllocation> got = AllocateManualTotal(c.rows, c.eligible, c.locked);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidAllocation));
  }
}

// Leaves the fixed amount at 0, because AllocateInstallments refuses a percentage input that also
// has an amount.
InstallmentInput Percent(std::string id, std::string_view percentage) {
  return InstallmentInput{std::move(id), std::string(kInstallmentKindPercentage), D(percentage), 0};
}

// The default Decimal is zero, which a fixed input needs to be accepted.
InstallmentInput Fixed(std::string id, std::int64_t amount) {
  return InstallmentInput{std::move(id), std::string(kInstallmentKindFixedGrossAmount), Decimal(),
                          amount};
}

// In "thirds" the exact parts are 333.33333, 333.33333 and 333.33334; they round to 999 in all,
// and the last one takes the missing 1. "later percentage carries" puts a fixed input between two
// percentages to show that the last percentage is the carrier. Fixed inputs alone name no carrier.
// Half of kMax ends in .5, so both halves round up and b gives 1 back.
TEST(AllocateInstallments, Schedules) {
  struct Case {
    std::string name;
    std::int64_t gross;
    std::vector<InstallmentInput> inputs;
    std::vector<std::int64_t> want;
    std::string want_carrier;
    std::int64_t want_remainder;
  };
  const Case kCases[] = {
      {"thirds",
       1000,
       {Percent("a", "33.333333"), Percent("b", "33.333333"), Percent("c", "33.333334")},
       {333, 333, 334},
       "c",
       1},
      {"fixed and percentage", 1000, {Fixed("a", 100), Percent("b", "90")}, {100, 900}, "b", 0},
      {"fixed only", 1000, {Fixed("a", 400), Fixed("b", 600)}, {400, 600}, "", 0},
      {"later percentage carries",
       1000,
       {Percent("a", "33.3333"), Fixed("b", 333), Percent("c", "33.3334")},
       {333, 333, 334},
       "c",
       1},
      {"zero gross", 0, {Percent("a", "100")}, {0}, "a", 0},
      {"halves of the largest gross",
       kMax,
       {Percent("a", "50"), Percent("b", "50.000000")},
       {4611686018427387904, 4611686018427387903},
       "b",
       -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<InstallmentSchedule> got = AllocateInstallments(c.gross, c.inputs);
    ASSERT_TRUE(got.has_value());
    std::vector<std::int64_t> amounts;
    for (std::size_t i = 0; i < got->Installments.size(); ++i) {
      // Installments keep the order and the ids of the inputs, so position i can be compared
      // directly.
      EXPECT_EQ(got->Installments[i].ID, c.inputs[i].ID);
      amounts.push_back(got->Installments[i].GrossAmount);
    }
    EXPECT_THAT(amounts, ElementsAreArray(c.want));
    EXPECT_EQ(got->RemainderCarrierID, c.want_carrier);
    EXPECT_EQ(got->RemainderAdjustment, c.want_remainder);
  }
}

// The two cases with a negative input have totals that are right, -10 + 110 = 100 percent and -1 +
// 1001 = 1000, so just the sign check on each input can refuse them. In "mixed total off", 100 +
// 899 = 999 misses the gross by a whole unit, more than rounding forgives.
TEST(AllocateInstallments, Refusals) {
  struct Case {
    std::string name;
    std::int64_t gross;
    std::vector<InstallmentInput> inputs;
  };
  // This input and the next two would each be a valid schedule for a gross of 1000 on their own;
  // one changed field makes each of them invalid.
  InstallmentInput percent_with_amount = Percent("a", "100");
  percent_with_amount.FixedGrossAmount = 1;
  InstallmentInput fixed_with_percentage = Fixed("a", 1000);
  fixed_with_percentage.Percentage = D("0.0001");
  InstallmentInput unknown_kind = Fixed("a", 1000);
  // The start of an accepted kind is not enough, as kinds are compared as whole texts.
  unknown_kind.Kind = "FIXED";
  const Case kCases[] = {
      {"fixed sum short", 1000, {Fixed("a", 400), Fixed("b", 500)}},
      {"percentages short", 1000, {Percent("a", "30"), Percent("b", "60")}},
      {"percentages over", 1000, {Percent("a", "50"), Percent("b", "50.000001")}},
      {"negative gross", -1, {Percent("a", "100")}},
      {"no inputs", 1000, {}},
      {"unknown kind", 1000, {unknown_kind}},
      {"percentage with an amount", 1000, {percent_with_amount}},
      {"fixed with a percentage", 1000, {fixed_with_percentage}},
      {"negative percentage", 1000, {Percent("a", "-10"), Percent("b", "110")}},
      {"negative fixed", 1000, {Fixed("a", -1), Fixed("b", 1001)}},
      {"mixed total off", 1000, {Fixed("a", 100), Percent("b", "89.9")}},
      // Three shares of 0.5 round up; the remainder of -1 drives the last (0 %) input below 0.
      {"negative installment",
       1000,
       {Percent("a", "0.05"), Percent("b", "0.05"), Percent("c", "0.05"), Fixed("d", 998),
        Percent("e", "0")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<InstallmentSchedule> got = AllocateInstallments(c.gross, c.inputs);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidInstallmentSchedule));
  }
}

// Invariants over many generated inputs (fixed seed): what the vectors above cannot enumerate.
TEST(Invariants, ResultsAddUpOverGeneratedInputs) {
  std::mt19937_64 rng(20240601);
  // Gives 0 to n - 1. n must be above 0, so callers whose bound may be 0 pass it plus one.
  auto below = [&rng](std::int64_t n) { return static_cast<std::int64_t>(rng() % n); };
  int manual_ok = 0;
  int discount_ok = 0;
  int installment_ok = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::int64_t> amounts(1 + below(8));
    // About a third of the amounts are forced to 0, so rows without weight, and now and then
    // eligible rows summing to 0, occur often enough to matter.
    for (auto& a : amounts) a = below(3) == 0 ? 0 : below(1000000);
    const std::vector<RowAmount> rows = Rows(amounts);
    std::vector<std::string> eligible;
    std::int64_t ineligible = 0;
    for (const RowAmount& row : rows) {
      if (below(3) != 0) {
        eligible.push_back(row.ID);
      } else {
        ineligible += row.Amount;
      }
    }
    // Hands the ids over out of row order, since neither function may depend on the order of the
    // list.
    std::shuffle(eligible.begin(), eligible.end(), rng);

    // Never below the ineligible sum, so that refusal cannot occur here. An empty eligible list,
    // eligible rows summing to 0 or a carrier below 0 still can, which is why a refused round is
    // skipped and not reported.
    const std::int64_t locked = ineligible + below(2000000);
    if (base::Result<RowAllocation> got = AllocateManualTotal(rows, eligible, locked)) {
      ++manual_ok;
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool is_eligible =
            std::find(eligible.begin(), eligible.end(), rows[i].ID) != eligible.end();
        EXPECT_GE(got->Rows[i].Amount, 0);
        if (!is_eligible) {
          EXPECT_EQ(got->Rows[i].Amount, rows[i].Amount);
        }
        sum += got->Rows[i].Amount;
      }
      // The point of the remainder carrier: whatever the shares round to, the rows add up to the
      // locked total exactly.
      EXPECT_EQ(sum, locked);
    }

    std::vector<PercentageDiscountRule> rules(1 + below(3));
    for (std::size_t r = 0; r < rules.size(); ++r) {
      rules[r].ID = "rule" + std::to_string(r);
      // A count of millionths from 0 to 100000000, so percentages run from 0 to 100 with both ends
      // possible.
      rules[r].Percentage = Decimal::FromParts(below(100000001), -6);
      rules[r].EligibleRowIDs = base::strings::StringList::From(eligible);
    }
    if (base::Result<DiscountResult> got = ApplyPercentageDiscounts(rows, rules)) {
      ++discount_ok;
      // Starts at the sum of the original rows and then takes on each stage's adjustment; the
      // final rows must add up to it, so no stage may change an amount without recording it.
      std::int64_t total = std::accumulate(amounts.begin(), amounts.end(), std::int64_t{0});
      for (const DiscountStage& stage : got->Stages) {
        EXPECT_EQ(stage.TotalAdjustment, stage.EligibleAfterTotal - stage.EligibleBeforeTotal);
        std::int64_t adjusted = 0;
        for (const RowAdjustment& a : stage.RowAdjustments) adjusted += a.Amount;
        EXPECT_EQ(adjusted, stage.TotalAdjustment);
        total += stage.TotalAdjustment;
      }
      std::int64_t sum = 0;
      for (const RowAmount& row : got->Rows) {
        EXPECT_GE(row.Amount, 0);
        sum += row.Amount;
      }
      EXPECT_EQ(sum, total);
    }

    // Percentages of six places totalling 100, or with a fixed part the share the fixed part
    // leaves (off by at most 5e-9 of the gross, which rounds away below 10^7).
    std::vector<InstallmentInput> inputs;
    const std::int64_t gross = 1 + below(10000000);
    // The share still to hand out, in millionths of a percent; 100000000 stands for 100 percent.
    std::int64_t left = 100000000;
    if (below(2) == 0) {
      const std::int64_t fixed = below(gross + 1);
      inputs.push_back(Fixed("fixed", fixed));
      // Integer rounding to the nearest millionth: the share is computed doubled, then one is
      // added and the result halved. For gross 3 and fixed 1, 400000000 / 3 = 133333333, and
      // 133333334 / 2 = 66666667, which is 66.666667 percent.
      left = ((gross - fixed) * 200000000 / gross + 1) / 2;
    }
    const std::int64_t parts = 1 + below(5);
    for (std::int64_t k = 0; k < parts; ++k) {
      // The last part takes all that is left, so the shares add up exactly. Earlier ones may take
      // everything or nothing, which leaves some parts at 0 percent.
      const std::int64_t share = k + 1 == parts ? left : below(left + 1);
      left -= share;
      inputs.push_back(InstallmentInput{"p" + std::to_string(k),
                                        std::string(kInstallmentKindPercentage),
                                        Decimal::FromParts(share, -6), 0});
    }
    // Unlike the two calls above, these inputs are built to be consistent, so a refusal counts as
    // a failure.
    if (base::Result<InstallmentSchedule> got = AllocateInstallments(gross, inputs)) {
      ++installment_ok;
      std::int64_t sum = 0;
      for (const InstallmentAmount& a : got->Installments) {
        EXPECT_GE(a.GrossAmount, 0);
        sum += a.GrossAmount;
      }
      EXPECT_EQ(sum, gross);
      // Percentage inputs are added after the fixed one and there is at least one, so the last
      // input is always the carrier.
      EXPECT_EQ(got->RemainderCarrierID, inputs.back().ID);
    } else {
      ADD_FAILURE() << "schedule of " << gross << " refused";
    }
  }
  // The generator mostly makes valid inputs, so the checks above did run.
  EXPECT_GT(manual_ok, 1000);
  // Out of 2000 rounds, more than half must have been accepted by each of the two functions that
  // may refuse.
  EXPECT_GT(discount_ok, 1000);
  EXPECT_EQ(installment_ok, 2000);
}

TEST(TaxRate, IsFivePercentWrittenWithTwoPlaces) {
  // Equality goes by value, just as six-place percentages adding up to 100 equal kOneHundred, so
  // the number of places needs the separate check below.
  EXPECT_EQ(taxRate, D("0.05"));
  EXPECT_EQ(taxRate.Exponent(), -2);
}

}  // namespace
}  // namespace varnestras::calculation
