// The B2B gateway client: enrols the bound company in the maker's B2B gateway, polls its inbox
// and hands each received document to the receive function, and serves the two signed
// pre-authentication routes. A stand-in for now: New checks its configuration, Run waits for the
// end of its context without polling, and the routes answer 501.
//
// A Client is safe for concurrent use: it holds only its fixed configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector.h"

namespace base::http {
class Client;
}

namespace platform::b2bgateway {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

// One document taken from the gateway inbox.
struct ReceivedDocument {
  std::string id;
  std::string kind;
  std::string body;  // the decrypted, verified document as JSON text
};

class Client;
using ReceiveFunc = std::function<base::Error(const base::Context& ctx, Client& directory,
                                              const ReceivedDocument& document)>;

struct Config {
  base::pg::Pool pool;
  std::shared_ptr<companyconnection::BindingLoader> bindings;
  std::shared_ptr<companyconnection::ConnectorSecretStore> connector_secrets;
  std::string activation_endpoint;
  std::string product;  // "RFQ" or "VARNESTRA"
  ReceiveFunc receive;
  // Absent: a client with a 60-second time-out that does not follow redirects.
  std::shared_ptr<base::http::Client> http_client;
  base::Clock now;  // absent: the system clock
};

class Client {
 public:
  explicit Client(Config config);

  // Polls the inbox until ctx ends; returns then.
  void Run(const base::Context& ctx);
  // Called by the company connector when the company becomes active in the cloud.
  void AutoEnable(const base::Context& ctx);
  // Stage and stop reason of the enrolment, for the company-connection handler.
  companyconnection::B2BConnectionStatus ConnectionStatus(const base::Context& ctx) const;

  // "POST /api/v1/b2b-gateway/enrollment" and "POST /api/v1/b2b-gateway/trigger"; signed
  // requests checked by the handlers themselves, so no acting user.
  base::http::Handler EnrollmentHandler();
  base::http::Handler TriggerHandler();

  const std::string& base_url() const { return base_url_; }

 private:
  friend base::Result<std::shared_ptr<Client>> New(Config config);
  Config config_;
  std::string base_url_;
};

// Fails with VelmarisBaseURL's error, "b2b gateway product must be RFQ or VARNESTRA" or
// "b2b gateway connector secret store is required".
base::Result<std::shared_ptr<Client>> New(Config config);

}  // namespace platform::b2bgateway
