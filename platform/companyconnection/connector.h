// The company connector: the state machine that binds the installation to a company and keeps the
// company connection running. Its pairing half starts a device-code pairing, polls it until a
// company administrator approves it, then writes the binding and the connector secret; its
// running half starts the public origin and cloudflared, restarts them when either ends, and asks
// the connector service whether the installation is active in the cloud. Also the HTTP handler of
// the two loopback routes that show the status and start a pairing.
// One mutex guards the connector's state and is never held across a network, database or secret
// call; the connector and the handler are safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/timeutil/clock.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/cloudflared.h"
#include "platform/companyconnection/pairing_client.h"
#include "platform/companyconnection/public_origin.h"
#include "platform/companyconnection/secret.h"
#include "platform/companyconnection/velmaris.h"

namespace platform::companyconnection {

inline const base::Error kConnectorSecretStoreRequired =
    base::Sentinel("connector secret store is required");
inline const base::Error ErrConnectorStartFailed = base::Sentinel("connector start failed");
inline const base::Error ErrPairingInProgress = base::Sentinel("pairing in progress");
inline const base::Error errCloudflaredUnavailable = base::Sentinel("cloudflared unavailable");

// The routes of NewHandler, from the route table beside it.
extern const std::span<const std::string_view> kRoutes;

struct PairingPrompt {
  std::string UserCode;  // "ABCD-EFGH"; empty while provisioning
  std::string VerificationURL;
  base::Time ExpiresAt;
  std::string ApplicationState;  // empty or "PROVISIONING"
  bool ProvisioningDelayed = false;
};

struct ConnectorStatus {
  std::string mode;             // "LOCAL" or "COMPANY_PENDING"; never says active
  std::string connector_state;  // "NOT_CONFIGURED", "STARTING", "RUNNING" or "FAILED"
  std::string hostname = {};
  std::string last_error_code = {};
  std::string cloud_state = {};  // empty, "AWAITING_CONNECTION" or "ACTIVE"
  std::optional<PairingPrompt> pairing = {};
};

// Waits for d or until ctx ends; false when ctx ended.
using waitFunc = std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)>;

// Everything the connector works with; tests give fakes, a stepping clock and a waiter that
// does not sleep.
struct connectorDeps {
  std::shared_ptr<pairingClient> client;
  std::shared_ptr<bindingStore> binding;
  tunnelPreparer prepareTunnel;
  originStarter startOrigin;
  std::shared_ptr<SecretStore> secret;
  std::function<void(const base::Context&)> onCloudActive;  // may be empty
  base::Clock now = {};                                     // empty: the system clock
  waitFunc wait = {};                                       // empty: a real wait
};

class Connector {
 public:
  // Ends the connector's tasks and waits for them.
  ~Connector();
  // One restore attempt now; a retry, when it asks for one, runs in its own task.
  void Restore(const base::Context& ctx);
  // Starts or resumes a pairing: ErrConnectorStartFailed once shut down, ErrPairingInProgress
  // while busy, bound or holding credentials, ErrActivationUnavailable otherwise.
  base::Result<ConnectorStatus> StartPairing(const base::Context& ctx);
  // Stops the connection once; later calls wait for the first one's result.
  base::Error Shutdown(const base::Context& ctx);
  ConnectorStatus Status() const;

  struct State;

 private:
  friend base::Result<std::shared_ptr<Connector>> newConnector(const base::Context&, connectorDeps);
  Connector() = default;
  std::shared_ptr<State> state_;
};

// The connector shuts itself down when lifecycle ends.
base::Result<std::shared_ptr<Connector>> newConnector(const base::Context& lifecycle,
                                                      connectorDeps deps);

// cloudflared_path empty: "cloudflared" from the program search path. on_cloud_active runs when
// the company becomes active in the cloud.
base::Result<std::shared_ptr<Connector>> NewConnectorWithPublicOriginRouter(
    const base::Context& ctx, std::shared_ptr<bindingStore> bindings,
    std::string_view activation_endpoint, std::string cloudflared_path,
    std::function<void(const base::Context&)> on_cloud_active,
    std::shared_ptr<PublicOriginRouter> router, std::shared_ptr<ConnectorSecretStore> secrets);

// Stage and stop reason of the B2B enrolment, shown beside the connection.
struct B2BConnectionStatus {
  std::string stage;
  std::string stop_reason;
};
using B2BConnectionStatusFunc = std::function<B2BConnectionStatus(const base::Context&)>;

// kRoutes. b2b_status may be empty (then "b2b" is null).
base::http::Handler NewHandler(std::shared_ptr<Connector> connector,
                               B2BConnectionStatusFunc b2b_status);

}  // namespace platform::companyconnection
