// Fixtures of the product listener and the LAN pairing window: ExchangeFixture (the test
// PostgreSQL, tests/fakes' authority) with the listener's LAN side inside a network namespace of
// its own with a veth pair (the host's network is never used). One thread lives in that
// namespace and makes every socket and interface list there; the phone of the pairing tests
// speaks from it too.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/crypto/x509.h"
#include "base/encoding/hex.h"
#include "base/http/client.h"
#include "platform/localtransfer/pairing/lan.h"
#include "tests/executionbilling/exchange_testing.h"
#include "tests/executionbilling/namespace_thread.h"
#include "tests/tls/presented_certificate.h"

namespace executionbilling::testing {

namespace pairing = platform::localtransfer::pairing;

// A thread inside its own network namespace: vt0 10.203.0.1 and vt1 10.203.0.2 plus
// 192.168.203.2, both up, with the multicast route on vt1.
// The namespace's thread, made on first use.
struct ExchangeLan {
  static testing::NamespaceThread& Get() {
    static auto* t = new testing::NamespaceThread(
        "ip link set lo up && ip link add vt0 type veth peer name vt1 && "
        "ip addr add 10.203.0.1/24 dev vt0 && ip addr add 10.203.0.2/24 dev vt1 && "
        "ip addr add 192.168.203.2/24 dev vt1 && ip link set vt0 up && ip link set vt1 up && "
        "ip route add 224.0.0.0/4 dev vt1");
    return *t;
  }
};

inline exchange::ListenerNetwork NamespaceNetwork() { return NamespaceNetwork(ExchangeLan::Get()); }

// A TCP connection from inside the namespace, or -1.
inline int Dial(const std::string& endpoint) { return ExchangeLan::Get().Connect(endpoint); }

// Whether the peer closed fd within the wait (end of stream or a reset).
inline bool ClosedWithin(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, millis) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class Listener : public testing::ExchangeFixture {
 protected:
  void SetUp() override {
    if (!ExchangeLan::Get().refused().empty()) {
      GTEST_SKIP() << ExchangeLan::Get().refused();
    }
    ExchangeFixture::SetUp();
    if (HasFatalFailure()) return;
    listener_->SetNetwork(NamespaceNetwork());
    auto [app, cancel] = base::WithCancel(base::Context::Background());
    app_ = app;
    cancel_app_ = cancel;
  }
  void TearDown() override {
    if (cancel_app_) cancel_app_();
    ExchangeFixture::TearDown();
  }
  exchange::DeviceSettings Settings() override {
    exchange::DeviceSettings d = ExchangeFixture::Settings();
    d.transfer_io_path = TRANSFER_IO_PATH;
    d.transfer_io_state_dir = root_ + "/product-exchange/transfer-io";
    return d;
  }
  void Restore() { handler_->RestoreProductListener(app_, attachments_); }
  base::http::ResponseRecorder Switch(bool on, std::optional<base::uuid::Uuid> actor = {}) {
    return Do("POST", "/api/v1/product-exchange/listener", actor.value_or(admin_),
              on ? R"({"enabled":true})" : R"({"enabled":false})");
  }
  struct Row {
    bool enabled = false;
    std::string endpoint, updated_by;
  };
  Row Saved() {
    auto rows = db_.pool().Query(
        db_.ctx(), "SELECT enabled, endpoint, updated_by::text FROM execution_exchange_listener");
    EXPECT_TRUE(rows);
    if (!rows || rows->empty()) return {};
    return {(*rows)[0].Get<bool>(0).value_or(false), (*rows)[0].Get<std::string>(1).value_or(""),
            (*rows)[0].Get<std::string>(2).value_or("")};
  }

  base::Context app_ = base::Context::Background();
  base::CancelFunc cancel_app_;
};

// The LAN pairing window with a phone that speaks to its bootstrap server from the namespace.
class Pairing : public Listener {
 protected:
  void SetUp() override {
    Listener::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Restore();
    Register();
    fake_->Handle("POST /api/product-exchange/phone-pairings",
                  [this](const Fake::Seen& s) { return PhoneChallenge(s); });
  }
  void TearDown() override {
    if (pairing_) {
      std::lock_guard lock(pairing_->mu);
      pairing_->closeLocked();
    }
    Listener::TearDown();
  }

