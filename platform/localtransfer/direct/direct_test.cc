// Direct transfers between two clients of this package over a veth pair in a network namespace
// of the test's own (direct endpoints must be private and not loopback), with the fake
// authority over HTTPS answering sessions, checks, endpoints and key lookups.
#include "platform/localtransfer/direct/direct.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "platform/localtransfer/receipt/receipt.h"
#include "tests/fakes/product_exchange_authority.h"
#include "tests/tls/test_ca.h"

namespace platform::localtransfer::direct {
namespace {

namespace fs = std::filesystem;
using Fake = vtest::FakeProductExchangeAuthority;

// Sender and receiver are two installations of one company, as WithPeerPins demands: it refuses a
// pin of another company and a pin of the client's own installation.
constexpr std::string_view kCompanyID = "6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a";
constexpr std::string_view kSenderID = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kReceiverID = "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d";
constexpr std::string_view kScope = "3f1d2c4b-5a69-4788-9aab-bccddeeff001";

// Returns an empty string when the network is ready, otherwise the reason why it is not. The
// static initializer runs the setup once per process, and later calls get the same answer. unshare
// moves only the calling thread, so threads that must reach the veth addresses have to be started
// after the first call.
const std::string& DirectTestNetwork() {
  static const std::string refused = []() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0) {
      return std::string("cannot make a network namespace: ") + std::strerror(errno);
    }
    if (std::system("ip link set lo up && ip link add vd0 type veth peer name vd1 && "
                    "ip addr add 10.202.0.1/24 dev vd0 && ip addr add 10.202.0.2/24 dev vd1 && "
                    "ip link set vd0 up && ip link set vd1 up") != 0) {
      return "cannot set up the veth pair (ip)";
    }
    return "";
  }();
  return refused;
}

// The public key record as the authority knows it, together with the private halves that only the
// party itself would hold.
struct Party {
  authority::Key key;
  base::crypto::Ed25519KeyPair signing;
  base::crypto::X25519KeyPair encryption;
};

// Builds a party whose record passes WithPeerPins: the key id is derived from the freshly made
// signing key, the generation is 1 and both public keys are in Base64. The expiry lies an hour
// ahead, well beyond the 110 s of a test session.
Party MakeParty(std::string_view product, std::string_view installation, std::string_view actor) {
  Party p{{}, base::crypto::Ed25519Generate(), base::crypto::X25519Generate()};
  p.key.identity = {std::string(kCompanyID), std::string(product), std::string(installation),
                    authority::SigningKeyID(p.signing.public_key), 1};
  p.key.ActorSubject = std::string(actor);
  p.key.SigningPublicKey = base::encoding::Base64Encode(p.signing.public_key);
  p.key.EncryptionPublicKey = base::encoding::Base64Encode(p.encryption.public_key);
  p.key.ExpiresAt = base::timeutil::SystemClock()() + std::chrono::hours(1);
  return p;
}

// 32 random bytes become 43 characters without padding. Used as an admission id, they decode to
// the 32 bytes that follow the 8-byte magic in the preamble.
std::string RandomText() {
  return base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32));
}

std::string Rfc3339(base::Time t) { return base::timeutil::FormatRfc3339(t); }

// Gives the bytes 1, 2, 3 and so on. The id must not be all zero, because Send refuses that.
stream::TransferID SomeTransferID() {
  stream::TransferID id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  return id;
}

