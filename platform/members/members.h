// The people of the bound company inside this installation: their local users (role and active
// flag), the invites that give a role to someone who has not signed in yet, and the signed-in
// user's own profile, CurrentUser, which the pipeline gates and the quote-access layer read.
//
// Only an active company administrator administers members: an active ADMIN who is not the
// local system administrator and belongs to the organisation of an ACTIVE company binding. So
// on the loopback side, where the actor is always the system administrator, every member
// operation ends in 403 after its input checks.
//
// The handler is not mounted by itself: the quote-access handler receives these routes and
// hands them on, with its own store (which forwards to Store) as the Repository.
// Every Repository and CurrentUserReader implementation and the handler are safe for concurrent
// use.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace platform::members {

// The loopback side mounts every member route; the public origin only the list and the access
// update (removing users and the invites are loopback only). From the route table beside the
// handler.
extern const std::span<const std::string_view> kRoutes;
extern const std::span<const std::string_view> kPublicRoutes;

inline const base::Error ErrUnauthenticated = base::Sentinel("authenticated user not found");
inline const base::Error ErrForbidden = base::Sentinel("administrator permission required");
inline const base::Error ErrInvalidInput = base::Sentinel("invalid user profile");
inline const base::Error ErrLocalUserInput = base::Sentinel("invalid local user access");
// Also a missing invite.
inline const base::Error ErrLocalUser = base::Sentinel("local user not found");
inline const base::Error ErrLastActiveAdmin =
    base::Sentinel("last active administrator is required");
inline const base::Error ErrCannotDeleteSelf = base::Sentinel("cannot delete yourself");
inline const base::Error ErrCannotDeleteSystemAdmin =
    base::Sentinel("cannot delete the system administrator");
inline const base::Error ErrMemberHasRecords =
    base::Sentinel("member has records and cannot be deleted");

// The roles this package writes; "SYSTEM" marks service identities it never lists or changes.
inline constexpr std::string_view kRoleAdmin = "ADMIN";
inline constexpr std::string_view kRoleMember = "MEMBER";

struct LocalUser {
  base::uuid::Uuid id;
  std::string display_name;
  std::string email;
  std::string role;
  bool is_active = false;
  base::Time updated_at;
};

struct MemberInvite {
  base::uuid::Uuid id;
  std::string email;  // lower case
  std::string role;
  bool is_active = false;
  base::Time created_at;
  base::uuid::Uuid created_by;
};

struct Permissions {
  bool can_manage_company_settings = false;
};

struct CurrentUser {
  base::uuid::Uuid id;
  std::string display_name;
  std::string phone;
  std::string email;
  bool is_system_administrator = false;
  bool is_admin = false;  // role ADMIN; never written to JSON
  Permissions permissions;
  std::string company_access_stage;  // "LOCAL" without a binding, else the binding's stage
};

struct ProfileInput {
  std::string display_name;
  std::string phone;
  std::string email;
};

struct LocalUserAccessInput {
  std::string role;
  bool is_active = false;
};

// What the handler needs; the first id is always the acting user's.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Result<std::vector<LocalUser>> ListLocalUsers(const base::Context& ctx,
                                                              const base::uuid::Uuid& actor) = 0;
  virtual base::Result<LocalUser> UpdateLocalUserAccess(const base::Context& ctx,
                                                        const base::uuid::Uuid& actor,
                                                        const base::uuid::Uuid& target,
                                                        const LocalUserAccessInput& input) = 0;
  virtual base::Error DeleteLocalUser(const base::Context& ctx, const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& target) = 0;
  virtual base::Result<MemberInvite> CreateOrUpdateMemberInvite(const base::Context& ctx,
                                                                const base::uuid::Uuid& actor,
                                                                std::string_view email,
                                                                std::string_view role) = 0;
  virtual base::Result<std::vector<MemberInvite>> ListMemberInvites(
      const base::Context& ctx, const base::uuid::Uuid& actor) = 0;
  virtual base::Error DeleteMemberInvite(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& invite) = 0;
};

// The current user as a gate in front of the handlers read it, handed on in the request's context
// so that the handler answering the same request need not read the row again. CurrentUserIn
// finds it only for user_id; nullptr otherwise.
base::Context WithCurrentUser(const base::Context& parent, CurrentUser user);
const CurrentUser* CurrentUserIn(const base::Context& ctx, const base::uuid::Uuid& user_id);

// How the maintenance gate and the public company access gate read the current user.
class CurrentUserReader {
 public:
  virtual ~CurrentUserReader() = default;
  // ErrUnauthenticated when no active local user has the id.
  virtual base::Result<CurrentUser> CurrentUserOf(const base::Context& ctx,
                                                  const base::uuid::Uuid& user_id) = 0;
};

// Serves kRoutes: 401 UNAUTHENTICATED without an acting user, 422 VALIDATION_ERROR for a path
// value that is no UUID or a body that does not decode (at most 4096 bytes, no unknown members,
// both members required), the store's errors as its sentinels say, 405 METHOD_NOT_ALLOWED for
// anything else.
base::http::Handler NewHandler(std::shared_ptr<Repository> repository);

}  // namespace platform::members
