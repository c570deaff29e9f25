/*
 * Exercises sealing of stored secrets under a 32-byte key and a column name, and the machine key
 * kept in a file below an install directory. The sealing cases pass fixed keys in memory, while
 * the machine key cases work on a new temporary install tree per test. Expected failures of Unseal
 * and Key are matched by error identity through base::Is, so message wording can change without
 * breaking them.
 */
#include "platform/b2b/secrets/b2bsecrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/fsutil/atomic_replace.h"
#include "base/fsutil/files.h"
#include "platform/product/identity_testing.h"
#include "platform/runtimeconfig/secrets.h"

namespace platform::b2b::secrets {
namespace {

const base::Context kSealCtx = base::Context::Background();
const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');

TEST(Seal, OpensOnlyUnderItsKeyAndColumn) {
  const std::string plain(32, '\x07');
  auto sealed = Seal(kKeyA, kSigningSeedColumn, plain);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_EQ(sealed->find(plain), std::string::npos);
  auto opened = Unseal(kKeyA, kSigningSeedColumn, *sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, plain);

  // Flipping the lowest bit of the last byte keeps the length and the prefix, so the value still
  // looks sealed and the content check has to refuse it.
  std::string flipped = *sealed;
  flipped.back() ^= 1;
  struct Case {
    std::string name;
    std::string key;
    std::string_view column;
    std::string stored;
  };
  // Each row spoils one input and keeps the others right. The short row keeps kSealedPrefix,
  // because a value without it would be taken for a legacy clear value.
  const Case kCases[] = {
      {"other key", kKeyB, kSigningSeedColumn, *sealed},
      {"other column", kKeyA, kEncryptionPrivateKeyColumn, *sealed},
      {"changed byte", kKeyA, kSigningSeedColumn, flipped},
      {"cut short", kKeyA, kSigningSeedColumn, std::string(kSealedPrefix) + "short"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Unseal(c.key, c.column, c.stored);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrSealedValueUnreadable));
  }
}

TEST(Seal, LegacyClearValuesReadAsTheyAre) {
  const std::string clear(32, '\x01');
  auto bytes = Unseal(kKeyA, kEncryptionPrivateKeyColumn, clear);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, clear);
  const std::string credential = "vmbg" + std::string(43, 'x');
  auto text = UnsealText(kKeyA, kCredentialColumn, credential);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, credential);
}

TEST(SealText, RoundTripsAsText) {
  const std::string credential = "vmbg" + std::string(43, 'Q');
  auto sealed = SealText(kKeyA, kCredentialColumn, credential);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with(kSealedPrefix));
  // The text after the prefix must stay within the unpadded URL-safe alphabet. The cast matters
  // because std::isalnum is undefined for negative char values.
  for (char ch : sealed->substr(kSealedPrefix.size())) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << ch;
  }
  auto opened = UnsealText(kKeyA, kCredentialColumn, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, credential);
  EXPECT_FALSE(UnsealText(kKeyB, kCredentialColumn, *sealed));
}

class MachineSealingKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::ConfigureTestIdentity();
    char tmpl[] = "/tmp/b2bsecrets-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    install_ = root_ + "/install";
    ASSERT_TRUE(base::fsutil::EnsureDir(install_ + "/config/secrets", 0700).ok());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_, install_;
};

TEST_F(MachineSealingKeyTest, CreatesTheKeyOnceAndKeepsIt) {
  MachineSealingKey first(install_);
  auto key = first.Key(kSealCtx);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->size(), 32u);
  // A second object on the same directory stands for a restart, so an equal key has to come from
  // what the first one stored.
  MachineSealingKey again(install_);
  auto same = again.Key(kSealCtx);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *key);
}

TEST_F(MachineSealingKeyTest, NeverReplacesAnUnreadableKey) {
  const std::string path = install_ + "/config/secrets/b2b-gateway.dpapi";
  ASSERT_TRUE(base::fsutil::AtomicReplace(path, "not a protected blob", 0600).ok());
  MachineSealingKey key(install_);
  auto got = key.Key(kSealCtx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrSealingKeyUnavailable));
  // Reading the file back shows that the failed call left its bytes alone; a fresh key written
  // here would make values sealed under the old one unreadable for good.
  auto raw = base::fsutil::ReadFileCapped(path, 1024);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "not a protected blob");
}

}  // namespace
}  // namespace platform::b2b::secrets
