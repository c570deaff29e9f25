/*
 * Splits and totals money so that whole amounts still add up after rounding. Amounts are worked
 * out as exact decimals, rounded one by one, and the gap between the rounded total and the sum of
 * the rounded parts is put on one part, the carrier. Discounts and manual totals first turn row
 * ids into positions through RowIndex, then compute on vectors indexed by position; installments
 * work on their input list directly. In the discounts, the exact and the integer amounts pass from
 * stage to stage side by side. Rounding goes through Whole, range checks on 128-bit sums through
 * Narrow.
 */
#include "internal/varnestras/calculation/money.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace varnestras::calculation {

namespace {

using base::decimal::Divide;

const Decimal kOneHundred(100, 0);
// One plus taxRate: CalculateTotalsFromGross divides by this while CalculateTotalsFromNet
// multiplies by taxRate, so the two constants have to change together.
const Decimal kOnePointZeroFive(105, -2);

// Sums are taken in 128 bits, where no sum of 64-bit amounts can overflow, so that only a result
// that itself leaves the 64-bit range is refused, not an intermediate sum.
using Wide = __int128;

// Gives nullopt for a value outside the 64-bit range; the callers turn that into the error of
// their own operation.
std::optional<std::int64_t> Narrow(Wide v) {
  if (v < std::numeric_limits<std::int64_t>::min() ||
      v > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// Rounds half away from zero (2.5 gives 3, -2.5 gives -3) and gives nullopt when the rounded value
// does not fit 64 bits.
std::optional<std::int64_t> Whole(const Decimal& d) {
  base::Result<std::int64_t> v = d.ToInt64();
  if (!v) return std::nullopt;
  return *v;
}

// The engine's divisors are never zero, so the quotient always exists.
Decimal Divide16(const Decimal& a, const Decimal& b) { return *Divide(a, b); }

std::vector<RowAmount> copyRows(std::span<const RowAmount> rows) {
  return std::vector<RowAmount>(rows.begin(), rows.end());
}

// The rows indexed by id, built once per call; rows with an empty or repeated id make every
// resolution fail.
class RowIndex {
 public:
  explicit RowIndex(std::span<const RowAmount> rows) {
    positions_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // emplace reports false for an id already present. Stopping early leaves the map incomplete,
      // which does no harm because Resolve looks at valid_ before it looks up anything.
      if (rows[i].ID.empty() || !positions_.emplace(rows[i].ID, i).second) {
        valid_ = false;
        return;
      }
    }
  }

  // resolveEligibleRows: the positions of the eligible ids, in their order.
  template <typename Ids>
  base::Result<std::vector<std::size_t>> Resolve(const Ids& eligible) const {
    // Checked before the ids, so bad rows are refused even when the eligible list is empty.
    if (!valid_) return base::Fail(ErrInvalidAllocation);
    std::vector<std::size_t> out;
    out.reserve(eligible.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(eligible.size());
    for (std::string_view id : eligible) {
      const auto it = positions_.find(id);
      // An empty eligible id ends here too, since the constructor never keeps an empty key.
      // Refusing repeats keeps a row from being counted twice in the sums.
      if (it == positions_.end() || !seen.insert(id).second) {
        return base::Fail(ErrInvalidAllocation);
      }
      out.push_back(it->second);
    }
    return out;
  }

 private:
  // The keys are views into the ID strings of the rows given to the constructor, so those rows
  // must outlive the index and keep their ids unchanged.
  std::unordered_map<std::string_view, std::size_t> positions_;
  bool valid_ = true;
};

// The remainder carrier of a discount stage: the greatest exact amount among positions (sorted
// ascending), the lower position on equal amounts.
std::size_t largestDecimalRow(const std::vector<Decimal>& exact,
                              const std::vector<std::size_t>& positions) {
  // Needs at least one position, as front() on an empty vector is undefined. The strict comparison
  // below is what keeps the earlier position on a tie.
  std::size_t best = positions.front();
  for (std::size_t p : positions) {
    if (exact[p] > exact[best]) best = p;
  }
  return best;
}

// Gives each eligible row target × amount / basis, rounded, then puts the gap on the carrier.
// Target 2 over amounts 1, 1, 1: each share is 0.67, rounded to 1, the sum is 3, the remainder -1,
// and the first row ends at 0.
base::Result<RowAllocation> allocateRowTotal(std::span<const RowAmount> rows,
                                             const std::vector<std::size_t>& eligible,
                                             std::int64_t target) {
  if (target < 0 || eligible.empty()) return base::Fail(ErrInvalidAllocation);
  Decimal basis_d;
  std::size_t carrier = eligible.front();
  for (std::size_t p : eligible) {
    const std::int64_t amount = rows[p].Amount;
    if (amount < 0) return base::Fail(ErrInvalidAllocation);
    basis_d = basis_d + Decimal::FromInt64(amount);
    // The positions come in the caller's id order, not sorted, so the tie has to compare positions
    // explicitly to settle on the lowest one.
    if (amount > rows[carrier].Amount || (amount == rows[carrier].Amount && p < carrier)) {
      carrier = p;
    }
  }
  // The basis is the divisor below, and Divide16 dereferences its quotient unchecked, so a zero
  // must stop here.
  if (basis_d.IsZero()) return base::Fail(ErrInvalidAllocation);

  RowAllocation out;
  out.Rows = copyRows(rows);
  const Decimal target_d = Decimal::FromInt64(target);
  Wide rounded_sum = 0;
  for (std::size_t p : eligible) {
    // Multiplying before dividing leaves the division as the one inexact step ahead of the
    // rounding. Amounts are read from rows, not from out.Rows, which is being overwritten.
    const std::optional<std::int64_t> share =
        Whole(Divide16(target_d * Decimal::FromInt64(rows[p].Amount), basis_d));
    if (!share) return base::Fail(ErrInvalidAllocation);
    rounded_sum += *share;
    out.Rows[p].Amount = *share;
  }
  const Wide remainder = target - rounded_sum;
  const std::optional<std::int64_t> carried = Narrow(out.Rows[carrier].Amount + remainder);
  const std::optional<std::int64_t> remainder64 = Narrow(remainder);
  // Many shares rounded up can cost the carrier more than it has: target 3 over five rows of 1
  // gives 0.6 each, rounded to 1, a remainder of -2 and a carrier of -1.
  if (!carried || !remainder64 || *carried < 0) return base::Fail(ErrInvalidAllocation);
  out.Rows[carrier].Amount = *carried;
  out.RemainderCarrierID = rows[carrier].ID;
  out.RemainderAdjustment = *remainder64;
  return out;
}

// One stage of ApplyPercentageDiscounts over the eligible positions (sorted ascending); updates
// the exact and integer amounts and the result rows.
base::Result<DiscountStage> ApplyStage(const PercentageDiscountRule& rule,
                                       const std::vector<std::size_t>& eligible,
                                       std::vector<Decimal>& exact,
                                       std::vector<std::int64_t>& integer,
                                       std::vector<RowAmount>& result_rows) {
  DiscountStage stage;
  stage.RuleID = rule.ID;
  // A rule without eligible rows still yields a stage, with zero totals and no carrier;
  // largestDecimalRow could not take the empty list.
  if (eligible.empty()) return stage;

  Wide before = 0;
  Decimal exact_total;
  for (std::size_t p : eligible) {
    before += integer[p];
    exact_total = exact_total + exact[p];
  }
  const std::optional<std::int64_t> before64 = Narrow(before);
  if (!before64) return base::Fail(ErrInvalidAllocation);
  stage.EligibleBeforeTotal = *before64;
  // Chosen before the exact amounts are scaled, so the carrier reflects the amounts the stage
  // started with, even at 100 percent, where they all become 0.
  const std::size_t carrier = largestDecimalRow(exact, eligible);
  stage.RemainderCarrierID = result_rows[carrier].ID;

  const Decimal factor = Decimal::FromInt64(1) - Divide16(rule.Percentage, kOneHundred);
  const Decimal target = exact_total * factor;
  if (!exact_total.IsZero()) {
    // Each row's share of the target, target × exact / exact_total to 16 places, is its own
    // amount times the factor to 16 places: the total cancels exactly before the rounding, and
    // the factor has 16 places, so the result keeps the exponent the division gives (-16) at
    // the cost of one product and one rounding instead of a wide product and a wide division.
    for (std::size_t p : eligible)
      exact[p] = (exact[p] * factor).Round(base::decimal::kDivisionPlaces);
  }

  // Indexed like eligible, not by row position. The new amounts wait here because integer still
  // has to supply the old ones for the adjustments.
  std::vector<std::int64_t> next(eligible.size());
  Wide rounded_sum = 0;
  std::size_t carrier_k = 0;
  for (std::size_t k = 0; k < eligible.size(); ++k) {
    const std::optional<std::int64_t> whole = Whole(exact[eligible[k]]);
    if (!whole) return base::Fail(ErrInvalidAllocation);
    rounded_sum += *whole;
    next[k] = *whole;
    if (eligible[k] == carrier) carrier_k = k;
  }
  // The total is rounded from its own exact value, not summed from rounded rows. Three rows of 1
  // at 50 percent: target 1.5 gives 2, the rows give 1 + 1 + 1 = 3, so the remainder is -1.
  const std::optional<std::int64_t> after = Whole(target);
  if (!after) return base::Fail(ErrInvalidAllocation);
  const Wide remainder = *after - rounded_sum;
  const std::optional<std::int64_t> remainder64 = Narrow(remainder);
  const std::optional<std::int64_t> carried = Narrow(next[carrier_k] + remainder);
  if (!remainder64 || !carried || *carried < 0) return base::Fail(ErrInvalidAllocation);
  stage.EligibleAfterTotal = *after;
  stage.RemainderAdjustment = *remainder64;
  next[carrier_k] = *carried;

  // Each row's new amount is in range and not negative, so each difference and their sum (after
  // minus before) fit.
  stage.RowAdjustments.reserve(eligible.size());
  for (std::size_t k = 0; k < eligible.size(); ++k) {
    const std::size_t p = eligible[k];
    // The difference is between whole amounts, so rounding left by earlier stages is included and
    // the adjustments add up to the change the rows really show.
    const std::int64_t adjustment = next[k] - integer[p];
    stage.RowAdjustments.push_back(RowAdjustment{result_rows[p].ID, adjustment});
    stage.TotalAdjustment += adjustment;
    integer[p] = next[k];
    result_rows[p].Amount = next[k];
  }
  return stage;
}

}  // namespace

base::Result<std::int64_t> CalculateLineTotal(const Decimal& quantity,
                                              const Decimal& effectiveUnitPrice) {
  // The product is rounded just once; rounding the price first would turn 3 × 0.3333 into 0
  // instead of 1.
  const std::optional<std::int64_t> total = Whole(quantity * effectiveUnitPrice);
  if (!total) return base::Fail(kAmountOverflow);
  return *total;
}

base::Result<Totals> CalculateTotalsFromNet(std::int64_t netTotal) {
  // |tax| is a twentieth of |net|, so only the gross can leave the range.
  const std::int64_t tax = *Whole(Decimal::FromInt64(netTotal) * taxRate);
  // Widening one operand first makes the addition itself 128 bits wide, so Narrow sees the true
  // sum.
  const std::optional<std::int64_t> gross = Narrow(Wide{netTotal} + tax);
  if (!gross) return base::Fail(kAmountOverflow);
  return Totals{.NetTotal = netTotal, .TaxTotal = tax, .GrossTotal = *gross};
}

Totals CalculateTotalsFromGross(std::int64_t grossTotal) noexcept {
  const Decimal quotient = Divide16(Decimal::FromInt64(grossTotal), kOnePointZeroFive);
  const std::int64_t net = *Whole(quotient);
  // Tax is what remains, not a second rounding, so net plus tax always equals the gross: 1000 /
  // 1.05 = 952.38 gives net 952 and tax 48.
  return Totals{.NetTotal = net, .TaxTotal = grossTotal - net, .GrossTotal = grossTotal};
}

base::Result<std::int64_t> CalculateHeaderAdjustment(std::span<const RowAmount> rows,
                                                     std::int64_t lockedNetTotal) {
  Wide sum = 0;
  for (const RowAmount& row : rows) sum += row.Amount;
  // Just the final difference is range-checked. Without rows the adjustment is the locked total
  // itself.
  const std::optional<std::int64_t> adjustment = Narrow(lockedNetTotal - sum);
  if (!adjustment) return base::Fail(kAmountOverflow);
  return *adjustment;
}

base::Result<DiscountResult> ApplyPercentageDiscounts(
    std::span<const RowAmount> rows, std::span<const PercentageDiscountRule> rules) {
  std::vector<Decimal> exact;
  // Whole amounts as the result rows show them, kept beside exact, which carries the unrounded
  // amounts into the next stage. Both are indexed by row position.
  std::vector<std::int64_t> integer;
  exact.reserve(rows.size());
  integer.reserve(rows.size());
  for (const RowAmount& row : rows) {
    if (row.Amount < 0) return base::Fail(ErrInvalidAllocation);
    exact.push_back(Decimal::FromInt64(row.Amount));
    integer.push_back(row.Amount);
  }
  DiscountResult out;
  out.Rows = copyRows(rows);
  out.Stages.reserve(rules.size());

  const Decimal zero;
  const RowIndex index(rows);
  std::unordered_set<std::string_view> rule_ids;
  rule_ids.reserve(rules.size());
  for (const PercentageDiscountRule& rule : rules) {
    if (rule.ID.empty() || !rule_ids.insert(rule.ID).second) {
      return base::Fail(ErrInvalidAllocation);
    }
    // Both bounds are allowed. They keep the factor in ApplyStage between 0 and 1, so an amount
    // can neither grow nor turn negative by scaling.
    if (rule.Percentage < zero || rule.Percentage > kOneHundred) {
      return base::Fail(ErrInvalidAllocation);
    }
    base::Result<std::vector<std::size_t>> eligible = index.Resolve(rule.EligibleRowIDs);
    if (!eligible) return base::Fail(eligible.error());
    // largestDecimalRow relies on ascending order for ties, and the row adjustments come out in
    // row order whatever order the rule lists its ids in.
    std::sort(eligible->begin(), eligible->end());
    base::Result<DiscountStage> stage = ApplyStage(rule, *eligible, exact, integer, out.Rows);
    if (!stage) return base::Fail(stage.error());
    out.Stages.push_back(std::move(*stage));
  }
  return out;
}

namespace {

// A template so that both public overloads share one body; Ids needs size() and elements that
// convert to string_view.
template <typename Ids>
base::Result<RowAllocation> AllocateManualTotalOf(std::span<const RowAmount> rows,
                                                  const Ids& eligibleRowIDs,
                                                  std::int64_t lockedNetTotal) {
  const RowIndex index(rows);
  base::Result<std::vector<std::size_t>> eligible = index.Resolve(eligibleRowIDs);
  if (!eligible) return base::Fail(eligible.error());

  std::vector<bool> is_eligible(rows.size(), false);
  for (std::size_t p : *eligible) is_eligible[p] = true;
  Wide ineligible_total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Stands before the eligibility test so that a negative amount is refused in either kind of
    // row.
    if (rows[i].Amount < 0) return base::Fail(ErrInvalidAllocation);
    if (is_eligible[i]) continue;
    ineligible_total += rows[i].Amount;
  }
  // Keeps the target from going negative, and also makes the cast below exact: a sum no greater
  // than lockedNetTotal fits 64 bits. Rows 100, 200, 50 with the last one ineligible and 320
  // locked leave 270 to spread.
  if (lockedNetTotal < ineligible_total) return base::Fail(ErrInvalidAllocation);
  return allocateRowTotal(rows, *eligible,
                          lockedNetTotal - static_cast<std::int64_t>(ineligible_total));
}

}  // namespace

base::Result<RowAllocation> AllocateManualTotal(std::span<const RowAmount> rows,
                                                std::span<const std::string> eligibleRowIDs,
                                                std::int64_t lockedNetTotal) {
  return AllocateManualTotalOf(rows, eligibleRowIDs, lockedNetTotal);
}

base::Result<RowAllocation> AllocateManualTotal(std::span<const RowAmount> rows,
                                                const base::strings::StringList& eligibleRowIDs,
                                                std::int64_t lockedNetTotal) {
  return AllocateManualTotalOf(rows, eligibleRowIDs, lockedNetTotal);
}

base::Result<InstallmentSchedule> AllocateInstallments(std::int64_t grossTotal,
                                                       std::span<const InstallmentInput> inputs) {
  if (grossTotal < 0 || inputs.empty()) return base::Fail(ErrInvalidInstallmentSchedule);
  const Decimal zero;
  const Decimal gross = Decimal::FromInt64(grossTotal);
  std::vector<Decimal> exact;
  exact.reserve(inputs.size());
  Decimal exact_total;
  Decimal percentage_total;
  std::optional<std::size_t> last_percentage;
  bool has_fixed = false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const InstallmentInput& input = inputs[i];
    if (input.Kind == kInstallmentKindPercentage) {
      // Checked per input, because -10 and 110 percent would pass the check on the total. An
      // amount set on a percentage input is refused, not ignored.
      if (input.Percentage < zero || input.FixedGrossAmount != 0) {
        return base::Fail(ErrInvalidInstallmentSchedule);
      }
      exact.push_back(Divide16(gross * input.Percentage, kOneHundred));
      percentage_total = percentage_total + input.Percentage;
      last_percentage = i;
    } else if (input.Kind == kInstallmentKindFixedGrossAmount) {
      if (input.FixedGrossAmount < 0 || !input.Percentage.IsZero()) {
        return base::Fail(ErrInvalidInstallmentSchedule);
      }
      exact.push_back(Decimal::FromInt64(input.FixedGrossAmount));
      has_fixed = true;
    } else {
      return base::Fail(ErrInvalidInstallmentSchedule);
    }
    exact_total = exact_total + exact.back();
  }

