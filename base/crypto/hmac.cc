/*
 * Builds HMAC-SHA-256 on libsodium and HKDF on top of that HMAC: one call extracts a fixed-size
 * key from the input, then one call per 32-byte block expands it.
 */
#include "base/crypto/hmac.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "base/crypto/sodium_init.h"

namespace base::crypto {

std::array<std::uint8_t, 32> HmacSha256(base::encoding::ByteView key,
                                        base::encoding::ByteView message) noexcept {
  internal::EnsureSodium();
  // The streaming interface, unlike crypto_auth_hmacsha256, takes keys of any length.
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  std::array<std::uint8_t, 32> out;
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key, and a plain memset here could be optimized away.
  sodium_memzero(&state, sizeof state);
  return out;
}

base::Result<std::vector<std::uint8_t>> HkdfSha256(base::encoding::ByteView ikm,
                                                   base::encoding::ByteView salt,
                                                   base::encoding::ByteView info,
                                                   std::size_t length) {
  constexpr std::size_t kHashLen = 32;
  if (length > 255 * kHashLen) {
    return base::Fail("hkdf: output length above " + std::to_string(255 * kHashLen) + " bytes");
  }
  // HMAC pads a short key with zeros, so an empty salt already acts as 32 zero bytes.
  std::array<std::uint8_t, kHashLen> prk = HmacSha256(salt, ikm);

  std::vector<std::uint8_t> okm;
  okm.reserve(length);
  std::vector<std::uint8_t> block;  // T(i-1) || info || i
  std::array<std::uint8_t, kHashLen> t{};
  // The cap above keeps the one-byte counter within 1 to 255. A length of zero runs no round and
  // gives an empty result.
  for (std::uint8_t i = 1; okm.size() < length; ++i) {
    block.clear();
    // The first block has no predecessor, so t is left out and its initial zeros are never hashed.
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = HmacSha256(prk, block);
    // For a length of 42 the rounds take 32 and then 10 bytes.
    std::size_t take = std::min(kHashLen, length - okm.size());
    okm.insert(okm.end(), t.begin(), t.begin() + take);
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(t.data(), t.size());
  return okm;
}

bool ConstantTimeEqual(base::encoding::ByteView a, base::encoding::ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so it is answered before libsodium sees it.
  if (a.empty()) return true;
  internal::EnsureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base::crypto
