// The B2B gateway client: this installation's membership in the maker's B2B gateway. It enrols
// the bound company (its own X25519 and Ed25519 keys, registered under the company's tax id, and
// the gateway credential the gateway sends back to the enrolment callback), looks other
// installations up in the gateway's directory and pins their keys on first use, sends sealed
// documents through an immutable outbox, and polls the inbox, handing each opened document to
// the receive function. The gateway wakes the poll early through the signed trigger route.
//
// The database rows are the only shared state; the one-slot wake queue is the only shared memory.
// The client is safe for concurrent use; Run is started once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "platform/b2b/envelope/b2benvelope.h"
#include "platform/b2b/secrets/b2bsecrets.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector.h"
#include "platform/companyconnection/secret.h"

namespace base::http {
class Client;
struct ClientRequest;
}  // namespace base::http
namespace base::json {
class Value;
}  // namespace base::json

namespace platform::b2b::gateway {

// The signed pre-authentication routes on the public origin.
// From the route tables beside the handlers.
extern const std::span<const std::string_view> kEnrollmentRoutes;
extern const std::span<const std::string_view> kTriggerRoutes;
inline constexpr std::string_view kTriggerPath = "/api/v1/b2b-gateway/trigger";
inline constexpr std::string_view kEnrollmentPath = "/api/v1/b2b-gateway/enrollment";

// The gateway credential is this prefix and 43 base64url characters.
inline constexpr std::string_view kGatewayCredentialPrefix = "vmbg";

inline constexpr std::chrono::seconds retryInterval{30};
inline constexpr std::chrono::seconds pollInterval{300};
inline constexpr std::chrono::seconds pollTimeout{120};
inline constexpr std::chrono::seconds triggerMaxSkew{300};
inline constexpr int inboxLimit = 20;
inline constexpr std::size_t maxJSONBytes = 1'048'576;
inline constexpr std::size_t maxResponseBytes = 26'214'464;

inline const base::Error ErrNotEnabled = base::Sentinel("b2b gateway is not enabled");
inline const base::Error ErrAlreadyEnabled = base::Sentinel("b2b gateway is already enabled");
inline const base::Error ErrCompanyNotActive = base::Sentinel("company connection is not active");
inline const base::Error ErrInvalidTaxID = base::Sentinel("tax id must be 8 digits");
inline const base::Error ErrPeerKeyChanged =
    base::Sentinel("the other installation's public key changed");
inline const base::Error ErrPeerNotUsable =
    base::Sentinel("the other installation cannot receive this document");
inline const base::Error ErrDocumentConflict =
    base::Sentinel("this document id was already sent with different content");
inline const base::Error errUnexpectedPayload = base::Sentinel("unexpected gateway response");
inline const base::Error errNoPairedTaxID = base::Sentinel("pairing brought no tax id");

// A refusal of the gateway (a status of 300 or more); read with base::As<APIError>.
struct APIError {
  int Status = 0;
  std::string Code;  // the gateway's error code, may be empty
};
// "b2b gateway %d %s".
base::Error NewAPIError(int status, std::string code);

// A directory entry as callers see it.
struct Recipient {
  std::string OrganizationID;
  std::string OrganizationName;
  std::string InstallationID;
  std::string Product;  // "RFQ" or "VARNESTRA"
  std::string State;    // "ACTIVE" is the only state acted on
  bool operator==(const Recipient&) const = default;
};

// The enrolment as people see it. Stage is empty when the installation never enrolled.
struct Status {
  std::string Stage;
  std::string TaxID;
  std::string InstallationID;
  std::string StopReason;
};

// The result of Send.
struct Delivery {
  std::string DeliveryID;
  std::string State;
  bool RecipientRekeyed = false;
};

// One opened inbox document.
struct Received {
  b2b::envelope::Header Header;
  std::string Document;
};

class Client;
struct keys;
struct peer;
struct directoryEntry;
// The receiving hook; its error leaves the delivery unacknowledged. directory is the client
// itself, for the buyer check of the receiver.
using ReceiveFunc =
    std::function<base::Error(const base::Context& ctx, Client& directory, const Received& doc)>;

struct Config {
  base::pg::Pool Pool;
  std::shared_ptr<companyconnection::BindingLoader> Bindings;
  std::shared_ptr<companyconnection::ConnectorSecretStore> ConnectorSecrets;
  std::string ActivationEndpoint;
  std::string Product;  // "RFQ" or "VARNESTRA"
  ReceiveFunc Receive;
  // Absent: a client with a 60-second time-out that does not follow redirects.
  std::shared_ptr<base::http::Client> HTTPClient;
  base::Clock Now;  // absent: the system clock
  // The key that seals the private keys and the credential in the database. Absent: a random key
  // held in memory (development mode).
  std::shared_ptr<b2b::secrets::SealingKey> SealingKey;
  // The waits of automatic enrolment; returns false when ctx ended first. Absent: ctx.WaitFor.
  std::function<bool(const base::Context& ctx, std::chrono::seconds d)> Sleep;
};

// A queue of capacity one carrying empty tokens: offers never block and are dropped while a
// token waits.
class WakeQueue {
 public:
  // False when a token was already waiting (this one is dropped).
  bool Offer();
  // Waits up to d for a token and takes it; false on time-out or when ctx ends.
  bool Take(const base::Context& ctx, std::chrono::milliseconds d);
  bool Pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled by Offer
  // Guarded by mu_: whether a token waits.
  bool token_ = false;
};

// The wait after a poll that ended with err: pollInterval after success, ErrNotEnabled and
// INSTALLATION_DISABLED, retryInterval otherwise.
std::chrono::seconds inboxPollWait(const base::Error& err);

// The stop reason of an automatic enrolment attempt's error; empty: retry.
std::string stopReason(const base::Error& err);

// The signed trigger text and its signature: "v1=" + unpadded base64url of
// HMAC-SHA256(SHA-256(credential), "POST\n" path "\n" installation "\n" dispatch "\n" issued_at).
std::string TriggerCanonicalText(std::string_view path, std::string_view installation_id,
                                 std::string_view dispatch_id, std::string_view issued_at);
std::string TriggerSignature(std::string_view credential, std::string_view path,
                             std::string_view installation_id, std::string_view dispatch_id,
                             std::string_view issued_at);

class Client {
 public:
  explicit Client(Config config);

