// The local field link end to end: the link's HTTPS server on a private address, the management
// routes, the tables in the test PostgreSQL, and the DNS-SD announcement. The test is the field
// device. The link needs a private IPv4 address, so this binary moves into a network namespace of
// its own with a veth pair (vt1 10.204.0.2 for the server, vt0 10.204.0.1 for the device); the
// host's network is never used. The database stays on the host's loopback, reached through a
// small forwarder whose outgoing sockets are made by a thread that stays in the host namespace.
#include "internal/executionbilling/fieldlink/fieldlink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/crypto/sha2.h"
#include "base/crypto/x509.h"
#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/http/client.h"
#include "base/http/httptest.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/fieldlink/localstate.h"
#include "internal/quoteaccess/quoteaccess_testing.h"

namespace executionbilling::fieldlink {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// The address has to agree with the one FieldLinkNetwork gives to vt1. The link binds to it, the
// certificate must name it as its sole IP address, and the DNS-SD test expects it in the A record,
// so a change here needs the same change in the setup command.
constexpr const char* kLinkHost = "10.204.0.2";

// --- the namespace and the database forwarder ------------------------------------------------

void FieldLinkPump(int a, int b) {
  // One thread carries both directions of a connection and owns both descriptors. The first end of
  // file or error on either side ends the whole pump, and both sockets are closed together, so
  // there is no half-closed state.
  char buffer[64 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // poll reports POLLHUP and POLLERR without being asked for them. They are sent on to read,
      // which either drains the bytes still queued or returns zero or less and so ends the loop.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        done = true;
        break;
      }
      // A write may take just part of the block, so the rest is sent from the new offset: with
      // 65536 bytes read and 40000 accepted, the next write starts at 40000 with 25536 left. The
      // peer of fds[i] is fds[1 - i].
      for (ssize_t off = 0; off < got;) {
        ssize_t put = ::write(fds[1 - i].fd, buffer + off, static_cast<size_t>(got - off));
        if (put <= 0) {
          done = true;
          break;
        }
        off += put;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

// Why the namespace could not be made, or empty once it is in place.
const std::string& FieldLinkNetwork() {
  // The static initialiser runs once per process, so the first test builds the network and later
  // ones get the stored answer. unshare moves just the calling thread, and threads started
  // afterwards inherit its namespace; this therefore has to run before the database pool and the
  // link start threads of their own.
  static const std::string refused = []() -> std::string {
    const char* url = std::getenv("VARNESTRA_TEST_DATABASE_URL");
    const std::string text = url != nullptr ? url : "";
    const size_t at = text.find("@127.0.0.1:");
    if (at == std::string::npos) return "VARNESTRA_TEST_DATABASE_URL must name 127.0.0.1";
    const int db_port = std::atoi(text.c_str() + at + 11);
    // The handle to the host namespace must be opened before unshare, because afterwards the
    // thread's own entry names the new one. Namespaces belong to threads, hence thread-self. The
    // forwarder's thread later uses this descriptor to go back.
    const int host_ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_ns < 0 || ::unshare(CLONE_NEWNET) != 0) {
      return std::string("cannot make a network namespace: ") + std::strerror(errno);
    }
    // A new namespace starts with its loopback down. Both ends of the pair live in this one
    // namespace, so a multicast packet from vt0 reaches vt1 with a source address that is itself
    // local; accept_local and the disabled rp_filter let it in. The multicast route sends such
    // traffic out through vt0. The "|| exit 1" keeps a failed write for one interface from being
    // hidden by a later success.
    const char* setup =
        "ip link set lo up && ip link add vt0 type veth peer name vt1 && "
        "ip addr add 10.204.0.1/24 dev vt0 && ip addr add 10.204.0.2/24 dev vt1 && "
        "ip link set vt0 up && ip link set vt1 up && ip route add 224.0.0.0/4 dev vt0 && "
        "for c in all default vt0 vt1; do "
        "echo 1 > /proc/sys/net/ipv4/conf/$c/accept_local && "
        "echo 0 > /proc/sys/net/ipv4/conf/$c/rp_filter || exit 1; done";
    if (std::system(setup) != 0) return "cannot set up the veth pair (ip)";
    // A socket stays in the namespace in which it was created. This one is made after unshare, so
    // it takes the database's port on the new loopback without meeting the real database on the
    // host's, and the test URL works unchanged.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(db_port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 64) != 0) {
      return std::string("cannot listen for the database: ") + std::strerror(errno);
    }
    // The thread outlives this initialiser, so it copies the descriptors and the address instead
    // of referring to locals. It is detached and accepts until the process ends.
    std::thread([host_ns, listener, local] {
      // setns moves this thread alone. The listener it accepts on still belongs to the test
      // namespace, while sockets created from here on belong to the host.
      if (::setns(host_ns, CLONE_NEWNET) != 0) return;
      for (;;) {
        int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) continue;
        int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address is the one the listener is bound to, but this socket was made in the host
        // namespace, so the connection reaches the real database. If it is refused, the accepted
        // side is closed too and the database client sees its connection end.
        if (::connect(out, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
          ::close(in);
          ::close(out);
          continue;
        }
        std::thread(FieldLinkPump, in, out).detach();
      }
    }).detach();
    return "";
  }();
  return refused;
}

// --- the fixture --------------------------------------------------------------------------------

class FieldLinkTest : public ::testing::Test {
 protected:
  // The network has to come first, since everything after it may start threads. When it is refused
  // the test is skipped, but TearDown still runs, which is why TearDown checks cancel_ and root_
  // before using them.
  void SetUp() override {
    if (!FieldLinkNetwork().empty()) GTEST_SKIP() << FieldLinkNetwork();
    db_ = std::make_unique<quoteaccess::testing::QuoteAccessDatabase>();
    ASSERT_TRUE(db_->ok());
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/fieldlink-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The attachments get a parent folder inside root_ because transfer markers are siblings of
    // that folder: the tests create them as "data/.attachments" plus a suffix, and they are
    // removed together with root_.
    attachments_ = root_ + "/data/attachments";
    // This is just a path at first. The link creates the folder itself, and
    // ARunningLinkShowsItsIdentity checks the permissions it was given.
    state_ = root_ + "/link-state";
    fs::create_directories(attachments_);
    db_->Bind("ACTIVE");
    manager_ = db_->AddUser({});
    // The store runs on clock_, so tests can move time past offer expiry and rate windows with
    // Advance and without waiting.
    store_ = std::make_shared<Store>(db_->pool(), clock_.AsClock(), db_->quote_access(), nullptr,
                                     attachments_);
    auto pairing = std::make_shared<exchange::productPairing>();
    handler_ = std::make_unique<Handler>(
        store_, pairing, std::make_shared<exchange::productListener>(store_, pairing));
    served_ = std::make_unique<platform::members::testing::ServedHandler>(
        handler_->AsHandler(), std::initializer_list<std::span<const std::string_view>>{kRoutes});
    // ctx_ stands for the life of the serving process. A link started with it runs until cancel_
    // is called, either by a test or by TearDown.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Each test in the process gets its own port, 19400 for the first, 19401 for the second and so
    // on, so a link that is still closing cannot block the next one from binding.
    port_ = 19400 + next_port_++;
    // This comes last because it sends requests through served_ as manager_. A fatal failure
    // inside it returns from MakeCase alone, but googletest then leaves out the test body.
    MakeCase();
  }
  // The context is cancelled first so that a running link is told to stop before the handler goes,
  // and the folders holding its certificate and attachments are removed last.
  void TearDown() override {
    if (cancel_) cancel_();
    handler_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // An empty error means success, which is why the tests write ASSERT_FALSE(StartLink()). With the
  // default argument the link publishes the origin it is bound to, the same text as Origin().
  base::Error StartLink(std::string advertised = "") {
    return handler_->StartLAN(ctx_, Address(), state_, attachments_, advertised);
  }
  std::string Address() const { return std::string(kLinkHost) + ":" + std::to_string(port_); }
  std::string Origin() const { return "https://" + Address(); }

  // The rest is appended directly after "/field-link", so it needs its own leading slash. Without
  // an actor the request is made as manager_.
  base::http::ResponseRecorder Manage(const std::string& method, const std::string& rest,
                                      std::string body = "",
                                      std::optional<base::uuid::Uuid> actor = std::nullopt) {
    return served_->Do(method, "/api/v1/execution-cases/" + case_id_ + "/field-link" + rest,
                       actor ? *actor : manager_, std::move(body));
  }
  // The current revision is read just before the command and sent as expectedRevision, with a new
  // operation id each time, so consecutive calls do not conflict. The payload is pasted in as raw
  // JSON. The command is sent as manager_; one from another user has to be built by hand.
  base::http::ResponseRecorder Command(const std::string& type, const std::string& payload) {
    const int64_t revision = Revision();
    return served_->Do("POST", "/api/v1/execution-cases/" + case_id_ + "/commands", manager_,
                       R"({"expectedRevision":)" + std::to_string(revision) +
                           R"(,"operationId":")" + base::uuid::NewV4().ToString() +
                           R"(","type":")" + type + R"(","payload":)" + payload + "}");
  }
  // A body that does not parse or has no "data" yields a default Value. Callers that follow Find
  // with an arrow, such as Revision, therefore need a case the manager can still read.
  Value Case() {
    auto rec = served_->Do("GET", "/api/v1/execution-cases/" + case_id_, manager_);
    auto v = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
    return v && v->Find("data") ? *v->Find("data") : Value();
  }
  int64_t Revision() { return Case().Find("revision")->Int64().value_or(-1); }
  static Value Data(const base::http::ResponseRecorder& rec) {
    auto v = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
    return v && v->Find("data") ? *v->Find("data") : Value();
  }

