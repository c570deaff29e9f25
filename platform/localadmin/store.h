// The local administrator account in the database: which access state the installation is in,
// the first setup (with the first-run installation inside the same transaction), sign-in,
// session validation against the stored session version, terms acceptance, password change,
// and binding an existing company administrator. Nothing is kept in memory: every operation
// reads the database, and the operations that change the account serialise on SHARE ROW
// EXCLUSIVE table locks.
// The store and the failure limiter are safe for concurrent use.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "platform/localadmin/account.h"

namespace platform::localadmin {

// Receives the commit's error after the first setup and returns the setup's final error, so the
// first-run work can undo what lives outside the database when the commit did not happen.
using FirstRunFinisher = std::function<base::Error(const base::Error& commit_err)>;

// Runs inside the first setup's open transaction; an error rolls the setup back. An empty
// finisher means a commit error is returned unchanged.
using FirstRunHook =
    std::function<base::Result<FirstRunFinisher>(const base::Context& ctx, base::pg::Tx& tx)>;

struct StoreOptions {
  std::vector<std::string> business_tables;  // quoted identifiers
  FirstRunHook first_run;
};
using Option = std::function<void(StoreOptions&)>;

// The tables whose rows mean the installation is already in use: setup then needs a bound
// administrator, and setup locks them so that no row appears before it commits. Each name is
// "table" or "schema.table" in lower case; any other name stops the program, since the names
// come from code.
Option WithBusinessTables(std::vector<std::string> names);
// The first-run installation, run inside the first setup's transaction.
Option WithInitialData(FirstRunHook hook);

class Store : public AccountStore {
 public:
  // An empty clock means the system clock; options apply in order.
  Store(base::pg::Pool pool, base::Clock clock, std::vector<Option> options = {});
  // The same as Store(pool, clock, {WithInitialData(first_run)}).
  Store(base::pg::Pool pool, base::Clock clock, FirstRunHook first_run);

  // The state, the company binding's stage and host name (LOCAL and null without one) and the
  // terms; the cloud state is left null for the HTTP face to fill.
  base::Result<AccessStatus> Status(const base::Context& ctx) override;
  // Creates the administrator (or gives a bound one its password) with a pending terms
  // acceptance, all in one transaction with the first-run hook, which runs only when the
  // administrator is created here. ErrInvalidPassword before any
  // database work; ErrAlreadyConfigured once configured; ErrSetupNotAllowed while a binding is
  // required.
  base::Result<Principal> Setup(const base::Context& ctx, std::string_view password) override;
  // ErrSetupRequired before setup; ErrInvalidCredentials for a wrong password or while a binding is
  // required.
  base::Result<Principal> Authenticate(const base::Context& ctx,
                                       std::string_view password) override;
  // ErrUnauthenticated unless user_id is the active administrator with a password and exactly
  // this session version.
  base::Result<Principal> ValidateSession(const base::Context& ctx, std::int64_t session_version,
                                          const base::uuid::Uuid& user_id) override;
  // True unless user_id accepted this build's terms; any user may be asked.
  base::Result<bool> TermsAcceptanceRequired(const base::Context& ctx,
                                             const base::uuid::Uuid& user_id) override;
  // Records the acceptance; accepting again succeeds and keeps the first time.
  base::Error AcceptTerms(const base::Context& ctx, std::int64_t session_version,
                          const base::uuid::Uuid& user_id) override;
  // Verifies the current password and stores the new one under a raised session version, which
  // ends every other session. ErrInvalidCredentials for a wrong current password,
  // ErrInvalidPassword for a new one that breaks the policy (reported only after the current one
  // matched).
  base::Result<Principal> ChangePassword(const base::Context& ctx, std::int64_t session_version,
                                         std::string_view current_password,
                                         std::string_view new_password,
                                         const base::uuid::Uuid& user_id) override;
  // Makes an existing active ADMIN the system administrator, without a password yet (the next
  // Setup sets it). ErrAlreadyConfigured when an administrator exists, ErrUserNotFound,
  // ErrUserIneligible for an inactive user or another role.
  base::Error BindExisting(const base::Context& ctx, const base::uuid::Uuid& user_id);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  StoreOptions options_;
};

// Counts recent failed password checks (sign-in and password change together, for every client
// alike) so that guessing slows down: five failures within 300 seconds close it until the oldest
// of them is 300 seconds old; one success empties it. Shared by all requests.
class FailureLimiter {
 public:
  // An empty clock means the system clock.
  explicit FailureLimiter(base::Clock clock);

  // True while five or more failures are recent.
  bool Limited();
  // Records a failure now; true when that closes (or keeps closed) the limiter.
  bool RecordFailure();
  void Reset();

 private:
  // With mu_ held: drops failures 300 seconds old or older.
  void Expire(base::Time now);

  // Constant after construction.
  base::Clock clock_;

  std::mutex mu_;
  // Guarded by mu_.
  std::deque<base::Time> failures_;
};

}  // namespace platform::localadmin
