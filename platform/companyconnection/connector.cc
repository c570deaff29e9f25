#include "platform/companyconnection/connector.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/standin/standin.h"

namespace platform::companyconnection {

struct Connector::State {
  std::shared_ptr<BindingLoader> bindings;
  std::string cloudflared_path;
  std::function<void(const base::Context&)> on_cloud_active;
  std::shared_ptr<PublicOriginRouter> router;
  std::shared_ptr<ConnectorSecretStore> secrets;
};

Connector::~Connector() = default;

void Connector::Restore(const base::Context&) {}

base::Error Connector::Shutdown(const base::Context&) { return {}; }

ConnectorStatus Connector::Status() const {
  return ConnectorStatus{.mode = "LOCAL", .connector_state = "NOT_CONFIGURED"};
}

base::Result<std::shared_ptr<Connector>> NewConnectorWithPublicOriginRouter(
    const base::Context&, std::shared_ptr<BindingLoader> bindings,
    std::string_view activation_endpoint, std::string cloudflared_path,
    std::function<void(const base::Context&)> on_cloud_active,
    std::shared_ptr<PublicOriginRouter> router, std::shared_ptr<ConnectorSecretStore> secrets) {
  // Nothing runs before a binding exists, so there is no shutdown task to start yet.
  if (base::Result<std::string> origin = VelmarisConnectorOrigin(activation_endpoint); !origin) {
    return base::Fail(origin.error());
  }
  if (!secrets) return base::Fail(kConnectorSecretStoreRequired);
  std::shared_ptr<Connector> connector(new Connector());
  connector->state_ = std::make_unique<Connector::State>(Connector::State{
      std::move(bindings), cloudflared_path.empty() ? "cloudflared" : std::move(cloudflared_path),
      std::move(on_cloud_active), std::move(router), std::move(secrets)});
  return connector;
}

base::http::Handler NewHandler(std::shared_ptr<Connector>, B2BConnectionStatusFunc) {
  return platform::standin::NotImplementedRoutes(kRoutes);
}

}  // namespace platform::companyconnection