  // The steps depend on each other: commands need case_id_ for their path, ASSIGN names the line
  // that SAVE_LINE created, and the server chooses the assignment's id, so it is read back from
  // the case's first and sole assignment.
  void MakeCase() {
    auto rec =
        served_->Do("POST", "/api/v1/execution-cases", manager_,
                    R"({"name":"Tower","acceptanceBasis":"signed","initialCapabilities":[]})");
    ASSERT_EQ(rec.code(), 201) << rec.body();
    case_id_ = std::string(Data(rec).Find("id")->string_value());
    ASSERT_EQ(Command("SAVE_LINE", R"({"id":")" + line_ +
                                       R"(","name":"Wall","unit":"m","contractQuantity":"5"})")
                  .code(),
              200);
    ASSERT_EQ(Command("ASSIGN", R"({"subject":")" + crew_ +
                                    R"(","displayName":"Crew","lineIds":[")" + line_ +
                                    R"("],"canViewPrice":false,"attachmentVersionIds":[],)"
                                    R"("revoked":false})")
                  .code(),
              200);
    assignment_ = std::string(Case().Find("assignments")->elements()[0].Find("id")->string_value());
  }

  // Equal arguments give equal bytes, which the repeat test relies on. The record id and the dates
  // are fixed, so a different quantity under the same batch id is the same batch with other
  // content. The source's actorSubject stays crew_ even when another author is asked for, so that
  // case differs in the record alone.
  std::string Batch(const std::string& batch_id, const std::string& quantity = "1",
                    std::string author = "", std::string assignment = "") const {
    if (author.empty()) author = crew_;
    if (assignment.empty()) assignment = assignment_;
    return R"({"format":"velmaris-field-exchange/v1","kind":"FIELD_REPORTS","batchId":")" +
           batch_id +
           R"(","createdAt":"2026-03-01T10:00:00Z","source":{"product":"tuvokestrand",)"
           R"("installationId":null,"organizationId":null,"actorSubject":")" +
           crew_ + R"("},"caseId":")" + case_id_ + R"(","assignmentId":")" + assignment +
           R"(","records":[{"id":"fe000000-0000-4000-8000-000000000011","revision":1,"itemId":")" +
           line_ + R"(","itemRevision":1,"authorSubject":")" + author +
           R"(","recordDate":"2026-03-01","recordedAt":"2026-03-01T09:00:00Z","location":"",)"
           R"("purpose":"COMPLETION","quantity":")" +
           quantity + R"(","unit":"m","note":""}]})";
  }

  // One request to the link as the field device sends it.
  base::http::ClientResponse Link(const std::string& method, const std::string& path,
                                  const std::string& body = "",
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::http::ClientRequest req;
    req.method = method;
    req.url = Origin() + path;
    req.body = body;
    // The default type is set before the caller's headers, and Set replaces a value, so a test can
    // override Content-Type by passing its own.
    if (method == "POST") req.header.Set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    // The certificate the link wrote to state_ is the trust anchor, so the link must have been
    // started before this is called. Responses are capped at 16 MiB.
    base::http::Client client(
        {.max_response_bytes = 16 << 20, .ca_file = state_ + "/certificate.pem"});
    // A transport error is recorded as a test failure, and a default response is returned so the
    // caller can go on to its own checks without dereferencing a failed result.
    auto res = client.Do(base::Context::Background(), req);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : base::http::ClientResponse{};
  }
  // The endpoint sent must be the one the link publishes, so this suits a link started without an
  // advertised endpoint. On failure the result is an empty string and the test goes on, already
  // marked as failed.
  std::string Offer() {
    auto rec =
        Manage("POST", "/offers",
               R"({"assignmentId":")" + assignment_ + R"(","endpoint":")" + Origin() + R"("})");
    EXPECT_EQ(rec.code(), 200) << rec.body();
    const Value doc = Data(rec);
    const Value* code = doc.Find("pairCode");
    return code != nullptr ? std::string(code->string_value()) : "";
  }
  // A pairing's credential (claims an offer made just now).
  std::string Pair() {
    // Offer runs first, as part of building the body, so each call makes a new offer and uses it
    // up. The claim also counts as one request in the link's rate window.
    auto res = Link("POST", "/field-link/v1/claim", R"({"pairCode":")" + Offer() + R"("})");
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = base::json::Parse(res.body);
    return v && v->Find("credential") ? std::string(v->Find("credential")->string_value()) : "";
  }
  std::vector<std::pair<std::string, std::string>> Bearer(const std::string& credential) {
    return {{"Authorization", "Bearer " + credential}};
  }

  // googletest makes a new fixture object for each test, so the counter has to be static for the
  // ports to differ.
  static inline int next_port_ = 0;
  // Before the machine's own date, which the device checks the certificate against.
  base::timeutil::SteppingClock clock_{base::Time::FromUnixSeconds(1'767'225'600)};
  // Members are destroyed in reverse order, so the store declared below is released before the
  // database whose pool it was given.
  std::unique_ptr<quoteaccess::testing::QuoteAccessDatabase> db_;
  std::string root_, attachments_, state_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::members::testing::ServedHandler> served_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  int port_ = 0;
  base::uuid::Uuid manager_;
  std::string case_id_, assignment_;
  // These ids are chosen by the test, unlike the case and assignment ids, so request bodies can
  // name the line and the crew before the server has answered anything.
  const std::string line_ = "fe000000-0000-4000-8000-00000000001e";
  const std::string crew_ = "tarnvik:fe000000-0000-4000-8000-00000000c4e3";
};

// The whole body is compared, including key order and the final newline. With no link the status
// still answers 200 with empty values, while an offer is forbidden even though the assignment
// exists and the actor manages the case.
TEST_F(FieldLinkTest, WithoutALinkTheStatusIsOffAndOffersAreRefused) {
  auto status = Manage("GET", "/status");
  ASSERT_EQ(status.code(), 200);
  EXPECT_EQ(
      status.body(),
      R"({"data":{"certificateSha256":"","enabled":false,"endpoints":[],"port":0,"serverId":""}})"
      "\n");
  auto offer =
      Manage("POST", "/offers",
             R"({"assignmentId":")" + assignment_ + R"(","endpoint":")" + Origin() + R"("})");
  EXPECT_EQ(offer.code(), 403);
  EXPECT_EQ(offer.body(), "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n");
}

TEST_F(FieldLinkTest, ARunningLinkShowsItsIdentity) {
  ASSERT_FALSE(StartLink());
  // The expected identity is worked out from the certificate on disk and not from the link. Both
  // values depend on the DER bytes: the server id is a version 5 UUID of them and the pin their
  // SHA-256 in hex, so a new certificate means a new id and a new pin.
  const std::string der = *base::crypto::PemDecodeOne(
      "CERTIFICATE",
      base::fsutil::ReadFileCapped(state_ + "/certificate.pem", 1 << 20).value_or(""));
  const std::string server_id = base::uuid::V5(base::uuid::kNamespaceOid, der).ToString();
  const std::string pin = base::encoding::HexEncode(base::crypto::Sha256(der));
  auto status = Manage("GET", "/status");
  ASSERT_EQ(status.code(), 200);
  EXPECT_EQ(status.body(), R"({"data":{"certificateSha256":")" + pin +
                               R"(","enabled":true,"endpoints":[")" + Origin() + R"("],"port":)" +
                               std::to_string(port_) + R"(,"serverId":")" + server_id + "\"}}\n");
  auto info = base::crypto::ParseCertificate(der);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->p256_key && info->ecdsa_sha256 && info->signed_by_own_key);
  EXPECT_EQ(info->subject_common_name, "Velmaris local field link");
  // The device connects by address, so the certificate has to carry that address for the client's
  // host check to succeed.
  EXPECT_EQ(info->ip_addresses, std::vector<std::string>{kLinkHost});
  struct stat folder {
  }, cert{}, key{};
  ASSERT_EQ(::stat(state_.c_str(), &folder), 0);
  ASSERT_EQ(::stat((state_ + "/certificate.pem").c_str(), &cert), 0);
  ASSERT_EQ(::stat((state_ + "/private-key.pem").c_str(), &key), 0);
  // The mask 07777 removes the file type bits from st_mode and leaves the permission bits, so a
  // folder compares equal to 0700 and a file to 0600.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(cert.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_mode & 07777, 0600u);

  // The device reaches it with the certificate as its only trust, by the address it names.
  auto answer = Link("GET", "/field-link/v1/nothing", "", Bearer(std::string(43, 'a')));
  // An unknown path answers with an empty body, yet it carries the same protective headers as a
  // known route.
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.header.Get("Content-Security-Policy"),
            "default-src 'none'; frame-ancestors 'none'");
  EXPECT_EQ(answer.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer.header.Get("Cache-Control"), "no-store");

  // Stopping the link marks it unavailable.
  cancel_();
  // The link stops in the background after the cancellation, so the status is polled with short
  // pauses until it reports the link as off.
  for (int i = 0; i < 500 && Data(Manage("GET", "/status")).Find("enabled")->bool_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Data(Manage("GET", "/status")).Find("enabled")->bool_value());
}

