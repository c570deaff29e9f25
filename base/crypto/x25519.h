// X25519 key agreement (RFC 7748). Keys travel as plain 32-byte arrays; the private key is the
// raw scalar, clamped by the function that uses it.
#pragma once

#include <array>
#include <cstdint>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::crypto {

inline const base::Error kInvalidX25519Key = base::Sentinel("invalid x25519 key");
// A peer key of small order makes every shared secret zero; RFC 7748 section 6.1 says to refuse
// it rather than derive a key everyone can compute.
inline const base::Error kX25519ZeroSecret = base::Sentinel("x25519 shared secret is zero");

using X25519PrivateKey = std::array<std::uint8_t, 32>;
using X25519PublicKey = std::array<std::uint8_t, 32>;
using X25519SharedSecret = std::array<std::uint8_t, 32>;

struct X25519KeyPair {
  X25519PrivateKey private_key;  // keep it secret
  X25519PublicKey public_key;
};

// A new key pair from the system random source.
X25519KeyPair X25519Generate();

// The public key of a private key; a key that is not 32 bytes is kInvalidX25519Key.
base::Result<X25519PublicKey> X25519PublicFromPrivate(base::encoding::ByteView private_key);

// X25519(private_key, peer_public_key). Wrong lengths are kInvalidX25519Key, an all-zero result
// kX25519ZeroSecret.
base::Result<X25519SharedSecret> X25519(base::encoding::ByteView private_key,
                                        base::encoding::ByteView peer_public_key);

// Whether X25519 with any private key gives a non-zero secret for public_key (32 bytes): false
// exactly for the points of order 1, 2, 4 and 8, in each of their spellings, the top bit being
// ignored as X25519 ignores it. The answer of an agreement with a fixed scalar, without the
// scalar multiplication: a clamped scalar is a multiple of the cofactor 8 and smaller than the
// large subgroups' orders, so only those points give zero. False for another length.
bool X25519Usable(base::encoding::ByteView public_key);

}  // namespace base::crypto