  // Percentages alone must total exactly 100, and fixed amounts alone must equal the gross. A mix
  // is compared after rounding, since a percentage can seldom hit the rest exactly: 333 + 333.333
  // + 333.334 = 999.667 passes for 1000.
  const bool consistent = !has_fixed                    ? percentage_total == kOneHundred
                          : last_percentage.has_value() ? exact_total.Round(0) == gross
                                                        : exact_total == gross;
  if (!consistent) return base::Fail(ErrInvalidInstallmentSchedule);

  InstallmentSchedule out;
  out.Installments.reserve(inputs.size());
  Wide rounded_sum = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::optional<std::int64_t> whole = Whole(exact[i]);
    if (!whole) return base::Fail(ErrInvalidInstallmentSchedule);
    rounded_sum += *whole;
    out.Installments.push_back(InstallmentAmount{inputs[i].ID, *whole});
  }
  const Wide remainder = grossTotal - rounded_sum;
  const std::optional<std::int64_t> remainder64 = Narrow(remainder);
  if (!remainder64) return base::Fail(ErrInvalidInstallmentSchedule);
  out.RemainderAdjustment = *remainder64;
  // With fixed amounts alone the remainder is 0 by the check above, so there is no carrier and its
  // id stays empty.
  if (last_percentage) {
    InstallmentAmount& carrier = out.Installments[*last_percentage];
    const std::optional<std::int64_t> carried = Narrow(carrier.GrossAmount + remainder);
    if (!carried) return base::Fail(ErrInvalidInstallmentSchedule);
    carrier.GrossAmount = *carried;
    out.RemainderCarrierID = carrier.ID;
  }
  // Runs after the carrying, since the carrier is the one installment that can have dropped below
  // 0.
  for (const InstallmentAmount& installment : out.Installments) {
    if (installment.GrossAmount < 0) return base::Fail(ErrInvalidInstallmentSchedule);
  }
  return out;
}

}  // namespace varnestras::calculation
