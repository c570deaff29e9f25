/*
 * Runs the real spawn, readiness and stop code against a fake cloudflared, a shell script written
 * into a temporary folder for each test. The script records its arguments and environment, then
 * runs a body that plays one behaviour, such as writing a wrong PID or ignoring the interrupt.
 * Tests judge the outcome by the recorded files, the returned error and the exit detail. They use
 * real processes and real time, so some of them wait for short sleeps or stop limits.
 */
#include "platform/companyconnection/cloudflared.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/product/identity_testing.h"

namespace platform::companyconnection {
namespace {

constexpr char kToken[] = "secret-token-123";

class CloudflaredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::ConfigureTestIdentity();
    char tmpl[] = "/tmp/fake-cloudflared-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fake cloudflared: records argv and environment, then runs body (sh) with $pidfile set.
  std::string Fake(const std::string& body) {
    const std::string path = dir_ + "/cloudflared";
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > " << dir_ << "/argv\n"
        << "/usr/bin/tr '\\000' '\\n' < /proc/$$/environ > " << dir_ << "/env\n"
        << "pidfile=$6\n"
        << body << "\n";
    // Closed before the script is run, since Linux refuses to execute a file that is still open
    // for writing.
    out.close();
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The prepared object is dropped on return; the tunnel has taken over the working folder by then
  // and lives on without it.
  base::Result<std::shared_ptr<runningTunnel>> Start(const std::string& body,
                                                     cloudflaredTimings timings = {}) {
    auto prepared = prepareCloudflared(Fake(body), timings);
    if (!prepared) return base::Fail(prepared.error());
    return (*prepared)->Start(base::Context::Background(), kToken);
  }
  std::string dir_;
};

TEST_F(CloudflaredTest, ExactCommandAndEnvironmentAndReadiness) {
  // exec lets sleep keep the shell's PID, so the number written matches the spawned child and the
  // interrupt reaches sleep directly.
  auto tunnel = Start("echo \"$$\" > \"$pidfile\"; exec /bin/sleep 600");
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  const std::string argv = Read("argv");
  const std::string folder = argv.substr(0, 0);
  EXPECT_TRUE(argv.starts_with("tunnel\n--no-autoupdate\n--loglevel\nerror\n--pidfile\n/"));
  EXPECT_TRUE(argv.ends_with("/cloudflared.pid\nrun\n")) << argv;
  EXPECT_NE(argv.find("/sample-cloudflared-"), std::string::npos) << argv;
  // An exact match, so one inherited variable would fail the test.
  EXPECT_EQ(Read("env"), std::string("TUNNEL_TOKEN=") + kToken + "\n");
  EXPECT_TRUE((*tunnel)->ExitDetail().starts_with("running; cloudflared said: \"\""));
  // A base::Error tests true when it holds an error, so false here means a clean stop.
  ASSERT_FALSE(stopTunnel(**tunnel));
  EXPECT_TRUE((*tunnel)->Done().Done());
  // The working folder went before Done fired.
  const std::string pid_file =
      argv.substr(argv.find("/tmp"), argv.find("\nrun") - argv.find("/tmp"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(pid_file).parent_path()));
}

TEST_F(CloudflaredTest, ReadinessFailures) {
  struct Case {
    std::string name, body, want_prefix;
    // Left empty when the body should become ready; the loop then expects a tunnel and stops it.
    base::Error want;
  };
  const Case kCases[] = {
      {"pid with blanks is ready",
       "printf '  %s \\n' \"$$\" > \"$pidfile\"; exec /bin/sleep 600",
       "",
       {}},
      // Made before its number is written, as cloudflared does: waited for, not a mismatch.
      {"pid written after the file is made",
       ": > \"$pidfile\"; /bin/sleep 0.3; printf '%s\\n' \"$$\" > \"$pidfile\"; exec /bin/sleep 600",
       "",
       {}},
      {"wrong pid", "echo 123 > \"$pidfile\"; exec /bin/sleep 600",
       "cloudflared pidfile mismatch (exited: signal: Interrupt; cloudflared said: \"\")",
       errPIDFileMismatch},
      {"not a number", "echo abc > \"$pidfile\"; exec /bin/sleep 600",
       "cloudflared pidfile mismatch (", errPIDFileMismatch},
      {"early exit without pid file", "echo bye >&2; exit 3",
       "cloudflared exited before readiness (exited: exit status 3; cloudflared said: \"bye\")",
       errExitedBeforeReadiness},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tunnel = Start(c.body);
    if (!c.want) {
      ASSERT_TRUE(tunnel) << tunnel.error().Message();
      EXPECT_FALSE(stopTunnel(**tunnel));
      continue;
    }
    ASSERT_FALSE(tunnel);
    // Start adds the exit detail to the message, yet the sentinel must still be recognised.
    EXPECT_TRUE(base::Is(tunnel.error(), c.want)) << tunnel.error().Message();
    EXPECT_TRUE(tunnel.error().Message().starts_with(c.want_prefix)) << tunnel.error().Message();
  }
}

TEST_F(CloudflaredTest, TailKeepsTheLast1024BytesWithoutTheToken) {
  // 3,000 bytes in lines of 100, the token in the last line.
  auto tunnel = Start(
      "i=0; while [ $i -lt 29 ]; do printf '%099d\\n' $i >&2; i=$((i+1)); done; "
      "printf 'token %s end\\n' \"$TUNNEL_TOKEN\" >&2; exit 0");
  ASSERT_FALSE(tunnel);
  const std::string msg = tunnel.error().Message();
  EXPECT_EQ(msg.find(kToken), std::string::npos) << msg;
  EXPECT_NE(msg.find("token [redacted] end"), std::string::npos) << msg;
  // The script exits with 0 without writing a PID file, so a successful exit still fails
  // readiness.
  EXPECT_NE(msg.find("exited: <nil>; cloudflared said: \""), std::string::npos) << msg;
  EXPECT_NE(msg.find(" | "), std::string::npos);
  EXPECT_EQ(msg.find("00000000000000000000000000000000000000000000000000000000000000000000000000000"
                     "0000000000000000000018"),
            std::string::npos)
      << "an early line should be gone";
}

TEST_F(CloudflaredTest, StartTwiceAndDiscard) {
  auto prepared = prepareCloudflared(Fake("echo \"$$\" > \"$pidfile\"; exec /bin/sleep 600"));
  ASSERT_TRUE(prepared);
  auto first = (*prepared)->Start(base::Context::Background(), kToken);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = (*prepared)->Start(base::Context::Background(), kToken);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), errCloudflaredPreflightUnavailable));
  (*prepared)->Discard();
  // Discard after a start must leave the running process and its folder alone.
  EXPECT_FALSE((*first)->Done().Done());
  EXPECT_FALSE(stopTunnel(**first));
}