TEST_F(FieldLinkTest, StartRefusalsStopTheStartUp) {
  // An identity that expired before the start: made eleven years ago.
  const base::Time now = clock_.Peek();
  // The identity is made ahead of the start with a moment 366 * 11 = 4026 days before the test
  // clock. Start finds it in the state folder and must refuse it; replacing it silently would
  // change the server id and pin that paired devices know.
  ASSERT_TRUE(lanCertificate(state_, kLinkHost, now - std::chrono::hours(24 * 366 * 11)));
  base::Error expired = StartLink();
  EXPECT_TRUE(base::Is(expired, kFieldLinkExpired)) << expired.Message();
  EXPECT_EQ(expired.Message(), "field link certificate expired; explicit re-pairing is required");

  // A certificate without its key is half an identity. The start is refused instead of a new pair
  // being made over it.
  fs::remove(state_ + "/private-key.pem");
  EXPECT_TRUE(base::Is(StartLink(), kLanTlsIncomplete));
  // Clearing the folder lets the last start of this test make a new identity. The two starts in
  // between fail on the advertised endpoint: one for the leading zero in the port, one for the
  // scheme.
  fs::remove_all(state_);
  EXPECT_TRUE(base::Is(StartLink("https://10.204.0.2:0443"), kFieldLinkEndpointCanonical));
  EXPECT_TRUE(base::Is(StartLink("http://10.204.0.2:443"), kFieldLinkEndpointOrigin));
  // Nothing listens after a refused start: the port is free for the one that works.
  EXPECT_FALSE(StartLink("https://192.168.9.9:443"));
  EXPECT_EQ(Data(Manage("GET", "/status")).Find("endpoints")->elements()[0].string_value(),
            "https://192.168.9.9:443");
}

