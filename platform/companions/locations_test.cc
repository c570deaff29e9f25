/*
 * Checks the computed companion paths with fake resolvers and environments, so no installation has
 * to exist on disk. Most tests walk a table of layouts, and an empty expected error in a row means
 * that the call must succeed. A resolver that always fails doubles as a probe: a row that succeeds
 * with it shows that the executable path was not needed. Only the last test touches the real
 * process.
 */
#include "platform/companions/locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace platform::companions {
namespace {

// A sentinel of its own, so that a test can tell the resolver's error from those the code under
// test creates.
inline const base::Error kNoExe = base::Sentinel("no executable here");

// The lambda captures the path by value and so stays valid after the argument is gone.
ExecutableResolver At(std::string path) {
  return [path] { return base::Result<std::string>(path); };
}
ExecutableResolver Unresolvable() {
  return [] { return base::Result<std::string>(base::Fail(kNoExe)); };
}
// std::less<> lets find take the string_view directly, without building a std::string for the
// lookup.
EnvironmentReader Env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(LocationsTest, CloudflaredExecutable) {
  struct Case {
    std::string name;
    std::string mode;
    ExecutableResolver exe;
    std::string os;
    std::string path;   // expected on success
    std::string error;  // expected error text
  };
  // The two development rows use the failing resolver and still expect success with an empty path,
  // since any mode other than the exact installed one returns before resolving. The uncleaned row
  // shows that doubled slashes, "." and the joined ".." are all folded away: /opt//v/./bin becomes
  // /opt/v/connector.
  const Case kCases[] = {
      {"installed", "installed", At("/opt/velmaris/varnestra/bin/varnestra-api"), "linux",
       "/opt/velmaris/varnestra/connector/cloudflared", ""},
      {"installed on windows", "installed", At("/opt/v/bin/varnestra-api.exe"), "windows",
       "/opt/v/connector/cloudflared.exe", ""},
      {"uncleaned executable path", "installed", At("/opt//v/./bin/varnestra-api"), "linux",
       "/opt/v/connector/cloudflared", ""},
      {"development never resolves", "", Unresolvable(), "linux", "", ""},
      {"mode is case-sensitive", "Installed", Unresolvable(), "linux", "", ""},
      {"unresolvable", "installed", Unresolvable(), "linux", "", "no executable here"},
      {"relative", "installed", At("bin/varnestra-api"), "linux", "",
       "application executable path is not absolute"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ConnectorCloudflaredExecutable(c.mode, c.exe, c.os);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The table compares message text only; this line checks that the error keeps its identity, so
  // callers can still match it with base::Is.
  EXPECT_TRUE(base::Is(ConnectorCloudflaredExecutable("installed", Unresolvable(), "linux").error(),
                       kNoExe));
}

TEST(LocationsTest, EmbeddingHelperRoot) {
  struct Case {
    std::string name;
    std::string mode;
    EnvironmentReader env;
    ExecutableResolver exe;
    std::string os;
    bool configured;
    std::string root;
    std::string helper;
    std::string error;
  };
  const std::string kInstalledRoot = "/opt/velmaris/varnestra/native/varnestra-embedding-helper";
  // The trimmed row keeps the trailing slash in root ("/srv/emb/") while the helper path has a
  // single slash, because only the join cleans it. A variable of blanks counts as unset, and in
  // development that means success with configured false, not an error.
  const Case kCases[] = {
      {"installed", "installed", Env({}), At("/opt/velmaris/varnestra/bin/varnestra-api"), "linux",
       true, kInstalledRoot, kInstalledRoot + "/bin/varnestra-embedding-helper", ""},
      {"installed on windows", "installed", Env({}),
       At("/opt/velmaris/varnestra/bin/varnestra-api.exe"), "windows", true, kInstalledRoot,
       kInstalledRoot + "/bin/varnestra-embedding-helper.exe", ""},
      {"variable wins in installed mode", "installed",
       Env({{"VARNESTRA_EMBEDDING_HELPER_DIR", "/srv/emb"}}), Unresolvable(), "linux", true,
       "/srv/emb", "/srv/emb/bin/varnestra-embedding-helper", ""},
      {"variable trimmed in development", "",
       Env({{"VARNESTRA_EMBEDDING_HELPER_DIR", " \t/srv/emb/ \n"}}), Unresolvable(), "linux", true,
       "/srv/emb/", "/srv/emb/bin/varnestra-embedding-helper", ""},
      {"blank variable in development", "", Env({{"VARNESTRA_EMBEDDING_HELPER_DIR", "  "}}),
       Unresolvable(), "linux", false, "", "", ""},
      {"development without variable", "development", Env({}), Unresolvable(), "linux", false, "",
       "", ""},
      {"installed, unresolvable", "installed", Env({}), Unresolvable(), "linux", false, "", "",
       "no executable here"},
      {"installed, relative", "installed", Env({}), At("varnestra-api"), "linux", false, "", "",
       "application executable path is not absolute"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = RuntimeEmbeddingClientOptions(c.mode, c.env, c.exe, c.os);
    // Error rows are settled first, because a failed result has no configuration to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->configured, c.configured);
    EXPECT_EQ(got->root, c.root);
    // For rows that are not configured this expects an empty string, as the options then stay
    // default-constructed.
    EXPECT_EQ(got->options.HelperPath, c.helper);
  }
}

TEST(LocationsTest, EmbeddingOptionsBelowARoot) {
  embedding::ClientOptions o = EmbeddingClientOptionsFromRoot("/r/helper", "linux");
  EXPECT_EQ(o.HelperPath, "/r/helper/bin/varnestra-embedding-helper");
  EXPECT_EQ(o.ModelPath, "/r/helper/model/bge_small_zh_int8_dynamic.onnx");
  EXPECT_EQ(o.TokenizerDir, "/r/helper/tokenizer");
  // The four durations must remain zero, since building options from a root sets paths and nothing
  // else.
  EXPECT_EQ(o.StartupTimeout.count(), 0);
  EXPECT_EQ(o.RequestTimeout.count(), 0);
  EXPECT_EQ(o.IdleTimeout.count(), 0);
  EXPECT_EQ(o.MaxAge.count(), 0);
}

TEST(LocationsTest, TransferIO) {
  struct Case {
    std::string name;
    ExecutableResolver exe;
    std::string attachments;
    TransferIOLocations want;
  };
  // A relative attachment directory gives a relative state directory. The trailing slash of
  // "/srv/att/" does not count as a level, so its parent is /srv. In the last two rows the state
  // directory is empty as well, although it depends on the attachments alone: a failed executable
  // lookup clears both fields.
  const Case kCases[] = {
      {"default attachments",
       At("/opt/v/bin/varnestra-api"),
       "data/attachments",
       {"/opt/v/bin/varnestra-transfer-io", "data/product-exchange/transfer-io"}},
      {"server with .exe",
       At("/opt/v/bin/varnestra-api.exe"),
       "/srv/att/",
       {"/opt/v/bin/varnestra-transfer-io.exe", "/srv/product-exchange/transfer-io"}},
      {"unresolvable", Unresolvable(), "/srv/att", {"", ""}},
      {"relative executable", At("bin/varnestra-api"), "/srv/att", {"", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TransferIOLocations got = TransferIO(c.exe, c.attachments);
    EXPECT_EQ(got.helper_path, c.want.helper_path);
    EXPECT_EQ(got.state_dir, c.want.state_dir);
  }
}

TEST(LocationsTest, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  // canonical follows the same link through the standard library, giving an independent value to
  // compare with.
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe").string());
  // Ties the test to the name of its own program, so renaming that program requires a change here.
  EXPECT_TRUE(exe->ends_with("/platform_companions_test"));
}

}  // namespace
}  // namespace platform::companions
