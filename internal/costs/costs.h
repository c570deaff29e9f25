// Costing: bills of materials (links from quoted parent items to the shipment items they are made
// of) with material reference costs, and cost impact analyses that follow those links from a
// material whose cost changed, or record a user's decision on an AI job's candidates. Analyses
// are written once, with their results, and never change; they may be deleted as a whole.
//
// Store owns the SQL of both; Handler and AnalysisHandler serve the routes below. The handlers
// answer errors as {"error":{"code":…}} and send decimals as JSON strings both ways.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/decimal/decimal.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/idempotency/idempotency.h"

namespace costs {

// The patterns of the BOM and analysis handlers, from the route tables beside them.
extern const std::span<const std::string_view> kRoutes;
extern const std::span<const std::string_view> kAnalysisRoutes;

inline const base::Error ErrNotFound = base::Sentinel("cost resource not found");
inline const base::Error ErrConflict = base::Sentinel("cost resource conflict");
inline const base::Error ErrInvalidPurpose = base::Sentinel("invalid item purpose");
inline const base::Error ErrCostShareExceeded =
    base::Sentinel("BOM cost share exceeds 100 percent");
inline const base::Error& ErrIdempotencyReused = idempotency::kKeyReused;
// A second analysis of an AI job that already has one.
inline const base::Error ErrAnalysisConflict = base::Sentinel("cost analysis conflict");

// One row of the BOM item list. The reference-cost texts are empty without a reference cost.
struct Item {
  base::uuid::Uuid id{};
  std::string code{};
  std::string name{};
  std::string item_kind{};  // empty when the item has none
  bool can_quote = false;
  bool can_use_as_bom_material = false;  // SHIPMENT items with the flag only
  std::string reference_cost_unit{};
  std::string reference_cost{};  // four decimals
  std::string reference_cost_note{};
  std::optional<base::Time> cost_updated_at{};
};

struct Link {
  base::uuid::Uuid id{};
  base::uuid::Uuid parent_item_id{};
  base::uuid::Uuid material_item_id{};
  std::string material_code{};
  std::string material_name{};
  std::string mode{};
  std::string quantity{};    // six decimals, empty when null
  std::string unit{};        // empty when null
  std::string cost_share{};  // eight decimals, empty when null
  std::string note{};        // empty when null
  base::Time updated_at{};
};

// A validated link body: quantity only for QUANTITY, cost_share only for COST_SHARE, unit empty
// unless QUANTITY; texts trimmed.
struct LinkInput {
  base::uuid::Uuid parent_item_id{};
  base::uuid::Uuid material_item_id{};
  std::string mode{};
  std::optional<base::decimal::Decimal> quantity{};
  std::string unit{};
  std::optional<base::decimal::Decimal> cost_share{};
  std::string note{};
};

struct ReferenceCostInput {
  std::string unit{};
  base::decimal::Decimal reference_cost{};
  std::string note{};
};

// The change of a material's cost, as both kinds of analysis record it. change_percentage is
// present only for PERCENTAGE, old_value and new_value only for OLD_NEW_VALUE.
struct ChangeInput {
  std::string change_input_type{};                            // "PERCENTAGE" or "OLD_NEW_VALUE"
  std::optional<base::decimal::Decimal> change_percentage{};  // a fraction: 0.1 is a rise of 10 %
  std::optional<base::decimal::Decimal> old_value{};
  std::optional<base::decimal::Decimal> new_value{};
  std::string input_unit{};  // trimmed; never empty for OLD_NEW_VALUE
  base::timeutil::CivilDate discovered_on{};
};

struct AnalysisInput : ChangeInput {
  base::uuid::Uuid material_item_id{};
};

// A candidate of an AI job as the user confirms it; item_code and item_name are filled in by the
// store.
struct AICandidateInput {
  base::uuid::Uuid item_id{};
  std::string item_code{};
  std::string item_name{};
  std::string reason{};
  std::string uncertainty{};
  bool selected = false;
};

struct FreeTextAnalysisInput : ChangeInput {
  base::uuid::Uuid ai_job_id{};
  std::string description{};
  std::vector<AICandidateInput> candidates{};
};

// Absent amounts, percentages and notes are empty strings.
struct AnalysisResult {
  base::uuid::Uuid id{};
  base::uuid::Uuid affected_item_id{};
  std::string affected_item_code{};
  std::string affected_item_name{};
  std::string result_type{};  // "RELATED_ONLY", "POSSIBLE_AMOUNT" or "POSSIBLE_PERCENTAGE"
  std::string possible_impact_amount{};
  std::string possible_impact_percentage{};
  std::string unit_note{};
  bool price_needs_review = false;
};

struct Analysis {
  base::uuid::Uuid id{};
  std::string source_type{};                           // "FORMAL_MATERIAL" or "FREE_TEXT"
  std::optional<base::uuid::Uuid> material_item_id{};  // formal only
  std::string material_code{};
  std::string material_name{};
  std::string material_description{};  // free text only
  std::string change_input_type{};
  std::string change_percentage{};  // stored texts, empty when null
  std::string old_value{};
  std::string new_value{};
  std::string input_unit{};
  base::timeutil::CivilDate discovered_on{};
  base::Time created_at{};
  std::vector<AnalysisResult> results{};
  std::vector<AICandidateInput> ai_candidates{};  // free text only
};

struct AnalysisPreview {
  std::string material_code{};
  std::string material_name{};
  std::vector<AnalysisResult> results{};
};

// BOM links, reference costs and analyses in the database. Safe for concurrent use: every call
// works through the pool in its own transaction. Errors are the sentinels above or database
// failures.
class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock);

  // Active, undeleted items that may be quoted or are usable BOM materials, by code.
  base::Result<std::vector<Item>> ListItems(const base::Context& ctx);
  // The links of parent, by material code; empty for an unknown parent.
  base::Result<std::vector<Link>> ListLinks(const base::Context& ctx,
                                            const base::uuid::Uuid& parent_item_id);
  base::Result<base::uuid::Uuid> CreateLink(const base::Context& ctx, const base::uuid::Uuid& actor,
                                            const LinkInput& input, base::Time now);
  // The parent and material of a link never change: input must name the stored ones.
  base::Error UpdateLink(const base::Context& ctx, const base::uuid::Uuid& actor,
                         const base::uuid::Uuid& link_id, const LinkInput& input, base::Time now);
  base::Error DeleteLink(const base::Context& ctx, const base::uuid::Uuid& link_id);
  // Writes nothing when unit, cost (at four places) and note equal the stored ones; a change
  // of an existing reference cost records one event.
  base::Error UpsertReferenceCost(const base::Context& ctx, const base::uuid::Uuid& actor,
                                  const base::uuid::Uuid& material_item_id,
                                  const ReferenceCostInput& input, base::Time now);

  // The creating operations are idempotent per actor and key: request_bytes is the canonical
  // request, and a repetition answers the earlier analysis id (even after it was deleted).
  base::Result<base::uuid::Uuid> CreateAnalysis(const base::Context& ctx,
                                                const base::uuid::Uuid& actor, std::string_view key,
                                                const AnalysisInput& input,
                                                std::string_view request_bytes, base::Time now);
  base::Result<base::uuid::Uuid> CreateFreeTextAnalysis(
      const base::Context& ctx, const base::uuid::Uuid& actor, std::string_view key,
      const FreeTextAnalysisInput& input, std::string_view request_bytes, base::Time now);
  // The formal results with exact, unrounded values; nothing is stored.
  base::Result<AnalysisPreview> PreviewAnalysis(const base::Context& ctx,
                                                const AnalysisInput& input);
  // The newest 100 analyses, newest first.
  base::Result<std::vector<Analysis>> ListAnalyses(const base::Context& ctx);
  base::Error DeleteAnalysis(const base::Context& ctx, const base::uuid::Uuid& analysis_id);

  // The clock the handlers take the current time from.
  const base::Clock& clock() const { return clock_; }

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// kRoutes.
base::http::Handler NewHandler(std::shared_ptr<Store> store);
// kAnalysisRoutes.
base::http::Handler NewAnalysisHandler(std::shared_ptr<Store> store);

}  // namespace costs
