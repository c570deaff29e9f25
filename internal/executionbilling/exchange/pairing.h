// The LAN pairing window: the short period (at most five minutes) in which one phone of the
// sibling field-report product may pair with this server over the local network. Opening it
// starts the LAN pairing responder with a fresh offer, its DNS-SD announcement and the phone
// bootstrap HTTPS server whose enrollment document the administrator's screen shows as a QR
// code. At most one window per server; its mutex is taken after the product listener's, never
// before, and no network or file work runs under it but the closing of what the window started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/json/value.h"
#include "base/timeutil/time.h"
#include "internal/executionbilling/exchange/detached_tasks.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/pairing/responder.h"

namespace base::http {
class Server;
}

namespace executionbilling::exchange {

inline constexpr std::string_view kPairServiceType = "_tarnvik-pair._tcp";
inline constexpr std::string_view kEnrollmentProtocol = "tarnvik-phone-enrollment/v1";
inline constexpr int kMaxWaitingClaims = 4;
inline constexpr size_t kBootstrapConnections = 16;
inline constexpr std::chrono::seconds kBootstrapIdle{30};

// The running announcement of a window.
class pairingAdvertisement {
 public:
  virtual ~pairingAdvertisement() = default;
  virtual void Shutdown() = 0;
};

// A phone's claim as it posted it; the token is cleared before it is kept.
struct phoneClaimInput {
  std::string token;
  std::string signingPublicKey;
  std::string encryptionPublicKey;
  std::string label;
  std::string existingInstallationId;
  friend bool operator==(const phoneClaimInput&, const phoneClaimInput&) = default;
};
bool validPhoneClaim(const phoneClaimInput& claim);

struct phonePending {
  std::string claimId;
  std::string label;
  std::string keyId;
  std::string status;  // "PENDING_CONFIRMATION", "CONFIRMING", "ACTIVE", "AWAITING_PROOF", …
};

struct confirmedPhone {
  phoneClaimInput input;
  std::string installation;
  std::int64_t generation = 0;  // 0 for a new phone
};

struct phoneClaim {
  phoneClaimInput input;
  phonePending pending;
  bool done = false;
  std::optional<base::json::Value> response;
};

// The window's phone bootstrap server and its one claim.
struct phoneBootstrap {
  // Constant once the window holds it.
  base::Context ctx = base::Context::Background();
  std::shared_ptr<base::http::Server> server;
  std::array<std::uint8_t, 32> tokenHash{};
  std::string company;
  std::string installation;
  platform::localtransfer::authority::Key varnestra;
  base::json::Value metadata;
  std::string expires_text;
  base::Time expires_at;

  // Guarded by the window's mutex (productPairing::mu).
  std::optional<phoneClaim> claim;
  int waiters = 0;
  std::condition_variable changed;

  // Read by accepts.
  std::mutex confirmed_mu;
  // Guarded by confirmed_mu.
  std::shared_ptr<const confirmedPhone> confirmed;

  ~phoneBootstrap();
  bool validToken(std::string_view token, base::Time now) const;
  bool accepts(const platform::localtransfer::pairing::Peer& peer);
};

// The short pairing URI of an enrollment document.
std::string shortURI(const base::json::Value& enrollment);

// The authority key matches the claim: company, product "tuvo", installation, actor subject
// "phone:<installation>", both key texts, the key id of the claimed signing key, generation > 0.
bool phoneKeyMatches(const platform::localtransfer::authority::Key& key, std::string_view company,
                     std::string_view installation, const phoneClaimInput& claim);

class productPairing {
 public:
  productPairing();
  ~productPairing();
  productPairing(const productPairing&) = delete;
  productPairing& operator=(const productPairing&) = delete;

  // Ends the current window; the caller holds mu.
  void closeLocked();
  // Runs a task of a window on a thread of its own; the destructor waits for them.
  void spawn(std::function<void()> task);

  std::mutex mu;
  // Guarded by mu.
  std::shared_ptr<platform::localtransfer::pairing::Responder> responder;
  struct Socket;
  std::shared_ptr<Socket> listener;  // the pairing endpoint, shut down on close
  std::unique_ptr<pairingAdvertisement> advertisement;
  base::CancelFunc cancel;
  base::Time expiresAt;
  std::shared_ptr<phoneBootstrap> bootstrap;

 private:
  DetachedTasks tasks_;  // safe for concurrent use on its own
};

}  // namespace executionbilling::exchange
