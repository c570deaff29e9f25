#include "platform/ai/handlers.h"

#include <iterator>
#include <utility>

#include "platform/standin/standin.h"

namespace platform::ai {

ProviderConfigurationHandler NewProviderConfigurationHandler(
    std::shared_ptr<ProviderConfigurationStore>, std::shared_ptr<SettingsUserReader>,
    std::vector<std::shared_ptr<ProviderSecretStore>>, std::shared_ptr<AgentProcesses>) {
  std::vector<std::string_view> routes(std::begin(kProviderConfigurationRoutes),
                                       std::end(kProviderConfigurationRoutes));
  routes.insert(routes.end(), std::begin(kProviderTestsRoutes), std::end(kProviderTestsRoutes));
  return {standin::NotImplementedRoutes(routes)};
}

base::http::Handler NewProviderSchemasHandler(std::shared_ptr<SettingsUserReader>, SchemaCatalog) {
  return standin::NotImplementedRoutes(kProviderSchemasRoutes);
}

base::http::Handler NewOmniRouteModelDiscoveryHandler(std::shared_ptr<SettingsUserReader>,
                                                      std::shared_ptr<base::http::Client>) {
  return standin::NotImplementedRoutes(kProviderModelsRoutes);
}

base::http::Handler NewAvailabilityHandler(std::shared_ptr<ProviderConfigurationReader>,
                                           std::map<std::string, bool>) {
  return standin::NotImplementedRoutes(kAvailabilityRoutes);
}

}  // namespace platform::ai
