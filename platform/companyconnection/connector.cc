#include "platform/companyconnection/connector.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/standin/standin.h"

namespace platform::companyconnection {

base::Result<std::string> MachineSecretStore::ReadConnectorSecret(const base::Context&) {
  return base::Fail(platform::standin::kNotImplemented);
}

base::Error MachineSecretStore::WriteConnectorSecret(const base::Context&, std::string) {
  return platform::standin::kNotImplemented;
}

struct MemorySecretStore::State {
  std::mutex mu;
  std::string value;
};

MemorySecretStore::MemorySecretStore(std::string initial) : state_(std::make_unique<State>()) {
  state_->value = std::move(initial);
}
MemorySecretStore::~MemorySecretStore() = default;

base::Result<std::string> MemorySecretStore::ReadConnectorSecret(const base::Context&) {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

base::Error MemorySecretStore::WriteConnectorSecret(const base::Context&, std::string value) {
  std::lock_guard lock(state_->mu);
  state_->value = std::move(value);
  return {};
}

base::Result<std::string> InstallationCredential(const base::Context& ctx,
                                                 ConnectorSecretStore& secrets) {
  base::Result<std::string> secret = secrets.ReadConnectorSecret(ctx);
  if (!secret) return base::Fail(ErrConnectorSecretUnavailable);
  // The connector secret's format is decoded by the connector, which is not built yet.
  return base::Fail(platform::standin::kNotImplemented);
}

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
