// The company connector: binds the installation to a company, runs the cloudflared tunnel and the
// public-origin listener, and reports its state; plus the connector secret, the installation
// credential and the base URLs of the maker's services derived from the activation endpoint.
// A stand-in for now: the connector stays in mode LOCAL, Restore and Shutdown return at once,
// and the handler answers 401 and otherwise 501.
// The connector, the secret stores and every implementation of the interfaces below are safe
// for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/pairing_client.h"
#include "platform/companyconnection/public_origin.h"
#include "platform/companyconnection/secret.h"
#include "platform/companyconnection/velmaris.h"

namespace platform::companyconnection {

inline const base::Error kConnectorSecretStoreRequired =
    base::Sentinel("connector secret store is required");

inline constexpr std::string_view kRoutes[] = {"GET /api/v1/company-connection",
                                               "POST /api/v1/company-connection/pairings"};

struct ConnectorStatus {
  std::string mode;             // "LOCAL" before a binding
  std::string connector_state;  // "NOT_CONFIGURED" before a binding
  std::string hostname = {};
  std::string last_error_code = {};
  std::string cloud_state = {};  // empty while no activation state is known
};

class Connector {
 public:
  ~Connector();
  // Restores the connection from the stored binding or a pending pairing; retries run in their
  // own task, so it returns at once.
  void Restore(const base::Context& ctx);
  // Stops the public-origin listener and cloudflared within ctx's deadline.
  base::Error Shutdown(const base::Context& ctx);
  ConnectorStatus Status() const;

  struct State;

 private:
  friend base::Result<std::shared_ptr<Connector>> NewConnectorWithPublicOriginRouter(
      const base::Context&, std::shared_ptr<BindingLoader>, std::string_view, std::string,
      std::function<void(const base::Context&)>, std::shared_ptr<PublicOriginRouter>,
      std::shared_ptr<ConnectorSecretStore>);
  Connector() = default;
  std::unique_ptr<State> state_;
};

// cloudflared_path empty: "cloudflared" from the program search path. on_cloud_active runs when
// the company becomes active in the cloud. The connector shuts itself down when ctx ends.
base::Result<std::shared_ptr<Connector>> NewConnectorWithPublicOriginRouter(
    const base::Context& ctx, std::shared_ptr<BindingLoader> bindings,
    std::string_view activation_endpoint, std::string cloudflared_path,
    std::function<void(const base::Context&)> on_cloud_active,
    std::shared_ptr<PublicOriginRouter> router, std::shared_ptr<ConnectorSecretStore> secrets);

// Stage and stop reason of the B2B enrolment, shown beside the connection.
struct B2BConnectionStatus {
  std::string stage;
  std::string stop_reason;
};
using B2BConnectionStatusFunc = std::function<B2BConnectionStatus(const base::Context&)>;

// kRoutes.
base::http::Handler NewHandler(std::shared_ptr<Connector> connector,
                               B2BConnectionStatusFunc b2b_status);

}  // namespace platform::companyconnection
