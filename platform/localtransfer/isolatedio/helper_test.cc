// varnestra-transfer-io as the server starts it: a private copy, the confined launch, a TCP
// socket as descriptor 3 and pipes for its standard streams.
#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/child.h"
#include "base/proc/confined.h"
#include "platform/localtransfer/isolatedio/state.h"

namespace platform::localtransfer::isolatedio {
namespace {

namespace fs = std::filesystem;

// A connected loopback TCP pair: [0] for the helper, [1] the peer's end.
std::array<int, 2> TcpPair() {
  // No port is set, so bind takes a free one chosen by the kernel and parallel test runs can't
  // collide on a fixed number.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  // Overwrites address with the port the kernel chose; without it connect would still aim at port
  // 0.
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
  // One thread is enough for both ends: the kernel completes the handshake through the listen
  // backlog, so connect returns before accept4 runs.
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {server, client};
}

// Reads until end of file or an error. End of file on a pipe or socket comes only when every copy
// of the other end is closed, which is why Start closes the test's own copies of the child's
// descriptors.
std::string ReadAllFd(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  return text;
}

// Loops because a pipe or socket may take only part of the bytes. A failed write ends this
// function alone; the calling test carries on and reports the failure later.
void WriteAllFd(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(put, 0);
    done += static_cast<size_t>(put);
  }
}

// Gives an absolute wall-clock time in nanoseconds, so an offset of 60 means one minute from this
// call and a negative offset lies in the past.
std::int64_t WallNanos(std::int64_t offset_seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (std::int64_t{now.tv_sec} + offset_seconds) * 1'000'000'000 + now.tv_nsec;
}

// Splits the helper's stderr into 8-byte big-endian counts: six zero bytes followed by 0x01 0x2C
// give 300. A trailing piece shorter than 8 bytes is dropped, so a test that cares must check the
// length itself.
std::vector<std::uint64_t> Frames(const std::string& status) {
  std::vector<std::uint64_t> frames;
  for (size_t i = 0; i + 8 <= status.size(); i += 8) {
    std::uint64_t count = 0;
    for (size_t j = 0; j < 8; ++j) count = (count << 8) | static_cast<std::uint8_t>(status[i + j]);
    frames.push_back(count);
  }
  return frames;
}

// One helper run. Start launches it; the test then talks to peer and stdin_write; Finish
// closes stdin (unless already closed) and collects stdout, stderr and the exit status.
class HelperRun {
 public:
  explicit HelperRun(const std::string& state) : state_(state) {}
  // The descriptors are closed before the joins: the end of stdin lets a running helper exit,
  // which closes its stderr and lets the reader thread return. Joining first could wait forever
  // when a test bails out before Finish.
  ~HelperRun() {
    for (int fd : {stdin_write, peer}) {
      if (fd >= 0) ::close(fd);
    }
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    if (cleanup_) cleanup_();
  }

