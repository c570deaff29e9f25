// Message authentication and key derivation on SHA-256 (HMAC, HKDF), and the constant-time
// comparison that checking a MAC or token needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::crypto {

// HMAC-SHA-256 with a key of any length.
std::array<std::uint8_t, 32> HmacSha256(base::encoding::ByteView key,
                                        base::encoding::ByteView message) noexcept;

// HKDF-SHA-256 extract-and-expand: length bytes of output keying material. An empty salt means
// 32 zero bytes. Length above 255 * 32 = 8160 is an error.
base::Result<std::vector<std::uint8_t>> HkdfSha256(base::encoding::ByteView ikm,
                                                   base::encoding::ByteView salt,
                                                   base::encoding::ByteView info,
                                                   std::size_t length);

// True when a and b hold the same bytes, taking the same time wherever they differ. Lengths are
// not secret: different lengths return false at once.
bool ConstantTimeEqual(base::encoding::ByteView a, base::encoding::ByteView b) noexcept;

}  // namespace base::crypto
