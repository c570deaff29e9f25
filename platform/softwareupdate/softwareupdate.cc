#include "platform/softwareupdate/softwareupdate.h"

#include <utility>

#include "platform/standin/standin.h"

namespace platform::softwareupdate {

PostgresStateStore::PostgresStateStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

Handler::Handler(std::string runtime_mode, std::shared_ptr<PostgresStateStore> state,
                 base::Clock clock)
    : runtime_mode_(std::move(runtime_mode)),
      state_(std::move(state)),
      clock_(clock ? std::move(clock) : base::timeutil::SystemClock()),
      // The session check of the loopback pipeline stands in front of these routes, so they
      // read no acting user themselves.
      routes_(platform::standin::NotImplementedRoutes(kRoutes, {.require_actor = false})) {}

void Handler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const {
  routes_(w, req);
}

base::Error Handler::Restore(const base::Context&) { return platform::standin::kNotImplemented; }

void Handler::RunScheduler(const base::Context& ctx,
                           const std::function<void(const base::Error&)>&) {
  ctx.Wait();
}

}  // namespace platform::softwareupdate
