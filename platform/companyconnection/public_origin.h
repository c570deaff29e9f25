// The public origin: the second HTTP front door, on 127.0.0.1 and the product's public-origin
// port, to which cloudflared forwards what company members send to the company host name. A
// small gate remembers the host name and whether the connection is ready and hands every request
// to the public runtime router. Only the connector creates, configures, marks ready and shuts
// down an origin; requests read the gate concurrently, so every type here is safe for concurrent
// use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"

namespace base::http {
class Server;
struct ServerOptions;
}  // namespace base::http

namespace platform::companyconnection {

// What the public-origin listener passes to the router with every request.
struct PublicOriginState {
  std::string hostname;  // empty until configured
  bool ready = false;
};

// The public-origin router, served by the connector's listener.
class PublicOriginRouter {
 public:
  virtual ~PublicOriginRouter() = default;
  virtual void ServePublicHTTP(base::http::ResponseWriter& w, base::http::Request& req,
                               const PublicOriginState& state) = 0;
};

class runningOrigin {
 public:
  virtual ~runningOrigin() = default;
  virtual void Configure(std::string_view hostname) = 0;
  // An origin is never made unready again; a new connection gets a new origin.
  virtual void MarkReady() = 0;
  // Done once serving has ended, for whatever reason.
  virtual base::Context Done() const = 0;
  // Graceful: listener and idle connections closed, requests in flight awaited until ctx ends.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};
using originStarter = std::function<base::Result<std::shared_ptr<runningOrigin>>()>;

// Opens the listener of server for network ("tcp4") and address; returns the bound address.
using listenFunc = std::function<base::Result<std::string>(
    base::http::Server& server, std::string_view network, std::string_view address)>;

// The real network's: "tcp4" only, the address as given.
base::Result<std::string> listenTCP(base::http::Server& server, std::string_view network,
                                    std::string_view address);

// The public origin's server settings: 5 s for the head, 10 s for a request and for a response,
// 60 s idle, 16,384 bytes of header block.
base::http::ServerOptions publicServerOptions();

// Starts serving at once, not ready. router may be null (then only the health probe answers).
base::Result<std::shared_ptr<runningOrigin>> startPublicOriginWithRouter(
    listenFunc listen, std::shared_ptr<PublicOriginRouter> router);

originStarter newPublicOriginStarter(std::shared_ptr<PublicOriginRouter> router);

}  // namespace platform::companyconnection
