// A phone of the sibling field-report product pairing with this server over the LAN, end to end
// through the real routes and servers in the namespace of exchange_pairing_testing.h: the
// administrator opens the window, the phone follows the short URI to the bootstrap server
// (pinned by the certificate hash it names) and claims, the administrator confirms, and the phone
// runs the signed exchange against the offer's pairing endpoint. Only the confirmed phone gets a
// signed answer; its answer leaves the peer file and ends the window.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/percent.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "platform/localtransfer/pairing/requester_testing.h"
#include "tests/executionbilling/exchange_pairing_testing.h"

namespace executionbilling::exchange {
namespace {

namespace keys = platform::localtransfer::authority;
namespace lan = platform::localtransfer::pairing;
using base::json::Value;

constexpr std::string_view kPhoneName = "Site phone 3";

// A phone with its own key pair; registered at the authority once it has an installation id.
struct TestPhone {
  base::crypto::Ed25519KeyPair signing = base::crypto::Ed25519Generate();
  std::string encryption =
      testing::B64(base::crypto::X25519Generate().public_key);  // public half only
  keys::Key key;
};

// The answer frame's JSON of one exchange, or "" when the connection ended without one.
std::string PhoneReadAnswer(int fd) {
  std::string got;
  char buffer[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  if (got.size() < 4) return "";
  size_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>(got[i]);
  return got.size() == 4 + length ? got.substr(4) : "";
}

lan::Identity PhoneIdentityOf(const Value& v) {
  auto text = [&](std::string_view key) {
    const Value* m = v.is_object() ? v.Find(key) : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->string_value()) : std::string();
  };
  const Value* generation = v.is_object() ? v.Find("KeyGeneration") : nullptr;
  return {text("CompanyID"), text("Product"), text("InstallationID"), text("KeyID"),
          generation != nullptr && generation->is_number()
              ? std::stoll(std::string(generation->number_text()))
              : 0};
}

class PhonePairing : public testing::Pairing {
 protected:
  void TearDown() override {
    // A claim still waiting ends with the window.
    if (pairing_) {
      std::lock_guard lock(pairing_->mu);
      pairing_->closeLocked();
    }
    if (waiting_.joinable()) waiting_.join();
    Pairing::TearDown();
  }

  // The phone's installation registered at the authority as the sibling product's.
  void Register(TestPhone& phone, const std::string& installation) {
    phone.key.identity = {company_, "tuvo", installation,
                          keys::SigningKeyID(phone.signing.public_key), 1};
    phone.key.ActorSubject = "phone:" + installation;
    phone.key.SigningPublicKey = testing::B64(phone.signing.public_key);
    phone.key.EncryptionPublicKey = phone.encryption;
    phone.key.ExpiresAt = db_.clock().Peek() + std::chrono::hours(24 * 30);
    authority_->AddKey(phone.key);
  }

  // What the phone reads from the QR code, checked against the document the window answered;
  // then the full document fetched with the token over the pinned connection.
  void FollowShortURI(const std::string& uri) {
    const std::string prefix = "tarnvik-pair://connect/v1?endpoint=";
    ASSERT_TRUE(uri.starts_with(prefix)) << uri;
    const size_t pin = uri.find("&pin="), hash = uri.find('#');
    ASSERT_NE(pin, std::string::npos);
    ASSERT_NE(hash, std::string::npos);
    EXPECT_EQ(base::encoding::PercentDecode(uri.substr(prefix.size(), pin - prefix.size())),
              Text(qr_, "bootstrapEndpoint"));
    EXPECT_EQ(uri.substr(pin + 5, hash - pin - 5), Text(qr_, "certificateSha256"));
    EXPECT_EQ(uri.substr(hash + 1), Text(qr_, "token"));
    auto fetched =
        Phone("/phone-pairing/v1/bootstrap", "{\"token\":\"" + uri.substr(hash + 1) + "\"}");
    ASSERT_EQ(fetched.status, 200) << fetched.body;
    auto document = base::json::Parse(fetched.body);
    ASSERT_TRUE(document);
    EXPECT_EQ(base::json::Canonical(*document->Find("data")), base::json::Canonical(qr_));
  }

  std::string ClaimBody(const TestPhone& phone, const std::string& existing) {
    Value v = Value::Object()
                  .Set("token", Value::String(Text(qr_, "token")))
                  .Set("signingPublicKey", Value::String(testing::B64(phone.signing.public_key)))
                  .Set("encryptionPublicKey", Value::String(phone.encryption))
                  .Set("label", Value::String("工地手機"));
    if (!existing.empty()) v.Set("existingInstallationId", Value::String(existing));
    return base::json::Write(v);
  }

