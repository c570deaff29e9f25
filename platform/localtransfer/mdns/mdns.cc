/*
 * Answers multicast DNS queries for registered services and announces their arrival and departure.
 * Register turns a service into ready-made records and wakes a background thread, which sends due
 * announcements, waits in poll for packets or a wake-up, and matches incoming questions against
 * the records. Withdraw and Close send the same records with TTL 0 from the caller's thread. The
 * service map is shared under one mutex, which is released before anything is sent; a second mutex
 * keeps the choice of outgoing interface and the send together.
 */
#include "platform/localtransfer/mdns/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::localtransfer::mdns {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kCacheFlush = 0x8000;       // in a record's class: replaces cached records
constexpr std::uint16_t kUnicastResponse = 0x8000;  // in a question's class: QU
// RFC 6762 §10: host-bound records (SRV, A) 120 s, the others 75 minutes; legacy unicast
// answers at most 10 s (§6.7).
constexpr std::uint32_t kHostTtl = 120, kOtherTtl = 4500, kLegacyTtl = 10;
// Size of the receive buffer; the loop drops datagrams that do not fit.
constexpr std::size_t kMaxPacket = 9000;

using Name = std::vector<std::string>;  // labels, "local" last

base::Error MdnsErrno(const char* stage, int err) {
  return base::Error(std::string("mdns: ") + stage + ": " + std::strerror(err));
}

// Folds ASCII letters alone, without regard to the locale: "_TCP" equals "_tcp", while bytes
// outside A to Z must match exactly.
bool SameLabel(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool SameName(const Name& a, const Name& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameLabel);
}

void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v & 0xffff));
}
// Writes labels uncompressed, each behind its length byte: _x._tcp.local becomes 2 "_x" 4 "_tcp" 5
// "local" 0. Labels must have 1 to 63 bytes, which BuildService and ReadName ensure; an empty one
// would end the name early.
void PutName(std::string& out, const Name& name) {
  for (const std::string& label : name) {
    out += static_cast<char>(label.size());
    out += label;
  }
  out += '\0';
}

struct MdnsRecord {
  Name name;
  std::uint16_t type = 0;
  bool unique = false;  // owned by this host alone: written with the cache-flush bit
  std::uint32_t ttl = 0;
  // Already in wire form, without the length that Response puts before it.
  std::string rdata;
};

// Leaves out ttl and unique, so records that differ in those alone count as duplicates.
bool SameRecord(const MdnsRecord& a, const MdnsRecord& b) {
  return a.type == b.type && SameName(a.name, b.name) && a.rdata == b.rdata;
}

// The records of one registered service, named for the lookups that find them.
struct MdnsService {
  Name type_name;      // _x._tcp.local
  Name instance_name;  // <instance>._x._tcp.local
  Name host_name;      // <host>.local
  MdnsRecord ptr, srv, txt;
  std::vector<MdnsRecord> a;
  // Counts down in Announce; at 0 the service is still answered for but no longer announced
  // unasked.
  int announcements_left = 2;
  std::chrono::steady_clock::time_point next_announcement{};
};

// 63 is the largest length that leaves the top two bits of the length byte clear; with both set, a
// reader takes the byte for a compression pointer.
bool ValidLabel(std::string_view label) { return !label.empty() && label.size() <= 63; }

