// Who may see and edit quotes: the current user as the business handlers see it, an actor's
// access, and the handler of the current-user and quote-visibility routes, which also hands the
// member routes to the members handler with this store as its repository. Most business stores
// receive the Store through one of the role interfaces below.
// Still a stand-in where quote access itself is not built yet: the current-user and
// company-quote-visibility routes answer 501 behind their 401 and 405 answers.
// The store, the handler and every implementation of the interfaces below are safe for
// concurrent use.
#pragma once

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
#include "platform/members/members.h"
#include "platform/members/store.h"

namespace quoteaccess {

// The current-user and quote-visibility routes this family answers itself.
inline constexpr std::string_view kRoutes[] = {
    "GET /api/v1/current-user",
    "PATCH /api/v1/current-user",
    "GET /api/v1/company-quote-visibility",
    "PUT /api/v1/company-quote-visibility",
};
// The local-user and member-invite routes, mounted with this family and handed to the members
// handler.
inline constexpr const auto& kMemberRoutes = platform::members::kRoutes;
// Those of them the public origin mounts.
inline constexpr const auto& kPublicMemberRoutes = platform::members::kPublicRoutes;

// The actor is not an active local user: the very error of the members store, so either name
// matches it.
inline const base::Error& ErrUnauthenticated = platform::members::ErrUnauthenticated;

struct Permissions {
  bool can_manage_company_settings = false;
  bool restrict_non_admin_to_own_quotes = true;
  bool can_view_all_quotes = false;
};

struct CurrentUser {
  base::uuid::Uuid id;
  std::string display_name;
  std::string phone;
  std::string email;
  bool is_system_administrator = false;
  Permissions permissions;
  std::string company_access_stage;  // "LOCAL", "COMPANY_PENDING" or "ACTIVE"
};

struct Access {
  base::uuid::Uuid actor_id = {};
  bool is_admin = false;
  // True when the company's visibility setting row is absent.
  bool restrict_non_admin_to_owner = true;
  bool OwnerOnly() const { return !is_admin && restrict_non_admin_to_owner; }
};

class CurrentUserReader {
 public:
  virtual ~CurrentUserReader() = default;
  virtual base::Result<CurrentUser> CurrentUserOf(const base::Context& ctx,
                                                  const base::uuid::Uuid& user_id) = 0;
};

class AccessResolver {
 public:
  virtual ~AccessResolver() = default;
  virtual base::Result<Access> Resolve(const base::Context& ctx,
                                       const base::uuid::Uuid& actor_id) = 0;
};

// Reads the current user and the access of an actor from the members store and the company's
// quote-visibility setting, and passes the member operations to the members store unchanged.
class Store : public CurrentUserReader,
              public AccessResolver,
              public platform::members::Repository {
 public:
  // members holds the same pool and clock.
  Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<platform::members::Store> members);

  // The members' current user with the visibility setting (restricting when its row is
  // absent); ErrUnauthenticated when no active local user has the id.
  base::Result<CurrentUser> CurrentUserOf(const base::Context& ctx,
                                          const base::uuid::Uuid& user_id) override;
  // One read of the active user and the setting; ErrUnauthenticated as above.
  base::Result<Access> Resolve(const base::Context& ctx, const base::uuid::Uuid& actor_id) override;

  base::Result<std::vector<platform::members::LocalUser>> ListLocalUsers(
      const base::Context& ctx, const base::uuid::Uuid& actor) override;
  base::Result<platform::members::LocalUser> UpdateLocalUserAccess(
      const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& target,
      const platform::members::LocalUserAccessInput& input) override;
  base::Error DeleteLocalUser(const base::Context& ctx, const base::uuid::Uuid& actor,
                              const base::uuid::Uuid& target) override;
  base::Result<platform::members::MemberInvite> CreateOrUpdateMemberInvite(
      const base::Context& ctx, const base::uuid::Uuid& actor, std::string_view email,
      std::string_view role) override;
  base::Result<std::vector<platform::members::MemberInvite>> ListMemberInvites(
      const base::Context& ctx, const base::uuid::Uuid& actor) override;
  base::Error DeleteMemberInvite(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& invite) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<platform::members::Store> members_;
};

// Serves the current-user and company-quote-visibility routes and hands the local-user and
// member-invite paths unchanged to members_handler; without one, to the members handler over
// store as its repository.
base::http::Handler NewHandler(std::shared_ptr<Store> store,
                               base::http::Handler members_handler = {});

}  // namespace quoteaccess