  // Starts the phone's claim, which waits for the administrator; answers its claim id once the
  // server holds the waiting request.
  std::string StartClaim(const std::string& body) {
    waiting_ = std::thread([this, body] { claimed_ = Phone("/phone-pairing/v1/claim", body); });
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(pairing_->mu);
        if (pairing_->bootstrap && pairing_->bootstrap->waiters == 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Value st = Data(Do("GET", "/api/v1/product-exchange/lan-pairing"));
    const Value* pending = st.Find("pending");
    EXPECT_NE(pending, nullptr) << base::json::Write(st);
    if (pending == nullptr) return "";
    EXPECT_EQ(Text(*pending, "status"), "PENDING_CONFIRMATION");
    EXPECT_EQ(Text(*pending, "label"), "工地手機");
    return Text(*pending, "claimId");
  }

  // The administrator's confirmation, and then the answer of the phone's waiting claim.
  base::http::ResponseRecorder Confirm(const std::string& claim_id) {
    base::http::ResponseRecorder rec =
        Do("POST", "/api/v1/product-exchange/lan-pairing/confirm", admin_,
           "{\"offerId\":\"" + Text(*qr_.Find("offer"), "id") + "\",\"claimId\":\"" + claim_id +
               "\"}");
    if (waiting_.joinable()) waiting_.join();
    return rec;
  }

  // One "confirm" exchange of the phone against the offer's pairing endpoint; the answer the
  // phone accepts, or nothing when the connection ended without a signed answer it believes.
  std::optional<lan::SignedMessage> Exchange(const TestPhone& phone) {
    const Value& offer = *qr_.Find("offer");
    auto offer_expiry = base::timeutil::ParseRfc3339(Text(offer, "expiresAt"));
    EXPECT_TRUE(offer_expiry);
    if (!offer_expiry) return std::nullopt;
    lan::SignedMessage request;
    request.Transcript = {
        std::string(lan::kVersion),
        Text(qr_, "authorityOrigin"),
        Text(qr_, "companyId"),
        Text(offer, "id"),
        base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32)),
        "confirm",
        std::min(db_.clock().Peek() + std::chrono::seconds(20), *offer_expiry).UnixSeconds(),
        phone.key.identity,
        PhoneIdentityOf(*offer.Find("identity"))};
    request.DisplayName = std::string(kPhoneName);
    lan::SignRequest(request, phone.signing.seed);
    const int fd = testing::Dial(Text(qr_, "pairEndpoint"));
    EXPECT_GE(fd, 0);
    if (fd < 0) return std::nullopt;
    const std::string frame = lan::PairingFrame(lan::EncodeMessage(request));
    EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    const std::string answer = PhoneReadAnswer(fd);
    ::close(fd);
    if (answer.empty()) return std::nullopt;
    // The phone believes the key the document names for the offer's identity, the one the
    // authority holds for this installation.
    auto own = keys::KeyFromJson(*qr_.Find("varnestraKey"));
    EXPECT_TRUE(own);
    if (!own) return std::nullopt;
    EXPECT_EQ(own->identity, request.Transcript.Responder);
    EXPECT_EQ(own->SigningPublicKey, authority_->RegisteredKey().SigningPublicKey);
    auto signing = base::encoding::Base64Decode(own->SigningPublicKey);
    EXPECT_TRUE(signing);
    if (!signing) return std::nullopt;
    auto accepted = lan::CheckResponse(answer, request, *signing);
    EXPECT_TRUE(accepted) << answer;
    if (!accepted) return std::nullopt;
    return *accepted;
  }

  std::string PeerFile(const std::string& installation) const {
    return DeviceFolder() + "/paired-tuvo/" + installation + ".json";
  }
  size_t PeerFiles() const {
    const std::string folder = DeviceFolder() + "/paired-tuvo";
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                             std::filesystem::directory_iterator()));
  }
  // The window's own end after a pairing runs on the connection's task once the answer is out.
  bool WindowEnds() {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(pairing_->mu);
        if (pairing_->responder == nullptr) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string WindowStatus() {
    return Text(Data(Do("GET", "/api/v1/product-exchange/lan-pairing")), "status");
  }

  std::thread waiting_;
  base::http::ClientResponse claimed_;
};

