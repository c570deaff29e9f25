/*
 * Seals and opens messages with XChaCha20-Poly1305 and ChaCha20-Poly1305 on top of libsodium. A
 * sealed message is the ciphertext followed by its 16-byte tag, and the associated data is
 * authenticated but not stored in it. The one-shot functions hand the whole message to libsodium,
 * while the overload with a progress callback and OpenInPlace drive XChaChaPieces piece by piece,
 * so a caller can process the ciphertext as it goes. Each entry point initialises libsodium and
 * checks sizes before touching the data. A nonce must not be used twice with the same key.
 */
#include "base/crypto/aead.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/crypto/sodium_init.h"

namespace base::crypto {
namespace {

// libsodium takes bare pointers and reads fixed lengths from them, so a short key or nonce must be
// turned away before any call.
bool SizesOk(encoding::ByteView key, encoding::ByteView nonce) {
  return key.size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES &&
         nonce.size() == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
}

// 64 KiB: a multiple of the 64-byte ChaCha20 block that fits the smallest L2 with the hash
// state and the other buffer beside it.
constexpr std::size_t kPieceBytes = 64 * 1024;

// libsodium's IETF XChaCha20-Poly1305 spelled out (HChaCha20 subkey, ChaCha20 with the 12-byte
// nonce 0000 || nonce[16:24], block 0 keys Poly1305 over ad || pad || ciphertext || pad ||
// lengths), so that it can run piece by piece.
class XChaChaPieces {
 public:
  // The 24-byte nonce is split: the first 16 bytes go into the subkey, the last 8 follow four zero
  // bytes in nonce2_. The keystream's block 0 supplies the one-time Poly1305 key and is wiped once
  // used. The associated data has to be hashed here, ahead of any ciphertext.
  XChaChaPieces(encoding::ByteView key, encoding::ByteView nonce, encoding::ByteView ad) {
    crypto_core_hchacha20(subkey_, nonce.data(), key.data(), nullptr);
    std::memset(nonce2_, 0, 4);
    std::memcpy(nonce2_ + 4, nonce.data() + 16, 8);
    unsigned char block0[64] = {};
    crypto_stream_chacha20_ietf(block0, sizeof block0, nonce2_, subkey_);
    crypto_onetimeauth_poly1305_init(&poly_, block0);
    sodium_memzero(block0, sizeof block0);
    crypto_onetimeauth_poly1305_update(&poly_, ad.data(), ad.size());
    Pad(ad.size());
    ad_bytes_ = ad.size();
  }
  ~XChaChaPieces() {
    sodium_memzero(subkey_, sizeof subkey_);
    sodium_memzero(&poly_, sizeof poly_);
  }
  XChaChaPieces(const XChaChaPieces&) = delete;
  XChaChaPieces& operator=(const XChaChaPieces&) = delete;

  // offset: where the piece starts in the message, a multiple of 64.
  void Xor(unsigned char* out, const unsigned char* in, std::size_t n, std::size_t offset) {
    // Block 0 went to the Poly1305 key, so the message starts at block 1. The second 64 KiB piece,
    // at offset 65536, starts at 1 + 1024 = 1025. An offset that is not a multiple of 64 would be
    // rounded down and reuse keystream.
    crypto_stream_chacha20_ietf_xor_ic(out, in, n, nonce2_,
                                       static_cast<std::uint32_t>(1 + offset / 64), subkey_);
  }
  void Authenticate(const unsigned char* ciphertext, std::size_t n) {
    // Pieces must arrive in message order and unpadded; the padding comes once, in Tag.
    crypto_onetimeauth_poly1305_update(&poly_, ciphertext, n);
  }
  // Call it once, after the last piece: it finalises the hash state. ciphertext_bytes must be the
  // sum of all pieces authenticated, as it sets both the padding and the length field.
  void Tag(std::size_t ciphertext_bytes, unsigned char tag[16]) {
    Pad(ciphertext_bytes);
    unsigned char lengths[16];
    StoreLE64(lengths, ad_bytes_);
    StoreLE64(lengths + 8, ciphertext_bytes);
    crypto_onetimeauth_poly1305_update(&poly_, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&poly_, tag);
  }

