/*
 * Builds a short-lived OpenSSL key from a raw scalar, a 65-byte point or DER for each call, uses
 * it to sign, verify, agree or re-encode, and returns plain arrays and strings. KeyFromScalar and
 * KeyFromPublic check raw input before any arithmetic relies on it; the DER readers check the
 * curve and the length themselves. No key object outlives its call, so nothing is shared between
 * threads here. Failed OpenSSL calls have the thread's error queue cleared before they are
 * reported. The AES-256-GCM pair uses the same failure and handle helpers but takes its key
 * directly from the caller.
 */
#include "base/crypto/p256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "base/crypto/random.h"
#include "base/crypto/sha2.h"

// The EC_KEY interface is deprecated in OpenSSL 3 but is the direct way to a key from its raw
// scalar; its behaviour is unchanged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace base::crypto {
namespace {

struct P256EcKeyFree {
  void operator()(EC_KEY* k) const noexcept { EC_KEY_free(k); }
};
// BN_clear_free wipes the number before releasing it, because KeyFromScalar keeps the private
// scalar in one.
struct P256BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct P256PointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};
struct P256SigFree {
  void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
struct P256PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct P256CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using P256EcKey = std::unique_ptr<EC_KEY, P256EcKeyFree>;
using P256Bn = std::unique_ptr<BIGNUM, P256BnFree>;
using P256Point = std::unique_ptr<EC_POINT, P256PointFree>;

base::Error P256Failure(const char* stage) {
  ERR_clear_error();
  return base::Error(std::string("p-256: ") + stage + " failed");
}

// A key holding key's scalar and its public point.
Result<P256EcKey> KeyFromScalar(const P256PrivateKey& scalar) {
  P256EcKey key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!key) return Fail(P256Failure("new key"));
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  P256Bn d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  // Accepts 1 to n-1, n being the order of the group. Zero and n would both give the point at
  // infinity, and a larger value would be a second spelling of a smaller scalar.
  if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) {
    ERR_clear_error();
    return Fail(kInvalidP256Key);
  }
  // Setting the private key does not compute the public one, which PublicOf and the SEC 1 encoding
  // need. With the last point and factor null, EC_POINT_mul gives just d times the generator. Both
  // setters copy their argument, so d and pub are still freed here.
  P256Point pub(EC_POINT_new(group));
  if (!pub || EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_KEY_set_private_key(key.get(), d.get()) != 1 ||
      EC_KEY_set_public_key(key.get(), pub.get()) != 1) {
    return Fail(P256Failure("load private key"));
  }
  return key;
}

Result<P256EcKey> KeyFromPublic(const P256PublicKey& point) {
  P256EcKey key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!key) return Fail(P256Failure("new key"));
  const unsigned char* p = point.data();
  EC_KEY* raw = key.get();
  // The decoder needs a key whose curve is already set and fills it in place, so raw is only an
  // alias and key stays the owner. EC_KEY_check_key then makes sure the point lies on the curve
  // and is not infinity; without it P256ECDH could multiply a secret scalar by a point of some
  // other group.
  if (o2i_ECPublicKey(&raw, &p, static_cast<long>(point.size())) == nullptr ||
      EC_KEY_check_key(key.get()) != 1) {
    ERR_clear_error();
    return Fail(kInvalidP256Key);
  }
  return key;
}

Result<P256PublicKey> PublicOf(const EC_KEY* key) {
  P256PublicKey out{};
  // The form is fixed here, so a key whose DER held a compressed 33-byte point still comes out as
  // 65 bytes. The point at infinity encodes as a single byte and fails the length check.
  const std::size_t n =
      EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key),
                         POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  if (n != out.size()) return Fail(P256Failure("encode public key"));
  return out;
}

Result<P256PrivateKey> ScalarOf(const EC_KEY* key) {
  P256PrivateKey out{};
  const BIGNUM* d = EC_KEY_get0_private_key(key);
  // The padded conversion keeps leading zeros: scalar 1 becomes 31 zero bytes and 01, where
  // BN_bn2bin would write one byte at the front of the array. A number too large for 32 bytes
  // gives -1.
  if (d == nullptr || BN_bn2binpad(d, out.data(), static_cast<int>(out.size())) != 32) {
    return Fail(P256Failure("encode private key"));
  }
  return out;
}

// DER carries its own curve, so a well-formed P-384 key parses without error and has to be turned
// away by this test.
bool IsP256(const EC_KEY* key) {
  return key != nullptr && EC_GROUP_get_curve_name(EC_KEY_get0_group(key)) == NID_X9_62_prime256v1;
}

}  // namespace

P256PrivateKey P256Generate() {
  for (;;) {
    P256PrivateKey scalar{};
    FillRandom(scalar);
    // Drawing again keeps every valid scalar equally likely; reducing modulo n would favour the
    // small ones.
    if (KeyFromScalar(scalar)) return scalar;  // out of range once in 2^32: draw again
  }
}

Result<P256PublicKey> P256PublicFromPrivate(const P256PrivateKey& scalar) {
  auto key = KeyFromScalar(scalar);
  if (!key) return Fail(key.error());
  return PublicOf(key->get());
}

