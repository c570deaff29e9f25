/*
 * Tests the choice of a LAN address on invented interface lists, then the listening itself on a
 * real interface. The first test supplies its own classifier and route probe, so its results don't
 * depend on the machine. The second needs the right to create a network namespace and the ip tool,
 * and skips itself without them.
 */
#include "platform/localtransfer/pairing/lan.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/localtransfer/pairing/offer.h"

namespace platform::localtransfer::pairing {
namespace {

std::vector<InterfaceAddress> Office() {
  return {
      {1, "lo", true, true, "127.0.0.1"},
      {2, "eth0", true, false, "192.168.1.20"},
      {3, "docker0", true, false, "172.17.0.1"},
      {4, "wg0", false, false, "10.8.0.2"},    // down
      {5, "wan", true, false, "203.0.113.9"},  // public
      {2, "eth0", true, false, ""},            // its IPv6 address
  };
}

TEST(LANAddressTest, PrefersHardwareAndFallsBackInOrder) {
  auto classify = [](int index) -> base::Result<bool> { return index == 2; };
  auto no_route = []() -> base::Result<std::string> {
    return base::Fail(base::Error("ENETUNREACH"));
  };
  auto routed = [](std::string ip) { return [ip]() -> base::Result<std::string> { return ip; }; };
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> interfaces;
    std::string preferred;
    RouteProbe probe;
    std::string want;  // empty: ErrRejected
  };
  auto two_physical = Office();
  two_physical.push_back({6, "eth1", true, false, "10.1.0.5"});
  auto physical_two = [](int index) -> base::Result<bool> { return index == 2 || index == 6; };
  auto none_physical = [](int) -> base::Result<bool> { return false; };
  const std::vector<Case> cases = {
      {"preferred hardware address", Office(), "192.168.1.20", no_route, "192.168.1.20"},
      {"preferred virtual address loses to hardware", Office(), "172.17.0.1", no_route,
       "192.168.1.20"},
      {"route probe failure is no match", Office(), "", no_route, "192.168.1.20"},
      {"route to a virtual address is no match", Office(), "", routed("172.17.0.1"),
       "192.168.1.20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = ChooseLANAddress(c.interfaces, c.preferred, classify, c.probe);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, c.want);
  }
  auto by_route = ChooseLANAddress(two_physical, "", physical_two, routed("10.1.0.5"));
  ASSERT_TRUE(by_route.has_value());
  EXPECT_EQ(*by_route, "10.1.0.5");
  auto ambiguous = ChooseLANAddress(two_physical, "", physical_two, no_route);
  EXPECT_TRUE(base::Is(ambiguous.error(), ErrRejected)) << "two hardware addresses, no route";
  auto virtual_only = ChooseLANAddress(Office(), "172.17.0.1", none_physical, no_route);
  ASSERT_TRUE(virtual_only.has_value()) << "without hardware, every candidate may be preferred";
  EXPECT_EQ(*virtual_only, "172.17.0.1");
  // The classifier's own error must come through instead of ErrRejected.
  auto failing = ChooseLANAddress(
      Office(), "",
      [](int) -> base::Result<bool> { return base::Fail(base::Error("classifier failed")); },
      no_route);
  EXPECT_EQ(failing.error().Message(), "classifier failed");
}

TEST(LANAddressTest, ListensOnTheChosenAddressInsideANamespace) {
  // unshare moves the calling thread into an empty network namespace and nothing here moves it
  // back, so later tests on this thread would run there too. The ip commands below inherit it.
  if (::unshare(CLONE_NEWNET) != 0)
    GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
  // A new namespace starts with lo down, and a veth end has carrier only while its peer is up too,
  // hence vp1.
  if (std::system("ip link set lo up && ip link add vp0 type veth peer name vp1 && "
                  "ip addr add 10.203.0.1/24 dev vp0 && ip link set vp0 up && "
                  "ip link set vp1 up") != 0) {
    GTEST_SKIP() << "cannot set up the veth pair (ip)";
  }
  auto listener = ListenLAN(base::Context::Background(), "10.203.0.1");
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  EXPECT_TRUE(listener->address.starts_with("10.203.0.1:"));
  ::close(listener->fd);
  // The address is the one that just worked, so the ended context must be what causes the refusal.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(ListenLAN(ended, "10.203.0.1").error(), ErrRejected));
}

}  // namespace
}  // namespace platform::localtransfer::pairing
