// The public origin's side of the route table: the business families company members reach
// through the company tunnel, mounted from a second routeHandlers record that holds the same
// handler instances as the loopback one, and the router that serves them.
// Filled and registered once at start-up, before the public-origin listener can start; the mux
// and the router are then only read, by many requests at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/mux.h"
#include "base/http/response.h"
#include "cmd/varnestra-api/routes.h"

namespace platform::auth {
class IdentityClaimer;
class LocalUserLoader;
class OAuthSessionSecretReader;
}  // namespace platform::auth
namespace platform::companyconnection {
class BindingLoader;
class ConnectorSecretStore;
}  // namespace platform::companyconnection
namespace platform::members {
class CurrentUserReader;
}
namespace platform::publicruntime {
class Router;
}

// The families of the public side: those of the loopback side without the company connection,
// the software update, the agent pairings, the health probes and the web application; the print
// layouts without their template-authoring routes, the quote access without removing users and the
// invites, the execution billing on one pattern per operation instead of subtrees, and the B2B
// replies, which only this side serves. Every family is optional: an absent field registers
// nothing.
const std::vector<RouteFamily>& PublicRouteFamilies();

// RegisterFamilies with PublicRouteFamilies.
base::Error registerPublicBusinessRoutes(base::http::ServeMux& mux, const routeHandlers& handlers);

// What the start-up hands to the public-origin router.
struct publicRuntimeDependencies {
  std::string activationEndpoint;
  std::shared_ptr<platform::companyconnection::ConnectorSecretStore> connectorSecrets;
  std::shared_ptr<platform::companyconnection::BindingLoader> bindings;
  std::shared_ptr<platform::auth::OAuthSessionSecretReader> sessionSecrets;
  std::shared_ptr<platform::auth::IdentityClaimer> claimer;
  std::shared_ptr<platform::auth::LocalUserLoader> localUsers;
  std::shared_ptr<platform::members::CurrentUserReader> currentUsers;
  // The signed pre-authentication handlers, each behind its source gate; absent ones are not
  // routes.
  base::http::Handler lineSyncTrigger;
  base::http::Handler b2bEnrollment;
  base::http::Handler b2bTrigger;
  base::http::Handler credentialProof;
  routeHandlers handlers;  // the public side's record
};

base::Result<std::shared_ptr<platform::publicruntime::Router>> newPublicRuntimeRouter(
    publicRuntimeDependencies deps);