  // confined=false starts the same copy as an ordinary child.
  void Start(std::vector<std::string> args, bool confined = true, int socket = -2) {
    auto copy = helperCopy(TRANSFER_IO_PATH, state_);
    ASSERT_TRUE(copy.has_value()) << copy.error().Message();
    // Kept before the next assertions, because each of them returns early on failure and the
    // destructor must still remove the copy.
    cleanup_ = copy->cleanup;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the test's pipe ends out of the helper. If it inherited in[1], it would
    // hold its own stdin open and never see the end of it.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    int helper_socket = socket;
    // The default of -2 asks for a fresh TCP pair. Another value is passed on as given, and peer
    // then stays -1 because the caller holds the other end.
    if (socket == -2) {
      auto pair = TcpPair();
      helper_socket = pair[0];
      peer = pair[1];
    }
    if (confined) {
      auto child = base::proc::SpawnConfined({.path = copy->path,
                                              .args = args,
                                              .env = {"PATH=/usr/bin:/bin"},
                                              .exec_dir = fs::path(copy->path).parent_path(),
                                              .stdin_fd = in[0],
                                              .stdout_fd = out[1],
                                              .stderr_fd = err[1],
                                              .fd3 = helper_socket});
      ASSERT_TRUE(child.has_value()) << child.error().Message();
      pidfd_ = child->pidfd;
    } else {
      auto child = base::proc::Spawn({.path = copy->path,
                                      .args = args,
                                      .stdin_fd = in[0],
                                      .stdout_mode = base::proc::Stream::kDescriptor,
                                      .stderr_mode = base::proc::Stream::kDescriptor,
                                      .stdout_fd = out[1],
                                      .stderr_fd = err[1],
                                      .extra_fds = {helper_socket}});
      ASSERT_TRUE(child.has_value()) << child.error().Message();
      plain_child_.emplace(std::move(*child));
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Like the three closes above, this drops the test's copy of an end that now belongs to the
    // child; otherwise reads of stdout, stderr or the peer would not end when the helper exits. A
    // socket passed in by the caller is therefore consumed here.
    if (helper_socket >= 0) ::close(helper_socket);
    stdin_write = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    // Drains stderr in the background so that the helper can't block on a full pipe. status_text
    // belongs to this thread until Finish has joined it.
    stderr_reader_ = std::thread([this] {
      status_text = ReadAllFd(stderr_fd_);
      ::close(stderr_fd_);
    });
  }

  // Reads stdout until it holds at least n bytes (or ends).
  std::string ReadStdout(size_t n) {
    // n counts from the start of the run, not from this call: after ReadStdout(8), asking for 8 +
    // 4990 reads only 4990 more. The cap on each read leaves anything past n in the pipe for
    // Finish.
    while (output.size() < n) {
      char buffer[65536];
      ssize_t got = ::read(stdout_fd_, buffer, std::min(sizeof buffer, n - output.size()));
      if (got <= 0) break;
      output.append(buffer, got);
    }
    return output;
  }

  // close_stdin=false waits for the helper to end on its own.
  base::proc::ExitStatus Finish(bool close_stdin = true) {
    if (close_stdin && stdin_write >= 0) {
      ::close(stdin_write);
      stdin_write = -1;
    }
    // Stdout is emptied before waiting for the exit, since a helper blocked on a full pipe would
    // never end.
    output += ReadAllFd(stdout_fd_);
    ::close(stdout_fd_);
    stderr_reader_.join();
    if (plain_child_) {
      auto status = plain_child_->Wait(base::Context::Background());
      return status.value_or(base::proc::ExitStatus{});
    }
    auto status = base::proc::WaitPidfd(pidfd_);
    ::close(pidfd_);
    return status.value_or(base::proc::ExitStatus{});
  }

  // -1 means not open or already closed; Finish resets it so that the destructor does not close
  // the same number twice.
  int stdin_write = -1;
  int peer = -1;
  std::string output;
  std::string status_text;

 private:
  std::string state_;
  std::function<base::Error()> cleanup_;
  int stdout_fd_ = -1, stderr_fd_ = -1, pidfd_ = -1;
  std::optional<base::proc::Child> plain_child_;
  std::thread stdout_reader_, stderr_reader_;
};

// Gives each test its own temporary directory and removes it afterwards, so the helper copies of
// one test can't be met by another.
class TransferIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string and
    // root_ is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "transfer-io-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    state_ = root_ + "/transfer-io";
    // A helper that refuses to run may be gone before the test writes to its stdin.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The deadline is fixed when this is called, not when the helper starts, so time spent before
  // the launch is taken off it.
  std::vector<std::string> PumpArgs(std::int64_t deadline_offset = 60,
                                    const std::string& limit = "1000") {
    return {"--pump", "3", std::to_string(WallNanos(deadline_offset)), limit};
  }

  std::string root_, state_;
};

// Walks the program headers of the built binary instead of running it. PT_INTERP would name a
// dynamic loader and PT_DYNAMIC would carry linking data, so a static position-independent build
// fails here as well.
TEST_F(TransferIoTest, IsLinkedStatically) {
  std::ifstream in(TRANSFER_IO_PATH, std::ios::binary);
  Elf64_Ehdr header{};
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&header), sizeof header));
  // The literal is split because a hex escape takes as many hex digits as follow, and the E of ELF
  // is one.
  ASSERT_EQ(std::string(reinterpret_cast<char*>(header.e_ident), 4),
            "\x7f"
            "ELF");
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&program), sizeof program));
    EXPECT_NE(program.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "asks for a loader";
    EXPECT_NE(program.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has shared libraries";
  }
}

