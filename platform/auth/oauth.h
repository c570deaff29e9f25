// Member sign-in through the maker's login broker: the browser goes to the broker with a random
// state and a PKCE (S256) challenge, the state and verifier wait in a signed transaction cookie of
// five minutes, and the callback exchanges the code and verifier over a back channel for the
// member's identity, claims it into local_users and issues the member session.
// An OAuthHandler is built per request by the public origin and is read-only once made; the
// claimer is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "platform/auth/member_session.h"

namespace base::http {
class Client;
struct ClientOptions;
}  // namespace base::http

namespace platform::auth {

inline const base::Error errBrokerIdentityInvalid = base::Sentinel("broker identity is invalid");
inline const base::Error errInstallationDisabled = base::Sentinel("installation disabled");
inline const base::Error ErrTarnvikCompanyRequired =
    base::Sentinel("Tarnvik organization is required");
inline const base::Error ErrTarnvikCompanyMismatch =
    base::Sentinel("Tarnvik organization does not match company binding");
inline const base::Error ErrCompanyNotActivated = base::Sentinel("company binding is required");

inline constexpr int kOAuthTransactionSeconds = 300;
inline constexpr std::string_view kLoginPath = "/api/auth/login/tarnvik";
inline constexpr std::string_view kCallbackPath = "/api/auth/callback/velmaris";
inline constexpr std::string_view kSignInCompletePath = "/auth/tarnvik/complete";

// The back channel's limits, which the handler's own client enforces: one exchange takes at most
// this long, redirects are answers, not hops, and a longer answer is refused.
inline constexpr int kBrokerTimeoutSeconds = 10;
inline constexpr std::size_t kBrokerMaxResponseBytes = 65536;

struct OAuthConfig {
  std::string BrokerBase;  // an HTTPS origin, no path
  std::string InstallationID;
  std::string OrganizationName;
  std::function<base::Result<std::string>(const base::Context&)> InstallationCredential;
};

// What the broker says of the member who signed in.
struct TarnvikIdentity {
  std::string Subject;
  std::string DisplayName;
  std::string Phone;  // the broker sends none
  std::string Email;
  base::uuid::Uuid OrganizationID;
  std::string OrganizationName;
};

class IdentityClaimer {
 public:
  virtual ~IdentityClaimer() = default;
  // The local user the identity now is.
  virtual base::Result<base::uuid::Uuid> ClaimIdentity(const base::Context& ctx,
                                                       const TarnvikIdentity& identity) = 0;
};

// Claims into local_users in one transaction, under a shared lock on the company binding row,
// and consumes a pending invitation for the member's e-mail address.
class PostgresIdentityClaimer : public IdentityClaimer {
 public:
  PostgresIdentityClaimer(base::pg::Pool pool, base::Clock clock);
  base::Result<base::uuid::Uuid> ClaimIdentity(const base::Context& ctx,
                                               const TarnvikIdentity& identity) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// A context whose broker exchanges use transport's trusted CAs and address mapping instead of the
// system's; the handler's time-out, size cap and refusal of redirects replace transport's own.
base::Context WithBrokerTransport(const base::Context& parent, base::http::ClientOptions transport);

class OAuthHandler {
 public:
  // GET kLoginPath and GET kCallbackPath; anything else answers 405 "method not allowed".
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;

  // The member session's check and sign-out, under the same secret.
  base::http::Handler Middleware(std::shared_ptr<LocalUserLoader> loader,
                                 base::http::Handler next) const;
  base::http::Handler LogoutHandler() const;

  // The identity behind code, as the broker tells it (exposed for the exchange's own tests).
  base::Result<TarnvikIdentity> Exchange(const base::Context& ctx, std::string_view code,
                                         std::string_view verifier) const;

 private:
  friend base::Result<std::shared_ptr<const OAuthHandler>> NewOAuthHandler(
      OAuthConfig, base::Clock, std::vector<std::uint8_t>, std::shared_ptr<IdentityClaimer>);
  OAuthHandler(OAuthConfig config, base::Clock clock, std::vector<std::uint8_t> secret,
               std::shared_ptr<IdentityClaimer> claimer);

  // The routes of ServeHTTP.
  friend struct OAuthRoutes;
  void StartSignIn(base::http::ResponseWriter& w, base::http::Request& req) const;
  void Callback(base::http::ResponseWriter& w, base::http::Request& req) const;

  OAuthConfig config_;
  base::Clock clock_;
  std::vector<std::uint8_t> key_;
  SessionManager sessions_;
  std::shared_ptr<IdentityClaimer> claimer_;
  std::shared_ptr<const base::http::Client> client_;
};

// Fails with the first of: "login broker must be an HTTPS origin", "installation ID is required",
// "organization name is required", "installation credential reader is required", "session secret
// must be at least 32 bytes", "identity claimer is required". An empty clock is the system clock.
base::Result<std::shared_ptr<const OAuthHandler>> NewOAuthHandler(
    OAuthConfig config, base::Clock clock, std::vector<std::uint8_t> session_secret,
    std::shared_ptr<IdentityClaimer> claimer);

struct OAuthHandlerResult {
  std::shared_ptr<const OAuthHandler> handler;  // null when not available
  bool available = false;                       // false: the secret could not be read
};
// The handler when the session secret can be read; an unreadable secret is (null, false) and no
// error; a construction failure is its error.
base::Result<OAuthHandlerResult> NewOAuthHandlerIfSessionSecretAvailable(
    const base::Context& ctx, OAuthConfig config, OAuthSessionSecretReader& secrets,
    base::Clock clock, std::shared_ptr<IdentityClaimer> claimer);

// True for "https://host[:port]" and nothing more: no user, path (not even "/"), query or
// fragment.
bool ValidBrokerBase(std::string_view base);

// The account text when it is one bare RFC 5322 address shorter than 255 bytes, else "".
std::string EmailFromAccount(std::string_view account);

}  // namespace platform::auth
