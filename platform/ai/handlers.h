// The HTTP handlers of the AI provider resources: the configuration with its structured-text
// test and API key, the output schema catalogue and the local routing gateway's model list
// (availability is in runtime.h).
// The handlers hold only immutable state and are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/http/response.h"
#include "platform/ai/agent_processes.h"
#include "platform/ai/provider.h"
#include "platform/ai/runtime.h"
#include "platform/ai/secret_store.h"
#include "platform/ai/settings_access.h"

namespace platform::ai {

// The patterns of the handlers below, from the route tables beside them.
extern const std::span<const std::string_view> kProviderConfigurationRoutes;
extern const std::span<const std::string_view> kProviderSchemasRoutes;
extern const std::span<const std::string_view> kProviderTestsRoutes;
extern const std::span<const std::string_view> kProviderModelsRoutes;

inline constexpr size_t kProviderSettingsMaxBodyBytes = 4096;

// Serves GET and PUT of the configuration and POST of the provider tests; one instance takes
// all three routes.
struct ProviderConfigurationHandler {
  base::http::Handler serve;
};

// secrets: only the first is used; none, or an absent one, means the unavailable store.
// transport is for tests (the trusted CAs of the test call).
ProviderConfigurationHandler NewProviderConfigurationHandler(
    std::shared_ptr<ProviderConfigurationRepository> repository,
    std::shared_ptr<ProviderSettingsUserReader> users,
    std::vector<std::shared_ptr<ProviderSecretStore>> secrets,
    std::shared_ptr<AgentProcesses> agents, base::http::ClientOptions transport = {});

// catalog: the product's schema catalogue, handed out as deep copies.
base::http::Handler NewProviderSchemasHandler(
    std::shared_ptr<ProviderSettingsUserReader> users,
    std::function<std::vector<SchemaCatalogEntry>()> catalog);

// The client of the gateway's catalogue: transport with the discovery time-out, no redirects, a
// cap just above the largest catalogue, and only a 200's body read.
std::shared_ptr<const base::http::Client> NewOmniRouteCatalogClient(
    base::http::ClientOptions transport = {});

// GET /api/v1/ai-provider-models: authorisation first, then 405 for another method, then the
// gateway's concrete models or the catalogue's failure. client: NewOmniRouteCatalogClient's.
base::http::Handler NewOmniRouteModelDiscoveryHandler(
    std::shared_ptr<ProviderSettingsUserReader> users,
    std::shared_ptr<const base::http::Client> client,
    std::string baseURL = std::string(kOmniRouteEndpoint));

}  // namespace platform::ai
