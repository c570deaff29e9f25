/*
 * Exercises the installed-secret functions and the SecretStore classes against a throwaway install
 * folder on the real file system. The fixture builds that folder before each test and removes it
 * afterwards. Plant and WriteRaw put files in place without going through the functions under
 * test, and ReadRaw and Listing look at the disk directly. A test can therefore set up states that
 * a replace would refuse, and check that a refused call left the folder as it was.
 */
#include "platform/runtimeconfig/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/fsutil/atomic_replace.h"
#include "base/fsutil/files.h"
#include "platform/product/identity_testing.h"
#include "platform/runtimeconfig/machine_protector.h"

namespace platform::runtimeconfig {
namespace {

namespace fs = std::filesystem;

const base::Context kCtx = base::Context::Background();
// Spelled out here instead of taken from kMachineSecretUnavailable, so a change to the public
// wording fails these tests.
constexpr char kUnavailable[] = "installed machine secret is unavailable";

// Gives a new private folder, or an empty string on failure, which callers must check. mkdtemp
// overwrites the X characters in place, so the template has to be a writable array.
std::string MakeTempDir() {
  char tmpl[] = "/tmp/secrets-test.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  return tmpl;
}

// Every file below dir, so a test can see that a refused call wrote nothing.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  // Subfolders are listed as well as files. The iterator throws if dir does not exist.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default install path depends on the product identity, so it is configured before any
    // path is built.
    platform::product::ConfigureTestIdentity();
    ::unsetenv("CREDENTIALS_DIRECTORY");
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    // Must match the folder that a program data folder of root_ leads to, because the tests that
    // go through the environment variable look for their files here.
    install_ = root_ + "/Velmaris/Sample";
    // A replace never creates the secrets folder itself, so without this step the replacing tests
    // would fail.
    ASSERT_TRUE(base::fsutil::EnsureDir(install_ + "/config/secrets", 0700).ok());
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file sealed for the logical name rel (below the install folder), as an earlier replace or
  // an attacker with write access to the folder could leave it.
  void Plant(const std::string& rel, std::string_view plain, const std::string& install = "") {
    // install only picks the folder whose protector seals the blob; WriteRaw still puts the file
    // below install_.
    const std::string dir = install.empty() ? install_ : install;
    auto protector = MachineProtector::LoadOrCreate(dir);
    ASSERT_TRUE(protector.has_value()) << protector.error().Message();
    // The logical name is bound into the blob, so it opens only when read under that same rel.
    auto blob = protector->Protect(rel, plain);
    ASSERT_TRUE(blob.has_value());
    WriteRaw(rel, *blob);
  }
  // Creates the parent folders first, so that a name with a slash, such as a/b, can be planted
  // too.
  void WriteRaw(const std::string& rel, std::string_view bytes) {
    const std::string path = install_ + "/" + rel;
    ASSERT_TRUE(base::fsutil::EnsureDir(fs::path(path).parent_path().string(), 0700).ok());
    ASSERT_TRUE(base::fsutil::AtomicReplace(path, bytes, 0600).ok());
  }
  // Gives "<missing>" for any failed read, not only for an absent file. The cap is 1 << 20 =
  // 1048576 bytes, far above the 4096 a secret file may have.
  std::string ReadRaw(const std::string& rel) {
    auto got = base::fsutil::ReadFileCapped(install_ + "/" + rel, 1 << 20);
    return got ? *got : "<missing>";
  }

  std::string root_, install_;
};

TEST_F(SecretsTest, ReplaceThenReadEveryName) {
  for (std::string_view name : {kConnectorSecret, kOAuthSessionSecret, kLineSyncSecret,
                                kAIProviderSecret, kB2BGatewaySecret}) {
    SCOPED_TRACE(name);
    const std::string value = "value of " + std::string(name);
    // Writing "old" first makes the next call replace an existing file instead of creating one.
    ASSERT_TRUE(ReplaceInstalledMachineSecretIn(kCtx, install_, name, "old").ok());
    base::Error err = ReplaceInstalledMachineSecretIn(kCtx, install_, name, value);
    ASSERT_TRUE(err.ok()) << err.Message();
    auto got = ReadInstalledMachineSecretIn(kCtx, install_, name);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, value);

    const std::string path = install_ + "/config/secrets/" + std::string(name) + ".dpapi";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so these must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadRaw("config/secrets/" + std::string(name) + ".dpapi").find(value),
              std::string::npos)
        << "the file holds the plain text";
  }
  // Only the five secret files: no temporary file is left behind.
  EXPECT_EQ(Listing(install_ + "/config/secrets").size(), 5u);
}

