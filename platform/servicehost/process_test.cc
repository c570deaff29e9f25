// The host as a whole, in a child process: under a notification socket the test binds, and from
// a console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fsutil/unique_fd.h"
#include "base/proc/child.h"
#include "platform/servicehost/notify.h"

namespace platform::servicehost {
namespace {

namespace fs = std::filesystem;
using base::fsutil::UniqueFd;
// Upper limit for one wait on a datagram, on the serving pipe or on the child's exit. It matters
// only when something has gone wrong.
constexpr int kPatienceMs = 30000;

// A datagram socket bound where the service manager would listen.
class ManagerSocket {
 public:
  // address as NOTIFY_SOCKET spells it: a path or "@name".
  explicit ManagerSocket(std::string address) : address_(std::move(address)) {
    // The socket is bound by the time the constructor returns, so a child started afterwards finds
    // its address. The kernel queues the datagrams until Next reads them, even if the child has
    // exited by then.
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') addr.sun_path[0] = '\0';
    // In an abstract address every byte within the length belongs to the name, so a counted
    // terminator would bind a different name. A path counts its closing NUL.
    const socklen_t len =
        offsetof(sockaddr_un, sun_path) + address_.size() + (address_[0] == '@' ? 0 : 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0)
        << std::strerror(errno);
  }
  const std::string& address() const { return address_; }

  // The next datagram, or nullopt when none comes within timeout_ms.
  std::optional<std::string> Next(int timeout_ms = kPatienceMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both come out as nullopt. A timeout of 0 only
    // asks whether a datagram is already queued.
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, n);
  }

