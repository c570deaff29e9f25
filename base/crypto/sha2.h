// SHA-256 and SHA-512 digests, one-shot or streaming (for files and request bodies read in
// pieces). The functions cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding/byte_view.h"

namespace base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest Sha256(base::encoding::ByteView bytes) noexcept;
// The SHA-256 digest as 64 lower-case hex digits.
std::string Sha256Hex(base::encoding::ByteView bytes);
Sha512Digest Sha512(base::encoding::ByteView bytes) noexcept;

// SHA-256 over bytes fed in pieces. Finish returns the digest of everything fed since
// construction (or the last Finish) and starts over. Not thread-safe; movable, not copyable; a
// moved-from hasher may only be assigned to or destroyed.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(base::encoding::ByteView bytes) noexcept;
  Sha256Digest Finish() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base::crypto
