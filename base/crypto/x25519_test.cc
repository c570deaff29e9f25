/*
 * Checks X25519 against published vectors, then against its own rules on generated keys. The
 * vectors pin the exact bytes of public keys and secrets; the later tests cover peer keys that
 * give a zero secret, wrong lengths and agreement between two fresh pairs. The largest one
 * compares X25519Usable, which only looks a key up in a list, with what a real agreement does for
 * the same key. Keys are written as little-endian hex and decoded by one helper.
 */
#include "base/crypto/x25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"

namespace base::crypto {
namespace {

using base::encoding::HexEncode;

// Bad hex marks the test as failed and yields an empty vector, so the caller goes on with a key of
// the wrong length instead of reading a missing value.
std::vector<std::uint8_t> X25519Hex(std::string_view text) {
  auto bytes = base::encoding::HexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// RFC 7748 section 5.2: the scalar is clamped, and the top bit of u is masked, by the function.
TEST(X25519, Rfc7748FunctionVectors) {
  struct Case {
    std::string scalar, u, out;
  };
  // The inputs need the adjusting described above. The first scalar starts with a5, which clamping
  // turns into a0, and ends with c4, which becomes 44. The second u ends with 93, read as 13 once
  // its top bit is masked.
  const Case kCases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scalar);
    auto shared = X25519(X25519Hex(c.scalar), X25519Hex(c.u));
    ASSERT_TRUE(shared.has_value()) << shared.error().Message();
    EXPECT_EQ(HexEncode(*shared), c.out);
  }
}

// RFC 7748 section 6.1: both sides derive their public keys and the same secret.
TEST(X25519, Rfc7748DiffieHellman) {
  const auto alice = X25519Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = X25519Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HexEncode(*X25519PublicFromPrivate(alice)), alice_pub);
  EXPECT_EQ(HexEncode(*X25519PublicFromPrivate(bob)), bob_pub);
  // Each side combines its own private key with the other's published public key, so a mistake
  // shared by both directions would still miss the fixed secret.
  EXPECT_EQ(HexEncode(*X25519(alice, X25519Hex(bob_pub))), shared);
  EXPECT_EQ(HexEncode(*X25519(bob, X25519Hex(alice_pub))), shared);
}

TEST(X25519, SmallOrderPeerKeysAreRefused) {
  const auto own = X25519Generate();
  // u = 0 and u = 1 are points of small order: every scalar maps them to zero.
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(u);
    auto shared = X25519(own.private_key, X25519Hex(u));
    // Stops here if a secret came back, since the next line reads the error.
    ASSERT_FALSE(shared.has_value());
    EXPECT_TRUE(base::Is(shared.error(), kX25519ZeroSecret));
  }
}

// X25519Usable answers what an agreement answers, for any private key: the seven small-order
// values (each with and without the ignored top bit) give zero; their neighbours, values past p
// and random strings (half of them points of the twist) do not.
TEST(X25519, UsableIsWhatTheAgreementSays) {
  // The first seven entries are the small-order values. The other six sit next to them: 2, one
  // above and one below the order-8 values, p - 2, p + 2 and 2^255 - 1. The last two exceed p and
  // reduce to 2 and 18, so a value past p is not refused just for its size.
  std::vector<std::string> keys = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0200000000000000000000000000000000000000000000000000000000000000",
      "e1eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5e9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // n is taken before the loop, so the entries appended inside it are not visited again and 13
  // keys become 26.
  for (size_t n = keys.size(), i = 0; i < n; ++i) {
    std::string top = keys[i];
    // Hex digits 62 and 63 are byte 31, the most significant one. Setting its high bit turns 00
    // into 80 and 7f into ff, a different spelling of the same u.
    top.replace(62, 2,
                HexEncode(std::vector<std::uint8_t>{
                    static_cast<std::uint8_t>(X25519Hex(keys[i])[31] | 0x80)}));
    keys.push_back(top);
  }
  for (int i = 0; i < 200; ++i) keys.push_back(HexEncode(RandomBytes(32)));
  const auto own = X25519Generate();
  int refused = 0;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const auto u = X25519Hex(key);
    auto shared = X25519(own.private_key, u);
    // One private key is enough: clamping makes every scalar a multiple of 8, so whether the
    // secret is zero depends on the peer's key alone.
    EXPECT_EQ(X25519Usable(u), shared.has_value());
    if (!shared) {
      ++refused;
      EXPECT_TRUE(base::Is(shared.error(), kX25519ZeroSecret));
    }
  }
  // Seven values in two spellings each. This catches the two functions agreeing on a wrong answer,
  // which the comparison in the loop cannot see. The 200 random keys add nothing to the count
  // except with negligible probability.
  EXPECT_EQ(refused, 14);
  // Without the length check, these would be compared or copied as if they held 32 bytes.
  EXPECT_FALSE(X25519Usable(std::vector<std::uint8_t>(31, 9)));
  EXPECT_FALSE(X25519Usable(std::vector<std::uint8_t>(33, 9)));
}

TEST(X25519, WrongLengthsAreRefused) {
  const auto pair = X25519Generate();
  const std::vector<std::uint8_t> short_key(31, 9), long_key(33, 9);
  // One byte too few and one too many, tried in each argument position, so both operands of the
  // length check are covered.
  for (const auto* key : {&short_key, &long_key}) {
    EXPECT_TRUE(base::Is(X25519(*key, pair.public_key).error(), kInvalidX25519Key));
    EXPECT_TRUE(base::Is(X25519(pair.private_key, *key).error(), kInvalidX25519Key));
    EXPECT_TRUE(base::Is(X25519PublicFromPrivate(*key).error(), kInvalidX25519Key));
  }
}

TEST(X25519, GeneratedPairsAgree) {
  const auto a = X25519Generate(), b = X25519Generate();
  // A random source that repeated itself would give two equal pairs, and those would still agree
  // on the next line.
  EXPECT_NE(a.private_key, b.private_key);
  EXPECT_EQ(*X25519(a.private_key, b.public_key), *X25519(b.private_key, a.public_key));
}

}  // namespace
}  // namespace base::crypto