// Sets up two clients that are pinned to each other and share one fake authority. The fake answers
// from the fixture's fields, so a test changes what the clients see by changing session_ or
// endpoint_ before it calls them.
class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto fake = Fake::Start(*ca_);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    auto client = authority::New(
        fake_->origin(), [](const base::Context&) { return std::string("credential"); },
        fake_->Transport());
    ASSERT_TRUE(client) << client.error().Message();
    authority_ = *client;

    // The order matters from here on: the session copies both keys, and ProgramAuthority registers
    // a path that contains the sender's key id.
    sender_ = MakeParty("tuvo", kSenderID, "device:tuvo-1");
    receiver_ = MakeParty("varnestra", kReceiverID, "installation:receiver");
    request_ = {std::string(kReceiverID), sender_.key.ActorSubject, std::string(kScope),
                "FIELD_REPORTS"};
    session_ = NewSession();
    ProgramAuthority();

    auto sending = Client::New(authority_, sender_.key.identity, sender_.encryption.private_key);
    ASSERT_TRUE(sending);
    auto receiving =
        Client::New(authority_, receiver_.key.identity, receiver_.encryption.private_key);
    ASSERT_TRUE(receiving);
    // Each side is pinned to exactly the other's key, so the tests that send also pass through the
    // acceptsPeer checks on both ends.
    auto pinned_sender = sending->WithPeerPins({receiver_.key});
    auto pinned_receiver = receiving->WithPeerPins({sender_.key});
    ASSERT_TRUE(pinned_sender && pinned_receiver);
    sending_.emplace(*pinned_sender);
    receiving_.emplace(*pinned_receiver);
  }

  // The sender is the initiator, and the actor, scope and payload type repeat those of request_
  // and of SignedDocument; a difference would make the receiver refuse the document. The session
  // ends after 110 s, which is earlier than the 120 s of kSendLimit, and its admission after 30 s.
  authority::DirectSession NewSession() {
    base::Time now = base::timeutil::SystemClock()();
    authority::DirectSession s;
    s.Profile = "tarnvik-direct/v1";
    s.AdmissionID = RandomText();
    s.SessionID = RandomText();
    s.InitiatorRoute = RandomText();
    s.ResponderRoute = RandomText();
    s.Initiator = sender_.key;
    s.Responder = receiver_.key;
    s.ActorSubject = sender_.key.ActorSubject;
    s.TargetScope = std::string(kScope);
    s.PayloadType = "FIELD_REPORTS";
    s.AdmissionExpiresAt = now + std::chrono::seconds(30);
    s.ExpiresAt = now + std::chrono::seconds(110);
    return s;
  }

  // Creating and resolving both answer with session_, which is how sender and receiver arrive at
  // the same pins, routes and session id. The handlers lock mu_ because requests can arrive from
  // the sending and the serving thread. Only the sender's key is published, since the receiver is
  // the side that verifies a signature.
  void ProgramAuthority() {
    fake_->Handle("POST /api/product-exchange/direct-sessions", [this](const Fake::Seen&) {
      std::lock_guard lock(mu_);
      ++creates_;
      return Fake::Answer{200, Fake::Data(DirectSessionToJson(session_))};
    });
    fake_->Handle("POST /api/product-exchange/direct-sessions/resolve", [this](const Fake::Seen&) {
      std::lock_guard lock(mu_);
      return Fake::Answer{200, Fake::Data(DirectSessionToJson(session_))};
    });
    fake_->Reply("POST /api/product-exchange/direct-sessions/check",
                 {200, Fake::Data(R"({"authorized":true})")});
    fake_->Reply("POST /api/product-exchange/check", {200, Fake::Data(R"({"authorized":true})")});
    // Reads endpoint_ at the time of the request, so the port chosen by a later Listen is the one
    // handed out.
    fake_->Handle("POST /api/product-exchange/endpoint/lookup", [this](const Fake::Seen&) {
      std::lock_guard lock(mu_);
      ++lookups_;
      return Fake::Answer{200, Fake::Data(R"({"installationId":")" + std::string(kReceiverID) +
                                          R"(","endpoint":")" + endpoint_ + R"(","updatedAt":")" +
                                          Rfc3339(base::timeutil::SystemClock()()) + "\"}")};
    });
    fake_->Reply("GET /api/product-exchange/keys/" + sender_.key.identity.KeyID,
                 {200, Fake::Data(authority::KeyToJson(sender_.key))});
  }

  // A signed field-report document from the sender to the receiver.
  std::string SignedDocument(std::string_view actor = {}) {
    // A different actor still gives a correctly signed document, but one that no longer matches
    // the session. The validity window runs from 5 s ago to 200 s ahead, so the document is
    // already valid when it is checked.
    base::Time now = base::timeutil::SystemClock()();
    verification::Header h;
    h.Protocol = std::string(verification::kProtocol);
    h.MessageID = "11111111-2222-4333-8444-555555555555";
    h.TransferID = "66666666-7777-4888-9999-aaaaaaaaaaaa";
    h.CompanyID = std::string(kCompanyID);
    h.Product = "tuvo";
    h.InstallationID = std::string(kSenderID);
    h.KeyID = sender_.key.identity.KeyID;
    h.KeyGeneration = 1;
    h.ActorSubject = actor.empty() ? sender_.key.ActorSubject : std::string(actor);
    h.RecipientCompanyID = std::string(kCompanyID);
    h.RecipientProduct = "varnestra";
    h.RecipientInstallationID = std::string(kReceiverID);
    h.TargetScope = std::string(kScope);
    h.PayloadType = "FIELD_REPORTS";
    std::string payload = R"({"reports":[]})";
    // The signature below covers the encoded header only; the payload is bound to it through this
    // hash.
    h.PayloadSHA256 = base::crypto::Sha256Hex(payload);
    h.CreatedAt = now.UnixSeconds() - 5;
    h.ExpiresAt = now.UnixSeconds() + 200;
    verification::Envelope envelope;
    envelope.Header = verification::EncodeHeader(h);
    envelope.Payload = payload;
    auto signature = base::crypto::Ed25519Sign(sender_.signing.seed, envelope.Header);
    envelope.Signature.assign(reinterpret_cast<const char*>(signature->data()), signature->size());
    return receipt::EncodeDocument(envelope);
  }

  // Listens on 10.202.0.1 and serves one connection with the receiving client.
  struct Served {
    // Starts as a failure, so a server thread that never accepted a connection cannot pass for a
    // successful transfer.
    base::Result<stream::Delivered> result = base::Fail(base::Error("not served"));
    // Atomic because the commit callback runs outside the test's main thread.
    std::atomic<int> commits{0};
  };
  // The caller must keep served alive until the thread is joined, and must join before reading its
  // result. The listener is closed after one accept, so a further connection is refused instead of
  // waiting in the backlog. The null lookup sends each document through Verify, never through
  // RevalidateStored.
  std::thread Serve(Served& served, int listener) {
    return std::thread([this, &served, listener] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      if (fd < 0) return;
      served.result = receiving_->ReceiveStored(
          base::Context::Background(), SocketConnection(fd), nullptr,
          [&served](const base::Context&, const stream::Received& r) -> base::Result<std::string> {
            ++served.commits;
            // The receipt is computed from the stored bytes, so a test can work out the expected
            // value from its own document.
            return "receipt:" + base::crypto::Sha256Hex(r.Transfer.Payload);
          });
    });
  }

  // Binds to port 0, so the kernel picks a free port, and getsockname reads back which one. The
  // result goes into endpoint_, where the lookup handler finds it; Listen must therefore run
  // before Send asks for the endpoint.
  int Listen() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.202.0.1", &at.sin_addr);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), size), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    endpoint_ = "10.202.0.1:" + std::to_string(ntohs(at.sin_port));
    return listener;
  }

  // Checks only that the receipt starts with "receipt:", since rfind with position 0 can match
  // nowhere else. Comparing the hash is left to the test.
  static stream::ReceiptCheck AcceptReceipt() {
    return [](const base::Context&, const stream::Delivered& d) -> base::Error {
      if (d.Receipt.rfind("receipt:", 0) != 0) return base::Error("unexpected receipt");
      return {};
    };
  }

  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<Fake> fake_;
  std::shared_ptr<authority::Client> authority_;
  Party sender_, receiver_;
  authority::DirectRequest request_;
  std::mutex mu_;
  authority::DirectSession session_;
  int creates_ = 0, lookups_ = 0;
  std::string endpoint_ = "10.202.0.1:9";
  // Optional because Client has no public default constructor; SetUp fills both in.
  std::optional<Client> sending_, receiving_;
};

