// Wrap against the real helper and against helpers that break the protocol, all through the
// real confined launch. The peers need private, non-loopback addresses, so the test's thread
// moves into a network namespace of its own with a veth pair; the host's network is never used.
#include "platform/localtransfer/isolatedio/isolatedio.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/child.h"

namespace platform::localtransfer::isolatedio {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Why the namespace could not be made, or empty once it is in place.
const std::string& TestNetwork() {
  // Runs once, on the first call, and its result is kept for later calls. CLONE_NEWNET moves just
  // the calling thread, so this must run on the thread that opens the sockets; threads started
  // afterwards inherit the namespace.
  static const std::string refused = []() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0) {
      return std::string("cannot make a network namespace: ") + std::strerror(errno);
    }
    // vt0 holds the server's address and vt1 the addresses the peers bind to. nodad skips
    // duplicate address detection, so the IPv6 address can be bound at once.
    const char* setup =
        "ip link set lo up && ip link add vt0 type veth peer name vt1 && "
        "ip addr add 10.201.0.1/24 dev vt0 && ip addr add 10.201.0.2/24 dev vt1 && "
        "ip addr add 192.168.1.20/24 dev vt1 && ip addr add 203.0.113.5/24 dev vt1 && "
        "ip -6 addr add fd00:201::2/64 dev vt1 nodad && "
        "ip link set vt0 up && ip link set vt1 up";
    // The shell is forked from this thread and so works inside the new namespace. The && chain
    // turns the first failing step into a nonzero status, which makes the tests skip.
    if (std::system(setup) != 0) return "cannot set up the veth pair (ip)";
    return "";
  }();
  return refused;
}

sockaddr_storage Address(const std::string& ip, int port) {
  sockaddr_storage address{};
  if (ip.find(':') == std::string::npos) {
    auto& four = reinterpret_cast<sockaddr_in&>(address);
    four.sin_family = AF_INET;
    four.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &four.sin_addr);
  } else {
    auto& six = reinterpret_cast<sockaddr_in6&>(address);
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &six.sin6_addr);
  }
  return address;
}

socklen_t AddressSize(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A TCP connection: [0] the server's side, whose peer is peer_ip; [1] the peer's side.
std::array<int, 2> Connect(const std::string& listen_ip, const std::string& peer_ip,
                           const std::string& connect_ip = "") {
  sockaddr_storage listen_at = Address(listen_ip, 0);
  // SOCK_CLOEXEC, here and on the two sockets below, keeps the descriptors out of programs the
  // tests start. An inherited copy would hold the connection open and the peer would not see its
  // end.
  int listener = ::socket(listen_at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  // With IPV6_V6ONLY off, a listener on "::" also takes IPv4 clients and reports them as ::ffff:
  // addresses, which the mapped cases need.
  if (listen_at.ss_family == AF_INET6) {
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  socklen_t size = AddressSize(listen_at);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&listen_at), size), 0) << listen_ip;
  EXPECT_EQ(::listen(listener, 1), 0);
  // The listener was bound to port 0, so the port the kernel chose has to be read back before the
  // client can connect.
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&listen_at), &size), 0);
  // The port sits at the same offset in sockaddr_in and sockaddr_in6, so this read serves both
  // families.
  int port = ntohs(reinterpret_cast<sockaddr_in&>(listen_at).sin_port);
  // Binding the client before it connects is what makes peer_ip the remote address of the accepted
  // socket.
  sockaddr_storage from = Address(peer_ip, 0);
  // A wildcard listen address such as "::" does not say which server address to use, so those
  // cases pass connect_ip.
  sockaddr_storage to = Address(connect_ip.empty() ? listen_ip : connect_ip, port);
  int client = ::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&from), AddressSize(from)), 0) << peer_ip;
  // The kernel completes the handshake into the listen backlog, so connect returns before accept4
  // is called and one thread can do both.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), AddressSize(to)), 0);
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {server, client};
}

