// Authenticated encryption with XChaCha20-Poly1305 (libsodium's IETF construction): a 32-byte
// key, a random 24-byte nonce per message, and associated data that is authenticated but not
// encrypted. Opening fails with one error for any wrong key, nonce, byte or associated data.
// ChaCha20-Poly1305 (RFC 8439) with its 12-byte nonce is here for protocols that count their
// nonces (Noise); a counted nonce must never repeat under one key.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::crypto {

inline constexpr size_t kXChaCha20Poly1305KeyBytes = 32;
inline constexpr size_t kXChaCha20Poly1305NonceBytes = 24;
inline constexpr size_t kXChaCha20Poly1305TagBytes = 16;

inline const Error kOpenFailed = Sentinel("message authentication failed");

// Ciphertext followed by the 16-byte tag. Fails only on wrong key or nonce sizes.
Result<std::string> XChaCha20Poly1305Seal(encoding::ByteView key, encoding::ByteView nonce,
                                          encoding::ByteView plaintext, encoding::ByteView ad);
// The plaintext, or kOpenFailed.
Result<std::string> XChaCha20Poly1305Open(encoding::ByteView key, encoding::ByteView nonce,
                                          encoding::ByteView sealed, encoding::ByteView ad);

// The same construction run over the message in pieces that stay in the processor's cache, so
// that a caller can hash the ciphertext on another thread while the cipher runs rather than in a
// second pass over memory. Called with the buffer's bytes [0, end) for each piece: when sealing,
// once they are final ciphertext (the tag comes after the last call); when opening in place,
// before plaintext (or, on failure, the wipe) overwrites them, the last call covering the tag.
using CipherProgress = std::function<void(encoding::ByteView upto)>;

Result<std::string> XChaCha20Poly1305Seal(encoding::ByteView key, encoding::ByteView nonce,
                                          encoding::ByteView plaintext, encoding::ByteView ad,
                                          const CipherProgress& sealed_to);
// Opens sealed in place: on success it holds the plaintext, the tag cut off; on kOpenFailed its
// bytes are wiped, so no unchecked plaintext is left behind.
Error XChaCha20Poly1305OpenInPlace(encoding::ByteView key, encoding::ByteView nonce,
                                   std::string& sealed, encoding::ByteView ad,
                                   const CipherProgress& before_overwrite);

inline constexpr size_t kChaCha20Poly1305KeyBytes = 32;
inline constexpr size_t kChaCha20Poly1305NonceBytes = 12;
inline constexpr size_t kChaCha20Poly1305TagBytes = 16;

// RFC 8439 AEAD: ciphertext followed by the 16-byte tag. Fails only on wrong key or nonce sizes.
Result<std::string> ChaCha20Poly1305Seal(encoding::ByteView key, encoding::ByteView nonce,
                                         encoding::ByteView plaintext, encoding::ByteView ad);
// The plaintext, or kOpenFailed.
Result<std::string> ChaCha20Poly1305Open(encoding::ByteView key, encoding::ByteView nonce,
                                         encoding::ByteView sealed, encoding::ByteView ad);

// Overwrites the bytes with zeros in a way the compiler may not drop.
void Wipe(std::string& bytes) noexcept;
void Wipe(std::span<std::uint8_t> bytes) noexcept;

}  // namespace base::crypto
