/*
 * Finds the network interfaces on which the responder may speak and tells hardware from software
 * ones. PrivateInterfaces walks the system's address list and keeps the IPv4 addresses that
 * PrivateIPv4 accepts; HardwareInterface separately judges one interface by name from its place in
 * the device tree.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/localtransfer/mdns/mdns.h"

namespace platform::localtransfer::mdns {

bool PrivateIPv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  const std::uint32_t v = ntohl(address.s_addr);
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168);
}

base::Result<std::vector<Interface>> PrivateInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Fail(base::Error(std::string("list network interfaces: ") + std::strerror(errno)));
  }
  std::vector<Interface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries come one per address and may have none, so an interface with two private addresses
    // appears twice in the result.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (!PrivateIPv4(text)) continue;
    out.push_back({static_cast<int>(::if_nametoindex(a->ifa_name)), a->ifa_name, text});
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<bool> HardwareInterface(const std::string& name, const std::string& sys_class_net) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::Fail(base::Error("invalid interface name"));
  }
  // Every entry of class/net is a link into the device tree; the kernel puts the interfaces it
  // made itself (bridges, veths, tunnels, VPNs) below devices/virtual.
  char resolved[PATH_MAX] = {};
  if (::realpath((sys_class_net + "/" + name).c_str(), resolved) == nullptr) {
    // An interface that has disappeared counts as not hardware; other failures are reported.
    if (errno == ENOENT) return false;
    return base::Fail(
        base::Error(std::string("resolve interface device: ") + std::strerror(errno)));
  }
  return std::string_view(resolved).find("/devices/virtual/") == std::string_view::npos;
}

}  // namespace platform::localtransfer::mdns