// Checks the whole service before anything is registered, so a service in the map has records that
// can be written without further checks.
base::Result<MdnsService> BuildService(const Service& s) {
  MdnsService out;
  std::string_view type = s.type;
  // Splits at dots: "_x._tcp" gives two labels. An empty label in the middle is refused, while a
  // single dot at the end is accepted because nothing is left to read after it.
  while (!type.empty()) {
    auto dot = type.find('.');
    std::string_view label = type.substr(0, dot);
    if (!ValidLabel(label) || label[0] != '_') return base::Fail(kInvalidService);
    out.type_name.emplace_back(label);
    type = dot == std::string_view::npos ? std::string_view() : type.substr(dot + 1);
  }
  // The instance is one label and may contain dots; the host must not, since it is stored as a
  // single label before "local".
  if (out.type_name.size() != 2 || !ValidLabel(s.instance) || !ValidLabel(s.host) ||
      s.host.find('.') != std::string::npos || s.port < 1 || s.port > 65535 ||
      s.addresses.empty()) {
    return base::Fail(kInvalidService);
  }
  out.type_name.emplace_back("local");
  out.instance_name = out.type_name;
  out.instance_name.insert(out.instance_name.begin(), s.instance);
  out.host_name = {s.host, "local"};

  out.ptr = {out.type_name, kTypePtr, false, kOtherTtl, {}};
  PutName(out.ptr.rdata, out.instance_name);
  out.srv = {out.instance_name, kTypeSrv, true, kHostTtl, {}};
  Put16(out.srv.rdata, 0);  // priority
  Put16(out.srv.rdata, 0);  // weight
  Put16(out.srv.rdata, static_cast<std::uint16_t>(s.port));
  PutName(out.srv.rdata, out.host_name);
  out.txt = {out.instance_name, kTypeTxt, true, kOtherTtl, {}};
  for (const std::string& t : s.txt) {
    // Each TXT string is preceded by one length byte, so 255 is the most it can express.
    if (t.size() > 255) return base::Fail(kInvalidService);
    out.txt.rdata += static_cast<char>(t.size());
    out.txt.rdata += t;
  }
  if (out.txt.rdata.empty()) out.txt.rdata.assign(1, '\0');  // RFC 6763 §6.1: one empty string
  for (const std::string& address : s.addresses) {
    in_addr raw{};
    if (::inet_pton(AF_INET, address.c_str(), &raw) != 1) return base::Fail(kInvalidService);
    MdnsRecord a{out.host_name, kTypeA, true, kHostTtl, {}};
    // inet_pton leaves the address in network byte order, which is the order of an A record, so
    // the four bytes are copied unchanged.
    a.rdata.assign(reinterpret_cast<const char*>(&raw), 4);
    out.a.push_back(std::move(a));
  }
  return out;
}

std::vector<MdnsRecord> AllRecords(const MdnsService& s) {
  std::vector<MdnsRecord> out = {s.ptr, s.srv, s.txt};
  out.insert(out.end(), s.a.begin(), s.a.end());
  return out;
}

struct Question {
  Name name;
  std::uint16_t type = 0;
  bool unicast = false;
};

// A reader of names with compression pointers; every pointer must go backwards, so a loop of
// pointers ends.
class PacketReader {
 public:
  explicit PacketReader(std::string_view packet) : p_(packet) {}
  // Reads a big-endian number and moves the position on success alone; at the end of the packet it
  // gives nullopt.
  std::optional<std::uint16_t> U16(std::size_t& at) const {
    if (at + 2 > p_.size()) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(p_[at]) << 8) |
                                                 static_cast<std::uint8_t>(p_[at + 1]));
    at += 2;
    return v;
  }
  // Reads a name from the given position and leaves that position just behind the name as it
  // stands in the question. After a jump this is two bytes past the first pointer, no matter where
  // the labels were read from.
  std::optional<Name> ReadName(std::size_t& at) const {
    Name name;
    std::size_t pos = at;
    bool jumped = false;
    std::size_t total = 0;
    for (;;) {
      if (pos >= p_.size()) return std::nullopt;
      const std::uint8_t length = static_cast<std::uint8_t>(p_[pos]);
      if ((length & 0xc0) == 0xc0) {
        if (pos + 1 >= p_.size()) return std::nullopt;
        // A pointer holds a 14-bit offset from the start of the packet: C0 0C means 12, the first
        // byte after the header.
        const std::size_t target = ((length & 0x3f) << 8) | static_cast<std::uint8_t>(p_[pos + 1]);
        if (target >= pos) return std::nullopt;
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      // Length bytes with just one of the top two bits set are neither a label nor a pointer.
      if ((length & 0xc0) != 0) return std::nullopt;
      if (length == 0) {
        if (!jumped) at = pos + 1;
        return name;
      }
      if (pos + 1 + length > p_.size()) return std::nullopt;
      total += length + 1;
      // This limit also ends cycles that contain labels. With a one-letter label at 12 and a
      // pointer at 14 back to 12, the pointer does go backwards, but each round adds 2 to the
      // total until it passes 255.
      if (total > 255) return std::nullopt;
      name.emplace_back(p_.substr(pos + 1, length));
      pos += 1 + length;
    }
  }

 private:
  std::string_view p_;
};