// Stops at the end of the stream and at an error alike, so a caller learns what arrived but not
// why it stopped.
std::string ReadAll(Conn& conn) {
  std::string text;
  std::uint8_t buffer[65536];
  for (;;) {
    auto got = conn.Read(buffer);
    if (!got || *got == 0) return text;
    text.append(reinterpret_cast<char*>(buffer), *got);
  }
}

// Blocks until the other side has ended the connection. An empty result therefore shows both that
// nothing was sent and that no open server-side descriptor remains.
std::string PeerReadAll(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  return text;
}

// Gives each test a temporary directory of its own, so launch folders left by one test cannot
// affect another's NoLaunchFolders check.
class WrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestNetwork().empty()) GTEST_SKIP() << TestNetwork();
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "wrap-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed mkdtemp, when root_ is still empty and there is
    // nothing to remove.
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The state directory is named but not created here. The default limit is 1,048,576 bytes, and
  // the empty clock means the system clock; tests that need exact times replace it.
  Options Opts(const std::string& helper = TRANSFER_IO_PATH, std::int64_t max = 1 << 20) {
    return {.Helper = helper,
            .StateDir = root_ + "/transfer-io",
            .ExpiresAt = base::timeutil::SystemClock()() + seconds(60),
            .MaxBytes = max,
            .Now = {}};
  }
  // The mode is a directory name, so the fakes share the real helper's file name and differ by
  // path.
  static std::string Fake(const std::string& mode) {
    return std::string(FAKE_TRANSFER_IO_DIR) + "/" + mode + "/varnestra-transfer-io";
  }
  // A missing state directory counts as clean too, since a Wrap that fails early may not have
  // created it.
  bool NoLaunchFolders() const {
    std::string state = root_ + "/transfer-io";
    return !fs::exists(state) || fs::is_empty(state);
  }

  std::string root_;
};

TEST_F(WrapTest, AcceptsOnlyPrivateIPv4Peers) {
  struct Case {
    std::string listen, peer, connect;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"10.201.0.1", "10.201.0.2", "", true},
      {"10.201.0.1", "192.168.1.20", "", true},
      {"::", "::ffff:192.168.1.20", "::ffff:10.201.0.1", true},
      {"10.201.0.1", "203.0.113.5", "", false},
      {"::", "::ffff:203.0.113.5", "::ffff:10.201.0.1", false},
      {"::", "fd00:201::2", "fd00:201::2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto [server, peer] = Connect(c.listen, c.peer, c.connect);
    auto conn = Wrap(base::Context::Background(), server, Opts());
    EXPECT_EQ(conn.has_value(), c.accepted);
    if (conn) {
      EXPECT_NE((*conn)->RemoteAddr().find(c.peer.substr(c.peer.rfind(':') + 1)),
                std::string::npos);
      EXPECT_FALSE((*conn)->Close());
    } else {
      EXPECT_TRUE(base::Is(conn.error(), ErrConfinement));
    }
    // The test never closes server itself, because Wrap owns it from the call on. If any copy were
    // still open here, this read would block instead of returning.
    EXPECT_EQ(PeerReadAll(peer), "") << "the server's own socket is closed either way";
    ::close(peer);
  }
  EXPECT_TRUE(NoLaunchFolders());
}

TEST_F(WrapTest, RefusesLimitsAndExpiriesOutOfRange) {
  struct Case {
    std::int64_t max;
    seconds expires;
    bool accepted;
  };
  // Both edges of the byte range are tried: 33,554,432 is accepted and one more is refused, as is
  // 0. An expiry equal to the current time already counts as over.
  for (const auto& c : std::vector<Case>{{0, seconds(60), false},
                                         {33'554'433, seconds(60), false},
                                         {33'554'432, seconds(60), true},
                                         {1, seconds(0), false},
                                         {1, seconds(-1), false}}) {
    SCOPED_TRACE(c.max);
    auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
    base::Time now = base::timeutil::SystemClock()();
    Options options = Opts(TRANSFER_IO_PATH, c.max);
    options.ExpiresAt = now + c.expires;
    // With a fixed clock, an expiry of zero seconds is exactly now when Wrap compares them, not
    // slightly in the past.
    options.Now = base::timeutil::FixedClock(now);
    auto conn = Wrap(base::Context::Background(), server, options);
    EXPECT_EQ(conn.has_value(), c.accepted);
    if (!conn) {
      EXPECT_TRUE(base::Is(conn.error(), ErrConfinement));
    }
    ::close(peer);
  }
}

