// The choice of the private IPv4 address that the server's LAN listeners (pairing window, phone
// bootstrap, product listener) bind to, and the listening itself. Addresses of hardware
// interfaces are preferred over virtual ones (bridges, VPNs, containers), so that a phone on the
// office network can reach the address that is announced.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::localtransfer::pairing {

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string ipv4;  // dotted text; empty for other families
};

using InterfaceLister = std::function<base::Result<std::vector<InterfaceAddress>>()>;
// Whether the interface with this index is a hardware interface.
using InterfaceClassifier = std::function<base::Result<bool>(int index)>;
// The local address the system would use towards the mDNS group, or an error.
using RouteProbe = std::function<base::Result<std::string>()>;

struct LANListener {
  int fd = -1;          // the caller's; a listening TCP socket
  std::string address;  // "a.b.c.d:port"
};

// The system's interfaces (getifaddrs), its hardware flag (/sys/class/net/<name>/device) and its
// route towards 224.0.0.251:5353.
base::Result<std::vector<InterfaceAddress>> SystemInterfaces();
base::Result<bool> physicalLANInterface(int index);
base::Result<std::string> MulticastRouteAddress();

// The chosen address: the preferred one when it is a candidate, else the multicast route's,
// else the only hardware one; ErrRejected when none fits.
base::Result<std::string> ChooseLANAddress(const std::vector<InterfaceAddress>& interfaces,
                                           const std::string& preferred,
                                           const InterfaceClassifier& classify,
                                           const RouteProbe& probe);

base::Result<LANListener> listenLAN(const base::Context& ctx, const std::string& preferred,
                                    const InterfaceClassifier& classify,
                                    const InterfaceLister& list = SystemInterfaces,
                                    const RouteProbe& probe = MulticastRouteAddress);
base::Result<LANListener> ListenLAN(const base::Context& ctx, const std::string& preferred);

}  // namespace platform::localtransfer::pairing
