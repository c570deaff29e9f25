// The money arithmetic of the pricing engine: the total of one line, tax from a net or a gross
// total, stages of percentage discounts, the spreading of a locked net total over chosen rows, the
// header adjustment and the split of a gross total into installments.
//
// Amounts are signed 64-bit whole New Taiwan dollars; everything in between is an exact decimal.
// Every function is pure and may run in any number of threads at once. No function modifies the
// lists it receives; results carrying rows are fresh copies, and on an error nothing partial is
// returned. Sums that would leave the 64-bit range are errors, never wrapped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/errors/errors.h"
#include "base/strings/string_list.h"

namespace varnestras::calculation {

using base::decimal::Decimal;

// Callers compare these by identity; the allocation functions return no other error.
inline const base::Error ErrInvalidAllocation = base::Sentinel("invalid row allocation");
inline const base::Error ErrInvalidInstallmentSchedule =
    base::Sentinel("invalid installment schedule");
// A line total, tax, gross or header adjustment outside the 64-bit range.
inline const base::Error kAmountOverflow = base::Sentinel("amount exceeds the 64-bit range");

// 5 %, coefficient 5 and exponent -2.
inline const Decimal taxRate(5, -2);

struct RowAmount {
  std::string ID;
  std::int64_t Amount = 0;
};

struct PercentageDiscountRule {
  std::string ID;
  Decimal Percentage;  // percent, 0 to 100
  base::strings::StringList EligibleRowIDs;
};

struct RowAdjustment {
  std::string RowID;
  std::int64_t Amount = 0;  // new amount minus old amount of the row
};

struct DiscountStage {
  std::string RuleID;
  std::int64_t EligibleBeforeTotal = 0;
  std::int64_t EligibleAfterTotal = 0;
  std::int64_t TotalAdjustment = 0;
  std::vector<RowAdjustment> RowAdjustments;
  std::string RemainderCarrierID;
  std::int64_t RemainderAdjustment = 0;
};

struct DiscountResult {
  std::vector<RowAmount> Rows;
  std::vector<DiscountStage> Stages;  // one per rule, in rule order
};

struct RowAllocation {
  std::vector<RowAmount> Rows;
  std::string RemainderCarrierID;
  std::int64_t RemainderAdjustment = 0;
};

// "PERCENTAGE" or "FIXED_GROSS_AMOUNT"; other texts are refused by AllocateInstallments.
using InstallmentKind = std::string;
inline constexpr std::string_view kInstallmentKindPercentage = "PERCENTAGE";
inline constexpr std::string_view kInstallmentKindFixedGrossAmount = "FIXED_GROSS_AMOUNT";

struct InstallmentInput {
  std::string ID;
  InstallmentKind Kind;
  Decimal Percentage;
  std::int64_t FixedGrossAmount = 0;
};

struct InstallmentAmount {
  std::string ID;
  std::int64_t GrossAmount = 0;
};

struct InstallmentSchedule {
  std::vector<InstallmentAmount> Installments;  // one per input, same order
  std::string RemainderCarrierID;
  std::int64_t RemainderAdjustment = 0;
};

struct Totals {
  std::int64_t NetTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t GrossTotal = 0;
};

// The whole value of quantity × price, multiplied exactly and rounded once half away from zero.
// Any signs. kAmountOverflow when the total leaves the 64-bit range.
base::Result<std::int64_t> CalculateLineTotal(const Decimal& quantity,
                                              const Decimal& effectiveUnitPrice);

// tax = the whole value of net × 5 %, gross = net + tax (sign-symmetric: -10 gives -1 and -11).
// kAmountOverflow when the gross total leaves the 64-bit range.
base::Result<Totals> CalculateTotalsFromNet(std::int64_t netTotal);

// net = the whole value of (gross divided to 16 places by 1.05), tax = gross - net. Never fails:
// the net is nearer to zero than the gross.
Totals CalculateTotalsFromGross(std::int64_t grossTotal) noexcept;

// lockedNetTotal minus the sum of all row amounts; may be negative. kAmountOverflow when the
// sum or the difference leaves the 64-bit range.
base::Result<std::int64_t> CalculateHeaderAdjustment(std::span<const RowAmount> rows,
                                                     std::int64_t lockedNetTotal);

// Applies each rule as one stage, in rule order, each on the exact (unrounded) amounts left by
// the stages before; each stage's rounding remainder goes to the row with the greatest exact
// amount before the stage. ErrInvalidAllocation for negative rows, bad rule ids or percentages,
// bad eligible ids, a carrier driven below 0, or totals beyond the 64-bit range.
base::Result<DiscountResult> ApplyPercentageDiscounts(
    std::span<const RowAmount> rows, std::span<const PercentageDiscountRule> rules);

// Spreads lockedNetTotal minus the ineligible rows' sum over the eligible rows in proportion to
// their amounts; the remainder goes to the largest eligible row. ErrInvalidAllocation for bad
// ids, negative rows, no eligible row, a locked total below the ineligible sum, eligible rows
// summing to 0, a carrier driven below 0, or sums beyond the 64-bit range.
base::Result<RowAllocation> AllocateManualTotal(std::span<const RowAmount> rows,
                                                std::span<const std::string> eligibleRowIDs,
                                                std::int64_t lockedNetTotal);
base::Result<RowAllocation> AllocateManualTotal(std::span<const RowAmount> rows,
                                                const base::strings::StringList& eligibleRowIDs,
                                                std::int64_t lockedNetTotal);

// Splits grossTotal into installments of percentages and fixed gross amounts; the rounding
// remainder goes to the last percentage input. ErrInvalidInstallmentSchedule for an inconsistent
// schedule.
base::Result<InstallmentSchedule> AllocateInstallments(std::int64_t grossTotal,
                                                       std::span<const InstallmentInput> inputs);

}  // namespace varnestras::calculation
