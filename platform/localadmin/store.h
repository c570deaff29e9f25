// The local administrator account in the database: access state, first setup (with the
// first-run installation inside the same transaction), sign-in and session validation. The
// operations come with the accounts subsystem; until then the store only holds what the server
// hands it at start.
//
// The Store and the FailureLimiter are safe for concurrent use: every request shares them.
#pragma once

#include <functional>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"

namespace platform::localadmin {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

// Receives the commit's error after the first setup and returns the setup's final error, so the
// first-run work can undo what lives outside the database when the commit did not happen.
using FirstRunFinisher = std::function<base::Error(const base::Error& commit_err)>;

// Runs inside the first setup's open transaction; an error rolls the setup back. An empty
// finisher means a commit error is returned unchanged.
using FirstRunHook =
    std::function<base::Result<FirstRunFinisher>(const base::Context& ctx, base::pg::Tx& tx)>;

class Store {
 public:
  // An empty clock means the system clock; an empty hook installs nothing at first setup.
  Store(base::pg::Pool pool, base::Clock clock, FirstRunHook first_run = {});

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  FirstRunHook first_run_;
};

// Counts recent failed sign-ins so that password guessing slows down; shared by all requests.
class FailureLimiter {
 public:
  explicit FailureLimiter(base::Clock clock);

 private:
  base::Clock clock_;
};

}  // namespace platform::localadmin
