// The installed server's software update: the persisted update state, the status and check
// routes on the loopback listener, and the weekly automatic check. Until the update subsystem is
// built the routes answer 501 NOT_IMPLEMENTED (another method 405 with Allow), restoring the
// saved state reports kNotImplemented and the scheduler only waits for its context to end.
//
// The state store and the Handler are safe for concurrent use: they hold only the pool, the clock
// and fixed settings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace platform::softwareupdate {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

// The single row of saved update state (last verified release decision, weekly slot claims).
class PostgresStateStore {
 public:
  // An empty clock means the system clock.
  PostgresStateStore(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

class Handler {
 public:
  // runtime_mode is VARNESTRA_RUNTIME_MODE as read at start; everything but the routes is inert
  // outside installed mode.
  Handler(std::string runtime_mode, std::shared_ptr<PostgresStateStore> state, base::Clock clock);

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;

  // Brings back the saved release decision; the server logs a failure and starts anyway.
  base::Error Restore(const base::Context& ctx);

  // Runs the weekly automatic check until ctx ends; each failed check goes to on_failure and
  // the loop goes on.
  void RunScheduler(const base::Context& ctx,
                    const std::function<void(const base::Error&)>& on_failure);

 private:
  std::string runtime_mode_;
  std::shared_ptr<PostgresStateStore> state_;
  base::Clock clock_;
  base::http::Handler routes_;
};

}  // namespace platform::softwareupdate
