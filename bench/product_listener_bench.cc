// product_listener_bench: how long a connection to the product listener takes from the peer's
// connect until its confined helper is ready (the accept, the per-connection checks against the
// saved row and the paired pins in PostgreSQL, run beside the helper copy and its confined
// start), over 100 connections, beside the same helper's launches without the listener in the
// same run:
//   - a bare Wrap of a freshly accepted socket (connect, accept, Wrap), aim: p95 at most 1.5x;
//   - a bare posix_spawn of the helper up to its exit.
// The LAN side lives in a network namespace made by one thread of the program (the database is
// reached over the host's loopback by the others). Needs root and VARNESTRA_TEST_DATABASE_URL
// (a migrated database): bench/product_listener.sh starts one. Without them it says skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timeutil/clock.h"
#include "platform/localtransfer/isolatedio/isolatedio.h"
#include "tests/executionbilling/exchange_testing.h"
#include "tests/executionbilling/namespace_thread.h"

extern char** environ;

namespace executionbilling {
namespace {

namespace io = platform::localtransfer::isolatedio;
using Steady = std::chrono::steady_clock;

constexpr int kConnections = 100;
constexpr int kWarmUp = 5;

// One thread inside a network namespace with a veth pair; steps queued to it run there.
// The namespace's thread, made on first use.
struct BenchNamespace {
  static testing::NamespaceThread& Get() {
    static auto* t = new testing::NamespaceThread(
        "ip link set lo up && ip link add vt0 type veth peer name vt1 && "
        "ip addr add 10.206.0.1/24 dev vt0 && ip addr add 10.206.0.2/24 dev vt1 && "
        "ip link set vt0 up && ip link set vt1 up && ip route add 224.0.0.0/4 dev vt1");
    return *t;
  }
};

sockaddr_in BenchAddress(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &to.sin_addr);
  return to;
}

// A connection from inside the namespace and the moment just before its connect.
std::pair<int, Steady::time_point> BenchDial(const std::string& endpoint) {
  return BenchNamespace::Get().Run([&] {
    const sockaddr_in to = BenchAddress(endpoint);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const Steady::time_point start = Steady::now();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return std::pair{-1, start};
    }
    return std::pair{fd, start};
  });
}

double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> samples, int pct) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * static_cast<size_t>(pct) / 100)];
}

class ListenerLatency : public testing::ExchangeFixture {
 protected:
  void SetUp() override {
    if (!BenchNamespace::Get().refused().empty()) GTEST_SKIP() << BenchNamespace::Get().refused();
    ExchangeFixture::SetUp();
  }
  exchange::DeviceSettings Settings() override {
    exchange::DeviceSettings d = ExchangeFixture::Settings();
    d.transfer_io_path = TRANSFER_IO_PATH;
    d.transfer_io_state_dir = root_ + "/product-exchange/transfer-io";
    return d;
  }
  io::Options HelperOptions() {
    const base::Clock clock = base::timeutil::SystemClock();
    return {.Helper = TRANSFER_IO_PATH,
            .StateDir = root_ + "/product-exchange/transfer-io",
            .ExpiresAt = clock() + io::kMaxLifetime,
            .MaxBytes = exchange::kListenerMaxBytes,
            .Now = clock};
  }
};