// Replace and read each enforce the limit on their own. The read side gets its file from Plant,
// since a replace would refuse to write 0 or 1025 bytes, and it uses another name so that the two
// halves cannot affect each other.
TEST_F(SecretsTest, PlainSizeLimitsOnBothSides) {
  struct Case {
    size_t size;
    bool ok;
  };
  // Both ends of the range 1..1024 and the first value outside each.
  const Case cases[] = {{1, true}, {1024, true}, {0, false}, {1025, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string plain(c.size, 'k');
    base::Error replaced = ReplaceInstalledMachineSecretIn(kCtx, install_, "line-sync", plain);
    EXPECT_EQ(replaced.ok(), c.ok) << replaced.Message();
    Plant("config/secrets/connector.dpapi", plain);
    auto got = ReadInstalledMachineSecretIn(kCtx, install_, "connector");
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, plain);
    } else {
      EXPECT_EQ(got.error().Message(), kUnavailable);
    }
  }
}

TEST_F(SecretsTest, RefusedNamesNeverTouchTheDisk) {
  // Each name's file is planted where a careless join would find it, sealed for that very path,
  // so only the name check can make the calls fail.
  struct Case {
    const char* name;
    const char* planted;  // nullptr: nothing can be planted for this name
  };
  // The planted path is what plain joining of folder, name and extension would give:
  // "../connector" leads to config/connector.dpapi, one level above the secrets folder.
  const Case cases[] = {
      {"Connector", "config/secrets/Connector.dpapi"},
      {"CONNECTOR", "config/secrets/CONNECTOR.dpapi"},
      {"../connector", "config/secrets/../connector.dpapi"},
      {"connector.dpapi", "config/secrets/connector.dpapi.dpapi"},
      {"a/b", "config/secrets/a/b.dpapi"},
      {"line-sync ", "config/secrets/line-sync .dpapi"},
      {"database", "config/secrets/database.dpapi"},
      {"ai:provider", "config/secrets/ai:provider.dpapi"},
      {"", nullptr},
      {"connector/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.planted) Plant(c.planted, "planted");
    // Taken after planting, so that the planted file and whatever the protector keeps in the
    // install folder belong to the expected state.
    const std::set<std::string> before = Listing(install_);

    auto read = ReadInstalledMachineSecretIn(kCtx, install_, c.name);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), kUnavailable);
    EXPECT_TRUE(base::Is(read.error(), kMachineSecretUnavailable));
    EXPECT_EQ(ReplaceInstalledMachineSecretIn(kCtx, install_, c.name, "new").Message(),
              kUnavailable);
    EXPECT_EQ(DeleteInstalledMachineSecretIn(kCtx, install_, c.name).Message(), kUnavailable);

    // A delete that got through would drop the planted file from the listing, and a replace of a
    // name with nothing planted would add one.
    EXPECT_EQ(Listing(install_), before);
    if (c.planted) {
      EXPECT_NE(ReadRaw(c.planted), "<missing>");
    }
    EXPECT_FALSE(IsMachineSecretName(c.name));
  }
}