struct Query {
  std::uint16_t id = 0;
  std::vector<Question> questions;
};

std::optional<Query> ParseQuery(std::string_view packet) {
  PacketReader r(packet);
  std::size_t at = 0;
  // The declarators are evaluated from left to right, so the three reads take id, flags and
  // question count in header order.
  auto id = r.U16(at), flags = r.U16(at), qd = r.U16(at);
  if (!id || !flags || !qd) return std::nullopt;
  // Responses (QR) and other opcodes than a standard query are not questions to us.
  if ((*flags & 0x8000) != 0 || ((*flags >> 11) & 0xf) != 0) return std::nullopt;
  // Skips the other three counts of the 12-byte header; records after the questions are not read.
  at = 12;
  if (packet.size() < at) return std::nullopt;
  Query q{*id, {}};
  for (int i = 0; i < *qd; ++i) {
    auto name = r.ReadName(at);
    auto type = r.U16(at), cls = r.U16(at);
    // One unreadable question discards the whole packet, because the start of the next one is then
    // unknown. A question of a foreign class is merely skipped.
    if (!name || !type || !cls) return std::nullopt;
    if ((*cls & 0x7fff) != kClassIn && (*cls & 0x7fff) != kTypeAny) continue;
    q.questions.push_back({std::move(*name), *type, (*cls & kUnicastResponse) != 0});
  }
  return q;
}

// Keeps one copy when several questions or services lead to the same record, such as the address
// of a host that offers two services.
void AddUnique(std::vector<MdnsRecord>& list, const MdnsRecord& r) {
  for (const MdnsRecord& have : list) {
    if (SameRecord(have, r)) return;
  }
  list.push_back(r);
}

// The answers and additional records for one question about one service.
void Answer(const MdnsService& s, const Question& q, std::vector<MdnsRecord>& answers,
            std::vector<MdnsRecord>& additional) {
  const bool any = q.type == kTypeAny;
  // A browse for the type gets the pointer as its answer and the SRV, TXT and address records as
  // extras, so the asker need not query for them separately.
  if (SameName(q.name, s.type_name) && (any || q.type == kTypePtr)) {
    AddUnique(answers, s.ptr);
    AddUnique(additional, s.srv);
    AddUnique(additional, s.txt);
    for (const auto& a : s.a) AddUnique(additional, a);
  }
  if (SameName(q.name, s.instance_name)) {
    if (any || q.type == kTypeSrv) {
      AddUnique(answers, s.srv);
      for (const auto& a : s.a) AddUnique(additional, a);
    }
    if (any || q.type == kTypeTxt) AddUnique(answers, s.txt);
  }
  if (SameName(q.name, s.host_name) && (any || q.type == kTypeA)) {
    for (const auto& a : s.a) AddUnique(answers, a);
  }
}

