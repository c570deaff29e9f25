#include "platform/localadmin/session.h"

#include <utility>

#include "base/crypto/random.h"

namespace platform::localadmin {

constexpr std::size_t kSessionKeyBytes = 32;

SessionManager::SessionManager(std::vector<std::uint8_t> key, base::Clock clock)
    : key_(std::move(key)), clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

base::Result<std::shared_ptr<SessionManager>> NewRandomSessionManager(base::Clock clock) {
  // The random source aborts the process rather than fail, so there is no error to report yet.
  return std::make_shared<SessionManager>(base::crypto::RandomBytes(kSessionKeyBytes),
                                          std::move(clock));
}

}  // namespace platform::localadmin