TEST_F(CloudflaredTest, IgnoredInterruptEndsInAKillAndStopsJoinOneSequence) {
  cloudflaredTimings timings;
  timings.child_stop_limit = std::chrono::milliseconds(200);
  // An ignored signal stays ignored across exec, so sleep disregards SIGINT and only the kill
  // after 200 ms ends it.
  auto tunnel = Start("trap '' INT; echo \"$$\" > \"$pidfile\"; exec /bin/sleep 600", timings);
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A context that has already ended is refused before the sequence starts, so the two stops below
  // are the ones that trigger it.
  EXPECT_TRUE(base::Is((*tunnel)->Stop(done), base::kCanceled));
  base::Error a, b;
  // Two stops at the same time: both must return success from the one sequence.
  std::thread other([&] { a = stopTunnel(**tunnel); });
  b = stopTunnel(**tunnel);
  other.join();
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_NE((*tunnel)->ExitDetail().find("exited: signal: Killed"), std::string::npos)
      << (*tunnel)->ExitDetail();
}

TEST(Cloudflared, PathRules) {
  product::ConfigureTestIdentity();
  // Refused before a folder is made, and the binary does not have to exist.
  EXPECT_TRUE(
      base::Is(prepareCloudflared("bin/cloudflared").error(), errCloudflaredPathNotAbsolute));
}

}  // namespace
}  // namespace platform::companyconnection
