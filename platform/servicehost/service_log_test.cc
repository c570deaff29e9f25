/*
 * Runs the log opening against real files in a temporary folder and checks what is left on disk as
 * well as the error texts. The fixture gives each test a folder of its own and a log path in it;
 * most tests then loop over a table of cases on that one path. Because cases share the path, a
 * loop either removes what the case before left behind or uses cases that do not disturb each
 * other. The last test goes through the environment variable instead of a direct path.
 */
#include "platform/servicehost/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/product/identity_testing.h"

namespace platform::servicehost {
namespace {

namespace fs = std::filesystem;

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::product::ConfigureTestIdentity();
    std::string tmpl = (fs::temp_directory_path() / "servicelog-XXXXXX").string();
    // mkdtemp writes the unique suffix into tmpl itself, so dir_ can be taken from it only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "api.log").string();
  }
  // The variable is cleared after every test, so an assertion that ends the last test early cannot
  // leave it set for others.
  void TearDown() override {
    ::unsetenv("VARNESTRA_PROGRAM_DATA_DIR");
    fs::remove_all(dir_);
  }

  // The first byte marks which file this was, and resizing pads with zero bytes or cuts it off:
  // size 0 gives an empty file.
  static void MakeFile(const std::string& path, std::uintmax_t size, char first) {
    std::ofstream(path) << first;
    fs::resize_file(path, size);
  }
  static std::string FirstByte(const std::string& path) {
    std::ifstream in(path);
    char c = 0;
    in.get(c);
    return std::string(1, c);
  }
  // Returns void because ASSERT_EQ can only leave a void function.
  static void Append(base::fsutil::UniqueFd& fd, std::string_view text) {
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ServiceLogTest, RotatesOnlyPastFiveMebibytes) {
  struct Case {
    std::string name;
    std::intmax_t size;        // of api.log before the start, -1 for none
    std::intmax_t older_size;  // of an older api.log.1, -1 for none
    bool rotated;
  };
  const Case kCases[] = {
      {"missing", -1, -1, false},
      {"empty", 0, -1, false},
      {"exactly 5 MiB", 5242880, -1, false},
      {"one byte more", 5242881, -1, true},
      {"one byte more, older .1 replaced", 5242881, 10, true},
      {"small, older .1 kept", 100, 10, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(path_ + ".1");
    if (c.size >= 0) MakeFile(path_, c.size, 'L');
    if (c.older_size >= 0) MakeFile(path_ + ".1", c.older_size, 'O');

    auto fd = OpenRotatingServiceLog(path_);
    ASSERT_TRUE(fd) << fd.error().Message();
    Append(*fd, "x");

    // A missing log counts as 0 bytes, so after the one-byte append the file holds 1 byte, while
    // the 100-byte log holds 101.
    const std::uintmax_t before = c.size < 0 ? 0 : c.size;
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(path_), 1u);
      EXPECT_EQ(fs::file_size(path_ + ".1"), before);
      // 'L' shows that the current log was moved here; an older one left in place would start with
      // 'O'.
      EXPECT_EQ(FirstByte(path_ + ".1"), "L");
    } else {
      EXPECT_EQ(fs::file_size(path_), before + 1);
      EXPECT_EQ(fs::exists(path_ + ".1"), c.older_size >= 0);
    }
  }
}

TEST_F(ServiceLogTest, CreatesTheLogPrivate) {
  ::umask(0);
  // With the umask at 0 the mode given to open reaches the file unchanged, so 0600 must come from
  // the code and not from the process's mask.
  auto fd = OpenRotatingServiceLog(path_);
  ::umask(022);
  ASSERT_TRUE(fd) << fd.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceLogTest, RefusesWhatIsNotARegularFile) {
  const std::string target = (dir_ / "elsewhere").string();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  const Case kCases[] = {
      {"folder", [&] { fs::create_directory(path_); }, "service log is not a regular file"},
      {"symlink to a file",
       [&] {
         MakeFile(target, 3, 'T');
         fs::create_symlink(target, path_);
       },
       "service log is not a regular file"},
      {"dangling symlink", [&] { fs::create_symlink(target, path_); },
       "service log is not a regular file"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); },
       "service log is not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // remove_all also handles the folder an earlier case made, and removes a symbolic link itself
    // rather than its target.
    fs::remove_all(path_);
    fs::remove(target);
    c.make();
    auto fd = OpenRotatingServiceLog(path_);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Message(), c.error);
    // For the dangling link, an open that followed it would create the target with 0 bytes and
    // fail this check; for the other link, the 3 bytes must be untouched.
    if (fs::exists(target)) {
      EXPECT_EQ(fs::file_size(target), 3u);
    }
  }
}

TEST_F(ServiceLogTest, ReportsEachFailingStep) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string path;
    std::string error_prefix;
  };
  // Each case stops at a different call. Unlinking a folder fails, a missing folder passes lstat
  // as ENOENT and fails in open, and a plain file used as a parent makes lstat fail with ENOTDIR.
  const Case kCases[] = {
      {"previous log is a folder",
       [&] {
         MakeFile(path_, 5242881, 'L');
         fs::create_directories(path_ + ".1/inside");
       },
       path_, "remove previous service log: "},
      {"missing folder", [] {}, (dir_ / "missing" / "api.log").string(), "open service log: "},
      {"parent is a file", [&] { MakeFile((dir_ / "plain").string(), 1, 'P'); },
       (dir_ / "plain" / "api.log").string(), "inspect service log: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto fd = OpenRotatingServiceLog(c.path);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().Message().starts_with(c.error_prefix)) << fd.error().Message();
  }
}

TEST_F(ServiceLogTest, OpensBelowTheProgramDataFolder) {
  EXPECT_EQ(ServiceLogPath("/var/lib"), "/var/lib/Velmaris/Sample/data/logs/api.log");

  ::setenv("VARNESTRA_PROGRAM_DATA_DIR", dir_.c_str(), 1);
  // The folders below dir_ do not exist yet, and opening the log does not create them.
  auto missing = OpenServiceLog();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open service log: "));

  fs::create_directories(dir_ / "Velmaris" / "Sample" / "data" / "logs");
  auto fd = OpenServiceLog();
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "Velmaris" / "Sample" / "data" / "logs" / "api.log"));

  ::setenv("VARNESTRA_PROGRAM_DATA_DIR", "relative/dir", 1);
  auto relative = OpenServiceLog();
  ASSERT_FALSE(relative);
  // Just the prefix is compared, as a failure of ProgramDataDir and the absolute-path check both
  // carry it.
  EXPECT_TRUE(relative.error().Message().starts_with("resolve ProgramData service log directory: "))
      << relative.error().Message();
}

}  // namespace
}  // namespace platform::servicehost