// A command line of the wrong shape must end with exit code 2, even unconfined. A well-formed one
// in the same unconfined launch ends with 1, so the two codes tell which check refused.
TEST_F(TransferIoTest, RefusesOtherCommandLinesWithoutWriting) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--help"},
      {"pump", "3", "1", "1"},
      {"--pump", "3", "1"},
      {"--pump", "3", "1", "1", "1"},
      {"3", "--pump", "1", "1"},
      {"--PUMP", "3", "1", "1"},
      {"--print-release-environment", "x"},
      {"-print-release-environment"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    HelperRun run(state_);
    run.Start(args, /*confined=*/false);
    auto status = run.Finish();
    EXPECT_EQ(status.exit_code, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.status_text, "");
    // Returns only once the socket is closed on the helper's side; an empty result shows that
    // nothing was sent before that.
    EXPECT_EQ(ReadAllFd(run.peer), "");
  }
}

// These command lines have the right shape but a bad value, hence exit code 1. 33554433 is one
// more than 32 MiB, and the last two descriptor numbers are the largest 64-bit value and the first
// that no longer fits, which would become 0 if it wrapped.
TEST_F(TransferIoTest, RefusesValuesOutOfRangeWhileConfined) {
  // A deadline is written as "@<seconds from now>" and turned into wall-clock nanoseconds just
  // before its launch: the cases run one after another, and under load the later ones would
  // otherwise start long after their deadlines were taken.
  const std::vector<std::vector<std::string>> cases = {
      {"--pump", "3", "@60", "0"},
      {"--pump", "3", "@60", "-1"},
      {"--pump", "3", "@60", "33554433"},
      {"--pump", "3", "@60", "abc"},
      {"--pump", "3", "@60", "+5"},
      {"--pump", "3", "@0", "1000"},
      {"--pump", "3", "@-5", "1000"},
      // Past the 120 s bound by more than a loaded launch can take.
      {"--pump", "3", "@125", "1000"},
      {"--pump", "3", "soon", "1000"},
      {"--pump", "x", "@60", "1000"},
      {"--pump", "4", "@60", "1000"},
      {"--pump", "18446744073709551615", "@60", "1000"},
      {"--pump", "18446744073709551616", "@60", "1000"},
  };
  // Each case is copied because its "@" arguments are rewritten below while the table stays
  // constant.
  for (std::vector<std::string> args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    for (std::string& arg : args) {
      // "@-5" becomes a moment five seconds ago; "soon" has no "@" and reaches the helper as it
      // stands.
      if (arg.starts_with('@')) arg = std::to_string(WallNanos(std::stoll(arg.substr(1))));
    }
    HelperRun run(state_);
    run.Start(args);
    auto status = run.Finish();
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.status_text, "");
    EXPECT_EQ(ReadAllFd(run.peer), "");
  }
}

// The accepting side of the bounds tested above: exactly 32 MiB with a deadline just under 120 s,
// then the smallest limit with a short deadline. Reading the marker first proves that the pump
// started before stdin is closed.
TEST_F(TransferIoTest, AcceptsTheLargestLimitAndDeadline) {
  for (const auto& args : {PumpArgs(119, "33554432"), PumpArgs(1, "1")}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    HelperRun run(state_);
    run.Start(args);
    EXPECT_EQ(run.ReadStdout(8), "TVIO0001");
    EXPECT_EQ(run.Finish().exit_code, 0) << "the end of stdin ends the pump";
  }
}

// A Unix socket pair is also a connected stream, so checking the socket type alone would let it
// through. Start closes pair[0]; pair[1] remains the test's to close.
TEST_F(TransferIoTest, RefusesASocketThatIsNotTcp) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  HelperRun run(state_);
  run.Start(PumpArgs(), /*confined=*/true, pair[0]);
  auto status = run.Finish();
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(ReadAllFd(pair[1]), "");
  ::close(pair[1]);
}