// The three errors separate three kinds of fault. Text that is not a URL, such as port "44a", is
// invalid. A URL that is not a bare private IPv4 HTTPS origin with a port from 1 to 65535 fails
// the origin rule. One with the right meaning but another spelling, such as "0443" or "HTTPS", is
// not canonical.
TEST(FieldLinkEndpoint, AdvertisedEndpointMustBeACanonicalPrivateOrigin) {
  const std::string bound = "https://10.0.0.5:9443";
  struct Case {
    std::string advertised;
    base::Error want;  // empty: accepted
  } cases[] = {
      {"", {}},
      {"https://192.168.1.20:443", {}},
      {"https://172.16.0.1:65535", {}},
      {"https://192.168.1.20", kFieldLinkEndpointOrigin},
      {"https://192.168.1.20:443/", kFieldLinkEndpointOrigin},
      {"https://192.168.1.20:443?", kFieldLinkEndpointOrigin},
      {"https://192.168.1.20:443#x", kFieldLinkEndpointOrigin},
      {"http://192.168.1.20:443", kFieldLinkEndpointOrigin},
      {"https://user@192.168.1.20:443", kFieldLinkEndpointOrigin},
      {"https:192.168.1.20:443", kFieldLinkEndpointOrigin},
      {"https://8.8.8.8:443", kFieldLinkEndpointOrigin},
      {"https://127.0.0.1:443", kFieldLinkEndpointOrigin},
      {"https://[fd00::1]:443", kFieldLinkEndpointOrigin},
      {"https://lan.local:443", kFieldLinkEndpointOrigin},
      {"https://192.168.1.20:0", kFieldLinkEndpointOrigin},
      {"https://192.168.1.20:70000", kFieldLinkEndpointOrigin},
      {"https://192.168.01.20:443", kFieldLinkEndpointCanonical},
      {"https://192.168.1.20:0443", kFieldLinkEndpointCanonical},
      {"HTTPS://192.168.1.20:443", kFieldLinkEndpointCanonical},
      {"https://192.168.1.20:44a", kFieldLinkEndpointInvalid},
      {"://192.168.1.20:443", kFieldLinkEndpointInvalid},
      {"https://192.168.1.20 :443", kFieldLinkEndpointInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advertised);
    auto got = lanAdvertisedEndpoint(bound, c.advertised);
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      // An accepted endpoint comes back unchanged, and an empty one gives the bound origin.
      EXPECT_EQ(*got, c.advertised.empty() ? bound : c.advertised);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want.Message());
    }
  }
}

