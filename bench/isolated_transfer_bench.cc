// isolated_transfer_bench: the cost of confining a transfer socket. 16 MiB go from one wrapped
// connection to another over a veth pair in a network namespace of the bench's own, beside the
// same bytes over the bare TCP sockets in the same run (aim: at least 0.25 of the bare
// throughput, far inside the 120-second bound); and the launch-to-marker latency of Wrap over
// 100 launches beside a bare posix_spawn of the same static helper (aim: p95 at most 5 times).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/confined.h"
#include "base/timeutil/clock.h"
#include "platform/localtransfer/isolatedio/isolatedio.h"
#include "platform/localtransfer/isolatedio/launch.h"
#include "platform/localtransfer/isolatedio/state.h"

extern char** environ;

namespace {

namespace io = platform::localtransfer::isolatedio;
using Clock = std::chrono::steady_clock;

// 16,777,216 bytes, half of the MaxBytes that Opts grants, so a transfer stays under that limit. A
// larger payload would need a larger MaxBytes.
constexpr size_t kPayload = 16 << 20;
constexpr int kLaunches = 100;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The port is stored in network byte order, and port 0 leaves the choice to the kernel. The rest
// of the structure is zeroed first.
sockaddr_in Ipv4(const char* ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// [0] accepted on 10.201.0.1, [1] connected from 10.201.0.2.
std::array<int, 2> VethPair() {
  // Bound to port 0, then asked for its name: getsockname writes the chosen port into `at`, which
  // connect needs. One thread can connect before it accepts because the kernel completes the
  // handshake for a listening socket. SOCK_CLOEXEC keeps the sockets out of the programs this
  // bench starts, which would otherwise hold them open.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = Ipv4("10.201.0.1", 0);
  socklen_t size = sizeof at;
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), size);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding before connecting settles the source address; otherwise the kernel would choose it.
  sockaddr_in from = Ipv4("10.201.0.2", 0);
  ::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from);
  if (::connect(client, reinterpret_cast<sockaddr*>(&at), size) != 0) std::abort();
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {server, client};
}

// Called anew for each Wrap, so the 120 seconds count from that launch and not from the start of
// the program.
io::Options Opts(const std::string& state) {
  return {.Helper = TRANSFER_IO_PATH,
          .StateDir = state,
          .ExpiresAt = base::timeutil::SystemClock()() + std::chrono::seconds(120),
          .MaxBytes = 33'554'432,
          .Now = {}};
}

// Times the payload over two plain sockets. The writer needs a thread of its own: 16 MiB are more
// than socket buffers usually hold, so one thread writing everything before reading would block
// for good.
double BareSeconds(const std::string& payload) {
  auto [server, client] = VethPair();
  auto start = Clock::now();
  std::thread writer([&, fd = server] {
    for (size_t done = 0; done < payload.size();) {
      // At most 64 KiB a call, so 256 calls if each is taken whole. A short write moves done on by
      // what was accepted, and the next call resumes there.
      ssize_t put =
          ::write(fd, payload.data() + done, std::min<size_t>(65536, payload.size() - done));
      if (put <= 0) std::abort();
      done += static_cast<size_t>(put);
    }
  });
  std::vector<char> buffer(65536);
  for (size_t got = 0; got < payload.size();) {
    ssize_t n = ::read(client, buffer.data(), buffer.size());
    // Zero means the peer closed before the whole payload came through, so it counts as a failure
    // just like -1.
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  writer.join();
  // The clock stops after the join, with both the last write and the last read done.
  double seconds = Seconds(Clock::now() - start);
  ::close(server);
  ::close(client);
  return seconds;
}

// The same exchange as BareSeconds, with the same 64 KiB pieces, through two wrapped connections.
// Both are set up before the clock starts, so launch costs stay out of the throughput and are
// measured separately in main.
double WrappedSeconds(const std::string& payload, const std::string& state) {
  auto [server, client] = VethPair();
  auto sender = io::Wrap(base::Context::Background(), server, Opts(state));
  auto receiver = io::Wrap(base::Context::Background(), client, Opts(state));
  if (!sender || !receiver) {
    std::fprintf(stderr, "wrap failed: %s\n",
                 (!sender ? sender.error() : receiver.error()).Message().c_str());
    std::exit(1);
  }
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t done = 0; done < payload.size();) {
      size_t n = std::min<size_t>(65536, payload.size() - done);
      io::IoResult put = (*sender)->Write(base::encoding::ByteView(
          reinterpret_cast<const std::uint8_t*>(payload.data()) + done, n));
      // A write without an error is taken to have accepted the whole piece, hence done grows by n.
      if (put.err) std::abort();
      done += n;
    }
  });
  std::vector<std::uint8_t> buffer(65536);
  for (size_t got = 0; got < payload.size();) {
    auto n = (*receiver)->Read(buffer);
    if (!n || *n == 0) std::abort();
    got += *n;
  }
  writer.join();
  double seconds = Seconds(Clock::now() - start);
  (void)(*sender)->Close();
  (void)(*receiver)->Close();
  return seconds;
}

