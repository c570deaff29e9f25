// Restoring the connector credentials of a bound installation end to end: the loopback routes
// that start, collect and cancel a restore, and the public pre-authentication route where the
// maker's connector service asks this installation for its restore proof (an HMAC under a
// 32-byte proof key that lives only in memory, for at most ten minutes). A completed restore
// writes the new connector secret; the running tunnel keeps its old token until the next start.
// One Handler serves both sides for the life of the server; it, its Store and the client factory
// it is given are safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/http/response.h"
#include "base/json/value.h"
#include "base/timeutil/clock.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector.h"
#include "platform/companyconnection/repair/restore_client.h"

namespace credentialrestoreproof {

// The two loopback paths; the pipeline routes them to the local handler around the route table,
// by exact path and for every method.
inline constexpr std::string_view kRestorePath = "/api/v1/company-connection/credential-restore";
inline constexpr std::string_view kCollectPath =
    "/api/v1/company-connection/credential-restore/collect";
// From the route table beside ProofHandler.
extern const std::span<const std::string_view> kProofRoutes;

inline const base::Error ErrRegistration = base::Sentinel("invalid restore proof registration");

using Identity = platform::companyconnection::repair::Identity;
using platform::companyconnection::Activation;
using platform::companyconnection::PairingStart;

// The part of the restore client a restore uses.
class pairingClient {
 public:
  virtual ~pairingClient() = default;
  virtual base::Result<PairingStart> StartPairingWithProof(const base::Context& ctx,
                                                           std::string_view proof_key) = 0;
  virtual base::Result<Activation> PollPairing(const base::Context& ctx,
                                               const PairingStart& pairing) = 0;
};
using ClientFactory =
    std::function<base::Result<std::shared_ptr<pairingClient>>(const Identity& identity)>;

// The factory the server gives: NewRestoreClient for the activation-endpoint setting.
ClientFactory RestoreClientFactory(std::string activation_endpoint);

// The proof key in memory. Active while a handle is registered and the clock is before its
// expiry; found inactive or cleared, the key is overwritten with zeros.
class Store {
 public:
  explicit Store(base::Clock now = {});
  ~Store();
  base::Result<std::string> Register(std::span<const std::uint8_t> key, base::Time expires);
  base::Error Bind(std::string_view handle, std::string_view pairing_id, base::Time expires);
  void Clear(std::string_view handle);
  std::optional<std::string> Proof(std::string_view pairing_id, std::string_view challenge);

 private:
  bool activeLocked();
  void wipeLocked();

  // Constant after construction.
  base::Clock now_;

  std::mutex mu_;
  // Guarded by mu_.
  std::array<std::uint8_t, 32> key_{};
  std::string handle_;
  std::string pairing_id_;
  base::Time expires_;
};

class Handler {
 public:
  Handler(std::shared_ptr<platform::companyconnection::BindingLoader> bindings,
          std::shared_ptr<platform::companyconnection::ConnectorSecretStore> secrets,
          ClientFactory clients, base::Clock now = {});

  // POST and DELETE of kRestorePath and POST of kCollectPath. Reads no acting user: the
  // pipeline's session and terms checks run first.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req);
  // kProofRoutes on the public origin.
  void ProofHandler(base::http::ResponseWriter& w, base::http::Request& req);

 private:
  struct attempt {
    std::string handle;
    Identity identity;
    PairingStart pairing;
    std::optional<Activation> approved;
  };
  struct outcome {
    int status;
    std::string code;             // empty: success
    base::json::Value body = {};  // the data object
  };
  outcome start(const base::Context& ctx);
  outcome collect(const base::Context& ctx);
  outcome matchesAttempt(base::http::Request& req);
  // The routes of ServeHTTP, under mu_, and of ProofHandler.
  friend struct HandlerRoutes;
  outcome startRoute(const base::Context& ctx, base::http::Request& req);
  outcome collectRoute(const base::Context& ctx, base::http::Request& req);
  outcome cancelRoute(const base::Context& ctx, base::http::Request& req);
  void AnswerProof(base::http::ResponseWriter& w, base::http::Request& req);
  base::Result<Identity> identity(const base::Context& ctx);
  bool allowProof();
  void clear();

  // Constant after construction.
  std::shared_ptr<platform::companyconnection::BindingLoader> bindings_;
  std::shared_ptr<platform::companyconnection::ConnectorSecretStore> secrets_;
  ClientFactory client_;
  base::Clock now_;
  Store store_;  // safe for concurrent use on its own

  // Held through a whole start, collection or cancellation, so that they run one at a time.
  std::mutex mu_;
  // Guarded by mu_.
  std::optional<attempt> current_;

  std::mutex rate_mu_;
  // Guarded by rate_mu_: the proof requests of the current rate window.
  std::optional<base::Time> window_;
  int requests_ = 0;
};

// The two faces of one handler.
base::http::Handler NewHandler(std::shared_ptr<Handler> handler);
base::http::Handler NewProofHandler(std::shared_ptr<Handler> handler);

}  // namespace credentialrestoreproof
