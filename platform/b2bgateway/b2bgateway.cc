/*
 * Builds a gateway client from a checked configuration. New resolves the base URL, checks the
 * product and the secret store, fills in a missing clock, and only then constructs the Client and
 * stores the URL in it. Code that calls the constructor directly skips those checks and leaves the
 * base URL empty.
 */
#include "platform/b2bgateway/b2bgateway.h"

#include <utility>

#include "platform/standin/standin.h"

namespace platform::b2bgateway {

Client::Client(Config config) : config_(std::move(config)) {}

void Client::Run(const base::Context& ctx) { ctx.Wait(); }

void Client::AutoEnable(const base::Context&) {}

companyconnection::B2BConnectionStatus Client::ConnectionStatus(const base::Context&) const {
  return {};
}

base::http::Handler Client::EnrollmentHandler() {
  return standin::NotImplementedRoutes(kEnrollmentRoutes, {.require_actor = false});
}

base::http::Handler Client::TriggerHandler() {
  return standin::NotImplementedRoutes(kTriggerRoutes, {.require_actor = false});
}

base::Result<std::shared_ptr<Client>> New(Config config) {
  base::Result<std::string> base_url =
      companyconnection::VelmarisBaseURL(config.activation_endpoint);
  if (!base_url) return base::Fail(base_url.error());
  if (config.product != "RFQ" && config.product != "VARNESTRA") {
    return base::Fail("b2b gateway product must be RFQ or VARNESTRA");
  }
  if (!config.connector_secrets) {
    return base::Fail("b2b gateway connector secret store is required");
  }
  if (!config.now) config.now = base::timeutil::SystemClock();
  // config is moved away here, so the checks and the clock default have to come first; base_url is
  // a separate value and survives the move.
  auto client = std::make_shared<Client>(std::move(config));
  client->base_url_ = std::move(*base_url);
  return client;
}

}  // namespace platform::b2bgateway
