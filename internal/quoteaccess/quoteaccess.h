// Who may see and edit quotes: the current user as the business handlers see it, an actor's
// access, and the handler of the current-user and quote-visibility routes. Most business stores
// receive the Store through one of the role interfaces below. A stand-in for now: reads answer
// kNotImplemented and the handler 501 behind its 401 and 405 answers.
//
// The Store is safe for concurrent use, and implementations of the role interfaces must be:
// every business handler calls them from many threads.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"

namespace quoteaccess {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");
// The actor is not an active local user; the members package answers with the same text.
inline const base::Error ErrUnauthenticated = base::Sentinel("authenticated user not found");
// The same sentinel under its former name, until the server's wiring uses ErrUnauthenticated.
inline const base::Error& kErrUnauthenticated = ErrUnauthenticated;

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