// Each single-key case breaks one rule of WithPeerPins. Most start from the receiver's good key
// and change one field, so a refusal points to that field.
TEST_F(DirectTest, PinsMustBeKeysOfOtherInstallationsOfThisCompany) {
  auto bad_key_id = receiver_.key;
  // The id is well formed but belongs to the sender's signing key, so it differs from the one
  // computed from the receiver's.
  bad_key_id.identity.KeyID = sender_.key.identity.KeyID;
  auto other_company = receiver_.key;
  other_company.identity.CompanyID = "7f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a";
  auto revoked = receiver_.key;
  revoked.Revoked = true;
  auto blank_actor = receiver_.key;
  // Two spaces are not an empty string; the pin is refused because the actor is trimmed before the
  // test for emptiness.
  blank_actor.ActorSubject = "  ";
  auto unknown_product = receiver_.key;
  unknown_product.identity.Product = "other";
  auto generation0 = receiver_.key;
  generation0.identity.KeyGeneration = 0;
  auto short_encryption = receiver_.key;
  // 31 bytes is one short of the 32 that an encryption key must decode to.
  short_encryption.EncryptionPublicKey = base::encoding::Base64Encode(std::string(31, 'k'));
  struct Case {
    std::string name;
    std::vector<authority::Key> pins;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"this installation", {sender_.key}},
      {"key id not of its signing key", {bad_key_id}},
      {"other company", {other_company}},
      {"revoked", {revoked}},
      {"blank actor", {blank_actor}},
      {"unknown product", {unknown_product}},
      {"generation 0", {generation0}},
      {"short encryption key", {short_encryption}},
      {"one bad among good", {receiver_.key, revoked}},
  };
  // This client has no pins. WithPeerPins works on a copy, so it stays that way through all the
  // cases, which the last expectation confirms.
  auto plain = Client::New(authority_, sender_.key.identity, sender_.encryption.private_key);
  ASSERT_TRUE(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pinned = plain->WithPeerPins(c.pins);
    ASSERT_FALSE(pinned.has_value());
    EXPECT_TRUE(base::Is(pinned.error(), ErrRejected));
  }
  auto pinned = plain->WithPeerPins({receiver_.key});
  ASSERT_TRUE(pinned);
  // Same identity and same key bytes, only the actor differs; that alone is enough for SameKey to
  // say no.
  auto other_actor = receiver_.key;
  other_actor.ActorSubject = "installation:someone-else";
  EXPECT_TRUE(pinned->acceptsPeer(receiver_.key));
  EXPECT_FALSE(pinned->acceptsPeer(other_actor)) << "an exact match only";
  EXPECT_TRUE(plain->acceptsPeer(other_actor)) << "the original client stays unpinned";
}