// Each case differs from a readable file in one respect, and each must give the same error text,
// so a caller cannot tell the causes apart.
TEST_F(SecretsTest, UnreadableFilesAreUnavailable) {
  const std::string path = "config/secrets/oauth-session.dpapi";
  const std::string other_install = MakeTempDir();
  ASSERT_FALSE(other_install.empty());
  std::string foreign;
  {
    auto other = MachineProtector::LoadOrCreate(other_install);
    ASSERT_TRUE(other.has_value());
    // Sealed for the right logical name but with the key of a different install folder, so only
    // the key can make the read fail.
    foreign = other->Protect(path, "from another account").value();
  }
  fs::remove_all(other_install);
  auto mine = MachineProtector::LoadOrCreate(install_);
  ASSERT_TRUE(mine.has_value());
  std::string flipped = mine->Protect(path, "secret").value();
  // Flips the lowest bit of the last byte and keeps the length, so the read has to notice the
  // change by checking the content.
  flipped.back() ^= 1;
  // The key is right here, but the blob belongs to line-sync and is then stored as oauth-session.
  const std::string swapped = mine->Protect("config/secrets/line-sync.dpapi", "secret").value();
  // The protector accepts 1025 bytes, so this blob opens correctly and only the read's own limit
  // of 1024 can refuse it.
  const std::string too_long_plain = mine->Protect(path, std::string(1025, 'p')).value();

  struct Case {
    const char* what;
    std::string bytes;
  };
  // 4097 is one byte more than kMaxSecretFileBytes.
  const Case cases[] = {
      {"empty file", ""},
      {"4097 bytes", std::string(4097, 'x')},
      {"sealed with another key", foreign},
      {"one changed byte", flipped},
      {"sealed for another secret", swapped},
      {"1025 plain bytes", too_long_plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRaw(path, c.bytes);
    auto got = ReadInstalledMachineSecretIn(kCtx, install_, "oauth-session");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), kUnavailable);
  }
  // An absent file reads like an unreadable one; InstalledMachineSecretMissingIn is the call that
  // tells them apart.
  fs::remove(install_ + "/" + path);
  EXPECT_EQ(ReadInstalledMachineSecretIn(kCtx, install_, "oauth-session").error().Message(),
            kUnavailable);
}

TEST_F(SecretsTest, RefusedReplaceKeepsTheOldFile) {
  ASSERT_TRUE(ReplaceInstalledMachineSecretIn(kCtx, install_, "ai-provider", "old").ok());
  const std::string old_bytes = ReadRaw("config/secrets/ai-provider.dpapi");
  for (const std::string& plain : {std::string(), std::string(1025, 'n')}) {
    SCOPED_TRACE(plain.size());
    EXPECT_EQ(ReplaceInstalledMachineSecretIn(kCtx, install_, "ai-provider", plain).Message(),
              kUnavailable);
    // Comparing the raw bytes shows that the file was not written again, which equal plain text
    // alone would not prove.
    EXPECT_EQ(ReadRaw("config/secrets/ai-provider.dpapi"), old_bytes);
    EXPECT_EQ(ReadInstalledMachineSecretIn(kCtx, install_, "ai-provider").value(), "old");
  }
  // A count of one also shows that the refused calls left no temporary file.
  EXPECT_EQ(Listing(install_ + "/config/secrets").size(), 1u);
}

TEST_F(SecretsTest, ReplaceNeedsTheSecretsFolder) {
  fs::remove_all(install_ + "/config/secrets");
  EXPECT_EQ(ReplaceInstalledMachineSecretIn(kCtx, install_, "connector", "v").Message(),
            kUnavailable);
  EXPECT_FALSE(fs::exists(install_ + "/config/secrets"));
}

// Delete succeeds whether or not there is something to remove: before the first write, after a
// real removal, and even when the whole secrets folder is gone.
TEST_F(SecretsTest, Delete) {
  EXPECT_TRUE(DeleteInstalledMachineSecretIn(kCtx, install_, "connector").ok());
  ASSERT_TRUE(ReplaceInstalledMachineSecretIn(kCtx, install_, "connector", "v").ok());
  EXPECT_TRUE(DeleteInstalledMachineSecretIn(kCtx, install_, "connector").ok());
  EXPECT_FALSE(fs::exists(install_ + "/config/secrets/connector.dpapi"));
  EXPECT_TRUE(DeleteInstalledMachineSecretIn(kCtx, install_, "connector").ok());
  fs::remove_all(install_ + "/config/secrets");
  EXPECT_TRUE(DeleteInstalledMachineSecretIn(kCtx, install_, "connector").ok());
}

