// Ed25519 signatures (RFC 8032). A private key is its 32-byte seed; the public key is derived
// from it. Keys and signatures travel as plain byte arrays.
#pragma once

#include <array>
#include <cstdint>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::crypto {

inline const base::Error kInvalidEd25519Key = base::Sentinel("invalid ed25519 key");

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519KeyPair {
  Ed25519Seed seed;  // the private key: keep it secret
  Ed25519PublicKey public_key;
};

// A new key pair from the system random source.
Ed25519KeyPair Ed25519Generate();

// The key pair of a seed; a seed that is not 32 bytes is kInvalidEd25519Key.
base::Result<Ed25519KeyPair> Ed25519FromSeed(base::encoding::ByteView seed);

// The signature of message under the private seed; a seed that is not 32 bytes is
// kInvalidEd25519Key.
base::Result<Ed25519Signature> Ed25519Sign(base::encoding::ByteView seed,
                                           base::encoding::ByteView message);

// True only when signature is a valid signature of message by public_key. Wrong lengths and
// malformed keys are simply false.
bool Ed25519Verify(base::encoding::ByteView public_key, base::encoding::ByteView message,
                   base::encoding::ByteView signature) noexcept;

}  // namespace base::crypto
