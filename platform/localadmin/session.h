// The local administrator's signed session cookies. The key is drawn fresh at every start, so a
// restart ends every session; the clock decides when a session has expired.
//
// A SessionManager is safe for concurrent use: its key and clock never change after start.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/clock.h"

namespace platform::localadmin {

class SessionManager {
 public:
  SessionManager(std::vector<std::uint8_t> key, base::Clock clock);

 private:
  std::vector<std::uint8_t> key_;
  base::Clock clock_;
};

// A manager with a fresh random 32-byte key; an empty clock means the system clock.
base::Result<std::shared_ptr<SessionManager>> NewRandomSessionManager(base::Clock clock);

}  // namespace platform::localadmin
