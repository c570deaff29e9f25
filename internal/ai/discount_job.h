// The discount suggestion job's records: the priced lines and notes a user sends, what the model
// is given (with the customer's level and newest discount rule), the suggestions it answers, the
// checks of both sides, and the stored result with the fixed texts on how the pricing engine
// applies a percentage discount. Plain data and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/uuid/uuid.h"
#include "platform/ai/model.h"

namespace ai {

inline constexpr std::string_view kDiscountTaskType = "DISCOUNT_SUGGESTIONS";
inline constexpr std::string_view kDiscountContractVersion = "discount-suggestions-v1";
inline constexpr std::string_view kDiscountSchemaName = "discount_suggestions";
// The lines of one quote with its notes; far below this in practice.
inline constexpr size_t kDiscountBodyLimit = 1024 * 1024;

struct discountLine {
  std::string RowID;
  std::string Name;
  std::string ItemKind;
  std::int64_t NetAmount = 0;
};

struct DiscountSuggestionInput {
  base::uuid::Uuid Actor;
  std::optional<base::uuid::Uuid> Customer;
  std::string VarnestraContext;
  std::string ExternalNote;
  std::string InternalNote;
  std::vector<discountLine> Lines;
};

struct discountModelInput {
  std::string CustomerName;
  std::string CustomerNote;
  std::string LevelName;
  std::int64_t RuleVersionNo = 0;
  std::string RuleText;
  std::string VarnestraContext;
  std::string ExternalNote;
  std::string InternalNote;
  std::int64_t TotalNetAmount = 0;
  std::vector<discountLine> Lines;
};
base::json::Value DiscountModelInputJSON(const discountModelInput& in);

struct discountModelSuggestion {
  std::string ProposalID;
  std::string Name;
  std::string Percentage;
  std::vector<std::string> EligibleRowIDs;
  std::string Condition;
  std::string Included;
  std::string Excluded;
  std::string Uncertainty;
};

struct DiscountSuggestion {
  discountModelSuggestion Model;
  std::string Calculation;
  std::string Order;
  std::string Allocation;
  std::string Rounding;
};
struct DiscountSuggestionAnalysis {
  std::int64_t RuleVersionNo = 0;
  std::string LevelName;
  std::string RuleText;
  std::vector<DiscountSuggestion> Suggestions;
};
base::json::Value DiscountSuggestionAnalysisJSON(const DiscountSuggestionAnalysis& a);
base::Error DecodeDiscountSuggestionAnalysis(const base::json::Value& v,
                                             DiscountSuggestionAnalysis& out);

// Blank row ids or names, a negative amount, a repeated row id or an unknown item kind fail.
bool validDiscountInputLines(const std::vector<discountLine>& lines);
// The lines' total, or nothing when it does not fit in 64 bits.
std::optional<std::int64_t> discountTotalNetAmount(const std::vector<discountLine>& lines);
// ErrModelOutput: ": invalid discount suggestion" or ": invalid discount row".
base::Error validateDiscountSuggestions(const std::vector<discountModelSuggestion>& suggestions,
                                        const discountModelInput& input);
// The model's suggestions with the fixed texts added.
DiscountSuggestionAnalysis discountAnalysis(const discountModelInput& input,
                                            std::vector<discountModelSuggestion> suggestions);
// One model call and its check.
base::Result<DiscountSuggestionAnalysis> runDiscountModel(const base::Context& ctx,
                                                          platform::ai::ModelClient& client,
                                                          const discountModelInput& input);

}  // namespace ai