// Each row breaks one rule and expects the answer of the check that catches it. The order shows
// where two rules could apply: an oversized batch with an unknown credential gets 422 and not 403,
// so the body is judged before the credential is looked up.
TEST_F(FieldLinkTest, RequestsAreCheckedInOrderBeforeAnyWork) {
  ASSERT_FALSE(StartLink());
  const std::string claim = "/field-link/v1/claim";
  // Forty-three characters is the length of a real pair code, so this one passes the check of its
  // form and is refused with 403 because no offer matches. The row with 42 characters fails
  // earlier, with 422.
  const std::string code = R"({"pairCode":")" + std::string(43, 'x') + R"("})";
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;  // "" for an empty body
  } cases[] = {
      {"Origin",
       "POST",
       claim,
       code,
       {{"Origin", "https://evil.example"}},
       403,
       "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n"},
      {"Sec-Fetch-Site",
       "GET",
       "/field-link/v1/receipts/x",
       "",
       {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", "Bearer " + std::string(43, 'a')}},
       403,
       "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n"},
      {"upper-case type", "POST", claim, code, {{"Content-Type", "APPLICATION/JSON"}}, 415, ""},
      {"parameter before the type",
       "POST",
       claim,
       code,
       {{"Content-Type", "charset=utf-8; application/json"}},
       415,
       ""},
      {"42-character pair code",
       "POST",
       claim,
       R"({"pairCode":")" + std::string(42, 'x') + R"("})",
       {{"Content-Type", "application/json; charset=utf-8"}},
       422,
       "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n"},
      {"extra member",
       "POST",
       claim,
       R"({"pairCode":")" + std::string(43, 'x') + R"(","x":1})",
       {},
       422,
       "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n"},
      {"claim body over 4096 bytes",
       "POST",
       claim,
       R"({"pairCode":")" + std::string(43, 'x') + R"(")" + std::string(4100, ' ') + "}",
       {},
       422,
       "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n"},
      {"unknown pair code",
       "POST",
       claim,
       code,
       {},
       403,
       "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n"},
      {"no bearer",
       "POST",
       "/field-link/v1/reports",
       "{}",
       {},
       403,
       "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n"},
      {"lower-case bearer",
       "GET",
       "/field-link/v1/receipts/x",
       "",
       {{"Authorization", "bearer " + std::string(43, 'a')}},
       403,
       "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n"},
      {"short credential",
       "GET",
       "/field-link/v1/receipts/x",
       "",
       {{"Authorization", "Bearer " + std::string(42, 'a')}},
       403,
       "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n"},
      {"batch over 10 MiB",
       "POST",
       "/field-link/v1/reports",
       "{\"x\":\"" + std::string(10'485'760, 'x') + "\"}",
       {{"Authorization", "Bearer " + std::string(43, 'a')}},
       422,
       "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n"},
      {"two JSON values",
       "POST",
       "/field-link/v1/reports",
       "{} {}",
       {{"Authorization", "Bearer " + std::string(43, 'a')}},
       422,
       "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n"},
      {"unknown credential",
       "GET",
       "/field-link/v1/receipts/x",
       "",
       {{"Authorization", "Bearer " + std::string(43, 'a')}},
       403,
       "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n"},
  };
  // All 14 rows go to one link inside one rate window, well below its 120 requests, so no row
  // meets a 429. More rows must keep that total in mind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Link(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  }
}

// The two loops of 60 fill the window of 120 with refused requests on two different routes, so the
// request after them gets 429 whichever route it takes.
TEST_F(FieldLinkTest, OneRateWindowForAllClientsCountsRefusalsToo) {
  ASSERT_FALSE(StartLink());
  const std::string claim = "/field-link/v1/claim";
  // A browser's request is refused before it is counted.
  for (int i = 0; i < 5; ++i) {
    // If these five were counted, the window would be full after 55 of the report requests below,
    // and the 56th would answer 429 instead of 403.
    EXPECT_EQ(Link("POST", claim, "{}", {{"Origin", "https://x.example"}}).status, 403);
  }
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(Link("POST", claim, "{}", {{"Content-Type", "text/plain"}}).status, 415) << i;
  }
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Link("POST", "/field-link/v1/reports", "{}").status, 403);
  auto over = Link("POST", claim, "{}");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, "");
  // The window is fixed and does not slide: at 59 seconds it is still full, and being refused then
  // does not prolong it. At 60 seconds a new one begins, and the empty object reaches the body
  // check, which answers 422.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(Link("POST", claim, "{}").status, 429);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Link("POST", claim, "{}").status, 422);
}

TEST_F(FieldLinkTest, OfferClaimAndPairingLifecycle) {
  ASSERT_FALSE(StartLink());
  // The trailing slash makes the endpoint differ from the published one, which is invalid input.
  // The unknown assignment in the next request is forbidden instead.
  EXPECT_EQ(Manage("POST", "/offers",
                   R"({"assignmentId":")" + assignment_ + R"(","endpoint":")" + Origin() + R"(/"})")
                .code(),
            422);
  EXPECT_EQ(Manage("POST", "/offers",
                   R"({"assignmentId":")" + base::uuid::NewV4().ToString() + R"(","endpoint":")" +
                       Origin() + R"("})")
                .code(),
            403);
  auto offer =
      Manage("POST", "/offers",
             R"({"assignmentId":")" + assignment_ + R"(","endpoint":")" + Origin() + R"("})");
  ASSERT_EQ(offer.code(), 200) << offer.body();
  const Value doc = Data(offer);
  const std::string code(doc.Find("pairCode")->string_value());
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(doc.Find("format")->string_value(), "velmaris-field-link/v1");
  EXPECT_EQ(doc.Find("endpoint")->string_value(), Origin());
  EXPECT_EQ(doc.Find("caseId")->string_value(), case_id_);
  EXPECT_EQ(doc.Find("assigneeSubject")->string_value(), crew_);
  EXPECT_EQ(doc.Find("expiresAt")->string_value(),
            ledger::Timestamp(clock_.Peek() + std::chrono::seconds(300)));
  // Only the digest of the pair code is kept.
  EXPECT_EQ(db_->Text("SELECT count(*)::text FROM execution_field_offers WHERE secret_hash = $1",
                      ledger::HashBytes(code)),
            "1");

  // The link's answers are bare canonical JSON, without the "data" wrapper and final newline of
  // the management routes. The claim returns the credential, and a second claim with the same code
  // is refused.
  auto claimed = Link("POST", "/field-link/v1/claim", R"({"pairCode":")" + code + R"("})");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(claimed.header.Get("Content-Type"), "application/json");
  auto answer = base::json::Parse(claimed.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(base::json::Canonical(*answer), claimed.body);
  const std::string credential(answer->Find("credential")->string_value());
  EXPECT_EQ(credential.size(), 43u);
  EXPECT_EQ(answer->Find("serverId")->string_value(), doc.Find("serverId")->string_value());
  EXPECT_EQ(answer->Find("assignmentId")->string_value(), assignment_);
  EXPECT_EQ(Link("POST", "/field-link/v1/claim", R"({"pairCode":")" + code + R"("})").status, 403);

  // An offer past its five minutes is refused.
  const std::string late = Offer();
  // One second past the 300 allowed by expiresAt. The pairing made earlier is not bound by that
  // limit: its credential still works below.
  clock_.Advance(std::chrono::seconds(301));
  EXPECT_EQ(Link("POST", "/field-link/v1/claim", R"({"pairCode":")" + late + R"("})").status, 403);

  const std::string pairing(answer->Find("pairingId")->string_value());
  auto list = Data(Manage("GET", "/pairings"));
  // A single pairing shows that neither the repeated claim nor the late one created another.
  ASSERT_EQ(list.Find("pairings")->elements().size(), 1u);
  EXPECT_TRUE(list.Find("pairings")->elements()[0].Find("revokedAt")->is_null());

  const std::string receipts = "/field-link/v1/receipts/" + base::uuid::NewV4().ToString();
  // The batch id is unknown, so 404 means the credential was accepted and the lookup found
  // nothing. The same request after the revocation gives 403, which tells the two cases apart.
  EXPECT_EQ(Link("GET", receipts, "", Bearer(credential)).status, 404);
  auto first = Manage("DELETE", "/pairings/" + pairing);
  EXPECT_EQ(first.code(), 200);
  EXPECT_EQ(first.body(), "{\"data\":{\"revoked\":true}}\n");
  // The text is copied into a string at once, because the parsed document it comes from is a
  // temporary that ends with this statement.
  const std::string revoked_at(Data(Manage("GET", "/pairings"))
                                   .Find("pairings")
                                   ->elements()[0]
                                   .Find("revokedAt")
                                   ->string_value());
  clock_.Advance(std::chrono::seconds(30));
  // Revoking again succeeds but must keep the first revokedAt, although the clock has moved on by
  // 30 seconds.
  EXPECT_EQ(Manage("DELETE", "/pairings/" + pairing).code(), 200);
  EXPECT_EQ(Data(Manage("GET", "/pairings"))
                .Find("pairings")
                ->elements()[0]
                .Find("revokedAt")
                ->string_value(),
            revoked_at);
  EXPECT_EQ(Link("GET", receipts, "", Bearer(credential)).status, 403);
  EXPECT_EQ(Link("POST", "/field-link/v1/reports", Batch(base::uuid::NewV4().ToString()),
                 Bearer(credential))
                .status,
            403);
  // A well-formed but unknown pairing is not found, while the all-zero UUID is rejected as input.
  EXPECT_EQ(Manage("DELETE", "/pairings/" + base::uuid::NewV4().ToString()).code(), 404);
  EXPECT_EQ(Manage("DELETE", "/pairings/00000000-0000-0000-0000-000000000000").code(), 422);
  EXPECT_EQ(Manage("GET", "/other").code(), 404);
}