// The arguments and the socket are both valid here, so the missing confinement is the only reason
// left to refuse. The write's result is ignored because the helper may already be gone.
TEST_F(TransferIoTest, OutsideTheConfinementNothingMoves) {
  HelperRun run(state_);
  run.Start(PumpArgs(), /*confined=*/false);
  (void)!::write(run.stdin_write, "must not reach the peer", 23);
  auto status = run.Finish();
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.status_text, "");
  EXPECT_EQ(ReadAllFd(run.peer), "");
}

TEST_F(TransferIoTest, RelaysBothWaysAndReportsGrowingCounts) {
  constexpr size_t kLimit = 300'000;
  HelperRun run(state_);
  run.Start(PumpArgs(60, std::to_string(kLimit)));
  ASSERT_EQ(run.ReadStdout(8), "TVIO0001");

  std::string upward(200'000, '\0');
  // Neighbouring bytes differ and the pattern repeats only every 256 bytes (1, 8, 15 and so on),
  // so lost or reordered data shows up in the comparison.
  for (size_t i = 0; i < upward.size(); ++i) upward[i] = static_cast<char>(i * 7 + 1);
  // Needs its own thread: 200,000 bytes are more than a default pipe holds, so the write can't
  // finish until the loop below takes bytes from the peer.
  std::thread writer([&] { WriteAllFd(run.stdin_write, upward); });
  std::string at_peer;
  while (at_peer.size() < upward.size()) {
    char buffer[65536];
    ssize_t got = ::read(run.peer, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    at_peer.append(buffer, got);
  }
  writer.join();
  EXPECT_TRUE(at_peer == upward);

  std::string downward(kLimit, 'd');
  WriteAllFd(run.peer, downward);
  ::shutdown(run.peer, SHUT_WR);
  // Stdin stays open, so it is the peer's end of stream that must make the helper exit.
  auto status = run.Finish(/*close_stdin=*/false);
  EXPECT_EQ(status.exit_code, 0) << "a peer sending exactly the limit, then its end";
  EXPECT_EQ(run.output.size(), 8 + kLimit);
  EXPECT_TRUE(run.output.substr(8) == downward);

  auto frames = Frames(run.status_text);
  EXPECT_EQ(run.status_text.size() % 8, 0u);
  ASSERT_FALSE(frames.empty());
  EXPECT_GT(frames.front(), 0u);
  // Each frame is a running total of bytes sent to the peer, so the counts strictly grow and the
  // last one equals the 200,000 bytes of upward. The downward bytes are not counted.
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i], frames[i - 1]);
  EXPECT_EQ(frames.back(), upward.size());
}

TEST_F(TransferIoTest, ChunkCrossingTheLimitIsNotForwarded) {
  constexpr size_t kLimit = 5000;
  HelperRun run(state_);
  run.Start(PumpArgs(60, std::to_string(kLimit)));
  ASSERT_EQ(run.ReadStdout(8), "TVIO0001");
  WriteAllFd(run.peer, std::string(kLimit - 10, 'a'));
  // Waits until the first 4990 bytes are through, so that the next 11 arrive as a chunk of their
  // own and bring the total to 5001, one past the limit.
  ASSERT_EQ(run.ReadStdout(8 + kLimit - 10).size(), 8 + kLimit - 10);
  // 11 bytes where 10 are left: none of them may pass.
  WriteAllFd(run.peer, std::string(11, 'b'));
  auto status = run.Finish(/*close_stdin=*/false);
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(run.output, "TVIO0001" + std::string(kLimit - 10, 'a'));
}

TEST_F(TransferIoTest, StdinBeyondTheLimitEndsThePump) {
  constexpr size_t kLimit = 100;
  HelperRun run(state_);
  run.Start(PumpArgs(60, std::to_string(kLimit)));
  ASSERT_EQ(run.ReadStdout(8), "TVIO0001");
  // 101 bytes go into the pipe in one piece, one more than the limit. Nothing reaches the peer, so
  // no count is reported either.
  WriteAllFd(run.stdin_write, std::string(kLimit + 1, 'u'));
  auto status = run.Finish();
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(ReadAllFd(run.peer), "") << "the crossing chunk is refused whole";
  EXPECT_EQ(run.status_text, "");
}

}  // namespace
}  // namespace platform::localtransfer::isolatedio