TEST_F(WrapTest, HelperDeadlineIsAtMost120SecondsAfterWrap) {
  base::Time now = base::timeutil::SystemClock()();
  struct Case {
    seconds expires;
    base::Time want;
  };
  // 600 seconds is cut to the 120-second maximum, while 30 seconds is below it and stays as given.
  for (const auto& c :
       std::vector<Case>{{seconds(600), now + seconds(120)}, {seconds(30), now + seconds(30)}}) {
    auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
    Options options = Opts(Fake("echo"), 4096);
    options.ExpiresAt = now + c.expires;
    options.Now = base::timeutil::FixedClock(now);
    auto conn = Wrap(base::Context::Background(), server, options);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    std::uint8_t buffer[256];
    auto got = (*conn)->Read(buffer);
    ASSERT_TRUE(got.has_value());
    // The fake's first output is expected to show what it was started with: the deadline in
    // nanoseconds, hence microseconds times 1000, then the byte limit. The exact comparison works
    // because the clock is fixed.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *got),
              std::to_string(c.want.UnixMicros() * 1000) + " 4096 3\n");
    EXPECT_FALSE((*conn)->Close());
    ::close(peer);
  }
}

TEST_F(WrapTest, CarriesBytesBothWaysWithinTheLimit) {
  constexpr std::int64_t kLimit = 200'000;
  auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
  auto conn = Wrap(base::Context::Background(), server, Opts(TRANSFER_IO_PATH, kLimit));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // The remote address of the Conn must be the peer's own local address, including the port the
  // kernel gave it.
  EXPECT_EQ((*conn)->RemoteAddr(), [&] {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&local), &size);
    return "10.201.0.2:" + std::to_string(ntohs(local.sin_port));
  }());

  std::string upward(kLimit, 'u');
  // The peer has to read while the writes below are running. A Write waits until its bytes have
  // reached the socket, and with nobody reading, full socket buffers could hold it up until the
  // deadline.
  std::thread peer_reader([&, peer = peer] {
    std::string got;
    char buffer[65536];
    // Counts bytes instead of waiting for the end of the stream, because the connection stays open
    // for the writes that follow.
    while (got.size() < upward.size()) {
      ssize_t n = ::read(peer, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, n);
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing 200,000 characters.
    EXPECT_TRUE(got == upward);
  });
  IoResult first = (*conn)->Write(
      base::encoding::ByteView(reinterpret_cast<const std::uint8_t*>(upward.data()), 150'000));
  EXPECT_EQ(first.n, 150'000u);
  EXPECT_FALSE(first.err);
  IoResult rest = (*conn)->Write(base::encoding::ByteView(
      reinterpret_cast<const std::uint8_t*>(upward.data()) + 150'000, 50'000));
  EXPECT_EQ(rest.n, 50'000u) << "exactly the remaining allowance";
  EXPECT_FALSE(rest.err);
  // Joined before the write that crosses the limit, since that write closes the Conn and the
  // reader should have its bytes by then.
  peer_reader.join();
  // 150,000 + 50,000 has used up the 200,000 bytes, so a single byte more must be refused whole.
  IoResult over = (*conn)->Write(std::string("!"));
  EXPECT_EQ(over.n, 0u);
  EXPECT_TRUE(base::Is(over.err, ErrByteLimit));
  ::close(peer);
}

TEST_F(WrapTest, PeerSendingTheLimitIsReadWholeAndOneMoreIsNot) {
  constexpr std::int64_t kLimit = 100'000;
  {
    auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
    auto conn = Wrap(base::Context::Background(), server, Opts(TRANSFER_IO_PATH, kLimit));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    std::string downward(kLimit, 'd');
    ASSERT_EQ(::write(peer, downward.data(), downward.size()), kLimit);
    ::shutdown(peer, SHUT_WR);
    // Reaching the limit exactly is no error: all 100,000 bytes arrive, then the peer's shutdown
    // ends the stream.
    EXPECT_TRUE(ReadAll(**conn) == downward);
    EXPECT_FALSE((*conn)->Close());
    ::close(peer);
  }
  {
    auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
    auto conn = Wrap(base::Context::Background(), server, Opts(TRANSFER_IO_PATH, kLimit));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ASSERT_EQ(::write(peer, std::string(kLimit - 10, 'a').data(), kLimit - 10), kLimit - 10);
    std::string got;
    std::uint8_t buffer[65536];
    // The first 99,990 bytes are drained before the peer sends more, so the next 11 form a chunk
    // of their own that crosses the limit at 100,001.
    while (got.size() < kLimit - 10) {
      auto n = (*conn)->Read(buffer);
      ASSERT_TRUE(n.has_value() && *n > 0);
      got.append(reinterpret_cast<char*>(buffer), *n);
    }
    ASSERT_EQ(::write(peer, std::string(11, 'b').data(), 11), 11);
    // Ten of the 11 bytes would still fit, but the chunk is dropped whole and no part of it is
    // delivered.
    EXPECT_EQ(ReadAll(**conn), "") << "the crossing chunk never arrives";
    EXPECT_FALSE((*conn)->Close());
    ::close(peer);
  }
  EXPECT_TRUE(NoLaunchFolders());
}

TEST_F(WrapTest, HelpersThatBreakTheStartFail) {
  struct Case {
    std::string mode;
    std::string text;  // part of the error's text
  };
  // An empty text is found in any message, so the wrong_marker row checks just the kind of error;
  // exit_early must also report the exit status.
  for (const auto& c :
       std::vector<Case>{{"wrong_marker", ""}, {"exit_early", "AppContainer child exit 2"}}) {
    SCOPED_TRACE(c.mode);
    auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
    auto conn = Wrap(base::Context::Background(), server, Opts(Fake(c.mode)));
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(base::Is(conn.error(), ErrConfinement));
    EXPECT_NE(conn.error().Message().find(c.text), std::string::npos) << conn.error().Message();
    // Tells a helper that was rejected for what it did from one whose marker wait simply ran out.
    EXPECT_FALSE(base::Is(conn.error(), base::kDeadlineExceeded)) << "failed at once";
    ::close(peer);
  }
  EXPECT_TRUE(NoLaunchFolders());
}

TEST_F(WrapTest, SilentHelperFailsAfterFiveSeconds) {
  auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
  auto conn = Wrap(base::Context::Background(), server, Opts(Fake("silent")));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::Is(conn.error(), ErrConfinement));
  // The error must match both sentinels, so a caller can recognise the timeout as well as the
  // general failure. The elapsed time itself is not measured.
  EXPECT_TRUE(base::Is(conn.error(), base::kDeadlineExceeded));
  ::close(peer);
}

TEST_F(WrapTest, BadStatusFramesCancelTheConnection) {
  for (const std::string mode : {"frames_down", "frames_repeat", "frames_over"}) {
    SCOPED_TRACE(mode);
    auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
    auto conn = Wrap(base::Context::Background(), server, Opts(Fake(mode)));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    IoResult put = (*conn)->Write(std::string(100, 'w'));
    EXPECT_TRUE(put.err);
    // Of the 100 bytes written, 99 count as acknowledged in the first two modes, while frames_over
    // gets no credit at all. A bad report must not raise n.
    EXPECT_EQ(put.n, mode == "frames_over" ? 0u : 99u) << "only what was acknowledged";
    // The failed write has closed the Conn, so a later one must fail too, however small it is.
    IoResult after = (*conn)->Write(std::string("x"));
    EXPECT_TRUE(after.err);
    (void)(*conn)->Close();
    ::close(peer);
  }
}

TEST_F(WrapTest, WriteDeadlineEndsTheWaitForAnAcknowledgement) {
  auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
  // This helper takes the bytes but never reports them, so the write waits for its
  // acknowledgement until the deadline moves into the past.
  auto conn = Wrap(base::Context::Background(), server, Opts(Fake("no_acks")));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  IoResult put;
  // put is written on this thread and read by the test only after join, so it needs no lock.
  std::thread writer([&, &conn = *conn] { put = conn->Write(std::string(10, 'x')); });
  // The writer is either still in the pipe or already waiting; a deadline in the past ends
  // either wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE((*conn)->SetWriteDeadline(DeadlineClock::now() - seconds(1)));
  writer.join();
  EXPECT_TRUE(base::Is(put.err, base::kDeadlineExceeded)) << put.err.Message();
  EXPECT_EQ(put.n, 0u);
  ::close(peer);
}

TEST_F(WrapTest, CloseStopsTheHelperAndRemovesItsCopy) {
  auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
  auto conn = Wrap(base::Context::Background(), server, Opts());
  ASSERT_TRUE(conn.has_value());
  // Shows that the check can fail: while the Conn is open, the helper's copy is in the state
  // directory. Without this, the check after Close would prove little.
  EXPECT_FALSE(NoLaunchFolders());
  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE((*conn)->Close()) << "a second Close gives the clean-up's result again";
  EXPECT_TRUE(NoLaunchFolders());
  EXPECT_EQ(PeerReadAll(peer), "");
  ::close(peer);
}

// The helper's copy is written while other threads of the server start programs. A child forked
// while the copy is still open for writing would keep it busy until its own exec, and the
// helper's start would fail with "Text file busy"; one thread starting programs without pause
// beside four launching helpers makes that window come up many times.
TEST_F(WrapTest, HelpersStartWhileOtherThreadsStartPrograms) {
  std::atomic<bool> stop{false};
  std::thread spawner([&] {
    while (!stop) {
      base::proc::SpawnOptions o;
      o.path = "/bin/true";
      o.stdout_mode = base::proc::Stream::kNull;
      o.stderr_mode = base::proc::Stream::kNull;
      if (auto child = base::proc::Spawn(o)) (void)child->Wait(base::Context::Background());
    }
  });
  constexpr int kLaunchers = 4;
  constexpr int kRounds = 30;
  std::vector<std::array<int, 2>> pairs;
  // The connections are made up front on the test's own thread, so the launchers spend their time
  // in Wrap and starts overlap more often.
  for (int i = 0; i < kLaunchers * kRounds; ++i)
    pairs.push_back(Connect("10.201.0.1", "10.201.0.2"));
  std::vector<std::string> errors(pairs.size());
  std::vector<std::thread> launchers;
  for (int l = 0; l < kLaunchers; ++l) {
    launchers.emplace_back([&, l] {
      for (int r = 0; r < kRounds; ++r) {
        // Gives each launch its own slot, from 0 to 3 * 30 + 29 = 119, so the threads write to
        // errors without a lock.
        const size_t i = static_cast<size_t>(l * kRounds + r);
        // The Conn is destroyed at the end of each round, which closes it, so a launcher has at
        // most one helper of its own running.
        auto conn = Wrap(base::Context::Background(), pairs[i][0], Opts());
        if (!conn) errors[i] = conn.error().Message();
      }
    });
  }
  for (auto& t : launchers) t.join();
  // Set only after the launchers are joined, so programs keep starting beside them until the last
  // launch is done.
  stop = true;
  spawner.join();
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(errors[i], "") << "launch " << i;
    ::close(pairs[i][1]);
  }
}

TEST_F(WrapTest, CallersContextEndsTheConnection) {
  auto [server, peer] = Connect("10.201.0.1", "10.201.0.2");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto conn = Wrap(ctx, server, Opts());
  ASSERT_TRUE(conn.has_value());
  cancel();
  std::uint8_t buffer[16];
  auto got = (*conn)->Read(buffer);
  // Cancelling may show as an error or as the end of the stream, depending on what the reader
  // meets first; both are accepted, but data is not.
  EXPECT_TRUE(!got.has_value() || *got == 0);
  // Ending through the context still has to leave a clean-up that succeeds, so Close reports no
  // error.
  EXPECT_FALSE((*conn)->Close());
  ::close(peer);
}

}  // namespace
}  // namespace platform::localtransfer::isolatedio
