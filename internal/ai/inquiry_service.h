// The product's AI jobs: the service that runs every AI job (inquiry decomposition, material
// impact candidates, discount suggestions, item numbering proposals), its task contracts and
// output schemas, and the job handlers. Only the start-up recovery of work that an earlier
// process left unfinished is built; job calls answer kNotImplemented and the handlers 501.
//
// An InquiryService is safe for concurrent use: it holds the pool, the clock and readers that are.
#pragma once

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "platform/ai/provider.h"

namespace ai {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

class InquiryService {
 public:
  InquiryService(base::pg::Pool pool,
                 std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration,
                 base::Clock clock,
                 std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets);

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
};

std::shared_ptr<InquiryService> NewConfiguredInquiryService(
    base::pg::Pool pool, std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration,
    base::Clock clock, std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets);

// The task contracts, filled at program start; handed unchanged to the model-client factory.
const platform::ai::TaskContractTable& TaskContracts();
// The built-in output schemas, for the provider schemas handler.
const platform::ai::SchemaCatalog& SchemaCatalog();

base::http::Handler NewInquiryHandler(std::shared_ptr<InquiryService> service);
base::http::Handler NewMaterialHandler(std::shared_ptr<InquiryService> service);
base::http::Handler NewDiscountHandler(std::shared_ptr<InquiryService> service);
base::http::Handler NewItemNumberingHandler(std::shared_ptr<InquiryService> service);

}  // namespace ai