// The argument checks in Send come before the first authority call. Clearing the fake's record in
// each case and finding it still empty afterwards shows that nothing was asked.
TEST_F(DirectTest, SendRefusesBadCallsBeforeAskingTheAuthority) {
  stream::Transfer ok{SomeTransferID(), "x"};
  stream::Transfer zero{{}, "x"};
  // 16 MiB is 16,777,216 bytes; this payload has one byte more.
  stream::Transfer too_large{SomeTransferID(), std::string(kMaxPayload + 1, 'p')};
  struct Case {
    std::string name;
    std::string cached;
    stream::Transfer value;
    bool with_verify;
  };
  for (const auto& c : std::vector<Case>{{"zero id", "", zero, true},
                                         {"payload over 16 MiB", "", too_large, true},
                                         {"no receipt check", "", ok, false},
                                         {"loopback endpoint", "127.0.0.1:4000", ok, true},
                                         {"public endpoint", "8.8.8.8:4000", ok, true},
                                         {"port 0", "10.202.0.1:0", ok, true}}) {
    SCOPED_TRACE(c.name);
    fake_->ClearSeen();
    // The null pointer becomes an empty ReceiptCheck, which Send refuses: without it no receipt
    // could be checked.
    auto sent = sending_->Send(base::Context::Background(), c.cached, request_, c.value,
                               c.with_verify ? AcceptReceipt() : nullptr);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(base::Is(sent.error(), ErrRejected));
    EXPECT_TRUE(fake_->seen().empty());
  }
  fake_->ClearSeen();
  // The other side of the limit: a payload of exactly 16 MiB passes the checks and gets as far as
  // creating the session. The 503 ends the call there, so one request is seen and no connection is
  // needed.
  fake_->Reply("POST /api/product-exchange/direct-sessions", {503, "{}"});
  auto largest = sending_->Send(base::Context::Background(), "", request_,
                                {SomeTransferID(), std::string(kMaxPayload, 'p')}, AcceptReceipt());
  ASSERT_FALSE(largest.has_value());
  EXPECT_TRUE(base::Is(largest.error(), authority::ErrUnavailable)) << "16 MiB goes on";
  EXPECT_EQ(fake_->seen().size(), 1u);
}

