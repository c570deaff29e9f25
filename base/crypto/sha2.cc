#include "base/crypto/sha2.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "base/crypto/sodium_init.h"
#include "base/encoding/hex.h"

namespace base::crypto {

namespace {

// OpenSSL 3's one-shot digest looks the algorithm up and makes a new context on every call, which
// costs more than hashing a short text does; many short texts are hashed in a row (every source
// of a retrieval), so each thread keeps both.
struct Sha256Context {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha256Context() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

}  // namespace

// OpenSSL's digest uses the processor's SHA extensions where present, several times libsodium's
// portable code on the large bodies hashed in one piece (envelopes, uploads).
Sha256Digest Sha256(base::encoding::ByteView bytes) noexcept {
  thread_local Sha256Context context;
  Sha256Digest out;
  unsigned int size = 0;
  if (context.md != nullptr && context.ctx != nullptr &&
      EVP_DigestInit_ex2(context.ctx, context.md, nullptr) == 1 &&
      EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(context.ctx, out.data(), &size) == 1 && size == out.size()) {
    return out;
  }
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

// OpenSSL's context where it can be had (the SHA extensions, as above), libsodium's otherwise.
struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  crypto_hash_sha256_state sodium;
  bool openssl = false;
  void Start() noexcept {
    openssl = ctx != nullptr && EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) == 1;
    if (!openssl) crypto_hash_sha256_init(&sodium);
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  internal::EnsureSodium();
  state_->Start();
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(base::encoding::ByteView bytes) noexcept {
  if (state_->openssl) {
    // Fails only on a context that was never set up, which Start rules out.
    (void)EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
  } else {
    crypto_hash_sha256_update(&state_->sodium, bytes.data(), bytes.size());
  }
}

Sha256Digest Sha256Hasher::Finish() noexcept {
  Sha256Digest out;
  unsigned int size = 0;
  if (state_->openssl) {
    (void)EVP_DigestFinal_ex(state_->ctx, out.data(), &size);
  } else {
    crypto_hash_sha256_final(&state_->sodium, out.data());
  }
  state_->Start();
  return out;
}

}  // namespace base::crypto
