// The material-impact candidates job's records: the quotable catalogue with the names of each
// item's bill-of-materials materials as the model sees it, the candidates it answers, and the
// check that every candidate is a distinct offered item with a reason and an uncertainty. Plain
// data and pure functions apart from loadMaterialItems, which reads on the pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "platform/ai/model.h"

namespace ai {

inline constexpr std::string_view kMaterialTaskType = "MATERIAL_IMPACT_CANDIDATES";
inline constexpr std::string_view kMaterialContractVersion = "material-impact-candidates-v1";
inline constexpr std::string_view kMaterialSchemaName = "material_impact_candidates";
// A description names one material or factor; far below this in practice.
inline constexpr size_t kMaterialBodyLimit = 64 * 1024;

struct materialModelItem {
  std::string ItemID;  // canonical lower-case text
  std::string Code;
  std::string Name;
  std::string Description;                // "" when the item has none
  std::vector<std::string> BomMaterials;  // distinct, in byte order
};
struct materialModelInput {
  std::string MaterialDescription;  // trimmed
  std::vector<materialModelItem> Items;
};
base::json::Value MaterialModelInputJSON(const materialModelInput& in);

struct MaterialCandidate {
  std::string ItemID;
  std::string Reason;
  std::string Uncertainty;
};
struct MaterialCandidateAnalysis {
  std::vector<MaterialCandidate> Candidates;
};
base::json::Value MaterialCandidateAnalysisJSON(const MaterialCandidateAnalysis& a);
base::Error DecodeMaterialCandidateAnalysis(const base::json::Value& v,
                                            MaterialCandidateAnalysis& out);

// Every quotable, active, undeleted item by code, with the names of its linked materials
// (whatever the materials' own state).
base::Result<std::vector<materialModelItem>> loadMaterialItems(const base::Context& ctx,
                                                               base::pg::Pool& pool);
// ErrModelOutput with the first violation: an id not offered, a repeated id, a blank reason or
// uncertainty.
base::Error validateMaterialCandidates(const MaterialCandidateAnalysis& result,
                                       const materialModelInput& input);
// One model call and its check.
base::Result<MaterialCandidateAnalysis> runMaterialModel(const base::Context& ctx,
                                                         platform::ai::ModelClient& client,
                                                         const materialModelInput& input);

}  // namespace ai
