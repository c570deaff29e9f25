// The product listener: the server's own TCP endpoint on a private LAN address at which paired
// sibling installations deliver signed field reports and daily journals. It is switched by a
// company administrator, restored at start, and moved when its address leaves the machine. Each
// accepted connection is checked against the saved row, confined in the transfer I/O helper and
// received by the direct transfer receiver, which admits only the pins of paired peers.
//
// One object per server. Its mutex is held for a whole switch; the LAN pairing window's mutex is
// only ever taken after it. Safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/uuid/uuid.h"
#include "internal/executionbilling/exchange/detached_tasks.h"
#include "platform/companyconnection/binding.h"
#include "platform/localtransfer/direct/direct.h"
#include "platform/localtransfer/pairing/lan.h"
#include "platform/localtransfer/stream/stream.h"

namespace executionbilling {
class Store;
}  // namespace executionbilling

namespace executionbilling::exchange {

class productPairing;

struct ProductInterface {
  std::string name;
  std::string address;
};

struct ProductListenerState {
  bool enabled = false;
  std::string endpoint;
  std::string status = "STOPPED";
  std::string reason;  // omitted when empty
  std::vector<ProductInterface> interfaces;
};
base::json::Value ToJson(const ProductListenerState& s);

// The saved row; no row reads as all empty and off.
struct listenerConfig {
  std::string Installation;
  std::string Endpoint;
  bool Enabled = false;
  std::string Actor;
};

// The sibling exchange's inbound path for one received document: the signed receipt to send
// back, or its refusal.
using ListenerReceiver = std::function<base::Result<std::string>(
    const base::Context& ctx, std::string_view installation, std::string_view endpoint,
    std::string_view payload_type, const platform::localtransfer::stream::Received& received,
    const base::uuid::Uuid& actor)>;

// Where the listener meets the network: the interface list and the LAN listen. The server uses
// the system's; tests put both inside a network namespace.
struct ListenerNetwork {
  std::function<base::Result<std::vector<platform::localtransfer::pairing::InterfaceAddress>>()>
      interfaces;
  std::function<base::Result<platform::localtransfer::pairing::LANListener>(
      const base::Context& ctx, const std::string& preferred)>
      listen;
  // Runs a step that opens sockets (the pairing window's server and announcement) where the
  // listener's network is; inline when unset.
  std::function<void(const std::function<void()>&)> run;
};
ListenerNetwork SystemListenerNetwork();

inline constexpr int kListenerConnections = 8;
inline constexpr std::chrono::seconds kNetworkWatchInterval{5};
inline constexpr std::chrono::seconds kNetworkRestartLimit{30};
inline constexpr std::int64_t kListenerMaxBytes = 33'554'432;

class productListener {
 public:
  productListener(std::shared_ptr<Store> store, std::shared_ptr<productPairing> pairing);
  ~productListener();
  productListener(const productListener&) = delete;
  productListener& operator=(const productListener&) = delete;

  void SetNetwork(ListenerNetwork network);
  // How often the network watch looks for the listener's address (5 s).
  void SetWatchInterval(std::chrono::milliseconds interval);
  // Until the sibling exchange is wired in, every document is refused.
  void SetReceiver(ListenerReceiver receive, platform::localtransfer::direct::Lookup accepted);
  // Called on the connection's thread once its helper is ready, before the transfer starts; lets
  // a benchmark see where the per-connection checks and the confinement end.
  void SetWrappedObserver(std::function<void()> observer);

  // Once at start, and only when the server is not offline.
  void RestoreProductListener(const base::Context& app, std::string_view attachment_dir);
  base::Result<ProductListenerState> ProductListener(const base::Context& ctx,
                                                     const base::uuid::Uuid& actor);
  base::Result<ProductListenerState> ChangeProductListener(const base::Context& ctx, bool enabled,
                                                           const base::uuid::Uuid& actor);

  // ErrForbidden while the attachment directory is unknown or a transfer marker is present or
  // unreadable.
  base::Error transferAllowed();
  // The helper path and its state folder, both absolute and the helper a regular file;
  // ledger::ErrProductIsolation otherwise.
  base::Result<std::pair<std::string, std::string>> productIOPaths();
  // The private, non-loopback IPv4 addresses of the interfaces that are up.
  base::Result<std::vector<ProductInterface>> productInterfaces();

  // For the LAN pairing window: the application context (none before the restore) and the
  // running endpoint.
  std::optional<base::Context> App();
  ListenerNetwork Network();
  const std::shared_ptr<productPairing>& Pairing() const { return pairing_; }

  struct Running;
  struct Restart {
    std::shared_ptr<Running> listener;
    base::Context watch;
  };
  base::Result<ProductListenerState> changeProductListener(const base::Context& ctx, bool enabled,
                                                           const std::optional<Restart>& restart,
                                                           const base::uuid::Uuid& actor);

 private:
  // Switching on once the previous endpoint is stopped and saved off (mu_ held): the checks, the
  // device's direct client, the LAN listen, the endpoint registered and saved, then the accept
  // loop and the network watch. A refusal leaves the listener UNAVAILABLE with its reason.
  base::Result<ProductListenerState> startLocked(
      const base::Context& ctx, const platform::companyconnection::CompanyBinding& b,
      const std::string& previous, const base::uuid::Uuid& actor);

 private:
  base::Result<listenerConfig> saved(const base::Context& ctx);
  base::Result<ProductListenerState> stateLocked(const base::Context& ctx);
  base::Error persist(const base::Context& ctx, const std::string& endpoint, bool enabled,
                      const base::uuid::Uuid& actor,
                      const platform::companyconnection::CompanyBinding& b);
  base::Error disableSaved(const base::Context& ctx, const listenerConfig& row);
  void stopLocked();
  void unavailableLocked(std::string reason);
  void accept(std::shared_ptr<Running> run, platform::localtransfer::direct::Client client,
              std::string endpoint, std::string installation, std::string organization,
              base::uuid::Uuid actor);
  void handle(std::shared_ptr<Running> run, int fd,
              const platform::localtransfer::direct::Client& client, const std::string& endpoint,
              const std::string& installation, const std::string& organization,
              const base::uuid::Uuid& actor);
  base::Error current(const base::Context& ctx, const std::string& endpoint,
                      const std::string& installation, const std::string& organization,
                      const base::uuid::Uuid& actor);
  void watchProductNetwork(std::shared_ptr<Running> run, std::string endpoint,
                           base::uuid::Uuid actor);
  void refreshProductNetwork(const std::shared_ptr<Running>& run, const std::string& endpoint,
                             const base::uuid::Uuid& actor);
  // Background tasks, counted so that the destructor waits for them.
  void spawn(std::function<void()> task);

  // Constant after construction.
  std::shared_ptr<Store> store_;
  std::shared_ptr<productPairing> pairing_;

  // Held for a whole switch.
  std::mutex mu_;
  // Guarded by mu_.
  std::optional<base::Context> app_;
  std::optional<base::Context::Registration> stop_context_;
  std::shared_ptr<Running> listener_;
  std::string status_;
  std::string reason_;
  std::chrono::milliseconds watch_interval_ = kNetworkWatchInterval;

  // Read also while mu_ is held.
  std::mutex root_mu_;
  // Guarded by root_mu_.
  std::string attachment_root_;

  DetachedTasks tasks_;      // safe for concurrent use on its own
  ListenerNetwork network_;  // guarded by root_mu_
  // Guarded by mu_.
  ListenerReceiver receive_;
  platform::localtransfer::direct::Lookup accepted_;
  std::function<void()> wrapped_observer_;
};

}  // namespace executionbilling::exchange
