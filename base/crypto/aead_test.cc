/*
 * Checks the AEAD functions against published vectors first, then against each other. The one-shot
 * seal supplies reference bytes, which the piecewise seal must reproduce and the in-place open
 * must turn back into the plaintext. The refusal tests change one input at a time and expect
 * kOpenFailed. Each test builds its own keys, nonces and buffers, so the tests share no state and
 * can run in any order.
 */
#include "base/crypto/aead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding/hex.h"

namespace base::crypto {
namespace {

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(XChaCha20Poly1305Test, PublishedVector) {
  auto hex = [](std::string_view h) {
    auto v = encoding::HexDecode(h);
    EXPECT_TRUE(v.has_value());
    return std::string(v->begin(), v->end());
  };
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::string ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::string nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto sealed = XChaCha20Poly1305Seal(key, nonce, plaintext, ad);
  ASSERT_TRUE(sealed.has_value());
  // Two hex digits stand for one byte, so these 32 digits are the first 16 bytes of ciphertext.
  EXPECT_EQ(encoding::HexEncode(*sealed).substr(0, 32), "bd6d179d3e83d43b9576579493c0e939");
  // The last 32 digits are the tag. The 114-byte plaintext seals to 130 bytes, or 260 digits, so
  // the substring starts at digit 228.
  EXPECT_EQ(encoding::HexEncode(*sealed).substr(sealed->size() * 2 - 32),
            "c0875924c1c7987947deafd8780acf49");
  auto opened = XChaCha20Poly1305Open(key, nonce, *sealed, ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);
}

// The piecewise forms must give libsodium's bytes exactly, at and around the piece boundary
// (64 KiB) and for associated data whose length is not a multiple of the Poly1305 block.
TEST(XChaCha20Poly1305Test, PiecewiseMatchesOneShotAndReportsEachPiece) {
  // The associated data is 9 bytes long, so Poly1305 has to pad it to its 16-byte block.
  const std::string key(32, '\x42'), nonce(24, '\x17'), ad = "route:17b";
  // No bytes, one byte, one short of a piece, exactly a piece, one over, and 200000, which is
  // three full pieces and 3392 bytes more.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                        std::size_t{65537}, std::size_t{200000}}) {
    SCOPED_TRACE(n);
    std::string plaintext(n, '\0');
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<char>(i * 31 + 7);
    auto reference = XChaCha20Poly1305Seal(key, nonce, plaintext, ad);
    ASSERT_TRUE(reference.has_value());
    std::vector<std::size_t> ends;
    auto sealed = XChaCha20Poly1305Seal(
        key, nonce, plaintext, ad, [&](encoding::ByteView upto) { ends.push_back(upto.size()); });
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, *reference);
    // The piece count is n / 65536 rounded up: 65536 gives 1, 65537 gives 2, and an empty message
    // gives no call at all.
    EXPECT_EQ(ends.size(), (n + 65535) / 65536);
    if (!ends.empty()) {
      // The last call stops at n, not n + 16, because the tag is appended only after it.
      EXPECT_EQ(ends.back(), n);
    }
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));

    std::string buffer = *reference;
    // How many bytes of the buffer the callback has announced so far. Bytes below this mark may
    // already have been overwritten with plaintext.
    std::size_t allowed = 0;
    const std::size_t sealed_size = buffer.size();
    // The call returns an Error, which is false on success. An ASSERT inside the lambda leaves
    // only the lambda, so the open still runs to its end.
    ASSERT_FALSE(XChaCha20Poly1305OpenInPlace(key, nonce, buffer, ad, [&](encoding::ByteView upto) {
      // Each call announces more, and what it adds is still the ciphertext.
      ASSERT_GT(upto.size(), allowed);
      // upto views the buffer being decrypted, so only the part past the old mark can be compared
      // with the ciphertext; the part before it may be plaintext by now.
      EXPECT_TRUE(upto.chars().substr(allowed) ==
                  std::string_view(*reference).substr(allowed, upto.size() - allowed));
      allowed = upto.size();
    }));
    // Opening also announces the tag, so the final mark is n + 16. With n = 0 it is 16, and there
    // is still a call, unlike when sealing.
    EXPECT_EQ(allowed, sealed_size);
    EXPECT_EQ(buffer, plaintext);
  }
}

