// Who may see and edit quotes: the current user as the business handlers see it, an actor's
// access, and the handler of the current-user and quote-visibility routes. Most business stores
// receive the Store through one of the role interfaces below. A stand-in for now: reads answer
// platform::standin::kNotImplemented and the handler 501 behind its 401 and 405 answers.
// The store, the handler and every implementation of the interfaces below are safe for
// concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"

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
inline constexpr std::string_view kMemberRoutes[] = {
    "GET /api/v1/local-users",
    "PATCH /api/v1/local-users/{userId}",
    "DELETE /api/v1/local-users/{userId}",
    "GET /api/v1/member-invites",
    "POST /api/v1/member-invites",
    "DELETE /api/v1/member-invites/{inviteId}",
};

// The actor is not an active local user; the members package answers with the same text.
inline const base::Error ErrUnauthenticated = base::Sentinel("authenticated user not found");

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

// What the store needs of the members store: the member's view of the current user, which it
// extends with the quote-visibility permissions.
class MemberUsers {
 public:
  virtual ~MemberUsers() = default;
  virtual base::Result<CurrentUser> MemberCurrentUser(const base::Context& ctx,
                                                      const base::uuid::Uuid& user_id) = 0;
};

class Store : public CurrentUserReader, public AccessResolver {
 public:
  Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<MemberUsers> members);

  base::Result<CurrentUser> CurrentUserOf(const base::Context& ctx,
                                          const base::uuid::Uuid& user_id) override;
  base::Result<Access> Resolve(const base::Context& ctx, const base::uuid::Uuid& actor_id) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<MemberUsers> members_;
};

// Serves the current-user and company-quote-visibility routes and hands the local-user and
// member-invite paths unchanged to members_handler (501 while it is empty).
base::http::Handler NewHandler(std::shared_ptr<Store> store, base::http::Handler members_handler);

}  // namespace quoteaccess