// A socket pair stands in for the network, as SocketConn needs nothing more than a stream socket.
// This test therefore runs without the veth pair.
TEST_F(DirectTest, ReceiverRefusesAWrongMagicWithoutAskingTheAuthority) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // 8 bytes of magic, wrong in the last digit, and 32 of filler make a full preamble of 40 bytes.
  // ReceiveStored thus reads to the end and fails on the magic, not on a short stream. The bytes
  // are written before it is called and wait in the socket buffer, so no second thread is needed.
  std::string preamble = "TVDIR002" + std::string(32, 'a');
  ASSERT_EQ(::write(pair[1], preamble.data(), preamble.size()), 40);
  fake_->ClearSeen();
  bool committed = false;
  // SocketConnection takes over pair[0]; the test closes only pair[1].
  auto got = receiving_->ReceiveStored(
      base::Context::Background(), SocketConnection(pair[0]), nullptr,
      [&](const base::Context&, const stream::Received&) -> base::Result<std::string> {
        committed = true;
        return "r";
      });
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrRejected));
  EXPECT_TRUE(fake_->seen().empty());
  EXPECT_FALSE(committed);
  ::close(pair[1]);
}

// The authority's answer as it writes it: each key's expiry in an offset of its own, one with
// every fraction digit. Keys from fixed seeds, so that the prologue below is a constant.
constexpr std::string_view kOffsetSessionAnswer =
    R"({"data":{"profile":"tarnvik-direct/v1",)"
    R"("admissionId":"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4A",)"
    R"("sessionId":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA",)"
    R"("initiatorRoute":"ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A",)"
    R"("responderRoute":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A",)"
    R"("initiator":{"companyId":"6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a",)"
    R"("product":"varnestra","installationId":"0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d",)"
    R"("keyId":"3Ew3MTJ6viZ-ZkjQylgOny-4dy9xIYCmfQ4fwCoWVI0","keyGeneration":1,)"
    R"("actorSubject":"installation:0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d",)"
    R"("signingPublicKey":"x6pKbOT15oQrPeyb950xibaASCpCLZ2oNf6b/6Z/LvE=",)"
    R"("encryptionPublicKey":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=",)"
    R"("expiresAt":"2027-01-01T08:00:00+08:00","revoked":false},)"
    R"("responder":{"companyId":"6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a","product":"tuvo",)"
    R"("installationId":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d",)"
    R"("keyId":"Z4cMU4-DCb4mbfJTifAK3df9XKqdKQYfIH2TXGo_sr0","keyGeneration":3,)"
    R"("actorSubject":"device:tuvo-1",)"
    R"("signingPublicKey":"V2A8/ruXdh1OfwwvVkG6pjSOLOxc2Sa6zI1oX9hBp4M=",)"
    R"("encryptionPublicKey":"VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDY=",)"
    R"("expiresAt":"2026-12-31T19:30:00.123456789-05:00","revoked":false},)"
    R"("actorSubject":"installation:0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d",)"
    R"("targetScope":"work-package-7","payloadType":"WORK_PACKAGE",)"
    R"("admissionExpiresAt":"2026-12-31T23:58:30Z","expiresAt":"2027-01-01T07:59:30+08:00"}})";

// The prologue that the protocol's text gives for that session, written out here byte for byte:
// "ExpiresAt" keeps the answer's offset ("Z" only for a zero offset) and its nine digits.
constexpr std::string_view kOffsetSessionPrologue =
    R"({"Version":"tarnvik-transfer/v1","Suite":"Noise_KK_25519_ChaChaPoly_SHA256",)"
    R"("Session":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,)"
    R"(28,29,30,31,32],"Initiator":{"CompanyID":"6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a",)"
    R"("Product":"varnestra","DeviceID":"0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d",)"
    R"("KeyID":"3Ew3MTJ6viZ-ZkjQylgOny-4dy9xIYCmfQ4fwCoWVI0","KeyGeneration":1,)"
    R"("PublicKey":[7,163,124,188,20,32,147,200,183,85,220,27,16,232,108,180,38,55,74,209,)"
    R"(106,168,83,237,11,223,192,178,184,109,28,124],)"
    R"("ExpiresAt":"2027-01-01T08:00:00+08:00","Revoked":false},)"
    R"("Responder":{"CompanyID":"6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a","Product":"tuvo",)"
    R"("DeviceID":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d",)"
    R"("KeyID":"Z4cMU4-DCb4mbfJTifAK3df9XKqdKQYfIH2TXGo_sr0","KeyGeneration":3,)"
    R"("PublicKey":[87,20,118,157,17,107,247,100,54,174,116,188,121,61,44,48,173,25,3,197,)"
    R"(154,197,39,56,5,199,226,105,139,65,12,54],)"
    R"("ExpiresAt":"2026-12-31T19:30:00.123456789-05:00","Revoked":false},)"
    R"("InitiatorRoute":"ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A",)"
    R"("ResponderRoute":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A"})";

