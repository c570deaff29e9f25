#include "platform/runtimeconfig/runtimeconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil/atomic_replace.h"
#include "platform/product/identity_testing.h"
#include "platform/runtimeconfig/machine_protector.h"

namespace platform::runtimeconfig {
namespace {

const base::Context kConfigCtx = base::Context::Background();

class InstallDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::product::ConfigureTestIdentity();
    ::unsetenv("CREDENTIALS_DIRECTORY");
    char tmpl[] = "/tmp/runtimeconfig-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    install_ = root_ + "/Velmaris/Sample";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Writes the database password file as the installation would.
  void WritePassword(std::string_view plain, std::string_view name = "config/database.dpapi") {
    auto protector = MachineProtector::LoadOrCreate(install_);
    ASSERT_TRUE(protector.has_value()) << protector.error().Message();
    auto blob = protector->Protect(name, plain);
    ASSERT_TRUE(blob.has_value());
    base::Error err = base::fsutil::AtomicReplace(install_ + "/config/database.dpapi", *blob, 0600);
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  base::Result<std::string> Installed() {
    return DatabaseURLIn(kConfigCtx, "installed", "", install_);
  }

  std::string root_, install_;
};

TEST(DatabaseURLTest, RuntimeModes) {
  platform::product::ConfigureTestIdentity();
  struct Case {
    const char* mode;
    const char* dev_url;
    const char* want_url;
    const char* want_error;
  };
  const Case cases[] = {
      {"", "postgresql://a@b/c", "postgresql://a@b/c", nullptr},
      {"development", " postgresql://x ", " postgresql://x ", nullptr},
      {"", "", nullptr, "DATABASE_URL is required"},
      {"Installed", "", nullptr, "DATABASE_URL is required"},
      {" installed", "", nullptr, "DATABASE_URL is required"},
      {"installed", "postgresql://a@b/c", nullptr,
       "DATABASE_URL is not allowed in installed runtime mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode '") + c.mode + "' url '" + c.dev_url + "'");
    auto got = DatabaseURL(kConfigCtx, c.mode, c.dev_url);
    if (c.want_url) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want_url);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

// Programs tell a missing DATABASE_URL from every other refusal by identity, never by its text.
TEST(DatabaseURLTest, OnlyAMissingDevelopmentURLIsTheRequiredError) {
  platform::product::ConfigureTestIdentity();
  struct Case {
    const char* mode;
    const char* dev_url;
    bool required;
  };
  const Case cases[] = {
      {"", "", true},
      {"Installed", "", true},
      {"installed", "postgresql://a@b/c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode '") + c.mode + "' url '" + c.dev_url + "'");
    auto got = DatabaseURL(kConfigCtx, c.mode, c.dev_url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(base::Is(got.error(), kDatabaseURLRequired), c.required);
  }
}

TEST(ToolDatabaseURLTest, TrimsModeAndURLAndKeepsTheResolversAnswer) {
  platform::product::ConfigureTestIdentity();
  const base::Error refused = base::Sentinel("refused by the resolver");
  struct Case {
    const char* name;
    std::string mode, url;  // the environment's values
    std::string want_mode, want_url;
  };
  const Case cases[] = {
      {"both padded", " installed\t", "\n postgresql://x ", "installed", "postgresql://x"},
      {"both unset", "", "", "", ""},
      {"inner space kept", "dev mode", "postgresql://a b", "dev mode", "postgresql://a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reads;
    auto env = [&](std::string_view name) {
      reads.emplace_back(name);
      return std::string(name == "VARNESTRA_RUNTIME_MODE" ? c.mode : c.url);
    };
    std::string seen_mode, seen_url;
    auto got = ToolDatabaseURL(kConfigCtx, env,
                               [&](const base::Context&, std::string_view mode,
                                   std::string_view url) -> base::Result<std::string> {
                                 seen_mode = mode;
                                 seen_url = url;
                                 return base::Fail(refused);
                               });
    EXPECT_EQ(reads, (std::vector<std::string>{"VARNESTRA_RUNTIME_MODE", "DATABASE_URL"}));
    EXPECT_EQ(seen_mode, c.want_mode);
    EXPECT_EQ(seen_url, c.want_url);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), refused));
  }
  // Unlike the server, a tool takes a padded "installed" for installed mode.
  auto installed = ToolDatabaseURL(
      kConfigCtx,
      [](std::string_view name) {
        return std::string(name == "DATABASE_URL" ? "postgresql://x" : " installed ");
      },
      DatabaseURL);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Message(), "DATABASE_URL is not allowed in installed runtime mode");
}