TEST_F(SecretsTest, DefaultInstallFolderComesFromProgramData) {
  ::setenv("VARNESTRA_PROGRAM_DATA_DIR", root_.c_str(), 1);
  EXPECT_TRUE(ReplaceInstalledMachineSecret(kCtx, "connector", "from env").ok());
  // Reading through the explicit folder proves that both forms of the functions use the same file.
  EXPECT_EQ(ReadInstalledMachineSecretIn(kCtx, install_, "connector").value(), "from env");
  EXPECT_EQ(ReadInstalledMachineSecret(kCtx, "connector").value(), "from env");
  EXPECT_TRUE(DeleteInstalledMachineSecret(kCtx, "connector").ok());
  EXPECT_FALSE(fs::exists(install_ + "/config/secrets/connector.dpapi"));
  ::setenv("VARNESTRA_PROGRAM_DATA_DIR", "relative/dir", 1);
  // A program data folder that is not absolute is refused, with the same error text as any other
  // failure.
  EXPECT_EQ(ReadInstalledMachineSecret(kCtx, "connector").error().Message(), kUnavailable);
  ::unsetenv("VARNESTRA_PROGRAM_DATA_DIR");
}

TEST_F(SecretsTest, Stores) {
  InstalledSecretStore installed("line-sync", install_);
  MemorySecretStore memory;
  // Both stores go through identical steps to show that consumers can use either. The casts give
  // the list a single element type.
  for (SecretStore* store :
       {static_cast<SecretStore*>(&installed), static_cast<SecretStore*>(&memory)}) {
    EXPECT_FALSE(store->Read(kCtx).has_value());
    EXPECT_TRUE(store->Replace(kCtx, "one").ok());
    EXPECT_TRUE(store->Replace(kCtx, "two").ok());
    // Both refused sizes come after "two" was stored, so the read below also proves that a refused
    // replace keeps the old value.
    EXPECT_FALSE(store->Replace(kCtx, std::string(1025, 'x')).ok());
    EXPECT_FALSE(store->Replace(kCtx, "").ok());
    EXPECT_EQ(store->Read(kCtx).value(), "two");
    EXPECT_TRUE(store->Delete(kCtx).ok());
    EXPECT_FALSE(store->Read(kCtx).has_value());
  }
  EXPECT_TRUE(base::Is(memory.Read(kCtx).error(), kSecretNotSet));
  EXPECT_FALSE(fs::exists(install_ + "/config/secrets/line-sync.dpapi"));

  UnavailableSecretStore unavailable;
  EXPECT_TRUE(base::Is(unavailable.Read(kCtx).error(), kSecretStoreUnavailable));
  // Even Delete fails here, whereas the installed store reports success when there is nothing to
  // delete.
  EXPECT_TRUE(base::Is(unavailable.Replace(kCtx, "v"), kSecretStoreUnavailable));
  EXPECT_TRUE(base::Is(unavailable.Delete(kCtx), kSecretStoreUnavailable));
}

TEST_F(SecretsTest, StoreForRuntimeMode) {
  ::setenv("VARNESTRA_PROGRAM_DATA_DIR", root_.c_str(), 1);
  // The file exists in every case, so a development store that looked at the disk would return "on
  // disk" and fail the comparison.
  ASSERT_TRUE(ReplaceInstalledMachineSecretIn(kCtx, install_, "ai-provider", "on disk").ok());
  struct Case {
    const char* mode;
    DevelopmentSecret development;
    const char* want;  // what Read gives, or the error text
  };
  // The mode is matched exactly: "Installed" with a capital counts as development and gets an
  // empty memory store.
  const Case cases[] = {
      {"installed", DevelopmentSecret::kUnavailable, "on disk"},
      {"installed", DevelopmentSecret::kInMemory, "on disk"},
      {"Installed", DevelopmentSecret::kInMemory, "secret is not set"},
      {"", DevelopmentSecret::kUnavailable, "secret store is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode '") + c.mode + "'");
    // No install folder is passed, so the installed store finds its file through the environment
    // variable set above.
    auto store = NewSecretStore(c.mode, "ai-provider", c.development);
    auto got = store->Read(kCtx);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
  ::unsetenv("VARNESTRA_PROGRAM_DATA_DIR");
}

}  // namespace
}  // namespace platform::runtimeconfig