TEST(DirectPrologue, KeepsTheAuthoritysExpiryTextsFromTheAnswerToThePrologue) {
  auto ca = vtest::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto fake = Fake::Start(*ca);
  ASSERT_TRUE(fake) << fake.error().Message();
  (*fake)->Reply("POST /api/product-exchange/direct-sessions",
                 {200, std::string(kOffsetSessionAnswer)});
  // The client's clock is fixed at a moment when the answer is still valid: 30 s before the
  // admission ends, 90 s before the session ends (07:59:30+08:00 is 23:59:30Z) and 120 s before
  // the initiator's key expires (08:00:00+08:00 is midnight UTC).
  const base::Time now = *base::timeutil::ParseRfc3339("2026-12-31T23:58:00Z");
  auto client = authority::New((*fake)->origin(),
                               [](const base::Context&) { return std::string("credential"); },
                               (*fake)->Transport(), [now] { return now; });
  ASSERT_TRUE(client) << client.error().Message();
  // This identity is the initiator of the prepared answer, and the request below names its
  // responder, actor, scope and payload type.
  const verification::Identity self{std::string(kCompanyID), "varnestra",
                                    "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d",
                                    "3Ew3MTJ6viZ-ZkjQylgOny-4dy9xIYCmfQ4fwCoWVI0", 1};
  auto session = (*client)->CreateDirectSession(
      base::Context::Background(), self,
      {"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "installation:0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d",
       "work-package-7", "WORK_PACKAGE"});
  ASSERT_TRUE(session) << session.error().Message();

  // Filled in by hand in the same way as Client::channel does it, but without a private key or
  // revalidation, as no handshake is run here.
  securechannel::ChannelSetup setup;
  setup.InitiatorPin = pin(session->Initiator);
  setup.ResponderPin = pin(session->Responder);
  auto id = base::encoding::Base64RawUrlDecode(session->SessionID);
  // The length is checked first because the copy below writes into an array of fixed size.
  ASSERT_TRUE(id && id->size() == setup.Session.size());
  std::copy(id->begin(), id->end(), setup.Session.begin());
  setup.InitiatorRoute = session->InitiatorRoute;
  setup.ResponderRoute = session->ResponderRoute;
  auto prologue = securechannel::Prologue(setup);
  ASSERT_TRUE(prologue);
  EXPECT_EQ(*prologue, kOffsetSessionPrologue);
}

// Tests that open real connections between the two clients. They are skipped, not failed, where
// the namespace or the veth pair cannot be made, for example without the needed privileges.
class DirectNetworkTest : public DirectTest {
 protected:
  void SetUp() override {
    // Comes before DirectTest::SetUp so that threads started there already belong to the new
    // namespace. GTEST_SKIP returns from this function, so the fixture is not set up for a skipped
    // test.
    if (!DirectTestNetwork().empty()) GTEST_SKIP() << DirectTestNetwork();
    DirectTest::SetUp();
  }
};

// Runs the same delivery twice, over a plain socket and through the helper, and expects the same
// outcome at both ends.
TEST_F(DirectNetworkTest, DeliversBetweenPinnedPeersPlainAndIsolated) {
  // mkdtemp replaces the X characters in place, so afterwards the string holds the real directory
  // name.
  std::string pattern = (fs::temp_directory_path() / "direct-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  for (bool isolated : {false, true}) {
    SCOPED_TRACE(isolated ? "isolated" : "plain");
    // Works on a copy, so that the isolation setting does not stick to the fixture's client.
    Client sender = *sending_;
    if (isolated) {
      // An Error is true when it holds a failure, so this expects both paths to be accepted as
      // absolute.
      ASSERT_FALSE(sender.RequireIsolatedIO(TRANSFER_IO_PATH, pattern + "/transfer-io"));
    }
    Served served;
    // Listen runs before the thread starts and before Send, so the endpoint is known and
    // connections can already queue when the sender looks it up.
    std::thread server = Serve(served, Listen());
    std::string document = SignedDocument();
    auto sent = sender.Send(base::Context::Background(), "", request_, {SomeTransferID(), document},
                            AcceptReceipt());
    // Joining makes it safe to read served.result, which the thread writes without a lock.
    server.join();
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    ASSERT_TRUE(served.result.has_value()) << served.result.error().Message();
    EXPECT_EQ(sent->endpoint, endpoint_);
    EXPECT_EQ(sent->acknowledgement.Receipt, "receipt:" + base::crypto::Sha256Hex(document));
    EXPECT_EQ(served.result->Receipt, sent->acknowledgement.Receipt);
    EXPECT_EQ(served.commits, 1);
  }
  fs::remove_all(pattern);
}

