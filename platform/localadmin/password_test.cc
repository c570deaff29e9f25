/*
 * Checks password hashing against the argon2 library itself, then the length policy, then the
 * refusal of stored texts in other forms. Hashes go both ways: the library must produce the same
 * text for a fixed salt and must accept the text made here. The policy table and the stored-text
 * table each run their cases through two functions, so that the plain check and the function that
 * relies on it cannot drift apart.
 */
#include "platform/localadmin/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

#include "base/encoding/base64.h"
#include "platform/localadmin/account.h"

namespace platform::localadmin {
namespace {

TEST(HashPassword, MatchesTheReferenceEncoderOfTheSameSalt) {
  const std::string salt = "0123456789abcdef";
  const std::string password = "correct horse";
  // The encoder ends its text with a NUL inside this zero-filled buffer. The text is 31 characters
  // of prefix, 22 of salt, a '$' and 43 of key, 97 in all, so 128 bytes hold it; cutting at the
  // first NUL leaves just the text to compare.
  std::string reference(128, '\0');
  ASSERT_EQ(argon2id_hash_encoded(3, 65536, 4, password.data(), password.size(), salt.data(),
                                  salt.size(), 32, reference.data(), reference.size()),
            ARGON2_OK);
  reference.resize(reference.find('\0'));
  base::Result<std::string> ours = HashPasswordWithSalt(password, salt);
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_EQ(*ours, reference);
  EXPECT_TRUE(ours->starts_with("$argon2id$v=19$m=65536,t=3,p=4$"));
  EXPECT_EQ(argon2id_verify(ours->c_str(), password.data(), password.size()), ARGON2_OK);
}

TEST(HashPassword, EachPasswordVerifiesOnlyAgainstItsOwnHash) {
  auto a = HashPassword("first password");
  auto b = HashPassword("second password");
  ASSERT_TRUE(a && b);
  // Everything before the last '$' is parameters and salt, and the parameters are fixed, so a
  // difference here can only come from the salt.
  EXPECT_NE(a->substr(0, a->rfind('$')), b->substr(0, b->rfind('$')));  // different salts
  EXPECT_EQ(VerifyPassword("first password", *a), true);
  EXPECT_EQ(VerifyPassword("second password", *a), false);
  EXPECT_EQ(VerifyPassword("second password", *b), true);
}

TEST(ValidPassword, CountsCodePointsOfValidUtf8) {
  struct Case {
    std::string name, password;
    bool valid;
  };
  std::string two_byte;
  for (int i = 0; i < 8; ++i) two_byte += "é";
  // Both malformed cases start with eight plain letters, so their length is long enough and only
  // the encoding can refuse them. The bytes ed a0 80 would spell U+D800, a surrogate, which UTF-8
  // forbids.
  const Case kCases[] = {
      {"7 code points", "1234567", false},
      {"8 code points", "12345678", true},
      {"8 two-byte code points (16 bytes)", two_byte, true},
      {"64 code points", std::string(64, 'x'), true},
      {"65 code points", std::string(65, 'x'), false},
      {"invalid UTF-8", "abcdefgh\xff", false},
      {"surrogate", "abcdefgh\xed\xa0\x80", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidPassword(c.password), c.valid);
    if (!c.valid) {
      auto hash = HashPassword(c.password);
      ASSERT_FALSE(hash);
      EXPECT_TRUE(base::Is(hash.error(), ErrInvalidPassword));
    }
  }
}

TEST(VerifyPassword, RefusesStoredHashesOfAnyOtherForm) {
  auto good = HashPassword("a good password");
  ASSERT_TRUE(good);
  // The fixed prefix up to and including the '$' before the salt is 31 characters long, so the
  // salt runs from index 31 to the last '$'.
  const std::string salt = good->substr(31, good->rfind('$') - 31);
  const std::string key = good->substr(good->rfind('$') + 1);
  std::string two_passes(128, '\0');
  // A genuine argon2id hash of the same password, but with 2 passes: it must be refused for its
  // parameters even though the password is right.
  ASSERT_EQ(argon2id_hash_encoded(2, 65536, 4, "a good password", 15, "0123456789abcdef", 16, 32,
                                  two_passes.data(), two_passes.size()),
            ARGON2_OK);
  two_passes.resize(two_passes.find('\0'));
  // One byte short in each part: 15 bytes encode to 20 characters instead of 22, and 31 bytes to
  // 42 instead of 43. Both are valid base64, so only the length check can catch them.
  const std::string salt15 = base::encoding::Base64RawStdEncode(std::string(15, 's'));
  const std::string key31 = base::encoding::Base64RawStdEncode(std::string(31, 'k'));
  const std::string kStored[] = {
      two_passes,
      "$argon2i$v=19$m=65536,t=3,p=4$" + salt + "$" + key,
      "$argon2id$v=16$m=65536,t=3,p=4$" + salt + "$" + key,
      "$argon2id$v=19$t=3,m=65536,p=4$" + salt + "$" + key,
      "$argon2id$v=19$m=65536,t=3,p=4$" + salt15 + "$" + key,
      "$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key31,
      "$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key + "=",
      "$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key + "$",
      "x$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key,
      "",
  };
  for (const std::string& stored : kStored) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(WellFormedPasswordHash(stored));
    auto got = VerifyPassword("a good password", stored);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidPasswordHash));
  }
  // A password outside the policy matches nothing, without an error.
  EXPECT_EQ(VerifyPassword("short", *good), false);
}

}  // namespace
}  // namespace platform::localadmin
