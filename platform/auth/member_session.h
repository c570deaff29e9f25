// The member session of the public origin: a signed cookie that a company member receives after
// signing in through the login broker, its CSRF companion, the check every public business
// request passes, and sign-out. Stateless: a session holds while its signature verifies, its
// expiry lies ahead and the user it names is an active member.
// A SessionManager is read-only after it is made and safe for concurrent use; so are the
// handlers it returns, given a loader that is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "platform/runtimeconfig/secrets.h"

namespace platform::auth {

inline const base::Error ErrLocalUserNotFound = base::Sentinel("local user not found");
inline const base::Error ErrOAuthSessionSecretUnavailable =
    base::Sentinel("OAuth session secret unavailable");
inline const base::Error kLocalUserIDRequired = base::Sentinel("local user ID is required");

inline constexpr int kMemberSessionSeconds = 8 * 60 * 60;
// Sign-out of the public origin.
inline constexpr std::string_view kMemberLogoutPath = "/api/auth/session";

// What the session check needs to know of a member.
struct LocalUser {
  base::uuid::Uuid id;
  std::string role;
  bool is_active = false;
};

class LocalUserLoader {
 public:
  virtual ~LocalUserLoader() = default;
  // The user, or ErrLocalUserNotFound when no user has the id.
  virtual base::Result<LocalUser> LoadLocalUser(const base::Context& ctx,
                                                const base::uuid::Uuid& user_id) = 0;
};

// The payload of a member session cookie.
struct SessionData {
  base::uuid::Uuid user_id;
  std::string csrf;
  std::int64_t expires_at = 0;  // Unix seconds
};

// "__Host-" + product slug + "_session" and "_csrf", from the identity current at each call.
std::string SessionCookieName();
std::string CSRFCookieName();

class SessionManager {
 public:
  // key is the OAuth session secret; an empty clock means the system clock.
  SessionManager(std::vector<std::uint8_t> key, base::Clock clock);

  // Sets both member cookies of a fresh eight-hour session; kLocalUserIDRequired for the nil id.
  base::Error Issue(base::http::ResponseWriter& w, const base::uuid::Uuid& user_id) const;

  // The payload of a value this manager signed, when it names a non-nil user and a CSRF token;
  // the expiry is not judged here.
  std::optional<SessionData> Verify(std::string_view value) const;

  // Guards a public business route: 401 UNAUTHENTICATED without a valid unexpired session or
  // when the loader finds no such user, 500 INTERNAL_ERROR when it fails otherwise, 403
  // ACCESS_NOT_GRANTED for a user that differs or is inactive, 403 CSRF_REJECTED on an unsafe
  // method without a matching CSRF cookie and header; otherwise next runs with the member as
  // the acting user.
  base::http::Handler Middleware(std::shared_ptr<LocalUserLoader> loader,
                                 base::http::Handler next) const;

  // DELETE /api/auth/session of the public origin: checks the session (not the user) and its
  // CSRF proof, deletes both cookies and answers 204; any other method or path answers 405 with
  // the plain text "method not allowed".
  base::http::Handler LogoutHandler() const;

 private:
  // The session of the request when it verifies and has not expired.
  std::optional<SessionData> CurrentSession(const base::http::Request& req) const;

  std::vector<std::uint8_t> key_;
  base::Clock clock_;
};

// Where the key of the member sessions comes from.
class OAuthSessionSecretReader {
 public:
  virtual ~OAuthSessionSecretReader() = default;
  // The secret, or ErrOAuthSessionSecretUnavailable.
  virtual base::Result<std::vector<std::uint8_t>> ReadOAuthSessionSecret(
      const base::Context& ctx) = 0;
};

// Installed mode: the machine secret, accepted when it is 32 to 1024 bytes long and holds no NUL,
// line feed or carriage return.
class MachineOAuthSessionSecretReader : public OAuthSessionSecretReader {
 public:
  explicit MachineOAuthSessionSecretReader(std::shared_ptr<runtimeconfig::SecretStore> secret);
  base::Result<std::vector<std::uint8_t>> ReadOAuthSessionSecret(const base::Context& ctx) override;

 private:
  std::shared_ptr<runtimeconfig::SecretStore> secret_;
};

// Every other runtime mode.
class UnavailableOAuthSessionSecretReader : public OAuthSessionSecretReader {
 public:
  base::Result<std::vector<std::uint8_t>> ReadOAuthSessionSecret(const base::Context&) override {
    return base::Fail(ErrOAuthSessionSecretUnavailable);
  }
};

// A secret known in advance: for tests and benchmarks, which have no machine secret.
class FixedOAuthSessionSecretReader : public OAuthSessionSecretReader {
 public:
  explicit FixedOAuthSessionSecretReader(std::vector<std::uint8_t> secret)
      : secret_(std::move(secret)) {}
  base::Result<std::vector<std::uint8_t>> ReadOAuthSessionSecret(const base::Context&) override {
    return secret_;
  }

 private:
  std::vector<std::uint8_t> secret_;
};

// The reader for this runtime mode: the machine secret "oauth-session" exactly when the mode is
// "installed".
std::unique_ptr<OAuthSessionSecretReader> NewOAuthSessionSecretReader(
    std::string_view runtime_mode);

}  // namespace platform::auth