// Takes a copy, so sorting leaves the caller's samples in order. Of 100 samples it returns index
// 95, the 96th smallest. The list must not be empty.
double P95(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(samples.size() * 95 / 100)];
}

}  // namespace

int main() {
  // unshare moves just the calling thread, so it has to come before the writer threads, which
  // inherit the new namespace, as do the ip commands. A namespace of its own keeps the addresses
  // and device names from clashing with the host's. Lacking the privilege for this is reported as
  // a skip, with exit code 0.
  if (::unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip link add vt0 type veth peer name vt1 && "
                  "ip addr add 10.201.0.1/24 dev vt0 && ip addr add 10.201.0.2/24 dev vt1 && "
                  "ip link set vt0 up && ip link set vt1 up") != 0) {
    std::printf("isolated_transfer: skipped, no network namespace with a veth pair here (%s)\n",
                std::strerror(errno));
    return 0;
  }
  std::string root = (std::filesystem::temp_directory_path() / "isolated-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so root holds the real path afterwards.
  if (::mkdtemp(root.data()) == nullptr) return 1;
  std::string state = root + "/transfer-io";
  std::string payload(kPayload, '\0');
  // 131 is odd, so each run of 256 bytes takes every byte value once; i >> 13 shifts that cycle by
  // one every 8 KiB. Byte 0 is 0 and byte 8192 is 1.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 13));

  double bare = BareSeconds(payload), wrapped = WrappedSeconds(payload, state);
  // With the first pair this makes three runs of each kind, taken in turn. Keeping the fastest
  // leaves out delays caused by other load.
  for (int i = 0; i < 2; ++i) {
    bare = std::min(bare, BareSeconds(payload));
    wrapped = std::min(wrapped, WrappedSeconds(payload, state));
  }
  double mib = static_cast<double>(kPayload) / (1 << 20);
  std::printf("16 MiB through two wrapped connections: %.3f s (%.0f MiB/s)\n", wrapped,
              mib / wrapped);
  std::printf("16 MiB over the bare sockets:           %.3f s (%.0f MiB/s)\n", bare, mib / bare);
  // The payload is the same, so throughputs compare as the inverse of the times: 0.010 s bare and
  // 0.030 s wrapped give 0.33.
  std::printf("wrapped/bare throughput: %.2f (aim >= 0.25); 120 s bound: %.1f%% used\n",
              bare / wrapped, 100.0 * wrapped / 120.0);

  std::vector<double> wrap_ms, spawn_ms;
  // The connection is made before the clock starts, so a sample holds Wrap and nothing else.
  for (int i = 0; i < kLaunches; ++i) {
    auto [server, client] = VethPair();
    auto start = Clock::now();
    auto conn = io::Wrap(base::Context::Background(), server, Opts(state));
    wrap_ms.push_back(Seconds(Clock::now() - start) * 1000);
    if (!conn) {
      std::fprintf(stderr, "wrap failed: %s\n", conn.error().Message().c_str());
      return 1;
    }
    (void)(*conn)->Close();
    ::close(client);
  }
  for (int i = 0; i < kLaunches; ++i) {
    char* argv[] = {const_cast<char*>(TRANSFER_IO_PATH), nullptr};
    auto start = Clock::now();
    pid_t pid;
    if (::posix_spawn(&pid, TRANSFER_IO_PATH, nullptr, nullptr, argv, environ) != 0) return 1;
    // Waiting is part of the sample: the baseline is the helper's whole life, from spawn to exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    spawn_ms.push_back(Seconds(Clock::now() - start) * 1000);
  }
  // Where Wrap's time goes: the private copy of the helper, and the confined start of that copy
  // up to its exit (it is given no arguments, so it exits at once with 2).
  std::vector<double> copy_ms, confined_ms;
  for (int i = 0; i < kLaunches; ++i) {
    auto start = Clock::now();
    auto copy = io::helperCopy(TRANSFER_IO_PATH, state);
    copy_ms.push_back(Seconds(Clock::now() - start) * 1000);
    if (!copy) {
      std::fprintf(stderr, "copy failed: %s\n", copy.error().Message().c_str());
      return 1;
    }
    // Restarted after the copy has been checked, so the two stages are measured apart.
    start = Clock::now();
    auto child = base::proc::SpawnConfined(
        {.path = copy->path,
         .args = {},
         .env = io::cleanEnvironment(),
         .exec_dir = std::filesystem::path(copy->path).parent_path().string()});
    if (!child) {
      std::fprintf(stderr, "confined spawn failed: %s\n", child.error().Message().c_str());
      return 1;
    }
    (void)base::proc::WaitPidfd(child->pidfd);
    // Taken after the wait, so it covers start to exit. The copy is removed only then, once the
    // child running from it has ended.
    confined_ms.push_back(Seconds(Clock::now() - start) * 1000);
    ::close(child->pidfd);
    (void)copy->cleanup();
  }
  std::printf("of which: helper copy p95 %.2f ms, confined spawn to exit p95 %.2f ms\n",
              P95(copy_ms), P95(confined_ms));
  double wrap_p95 = P95(wrap_ms), spawn_p95 = P95(spawn_ms);
  std::printf("launch to marker, Wrap, p95 of %d:        %.2f ms\n", kLaunches, wrap_p95);
  std::printf("bare posix_spawn of the helper, p95 of %d: %.2f ms\n", kLaunches, spawn_p95);
  std::printf("Wrap/posix_spawn latency: %.1fx (aim <= 5x)\n", wrap_p95 / spawn_p95);

  // The server that launches the helper is a large process; a launch must not cost in
  // proportion to the launcher's memory.
  std::vector<char> ballast(std::size_t{512} << 20);
  // Writes one byte in each 4 KiB, 131,072 in all, so the memory is resident and not merely
  // reserved.
  for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = static_cast<char>(i);
  std::vector<double> heavy_ms;
  for (int i = 0; i < kLaunches; ++i) {
    auto [server, client] = VethPair();
    auto start = Clock::now();
    auto conn = io::Wrap(base::Context::Background(), server, Opts(state));
    heavy_ms.push_back(Seconds(Clock::now() - start) * 1000);
    if (!conn) return 1;
    (void)(*conn)->Close();
    ::close(client);
  }
  // Divided by the same bare spawn figure as above, so the two ratios show directly what the extra
  // 512 MiB cost.
  std::printf("launch to marker, Wrap from a launcher holding 512 MiB, p95: %.2f ms (%.1fx)\n",
              P95(heavy_ms), P95(heavy_ms) / spawn_p95);
  std::filesystem::remove_all(root);
  return 0;
}
