#include "base/crypto/sodium_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace base::crypto::internal {

void EnsureSodium() noexcept {
  static const bool ready = [] {
    // Failure means libsodium cannot find a random source; nothing in this process is safe then.
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace base::crypto::internal