// A response message. Legacy unicast answers echo the id and the questions, cap the TTLs and
// carry no cache-flush bit (RFC 6762 §6.7); goodbyes have TTL 0.
std::string Response(std::uint16_t id, const std::vector<Question>& echo,
                     const std::vector<MdnsRecord>& answers,
                     const std::vector<MdnsRecord>& additional, bool legacy, bool goodbye) {
  // A record already among the answers is not repeated as additional.
  std::vector<MdnsRecord> extra;
  for (const auto& r : additional) {
    if (std::none_of(answers.begin(), answers.end(),
                     [&](const MdnsRecord& a) { return SameRecord(a, r); })) {
      extra.push_back(r);
    }
  }
  std::string out;
  Put16(out, id);
  Put16(out, 0x8400);  // response, authoritative
  Put16(out, static_cast<std::uint16_t>(echo.size()));
  Put16(out, static_cast<std::uint16_t>(answers.size()));
  Put16(out, 0);
  Put16(out, static_cast<std::uint16_t>(extra.size()));
  for (const Question& q : echo) {
    PutName(out, q.name);
    Put16(out, q.type);
    // The class is written afresh, so the unicast-response bit of the question is not echoed.
    Put16(out, kClassIn);
  }
  auto put = [&](const MdnsRecord& r) {
    PutName(out, r.name);
    Put16(out, r.type);
    // A unique record gets class 0x8001, the shared pointer record 0x0001. With the flush bit on
    // the pointer, receivers would drop other hosts' instances of the same type.
    Put16(out, static_cast<std::uint16_t>(kClassIn | (r.unique && !legacy ? kCacheFlush : 0)));
    // A TXT record's 4500 s becomes 0 in a goodbye, 10 in a legacy answer and stays 4500
    // otherwise.
    Put32(out, goodbye ? 0 : legacy ? std::min(r.ttl, kLegacyTtl) : r.ttl);
    Put16(out, static_cast<std::uint16_t>(r.rdata.size()));
    out += r.rdata;
  };
  for (const auto& r : answers) put(r);
  for (const auto& r : extra) put(r);
  return out;
}

}  // namespace

// State shared by the caller's threads and the responder thread. interfaces, interval, fd and wake
// are set before that thread starts and are not changed while it runs, so they are read without a
// lock.
struct Responder::Impl {
  std::vector<Interface> interfaces;
  std::chrono::milliseconds interval{};
  int fd = -1;
  int wake = -1;
  std::thread thread;

  std::mutex mu;  // guards services, next_id, stopping
  std::map<int, MdnsService> services;
  int next_id = 1;
  bool stopping = false;
  // Read and written under mu as well; it makes Close take effect once and Register refuse
  // afterwards.
  bool closed = false;
  std::mutex send_mu;  // one send (and its choice of interface) at a time

