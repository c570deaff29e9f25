// A small mDNS/DNS-SD responder (RFC 6762, RFC 6763) for the services this server announces on
// the LAN: the field link, the pairing window. It answers only for the services registered with
// it (PTR of the service type, SRV and TXT of the instance, A of its host), announces each new
// service twice a second apart, and says goodbye (TTL 0) when a service is withdrawn or the
// responder closes. It needs no system daemon, so it also runs in a test's network namespace.
//
// One UDP socket on port 5353 (SO_REUSEADDR and SO_REUSEPORT, so it shares the port with other
// responders), joined to 224.0.0.251 on the chosen interfaces only; queries that arrive on other
// interfaces are ignored. QM questions are answered to the group, QU questions and legacy
// queries (from a port other than 5353) to the asker.
//
// A Responder is safe for concurrent use; its background thread ends when it is closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace platform::localtransfer::mdns {

inline const base::Error kInvalidService = base::Sentinel("invalid mdns service");
inline const base::Error kNoInterfaces = base::Sentinel("no private ipv4 interface for mdns");

// One IPv4 address of an interface that is up and not loopback.
struct Interface {
  int index = 0;
  std::string name;
  std::string ipv4;  // dotted text
};

using InterfaceLister = std::function<base::Result<std::vector<Interface>>()>;
// Whether the named interface is a hardware one (not a bridge, veth, tunnel or VPN).
using HardwareClassifier = std::function<base::Result<bool>(const std::string& name)>;

// The private IPv4 addresses (10/8, 172.16/12, 192.168/16) of the interfaces that are up and not
// loopback, from getifaddrs, in its order.
base::Result<std::vector<Interface>> PrivateInterfaces();
// True when /sys_class_net/<name> exists and does not resolve below the kernel's devices/virtual
// folder: a hardware interface has a device of its own.
base::Result<bool> HardwareInterface(const std::string& name,
                                     const std::string& sys_class_net = "/sys/class/net");
// Whether text is a private IPv4 address that is not loopback.
bool PrivateIPv4(const std::string& text);

// A DNS-SD service instance.
struct Service {
  std::string type;                    // "_velmaris-field._tcp": two labels, each starting with "_"
  std::string instance;                // "Velmaris Field 1a2b3c4d": one label, at most 63 bytes
  std::string host;                    // "velmaris-1a2b3c4d": the host label, ".local." is added
  int port = 0;                        // 1..65535
  std::vector<std::string> txt;        // in order, each at most 255 bytes
  std::vector<std::string> addresses;  // IPv4 texts, one A record each; at least one
};

struct ResponderOptions {
  // The interfaces to serve; empty: every interface `list` gives (filtered by
  // `hardware_only`). kNoInterfaces when none is left.
  std::vector<Interface> interfaces;
  InterfaceLister list = PrivateInterfaces;
  bool hardware_only = false;
  HardwareClassifier classify = [](const std::string& name) { return HardwareInterface(name); };
  std::chrono::milliseconds announce_interval{1000};  // between the two announcements
};

class Responder {
 public:
  // Opens the socket, joins the group on the interfaces and starts answering.
  static base::Result<std::unique_ptr<Responder>> Start(ResponderOptions options);
  // Close.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Adds a service, answers for it from now on and announces it; gives its id for Withdraw.
  // kInvalidService for a service that cannot be written as DNS records.
  base::Result<int> Register(const Service& service);
  // Says goodbye for the service and stops answering for it. Unknown ids are ignored.
  void Withdraw(int id);
  // Says goodbye for every service still registered and stops the thread; idempotent.
  void Close();

  // The interfaces served.
  std::vector<Interface> interfaces() const;

  struct Impl;

 private:
  explicit Responder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::localtransfer::mdns
