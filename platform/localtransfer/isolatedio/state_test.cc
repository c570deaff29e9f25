/*
 * Tests helperCopy and privateState on real files, links, modes and ACLs below a fresh temporary
 * root. The fixture provides a 4096-byte helper and the path of a state directory that does not
 * exist yet, so a test either lets the code under test create it or prepares one with a chosen
 * defect. Refusals are matched against the expected sentinel error, and the copying tests also
 * check that no launch folder stays behind.
 */
#include "platform/localtransfer/isolatedio/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace platform::localtransfer::isolatedio {
namespace {

namespace fs = std::filesystem;

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "state-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself be reached through a link. Without the canonical form,
    // state paths below it would be refused with kStateTraversesLinks and tests would fail for the
    // wrong reason.
    root_ = fs::canonical(pattern).string();
    helper_ = root_ + "/varnestra-transfer-io";
    WriteFile(helper_, std::string(4096, 'x'));
    state_ = root_ + "/transfer-io";
  }
  void TearDown() override { fs::remove_all(root_); }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::vector<std::string> LaunchFolders(const std::string& state) {
    std::vector<std::string> names;
    // A missing state directory counts as having no launch folders, so the check for leftovers
    // also holds when a refusal came before the directory was made.
    if (!fs::exists(state)) return names;
    for (const auto& entry : fs::directory_iterator(state)) names.push_back(entry.path().string());
    return names;
  }

  std::string root_;
  std::string helper_;
  std::string state_;
};