// The refused batches use the same batch id as the good one that follows. Its success shows that a
// refusal leaves nothing stored under that id.
TEST_F(FieldLinkTest, BatchesArriveOnceWithTheirReceipt) {
  ASSERT_FALSE(StartLink());
  const std::string credential = Pair();
  const std::string batch_id = "fe000000-0000-4000-8000-0000000000b1";
  const int64_t before = Revision();

  // Batches of another assignment or author change nothing.
  for (const std::string& bad :
       {Batch(batch_id, "1", "tarnvik:fe000000-0000-4000-8000-00000000dddd"),
        Batch(batch_id, "1", "", base::uuid::NewV4().ToString())}) {
    auto res = Link("POST", "/field-link/v1/reports", bad, Bearer(credential));
    EXPECT_EQ(res.status, 403);
  }
  EXPECT_EQ(Revision(), before);

  auto posted = Link("POST", "/field-link/v1/reports", Batch(batch_id), Bearer(credential));
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto receipt = base::json::Parse(posted.body);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(base::json::Canonical(*receipt), posted.body);
  EXPECT_EQ(receipt->Find("kind")->string_value(), "REPORT_RESULTS");
  EXPECT_EQ(receipt->Find("sourceBatchId")->string_value(), batch_id);
  EXPECT_EQ(receipt->Find("assignmentId")->string_value(), assignment_);
  EXPECT_TRUE(receipt->Find("feedback")->elements().empty());
  // The receipt and the import event name the manager who made the offer, not the crew member who
  // wrote the records: the device acts on that manager's authority.
  EXPECT_EQ(receipt->Find("source")->Find("actorSubject")->string_value(),
            "tarnvik:" + manager_.ToString());
  const Value c = Case();
  EXPECT_EQ(*c.Find("revision")->Int64(), before + 1);
  EXPECT_EQ(c.Find("events")->elements().back().Find("type")->string_value(), "IMPORT_REPORTS");
  EXPECT_EQ(c.Find("events")->elements().back().Find("actorId")->string_value(),
            manager_.ToString());

  // The same batch again, and the receipt route, answer the stored receipt and write nothing.
  EXPECT_EQ(Link("POST", "/field-link/v1/reports", Batch(batch_id), Bearer(credential)).body,
            posted.body);
  EXPECT_EQ(Link("GET", "/field-link/v1/receipts/" + batch_id, "", Bearer(credential)).body,
            posted.body);
  // Three successful answers for this batch, two posts and one receipt request, have raised the
  // revision by one in total. The next post reuses the id with quantity 2 and is a conflict, not a
  // correction.
  EXPECT_EQ(Revision(), before + 1);
  EXPECT_EQ(Link("POST", "/field-link/v1/reports", Batch(batch_id, "2"), Bearer(credential)).status,
            409);
  // The empty id leaves a path that ends in a slash. It still reaches the receipt route and is
  // refused as input, not answered as an unknown path.
  for (const std::string& bad : {std::string("not-a-uuid"), std::string(""),
                                 std::string("00000000-0000-0000-0000-000000000000")}) {
    EXPECT_EQ(Link("GET", "/field-link/v1/receipts/" + bad, "", Bearer(credential)).status, 422)
        << bad;
  }
}

// The credential is not touched here; the manager's row is changed directly in the database. The
// link looks at that row at each use, so a pairing made earlier stops working at once.
TEST_F(FieldLinkTest, TheManagersStandingDecidesEveryUse) {
  ASSERT_FALSE(StartLink());
  const std::string credential = Pair();
  const int64_t before = Revision();
  // No valid subject of the active binding: refused, nothing imported.
  db_->pool().Exec(db_->ctx(), "UPDATE local_users SET external_subject = 'local:x' WHERE id = $1",
                   manager_);
  EXPECT_EQ(Link("POST", "/field-link/v1/reports", Batch(base::uuid::NewV4().ToString()),
                 Bearer(credential))
                .status,
            403);
  // The refusal must leave no trace: the revision, the case's imports and the receipts table are
  // each checked.
  EXPECT_EQ(Revision(), before);
  EXPECT_EQ(Case().Find("imports")->elements().size(), 0u);
  EXPECT_EQ(db_->Text("SELECT count(*)::text FROM execution_field_receipts"), "0");

  // An inactive manager gives 401, unlike the 403 for an active one without a valid subject.
  db_->pool().Exec(db_->ctx(), "UPDATE local_users SET is_active = false WHERE id = $1", manager_);
  EXPECT_EQ(Link("POST", "/field-link/v1/reports", Batch(base::uuid::NewV4().ToString()),
                 Bearer(credential))
                .status,
            401);
}

