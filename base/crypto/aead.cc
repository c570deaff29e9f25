#include "base/crypto/aead.h"

#include <sodium.h>

#include "base/crypto/sodium_init.h"

namespace base::crypto {
namespace {

bool SizesOk(encoding::ByteView key, encoding::ByteView nonce) {
  return key.size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES &&
         nonce.size() == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
}

}  // namespace

static_assert(kXChaCha20Poly1305KeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kXChaCha20Poly1305NonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kXChaCha20Poly1305TagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

Result<std::string> XChaCha20Poly1305Seal(encoding::ByteView key, encoding::ByteView nonce,
                                          encoding::ByteView plaintext, encoding::ByteView ad) {
  internal::EnsureSodium();
  if (!SizesOk(key, nonce)) return Fail("crypto: wrong key or nonce size");
  std::string out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &written,
                                             plaintext.data(), plaintext.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
  out.resize(written);
  return out;
}

Result<std::string> XChaCha20Poly1305Open(encoding::ByteView key, encoding::ByteView nonce,
                                          encoding::ByteView sealed, encoding::ByteView ad) {
  internal::EnsureSodium();
  if (!SizesOk(key, nonce) || sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return Fail(kOpenFailed);
  }
  std::string out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, sealed.data(),
          sealed.size(), ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
    return Fail(kOpenFailed);
  }
  out.resize(written);
  return out;
}

static_assert(kChaCha20Poly1305KeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kChaCha20Poly1305NonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kChaCha20Poly1305TagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);

Result<std::string> ChaCha20Poly1305Seal(encoding::ByteView key, encoding::ByteView nonce,
                                         encoding::ByteView plaintext, encoding::ByteView ad) {
  internal::EnsureSodium();
  if (key.size() != kChaCha20Poly1305KeyBytes || nonce.size() != kChaCha20Poly1305NonceBytes) {
    return Fail("crypto: wrong key or nonce size");
  }
  std::string out(plaintext.size() + kChaCha20Poly1305TagBytes, '\0');
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &written,
                                            plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, nonce.data(), key.data());
  out.resize(written);
  return out;
}

Result<std::string> ChaCha20Poly1305Open(encoding::ByteView key, encoding::ByteView nonce,
                                         encoding::ByteView sealed, encoding::ByteView ad) {
  internal::EnsureSodium();
  if (key.size() != kChaCha20Poly1305KeyBytes || nonce.size() != kChaCha20Poly1305NonceBytes ||
      sealed.size() < kChaCha20Poly1305TagBytes) {
    return Fail(kOpenFailed);
  }
  std::string out(sealed.size() - kChaCha20Poly1305TagBytes, '\0');
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, sealed.data(),
          sealed.size(), ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
    Wipe(out);
    return Fail(kOpenFailed);
  }
  out.resize(written);
  return out;
}

void Wipe(std::string& bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void Wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace base::crypto
