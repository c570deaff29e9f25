// The configured model runtime turns the one provider configuration into a working model client
// when a task needs one: a snapshot of the configuration and key as they are at that moment,
// wrapping the configured adapter with the task contracts and recording every call in the usage
// ledger. The availability route tells any signed-in user what the stored state offers.
// The runtime, its snapshots and the availability handler are safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "platform/ai/agent_processes.h"
#include "platform/ai/model.h"
#include "platform/ai/provider.h"
#include "platform/ai/secret_store.h"
#include "platform/ai/usage_ledger.h"

namespace platform::ai {

// The pattern of NewAvailabilityHandler, from the route table beside it.
extern const std::span<const std::string_view> kAvailabilityRoutes;

bool StructuredTextAvailable(const ProviderConfiguration& c);
bool StructuredImageAvailable(const ProviderConfiguration& c);

// Builds the adapter of a configuration with its API key.
using ProviderAdapterFactory = std::function<base::Result<std::shared_ptr<ProviderAdapter>>(
    const ProviderConfiguration& configuration, const std::string& apiKey)>;

// The standard factory: the local agent's adapter for AGY_CLI (its processes and sessions in
// agents), the routing gateway's for OMNIROUTE, else the OpenAI-compatible one. transport is for
// tests (trusted CAs, the gateway's address mapped to a fake).
ProviderAdapterFactory StandardProviderAdapterFactory(
    std::shared_ptr<AgentProcesses> agents = nullptr, base::http::ClientOptions transport = {});

// An adapter with the task contracts: the schema's contract version and token limit.
class ConfiguredCompletionModel : public ImageCompletionModel {
 public:
  ConfiguredCompletionModel(std::shared_ptr<ProviderAdapter> adapter, TaskContracts contracts)
      : adapter_(std::move(adapter)), contracts_(std::move(contracts)) {}
  std::pair<Completion, base::Error> CompleteJSON(const base::Context& ctx,
                                                  const std::string& schemaName,
                                                  const base::json::Value& schema,
                                                  const std::string& systemPrompt,
                                                  const base::json::Value& input,
                                                  const Target& target) override;
  // Image completions keep the adapter's own budget.
  std::pair<Completion, base::Error> CompleteJSONWithImage(
      const base::Context& ctx, const std::string& schemaName, const base::json::Value& schema,
      const std::string& systemPrompt, const base::json::Value& input, const ModelImage& image,
      const Target& target) override;

 private:
  std::shared_ptr<ProviderAdapter> adapter_;
  TaskContracts contracts_;
};

class ConfiguredModelRuntime {
 public:
  ConfiguredModelRuntime(std::shared_ptr<ProviderConfigurationReader> reader,
                         std::shared_ptr<ProviderSecretReader> secrets,
                         std::shared_ptr<UsageLedger> ledger, base::Clock clock,
                         TaskContracts contracts, ProviderAdapterFactory factory);

  // A client over the configuration as it is now: ErrAINotConfigured unless structured text is
  // available, ErrProviderSecretUnavailable when the key cannot be read, the factory's error, a
  // read error unchanged. A client with the image operation (ImageModelClient) when the image
  // test is recorded.
  base::Result<std::shared_ptr<ModelClient>> Snapshot(const base::Context& ctx) const;

 private:
  std::shared_ptr<ProviderConfigurationReader> reader_;
  std::shared_ptr<ProviderSecretReader> secrets_;
  std::shared_ptr<UsageLedger> ledger_;
  base::Clock clock_;
  TaskContracts contracts_;
  ProviderAdapterFactory factory_;
};

// The PostgreSQL ledger on pool and the standard factory; only the first of secrets is used,
// and none (or an absent one) means the unavailable store. agents receives the agent processes
// the local agent adapter will start.
std::shared_ptr<ConfiguredModelRuntime> NewConfiguredRuntime(
    base::pg::Pool pool, std::shared_ptr<ProviderConfigurationReader> reader, base::Clock clock,
    TaskContracts contracts, std::vector<std::shared_ptr<ProviderSecretReader>> secrets = {},
    std::shared_ptr<AgentProcesses> agents = nullptr);

// NewConfiguredRuntime's first snapshot.
base::Result<std::shared_ptr<ModelClient>> NewConfiguredModelClient(
    const base::Context& ctx, base::pg::Pool pool,
    std::shared_ptr<ProviderConfigurationReader> reader, base::Clock clock, TaskContracts contracts,
    std::vector<std::shared_ptr<ProviderSecretReader>> secrets = {},
    std::shared_ptr<AgentProcesses> agents = nullptr);

// GET /api/v1/ai-availability: 405 for another method before anything else, 401 without an
// acting user, 500 when the configuration cannot be read, else structuredText, structuredImage
// and then every host flag under its own name (a flag replaces a computed key of its name).
base::http::Handler NewAvailabilityHandler(std::shared_ptr<ProviderConfigurationReader> reader,
                                           std::map<std::string, bool> flags);

}  // namespace platform::ai