// The requests carry an Origin header, which on its own would give 403. Getting 503 shows that the
// marker is checked before the browser rule, and the unknown path shows that it is checked before
// routing.
TEST_F(FieldLinkTest, ATransferMarkerRefusesEveryLinkRequest) {
  ASSERT_FALSE(StartLink());
  const std::string code = Offer();
  std::ofstream(root_ + "/data/.attachments.varnestra-transfer-source-freeze") << "";
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/field-link/v1/claim"},
                                                        {"POST", "/field-link/v1/reports"},
                                                        {"GET", "/field-link/v1/receipts/x"},
                                                        {"GET", "/nothing"}}) {
    SCOPED_TRACE(path);
    auto res =
        Link(method, path, R"({"pairCode":")" + code + R"("})", {{"Origin", "https://x.example"}});
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "TRANSFER_UNAVAILABLE\n");
    EXPECT_EQ(res.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  fs::remove(root_ + "/data/.attachments.varnestra-transfer-source-freeze");
  // The link recovers without a restart once the marker is gone, and the refused claim did not use
  // up the pair code.
  EXPECT_EQ(Link("POST", "/field-link/v1/claim", R"({"pairCode":")" + code + R"("})").status, 200);
}

TEST_F(FieldLinkTest, EveryTransferMarkerAndAnUnreadableOneRefuse) {
  ASSERT_FALSE(StartLink());
  for (const char* suffix : {".varnestra-transfer-quarantine", ".varnestra-transfer-source-retired",
                             ".varnestra-transfer-source-freeze"}) {
    SCOPED_TRACE(suffix);
    const std::string marker = root_ + "/data/.attachments" + suffix;
    // A marker counts by its presence: a folder of that name refuses just as an empty file does.
    // Each marker is removed before the next is made, so every 503 is caused by one marker alone.
    for (bool folder : {false, true}) {
      if (folder) {
        fs::create_directory(marker);
      } else {
        std::ofstream(marker) << "";
      }
      EXPECT_EQ(Link("POST", "/field-link/v1/claim", "{}").status, 503) << folder;
      fs::remove(marker);
    }
  }
  // With no marker left the empty object reaches the claim's body check, so the 503 answers above
  // came from the markers.
  EXPECT_EQ(Link("POST", "/field-link/v1/claim", "{}").status, 422);
}

// The assignment is checked again at the claim, not just when the offer is made. The refused claim
// leaves claimed_at null, which the query shows as "open", and creates no pairing.
TEST_F(FieldLinkTest, AClaimNeedsTheAssignmentAsItWasOffered) {
  ASSERT_FALSE(StartLink());
  const std::string code = Offer();
  ASSERT_EQ(Command("REVOKE_ASSIGNMENT",
                    R"({"assignmentId":")" + assignment_ + R"(","reason":"crew left"})")
                .code(),
            200);
  EXPECT_EQ(Link("POST", "/field-link/v1/claim", R"({"pairCode":")" + code + R"("})").status, 403);
  EXPECT_EQ(db_->Text("SELECT coalesce(claimed_at::text, 'open') FROM execution_field_offers"),
            "open");
  EXPECT_EQ(db_->Text("SELECT count(*)::text FROM execution_field_pairings"), "0");
  // A revoked assignment gets no new offer either.
  EXPECT_EQ(Manage("POST", "/offers",
                   R"({"assignmentId":")" + assignment_ + R"(","endpoint":")" + Origin() + R"("})")
                .code(),
            403);
}

TEST_F(FieldLinkTest, ADeviceLosesItsRightsWithItsManager) {
  ASSERT_FALSE(StartLink());
  const std::string credential = Pair();
  const base::uuid::Uuid other = db_->AddUser({});
  ASSERT_EQ(
      Command("GRANT", R"({"userId":")" + other.ToString() + R"(","capabilities":["MANAGE"]})")
          .code(),
      200);
  // The revision is read before the change because the next command needs it. At the end it has
  // grown by one, for the demotion, so the refused batch added nothing.
  const int64_t revision = Revision();
  auto demoted =
      served_->Do("POST", "/api/v1/execution-cases/" + case_id_ + "/commands", other,
                  R"({"expectedRevision":)" + std::to_string(revision) + R"(,"operationId":")" +
                      base::uuid::NewV4().ToString() + R"(","type":"GRANT","payload":{"userId":")" +
                      manager_.ToString() + R"(","capabilities":["REVIEW"]}})");
  ASSERT_EQ(demoted.code(), 200) << demoted.body();
  EXPECT_EQ(Link("POST", "/field-link/v1/reports", Batch(base::uuid::NewV4().ToString()),
                 Bearer(credential))
                .status,
            403);
  EXPECT_EQ(Revision(), revision + 1);
  // The management routes need MANAGE as well; a user without a grant does not see the case.
  EXPECT_EQ(Manage("GET", "/status").code(), 403);
  EXPECT_EQ(Manage("GET", "/status", "", db_->AddUser({})).code(), 404);
}

// No link is started, so the limit holds on the management routes whether or not one runs. The
// window is filled through the status route and the refusal comes from the pairings route, which
// shows that they share it.
TEST_F(FieldLinkTest, ManagementRoutesShareOneRateWindow) {
  for (int i = 0; i < 120; ++i) ASSERT_EQ(Manage("GET", "/status").code(), 200) << i;
  auto over = Manage("GET", "/pairings");
  EXPECT_EQ(over.code(), 429);
  EXPECT_EQ(over.body(), "");
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(Manage("GET", "/pairings").code(), 200);
}