Result<std::string> P256PublicToSPKI(const P256PublicKey& point) {
  auto key = KeyFromPublic(point);
  if (!key) return Fail(key.error());
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, so it has to be copied and then
  // freed with OpenSSL's own function.
  const int n = i2d_EC_PUBKEY(key->get(), &der);
  if (n <= 0) return Fail(P256Failure("encode public key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<P256PublicKey> P256PublicFromSPKI(base::encoding::ByteView der) {
  const unsigned char* p = der.data();
  P256EcKey key(d2i_EC_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // The parser moves p past what it consumed. Comparing p with the end refuses trailing bytes,
  // which the parser alone would ignore.
  if (!key || p != der.data() + der.size() || !IsP256(key.get())) {
    ERR_clear_error();
    return Fail(kInvalidP256Key);
  }
  return PublicOf(key.get());
}

Result<std::string> P256PrivateToSEC1(const P256PrivateKey& scalar) {
  auto key = KeyFromScalar(scalar);
  if (!key) return Fail(key.error());
  unsigned char* der = nullptr;
  const int n = i2d_ECPrivateKey(key->get(), &der);
  if (n <= 0) return Fail(P256Failure("encode private key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  // This buffer holds the private scalar, so it is wiped before being freed, unlike the public
  // encoding above.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

Result<P256PrivateKey> P256PrivateFromSEC1(base::encoding::ByteView der) {
  const unsigned char* p = der.data();
  P256EcKey key(d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != der.data() + der.size() || !IsP256(key.get())) {
    ERR_clear_error();
    return Fail(kInvalidP256Key);
  }
  return ScalarOf(key.get());
}

Result<P256PrivateKey> P256PrivateFromScalar(base::encoding::ByteView scalar) {
  if (scalar.size() != 32) return Fail(kInvalidP256Key);
  P256PrivateKey out{};
  std::memcpy(out.data(), scalar.data(), out.size());
  // The key is built only for its range check and dropped; the caller gets back the bytes it
  // passed in.
  if (auto key = KeyFromScalar(out); !key) return Fail(key.error());
  return out;
}

Result<std::array<std::uint8_t, 64>> P256SignSha256(const P256PrivateKey& scalar,
                                                    base::encoding::ByteView message) {
  auto key = KeyFromScalar(scalar);
  if (!key) return Fail(key.error());
  const Sha256Digest digest = Sha256(message);
  std::unique_ptr<ECDSA_SIG, P256SigFree> sig(
      ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), key->get()));
  if (!sig) return Fail(P256Failure("sign"));
  std::array<std::uint8_t, 64> out{};
  // r and s remain owned by sig. Padding both to 32 bytes keeps s at offset 32 even when r is
  // shorter: a 31-byte r gets one leading zero.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
    return Fail(P256Failure("encode signature"));
  }
  return out;
}

bool P256VerifySha256(const P256PublicKey& point, base::encoding::ByteView message,
                      base::encoding::ByteView signature) noexcept {
  if (signature.size() != 64) return false;
  auto key = KeyFromPublic(point);
  if (!key) return false;
  std::unique_ptr<ECDSA_SIG, P256SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then they belong to this
  // function, so this branch frees them by hand; BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  const Sha256Digest digest = Sha256(message);
  // The result is 1 for a match, 0 for a mismatch and -1 for an error; comparing with 1 keeps an
  // error from passing as true.
  const bool ok =
      ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig.get(), key->get()) == 1;
  ERR_clear_error();
  return ok;
}

Result<std::array<std::uint8_t, 32>> P256ECDH(const P256PrivateKey& scalar,
                                              const P256PublicKey& peer) {
  auto key = KeyFromScalar(scalar);
  if (!key) return Fail(key.error());
  auto other = KeyFromPublic(peer);
  if (!other) return Fail(other.error());
  std::array<std::uint8_t, 32> out{};
  // With no derivation function the raw X coordinate is written, unhashed.
  const int n = ECDH_compute_key(out.data(), out.size(), EC_KEY_get0_public_key(other->get()),
                                 key->get(), nullptr);
  if (n != 32) return Fail(P256Failure("key agreement"));
  return out;
}

Result<std::string> Aes256GcmSeal(base::encoding::ByteView key, base::encoding::ByteView nonce,
                                  base::encoding::ByteView plaintext,
                                  base::encoding::ByteView aad) {
  if (key.size() != 32 || nonce.size() != 12) return Fail("cipher: invalid key or nonce size");
  std::unique_ptr<EVP_CIPHER_CTX, P256CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + 16, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Order matters: additional data goes in first, with a null output, then the plaintext. Each
  // update overwrites len, so Final sees the plaintext's length. The tag exists only after Final
  // and lands behind the ciphertext: 6 bytes of plaintext give 22, with the tag at offset 6.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, plaintext.data(), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plaintext.size()) != 1) {
    return Fail(P256Failure("aes-gcm seal"));
  }
  return out;
}

Result<std::string> Aes256GcmOpen(base::encoding::ByteView key, base::encoding::ByteView nonce,
                                  base::encoding::ByteView sealed, base::encoding::ByteView aad) {
  if (key.size() != 32 || nonce.size() != 12) return Fail("cipher: invalid key or nonce size");
  if (sealed.size() < 16) return Fail(kAesGcmOpenFailed);
  const std::size_t n = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, P256CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(n, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<std::uint8_t*>(sealed.data() + n)) != 1) {
    return Fail(P256Failure("aes-gcm open"));
  }
  // The tag is compared only here, after out has been filled with unauthenticated plaintext. On a
  // mismatch that text is wiped and never returned.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return Fail(kAesGcmOpenFailed);
  }
  return out;
}

}  // namespace base::crypto

#pragma GCC diagnostic pop
