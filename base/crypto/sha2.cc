#include "base/crypto/sha2.h"

#include <openssl/sha.h>
#include <sodium.h>

#include "base/crypto/sodium_init.h"
#include "base/encoding/hex.h"

namespace base::crypto {

// OpenSSL's one-shot digest uses the processor's SHA extensions where present, several times
// libsodium's portable code on the large bodies hashed in one piece (envelopes, uploads).
Sha256Digest Sha256(base::encoding::ByteView bytes) noexcept {
  Sha256Digest out;
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

std::string Sha256Hex(base::encoding::ByteView bytes) {
  return base::encoding::HexEncode(Sha256(bytes));
}

Sha512Digest Sha512(base::encoding::ByteView bytes) noexcept {
  internal::EnsureSodium();
  Sha512Digest out;
  crypto_hash_sha512(out.data(), bytes.data(), bytes.size());
  return out;
}

struct Sha256Hasher::State {
  crypto_hash_sha256_state sodium;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  internal::EnsureSodium();
  crypto_hash_sha256_init(&state_->sodium);
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(base::encoding::ByteView bytes) noexcept {
  crypto_hash_sha256_update(&state_->sodium, bytes.data(), bytes.size());
}

Sha256Digest Sha256Hasher::Finish() noexcept {
  Sha256Digest out;
  crypto_hash_sha256_final(&state_->sodium, out.data());
  crypto_hash_sha256_init(&state_->sodium);
  return out;
}

}  // namespace base::crypto