// A blank before the media type never survives an HTTP parser, so the link's handler is asked
// directly.
TEST_F(FieldLinkTest, TheMediaTypeIsComparedAsSent) {
  // The test holds this link itself, outside the handler, so that it can call ServeHTTP without an
  // HTTP parser or TLS in between.
  auto link = LANLink::Start(ctx_, store_, Address(), state_, attachments_, "");
  ASSERT_TRUE(link) << link.error().Message();
  // The text before any semicolon must match exactly, without trimming blanks. A 422 here means
  // that the type was accepted and the body "{}" then failed.
  for (const auto& [type, status] :
       std::vector<std::pair<std::string, int>>{{" application/json", 415},
                                                {"application/json ", 415},
                                                {"application/json;charset=utf-8", 422},
                                                {"application/json", 422}}) {
    SCOPED_TRACE("[" + type + "]");
    base::http::TestRequest req = base::http::NewRequest("POST", "/field-link/v1/claim", "{}");
    req.header.Set("Content-Type", type);
    base::http::ResponseRecorder rec;
    (*link)->ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), status);
  }
}

// --- DNS-SD ------------------------------------------------------------------------------------

std::string FieldLinkName(const std::string& p, size_t& at) {
  // Reads a DNS name at the given offset and moves the offset past it. The bytes 4 "_tcp" 5
  // "local" 0 at offset 20 give "_tcp.local." and leave the offset at 32. Reading beyond the
  // packet throws from at().
  std::string name;
  size_t pos = at;
  bool jumped = false;
  // Labels and pointers both count as hops, so pointers that lead back to each other end after 64
  // steps instead of running for ever.
  for (int hops = 0; hops < 64; ++hops) {
    const auto length = static_cast<uint8_t>(p.at(pos));
    // Two set top bits mark a pointer whose other 14 bits are an offset from the start of the
    // packet: 0xC0 0x0C points to 12. In the record itself it takes two bytes, so the caller's
    // offset moves just past the first pointer and later jumps leave it alone.
    if ((length & 0xc0) == 0xc0) {
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = static_cast<size_t>(((length & 0x3f) << 8) | static_cast<uint8_t>(p.at(pos + 1)));
      continue;
    }
    if (length == 0) {
      if (!jumped) at = pos + 1;
      return name + ".";
    }
    if (!name.empty()) name += '.';
    name += p.substr(pos + 1, length);
    pos += 1 + length;
  }
  return "<loop>";
}

TEST_F(FieldLinkTest, TheLinkIsAnnouncedForDnsSd) {
  ASSERT_FALSE(StartLink());
  const std::string server_id(Data(Manage("GET", "/status")).Find("serverId")->string_value());
  // A legacy unicast query from the device's side: the answer comes straight back.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks one. A source port other than 5353 marks the query as
  // a legacy one, which is answered by unicast to that port.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.204.0.1", &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ip_mreqn via{};
  // Multicast is sent out through vt0, the device's end, so that the query arrives at the link's
  // side on vt1.
  via.imr_ifindex = static_cast<int>(::if_nametoindex("vt0"));
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  // The header is id 0x1234, no flags and one question. The length is given explicitly because the
  // text contains zero bytes, which would otherwise end it.
  std::string query("\x12\x34\0\0\0\x01\0\0\0\0\0\0", 12);
  for (std::string label : {"_velmaris-field", "_tcp", "local"}) {
    query += static_cast<char>(label.size());
    query += label;
  }
  // The first zero ends the name; then come type 12 (PTR) and class 1 (IN), two bytes each.
  query += std::string("\0\0\x0c\0\x01", 5);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  ASSERT_GT(::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group),
                     sizeof group),
            0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "no DNS-SD answer";
  std::string reply(9000, '\0');
  reply.resize(static_cast<size_t>(::recv(fd, reply.data(), reply.size(), 0)));
  ::close(fd);

  auto u16 = [&](size_t at) {
    return (static_cast<uint8_t>(reply.at(at)) << 8) | static_cast<uint8_t>(reply.at(at + 1));
  };
  ASSERT_EQ(u16(0), 0x1234);
  size_t at = 12;
  // The reply may repeat the question, so the names and the four bytes of type and class after
  // each are skipped to reach the first record.
  for (int i = 0; i < u16(4); ++i) {
    FieldLinkName(reply, at);
    at += 4;
  }
  std::string instance, host, address;
  std::vector<std::string> txt;
  int port = 0;
  // The answer, authority and additional counts are added up, because the SRV, TXT and address
  // records may come in a later section than the PTR record.
  const int records = u16(6) + u16(8) + u16(10);
  for (int i = 0; i < records; ++i) {
    const std::string name = FieldLinkName(reply, at);
    const int type = u16(at);
    // After the name come type, class, a four-byte lifetime and the data length, 10 bytes in all,
    // so the length is at 8 and the data at 10. The copy in rd can be moved freely while at still
    // finds the next record.
    const size_t length = static_cast<size_t>(u16(at + 8));
    size_t rd = at + 10;
    if (type == 12) instance = FieldLinkName(reply, rd);
    if (type == 33) {
      // SRV data starts with priority and weight, two bytes each, so the port is at 4 and the
      // target name at 6.
      port = u16(rd + 4);
      rd += 6;
      host = FieldLinkName(reply, rd);
    }
    if (type == 16) {
      // TXT data is a run of strings, each after a length byte: "version=1" takes 1 + 9 bytes.
      for (size_t t = rd; t < rd + length; t += 1 + static_cast<uint8_t>(reply[t])) {
        txt.push_back(reply.substr(t + 1, static_cast<uint8_t>(reply[t])));
      }
    }
    if (type == 1) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, reply.data() + rd, text, sizeof text);
      address = text;
    }
    at += 10 + length;
  }
  // The first eight characters are the UUID's first group. They appear in both the instance and
  // the host name, while the full id travels in the TXT record, whose entries are compared in
  // order.
  const std::string short_id = server_id.substr(0, 8);
  EXPECT_EQ(instance, "Velmaris Field " + short_id + "._velmaris-field._tcp.local.");
  EXPECT_EQ(host, "velmaris-" + short_id + ".local.");
  EXPECT_EQ(port, port_);
  EXPECT_EQ(address, kLinkHost);
  EXPECT_EQ(txt, (std::vector<std::string>{"serverId=" + server_id, "version=1"}));
}

}  // namespace
}  // namespace executionbilling::fieldlink