  // Automatic enrolment until it succeeds, stops with a reason, or ctx ends.
  void AutoEnable(const base::Context& ctx);
  // One enrolment attempt with tax_id.
  base::Error Enable(const base::Context& ctx, std::string_view tax_id);
  base::Result<Status> GetStatus(const base::Context& ctx);
  // Stage and stop reason, for the company-connection handler (empty on a read failure).
  companyconnection::B2BConnectionStatus ConnectionStatus(const base::Context& ctx);
  // The directory's installation of the company with tax_id and product; pins its keys.
  base::Result<Recipient> FindByTaxID(const base::Context& ctx, std::string_view tax_id,
                                      std::string_view product);

  // Seals (once per document id) and uploads document to the recipient installation.
  base::Result<Delivery> Send(const base::Context& ctx, std::string_view document_type,
                              std::string_view document_id, std::string_view document,
                              std::string_view recipient_installation_id);
  base::Result<std::string> DeliveryState(const base::Context& ctx, std::string_view document_id);
  // The inbox loop; returns when ctx ends.
  void Run(const base::Context& ctx);
  base::Error PollOnce(const base::Context& ctx);

  // kEnrollmentRoutes and kTriggerRoutes; signed requests checked by the handlers themselves,
  // so no acting user.
  base::http::Handler EnrollmentHandler();
  base::http::Handler TriggerHandler();

  const std::string& base_url() const { return base_url_; }
  WakeQueue& wake() { return wake_; }

 private:
  friend base::Result<std::shared_ptr<Client>> New(Config config);
  friend struct ClientRoutes;

  // The routes of EnrollmentHandler and TriggerHandler.
  void Enroll(base::http::ResponseWriter& w, base::http::Request& req);
  void AcceptTrigger(base::http::ResponseWriter& w, base::http::Request& req);

  base::Error enableWithPairedTaxID(const base::Context& ctx);
  base::Result<keys> loadKeys(const base::Context& ctx);
  base::Result<std::string> credential(const base::Context& ctx);
  base::Result<std::string> sealingKey(const base::Context& ctx);
  base::Result<std::tuple<peer, bool>> lookUpPeer(const base::Context& ctx,
                                                  std::string_view installation_id);
  base::Result<std::tuple<peer, bool>> pin(const base::Context& ctx, const directoryEntry& entry,
                                           bool repin);
  base::Error receive(const base::Context& ctx, const keys& k, const b2b::envelope::Party& self,
                      const std::string& delivery_id, const std::string& header64,
                      const std::string& signature64);

  // Gateway calls; output receives the answer's data member (absent: not read).
  base::Error call(const base::Context& ctx, std::string_view method, std::string_view path,
                   std::string_view gateway_credential, const std::string* input,
                   base::json::Value* output);
  base::Error authorized(const base::Context& ctx, std::string_view method, std::string_view path,
                         const std::string* input, base::json::Value* output);
  base::Result<base::http::ClientRequest> newRequest(const base::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     std::string body,
                                                     std::string_view gateway_credential);
  base::Error do_(const base::Context& ctx, const base::http::ClientRequest& req,
                  base::json::Value* output);
  base::Time now() const { return config_.Now(); }

  Config config_;
  std::string base_url_;
  WakeQueue wake_;
};

// Fails with VelmarisBaseURL's error, "b2b gateway product must be RFQ or VARNESTRA" or
// "b2b gateway connector secret store is required".
base::Result<std::shared_ptr<Client>> New(Config config);

}  // namespace platform::b2b::gateway
