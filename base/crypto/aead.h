// Authenticated encryption with XChaCha20-Poly1305 (libsodium's IETF construction): a 32-byte
// key, a random 24-byte nonce per message, and associated data that is authenticated but not
// encrypted. Opening fails with one error for any wrong key, nonce, byte or associated data.
// ChaCha20-Poly1305 (RFC 8439) with its 12-byte nonce is here for protocols that count their
// nonces (Noise); a counted nonce must never repeat under one key.
#pragma once

#include <cstdint>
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
