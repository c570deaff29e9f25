// Restoring the connector credential of a bound installation: the loopback routes that start,
// collect and cancel a restore, and the public pre-authentication route where the maker's service
// asks this installation for its restore proof. A stand-in for now: the frame's refusals are
// built (peer, query, method, Origin) and everything else answers 501.
// The handlers and every RestoreClient are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/http/response.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector.h"

namespace credentialrestoreproof {

// The two loopback paths; the pipeline routes them to NewHandler around the route table, by exact
// path and for every method.
inline constexpr std::string_view kRestorePath = "/api/v1/company-connection/credential-restore";
inline constexpr std::string_view kCollectPath =
    "/api/v1/company-connection/credential-restore/collect";

// The client of the maker's connector service for restores, made for the activation endpoint.
class RestoreClient {
 public:
  virtual ~RestoreClient() = default;
};
using ClientFactory = std::function<base::Result<std::shared_ptr<RestoreClient>>()>;

// POST and DELETE of kRestorePath and POST of kCollectPath. Reads
// no acting user: the pipeline's session and terms checks run first.
base::http::Handler NewHandler(
    std::shared_ptr<platform::companyconnection::BindingLoader> bindings,
    std::shared_ptr<platform::companyconnection::ConnectorSecretStore> secrets,
    ClientFactory clients);

// The restore proof on the public origin.
inline constexpr std::string_view kProofRoutes[] = {"POST /api/v1/connector/restore-proof"};
base::http::Handler NewProofHandler(
    std::shared_ptr<platform::companyconnection::BindingLoader> bindings,
    std::shared_ptr<platform::companyconnection::ConnectorSecretStore> secrets);

}  // namespace credentialrestoreproof
