// ECDSA and ECDH on the NIST P-256 curve, with the key encodings peers exchange: DER
// SubjectPublicKeyInfo for public keys, the SEC 1 (RFC 5915) structure or the raw 32-byte scalar
// for private keys. Signatures are r and s as 32 big-endian bytes each (64 bytes), over SHA-256.
// Also AES-256-GCM, which the P-256 key agreements of our peers pair with.
//
// Keys travel as plain byte arrays; functions only, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::crypto {

inline const base::Error kInvalidP256Key = base::Sentinel("invalid p-256 key");
inline const base::Error kAesGcmOpenFailed =
    base::Sentinel("cipher: message authentication failed");

using P256PrivateKey = std::array<std::uint8_t, 32>;  // the scalar, big-endian; keep it secret
using P256PublicKey = std::array<std::uint8_t, 65>;   // uncompressed point 04 || X || Y

P256PrivateKey P256Generate();
Result<P256PublicKey> P256PublicFromPrivate(const P256PrivateKey& key);

Result<std::string> P256PublicToSPKI(const P256PublicKey& key);
// kInvalidP256Key unless der is exactly one SubjectPublicKeyInfo of a P-256 EC key.
Result<P256PublicKey> P256PublicFromSPKI(base::encoding::ByteView der);

// The SEC 1 ECPrivateKey structure with the curve and the public key, as Go's
// x509.MarshalECPrivateKey writes it.
Result<std::string> P256PrivateToSEC1(const P256PrivateKey& key);
Result<P256PrivateKey> P256PrivateFromSEC1(base::encoding::ByteView der);
// A raw scalar must be 32 bytes in 1..n-1.
Result<P256PrivateKey> P256PrivateFromScalar(base::encoding::ByteView scalar);

Result<std::array<std::uint8_t, 64>> P256SignSha256(const P256PrivateKey& key,
                                                    base::encoding::ByteView message);
bool P256VerifySha256(const P256PublicKey& key, base::encoding::ByteView message,
                      base::encoding::ByteView signature) noexcept;

// The X coordinate of key * peer; the caller wipes it.
Result<std::array<std::uint8_t, 32>> P256ECDH(const P256PrivateKey& key, const P256PublicKey& peer);

// AES-256-GCM with a 12-byte nonce: ciphertext followed by the 16-byte tag.
Result<std::string> Aes256GcmSeal(base::encoding::ByteView key, base::encoding::ByteView nonce,
                                  base::encoding::ByteView plaintext, base::encoding::ByteView aad);
// kAesGcmOpenFailed for a wrong key, nonce, tag or additional data.
Result<std::string> Aes256GcmOpen(base::encoding::ByteView key, base::encoding::ByteView nonce,
                                  base::encoding::ByteView sealed, base::encoding::ByteView aad);

}  // namespace base::crypto
