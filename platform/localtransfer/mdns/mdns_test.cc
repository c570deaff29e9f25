// The responder against a querier written here, inside a network namespace of the test's own
// with a veth pair: the querier sits on vt0 (10.203.0.1), the responder serves vt1 (10.203.0.2),
// so every query and every multicast answer crosses the pair. The host's network is never used.
#include "platform/localtransfer/mdns/mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/localtransfer/mdns/mdns_testing.h"

namespace platform::localtransfer::mdns {
namespace {

using testing::AllOf;
using testing::Find;
using testing::Message;
using testing::Parse;
using testing::Query;
using testing::Rr;

namespace fs = std::filesystem;

// Builds the test network once per process, on the first call: the function-local static runs the
// lambda a single time and later calls return the stored text. An empty result means the network
// is ready; any other text is the reason the tests give for skipping.
const std::string& MdnsTestNetwork() {
  static const std::string refused = []() -> std::string {
    // unshare moves only the calling thread into the new namespace, but threads started from it
    // later inherit that namespace. This call therefore has to come before a Responder is started,
    // or its sockets and thread would belong to the host's network. Without the needed privilege
    // it fails, and the tests are skipped.
    if (::unshare(CLONE_NEWNET) != 0) {
      return std::string("cannot make a network namespace: ") + std::strerror(errno);
    }
    // The two ends share one namespace, so each end's packets carry a source address that is
    // local: accept_local lets them in, rp_filter must not drop them.
    const char* setup =
        "ip link set lo up && ip link add vt0 type veth peer name vt1 && "
        "ip addr add 10.203.0.1/24 dev vt0 && ip addr add 10.203.0.2/24 dev vt1 && "
        "ip addr add 203.0.113.9/24 dev vt1 && "
        "ip link add vt2 type veth peer name vt3 && ip addr add 10.203.9.1/24 dev vt2 && "
        "ip link set vt0 up && ip link set vt1 up && "
        "ip route add 224.0.0.0/4 dev vt0 && "
        "for c in all default vt0 vt1; do "
        "echo 1 > /proc/sys/net/ipv4/conf/$c/accept_local && "
        "echo 0 > /proc/sys/net/ipv4/conf/$c/rp_filter || exit 1; done";
    // The shell is a child of this thread, so its ip commands and /proc writes act on the new
    // namespace. The steps are chained so that the first failing one makes the status nonzero. The
    // public address on vt1 and the vt2 link that is never brought up are there for the interface
    // listing test.
    if (std::system(setup) != 0) return "cannot set up the veth pair (ip)";
    return "";
  }();
  return refused;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would end the helper and let the test go on. The do/while makes it a single statement that takes
// a semicolon.
#define MDNS_NEEDS_NETWORK()                                           \
  do {                                                                 \
    if (!MdnsTestNetwork().empty()) GTEST_SKIP() << MdnsTestNetwork(); \
  } while (0)

// Interface numbers belong to a namespace, so this is meaningful only after MdnsTestNetwork has
// run. An unknown name gives 0.
int Index(const char* name) { return static_cast<int>(::if_nametoindex(name)); }

Interface Vt1() { return {Index("vt1"), "vt1", "10.203.0.2"}; }

// The querier's sockets: `group` receives the answers sent to 224.0.0.251 on vt0, `asker` sends
// queries from 10.203.0.1:<port> and receives the answers sent back to it.
class Querier {
 public:
  // The port decides what kind of querier this is: with 5353 the questions count as real mDNS,
  // with another port the responder must treat them as legacy queries. Both sockets are opened on
  // vt0's side, so MDNS_NEEDS_NETWORK has to come first.
  explicit Querier(int port = 5353) {
    group_ = Socket();
    Bind(group_, "224.0.0.251", 5353);
    ip_mreqn join{};
    ::inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
    join.imr_ifindex = Index("vt0");
    EXPECT_EQ(::setsockopt(group_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    // By default Linux also hands a socket multicast for groups that other sockets joined. The
    // responder joins the same group on vt1 in this namespace, so turning this off limits the
    // socket to its own membership on vt0.
    int off = 0;
    ::setsockopt(group_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    asker_ = Socket();
    Bind(asker_, "10.203.0.1", port);
    // Queries must leave through vt0 to cross the pair and arrive on vt1, the interface the
    // responder serves.
    ip_mreqn via{};
    via.imr_ifindex = Index("vt0");
    EXPECT_EQ(::setsockopt(asker_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0);
  }
  ~Querier() {
    ::close(group_);
    ::close(asker_);
  }

  void Ask(const std::string& query) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    // A failed assertion here returns from Ask only; the calling test carries on and is still
    // reported as failed.
    ASSERT_EQ(::sendto(asker_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(query.size()));
  }
  // The next response on the group (or, with direct, on the asker's socket); responses only:
  // the querier's own queries come back to it too. Waits at most 20 s, which only a broken
  // responder ever reaches.
  std::optional<Message> Next(bool direct = false) {
    const int fd = direct ? asker_ : group_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Polling in slices of 200 ms lets the loop look at the deadline again after a silent wait
      // or an interrupted call.
      if (::poll(&p, 1, 200) <= 0) continue;
      std::string buffer(9000, '\0');
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) continue;
      // Cutting the buffer to the received length makes a truncated message throw in Parse, whose
      // reads are bounds-checked, instead of being read on into zero bytes.
      buffer.resize(static_cast<std::size_t>(got));
      Message m = Parse(buffer);
      // 0x8000 is the response bit of the DNS flags. A query made by Query has flags 0 and is
      // dropped here; an answer with 0x8400 passes.
      if ((m.flags & 0x8000) != 0) return m;
    }
    return std::nullopt;
  }

 private:
  // Both options have to be set before bind. The group socket, the default asker and the responder
  // all use port 5353 in one namespace, and Linux shares a port through SO_REUSEPORT only when
  // each socket has set it.
  static int Socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    return fd;
  }
  static void Bind(int fd, const char* ip, int port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &at.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  }
  int group_ = -1, asker_ = -1;
};

// The valid service the tests start from; some change a copy of it. ExpectFieldRecords compares
// against these same values, so a change here has to be made there and in the two constants below
// as well.
Service FieldService() {
  return {"_velmaris-field._tcp",
          "Velmaris Field 1a2b3c4d",
          "velmaris-1a2b3c4d",
          8443,
          {"serverId=1a2b3c4d-0000-5000-8000-000000000000", "version=1"},
          {"10.203.0.2"}};
}

// Full names as ReadName returns them, with the closing dot, so they can be compared directly with
// parsed records.
constexpr const char* kFieldType = "_velmaris-field._tcp.local.";
constexpr const char* kFieldInstance = "Velmaris Field 1a2b3c4d._velmaris-field._tcp.local.";

// Serves vt1 alone and shortens the gap between the two announcements from one second to 100 ms to
// keep the tests quick. A failed start is recorded and gives nullptr, so callers must check the
// pointer before using it.
std::unique_ptr<Responder> StartOnVt1() {
  ResponderOptions options;
  options.interfaces = {Vt1()};
  options.announce_interval = std::chrono::milliseconds(100);
  auto started = Responder::Start(options);
  EXPECT_TRUE(started) << started.error().Message();
  return started ? std::move(*started) : nullptr;
}

// The whole answer to a PTR question: the instance, and with it the SRV, TXT and A records.
void ExpectFieldRecords(const std::vector<Rr>& all, std::uint32_t ttl_cap = 0xffffffff,
                        bool flush_bits = true) {
  // The numbers are DNS record types: 12 is PTR, 33 SRV, 16 TXT and 1 A. Find gives the first
  // record of each type, and all four must exist before they are dereferenced below.
  const Rr* ptr = Find(all, 12);
  const Rr* srv = Find(all, 33);
  const Rr* txt = Find(all, 16);
  const Rr* a = Find(all, 1);
  ASSERT_TRUE(ptr && srv && txt && a);
  EXPECT_EQ(ptr->name, kFieldType);
  EXPECT_EQ(ptr->target, kFieldInstance);
  EXPECT_EQ(ptr->cls, 1);  // shared: never the cache-flush bit
  EXPECT_EQ(srv->name, kFieldInstance);
  EXPECT_EQ(srv->port, 8443);
  EXPECT_EQ(srv->target, "velmaris-1a2b3c4d.local.");
  EXPECT_EQ(txt->txt, (std::vector<std::string>{"serverId=1a2b3c4d-0000-5000-8000-000000000000",
                                                "version=1"}));
  EXPECT_EQ(a->name, "velmaris-1a2b3c4d.local.");
  EXPECT_EQ(a->address, "10.203.0.2");
  // 0x8001 is class IN (1) with the cache-flush bit 0x8000. Legacy askers are ordinary DNS clients
  // that would read that bit as part of the class, so they must get plain 1.
  for (const Rr* r : {srv, txt, a}) EXPECT_EQ(r->cls, flush_bits ? 0x8001 : 1) << r->type;
  for (const Rr* r : {ptr, srv, txt, a}) {
    // A TTL of 0 would mean goodbye, so a live record must be above it. The default cap lets every
    // larger value through.
    EXPECT_GT(r->ttl, 0u);
    EXPECT_LE(r->ttl, ttl_cap);
  }
}

TEST(Mdns, AnnouncesTwiceThenAnswersQuestionsToTheGroupAndToTheAsker) {
  MDNS_NEEDS_NETWORK();
  // The querier joins the group before the service is registered, otherwise the first announcement
  // could pass unseen. Reading both announcements in the loop also empties the group socket, so
  // that later reads return answers to questions.
  Querier querier;
  auto responder = StartOnVt1();
  ASSERT_TRUE(responder);
  ASSERT_TRUE(responder->Register(FieldService()));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("announcement " + std::to_string(i + 1));
    auto announced = querier.Next();
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->id, 0);
    // 0x8400 is the response bit 0x8000 plus the authoritative-answer bit 0x0400.
    EXPECT_EQ(announced->flags, 0x8400);
    ExpectFieldRecords(announced->answers);
  }

  // Each case gives a question and the type its first answer must have. Type 255 asks for any
  // record, and for the service type's name that means the PTR.
  struct Case {
    const char* name;
    std::string question;
    int type;
    bool unicast;
    int answer_type;  // the record asked for, in the answer section
  } cases[] = {
      {"QM for the type", kFieldType, 12, false, 12},
      {"QM in other letter case", "_VELMARIS-Field._TCP.LOCAL.", 12, false, 12},
      {"QU for the type", kFieldType, 12, true, 12},
      {"QM any for the type", kFieldType, 255, false, 12},
      {"QM for the instance's SRV", kFieldInstance, 33, false, 33},
      {"QU for the instance's TXT", kFieldInstance, 16, true, 16},
      {"QM for the host's address", "velmaris-1a2b3c4d.local.", 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A question about a service the responder does not hold goes unanswered; the answer that
    // arrives is the one to the real question after it.
    querier.Ask(Query(0, "_other._tcp.local.", 12, c.unicast));
    // The closing dot is cut off here, but Query writes the same bytes with or without it, because
    // it adds the root label itself.
    querier.Ask(Query(0, c.question.substr(0, c.question.size() - 1), c.type, c.unicast));
    auto answer = querier.Next(c.unicast);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 0);
    EXPECT_TRUE(answer->questions.empty());
    ASSERT_FALSE(answer->answers.empty());
    EXPECT_EQ(answer->answers[0].type, c.answer_type);
    // Only a PTR question has to bring the complete set. The SRV, TXT and A records may come in
    // either section, so both are joined before the check.
    if (c.answer_type == 12) ExpectFieldRecords(AllOf(*answer));
  }
}

TEST(Mdns, LegacyQueriesGetTheirIdTheirQuestionAndShortTtls) {
  MDNS_NEEDS_NETWORK();
  // Any source port other than 5353 makes the query a legacy one. Its answer comes back to the
  // asker's socket, while the announcements go to the group socket and cannot be mistaken for it.
  Querier legacy(40444);
  auto responder = StartOnVt1();
  ASSERT_TRUE(responder);
  ASSERT_TRUE(responder->Register(FieldService()));
  legacy.Ask(Query(0x4a5b, "_velmaris-field._tcp.local", 12, false));
  auto answer = legacy.Next(true);
  ASSERT_TRUE(answer);
  // An ordinary resolver matches a reply by id and question, so both must be repeated, unlike in
  // multicast answers, where the id is 0 and no question is included.
  EXPECT_EQ(answer->id, 0x4a5b);
  EXPECT_EQ(answer->questions, std::vector<std::string>{kFieldType});
  ExpectFieldRecords(AllOf(*answer), 10, false);
}

TEST(Mdns, WithdrawAndCloseSayGoodbye) {
  MDNS_NEEDS_NETWORK();
  Querier querier;
  auto responder = StartOnVt1();
  ASSERT_TRUE(responder);
  auto field = responder->Register(FieldService());
  ASSERT_TRUE(field);
  Service pair = FieldService();
  pair.type = "_tarnvik-pair._tcp";
  pair.instance = "Tarnvik Pair";
  pair.host = "tarnvik-pair";
  pair.port = 9000;
  ASSERT_TRUE(responder->Register(pair));
  // Two services announced twice each make four messages. They are all read first, so that the
  // next message on the group can only be the goodbye.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(querier.Next()) << "announcement " << i;

  responder->Withdraw(*field);
  auto goodbye = querier.Next();
  ASSERT_TRUE(goodbye);
  const Rr* ptr = Find(goodbye->answers, 12);
  ASSERT_TRUE(ptr);
  EXPECT_EQ(ptr->target, kFieldInstance);
  for (const Rr& r : goodbye->answers) EXPECT_EQ(r.ttl, 0u) << r.type;

  // The withdrawn service is no longer answered; the other one still is.
  querier.Ask(Query(0, "_velmaris-field._tcp.local", 12, false));
  querier.Ask(Query(0, "_tarnvik-pair._tcp.local", 12, false));
  // The question about the withdrawn service was sent first. If it were still answered, that reply
  // would arrive here and fail the target check below.
  auto answer = querier.Next();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(Find(answer->answers, 12));
  EXPECT_EQ(Find(answer->answers, 12)->target, "Tarnvik Pair._tarnvik-pair._tcp.local.");

  responder->Close();
  // The pair service is the only one left, so the first message after Close must be its goodbye.
  // The Responder object outlives Close, and registering with it must then fail.
  auto last = querier.Next();
  ASSERT_TRUE(last);
  ASSERT_TRUE(Find(last->answers, 12));
  EXPECT_EQ(Find(last->answers, 12)->target, "Tarnvik Pair._tarnvik-pair._tcp.local.");
  EXPECT_EQ(Find(last->answers, 12)->ttl, 0u);
  EXPECT_FALSE(responder->Register(FieldService()));
}

// Starting the second responder while the first still holds port 5353 fails unless both sockets
// allow the port to be shared.
TEST(Mdns, TwoRespondersShareThePort) {
  MDNS_NEEDS_NETWORK();
  auto first = StartOnVt1();
  auto second = StartOnVt1();
  EXPECT_TRUE(first && second);
}

TEST(Mdns, ServicesThatCannotBeRecordsAreRefused) {
  MDNS_NEEDS_NETWORK();
  auto responder = StartOnVt1();
  ASSERT_TRUE(responder);
  // Each case spoils one field of a valid service, so a refusal can only come from that field. The
  // sizes are one past the limit: a DNS label holds 63 bytes and a TXT string 255, because its
  // length is a single byte.
  struct Case {
    const char* name;
    std::function<void(Service&)> change;
  } cases[] = {
      {"type of one label", [](Service& s) { s.type = "_velmaris-field"; }},
      {"type without underscore", [](Service& s) { s.type = "velmaris-field._tcp"; }},
      {"empty instance", [](Service& s) { s.instance = ""; }},
      {"instance of 64 bytes", [](Service& s) { s.instance = std::string(64, 'x'); }},
      {"host with a dot", [](Service& s) { s.host = "a.b"; }},
      {"port 0", [](Service& s) { s.port = 0; }},
      {"port 65536", [](Service& s) { s.port = 65536; }},
      {"TXT string of 256 bytes", [](Service& s) { s.txt.push_back(std::string(256, 't')); }},
      {"no address", [](Service& s) { s.addresses.clear(); }},
      {"IPv6 address", [](Service& s) { s.addresses = {"fd00::1"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s = FieldService();
    c.change(s);
    auto got = responder->Register(s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kInvalidService));
  }
}

TEST(Mdns, InterfacesAreThePrivateUpOnesAndTheChoiceIsInjectable) {
  MDNS_NEEDS_NETWORK();
  auto listed = PrivateInterfaces();
  ASSERT_TRUE(listed);
  std::vector<std::string> seen;
  for (const Interface& i : *listed) {
    seen.push_back(i.name + "=" + i.ipv4);
    EXPECT_EQ(i.index, Index(i.name.c_str()));
  }
  // Not lo, not the public address of vt1, not vt2, which is down.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"vt0=10.203.0.1", "vt1=10.203.0.2"}));

  ResponderOptions options;
  // The list offers both ends of the pair and the classifier accepts only vt1, so exactly one
  // interface must remain. Start takes the options by value, which is why they can be changed and
  // used again below.
  options.list = [] {
    return base::Result<std::vector<Interface>>(
        std::vector<Interface>{{Index("vt0"), "vt0", "10.203.0.1"}, Vt1()});
  };
  options.hardware_only = true;
  options.classify = [](const std::string& name) { return base::Result<bool>(name == "vt1"); };
  auto chosen = Responder::Start(options);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  ASSERT_EQ((*chosen)->interfaces().size(), 1u);
  EXPECT_EQ((*chosen)->interfaces()[0].name, "vt1");

  // With every interface filtered out, Start must report kNoInterfaces instead of returning a
  // responder that serves nothing.
  options.classify = [](const std::string&) { return base::Result<bool>(false); };
  auto none = Responder::Start(options);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kNoInterfaces));
}

TEST(MdnsHardware, AnInterfaceIsHardwareUnlessItResolvesBelowDevicesVirtual) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array. The test needs
  // only this folder and no network namespace, and therefore never skips.
  char tmpl[] = "/tmp/mdns-sys-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "class/net");
  fs::create_directories(root / "devices/pci0000:00/0000:00:03.0/net/eth0");
  fs::create_directories(root / "devices/virtual/net/veth0");
  // As in the real /sys, the class entry is a relative link into the devices tree. It is resolved
  // from class/net, so two steps up lead to the root folder.
  fs::create_directory_symlink("../../devices/pci0000:00/0000:00:03.0/net/eth0",
                               root / "class/net/eth0");
  fs::create_directory_symlink("../../devices/virtual/net/veth0", root / "class/net/veth0");
  const std::string net = (root / "class/net").string();
  // A name that does not exist is a plain false, while an empty name or one with a path in it must
  // be an error.
  struct Case {
    const char* name;
    std::optional<bool> want;  // nullopt: an error
  } cases[] = {
      {"eth0", true},     {"veth0", false}, {"missing", false}, {"../devices", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HardwareInterface(c.name, net);
    if (!c.want) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    }
  }
  fs::remove_all(root);
  EXPECT_TRUE(PrivateIPv4("172.31.255.1"));
  EXPECT_FALSE(PrivateIPv4("172.32.0.1"));
  EXPECT_FALSE(PrivateIPv4("127.0.0.1"));
  EXPECT_FALSE(PrivateIPv4("192.169.0.1"));
}

}  // namespace
}  // namespace platform::localtransfer::mdns
