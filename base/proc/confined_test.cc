/*
 * Launches a probe program through SpawnConfined and checks the name=value report it prints about
 * what it could and could not do. The fixture gives each test a fresh folder with its own copy of
 * the probe. RunProbe wires up the descriptors, reads the report to its end and only then reaps
 * the child, so that the tests just look up names in the result. One test launches the probe
 * directly, because it has to control which descriptor numbers are free at that moment.
 */
#include "base/proc/confined.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace base::proc {
namespace {

namespace fs = std::filesystem;

// A private folder holding a copy of the probe in "bin/", as the launcher's callers prepare it.
class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "confined-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    bin_ = root_ + "/bin";
    fs::create_directory(bin_);
    probe_ = bin_ + "/probe";
    // With the copy, bin_ holds the probe and nothing else, so exec_dir opens up a single program.
    fs::copy_file(CONFINED_PROBE_PATH, probe_);
  }
  void TearDown() override { fs::remove_all(root_); }

  struct Run {
    // A multimap because "env" comes once per variable; entries with equal names keep the order in
    // which they were printed.
    std::multimap<std::string, std::string> lines;
    ExitStatus status;
  };

  // Starts the probe with a socket as fd 3 and one byte on stdin and collects its report.
  Result<Run> RunProbe(ConfinedOptions options) {
    int in[2], out[2], sockets[2];
    // EXPECT, not ASSERT: an ASSERT returns void, which a function with a Result cannot do.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    options.stderr_fd = out[1];
    options.fd3 = sockets[0];
    // Our copies of the child's ends are closed right after the launch, failed or not: the read
    // loop sees end of file only when nobody holds out[1] any more.
    auto child = SpawnConfined(options);
    ::close(in[0]);
    ::close(out[1]);
    ::close(sockets[0]);
    // Skipped after a failed launch: in[0] then has no reader and the write would raise SIGPIPE.
    if (child) (void)!::write(in[1], "k", 1);
    ::close(in[1]);
    std::string text;
    char buffer[4096];
    // Read to the end before waiting; a child blocked on a full pipe would never exit.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    ::close(out[0]);
    ::close(sockets[1]);
    // Errors are returned only here, after the descriptors are closed, so a failed launch leaks
    // none.
    if (!child) return Fail(child.error());
    auto status = WaitPidfd(child->pidfd);
    ::close(child->pidfd);
    if (!status) return Fail(status.error());
    Run run{{}, *status};
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      size_t eq = line.find('=');
      // "canary=ours" becomes {"canary", "ours"}. In a line without '=', eq + 1 wraps to 0 and the
      // whole line serves as both name and value.
      run.lines.emplace(line.substr(0, eq), line.substr(eq + 1));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return run;
  }

  std::string root_, bin_, probe_;
};

TEST_F(ConfinedTest, ChildCanUseOnlyWhatItIsGiven) {
  auto run = RunProbe({.path = probe_,
                       .args = {"one", "two words"},
                       .env = {"PATH=/usr/bin:/bin", "LANG=C"},
                       .exec_dir = bin_});
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(run->status.exit_code, 3);
  // argc is 3 because the path comes before the two arguments. Landlock refuses file access with
  // EACCES, while the seccomp filter answers EPERM, so the values also tell which layer refused.
  const std::map<std::string, std::string> want = {
      {"argc", "3"},
      {"no_new_privs", "1"},
      {"seccomp_mode", "2"},
      {"canary", "ours"},
      {"capabilities", "none"},
      {"open_root", "EACCES"},
      {"open_passwd", "EACCES"},
      {"open_self", "allowed"},
      {"socket", "EPERM"},
      {"unix_socket", "EPERM"},
      {"fork", "EPERM"},
      {"exec_shell", "EPERM"},
      {"exec_self", "EPERM"},
      {"kill_parent", "EPERM"},
      {"kill_init", "EPERM"},
      {"ptrace", "EPERM"},
      {"unshare", "EPERM"},
      {"write_file", "EACCES"},
      {"fd3", "1"},
      {"fd4", "EBADF"},
      {"stdin", "k"},
      {"blocked", "none"},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    auto found = run->lines.find(name);
    ASSERT_NE(found, run->lines.end());
    EXPECT_EQ(found->second, value);
  }
  std::vector<std::string> env;
  for (auto [it, end] = run->lines.equal_range("env"); it != end; ++it) env.push_back(it->second);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"}));
  EXPECT_FALSE(fs::exists("/tmp/confined-probe-write"));
}

TEST_F(ConfinedTest, ProgramOutsideItsFolderIsNeverStarted) {
  fs::create_directory(root_ + "/other");
  // The folder exists but the probe lies outside it.
  auto run = RunProbe({.path = probe_, .exec_dir = root_ + "/other"});
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(Is(run.error(), kConfinementFailed)) << run.error().Message();

  auto missing = RunProbe({.path = probe_, .exec_dir = root_ + "/missing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kConfinementFailed));

  auto relative = RunProbe({.path = "bin/probe", .exec_dir = bin_});
  ASSERT_FALSE(relative.has_value());
  EXPECT_TRUE(Is(relative.error(), kConfinementFailed));
}

// With fds 3 and up free, the launcher's own descriptors (the Landlock ruleset, the report pipe)
// get the numbers the child's descriptors are moved to; the move must not destroy them.
TEST_F(ConfinedTest, LowDescriptorsOfTheLauncherSurviveTheMove) {
  // Moves whatever 3 holds to 200 or above, away from the low numbers under test; -1 means that 3
  // was not open.
  int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 200);
  int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (placeholder != 3) {  // 3 stays taken, so that the pipe below gets other numbers
    ::dup2(placeholder, 3);
    ::close(placeholder);
  }
  // Made while 3 is taken; closing 3 afterwards leaves it free for the launcher's own descriptors.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(3);
  auto child = SpawnConfined({.path = probe_, .exec_dir = bin_, .stdout_fd = out[1]});
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(out[0]);
  // Restored before the assertions, which may leave the test early.
  if (saved >= 0) {
    ::dup2(saved, 3);
    ::close(saved);
  } else {
    ::close(3);
  }
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto status = WaitPidfd(child->pidfd);
  ::close(child->pidfd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 3);
  EXPECT_NE(text.find("canary=ours"), std::string::npos) << text;
  // fd3 was not given, so 3 must be closed in the child even though the launcher may have used
  // that number.
  EXPECT_NE(text.find("fd3=EBADF"), std::string::npos) << text;
}

TEST_F(ConfinedTest, TheProgramAndTheLauncherKeepTheLaunchersSignalMask) {
  // The launch blocks every signal around the start of the child; neither side may keep that.
  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  auto run = RunProbe({.path = probe_, .exec_dir = bin_});
  // One call restores the old mask and fetches into after the one the launch left behind.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  auto blocked = run->lines.find("blocked");
  ASSERT_NE(blocked, run->lines.end());
  EXPECT_EQ(blocked->second, std::to_string(SIGUSR1));
  for (int sig : {SIGUSR1, SIGTERM, SIGINT, SIGCHLD}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&after, sig), sig == SIGUSR1 ? 1 : 0);
  }
}

}  // namespace
}  // namespace base::proc
