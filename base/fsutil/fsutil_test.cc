/*
 * Checks the file helpers against a real file system, mostly through tables of input and expected
 * outcome. FsutilTest gives each of its tests a private temporary folder, and a test that cares
 * about leftovers compares that folder's full listing with the names it expects. OpenBeneathTest
 * adds a small tree with links leading out of it and runs its tests once for each resolver. An
 * Error is true when something failed, while a Result is true when it holds a value, so
 * ASSERT_FALSE on the former and ASSERT_TRUE on the latter both demand success.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "base/fsutil/atomic_replace.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/fsutil/pending_file.h"
#include "base/fsutil/safe_path.h"
#include "base/fsutil/unique_fd.h"

namespace base::fsutil {
namespace {

namespace fs = std::filesystem;

class FsutilTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X's in its argument, so it needs a writable string, and dir_ may be
  // taken from it only after the call. When it fails, the assertion returns before dir_ is set.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fsutil-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A file that cannot be opened reads as "", so a comparison with non-empty content also proves
  // that the file exists, but one with "" does not.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The stream is a temporary that is flushed and closed at the end of the statement, so the bytes
  // are there for the very next call.
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A set makes the comparison independent of the order in which the folder is listed. Dot names
  // are included, so a hidden temporary file would show up.
  std::set<std::string> Names(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(FsutilTest, AtomicReplaceAppliesExactModeAndLeavesNoTemporaryFile) {
  // Under umask 022 a plain create turns 0666 into 0644, so that case shows that the mask has no
  // effect; the other three modes lose nothing to this mask. The umask belongs to the whole
  // process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0666}, mode_t{0400}}) {
    SCOPED_TRACE(mode);
    const std::string target = Path("settings.json");
    ASSERT_FALSE(AtomicReplace(target, "{\"mode\": 1}\n", mode));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(Slurp(target), "{\"mode\": 1}\n");
    EXPECT_EQ(Names(dir_), std::set<std::string>{"settings.json"});
  }
  ::umask(old_mask);
}

TEST_F(FsutilTest, AtomicReplaceOverwritesAndReplacesSymlinkWithoutFollowing) {
  const std::string target = Path("key");
  const std::string victim = Path("victim");
  Write(victim, "precious");
  // The target starts as a link to the victim. Writing through it would destroy "precious";
  // renaming over it replaces the link entry alone.
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);

  ASSERT_FALSE(AtomicReplace(target, "new key", 0600));
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(Slurp(target), "new key");

  // The target is a regular file by now, so this covers the plain overwrite, with content far
  // longer than the old.
  ASSERT_FALSE(AtomicReplace(target, std::string(100000, 'z'), 0600));
  EXPECT_EQ(Slurp(target), std::string(100000, 'z'));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"key", "victim"}));
}

TEST_F(FsutilTest, AtomicReplaceFailingLateKeepsTargetAndRemovesTemporaryFile) {
  // A non-empty folder at the target makes the final rename fail after the write succeeded.
  const std::string target = Path("report");
  fs::create_directory(target);
  Write(target + "/inside", "old");
  EXPECT_TRUE(AtomicReplace(target, "new", 0644));
  EXPECT_EQ(Slurp(target + "/inside"), "old");
  EXPECT_EQ(Names(dir_), std::set<std::string>{"report"});
}

TEST_F(FsutilTest, AtomicReplaceFailingWriteKeepsOldContent) {
  const std::string target = Path("big");
  Write(target, "old content");
  // A file size limit makes write() fail with EFBIG halfway through the data.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  // The default action of SIGXFSZ ends the process; with the signal ignored, write() returns EFBIG
  // instead.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the saved value can be restored without privileges. The
  // first 4096 of the 65536 bytes fit and the write after them fails.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is judged only after the limit and the signal action are restored, so a failed
  // assertion here cannot leave later tests under the small limit.
  Error err = AtomicReplace(target, std::string(65536, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_TRUE(err);
  // The message has to name the write stage, which shows that the failure came from there and not
  // from a later step such as the rename.
  EXPECT_NE(err.Message().find("write"), std::string::npos) << err.Message();
  EXPECT_EQ(Slurp(target), "old content");
  EXPECT_EQ(Names(dir_), std::set<std::string>{"big"});
}

TEST_F(FsutilTest, AtomicReplaceIntoMissingFolderFails) {
  Error err = AtomicReplace(Path("missing/file"), "x", 0644);
  EXPECT_TRUE(Is(err, kNotExist)) << err.Message();
  // A path ending in a slash has no file name to replace; only the failure is checked, not its
  // kind.
  EXPECT_TRUE(AtomicReplace(Path("folder/"), "x", 0644));
}

TEST_F(FsutilTest, PendingFileShowsOnlyUnderItsFinalNameAndOnlyOnceCommitted) {
  {
    // This file is never committed, so leaving the block runs its destructor, which must unlink
    // the temporary name.
    Result<PendingFile> dropped = PendingFile::Create(dir_.string(), ".upload-", 0600);
    ASSERT_TRUE(dropped) << dropped.error().Message();
    EXPECT_EQ(fs::path(dropped->temp_path()).parent_path(), dir_);
    EXPECT_TRUE(fs::path(dropped->temp_path()).filename().string().starts_with(".upload-"));
    ASSERT_FALSE(dropped->Write("half"));
  }
  EXPECT_TRUE(Names(dir_).empty());

  Result<PendingFile> file = PendingFile::Create(dir_.string(), ".upload-", 0600);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_FALSE(file->Write("whole "));
  ASSERT_FALSE(file->Write("content"));
  // Commit takes a bare name and puts it in the folder given to Create, so the rename stays within
  // one folder.
  ASSERT_FALSE(file->Commit("stored"));
  EXPECT_EQ(Names(dir_), std::set<std::string>{"stored"});
  EXPECT_EQ(Slurp(Path("stored")), "whole content");
  struct stat st;
  ASSERT_EQ(::stat(Path("stored").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The first Commit gave up the descriptor, so the second stops at its closed-file check and
  // never reaches the rename.
  EXPECT_TRUE(file->Commit("again")) << "a committed file cannot be committed twice";
  EXPECT_TRUE(Is(PendingFile::Create(Path("missing"), ".upload-", 0600).error(), kNotExist));
}

TEST(SafeJoinTest, Cases) {
  struct Case {
    std::string root;
    std::string relative;
    std::string want;  // empty: refused
  };
  // A ".." element is refused even where the result would stay inside, as in "a/../b", while "..."
  // and "..a" are ordinary names. Input that names the root itself ("", ".", "./") is refused too.
  // The NUL case passes its length, because the literal alone would end at the NUL.
  const Case kCases[] = {
      {"/srv/files", "a.pdf", "/srv/files/a.pdf"},
      {"/srv/files/", "q/2026/a.pdf", "/srv/files/q/2026/a.pdf"},
      {"/srv/files", "./q//a.pdf", "/srv/files/q/a.pdf"},
      {"/srv/files", "q/./a.pdf/", "/srv/files/q/a.pdf"},
      {"/srv/files", "...", "/srv/files/..."},
      {"/srv/files", "..a/b..", "/srv/files/..a/b.."},
      {"/srv/files", "報價/單.xlsx", "/srv/files/報價/單.xlsx"},
      {"/srv/files", "", ""},
      {"/srv/files", "/etc/passwd", ""},
      {"/srv/files", "..", ""},
      {"/srv/files", "../x", ""},
      {"/srv/files", "a/../../x", ""},
      {"/srv/files", "a/../b", ""},
      {"/srv/files", "a/..", ""},
      {"/srv/files", std::string("a\0b", 3), ""},
      {"/srv/files", ".", ""},
      {"/srv/files", "./", ""},
      {"", "a", ""},
  };
  for (const auto& c : kCases) {
    // PrintToString makes the empty string and the embedded NUL visible in a failure message.
    SCOPED_TRACE(::testing::PrintToString(c.relative));
    auto got = SafeJoin(c.root, c.relative);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(Is(got.error(), kUnsafePath));
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.want);
    }
  }
}

// The parameter selects how OpenBeneath resolves the path, so the resolvers are held to the same
// table, and the one permitted difference is spelled out there.
class OpenBeneathTest : public FsutilTest, public ::testing::WithParamInterface<BeneathResolver> {
 protected:
  void SetUp() override {
    FsutilTest::SetUp();
    fs::create_directories(dir_ / "root/a");
    Write(Path("root/a/b.txt"), "inside");
    Write(Path("outside.txt"), "outside");
    // Of these links only link.txt stays inside root. The others leave by an absolute target, by a
    // relative "..", by naming a single file, and through /proc/self/root, which the kernel
    // resolves to the process's root folder.
    fs::create_symlink("/etc", dir_ / "root/escape");
    fs::create_symlink("..", dir_ / "root/up");
    fs::create_symlink(Path("outside.txt"), dir_ / "root/out.txt");
    fs::create_symlink("a/b.txt", dir_ / "root/link.txt");
    fs::create_symlink("/proc/self/root/etc", dir_ / "root/magic");
    // The probe opens a plain existing file, so a failure means that the system call cannot be
    // used here, and the test is skipped instead of failed.
    if (GetParam() == BeneathResolver::kOpenat2) {
      auto probe = OpenBeneath(Path("root"), "a/b.txt", O_RDONLY, 0, GetParam());
      if (!probe) GTEST_SKIP() << "openat2 unavailable: " << probe.error().Message();
    }
  }

  // One read of at most 64 bytes is enough for the short fixture files. A read error gives "",
  // which then fails the comparison.
  static std::string ReadAll(int fd) {
    std::string out(64, '\0');
    ssize_t n = ::read(fd, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

TEST_P(OpenBeneathTest, StaysInsideRoot) {
  // The walking resolver refuses even a link that stays inside, so link.txt counts as unsafe for
  // it and opens for the others.
  const bool walk = GetParam() == BeneathResolver::kWalk;
  struct Case {
    std::string relative;
    std::string content;  // empty: refused
    bool unsafe;          // refused as leaving the root (not merely missing)
  };
  const Case kCases[] = {
      {"a/b.txt", "inside", false},
      {"./a//b.txt", "inside", false},
      {"link.txt", walk ? "" : "inside", walk},
      {"escape/passwd", "", true},
      {"escape/hostname", "", true},
      {"up/outside.txt", "", true},
      {"out.txt", "", true},
      {"magic/passwd", "", true},
      {"../outside.txt", "", true},
      {"a/../../outside.txt", "", true},
      {"/etc/passwd", "", true},
      {"a/missing.txt", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.relative);
    auto fd = OpenBeneath(Path("root"), c.relative, O_RDONLY, 0, GetParam());
    if (c.content.empty()) {
      ASSERT_FALSE(fd.has_value());
      // The comparison works both ways: an escape must report kUnsafePath, and a merely missing
      // file must not.
      EXPECT_EQ(Is(fd.error(), kUnsafePath), c.unsafe) << fd.error().Message();
    } else {
      ASSERT_TRUE(fd.has_value()) << fd.error().Message();
      EXPECT_EQ(ReadAll(fd->get()), c.content);
      // The caller passed only O_RDONLY, so close-on-exec has to come from OpenBeneath itself.
      EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    }
  }
  auto missing = OpenBeneath(Path("root"), "a/missing.txt", O_RDONLY, 0, GetParam());
  EXPECT_TRUE(Is(missing.error(), kNotExist));
}

TEST_P(OpenBeneathTest, CreatesBelowRootThroughAFolderDescriptor) {
  // An O_PATH descriptor cannot be read, but it serves as the starting folder for opens relative
  // to it.
  UniqueFd root(::open(Path("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  // With O_EXCL the open fails if the name exists, so success proves that this call made the file.
  auto fd = OpenBeneath(root.get(), "a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600, GetParam());
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  ASSERT_EQ(::write(fd->get(), "made", 4), 4);
  EXPECT_EQ(Slurp(Path("root/a/new.txt")), "made");
  // Creating through a symlink that points outside must not make a file there.
  auto out = OpenBeneath(root.get(), "up/created.txt", O_WRONLY | O_CREAT, 0600, GetParam());
  EXPECT_FALSE(out.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "created.txt"));
}

// A TEST_P body runs once per value, so a new resolver added here meets the same cases.
INSTANTIATE_TEST_SUITE_P(Resolvers, OpenBeneathTest,
                         ::testing::Values(BeneathResolver::kAuto, BeneathResolver::kOpenat2,
                                           BeneathResolver::kWalk));

TEST_F(FsutilTest, ReadFileCapped) {
  Write(Path("ten"), "0123456789");
  struct Case {
    std::string path;
    std::size_t max;
    bool too_large;
  };
  // The cap is inclusive: ten bytes pass with max 10 and fail with 9. For cmdline with max 4 the
  // reported size 0 gives a one-byte buffer, which grows to 2, 4 and then 5 (max + 1); once the
  // fifth byte is in, the file is known to be too large.
  const Case kCases[] = {
      {Path("ten"), 10, false},
      {Path("ten"), 1 << 20, false},
      {Path("ten"), 9, true},
      {Path("ten"), 0, true},
      // /proc files report size 0, so only the read itself can enforce the cap.
      {"/proc/self/cmdline", 4, true},
      {"/proc/self/cmdline", 1 << 20, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max));
    auto got = ReadFileCapped(c.path, c.max);
    if (c.too_large) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), kFileTooLarge)) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, Slurp(c.path));
    }
  }
  auto empty_path = Path("empty");
  Write(empty_path, "");
  // An empty file fits a cap of 0, and "<error>" keeps a failure from passing as empty content.
  EXPECT_EQ(ReadFileCapped(empty_path, 0).value_or("<error>"), "");
  EXPECT_TRUE(Is(ReadFileCapped(Path("missing"), 10).error(), kNotExist));
  // A folder can be opened read-only, so the refusal comes from the fstat check after the open.
  EXPECT_FALSE(ReadFileCapped(dir_.string(), 10).has_value());
}

TEST_F(FsutilTest, EnsureDir) {
  const std::string nested = Path("a/b/c");
  // None of the three levels exists yet, so EnsureDir recurses up to "a" and creates the folders
  // on the way back.
  ASSERT_FALSE(EnsureDir(nested, 0750));
  EXPECT_TRUE(fs::is_directory(nested));
  // The first stat finds the folder, so a repeated call succeeds without creating anything.
  EXPECT_FALSE(EnsureDir(nested, 0750));
  EXPECT_FALSE(EnsureDir(nested + "/", 0750));
  Write(Path("a/file"), "x");
  EXPECT_TRUE(EnsureDir(Path("a/file"), 0750));
  // The parent "a/file" is a regular file, so the recursive call fails before mkdir is tried.
  EXPECT_TRUE(EnsureDir(Path("a/file/sub"), 0750));
}

TEST_F(FsutilTest, StatKindFollowsSymlinksAndLstatKindDoesNot) {
  Write(Path("file"), "x");
  fs::create_directory(Path("folder"));
  fs::create_symlink(Path("folder"), Path("link"));
  EXPECT_EQ(StatKind(Path("file")).value(), FileKind::kRegular);
  EXPECT_EQ(StatKind(Path("folder")).value(), FileKind::kDirectory);
  EXPECT_EQ(StatKind(Path("link")).value(), FileKind::kDirectory);
  EXPECT_EQ(LstatKind(Path("link")).value(), FileKind::kSymlink);
  EXPECT_EQ(LstatKind("/dev/null").value(), FileKind::kOther);
  auto missing = LstatKind(Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kNotExist));
  // The full text is pinned: the stage with its path first, then the sentinel's message.
  EXPECT_EQ(missing.error().Message(), "lstat " + Path("missing") + ": file does not exist");
  // A file where a folder should be is not "missing": the caller must not read it as absent.
  auto below_file = StatKind(Path("file/sub"));
  ASSERT_FALSE(below_file.has_value());
  EXPECT_FALSE(Is(below_file.error(), kNotExist));
  // ENOTDIR is not mapped to a sentinel, so the message ends in the C library's own text for it.
  EXPECT_EQ(below_file.error().Message(), "stat " + Path("file/sub") + ": Not a directory");
}

// What is not a regular file is refused at once, a FIFO without a writer above all: its plain open
// waits for one. The open runs apart and a writer comes after the bound, so a broken open fails
// the test instead of holding it.
TEST_F(FsutilTest, OpenRegularFileRefusesAllElseWithoutWaiting) {
  Write(Path("file"), "12345");
  fs::create_directory(Path("folder"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  {
    // bind creates the socket file, and it stays after the descriptor is closed, which leaves a
    // path of that kind with nobody listening.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = Path("socket");
    // The strict comparison leaves room for the closing NUL, which memcpy does not copy and the
    // zeroed addr supplies.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  fs::create_symlink(Path("file"), Path("link"));
  struct Case {
    std::string path;
    FinalLink link;
    const Error* want;  // nullptr: opens, 5 bytes
  };
  // The socket is refused because its open fails with ENXIO. The FIFO, the folder and /dev/null do
  // open and are turned away by the fstat check.
  const Case kCases[] = {
      {Path("file"), FinalLink::kRefuse, nullptr},
      {Path("link"), FinalLink::kFollow, nullptr},
      {Path("fifo"), FinalLink::kRefuse, &kNotRegular},
      {Path("socket"), FinalLink::kRefuse, &kNotRegular},
      {Path("folder"), FinalLink::kRefuse, &kNotRegular},
      {"/dev/null", FinalLink::kFollow, &kNotRegular},
      {Path("missing"), FinalLink::kRefuse, &kNotExist},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::future<Result<RegularFile>> opening =
        std::async(std::launch::async, [&c] { return OpenRegularFile(c.path, c.link); });
    if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waited";
      // A writer releases a reader stuck in open; without it, opening.get() would wait forever.
      // O_NONBLOCK keeps this open from waiting in its turn.
      UniqueFd writer(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    Result<RegularFile> file = opening.get();
    if (c.want == nullptr) {
      ASSERT_TRUE(file) << file.error().Message();
      EXPECT_EQ(file->size, 5);
      // O_NONBLOCK serves only the open and must be gone from the descriptor that callers receive.
      EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      continue;
    }
    ASSERT_FALSE(file);
    EXPECT_TRUE(Is(file.error(), *c.want)) << file.error().Message();
  }
  // A link is refused as the kernel refuses it, not taken for a file of another kind.
  Result<RegularFile> link = OpenRegularFile(Path("link"), FinalLink::kRefuse);
  ASSERT_FALSE(link);
  EXPECT_FALSE(Is(link.error(), kNotRegular));
  EXPECT_EQ(link.error().Message(), "open " + Path("link") + ": Too many levels of symbolic links");
}

TEST_F(FsutilTest, WriteAllWritesEveryByteOrSaysWhyNot) {
  const std::string bytes(3 << 20, 'v');  // more than one write(2) moves into a pipe or socket
  UniqueFd fd(::open(Path("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  EXPECT_FALSE(WriteAll(fd.get(), bytes));
  EXPECT_EQ(Slurp(Path("out")), bytes);
  UniqueFd read_only(::open(Path("out").c_str(), O_RDONLY | O_CLOEXEC));
  // Writing to a read-only descriptor gives EBADF, and the message is errno's text alone, with no
  // stage in front.
  EXPECT_EQ(WriteAll(read_only.get(), "x").Message(), "Bad file descriptor");
  // With no bytes the loop never calls write, so the unsuitable descriptor goes unnoticed.
  EXPECT_FALSE(WriteAll(read_only.get(), "")) << "nothing to write is success";
}

TEST(PathTest, CleanDirAndJoin) {
  struct Case {
    std::string in, clean, dir;
  };
  // In "a/../.." the first ".." removes "a" and the second has nothing left to remove, so it
  // stays; in "/a/b/../../.." the third is dropped at the root. The dir column starts from the
  // cleaned path, which is why "a/b/" gives "a".
  const Case kCases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {"a", "a", "."},
      {"/a", "/a", "/"},
      {"a/b/", "a/b", "a"},
      {"a/./b/.", "a/b", "a"},
      {"/a/b/../../..", "/", "/"},
      {"/../a", "/a", "/"},
      {"a/../..", "..", "."},
      {"../../a/..", "../..", ".."},
      {"../a/./b//c", "../a/b/c", "../a/b"},
      {"/opt/v/bin/../connector", "/opt/v/connector", "/opt/v"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(DirPath(c.in), c.dir);
  }
  EXPECT_EQ(JoinPath({"/opt/v/bin", "..", "connector", "cloudflared"}),
            "/opt/v/connector/cloudflared");
  EXPECT_EQ(JoinPath({"", "a", "", "b/"}), "a/b");
  // With nothing to join the result stays "", where CleanPath alone would give ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(PathTest, AbsolutePathCleansAgainstTheWorkingDirectory) {
  EXPECT_EQ(AbsolutePath("/srv//att/./x/..").value(), "/srv/att");
  const std::string cwd = fs::current_path().string();
  // "sub" need not exist, since the ".." is resolved by text alone.
  EXPECT_EQ(AbsolutePath("sub/../att").value(), CleanPath(cwd + "/att"));
  EXPECT_EQ(AbsolutePath(".").value(), CleanPath(cwd));
}

TEST(UniqueFdTest, ClosesOnResetAndDestructionButNotOnRelease) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership passes from a to b, so the descriptor is closed once, when the block ends.
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
  }
  // fcntl returns -1 for a number that is not open, which shows that the descriptor was closed.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd c(raw);
  EXPECT_EQ(c.Release(), raw);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  // After Release the test owns raw; handing it back to c lets the empty Reset close it.
  c.Reset(raw);
  c.Reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace base::fsutil
