/*
 * Tests the key rule and the stores' behaviour when a key is replaced, deleted or missing. The
 * memory and machine stores go through the same steps by way of their common base class, the
 * machine store working in a temporary folder made for each test. The store that refuses
 * everything is tested on its own.
 */
#include "platform/ai/secret_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fsutil/files.h"
#include "platform/product/identity_testing.h"

namespace platform::ai {
namespace {

const base::Context kCtx = base::Context::Background();

struct KeyCase {
  std::string name;
  std::string key;
  bool accepted;
};

const std::vector<KeyCase>& KeyCases() {
  // The 1024 and 1025 byte keys sit on either side of the size limit. The NUL case passes its
  // length, 3, because a string built from the bare literal would end at "s" and be accepted.
  static const std::vector<KeyCase> cases = {
      {"1024 bytes", std::string(1024, 'k'), true},
      {"1025 bytes", std::string(1025, 'k'), false},
      {"one byte", "k", true},
      {"empty", "", false},
      {"inner space", "sk abc", true},
      {"leading space", " sk", false},
      {"trailing tab", "sk\t", false},
      {"trailing line feed", "sk\n", false},
      {"inner line feed", "s\nk", false},
      {"inner carriage return", "s\rk", false},
      {"NUL", std::string("s\0k", 3), false},
  };
  return cases;
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::ConfigureTestIdentity();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ai-secret-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The machine store is given root_ as its installation folder, and replacing a key there fails
    // without a secrets folder.
    ASSERT_TRUE(base::fsutil::EnsureDir(root_ + "/config/secrets", 0700).ok());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(SecretStoreTest, KeyRuleForEveryStore) {
  for (const KeyCase& c : KeyCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateProviderAPIKey(c.key).ok(), c.accepted);
    MemoryProviderSecretStore memory;
    MachineProviderSecretStore machine(root_);
    // root_ is shared by all cases, so the key from the case before is still there; the memory
    // store is new each time. Deleting lets both start empty.
    ASSERT_FALSE(machine.Delete(kCtx));
    for (ProviderSecretStore* store : std::vector<ProviderSecretStore*>{&memory, &machine}) {
      // A valid key goes in first so that a refusal can be shown to change nothing: after the 1025
      // byte key is refused, Read must still return "previous".
      ASSERT_FALSE(store->Replace(kCtx, "previous"));
      const base::Error replaced = store->Replace(kCtx, c.key);
      auto read = store->Read(kCtx);
      ASSERT_TRUE(read);
      if (c.accepted) {
        EXPECT_FALSE(replaced);
        EXPECT_EQ(*read, c.key);
      } else {
        EXPECT_TRUE(base::Is(replaced, ErrProviderSecretUnavailable));
        // The fixed text shows that the message does not depend on which rule the key broke.
        EXPECT_EQ(replaced.Message(), "AI provider secret unavailable");
        EXPECT_EQ(*read, "previous");
      }
    }
  }
}

TEST_F(SecretStoreTest, DeletedOrMissingKeysReadAsUnavailable) {
  MemoryProviderSecretStore memory;
  MachineProviderSecretStore machine(root_);
  for (ProviderSecretStore* store : std::vector<ProviderSecretStore*>{&memory, &machine}) {
    EXPECT_FALSE(store->Delete(kCtx));  // nothing there yet is no failure
    EXPECT_TRUE(base::Is(store->Read(kCtx).error(), ErrProviderSecretUnavailable));
    ASSERT_FALSE(store->Replace(kCtx, "sk-1"));
    EXPECT_EQ(*store->Read(kCtx), "sk-1");
    // This time there is a key to remove, and the store must then read just as it did before one
    // was stored.
    EXPECT_FALSE(store->Delete(kCtx));
    EXPECT_TRUE(base::Is(store->Read(kCtx).error(), ErrProviderSecretUnavailable));
  }
  // Without a secrets folder the machine store fails, and says only that.
  MachineProviderSecretStore nowhere(root_ + "/missing");
  EXPECT_EQ(nowhere.Replace(kCtx, "sk-1").Message(), "AI provider secret unavailable");
}

// Needs no folder or test identity, so it runs without the fixture.
TEST(UnavailableProviderSecretStore, RefusesEverything) {
  UnavailableProviderSecretStore store;
  EXPECT_TRUE(base::Is(store.Read(kCtx).error(), ErrProviderSecretUnavailable));
  EXPECT_TRUE(base::Is(store.Replace(kCtx, "sk"), ErrProviderSecretUnavailable));
  EXPECT_TRUE(base::Is(store.Delete(kCtx), ErrProviderSecretUnavailable));
}

}  // namespace
}  // namespace platform::ai
