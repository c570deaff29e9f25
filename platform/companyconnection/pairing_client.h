// HTTPPairingClient is the client of the maker's connector service: it starts a device-code
// pairing, polls it until a company administrator approves it, and asks whether a bound
// installation is active in the maker's cloud. Also the origin and base URL that every client of
// the maker's services derives from VARNESTRA_CONNECTOR_ACTIVATION_ENDPOINT.
// The client holds no mutable state and is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/timeutil/time.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector_sender.h"

namespace base::json {
class Value;
}  // namespace base::json

namespace platform::companyconnection {

// The connector service's per-installation endpoints lie below this path (activation check,
// transfer outcome).
inline constexpr std::string_view kConnectorInstallationsPath = "/api/connector/installations/";

inline const base::Error kInvalidActivationEndpoint = base::Sentinel("invalid activation endpoint");
inline const base::Error ErrActivationUnavailable = base::Sentinel("activation unavailable");
inline const base::Error ErrPairingExpired = base::Sentinel("pairing expired");
inline const base::Error ErrPairingConsumed = base::Sentinel("pairing already consumed");
inline const base::Error ErrPairingRejected = base::Sentinel("pairing rejected");
inline const base::Error ErrPairingInvalid = base::Sentinel("pairing invalid");
inline const base::Error errPairingPending = base::Sentinel("pairing pending");
inline const base::Error errPairingProvisioning = base::Sentinel("pairing provisioning");
inline const base::Error ErrInstallationDisabled = base::Sentinel("installation disabled");
inline const base::Error ErrInstallationCredentialRejected =
    base::Sentinel("installation credential rejected");

// What a 410 answer to a poll says of the pairing, by the answer's code: consumed, rejected, or
// (any other code) expired.
base::Error PairingGone(std::string_view code);

// The origin of the connector service for the setting (empty: the default);
// kInvalidActivationEndpoint for anything but the default or the approved test origin's endpoint.
base::Result<std::string> VelmarisConnectorOrigin(std::string_view activation_endpoint);
// The base URL of the maker's other services for the same setting.
base::Result<std::string> VelmarisBaseURL(std::string_view activation_endpoint);
// The test origin setting when it is a bare https origin on port 443 of a lower-case host that is
// none of the maker's own; else empty.
std::string approvedTestOrigin(std::string_view setting);

// A started device-code pairing.
struct PairingStart {
  std::string ID;
  std::string DeviceSecret;
  std::string UserCode;  // "ABCD-EFGH"
  std::string VerificationURL;
  base::Time ExpiresAt;
};

class pairingClient {
 public:
  virtual ~pairingClient() = default;
  virtual base::Result<PairingStart> StartPairing(const base::Context& ctx) = 0;
  // Only ID and DeviceSecret of pairing are used.
  virtual base::Result<Activation> PollPairing(const base::Context& ctx,
                                               const PairingStart& pairing) = 0;
  // "ACTIVE" or "AWAITING_CONNECTION".
  virtual base::Result<std::string> CheckActivation(const base::Context& ctx,
                                                    std::string_view installation_id,
                                                    std::string_view credential) = 0;
};

class HTTPPairingClient final : public pairingClient {
 public:
  base::Result<PairingStart> StartPairing(const base::Context& ctx) override;
  base::Result<Activation> PollPairing(const base::Context& ctx,
                                       const PairingStart& pairing) override;
  base::Result<std::string> CheckActivation(const base::Context& ctx,
                                            std::string_view installation_id,
                                            std::string_view credential) override;

  const std::string& origin() const { return sender_.origin(); }

 private:
  friend base::Result<std::unique_ptr<HTTPPairingClient>> NewHTTPPairingClientWithTransport(
      std::string_view, base::http::ClientOptions);
  HTTPPairingClient(ConnectorSender sender, std::string website_base)
      : sender_(std::move(sender)), website_base_(std::move(website_base)) {}

  ConnectorSender sender_;
  std::string website_base_;
};

base::Result<std::unique_ptr<HTTPPairingClient>> NewHTTPPairingClient(
    std::string_view activation_endpoint);
// The same over transport's trusted CAs and host mapping (tests reach a local fake under the
// production name); time-out, size cap and redirects are the client's own.
base::Result<std::unique_ptr<HTTPPairingClient>> NewHTTPPairingClientWithTransport(
    std::string_view activation_endpoint, base::http::ClientOptions transport);

// Reading the service's JSON as its peers do: members matched exactly, then without regard to
// case; missing or null members are empty; a member of another type fails the record.
namespace wire {
base::Result<std::string> Text(const base::json::Value& object, std::string_view name);
}  // namespace wire

}  // namespace platform::companyconnection
