// The HTTP handlers of the AI provider resources: configuration and its tests, output schemas,
// model discovery of the local routing gateway, and availability. Stand-ins for now: they answer
// 401 without an acting user, 405 for another method and 501 NOT_IMPLEMENTED otherwise.
//
// The handlers are safe for concurrent use, and implementations of SettingsUserReader must be.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/http/response.h"
#include "base/uuid/uuid.h"
#include "platform/ai/provider.h"

namespace base::http {
class Client;
}

namespace platform::ai {

// What the handlers need to know of the acting user to allow changes.
struct SettingsUser {
  bool is_system_administrator = false;
  bool can_manage_company_settings = false;
  std::string company_access_stage;  // "LOCAL", "COMPANY_PENDING" or "ACTIVE"
};

class SettingsUserReader {
 public:
  virtual ~SettingsUserReader() = default;
  virtual base::Result<SettingsUser> CurrentSettingsUser(const base::Context& ctx,
                                                         const base::uuid::Uuid& user_id) = 0;
};

// Serves GET and PUT of the configuration and POST of the provider tests; one instance takes
// both route fields.
struct ProviderConfigurationHandler {
  base::http::Handler serve;
};

ProviderConfigurationHandler NewProviderConfigurationHandler(
    std::shared_ptr<ProviderConfigurationStore> repository,
    std::shared_ptr<SettingsUserReader> users,
    std::vector<std::shared_ptr<ProviderSecretStore>> secrets);

base::http::Handler NewProviderSchemasHandler(std::shared_ptr<SettingsUserReader> users,
                                              SchemaCatalog catalog);

// client: its own client with a 5-second time-out that never follows redirects.
base::http::Handler NewOmniRouteModelDiscoveryHandler(std::shared_ptr<SettingsUserReader> users,
                                                      std::shared_ptr<base::http::Client> client);

// flags: runtime flags reported as they are, such as "lineAnswerRetrievalAvailable".
base::http::Handler NewAvailabilityHandler(
    std::shared_ptr<ProviderConfigurationReader> configuration, std::map<std::string, bool> flags);

}  // namespace platform::ai
