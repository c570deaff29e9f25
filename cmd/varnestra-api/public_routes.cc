#include "cmd/varnestra-api/public_routes.h"

#include <span>
#include <string_view>
#include <utility>

#include "cmd/varnestra-api/attribution.h"
#include "internal/credentialrestoreproof/credentialrestoreproof.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "internal/printlayout/printlayout.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "platform/b2b/gateway/b2bgateway.h"
#include "platform/publicruntime/router.h"

namespace {

using R = routeHandlers;

// Families that exist on the loopback side alone. The knowledge base is not one of them: once
// the company is active only its members may edit and publish knowledge, and they sign in here.
constexpr std::string_view kLoopbackOnly[] = {
    "companyConnection", "softwareUpdate", "agentPairing", "health",
    "healthLive",        "healthReady",    "webApp",
};

bool IsLoopbackOnly(std::string_view name) {
  for (std::string_view only : kLoopbackOnly) {
    if (only == name) return true;
  }
  return false;
}

// The print layouts' routes without the four template-authoring ones (validating a layout,
// creating a template, the built-in defaults), which stay on the loopback side. Read from the
// family's own list, so a layout route added there reaches members too.
std::span<const std::string_view> PublicPrintLayoutRoutes() {
  static const std::vector<std::string_view>* routes = [] {
    auto* out = new std::vector<std::string_view>;
    for (std::string_view pattern : printlayout::kRoutes) {
      if (!pattern.contains(" /api/v1/print-spec-")) out->push_back(pattern);
    }
    return out;
  }();
  return *routes;
}

}  // namespace

const std::vector<RouteFamily>& PublicRouteFamilies() {
  // Built once, on first use; read-only afterwards.
  static const std::vector<RouteFamily>* families = [] {
    auto* out = new std::vector<RouteFamily>;
    for (RouteFamily family : LoopbackRouteFamilies()) {
      if (IsLoopbackOnly(family.name)) continue;
      if (family.field == &R::printLayout) {
        family.patterns = {PublicPrintLayoutRoutes()};
      } else if (family.field == &R::quoteAccess) {
        family.patterns = {quoteaccess::kRoutes, quoteaccess::kPublicMemberRoutes};
      } else if (family.field == &R::executionBilling) {
        // No subtree here: a path below the cases that no operation names is unknown.
        family.patterns = {executionbilling::kProductExchangeRoutes,
                           executionbilling::kDispatchedRoutes};
      }
      family.optional = true;
      out->push_back(family);
      if (family.field == &R::rfqExchange) {
        out->push_back({"rfqGateway", &R::rfqGateway, {rfqexchange::kGatewayRoutes}, true});
      }
    }
    return out;
  }();
  return *families;
}

base::Error registerPublicBusinessRoutes(base::http::ServeMux& mux, const routeHandlers& handlers) {
  return RegisterFamilies(mux, PublicRouteFamilies(), handlers);
}

base::Result<std::shared_ptr<platform::publicruntime::Router>> newPublicRuntimeRouter(
    publicRuntimeDependencies deps) {
  auto business = std::make_shared<base::http::ServeMux>();
  if (base::Error err = registerPublicBusinessRoutes(*business, deps.handlers)) {
    return base::Fail(base::Wrap(err, "register public business routes"));
  }

  struct PreAuthRoute {
    std::span<const std::string_view> patterns;
    base::http::Handler handler;
  };
  const PreAuthRoute pre_auth_routes[] = {
      {lineinquirysync::kTriggerRoutes, std::move(deps.lineSyncTrigger)},
      {platform::b2b::gateway::kEnrollmentRoutes, std::move(deps.b2bEnrollment)},
      {platform::b2b::gateway::kTriggerRoutes, std::move(deps.b2bTrigger)},
      {credentialrestoreproof::kProofRoutes, std::move(deps.credentialProof)},
  };
  std::shared_ptr<base::http::ServeMux> pre_auth;
  for (const PreAuthRoute& route : pre_auth_routes) {
    if (!route.handler) continue;
    if (!pre_auth) pre_auth = std::make_shared<base::http::ServeMux>();
    for (std::string_view pattern : route.patterns) {
      if (base::Error err = pre_auth->Handle(pattern, route.handler)) {
        return base::Fail(base::Wrap(err, "register public pre-authentication routes"));
      }
    }
  }

  return std::make_shared<platform::publicruntime::Router>(platform::publicruntime::Dependencies{
      .ActivationEndpoint = std::move(deps.activationEndpoint),
      .ConnectorSecrets = std::move(deps.connectorSecrets),
      .Bindings = std::move(deps.bindings),
      .SessionSecrets = std::move(deps.sessionSecrets),
      .Claimer = std::move(deps.claimer),
      .LocalUsers = std::move(deps.localUsers),
      .CurrentUsers = std::move(deps.currentUsers),
      .PreAuth = std::move(pre_auth),
      .Business = std::move(business),
      // The router serves the web application's files itself; it is not a route here.
      .WebApp = std::move(deps.handlers.webApp),
      .Headers = &addProductAttribution,
      .WrapBusiness = {},
      .Clock = {},
  });
}
