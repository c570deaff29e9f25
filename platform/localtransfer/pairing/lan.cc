/*
 * Picks the private IPv4 address of this machine on which a LAN peer can reach it and opens a TCP
 * listener there. The interface list is filtered and split into hardware and other addresses, then
 * a preferred address, the multicast route and a single-candidate rule are tried in turn. When
 * none of them settles it, the result is an error and not a guess. The list, the hardware check
 * and the route probe are passed in as functions, so the choice can run without the real network.
 */
#include "platform/localtransfer/pairing/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/localtransfer/mdns/mdns.h"
#include "platform/localtransfer/pairing/offer.h"

namespace platform::localtransfer::pairing {
namespace {

// Takes the error number as an argument because callers may have to close a socket first, which
// can overwrite errno.
base::Error LanErrno(const char* stage, int err) {
  return base::Error(std::string(stage) + ": " + std::strerror(err));
}

}  // namespace

// Gives one entry per address, not per interface, so a name and index can repeat. Entries without
// an IPv4 address keep ipv4 empty.
base::Result<std::vector<InterfaceAddress>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(LanErrno("list network interfaces", errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    InterfaceAddress entry;
    entry.name = a->ifa_name;
    entry.index = static_cast<int>(::if_nametoindex(a->ifa_name));
    entry.up = (a->ifa_flags & IFF_UP) != 0;
    entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // getifaddrs may leave ifa_addr null for an interface without an address.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
      entry.ipv4 = text;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<bool> physicalLANInterface(int index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return base::Fail(LanErrno("interface name", errno));
  }
  return mdns::HardwareInterface(name);
}

// Connecting a UDP socket sends nothing; it only makes the kernel choose a route and with it a
// source address, which getsockname then reads.
base::Result<std::string> MulticastRouteAddress() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(LanErrno("route probe", errno));
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(LanErrno("route probe", err));
  }
  ::close(fd);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text);
}

base::Result<std::string> ChooseLANAddress(const std::vector<InterfaceAddress>& interfaces,
                                           const std::string& preferred,
                                           const InterfaceClassifier& classify,
                                           const RouteProbe& probe) {
  std::vector<std::string> all, physical;
  // Remembers the verdict per index, so an interface with several addresses is classified once.
  std::map<int, bool> hardware;
  for (const auto& entry : interfaces) {
    if (!entry.up || entry.loopback || !mdns::PrivateIPv4(entry.ipv4)) continue;
    if (!hardware.contains(entry.index)) {
      auto is_physical = classify(entry.index);
      if (!is_physical) return base::Fail(is_physical.error());
      hardware[entry.index] = *is_physical;
    }
    all.push_back(entry.ipv4);
    if (hardware[entry.index]) physical.push_back(entry.ipv4);
  }
  // As soon as one hardware address exists, the others drop out, even if one of them is the
  // preferred or the routed address.
  const auto& set = physical.empty() ? all : physical;
  auto in_set = [&](const std::string& ip) {
    return std::find(set.begin(), set.end(), ip) != set.end();
  };
  if (!preferred.empty() && in_set(preferred)) return preferred;
  // A LAN without a default or multicast route makes the probe fail; that is no match, not a
  // reason to give up before the single-interface rule.
  if (auto routed = probe(); routed && in_set(*routed)) return *routed;
  // This rule counts hardware addresses only: a lone address on a bridge is not chosen unless it
  // was preferred or routed.
  if (physical.size() == 1) return physical.front();
  return base::Fail(ErrRejected);
}

base::Result<LANListener> listenLAN(const base::Context& ctx, const std::string& preferred,
                                    const InterfaceClassifier& classify,
                                    const InterfaceLister& list, const RouteProbe& probe) {
  if (ctx.Done()) return base::Fail(ErrRejected);
  auto interfaces = list();
  if (!interfaces) return base::Fail(interfaces.error());
  auto chosen = ChooseLANAddress(*interfaces, preferred, classify, probe);
  if (!chosen) return base::Fail(chosen.error());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(LanErrno("listen", errno));
  // The port stays 0, so the kernel assigns a free one at bind. getsockname then writes it back
  // into at, for the address text returned below.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, chosen->c_str(), &at.sin_addr);
  socklen_t size = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(LanErrno("listen", err));
  }
  // The open socket passes to the caller, who has to close it.
  return LANListener{fd, *chosen + ":" + std::to_string(ntohs(at.sin_port))};
}

base::Result<LANListener> ListenLAN(const base::Context& ctx, const std::string& preferred) {
  return listenLAN(ctx, preferred, physicalLANInterface);
}

}  // namespace platform::localtransfer::pairing