  // The thread must have ended by now, since it uses both descriptors. Close joins it, and a
  // failed Start gets here before creating it.
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  bool Served(int index) const {
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [&](const Interface& i) { return i.index == index; });
  }

  void SendTo(const std::string& packet, const sockaddr_in& to, int index) {
    std::lock_guard lock(send_mu);
    // The outgoing multicast interface is a setting of the whole socket, so another thread could
    // change it between this call and the send if the lock did not cover both. Index 0 leaves the
    // setting alone, as for answers to a single asker.
    if (index > 0) {
      ip_mreqn via{};
      via.imr_ifindex = index;
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) return;
    }
    // A lost datagram is what multicast DNS expects; the next query or announcement repairs it.
    (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
  }

  void Multicast(const std::string& packet, int only_index = 0) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
    for (const Interface& i : interfaces) {
      if (only_index == 0 || i.index == only_index) SendTo(packet, group, i.index);
    }
  }

  // The eventfd adds up what is written, so several wakes before the thread reads collapse into
  // one, and a wake sent before poll begins is not lost.
  void Wake() {
    std::uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }

  void HandlePacket(std::string_view packet, const sockaddr_in& from, int index) {
    // The socket is bound to the wildcard address and can receive packets from interfaces that
    // were not chosen; these are dropped.
    if (!Served(index)) return;
    auto query = ParseQuery(packet);
    if (!query || query->questions.empty()) return;
    // A full multicast DNS asker sends from port 5353. A query from, say, port 49152 comes from a
    // simple resolver, which is answered directly whatever its unicast bit says.
    const bool legacy = ntohs(from.sin_port) != kMdnsPort;
    std::vector<MdnsRecord> to_group, to_group_extra, to_asker, to_asker_extra;
    std::vector<Question> answered;
    {
      std::lock_guard lock(mu);
      for (const Question& q : query->questions) {
        const bool direct = legacy || q.unicast;
        auto& answers = direct ? to_asker : to_group;
        const std::size_t before = answers.size();
        for (const auto& [id, s] : services) {
          Answer(s, q, answers, direct ? to_asker_extra : to_group_extra);
        }
        // Compares sizes because a question may add nothing, either for want of a match or because
        // its records are already listed; such a question is not echoed.
        if (legacy && answers.size() != before) answered.push_back(q);
      }
    }
    // One query can cause both replies, if some of its questions ask for unicast and others do
    // not. The group reply goes out only on the interface the query came from.
    if (!to_asker.empty()) {
      SendTo(Response(legacy ? query->id : 0, answered, to_asker, to_asker_extra, legacy, false),
             from, 0);
    }
    if (!to_group.empty()) {
      Multicast(Response(0, {}, to_group, to_group_extra, false, false), index);
    }
  }

  // Sends the announcements that are due; gives the time until the next one, if any.
  std::optional<std::chrono::steady_clock::duration> Announce() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> packets;
    std::optional<std::chrono::steady_clock::duration> next;
    {
      std::lock_guard lock(mu);
      for (auto& [id, s] : services) {
        if (s.announcements_left == 0) continue;
        // With an interval of 1 s, a new service is announced at once, leaving 1 and a wait of 1
        // s; the next pass after that sends the second and leaves nothing to wait for.
        if (s.next_announcement <= now) {
          packets.push_back(Response(0, {}, AllRecords(s), {}, false, false));
          --s.announcements_left;
          s.next_announcement = now + interval;
        }
        if (s.announcements_left > 0) {
          auto wait = s.next_announcement - now;
          if (!next || wait < *next) next = wait;
        }
      }
    }
    // Sent after mu is released, so Register and lookups do not wait for the network and mu is not
    // held while send_mu is taken.
    for (const std::string& p : packets) Multicast(p);
    return next;
  }

  void Loop() {
    std::string buffer(kMaxPacket, '\0');
    for (;;) {
      {
        // Checked at the start of each pass: Close sets the flag before it wakes the thread, so
        // the wake-up leads back here and ends the loop.
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      auto next = Announce();
      int timeout = -1;
      if (next) {
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and spin until
        // the announcement is due. Without a pending announcement, -1 waits for a packet or a
        // wake-up.
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next).count());
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      // An interrupted poll leaves both revents at 0, so the pass falls through to the next one.
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        // Reading sets the eventfd back to 0; otherwise poll would report it again at once.
        std::uint64_t count = 0;
        (void)::read(wake, &count, sizeof count);
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      // Takes all waiting datagrams before the next poll and stops when recvmsg fails, normally
      // because the queue is empty. The message header is rebuilt for each one since recvmsg
      // overwrites its lengths.
      for (;;) {
        sockaddr_in from{};
        char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (got < 0) break;
        int index = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied out because the control buffer is a plain char array with no promised
            // alignment for in_pktinfo.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            index = info.ipi_ifindex;
          }
        }
        // A datagram longer than the buffer has lost its end and is not parsed.
        if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
        HandlePacket(std::string_view(buffer.data(), static_cast<std::size_t>(got)), from, index);
      }
    }
  }
};

