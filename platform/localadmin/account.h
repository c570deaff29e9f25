// What the local administrator's store, sessions and HTTP face share: the access states, the
// principal a session names, the terms document of this build, and the errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/uuid/uuid.h"

namespace base::json {
class Writer;
}  // namespace base::json

namespace platform::localadmin {

inline constexpr std::string_view kStateSetupRequired = "SETUP_REQUIRED";
inline constexpr std::string_view kStateLoginRequired = "LOGIN_REQUIRED";
inline constexpr std::string_view kStateBindingRequired = "BINDING_REQUIRED";

// The terms of use this build asks the administrator to accept: an acceptance counts only for
// this version and this digest of its text.
inline constexpr std::string_view kTermsVersion = "2026-11-01";
inline constexpr std::string_view kTermsSHA256 =
    "5d1f3b0c8e6a4f2b9c7d1e3a5b7c9d0e2f4a6b8c0d1e3f5a7b9c1d3e5f7a9b0c";
inline constexpr std::string_view kTermsURL =
    "https://www.velmaris.com/legal/tarnvik/2026-11-01.html";

inline const base::Error ErrAlreadyConfigured =
    base::Sentinel("local administrator is already configured");
inline const base::Error ErrSetupNotAllowed =
    base::Sentinel("local administrator setup is not allowed");
inline const base::Error ErrSetupRequired = base::Sentinel("local administrator setup is required");
inline const base::Error ErrInvalidCredentials =
    base::Sentinel("local administrator credentials are invalid");
inline const base::Error ErrUnauthenticated =
    base::Sentinel("local administrator session is unauthenticated");
inline const base::Error ErrInconsistentState =
    base::Sentinel("local administrator configuration is inconsistent");
inline const base::Error ErrUserNotFound = base::Sentinel("local administrator user was not found");
inline const base::Error ErrUserIneligible =
    base::Sentinel("local administrator user is ineligible");
inline const base::Error ErrInvalidPassword =
    base::Sentinel("password must contain 8 to 64 Unicode code points");
inline const base::Error ErrInvalidPasswordHash = base::Sentinel("stored password hash is invalid");

// The administrator a session stands for.
struct Principal {
  base::uuid::Uuid user_id;
  std::int64_t session_version = 0;  // raised by every password change
  bool terms_acceptance_required = false;
  friend bool operator==(const Principal&, const Principal&) = default;
};

// The answer of the access status route, members in this order.
struct AccessStatus {
  std::string state;
  std::string company_access_stage = "LOCAL";
  std::optional<std::string> hostname;
  std::optional<std::string> cloud_state;
  std::string terms_version = std::string(kTermsVersion);
  std::string terms_url = std::string(kTermsURL);
};

// {"state":…,"companyAccessStage":…,"hostname":…,"cloudState":…,"termsVersion":…,"termsUrl":…},
// as its text or as the next value of out.
std::string ToJson(const AccessStatus& status);
void WriteAccessStatus(base::json::Writer& out, const AccessStatus& status);

// The store's operations as the HTTP face uses them.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  virtual base::Result<AccessStatus> Status(const base::Context& ctx) = 0;
  virtual base::Result<Principal> Setup(const base::Context& ctx, std::string_view password) = 0;
  virtual base::Result<Principal> Authenticate(const base::Context& ctx,
                                               std::string_view password) = 0;
  virtual base::Result<Principal> ValidateSession(const base::Context& ctx,
                                                  std::int64_t session_version,
                                                  const base::uuid::Uuid& user_id) = 0;
  virtual base::Result<bool> TermsAcceptanceRequired(const base::Context& ctx,
                                                     const base::uuid::Uuid& user_id) = 0;
  virtual base::Error AcceptTerms(const base::Context& ctx, std::int64_t session_version,
                                  const base::uuid::Uuid& user_id) = 0;
  virtual base::Result<Principal> ChangePassword(const base::Context& ctx,
                                                 std::int64_t session_version,
                                                 std::string_view current_password,
                                                 std::string_view new_password,
                                                 const base::uuid::Uuid& user_id) = 0;
};

}  // namespace platform::localadmin
