// The product's AI jobs: the service that runs every AI job (inquiry decomposition, material
// impact candidates, discount suggestions, item numbering proposals), its task contracts and
// output schemas, and the job handlers. Only the start-up recovery of work that an earlier
// process left unfinished is built; job calls answer the stand-in sentinel and the handlers 501.
// The service and the handlers are safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "platform/ai/provider.h"
#include "platform/ai/secret_store.h"
#include "platform/ai/settings_access.h"

namespace ai {

inline constexpr std::string_view kInquiryRoutes[] = {
    "POST /api/v1/inquiry-todos/{inquiryId}/ai-analysis",
    "GET /api/v1/inquiry-todos/{inquiryId}/ai-analysis",
    "GET /api/v1/ai-jobs/{jobId}",
};
inline constexpr std::string_view kMaterialRoutes[] = {"POST /api/v1/material-impact-ai-jobs"};
inline constexpr std::string_view kDiscountRoutes[] = {"POST /api/v1/discount-ai-jobs"};
inline constexpr std::string_view kItemNumberingRoutes[] = {
    "POST /api/v1/quote-drafts/{draftId}/item-numbering-ai-jobs"};

class InquiryService {
 public:
  // agents receives the agent processes that the jobs' model calls start.
  InquiryService(base::pg::Pool pool,
                 std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration,
                 base::Clock clock,
                 std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets,
                 std::shared_ptr<platform::ai::AgentProcesses> agents);

  // In one transaction: usage-ledger rows still PENDING become UNKNOWN with failure code
  // RESULT_UNCERTAIN, and QUEUED or RUNNING jobs become FAILED with error code SERVICE_RESTARTED,
  // both finished now. A model call cut off by a stop may or may not have been billed, and no
  // worker of this process will ever finish those jobs.
  base::Error RecoverInterruptedJobs(const base::Context& ctx);

 private:
  base::pg::Pool pool_;
  std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration_;
  base::Clock clock_;
  std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets_;
  std::shared_ptr<platform::ai::AgentProcesses> agents_;
};

std::shared_ptr<InquiryService> NewConfiguredInquiryService(
    base::pg::Pool pool, std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration,
    base::Clock clock, std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets,
    std::shared_ptr<platform::ai::AgentProcesses> agents);

// The task contracts, filled at program start; handed unchanged to the model-client factory.
const platform::ai::TaskContracts& TaskContracts();
// The built-in output schemas, for the provider schemas handler (fresh copies).
std::vector<platform::ai::SchemaCatalogEntry> SchemaCatalog();

base::http::Handler NewInquiryHandler(std::shared_ptr<InquiryService> service);
base::http::Handler NewMaterialHandler(std::shared_ptr<InquiryService> service);
base::http::Handler NewDiscountHandler(std::shared_ptr<InquiryService> service);
base::http::Handler NewItemNumberingHandler(std::shared_ptr<InquiryService> service);

}  // namespace ai