namespace {

// Interfaces given by the caller are taken as they are, without the hardware check. Otherwise the
// list is filtered, and one interface that cannot be classified fails the whole choice.
base::Result<std::vector<Interface>> ChooseInterfaces(const ResponderOptions& o) {
  std::vector<Interface> chosen = o.interfaces;
  if (chosen.empty()) {
    auto listed = o.list();
    if (!listed) return base::Fail(listed.error());
    for (Interface& i : *listed) {
      if (o.hardware_only) {
        auto hardware = o.classify(i.name);
        if (!hardware) return base::Fail(hardware.error());
        if (!*hardware) continue;
      }
      chosen.push_back(std::move(i));
    }
  }
  if (chosen.empty()) return base::Fail(kNoInterfaces);
  return chosen;
}

base::Error SetFlag(int fd, int level, int name, int value, const char* stage) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return MdnsErrno(stage, errno);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Responder>> Responder::Start(ResponderOptions options) {
  auto chosen = ChooseInterfaces(options);
  if (!chosen) return base::Fail(chosen.error());
  // From here on, an early return closes the descriptors opened so far through the destructor of
  // Impl.
  auto impl = std::make_unique<Impl>();
  impl->interfaces = std::move(*chosen);
  impl->interval = options.announce_interval;
  impl->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) return base::Fail(MdnsErrno("socket", errno));
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return base::Fail(MdnsErrno("eventfd", errno));
  const int fd = impl->fd;
  struct Flag {
    int level, name, value;
    const char* stage;
  };
  const Flag flags[] = {
      {SOL_SOCKET, SO_REUSEADDR, 1, "reuse address"},
      {SOL_SOCKET, SO_REUSEPORT, 1, "reuse port"},
      // Without this Linux hands the socket every group that any socket of the host joined.
      {IPPROTO_IP, IP_MULTICAST_ALL, 0, "multicast all"},
      {IPPROTO_IP, IP_PKTINFO, 1, "packet info"},
      {IPPROTO_IP, IP_MULTICAST_TTL, 255, "multicast ttl"},
  };
  // Runs before bind, because address and port reuse must be set by then to let the socket share
  // 5353 with another responder on the host.
  for (const Flag& f : flags) {
    if (base::Error err = SetFlag(fd, f.level, f.name, f.value, f.stage)) return base::Fail(err);
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return base::Fail(MdnsErrno("bind 5353", errno));
  }
  for (const Interface& i : impl->interfaces) {
    ip_mreqn join{};
    ::inet_pton(AF_INET, kMdnsGroup, &join.imr_multiaddr);
    join.imr_ifindex = i.index;
    // EADDRINUSE means the group is already joined on this interface, as when an interface with
    // two addresses is listed twice.
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 &&
        errno != EADDRINUSE) {
      return base::Fail(MdnsErrno("join 224.0.0.251", errno));
    }
  }
  // The thread gets a plain pointer, which stays valid when the unique_ptr moves into the
  // Responder, as the object itself does not move.
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() { Close(); }

base::Result<int> Responder::Register(const Service& service) {
  auto built = BuildService(service);
  if (!built) return base::Fail(built.error());
  int id = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::Fail(base::Error("mdns: responder closed"));
    id = impl_->next_id++;
    // Due immediately; the wake below takes the thread out of a poll that may have no timeout, so
    // that it sees the new service.
    built->next_announcement = std::chrono::steady_clock::now();
    impl_->services.emplace(id, std::move(*built));
  }
  impl_->Wake();
  return id;
}

// An unknown or already withdrawn id is ignored. The service leaves the map before the goodbye is
// sent, so lookups that start later no longer find it.
void Responder::Withdraw(int id) {
  std::optional<MdnsService> gone;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->services.find(id);
    if (it == impl_->services.end()) return;
    gone = std::move(it->second);
    impl_->services.erase(it);
  }
  impl_->Multicast(Response(0, {}, AllRecords(*gone), {}, false, true));
}

// Safe to repeat, since a second call returns at closed. It must not run on the responder thread,
// which cannot join itself.
void Responder::Close() {
  std::map<int, MdnsService> left;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->stopping = true;
    left.swap(impl_->services);
  }
  impl_->Wake();
  // Joined before the goodbyes, so the thread cannot send a late announcement after them and bring
  // the services back into other hosts' caches.
  if (impl_->thread.joinable()) impl_->thread.join();
  for (const auto& [id, s] : left) {
    impl_->Multicast(Response(0, {}, AllRecords(s), {}, false, true));
  }
}

std::vector<Interface> Responder::interfaces() const { return impl_->interfaces; }

}  // namespace platform::localtransfer::mdns
