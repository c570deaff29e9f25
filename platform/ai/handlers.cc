#include "platform/ai/handlers.h"

#include <utility>

#include "platform/auth/stand_in.h"

namespace platform::ai {

ProviderConfigurationHandler NewProviderConfigurationHandler(
    std::shared_ptr<ProviderConfigurationStore>, std::shared_ptr<SettingsUserReader>,
    std::vector<std::shared_ptr<ProviderSecretStore>>) {
  return {auth::NotImplementedRoutes({"GET /api/v1/ai-provider-configuration",
                                      "PUT /api/v1/ai-provider-configuration",
                                      "POST /api/v1/ai-provider-tests"})};
}

base::http::Handler NewProviderSchemasHandler(std::shared_ptr<SettingsUserReader>, SchemaCatalog) {
  return auth::NotImplementedRoutes({"GET /api/v1/ai-provider-schemas"});
}

base::http::Handler NewOmniRouteModelDiscoveryHandler(std::shared_ptr<SettingsUserReader>,
                                                      std::shared_ptr<base::http::Client>) {
  return auth::NotImplementedRoutes({"GET /api/v1/ai-provider-models"});
}

base::http::Handler NewAvailabilityHandler(std::shared_ptr<ProviderConfigurationReader>,
                                           std::map<std::string, bool>) {
  return auth::NotImplementedRoutes({"GET /api/v1/ai-availability"});
}

}  // namespace platform::ai
