// The local field link: a small HTTPS server on a private IPv4 address of the company network,
// with the installation's self-signed identity (localstate.h), announced as
// "_velmaris-field._tcp". A case manager makes a short-lived offer for one field assignment; the
// field device redeems its pair code once for a bearer credential bound to that case and
// assignment, posts FIELD_REPORTS batches with it and reads back each batch's REPORT_RESULTS
// receipt. Pair codes and credentials are never stored, only their digests.
//
// LANLink and LANRateWindow are safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"

namespace base::http {
class Server;
}
namespace platform::localtransfer::mdns {
class Responder;
}

namespace executionbilling {
class Store;
}  // namespace executionbilling

namespace executionbilling::fieldlink {

inline const base::Error kFieldLinkExpired =
    base::Sentinel("field link certificate expired; explicit re-pairing is required");
inline const base::Error kFieldLinkEndpointInvalid =
    base::Sentinel("invalid field link advertised endpoint");
inline const base::Error kFieldLinkEndpointOrigin = base::Sentinel(
    "field link advertised endpoint must be a private IPv4 HTTPS origin with explicit port");
inline const base::Error kFieldLinkEndpointCanonical =
    base::Sentinel("field link advertised endpoint must be canonical");

inline constexpr std::string_view kFieldLinkServiceType = "_velmaris-field._tcp";

// The published origin: bound when advertised is empty, else advertised once it is exactly
// "https://<private IPv4>:<port>" (the three kFieldLinkEndpoint… errors otherwise).
base::Result<std::string> lanAdvertisedEndpoint(std::string_view bound,
                                                std::string_view advertised);

// At most 120 requests in a 60-second window that begins with the first request after the last
// window ended; refused requests count too.
class LANRateWindow {
 public:
  bool allow(base::Time now);

 private:
  std::mutex mu_;
  // Guarded by mu_.
  base::Time window_;
  int requests_ = 0;
  bool started_ = false;
};

// The running link (one per process). Built by Start; stops serving when the context given to
// Start ends or the link is destroyed.
class LANLink {
 public:
  // Everything StartLAN does after the empty-address check: the address rule, the endpoint, the
  // identity, the TLS listener, the expiry check, the announcement and the serving tasks.
  static base::Result<std::shared_ptr<LANLink>> Start(const base::Context& ctx,
                                                      std::shared_ptr<Store> store,
                                                      std::string_view address,
                                                      std::string_view state_dir,
                                                      std::string_view attachment_dir,
                                                      std::string_view advertised_endpoint);
  ~LANLink();
  LANLink(const LANLink&) = delete;
  LANLink& operator=(const LANLink&) = delete;

  const std::string& serverID() const { return server_id_; }
  const std::string& pin() const { return pin_; }
  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }
  bool unavailable() const { return unavailable_.load(); }

  // The link's own routes, behind the transfer guard.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req);

  // The offer document "velmaris-field-link/v1" for an assignment of a case the actor manages.
  base::Result<base::json::Value> Offer(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        const base::json::Value& c, std::string_view assignment_id);

 private:
  friend struct LANLinkRoutes;

  LANLink() = default;
  void Serve(base::http::ResponseWriter& w, base::http::Request& req);
  base::Result<std::string> Claim(const base::Context& ctx, std::string_view pair_code);
  // A posted batch (batch set) or a receipt request (batch_id set).
  base::Result<std::string> Receive(const base::Context& ctx, std::string_view credential,
                                    const std::string* batch, std::string_view batch_id);
  void Stop();

  // Constant after Start, as are announcement_, server_, waiter_ and on_done_ below (kept in
  // this order, which is the order they are torn down in reverse).
  std::shared_ptr<Store> store_;
  base::Clock clock_;
  std::string attachment_dir_;
  std::string server_id_;
  std::string pin_;
  std::string endpoint_;
  int port_ = 0;
  std::atomic<bool> unavailable_{false};
  LANRateWindow rate_;  // safe for concurrent use on its own

  std::unique_ptr<platform::localtransfer::mdns::Responder> announcement_;
  std::unique_ptr<base::http::Server> server_;
  std::mutex stop_mu_;
  // Guarded by stop_mu_.
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread waiter_;
  std::optional<base::Context::Registration> on_done_;
};

// What the execution-billing handler keeps of the field link: the running link, if any, and the
// rate window of the management routes.
struct LANHandlerState {
  LANRateWindow lanManagement;  // safe for concurrent use on its own

  std::mutex mu;
  // Guarded by mu.
  std::shared_ptr<LANLink> lan;

  std::shared_ptr<LANLink> Link() {
    std::lock_guard lock(mu);
    return lan;
  }
};

}  // namespace executionbilling::fieldlink