TEST_F(StateDirTest, CopiesTheHelperIntoItsOwnLaunchFolder) {
  auto first = helperCopy(helper_, state_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = helperCopy(helper_, state_);
  ASSERT_TRUE(second.has_value()) << second.error().Message();

  EXPECT_NE(first->path, second->path);
  for (const auto* copy : {&*first, &*second}) {
    fs::path path(copy->path);
    EXPECT_EQ(path.filename(), "varnestra-transfer-io");
    EXPECT_EQ(path.parent_path().filename(), "bin");
    // Going up from the program, the path is bin, then the io-session- folder, then the state
    // directory, hence three steps.
    EXPECT_EQ(path.parent_path().parent_path().parent_path(), fs::path(state_));
    EXPECT_TRUE(path.parent_path().parent_path().filename().string().starts_with("io-session-"));
    struct stat info {};
    ASSERT_EQ(::stat(copy->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_size, 4096);
  }
  struct stat state_info {};
  ASSERT_EQ(::stat(state_.c_str(), &state_info), 0);
  EXPECT_EQ(state_info.st_mode & 07777, 0700u);

  EXPECT_FALSE(first->cleanup());
  // Two steps up from the program is the launch folder itself, so a cleanup that only emptied it
  // would fail here. The second copy must survive the first one's cleanup.
  EXPECT_FALSE(fs::exists(fs::path(first->path).parent_path().parent_path()));
  EXPECT_TRUE(fs::exists(second->path));
  EXPECT_FALSE(second->cleanup());
  EXPECT_TRUE(LaunchFolders(state_).empty());
}

TEST_F(StateDirTest, RefusesRelativePathsBeforeCreatingAnything) {
  // One path of each pair is absolute, so a check of just one of the two arguments would not pass.
  for (const auto& [helper, state] : std::vector<std::pair<std::string, std::string>>{
           {"varnestra-transfer-io", state_}, {helper_, "transfer-io"}}) {
    SCOPED_TRACE(helper + " " + state);
    auto copy = helperCopy(helper, state);
    ASSERT_FALSE(copy.has_value());
    EXPECT_TRUE(base::Is(copy.error(), kPathsNotAbsolute));
    EXPECT_FALSE(fs::exists(state_));
  }
}

TEST_F(StateDirTest, RefusesStatePathsThroughLinksOrMissingParents) {
  fs::create_directory(root_ + "/real");
  fs::create_directory_symlink(root_ + "/real", root_ + "/linked");
  // The third path goes through no link and its parent exists, yet the ".." in it is refused with
  // the same error.
  for (const std::string& state : {root_ + "/linked/transfer-io", root_ + "/missing/transfer-io",
                                   root_ + "/real/../real/transfer-io"}) {
    SCOPED_TRACE(state);
    auto copy = helperCopy(helper_, state);
    ASSERT_FALSE(copy.has_value());
    EXPECT_TRUE(base::Is(copy.error(), kStateTraversesLinks)) << copy.error().Message();
  }
  EXPECT_FALSE(fs::exists(root_ + "/real/transfer-io"));
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

// One ACL in the kernel's xattr form: version 2, then (tag, permissions, id) entries.
std::string AclXattr(const std::vector<std::array<std::uint32_t, 3>>& entries) {
  std::string bytes;
  // Appends the low byte first: put(0x10, 2) gives the bytes 10 00. An entry takes 2 + 2 + 4 = 8
  // bytes, so the five entries of extra_user make 4 + 40 = 44 bytes.
  auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return bytes;
}

TEST_F(StateDirTest, RefusesStateDirectoriesThatOthersCouldUse) {
  // Tags: 1 owner, 2 named user, 4 owning group, 0x10 mask, 0x20 others.
  const std::string extra_user =
      AclXattr({{1, 7, ~0u}, {2, 7, 4242}, {4, 0, ~0u}, {0x10, 7, ~0u}, {0x20, 0, ~0u}});
  // The id ~0u marks entries that name no particular user or group. Set as a default ACL, this
  // list leaves the directory's own mode at 0700, so a check of the mode bits alone would miss it.
  const std::string inherited = AclXattr({{1, 7, ~0u}, {4, 0, ~0u}, {0x20, 0, ~0u}});
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> prepare;  // false: not possible here, skip
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"group may read", [](const std::string& d) { return ::chmod(d.c_str(), 0750) == 0; },
       kStateUnexpectedAccess},
      {"others may enter", [](const std::string& d) { return ::chmod(d.c_str(), 0701) == 0; },
       kStateUnexpectedAccess},
      {"owner may only read", [](const std::string& d) { return ::chmod(d.c_str(), 0500) == 0; },
       kStateIncomplete},
      {"another owner", [](const std::string& d) { return ::chown(d.c_str(), 4242, 4242) == 0; },
       kStateOwner},
      {"named user entry",
       [&](const std::string& d) {
         return ::setxattr(d.c_str(), "system.posix_acl_access", extra_user.data(),
                           extra_user.size(), 0) == 0;
       },
       kStateUnexpectedAccess},
      {"inherited entries",
       [&](const std::string& d) {
         return ::setxattr(d.c_str(), "system.posix_acl_default", inherited.data(),
                           inherited.size(), 0) == 0;
       },
       kStateNotProtected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps modes, owners and ACLs of the previous one from
    // deciding the result.
    fs::remove_all(state_);
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    // Changing the owner needs privileges and the ACL attributes need file system support, so a
    // preparation that fails skips the case and does not fail the test.
    if (!c.prepare(state_)) {
      std::printf("skipped %s: %s\n", c.name.c_str(), std::strerror(errno));
      continue;
    }
    struct stat before {};
    ::stat(state_.c_str(), &before);
    EXPECT_TRUE(base::Is(privateState(state_), c.want));
    auto copy = helperCopy(helper_, state_);
    ASSERT_FALSE(copy.has_value());
    EXPECT_TRUE(base::Is(copy.error(), c.want)) << copy.error().Message();
    struct stat after {};
    ::stat(state_.c_str(), &after);
    EXPECT_EQ(before.st_mode, after.st_mode) << "nothing is repaired";
    ::chmod(state_.c_str(), 0700);
    EXPECT_TRUE(LaunchFolders(state_).empty());
  }
}

TEST_F(StateDirTest, RefusesStateThatIsALinkOrAFile) {
  // The link's target is a directory of the same owner with mode 0700, so the link itself is what
  // has to cause the refusal.
  fs::create_directory(root_ + "/elsewhere", root_);
  ::chmod((root_ + "/elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root_ + "/elsewhere", state_);
  EXPECT_TRUE(base::Is(privateState(state_), kStateReparsePoint));
  fs::remove(state_);
  WriteFile(state_, "not a folder");
  EXPECT_TRUE(base::Is(privateState(state_), kStateReparsePoint));
}

TEST_F(StateDirTest, RefusesHelpersThatAreNotPlainPrograms) {
  fs::create_symlink(helper_, root_ + "/link-to-helper");
  fs::create_directory(root_ + "/folder-helper");
  // Opening a FIFO for reading blocks until a writer appears unless the open is non-blocking, so
  // this case would hang on a plain blocking open.
  ASSERT_EQ(::mkfifo((root_ + "/fifo-helper").c_str(), 0700), 0);
  struct Case {
    std::string helper;
    base::Error want;
  };
  for (const auto& c : std::vector<Case>{{root_ + "/link-to-helper", kHelperDirectoryOrLink},
                                         {root_ + "/folder-helper", kHelperDirectoryOrLink},
                                         {root_ + "/fifo-helper", kHelperNotRegular}}) {
    SCOPED_TRACE(c.helper);
    auto copy = helperCopy(c.helper, state_);
    ASSERT_FALSE(copy.has_value());
    EXPECT_TRUE(base::Is(copy.error(), c.want)) << copy.error().Message();
    EXPECT_TRUE(LaunchFolders(state_).empty());
  }
}

TEST_F(StateDirTest, CopiesUpTo32MiBAndNoMore) {
  std::string bytes(kMaxHelperBytes, '\0');
  // Marks spaced 4093 bytes apart fall at changing offsets within power-of-two blocks, so swapped
  // or repeated blocks show up. Index 4093 gets 4093 * 31 = 126883, whose low byte is 163.
  for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i * 31);
  WriteFile(helper_, bytes);
  auto copy = helperCopy(helper_, state_);
  ASSERT_TRUE(copy.has_value()) << copy.error().Message();
  std::ifstream in(copy->path, std::ios::binary);
  std::string copied((std::istreambuf_iterator<char>(in)), {});
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 32 MiB.
  EXPECT_TRUE(copied == bytes);
  EXPECT_FALSE(copy->cleanup());

  // One byte more, 33,554,433 in total, is the smallest size that must be refused.
  WriteFile(helper_, bytes + "!");
  auto over = helperCopy(helper_, state_);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), kHelperTooLarge));
  EXPECT_TRUE(LaunchFolders(state_).empty());
}

}  // namespace
}  // namespace platform::localtransfer::isolatedio
