// Contract pricing of a case: the pricing basis frozen from a won quote version, the cumulative
// price of a billed quantity, the contract segments (the original one and adopted supplements)
// and the automatic pricing of estimates against them.
//
// Pure functions over values in memory, safe from any thread. Functions that take the case by
// reference change it only as their comments say; the case store decides whether it is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace executionbilling::ledger {

inline constexpr std::string_view kPricingVersion = "execution-gross-proportional-v1";
// How a time that was never set is written, as clients of the case have always read it.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// One priced line of a basis, or a segment line to be priced (net basis 0 then).
struct PricingLine {
  std::string id;
  std::string quantity;
  int64_t net_basis = 0;
  int64_t gross_budget = 0;
};

struct CumulativeQuantityPrice {
  PricingLine line;
  std::string previous;
  std::string current;
  int64_t previous_amount = 0;
  int64_t cumulative_amount = 0;
  int64_t amount = 0;
};

// The pricing basis of a quote document (its bytes as given) for the quote version: the gross
// total spread over the priced lines in proportion to their final totals. Every failure is
// ErrAutomaticPricingUnavailable.
base::Result<base::json::Value> BuildPricingBasis(std::string_view document,
                                                  const base::uuid::Uuid& source_version_id);

// The line's budget × min(x, quantity) / quantity for x = previous and x = previous + current,
// each rounded once half away from zero, and their difference. Every failure is
// ErrAutomaticPricingUnavailable.
base::Result<CumulativeQuantityPrice> PriceCumulativeQuantity(const PricingLine& line,
                                                              std::string_view previous,
                                                              std::string_view current);

// The case lines of a quote document: one per LINE node, depth first in document order, with the
// node's id, the item's name, unit, quantity and final total. ErrInvalid for a node of the wrong
// shape.
base::Error ImportLines(const base::json::Value& document, base::json::Value& lines);

// The bytes of the case's stored source document that its basis is built over.
std::string SourceDocumentBytes(const base::json::Value& document);

// Adds the ORIGINAL segment to a quote-based case that has none; nothing otherwise. The basis
// error is returned as it is, and ErrInvalid when a priced line has no case line.
base::Error EnsureSegments(base::json::Value& c);

// The preview of adopting the won version's document (its bytes) as a SUPPLEMENT segment for a
// SegmentInput. May add the ORIGINAL segment to c first.
base::Result<base::json::Value> SegmentPreview(base::json::Value& c, std::string_view document,
                                               const base::json::Value& input);

// Appends the previewed segment and grows or adds the case lines it names. ErrInvalid for a
// preview with blocking reasons or a quantity that would leave the quantity rule; then c is
// unchanged.
base::Error AdoptSegment(base::json::Value& c, base::Time now, const base::json::Value& preview,
                         const base::uuid::Uuid& actor);

// ADD_CONTRACT_SEGMENT once the store has read the won version's document (its bytes): the
// capabilities, the strict payload, the preview again on this case, its hash against the
// payload's, the adoption, the revision step and the event. A failure leaves c as it was.
base::Error AddContractSegment(base::json::Value& c, base::Time now, const base::uuid::Uuid& actor,
                               const base::json::Value& payload, std::string_view document);

// Whether a field record made against that revision of the line still counts.
bool AcceptsItemRevision(const base::json::Value& c, std::string_view line_id,
                         std::optional<int64_t> revision);

// The automatic pricing of allocations for the stage (may be empty). May add the ORIGINAL
// segment to c first. ErrAutomaticPricingUnavailable without segments or beside an estimate
// that was kept without pricing; ErrInvalid for a refused allocation.
base::Result<base::json::Value> Pricing(base::json::Value& c, std::string_view stage_id,
                                        std::span<const base::json::Value> allocations);

class BillingIndex;
// The same with the index of the case already built (after the ORIGINAL segment was ensured).
base::Result<base::json::Value> Pricing(base::json::Value& c, std::string_view stage_id,
                                        std::span<const base::json::Value> allocations,
                                        const BillingIndex& index);

// The estimate's pricing again for the accepted allocations; nothing when it has none.
base::Result<std::optional<base::json::Value>> ReviewPricing(
    const base::json::Value& c, const base::json::Value& estimate,
    std::span<const base::json::Value> accepted);

// What the estimates of a case already hold, computed once per command so that checking many
// allocations stays linear in the size of the case. Valid while the case is not changed.
class BillingIndex {
 public:
  explicit BillingIndex(const base::json::Value& c);

  // The first report with the id, nullptr when there is none.
  const base::json::Value* Report(std::string_view id) const;
  // The source key of a report of the case.
  const std::string& Key(const base::json::Value& report) const;
  // Whether another report of the same source key has a higher revision.
  bool Superseded(const base::json::Value& report) const;
  // The quantity of the source record that estimates not RETURNED hold: allocated minus
  // released back by an approving review.
  base::decimal::Decimal Claimed(const std::string& key) const;
  // Over the segment line: the quantity approved estimates billed, and the quantity other
  // estimates hold beyond that.
  base::decimal::Decimal Approved(std::string_view segment, std::string_view line) const;
  base::decimal::Decimal ReservedElsewhere(std::string_view segment, std::string_view line) const;
  // ErrInvalid when a stored quantity of the estimates did not read as a decimal.
  const base::Error& error() const { return error_; }

 private:
  struct Use {
    base::decimal::Decimal approved;
    base::decimal::Decimal reserved;
  };
  const base::json::Value* reports_ = nullptr;
  std::unordered_map<std::string_view, size_t> by_id_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, int64_t> newest_;
  std::unordered_map<std::string, base::decimal::Decimal> claimed_;
  std::unordered_map<std::string, Use> segment_use_;
  base::Error error_;
};

}  // namespace executionbilling::ledger