// The document is properly signed but names an actor other than the session's, so the receiver
// refuses it in the last checks before the commit. By then the stream is running, and the sender
// cannot tell a refusal from a lost receipt: it gets ErrUnconfirmed, while the receiver knows
// ErrRejected.
TEST_F(DirectNetworkTest, DocumentNotMatchingTheSessionIsNeverCommitted) {
  Served served;
  std::thread server = Serve(served, Listen());
  auto sent =
      sending_->Send(base::Context::Background(), "", request_,
                     {SomeTransferID(), SignedDocument("device:someone-else")}, AcceptReceipt());
  server.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(base::Is(sent.error(), ErrUnconfirmed)) << sent.error().Message();
  ASSERT_FALSE(served.result.has_value());
  EXPECT_TRUE(base::Is(served.result.error(), ErrRejected));
  EXPECT_EQ(served.commits, 0);
}

// Covers both sides of the retry rule in Send: a network failure at a cached endpoint leads to one
// more attempt, while the same failure at an endpoint from the authority does not.
TEST_F(DirectNetworkTest, StaleCachedEndpointIsRetriedOnceWithAFreshOne) {
  // The socket is bound but never listens, so a connect to it is refused at once. Keeping it open
  // also holds the port, so Listen below cannot be given the same one.
  int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.202.0.1", &at.sin_addr);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&at), size), 0);
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&at), &size);
  std::string stale = "10.202.0.1:" + std::to_string(ntohs(at.sin_port));  // bound, not listening

  Served served;
  std::thread server = Serve(served, Listen());
  auto sent = sending_->Send(base::Context::Background(), stale, request_,
                             {SomeTransferID(), SignedDocument()}, AcceptReceipt());
  server.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  // Send returns the endpoint that worked, not the stale one it was given, so a caller can replace
  // its cached value.
  EXPECT_EQ(sent->endpoint, endpoint_);
  // One session per attempt makes two. The lookup happened once, because the first attempt used
  // the cached endpoint.
  EXPECT_EQ(creates_, 2);
  EXPECT_EQ(lookups_, 1);

  // Without a cached endpoint a failed connect is final.
  endpoint_ = stale;
  // Now the lookup itself answers with the dead port. The counters start again from zero, and one
  // session and one lookup show that Send stopped after the first attempt.
  creates_ = lookups_ = 0;
  auto once = sending_->Send(base::Context::Background(), "", request_,
                             {SomeTransferID(), SignedDocument()}, AcceptReceipt());
  ASSERT_FALSE(once.has_value());
  EXPECT_TRUE(base::Is(once.error(), kNetworkFailure));
  EXPECT_EQ(creates_, 1);
  EXPECT_EQ(lookups_, 1);
  ::close(closed);
}

// A failed RequireIsolatedIO still records its paths. Even if a caller ignores the error and sends
// anyway, the client fails with ErrIsolation and does not fall back to a plain socket.
TEST_F(DirectNetworkTest, UnusableIsolationNeverSendsUnconfined) {
  Client sender = *sending_;
  // The helper path has no leading slash, which is enough for a refusal although the state path is
  // absolute.
  EXPECT_TRUE(base::Is(sender.RequireIsolatedIO("varnestra-transfer-io", "/tmp/x"), ErrIsolation));
  int listener = Listen();
  std::string at_peer;
  // Collects whatever arrives. The connection itself is expected, because Send dials before it
  // wraps the socket; the loop ends when the sender's side is closed.
  std::thread peer([&] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[256];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      at_peer.append(buffer, n);
    if (fd >= 0) ::close(fd);
  });
  auto sent = sender.Send(base::Context::Background(), "", request_,
                          {SomeTransferID(), SignedDocument()}, AcceptReceipt());
  // Must come before at_peer is read, as the thread appends to it without a lock.
  peer.join();
  ::close(listener);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(base::Is(sent.error(), ErrIsolation));
  EXPECT_EQ(at_peer, "") << "not one byte over a bare socket";
}

}  // namespace
}  // namespace platform::localtransfer::direct