// The 70000-byte message crosses the 65536-byte piece boundary, so a change at 66000 lies in the
// second piece, beyond a whole first piece of valid ciphertext.
TEST(XChaCha20Poly1305Test, OpenInPlaceRefusesAnyChangeAndLeavesNoPlaintext) {
  const std::string key(32, 'k'), nonce(24, 'n');
  const std::string plaintext(70000, 's');
  auto sealed = XChaCha20Poly1305Seal(key, nonce, plaintext, "name-a");
  ASSERT_TRUE(sealed.has_value());
  struct Case {
    const char* name;
    std::size_t flip;  // the byte to change, or npos for none
    std::string ad;
  };
  const Case cases[] = {
      {"changed byte in the second piece", 66000, "name-a"},
      {"changed tag", sealed->size() - 1, "name-a"},
      {"other associated data", std::string::npos, "name-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = *sealed;
    if (c.flip != std::string::npos) buffer[c.flip] ^= 1;
    // nullptr becomes an empty std::function, so this also requires opening to work without a
    // progress callback.
    EXPECT_TRUE(Is(XChaCha20Poly1305OpenInPlace(key, nonce, buffer, c.ad, nullptr), kOpenFailed));
    // The plaintext is nothing but 's', so one left anywhere fails. Ciphertext left unwiped would
    // almost surely fail too, since 70000 random-looking bytes hold about 273 of them.
    EXPECT_EQ(buffer.find('s'), std::string::npos);
  }
  // At 15 bytes the input cannot even hold the 16-byte tag, and must be refused with the same
  // error.
  std::string short_one = sealed->substr(0, 15);
  EXPECT_TRUE(
      Is(XChaCha20Poly1305OpenInPlace(key, nonce, short_one, "name-a", nullptr), kOpenFailed));
}

TEST(XChaCha20Poly1305Test, AnyChangeFailsToOpen) {
  const std::string key(32, 'k'), nonce(24, 'n');
  auto sealed = XChaCha20Poly1305Seal(key, nonce, "secret", "name-a");
  ASSERT_TRUE(sealed.has_value());
  std::string flipped = *sealed;
  flipped[0] ^= 1;
  // A fully different key of the right length, so the refusal comes from authentication and not
  // from a size check.
  const std::string other_key(32, 'K');
  struct Case {
    const char* name;
    std::string key, nonce, sealed, ad;
  };
  // The sealed message is 6 + 16 = 22 bytes, so cutting it to 10 leaves less than a tag. The
  // 23-byte nonce shows that a wrong size is reported as kOpenFailed when opening.
  const Case cases[] = {
      {"changed byte", key, nonce, flipped, "name-a"},
      {"other associated data", key, nonce, *sealed, "name-b"},
      {"other key", other_key, nonce, *sealed, "name-a"},
      {"truncated", key, nonce, sealed->substr(0, 10), "name-a"},
      {"short nonce", key, nonce.substr(1), *sealed, "name-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = XChaCha20Poly1305Open(c.key, c.nonce, c.sealed, c.ad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(Is(opened.error(), kOpenFailed));
  }
}

// RFC 8439 section 2.8.2.
TEST(ChaCha20Poly1305Test, Rfc8439Vector) {
  auto hex = [](std::string_view h) {
    auto v = encoding::HexDecode(h);
    EXPECT_TRUE(v.has_value());
    return std::string(v->begin(), v->end());
  };
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string ad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce = hex("070000004041424344454647");
  // The last literal is the 16-byte tag; those before it are the 114 bytes of ciphertext.
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  auto sealed = ChaCha20Poly1305Seal(key, nonce, plaintext, ad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(encoding::HexEncode(*sealed), want);
  auto opened = ChaCha20Poly1305Open(key, nonce, *sealed, ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);

  std::string flipped = *sealed;
  flipped[5] ^= 0x20;
  // Each row is sealed bytes, associated data, nonce, and differs from the valid message in one of
  // them. The loop passes them in the function's order: nonce, sealed, associated data.
  const std::string cases[][3] = {{flipped, ad, nonce},
                                  {*sealed, ad.substr(1), nonce},
                                  {*sealed, ad, hex("080000004041424344454647")},
                                  {sealed->substr(0, 15), ad, nonce}};
  for (const auto& c : cases) {
    auto refused = ChaCha20Poly1305Open(key, c[2], c[0], c[1]);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), kOpenFailed));
  }
}

}  // namespace
}  // namespace base::crypto
