/*
 * Checks hashing, HMAC, HKDF, constant-time comparison, random bytes and Ed25519. Published
 * vectors fix the exact outputs, with results compared as hex text so that a mismatch is readable.
 * Further tests cover what vectors leave out: hashing in pieces, length limits, altered input and
 * freshly generated keys. The Ed25519 vectors are one table that three tests index, so its order
 * matters to them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"

namespace base::crypto {
namespace {

using base::encoding::HexEncode;

// Decodes a vector's hex text. It uses EXPECT because googletest's ASSERT macros need a void
// function; bad hex records a failure and the test goes on with an empty vector.
std::vector<std::uint8_t> Hex(std::string_view text) {
  auto bytes = base::encoding::HexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// FIPS 180-4 examples.
TEST(Sha2, PublishedVectors) {
  struct Case {
    std::string input, sha256, sha512;
  };
  // The third message is 56 bytes. With the padding byte and the 8-byte length that makes 65, one
  // more than a SHA-256 block, so the padding spills into a second block. In SHA-512's 128-byte
  // block it still fits.
  const Case kCases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(HexEncode(Sha256(c.input)), c.sha256);
    EXPECT_EQ(Sha256Hex(c.input), c.sha256);
    EXPECT_EQ(HexEncode(Sha512(c.input)), c.sha512);
  }
}

// One hasher serves every piece size, so each pass also depends on the previous Finish having
// reset it. State left over would break the digest from the second size on.
TEST(Sha256Hasher, PiecesGiveTheOneShotDigestAndFinishStartsOver) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  const Sha256Digest want = Sha256(data);
  Sha256Hasher hasher;
  // 63, 64 and 65 sit around SHA-256's 64-byte block, where buffered input has to be joined,
  // passed on or split.
  for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(piece);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // substr shortens the last piece to what is left: with pieces of 3, the one at 999 holds a
      // single byte.
      hasher.Update(std::string_view(data).substr(at, piece));
    }
    EXPECT_EQ(hasher.Finish(), want);
  }
  // With no Update since the last Finish, the result must be the digest of the empty string.
  EXPECT_EQ(HexEncode(hasher.Finish()), Sha256Hex(""));
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data, mac;
  };
  const Case kCases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Hex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.mac);
  }
}

// RFC 5869 test cases 1 (salt and info) and 3 (neither).
TEST(HkdfSha256, Rfc5869Vectors) {
  struct Case {
    std::string salt, info;
    std::size_t length;
    std::string okm;
  };
  // 42 bytes take one whole 32-byte block and 10 bytes of a second, so the cut in the last block
  // is checked as well.
  const Case kCases[] = {
      {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.salt);
    auto okm = HkdfSha256(ikm, Hex(c.salt), Hex(c.info), c.length);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(HexEncode(*okm), c.okm);
    // A shorter output is a prefix of the longer one.
    auto first = HkdfSha256(ikm, Hex(c.salt), Hex(c.info), 5);
    ASSERT_TRUE(first.has_value());
    // Five bytes are ten hex digits. The requested length does not enter the derivation; it only
    // decides where the output stops.
    EXPECT_EQ(HexEncode(*first), c.okm.substr(0, 10));
  }
}

// RFC 5869 test case 2: inputs longer than a block, and an output of three blocks.
TEST(HkdfSha256, Rfc5869LongInputs) {
  std::vector<std::uint8_t> ikm, salt, info;
  // The three loops give 80 bytes each, over the 64-byte HMAC block. The counter is an int because
  // a uint8_t could never reach 0x100 and the last loop would not end.
  for (int i = 0x00; i < 0x50; ++i) ikm.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0x60; i < 0xb0; ++i) salt.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0xb0; i < 0x100; ++i) info.push_back(static_cast<std::uint8_t>(i));
  // 82 bytes are two whole blocks of 32 and 18 bytes of the third.
  auto okm = HkdfSha256(ikm, salt, info, 82);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(HexEncode(*okm),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
            "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
}

TEST(HkdfSha256, LengthIsCappedAt255Blocks) {
  // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks, or 8160 bytes, is the
  // most it can give. One byte more must be an error and not a shortened output.
  auto longest = HkdfSha256("ikm", "salt", "info", 255 * 32);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 255u * 32);
  EXPECT_FALSE(HkdfSha256("ikm", "salt", "info", 255 * 32 + 1).has_value());
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The pairs differ in the last byte, in the first byte and in length; two empty inputs count as
  // equal.
  const Case kCases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "Token", false},
      {"token", "toke", false},
      {"", "x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + "|" + std::string(c.b));
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

TEST(Random, FillsTheWholeBufferWithFreshBytes) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  auto a = RandomBytes(4096);
  auto b = RandomBytes(4096);
  ASSERT_EQ(a.size(), 4096u);
  // Two independent 4096-byte draws are equal with a chance too small ever to be seen, so equality
  // means the source repeats itself.
  EXPECT_NE(a, b);
  // A buffer left partly unfilled would keep a run of zeros at its end.
  std::vector<std::uint8_t> tail(a.end() - 64, a.end());
  // 64 random bytes are all zero with a chance of 1 in 2^512.
  EXPECT_NE(tail, std::vector<std::uint8_t>(64, 0));
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Ed25519Case {
  // All four are hex text; the messages decode to zero, one and two bytes.
  std::string seed, public_key, message, signature;
};
const Ed25519Case kEd25519Cases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kEd25519Cases) {
    SCOPED_TRACE(c.seed);
    auto pair = Ed25519FromSeed(Hex(c.seed));
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(HexEncode(pair->public_key), c.public_key);
    // Signing with the seed returned in the pair, and not the one from the table, also shows that
    // Ed25519FromSeed copied it through.
    auto sig = Ed25519Sign(pair->seed, Hex(c.message));
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(HexEncode(*sig), c.signature);
    // Verification gets only published values, so it is checked independently of the signing
    // above.
    EXPECT_TRUE(Ed25519Verify(Hex(c.public_key), Hex(c.message), Hex(c.signature)));
  }
}

TEST(Ed25519, AnyChangedByteIsRefused) {
  // The third vector has a two-byte message. With the first, whose message is empty, the message
  // loop below would test nothing.
  const auto& c = kEd25519Cases[2];
  const auto key = Hex(c.public_key), message = Hex(c.message), sig = Hex(c.signature);
  // Covers all 64 bytes, so both halves of the signature, the point R and the scalar S, are shown
  // to matter.
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(key, message, bad)) << "signature byte " << i;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto bad = key;
    bad[i] ^= 0x40;
    EXPECT_FALSE(Ed25519Verify(bad, message, sig)) << "key byte " << i;
  }
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto bad = message;
    bad[i] ^= 0x80;
    EXPECT_FALSE(Ed25519Verify(key, bad, sig)) << "message byte " << i;
  }
  // Appending a zero byte leaves the signed bytes as they were, so this shows that the message's
  // length is bound too.
  auto longer = message;
  longer.push_back(0);
  EXPECT_FALSE(Ed25519Verify(key, longer, sig));
}

TEST(Ed25519, WrongLengthsAreRefused) {
  const auto& c = kEd25519Cases[1];
  const auto key = Hex(c.public_key), message = Hex(c.message), sig = Hex(c.signature);
  // The bytes that remain are correct ones, so length alone must cause the refusal: a 31-byte key,
  // then signatures of 63 and 65 bytes.
  EXPECT_FALSE(Ed25519Verify(std::span(key).first(31), message, sig));
  EXPECT_FALSE(Ed25519Verify(key, message, std::span(sig).first(63)));
  auto long_sig = sig;
  long_sig.push_back(0);
  EXPECT_FALSE(Ed25519Verify(key, message, long_sig));
  // 31 and 33 bytes lie just either side of the required 32. Both must give kInvalidEd25519Key, in
  // deriving a pair and in signing alike.
  auto short_seed = Ed25519FromSeed(std::vector<std::uint8_t>(31, 1));
  ASSERT_FALSE(short_seed.has_value());
  EXPECT_TRUE(base::Is(short_seed.error(), kInvalidEd25519Key));
  auto sign = Ed25519Sign(std::vector<std::uint8_t>(33, 1), message);
  ASSERT_FALSE(sign.has_value());
  EXPECT_TRUE(base::Is(sign.error(), kInvalidEd25519Key));
}

TEST(Ed25519, GeneratedPairsSignAndVerify) {
  const Ed25519KeyPair a = Ed25519Generate();
  const Ed25519KeyPair b = Ed25519Generate();
  EXPECT_NE(a.seed, b.seed);
  // Derivation is deterministic, so storing the seed is enough to get the whole pair back.
  EXPECT_EQ(Ed25519FromSeed(a.seed)->public_key, a.public_key);
  auto sig = Ed25519Sign(a.seed, "quote 2026-0001");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(Ed25519Verify(a.public_key, "quote 2026-0001", *sig));
  // The same message and signature under another pair's key must fail, which ties a signature to
  // its signer.
  EXPECT_FALSE(Ed25519Verify(b.public_key, "quote 2026-0001", *sig));
}

}  // namespace
}  // namespace base::crypto