TEST(DatabaseURLTest, InstalledURLEscapesThePassword) {
  platform::product::ConfigureTestIdentity();
  EXPECT_EQ(InstalledDatabaseURL("p@s:s/w"),
            "postgresql://sample_app:p%40s%3As%2Fw@127.0.0.1:25432/sample?sslmode=disable");
  EXPECT_EQ(InstalledDatabaseURL("a-_.~$&+,;=Z9 %"),
            "postgresql://sample_app:a-_.~$&+,;=Z9%20%25@127.0.0.1:25432/sample?sslmode=disable");
}

TEST_F(InstallDirTest, PasswordFileNormalisation) {
  struct Case {
    const char* name;
    std::string plain;
    const char* want;  // nullptr: unavailable
  };
  const Case cases[] = {
      {"plain", "secret", "secret"},
      {"CRLF dropped", "secret\r\n", "secret"},
      {"LF dropped", "secret\n", "secret"},
      {"only LF", "\n", nullptr},
      {"LF inside", "sec\nret", nullptr},
      {"LF then CR", "secret\n\r", nullptr},
      {"NUL inside", std::string("sec\0ret", 7), nullptr},
      {"1024 bytes", std::string(1024, 'x'), "long"},
      {"1025 bytes", std::string(1025, 'x'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePassword(c.plain);
    auto got = Installed();
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "installed database secret is unavailable");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      std::string want = std::string(c.want) == "long" ? c.plain : c.want;
      EXPECT_EQ(*got, InstalledDatabaseURL(want));
    }
  }
}

TEST_F(InstallDirTest, UnavailableWithoutAValidKeyOrBlob) {
  EXPECT_EQ(Installed().error().Message(), "installed database secret is unavailable")
      << "no files at all";

  WritePassword("secret", "config/secrets/connector.dpapi");
  EXPECT_FALSE(Installed().has_value()) << "a blob sealed for another name must not open";

  WritePassword("secret");
  ASSERT_TRUE(Installed().has_value());
  ASSERT_EQ(::chmod((install_ + "/config/protection.key").c_str(), 0640), 0);
  EXPECT_FALSE(Installed().has_value()) << "a key readable by the group is refused";
  ASSERT_EQ(::chmod((install_ + "/config/protection.key").c_str(), 0600), 0);

  std::filesystem::remove(install_ + "/config/protection.key");
  ASSERT_TRUE(MachineProtector::LoadOrCreate(install_).has_value());
  EXPECT_FALSE(Installed().has_value()) << "a new key cannot open the old blob";
}

TEST_F(InstallDirTest, SystemdCredentialTakesPrecedence) {
  WritePassword("secret");
  std::string creds = root_ + "/credentials";
  std::filesystem::create_directory(creds);
  std::filesystem::copy_file(install_ + "/config/protection.key", creds + "/sample-protection-key");
  std::filesystem::remove(install_ + "/config/protection.key");
  ::setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
  auto got = Installed();
  ::unsetenv("CREDENTIALS_DIRECTORY");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, InstalledDatabaseURL("secret"));
}

TEST_F(InstallDirTest, KeyFileIsNotFollowedThroughASymlink) {
  std::filesystem::create_directories(install_ + "/config");
  std::string elsewhere = root_ + "/elsewhere.key";
  std::filesystem::create_symlink(elsewhere, install_ + "/config/protection.key");
  EXPECT_FALSE(MachineProtector::LoadOrCreate(install_).has_value());
  EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "the key must not be written through a link";
}

}  // namespace
}  // namespace platform::runtimeconfig
