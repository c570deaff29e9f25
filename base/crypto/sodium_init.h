// Private to base/crypto: libsodium wants sodium_init() before first use; this runs it once.
#pragma once

namespace base::crypto::internal {

void EnsureSodium() noexcept;

}  // namespace base::crypto::internal