 private:
  std::string address_;
  UniqueFd fd_;
};

// Gives each test its own directory tree, which the child takes as its program data directory, so
// that api.log can be read back from a known place. The tests start the child with Start, observe
// it through sockets, pipes or its log, and collect it with Finish.
class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "servicehost-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string is read only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    logs_ = dir_ / "Velmaris" / "Sample" / "data" / "logs";
    fs::create_directories(logs_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::proc::Child Start(const std::string& verb, std::vector<std::string> env,
                          std::vector<int> extra_fds = {}) {
    // Set for every child, whatever else the test passes, so that the log ends up below dir_.
    env.push_back("VARNESTRA_PROGRAM_DATA_DIR=" + dir_.string());
    base::proc::SpawnOptions opts;
    opts.path = TEST_SERVICE_PATH;
    opts.args = {verb};
    opts.env = std::move(env);
    opts.extra_fds = std::move(extra_fds);
    auto child = base::proc::Spawn(opts);
    EXPECT_TRUE(child) << child.error().Message();
    return std::move(*child);
  }
  static base::proc::ExitStatus Finish(base::proc::Child& child) {
    // The timeout keeps a child that hangs from blocking the whole test run.
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(kPatienceMs));
    auto status = child.Wait(ctx);
    cancel();
    EXPECT_TRUE(status) << status.error().Message();
    return status ? *status : base::proc::ExitStatus{};
  }
  // A log that does not exist reads as an empty string, so searches for expected lines fail
  // instead of crashing.
  std::string Log() const {
    std::ifstream in(logs_ / "api.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path logs_;
};

// These texts must match NotifyMessage byte for byte. The hint of 30000 ms is sent in
// microseconds, 30000 * 1000 = 30000000.
constexpr std::string_view kStartPendingNotice =
    "STATUS=start pending\nEXTEND_TIMEOUT_USEC=30000000";
constexpr std::string_view kRunningNotice = "READY=1\nSTATUS=running";
constexpr std::string_view kStopPendingNotice =
    "STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=30000000";

TEST_F(HostProcessTest, ServiceReportsItsStatesAndStopsOnSigterm) {
  const std::string kAddresses[] = {
      (dir_ / "notify.sock").string(),
      "@varnestra-servicehost-test-" + std::to_string(::getpid()),
  };
  for (const auto& address : kAddresses) {
    SCOPED_TRACE(address);
    // Must come before Start: the child sends its first state early, and without a bound socket
    // that datagram would be lost.
    ManagerSocket manager(address);
    auto child = Start("serve", {"NOTIFY_SOCKET=" + address});
    // The order is checked as well as the text, since each call takes the oldest queued datagram.
    EXPECT_EQ(manager.Next(), kStartPendingNotice);
    EXPECT_EQ(manager.Next(), kRunningNotice);
    // Kill returns an error object, so a false value means that the signal was sent.
    ASSERT_FALSE(child.Kill(SIGTERM));
    EXPECT_EQ(manager.Next(), kStopPendingNotice);
    base::proc::ExitStatus status = Finish(child);
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.exit_code, 0);
    // The child has exited, so anything it sent is already queued and no waiting is needed to show
    // that stop pending was the last message.
    EXPECT_EQ(manager.Next(0), std::nullopt);
    // The process log went to the service log, nothing to the inherited stderr.
    EXPECT_NE(Log().find("test application: serve\n"), std::string::npos) << Log();
    EXPECT_NE(Log().find("notify socket inherited: no\n"), std::string::npos) << Log();
    EXPECT_EQ(child.TakeStderr(), "");
  }
}

// Covers a path in a missing directory, a socket file without a listener, and an abstract name
// that nobody bound. None of them may keep the service from running or change its exit code.
TEST_F(HostProcessTest, UnreachableManagerIsLoggedOnceAndACleanStopExitsZero) {
  const std::string stale = (dir_ / "stale.sock").string();
  { ManagerSocket gone(stale); }  // bound and closed: the file stays, nobody listens
  struct Case {
    std::string address;
    std::string failure;
  };
  const Case kCases[] = {
      {(dir_ / "missing" / "notify.sock").string(), "No such file or directory"},
      {stale, "Connection refused"},
      {"@varnestra-servicehost-absent-" + std::to_string(::getpid()), "Connection refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    // The cases share one directory, and an older log would upset the search for a single failure
    // line.
    fs::remove(logs_ / "api.log");
    int serving[2];
    ASSERT_EQ(::pipe2(serving, O_CLOEXEC), 0);
    UniqueFd read_end(serving[0]), write_end(serving[1]);
    // No manager can tell the test when the service is up, so the child gets the write end of a
    // pipe and the test waits on the read end.
    auto child = Start("serve", {"NOTIFY_SOCKET=" + c.address}, {write_end.get()});
    // Once the parent's copy is closed, a child that dies early shows up as a hangup on the read
    // end. With the copy open, poll would wait out the full 30 seconds.
    write_end.Reset();
    pollfd p{read_end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kPatienceMs), 1);
    ASSERT_FALSE(child.Kill(SIGTERM));
    base::proc::ExitStatus status = Finish(child);
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.exit_code, 0);
    // Start pending, running and stop pending all failed alike: one line says so.
    const std::string log = Log();
    const std::string line =
        " notify service manager: " + c.failure + " (later failures like it are not logged)\n";
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // The search starts right behind the line found above, so a second report of the failure
    // anywhere later in the log fails the test.
    EXPECT_EQ(log.find("notify service manager", first + line.size()), std::string::npos) << log;
    EXPECT_EQ(log.find("stopped with an error"), std::string::npos) << log;
  }
}

// The first verb fails before the application is ready, so only start pending is sent; the second
// fails after it, so running is sent too. Stop pending is absent in both, because it is reported
// only for a requested stop.
TEST_F(HostProcessTest, ServiceFailureLogsOnlyTheStageAndExitsOne) {
  struct Case {
    std::string verb;
    std::vector<std::string_view> datagrams;
    std::string summary;
  };
  const Case kCases[] = {
      {"fail-start", {kStartPendingNotice}, "connect to database"},
      {"fail-after-ready", {kStartPendingNotice, kRunningNotice}, "application runtime failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.verb);
    fs::remove(logs_ / "api.log");
    ManagerSocket manager((dir_ / "notify.sock").string());
    auto child = Start(c.verb, {"NOTIFY_SOCKET=" + manager.address()});
    base::proc::ExitStatus status = Finish(child);
    // Closing a unix socket leaves its file behind, and the next case could not bind the same
    // path. The open descriptor still delivers the queued datagrams after the file is gone.
    fs::remove(dir_ / "notify.sock");
    EXPECT_EQ(status.exit_code, 1);
    for (std::string_view want : c.datagrams) EXPECT_EQ(manager.Next(), want);
    EXPECT_EQ(manager.Next(0), std::nullopt);
    const std::string log = Log();
    EXPECT_NE(log.find(" varnestra service stopped with an error: " + c.summary + "\n"),
              std::string::npos)
        << log;
    // The service log names only the stage that failed. Details such as "connection refused" or
    // "stopped unexpectedly" do appear on the console, as ConsoleExitCodes checks, but must not be
    // written here.
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("unexpectedly"), std::string::npos) << log;
  }
}