TEST_F(ListenerLatency, AcceptToHelperReady) {
  listener_->SetNetwork(testing::NamespaceNetwork(BenchNamespace::Get()));
  auto [app, cancel] = base::WithCancel(base::Context::Background());
  handler_->RestoreProductListener(app, attachments_);
  Register();
  PairPhone();
  auto on = Do("POST", "/api/v1/product-exchange/listener", admin_, R"({"enabled":true})");
  ASSERT_EQ(Text(Data(on), "status"), "LISTENING") << on.body();
  const std::string endpoint = Text(Data(on), "endpoint");

  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  Steady::time_point ready_at;
  listener_->SetWrappedObserver([&] {
    std::lock_guard lock(mu);
    ready_at = Steady::now();
    ++ready;
    cv.notify_all();
  });
  std::vector<double> listener_ms;
  for (int i = 0; i < kWarmUp + kConnections; ++i) {
    auto [fd, start] = BenchDial(endpoint);
    ASSERT_GE(fd, 0);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready == i + 1; }))
        << "connection " << i << " never reached its helper";
    if (i >= kWarmUp) listener_ms.push_back(Millis(ready_at - start));
    lock.unlock();
    ::close(fd);
  }
  listener_->SetWrappedObserver({});

  // The same helper without the listener: connect, accept, Wrap, in the same namespace.
  const int bare_listener = BenchNamespace::Get().Run([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = BenchAddress("10.206.0.2:0");
    ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ::listen(fd, 16);
    return fd;
  });
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(bare_listener, reinterpret_cast<sockaddr*>(&bound), &size);
  const std::string bare_endpoint = "10.206.0.2:" + std::to_string(ntohs(bound.sin_port));
  std::vector<double> wrap_ms;
  for (int i = 0; i < kWarmUp + kConnections; ++i) {
    auto [fd, start] = BenchDial(bare_endpoint);
    ASSERT_GE(fd, 0);
    const int conn = ::accept4(bare_listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    auto wrapped = io::Wrap(base::Context::Background(), conn, HelperOptions());
    const Steady::time_point end = Steady::now();
    ASSERT_TRUE(wrapped) << wrapped.error().Message();
    if (i >= kWarmUp) wrap_ms.push_back(Millis(end - start));
    (void)(*wrapped)->Close();
    ::close(fd);
  }
  ::close(bare_listener);

  std::vector<double> spawn_ms;
  for (int i = 0; i < kWarmUp + kConnections; ++i) {
    char* argv[] = {const_cast<char*>(TRANSFER_IO_PATH), nullptr};
    const Steady::time_point start = Steady::now();
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, TRANSFER_IO_PATH, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (i >= kWarmUp) spawn_ms.push_back(Millis(Steady::now() - start));
  }
  // Where the listener's share goes: the paired pins (the binding, our own key at the
  // authority, each peer validated) and, inside them, the binding alone.
  std::vector<double> pins_ms, binding_ms;
  for (int i = 0; i < kWarmUp + kConnections; ++i) {
    Steady::time_point start = Steady::now();
    ASSERT_TRUE(store_->devices().confirmedTuvoPins(db_.ctx(), admin_, installation_));
    if (i >= kWarmUp) pins_ms.push_back(Millis(Steady::now() - start));
    start = Steady::now();
    ASSERT_TRUE(store_->devices().deviceBinding(db_.ctx(), admin_));
    if (i >= kWarmUp) binding_ms.push_back(Millis(Steady::now() - start));
  }
  cancel();
  std::printf("of which: paired pins p50 %.2f ms (the binding alone p50 %.2f ms)\n",
              Percentile(pins_ms, 50), Percentile(binding_ms, 50));

  const double l50 = Percentile(listener_ms, 50), l95 = Percentile(listener_ms, 95);
  const double w50 = Percentile(wrap_ms, 50), w95 = Percentile(wrap_ms, 95);
  const double s50 = Percentile(spawn_ms, 50), s95 = Percentile(spawn_ms, 95);
  std::printf(
      "product listener, connect to helper ready, %d connections: p50 %.2f ms, p95 %.2f ms\n",
      kConnections, l50, l95);
  std::printf("bare Wrap of an accepted socket, %d launches:            p50 %.2f ms, p95 %.2f ms\n",
              kConnections, w50, w95);
  std::printf("bare posix_spawn of the helper, %d launches:             p50 %.2f ms, p95 %.2f ms\n",
              kConnections, s50, s95);
  std::printf("listener/bare Wrap: p50 %.2fx, p95 %.2fx (aim <= 1.5x)\n", l50 / w50, l95 / w95);
  std::printf("listener/bare posix_spawn: p50 %.1fx, p95 %.1fx\n", l50 / s50, l95 / s95);
}

}  // namespace
}  // namespace executionbilling

int main(int argc, char** argv) {
  // The fixture makes its database when it is constructed, before SetUp could skip the test, so
  // without one the program stops here.
  if (std::getenv("VARNESTRA_TEST_DATABASE_URL") == nullptr) {
    std::fprintf(stderr,
                 "product_listener_bench: no VARNESTRA_TEST_DATABASE_URL (bench/product_listener.sh "
                 "gives one)\n");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
