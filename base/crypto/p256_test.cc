/*
 * Exercises the P-256 and AES-256-GCM functions through their public interface. Fixed vectors pin
 * the generator point and the cipher output, while round trips, signatures and key agreement use
 * freshly generated keys. Refused keys and ciphertexts are matched against their sentinel errors,
 * so failing for another reason does not pass.
 */
#include "base/crypto/p256.h"

#include <gtest/gtest.h>

#include "base/crypto/x25519.h"
#include "base/encoding/hex.h"

namespace base::crypto {
namespace {

std::string P256Hex(base::encoding::ByteView bytes) { return base::encoding::HexEncode(bytes); }

TEST(P256Test, ScalarOneGivesTheGenerator) {
  P256PrivateKey one{};
  one[31] = 1;
  auto pub = P256PublicFromPrivate(one);
  ASSERT_TRUE(pub);
  EXPECT_EQ(P256Hex(*pub),
            "04"
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  // Zero is below the range and 32 bytes of ff lie above the group order. The 31-byte value would
  // be in range as a number, so only its length can refuse it.
  EXPECT_TRUE(base::Is(P256PrivateFromScalar(std::string(32, '\0')).error(), kInvalidP256Key));
  EXPECT_TRUE(base::Is(P256PrivateFromScalar(std::string(31, '\1')).error(), kInvalidP256Key));
  EXPECT_TRUE(base::Is(P256PrivateFromScalar(std::string(32, '\xff')).error(), kInvalidP256Key));
}

TEST(P256Test, EncodingsRoundTripAndRefuseOtherKeys) {
  const P256PrivateKey key = P256Generate();
  auto pub = P256PublicFromPrivate(key);
  ASSERT_TRUE(pub);
  auto spki = P256PublicToSPKI(*pub);
  ASSERT_TRUE(spki);
  EXPECT_EQ(spki->size(), 91u);  // the fixed SubjectPublicKeyInfo of an uncompressed P-256 key
  EXPECT_EQ(P256PublicFromSPKI(*spki).value(), *pub);
  // The extra byte leaves a complete structure in front, so this reaches the end-of-input check;
  // the 90-byte prefix below fails in the parser instead.
  EXPECT_TRUE(base::Is(P256PublicFromSPKI(*spki + "x").error(), kInvalidP256Key));
  EXPECT_TRUE(base::Is(P256PublicFromSPKI(spki->substr(0, 90)).error(), kInvalidP256Key));

  auto sec1 = P256PrivateToSEC1(key);
  ASSERT_TRUE(sec1);
  EXPECT_EQ(P256PrivateFromSEC1(*sec1).value(), key);
  EXPECT_TRUE(base::Is(P256PrivateFromSEC1(*spki).error(), kInvalidP256Key));
}

TEST(P256Test, SignaturesVerifyOnlyForTheirMessageAndKey) {
  const P256PrivateKey key = P256Generate();
  const P256PublicKey pub = P256PublicFromPrivate(key).value();
  auto sig = P256SignSha256(key, "message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(P256VerifySha256(pub, "message", *sig));
  EXPECT_FALSE(P256VerifySha256(pub, "messagE", *sig));
  const P256PublicKey other = P256PublicFromPrivate(P256Generate()).value();
  EXPECT_FALSE(P256VerifySha256(other, "message", *sig));
}

TEST(P256Test, KeyAgreementIsSymmetric) {
  const P256PrivateKey a = P256Generate();
  const P256PrivateKey b = P256Generate();
  auto ab = P256ECDH(a, P256PublicFromPrivate(b).value());
  auto ba = P256ECDH(b, P256PublicFromPrivate(a).value());
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  // Both sides reach the same point, a times b times the generator, and so the same X coordinate.
  EXPECT_EQ(*ab, *ba);
}

TEST(Aes256GcmTest, KnownAnswersAndTampering) {
  const std::string key(32, '\0'), nonce(12, '\0');
  // want is the ciphertext and tag together in hex: 32 digits for the empty plaintext, which is
  // the tag alone, and 64 for 16 bytes.
  struct Case {
    std::string plaintext, want;
  };
  // Test cases 13 and 14 of the published AES-GCM test vectors (McGrew and Viega).
  const std::vector<Case> cases = {
      {"", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    auto sealed = Aes256GcmSeal(key, nonce, c.plaintext, "");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(P256Hex(*sealed), c.want);
    EXPECT_EQ(Aes256GcmOpen(key, nonce, *sealed, "").value(), c.plaintext);
  }
  auto sealed = Aes256GcmSeal(key, nonce, "secret", "aad");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(base::Is(Aes256GcmOpen(key, nonce, *sealed, "aaD").error(), kAesGcmOpenFailed));
  std::string flipped = *sealed;
  // Changes the first ciphertext byte. GCM encrypts by XOR, so without the tag check this would
  // open as "recret".
  flipped[0] ^= 1;
  EXPECT_TRUE(base::Is(Aes256GcmOpen(key, nonce, flipped, "aad").error(), kAesGcmOpenFailed));
}

}  // namespace
}  // namespace base::crypto