 private:
  static void StoreLE64(unsigned char* p, std::uint64_t v) {
    // Shifting gives the same bytes on any host: 300 is stored as 44, 1 and six zeros.
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  void Pad(std::size_t n) {
    static const unsigned char zeros[16] = {};
    // Fills up to a multiple of 16: n = 20 adds 12 zeros, while n = 32 adds none, thanks to the
    // outer modulo.
    crypto_onetimeauth_poly1305_update(&poly_, zeros, (16 - n % 16) % 16);
  }
  unsigned char subkey_[32];
  unsigned char nonce2_[12];
  crypto_onetimeauth_poly1305_state poly_;
  std::size_t ad_bytes_ = 0;
};

}  // namespace

// Encrypts a piece, then authenticates its ciphertext. sealed_to receives a growing prefix of the
// ciphertext, all of it final, but without the tag; for an empty plaintext it isn't called at all.
Result<std::string> XChaCha20Poly1305Seal(encoding::ByteView key, encoding::ByteView nonce,
                                          encoding::ByteView plaintext, encoding::ByteView ad,
                                          const CipherProgress& sealed_to) {
  internal::EnsureSodium();
  if (!SizesOk(key, nonce)) return Fail("crypto: wrong key or nonce size");
  const std::size_t n = plaintext.size();
  std::string out(n + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* c = reinterpret_cast<unsigned char*>(out.data());
  XChaChaPieces pieces(key, nonce, ad);
  for (std::size_t at = 0; at < n; at += kPieceBytes) {
    // For 100000 bytes the pieces are 65536 and 34464; just the last may be short, which keeps
    // every offset a multiple of 64.
    const std::size_t len = std::min(kPieceBytes, n - at);
    pieces.Xor(c + at, plaintext.data() + at, len, at);
    pieces.Authenticate(c + at, len);
    if (sealed_to) sealed_to(encoding::ByteView(c, at + len));
  }
  pieces.Tag(n, c + n);
  return out;
}

// Decrypts over the ciphertext before the tag has been checked, so the contents of sealed may not
// be used until this returns success. A size error leaves sealed untouched; a wrong tag leaves it
// zeroed at its old length.
Error XChaCha20Poly1305OpenInPlace(encoding::ByteView key, encoding::ByteView nonce,
                                   std::string& sealed, encoding::ByteView ad,
                                   const CipherProgress& before_overwrite) {
  internal::EnsureSodium();
  if (!SizesOk(key, nonce) || sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return kOpenFailed;
  }
  const std::size_t n = sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES;
  auto* c = reinterpret_cast<unsigned char*>(sealed.data());
  XChaChaPieces pieces(key, nonce, ad);
  for (std::size_t at = 0; at < n; at += kPieceBytes) {
    const std::size_t len = std::min(kPieceBytes, n - at);
    // Hashing and the callback must come before Xor, which destroys the ciphertext. In the view
    // passed on, bytes before at are already plaintext; just the last len bytes are still
    // ciphertext.
    pieces.Authenticate(c + at, len);
    if (before_overwrite) before_overwrite(encoding::ByteView(c, at + len));
    pieces.Xor(c + at, c + at, len, at);
  }
  // This last call adds the 16 tag bytes, and it also happens for a message that then fails the
  // check.
  if (before_overwrite) before_overwrite(encoding::ByteView(c, sealed.size()));
  unsigned char tag[16];
  pieces.Tag(n, tag);
  // Compares in constant time, so the timing doesn't tell how many bytes matched.
  if (crypto_verify_16(tag, c + n) != 0) {
    Wipe(sealed);
    return kOpenFailed;
  }
  sealed.resize(n);
  return {};
}

// Ties the header's constants to libsodium's, so a mismatch stops the build.
static_assert(kXChaCha20Poly1305KeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kXChaCha20Poly1305NonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kXChaCha20Poly1305TagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

Result<std::string> XChaCha20Poly1305Seal(encoding::ByteView key, encoding::ByteView nonce,
                                          encoding::ByteView plaintext, encoding::ByteView ad) {
  internal::EnsureSodium();
  if (!SizesOk(key, nonce)) return Fail("crypto: wrong key or nonce size");
  std::string out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long written = 0;
  // The nullptr is libsodium's secret nonce parameter, which this construction doesn't use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &written,
                                             plaintext.data(), plaintext.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
  out.resize(written);
  return out;
}

Result<std::string> XChaCha20Poly1305Open(encoding::ByteView key, encoding::ByteView nonce,
                                          encoding::ByteView sealed, encoding::ByteView ad) {
  internal::EnsureSodium();
  // The length check also keeps the subtraction below from wrapping around; 16 bytes exactly is a
  // valid empty message.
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

// Takes a 12-byte nonce rather than 24, too short to pick at random for very many messages under
// one key.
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
  // A wrong key, nonce, associated data or altered byte all end in the same kOpenFailed, so the
  // caller can't tell which it was.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, sealed.data(),
          sealed.size(), ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
    Wipe(out);
    return Fail(kOpenFailed);
  }
  out.resize(written);
  return out;
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to be
// freed. The string keeps its length, now filled with zeros.
void Wipe(std::string& bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void Wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace base::crypto