// Without its log directory the child gives up before the first report, so the manager receives
// nothing at all. The reason goes to stderr, as there is no log to hold it.
TEST_F(HostProcessTest, ServiceWithoutItsLogNeverReports) {
  fs::remove_all(logs_);
  ManagerSocket manager((dir_ / "notify.sock").string());
  auto child = Start("serve", {"NOTIFY_SOCKET=" + manager.address()});
  base::proc::ExitStatus status = Finish(child);
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(manager.Next(0), std::nullopt);
  EXPECT_NE(child.TakeStderr().find("open service log: "), std::string::npos);
}

// Without NOTIFY_SOCKET the same program writes its log to stderr, with full error details, and
// creates no api.log. SIGINT and SIGTERM both count as a clean stop.
TEST_F(HostProcessTest, ConsoleExitCodes) {
  struct Case {
    std::string verb;
    int signal;  // sent once the application serves; 0 for none
    int exit_code;
    std::string stderr_part;
  };
  const Case kCases[] = {
      {"serve", SIGINT, 0, "test application: serve"},
      {"serve", SIGTERM, 0, "test application: serve"},
      {"fail-start", 0, 1, " connect to database: dial tcp 127.0.0.1:15432: connection refused\n"},
      {"fail-after-ready", 0, 1, " HTTP server stopped unexpectedly\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.verb + " " + std::to_string(c.signal));
    int serving[2];
    ASSERT_EQ(::pipe2(serving, O_CLOEXEC), 0);
    UniqueFd read_end(serving[0]), write_end(serving[1]);
    auto child = Start(c.verb, {}, {write_end.get()});
    write_end.Reset();
    // A signal sent before the application serves would test the startup path instead, so the test
    // waits for the pipe first. The failing verbs end by themselves and get no signal.
    if (c.signal != 0) {
      pollfd p{read_end.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, kPatienceMs), 1);
      char buf[16];
      // The child announces itself with eight bytes. If it had died, poll would also return 1, but
      // the read would give 0 and stop the test here.
      ASSERT_EQ(::read(read_end.get(), buf, sizeof buf), 8);
      ASSERT_FALSE(child.Kill(c.signal));
    }
    base::proc::ExitStatus status = Finish(child);
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.exit_code, c.exit_code);
    const std::string err = child.TakeStderr();
    EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(logs_ / "api.log"));
  }
}

// Connect does not contact the address, so "/run/systemd/notify" is accepted on a machine without
// systemd. A lone "@" is refused because no name follows it, and the 201-byte path because it does
// not fit into sun_path.
TEST(NotifierTest, Addresses) {
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  };
  const Case kCases[] = {
      {"/run/systemd/notify", ""},
      {"@abstract-name", ""},
      {"", "unsupported notification socket address"},
      {"@", "unsupported notification socket address"},
      {"relative/notify", "unsupported notification socket address"},
      {"vsock:2:1234", "unsupported notification socket address"},
      {"/" + std::string(200, 'a'), "notification socket address too long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto notifier = Notifier::Connect(c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(notifier) << notifier.error().Message();
    } else {
      ASSERT_FALSE(notifier);
      EXPECT_EQ(notifier.error().Message(), c.error);
    }
  }
}

TEST(NotifierTest, SendingWithoutAListenerFails) {
  auto notifier = Notifier::Connect("/nonexistent-servicehost-test/notify");
  // Connect has to succeed although the directory is missing; the failure belongs to Send.
  ASSERT_TRUE(notifier);
  base::Error err = notifier->Send("READY=1");
  EXPECT_TRUE(err.Message().starts_with("notify service manager: ")) << err.Message();
}

}  // namespace
}  // namespace platform::servicehost