  using Fake = vtest::FakeProductExchangeAuthority;
  // The authority's answer to a new phone: claims for the keys the server sent.
  Fake::Answer PhoneChallenge(const Fake::Seen& s) {
    auto body = base::json::Parse(s.body);
    if (!body) return {400, "{}"};
    const std::string device = base::uuid::NewV4().ToString();
    const std::string expires =
        base::timeutil::FormatRfc3339Nano(db_.clock().Now() + std::chrono::hours(1));
    Value claims = Value::Object();
    claims.Set("protocol", Value::String("tarnvik-device-pop/v1"));
    claims.Set("installationId", Value::String(device));
    claims.Set("companyId", Value::String(company_));
    claims.Set("actorSubject", Value::String("phone:" + device));
    claims.Set("product", Value::String("tuvo"));
    claims.Set("signingPublicKey", *body->Find("signingPublicKey"));
    claims.Set("encryptionPublicKey", *body->Find("encryptionPublicKey"));
    claims.Set("expiresAt", Value::String(expires));
    claims.Set("nonce", Value::String(testing::B64(std::string(32, 'n'))));
    const std::string c = base::json::Write(claims);
    return {200, Fake::Data("{\"deviceId\":\"" + device + "\",\"challenge\":\"" + testing::B64(c) +
                            "\",\"ephemeralPublicKey\":\"" +
                            testing::B64(base::crypto::X25519Generate().public_key) +
                            "\",\"expiresAt\":\"" + expires +
                            "\",\"actorSubject\":\"phone:" + device + "\"}")};
  }

  Value Open() {
    auto rec = Do("POST", "/api/v1/product-exchange/lan-pairing");
    EXPECT_EQ(rec.code(), 200) << rec.body();
    Value st = Data(rec);
    if (const Value* qr = st.Find("qr")) {
      qr_ = *qr;
      Pin();
    }
    return st;
  }
  // As the phone does with the document it read: it takes the certificate the bootstrap
  // endpoint presents, trusts it only when its SHA-256 is the document's pin, and then trusts
  // nothing else for its requests.
  void Pin() {
    const std::string endpoint = Text(qr_, "bootstrapEndpoint");
    const int fd = endpoint.starts_with("https://") ? Dial(endpoint.substr(8)) : -1;
    ASSERT_GE(fd, 0) << endpoint;
    base::Result<std::string> der = vtest::PresentedCertificate(fd);
    ::close(fd);
    ASSERT_TRUE(der) << der.error().Message();
    ASSERT_EQ(base::encoding::HexEncode(base::crypto::Sha256(*der)),
              Text(qr_, "certificateSha256"));
    std::ofstream(root_ + "/bootstrap.pem") << base::crypto::PemEncode("CERTIFICATE", *der);
  }
  // One request of the phone to the bootstrap server, from inside the namespace.
  base::http::ClientResponse Phone(const std::string& path, const std::string& body,
                                   std::vector<std::pair<std::string, std::string>> headers = {
                                       {"Content-Type", "application/json"}}) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = Text(qr_, "bootstrapEndpoint") + path;
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    req.body = body;
    base::http::Client client(
        {.timeout = std::chrono::seconds(60), .ca_file = root_ + "/bootstrap.pem"});
    base::http::ClientResponse out;
    std::thread t = ExchangeLan::Get().Spawn([&] {
      auto got = client.Do(base::Context::Background(), req);
      if (got) out = std::move(*got);
      if (!got) out.body = got.error().Message();
    });
    t.join();
    return out;
  }
  std::string Claim(const std::string& label, const std::string& token = "") {
    return "{\"token\":\"" + (token.empty() ? Text(qr_, "token") : token) +
           "\",\"signingPublicKey\":\"" + phone_signing_ + "\",\"encryptionPublicKey\":\"" +
           phone_encryption_ + "\",\"label\":\"" + label + "\"}";
  }

  Value qr_;
  std::string phone_signing_ = testing::B64(base::crypto::Ed25519Generate().public_key);
  std::string phone_encryption_ = testing::B64(base::crypto::X25519Generate().public_key);
};
}  // namespace executionbilling::testing
