/*
 * Exercises Spawn, Child and Run with real processes, started from a helper program whose first
 * argument selects what it does, such as exit, flood or cat. Most tests build their options with
 * Helper, run them to the end through RunNow and compare output, exit code and signal. The
 * ChildTest cases hold the Child themselves to check waiting, killing, reaping and destruction.
 * Tests that change the environment, signal handling or signal mask of this process put it back,
 * since later tests may share it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/child.h"
#include "base/proc/run.h"

namespace base::proc {
namespace {

SpawnOptions Helper(std::vector<std::string> args) {
  SpawnOptions o;
  o.path = TEST_CHILD_PATH;
  o.args = std::move(args);
  return o;
}

Result<RunResult> RunNow(const SpawnOptions& o) { return proc::Run(Context::Background(), o); }

// Letters that depend on the position, so that a lost or swapped chunk shows up. Index 0 gives 'a'
// and 1 gives 'h'; index 4096 gives (28672 + 1) % 26 = 21, a 'v', so the second block starts
// differently from the first.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(RunTest, ExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    int signal;
  };
  // A child ended by a signal has exit code -1, a normal exit has signal 0. 255 is the largest
  // code a process can exit with and must stay distinct from that -1.
  const Case kCases[] = {
      {{"exit", "0"}, 0, 0},           {{"exit", "3"}, 3, 0},
      {{"exit", "255"}, 255, 0},       {{"signal", "9"}, -1, SIGKILL},
      {{"signal", "15"}, -1, SIGTERM}, {{"signal", "10"}, -1, SIGUSR1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = RunNow(Helper(c.args));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
  }
}

// The variable set here must not show up in the child, not even when the given list is empty.
TEST(RunTest, EnvironmentIsExactlyTheGivenList) {
  ::setenv("VARNESTRA_PARENT_ONLY", "leak", 1);
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  const Case kCases[] = {
      {{}, ""},
      {{"A=1"}, "A=1\n"},
      {{"B=two words", "EMPTY=", "TZ=Asia/Taipei"}, "B=two words\nEMPTY=\nTZ=Asia/Taipei\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    SpawnOptions o = Helper({"env"});
    o.env = c.env;
    auto r = RunNow(o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->stdout_data, c.want);
  }
  ::unsetenv("VARNESTRA_PARENT_ONLY");
}

TEST(RunTest, ArgumentsReachTheProgramVerbatim) {
  // Text that a shell would split, expand or run, and an empty argument, which must not be
  // dropped.
  const std::vector<std::string> args = {"args", "two words", "$HOME", "; rm -rf /", "'\"", ""};
  auto r = RunNow(Helper(args));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The helper prints argv[0] first, then each argument on its own line, "args" included.
  std::string want = std::string(TEST_CHILD_PATH) + "\n";
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(r->stdout_data, want);
}

TEST(RunTest, CapturesBothStreamsBeyondPipeBuffers) {
  // 3 MiB per stream, far more than a pipe holds. Reading one stream to its end before the other
  // could leave the child blocked on the one nobody reads.
  constexpr std::size_t kSize = 3 << 20;
  auto r = RunNow(Helper({"flood", std::to_string(kSize)}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_data, std::string(kSize, 'o'));
  EXPECT_EQ(r->stderr_data, std::string(kSize, 'e'));
}

TEST(RunTest, DiscardedStreamGoesToDevNull) {
  SpawnOptions o = Helper({"flood", "200000"});
  o.stdout_mode = Stream::kNull;
  o.stdout_cap = 16;  // nothing is captured, so nothing can pass the cap
  auto r = RunNow(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_data, "");
  EXPECT_EQ(r->stderr_data, std::string(200000, 'e'));
}

TEST(RunTest, FeedsStdinWhileReadingStdout) {
  struct Case {
    std::optional<std::string> input;
    std::string want;
  };
  // No input and empty input look the same to the child: immediate end of file. The 2 MiB case
  // needs writing and reading to alternate; writing all of it first would block both sides once
  // both pipes are full.
  const Case kCases[] = {
      {std::nullopt, ""},
      {std::string(), ""},
      {std::string("報價"), "報價"},
      {Pattern(2 << 20), Pattern(2 << 20)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want.size());
    SpawnOptions o = Helper({"cat"});
    o.stdin_data = c.input;
    auto r = RunNow(o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0);
    // Not EXPECT_EQ, which would print megabytes on a mismatch.
    EXPECT_TRUE(r->stdout_data == c.want) << r->stdout_data.size();
  }
}

TEST(RunTest, StdinFromTheCallersDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  SpawnOptions o = Helper({"cat"});
  // The descriptor stays ours, so the test closes fds[0] itself after the launch. cat ends once
  // fds[1] is closed, which works only because O_CLOEXEC keeps the child from holding a copy of
  // that end.
  o.stdin_fd = fds[0];
  auto child = Spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  ::close(fds[0]);
  // The caller writes while the child runs and ends the input by closing its end.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  auto st = child->Wait(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(child->TakeStdout(), "abc");
}

TEST(RunTest, ChildClosingStdinEarlyIsNotFatal) {
  SpawnOptions o = Helper({"close-stdin"});
  // 1 MiB does not fit into the pipe, so input is still waiting to be written when the child
  // closes its end. The broken pipe must not turn into an error.
  o.stdin_data = std::string(1 << 20, 'x');
  auto r = RunNow(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_data, "closed");
}

TEST(RunTest, OutputCap) {
  constexpr std::size_t kSize = 1 << 20;
  struct Case {
    std::size_t stdout_cap;
    std::size_t stderr_cap;
    bool too_large;
  };
  // The cap is inclusive: exactly kSize bytes pass, and a cap one byte lower fails. Either stream
  // alone is enough to fail the run.
  const Case kCases[] = {
      {kSize, kSize, false},
      {kSize - 1, kSize, true},
      {kSize, kSize - 1, true},
      {16, kDefaultOutputCap, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.stdout_cap) + " " + std::to_string(c.stderr_cap));
    SpawnOptions o = Helper({"flood", std::to_string(kSize)});
    o.stdout_cap = c.stdout_cap;
    o.stderr_cap = c.stderr_cap;
    auto r = RunNow(o);
    if (c.too_large) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), kOutputTooLarge)) << r.error().Message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->stdout_data.size(), kSize);
    }
  }
}

TEST(RunTest, PassesOnlyTheGivenDescriptors) {
  int p1[2], p2[2];
  ASSERT_EQ(::pipe2(p1, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(p2, O_CLOEXEC), 0);
  // Not close-on-exec: only the explicit closing in the child keeps it from leaking.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);

  SpawnOptions list = Helper({"fds"});
  list.extra_fds = {p1[1], p2[1]};
  auto r = RunNow(list);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The extra descriptors are numbered from 3 in list order, so the two become 3 and 4, and stray
  // is absent.
  EXPECT_EQ(r->stdout_data, "0\n1\n2\n3\n4\n");

  // 4 is the second entry, p2[1], so the text must arrive in p2 and not in p1.
  SpawnOptions write = Helper({"writefd", "4", "to the second"});
  write.extra_fds = {p1[1], p2[1]};
  r = RunNow(write);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  ::close(p1[1]);
  ::close(p2[1]);
  char buf[64];
  ssize_t n = ::read(p2[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "to the second");
  // 0 is end of file: nothing was written to p1 and no write end is left. With p1[1] still open
  // here, the read would block.
  EXPECT_EQ(::read(p1[0], buf, sizeof buf), 0);
  ::close(p1[0]);
  ::close(p2[0]);
  ::close(stray);
}

TEST(RunTest, StartFailuresAreErrors) {
  struct Case {
    std::string name;
    SpawnOptions options;
  };
  SpawnOptions bad_dir = Helper({"pwd"});
  bad_dir.working_dir = "/nonexistent-folder";
  // The length is given because the literal would otherwise end at the NUL. As a C string the
  // argument would reach the program cut to "a", so it has to be refused instead.
  SpawnOptions nul_arg = Helper({std::string("a\0b", 3)});
  SpawnOptions bad_fd = Helper({"fds"});
  bad_fd.extra_fds = {9999};
  SpawnOptions bad_env = Helper({"env"});
  bad_env.env = {"NO_EQUALS_SIGN"};
  const Case kCases[] = {
      {"missing program", SpawnOptions{.path = "/nonexistent/varnestra-tool"}},
      {"relative path", SpawnOptions{.path = "bin/true"}},
      {"not executable", SpawnOptions{.path = "/etc/hostname"}},
      {"folder", SpawnOptions{.path = "/tmp"}},
      {"missing working folder", bad_dir},
      {"nul in argument", nul_arg},
      {"malformed environment", bad_env},
      {"descriptor not open", bad_fd},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = RunNow(c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kStartFailed)) << r.error().Message();
  }
  auto missing = Spawn(SpawnOptions{.path = "/nonexistent/varnestra-tool"});
  ASSERT_FALSE(missing.has_value());
  // The system's reason must reach the message, not just the fact that the start failed.
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos)
      << missing.error().Message();
}

TEST(RunTest, WorkingFolderAndProcessGroup) {
  SpawnOptions pwd = Helper({"pwd"});
  pwd.working_dir = "/usr";
  auto r = RunNow(pwd);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "/usr");

  for (bool group : {false, true}) {
    SpawnOptions o = Helper({"pgid"});
    o.new_process_group = group;
    r = RunNow(o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // With new_process_group the child leads a group of its own; without it, it does not.
    EXPECT_EQ(r->stdout_data, group ? "leader" : "member");
  }
}

TEST(RunTest, ChildStartsWithDefaultSignals) {
  // Ignored signals and the signal mask both survive an exec, so without a reset the child would
  // start with SIGPIPE ignored and SIGTERM blocked.
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  auto r = RunNow(Helper({"sigpipe"}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "default open");
}

TEST(RunTest, DeadlineKillsTheChild) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    SpawnOptions o = Helper({"sleep", "30"});
    o.new_process_group = group;
    // Without the kill, this would return success after 30 seconds.
    auto r = proc::Run(ctx, o);
    cancel();
    ASSERT_FALSE(r.has_value());
    // The caller gets the context's error, not a result that reports the killing signal.
    EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().Message();
  }
}

TEST(ChildTest, WaitReturnsWhenContextIsDoneAndChildCanBeKilled) {
  auto child = Spawn(Helper({"sleep", "30"}));
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // Canceled before the Wait, which therefore returns without waiting for the child and leaves it
  // running.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto early = child->Wait(ctx);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(Is(early.error(), kCanceled));
  EXPECT_EQ(::kill(child->pid(), 0), 0);  // still running

  // Kill returns an error, so false means that the signal was sent.
  ASSERT_FALSE(child->Kill(SIGTERM));
  auto status = child->Wait(Context::Background());
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->signal, SIGTERM);
  // The process is already reaped; a second Wait answers with the status kept from the first.
  EXPECT_EQ(child->Wait(Context::Background())->signal, SIGTERM);
  EXPECT_TRUE(child->Kill(SIGTERM));  // reaped: no signal to a possibly recycled pid
}

TEST(ChildTest, DestroyingAnUnwaitedChildKillsAndReapsIt) {
  // Copied out, because the Child is gone when its pid is checked below.
  pid_t pid;
  {
    auto child = Spawn(Helper({"sleep", "30"}));
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    pid = child->pid();
  }
  int wstatus;
  // For a child still running waitpid would return 0, and for an unreaped one its pid. -1 with
  // ECHILD means that it was already collected.
  EXPECT_EQ(::waitpid(pid, &wstatus, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A pidfd becomes readable when its process ends. Polling it does not reap the child, so that is
// left to the TryReap under test; a poll interrupted by a signal is repeated.
void AwaitExit(const Child& child) {
  struct pollfd p = {child.pidfd(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

TEST(ChildTest, TryReapCollectsOnlyAnExitedChild) {
  SpawnOptions o = Helper({"sleep", "30"});
  o.stdout_mode = Stream::kNull;
  o.stderr_mode = Stream::kNull;
  auto child = Spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // Two levels: the Result tells whether the check worked, the optional inside whether the child
  // has ended. A running child is a success with an empty optional.
  auto running = child->TryReap();
  ASSERT_TRUE(running.has_value()) << running.error().Message();
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(child->reaped());

  ASSERT_FALSE(child->Kill(SIGKILL));
  // SIGKILL takes effect some time after Kill returns; without this wait TryReap could still find
  // the child running.
  AwaitExit(*child);
  auto gone = child->TryReap();
  ASSERT_TRUE(gone.has_value() && gone->has_value());
  EXPECT_EQ((*gone)->signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
  int wstatus;
  EXPECT_EQ(::waitpid(child->pid(), &wstatus, WNOHANG), -1);
  // Asking again after the reaping gives the stored status, not an error.
  EXPECT_EQ(child->TryReap()->value().signal, SIGKILL);
}

// The signal follows the spawning thread, which is what a child started for one task needs.
TEST(ChildTest, ParentDeathSignalArrivesWhenTheSpawningThreadEnds) {
  SpawnOptions o = Helper({"sleep", "30"});
  o.stdout_mode = Stream::kNull;
  o.stderr_mode = Stream::kNull;
  o.parent_death_signal = SIGKILL;
  std::optional<Child> child;
  // The join ends the spawning thread while this process lives on, and that alone must kill the
  // child. The Child is moved out first, since destroying it inside the thread would kill it too
  // and prove nothing. It stays empty when the spawn fails, which is checked after the join.
  std::thread([&] {
    auto started = Spawn(o);
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child.has_value());
  auto status = child->Wait(Context::Background());
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  // Without the death signal the child would sleep its 30 seconds and end with signal 0.
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace base::proc