TEST_F(PhonePairing, ARegisteredPhonePairsOnceConfirmed) {
  const Value opened = Open();
  ASSERT_EQ(Text(opened, "status"), "PAIRING");
  ASSERT_NE(opened.Find("qr"), nullptr);
  auto expires = base::timeutil::ParseRfc3339(Text(opened, "expiresAt"));
  ASSERT_TRUE(expires);
  FollowShortURI(Text(opened, "qrUri"));
  if (HasFatalFailure()) return;
  TestPhone phone, stranger;
  Register(phone, base::uuid::NewV4().ToString());
  Register(stranger, base::uuid::NewV4().ToString());
  const std::string id = phone.key.identity.InstallationID;

  const std::string claim_id = StartClaim(ClaimBody(phone, id));
  ASSERT_FALSE(claim_id.empty());

  // Before the administrator confirms, the phone's own exchange stores nothing.
  EXPECT_FALSE(Exchange(phone).has_value());
  EXPECT_FALSE(std::filesystem::exists(PeerFile(id)));
  EXPECT_EQ(WindowStatus(), "PAIRING");

  auto confirmed = Confirm(claim_id);
  ASSERT_EQ(confirmed.code(), 200) << confirmed.body();
  EXPECT_EQ(Text(*Data(confirmed).Find("pending"), "status"), "ACTIVE");
  ASSERT_EQ(claimed_.status, 200) << claimed_.body;
  EXPECT_EQ(claimed_.body, "{\"data\":{\"actorSubject\":\"phone:" + id +
                               "\",\"installationId\":\"" + id + "\",\"state\":\"ACTIVE\"}}\n");

  // Another registered phone of the company, not the confirmed one.
  EXPECT_FALSE(Exchange(stranger).has_value());
  EXPECT_EQ(PeerFiles(), 0u);
  EXPECT_EQ(WindowStatus(), "PAIRING");

  // The test clock steps on every reading: the whole exchange stays well inside the offer.
  ASSERT_LT(db_.clock().Peek(), *expires - std::chrono::seconds(60));
  const std::optional<lan::SignedMessage> answer = Exchange(phone);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Transcript.Phase, "confirm");
  ASSERT_TRUE(WindowEnds());

  auto record = readTuvoPair(PeerFile(id));
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->Peer.Key.identity, phone.key.identity);
  EXPECT_EQ(record->Peer.Key.SigningPublicKey, phone.key.SigningPublicKey);
  EXPECT_EQ(record->Peer.Key.ActorSubject, "phone:" + id);
  EXPECT_EQ(record->Peer.DisplayName, kPhoneName);
  EXPECT_EQ(record->Self, authority_->RegisteredKey().identity);
  EXPECT_EQ(PeerFiles(), 1u);

  auto after = Do("GET", "/api/v1/product-exchange/lan-pairing");
  ASSERT_EQ(after.code(), 200) << after.body();
  // Nothing of the window is left to show, and the phone is a paired peer.
  auto closed = base::json::Parse("{\"status\":\"CLOSED\",\"peers\":[{\"installationId\":\"" + id +
                                  "\",\"displayName\":\"" + std::string(kPhoneName) +
                                  "\",\"status\":\"PAIRED\"}]}");
  ASSERT_TRUE(closed);
  EXPECT_EQ(base::json::Canonical(Data(after)), base::json::Canonical(*closed));
  EXPECT_EQ(testing::Dial(Text(qr_, "pairEndpoint")), -1);
}

// A phone new to the authority: the confirmation starts its pairing there, the phone completes
// its proof (registered here as the authority would after it), and then pairs on the LAN.
TEST_F(PhonePairing, ANewPhonePairsAfterItsProof) {
  ASSERT_EQ(Text(Open(), "status"), "PAIRING");
  TestPhone phone;
  const std::string claim_id = StartClaim(ClaimBody(phone, ""));
  ASSERT_FALSE(claim_id.empty());
  auto confirmed = Confirm(claim_id);
  ASSERT_EQ(confirmed.code(), 200) << confirmed.body();
  ASSERT_EQ(claimed_.status, 200) << claimed_.body;
  auto challenge = base::json::Parse(claimed_.body);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(Text(*challenge->Find("data"), "state"), "AWAITING_PROOF");
  const std::string device = Text(*challenge->Find("data"), "deviceId");
  ASSERT_FALSE(device.empty());
  Register(phone, device);

  ASSERT_TRUE(Exchange(phone).has_value());
  ASSERT_TRUE(WindowEnds());
  EXPECT_TRUE(readTuvoPair(PeerFile(device)));
  EXPECT_EQ(WindowStatus(), "CLOSED");
}

}  // namespace
}  // namespace executionbilling::exchange
