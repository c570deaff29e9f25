#include "platform/localadmin/store.h"

#include <utility>

namespace platform::localadmin {

Store::Store(base::pg::Pool pool, base::Clock clock, FirstRunHook first_run)
    : pool_(std::move(pool)),
      clock_(clock ? std::move(clock) : base::timeutil::SystemClock()),
      first_run_(std::move(first_run)) {}

FailureLimiter::FailureLimiter(base::Clock clock)
    : clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

}  // namespace platform::localadmin
