// RestoreClient asks the maker's connector service to issue the connector credentials of a
// bound installation again, for the same installation, organisation and host name: a restore
// pairing that names the binding identity and carries a proof key. It never starts an ordinary
// pairing, and it accepts an answer only when everything in it matches the identity it was made
// for; after any error nothing may be written. A client holds no mutable state after
// construction and is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector_sender.h"
#include "platform/companyconnection/pairing_client.h"

namespace platform::companyconnection::repair {

using companyconnection::Activation;
using companyconnection::PairingStart;

inline const base::Error ErrUnsupported = base::Sentinel(
    "server does not support preserving credential restore; ordinary pairing is prohibited");
inline const base::Error ErrProtocol =
    base::Sentinel("invalid credential restore response; credentials were not written");
inline const base::Error ErrProofRequired = base::Sentinel(
    "credential restore requires online device proof; use the signed-in local "
    "administrator restore action");
inline const base::Error ErrPending =
    base::Sentinel("credential restore is waiting for confirmation");
inline const base::Error errRemote =
    base::Sentinel("credential restore service is temporarily unavailable");

// The binding identity a restore must keep; equal when all three are equal byte for byte.
struct Identity {
  std::string InstallationID;  // canonical UUID text
  std::string OrganizationID;  // canonical lower-case UUID text
  std::string Hostname;
  friend bool operator==(const Identity&, const Identity&) = default;
};

class RestoreClient {
 public:
  // Always ErrProofRequired, without a request.
  base::Result<PairingStart> StartPairing(const base::Context& ctx);
  // proof_key: the unpadded base64url text of 32 bytes, in its canonical spelling.
  base::Result<PairingStart> StartPairingWithProof(const base::Context& ctx,
                                                   std::string_view proof_key);
  // Only ID and DeviceSecret of pairing are used. ErrPending while the service waits.
  base::Result<Activation> PollPairing(const base::Context& ctx, const PairingStart& pairing);

 private:
  friend base::Result<std::unique_ptr<RestoreClient>> NewRestoreClientWithTransport(
      std::string_view, Identity, base::http::ClientOptions);
  RestoreClient(companyconnection::ConnectorSender sender, std::string website, Identity expected)
      : sender_(std::move(sender)), website_(std::move(website)), expected_(std::move(expected)) {}

  companyconnection::ConnectorSender sender_;
  std::string website_;
  Identity expected_;
};

// ErrProtocol when the activation endpoint names no origin.
base::Result<std::unique_ptr<RestoreClient>> NewRestoreClient(std::string_view activation_endpoint,
                                                              Identity expected);
// The same over transport's trusted CAs and host mapping (tests); time-out, size cap, proxy and
// redirects stay the client's own.
base::Result<std::unique_ptr<RestoreClient>> NewRestoreClientWithTransport(
    std::string_view activation_endpoint, Identity expected, base::http::ClientOptions transport);

bool ValidRestoreActivation(const Activation& activation, const Identity& expected);

}  // namespace platform::companyconnection::repair
