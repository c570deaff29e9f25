#include "internal/ai/inquiry_service.h"

#include <utility>

#include "base/pg/tx.h"
#include "platform/standin/standin.h"

namespace ai {

InquiryService::InquiryService(
    base::pg::Pool pool, std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration,
    base::Clock clock, std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets,
    std::shared_ptr<platform::ai::AgentProcesses> agents)
    : pool_(std::move(pool)),
      configuration_(std::move(configuration)),
      clock_(clock ? std::move(clock) : base::timeutil::SystemClock()),
      secrets_(std::move(secrets)),
      agents_(std::move(agents)) {}

base::Error InquiryService::RecoverInterruptedJobs(const base::Context& ctx) {
  const base::pg::Param now = base::pg::Param::Timestamptz(clock_().UnixMicros());
  return base::pg::InTx(ctx, pool_, {}, [&](base::pg::Tx& tx) -> base::Error {
    auto ledger = tx.Exec(ctx,
                          "UPDATE ai_usage_ledger SET status = 'UNKNOWN', "
                          "failure_code = 'RESULT_UNCERTAIN', finished_at = $1 "
                          "WHERE status = 'PENDING'",
                          now);
    if (!ledger) return base::Wrap(ledger.error(), "mark uncertain AI usage");
    auto jobs = tx.Exec(ctx,
                        "UPDATE ai_jobs SET status = 'FAILED', error_code = 'SERVICE_RESTARTED', "
                        "finished_at = $1 WHERE status IN ('QUEUED', 'RUNNING')",
                        now);
    if (!jobs) return base::Wrap(jobs.error(), "fail interrupted AI jobs");
    return {};
  });
}

std::shared_ptr<InquiryService> NewConfiguredInquiryService(
    base::pg::Pool pool, std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration,
    base::Clock clock, std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets,
    std::shared_ptr<platform::ai::AgentProcesses> agents) {
  return std::make_shared<InquiryService>(std::move(pool), std::move(configuration),
                                          std::move(clock), std::move(secrets), std::move(agents));
}

const platform::ai::TaskContracts& TaskContracts() {
  static const platform::ai::TaskContracts* table = new platform::ai::TaskContracts();
  return *table;
}

std::vector<platform::ai::SchemaCatalogEntry> SchemaCatalog() { return {}; }

base::http::Handler NewInquiryHandler(std::shared_ptr<InquiryService>) {
  return platform::standin::NotImplementedRoutes(kInquiryRoutes);
}

base::http::Handler NewMaterialHandler(std::shared_ptr<InquiryService>) {
  return platform::standin::NotImplementedRoutes(kMaterialRoutes);
}

base::http::Handler NewDiscountHandler(std::shared_ptr<InquiryService>) {
  return platform::standin::NotImplementedRoutes(kDiscountRoutes);
}

base::http::Handler NewItemNumberingHandler(std::shared_ptr<InquiryService>) {
  return platform::standin::NotImplementedRoutes(kItemNumberingRoutes);
}

}  // namespace ai
