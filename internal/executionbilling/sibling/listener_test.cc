// A paired sibling installation delivering one signed field-report batch to the running product
// listener over the real direct transfer, the listener's LAN side inside a network namespace of
// this file's own (a thread lives there and makes every socket and interface list). The listener
// receives through the same receiver and acceptance look-up as the server wires in.
#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>

#include "base/crypto/random.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "platform/localtransfer/direct/direct.h"
#include "platform/localtransfer/pairing/offer.h"
#include "platform/localtransfer/receipt/receipt.h"
#include "tests/executionbilling/exchange_testing.h"
#include "tests/executionbilling/namespace_thread.h"
#include "tests/executionbilling/sibling_testing.h"

namespace executionbilling {
namespace {

namespace authority = platform::localtransfer::authority;
namespace direct = platform::localtransfer::direct;
namespace lanpairing = platform::localtransfer::pairing;
namespace receipt = platform::localtransfer::receipt;
namespace stream = platform::localtransfer::stream;
using base::json::Value;
using sibling::testing::Quote;
using Fake = vtest::FakeProductExchangeAuthority;

// A thread inside its own network namespace: vs0 10.204.0.1 and vs1 10.204.0.2 plus
// 192.168.204.2 on a veth pair, with the multicast route on vs1.
// The namespace's thread, made on first use.
struct SiblingLanThread {
  static testing::NamespaceThread& Get() {
    static auto* t = new testing::NamespaceThread(
        "ip link set lo up && ip link add vs0 type veth peer name vs1 && "
        "ip addr add 10.204.0.1/24 dev vs0 && ip addr add 10.204.0.2/24 dev vs1 && "
        "ip addr add 192.168.204.2/24 dev vs1 && ip link set vs0 up && ip link set vs1 up && "
        "ip route add 224.0.0.0/4 dev vs1");
    return *t;
  }
};

exchange::ListenerNetwork SiblingLanNetwork() {
  return {.interfaces = [] { return SiblingLanThread::Get().Run(lanpairing::SystemInterfaces); },
          .listen =
              [](const base::Context& ctx, const std::string& preferred) {
                return SiblingLanThread::Get().Run([&] {
                  // veth counts as virtual; here every interface is the office network.
                  return lanpairing::listenLAN(ctx, preferred,
                                               [](int) -> base::Result<bool> { return true; });
                });
              },
          .run =
              [](const std::function<void()>& step) {
                SiblingLanThread::Get().Run([&] {
                  step();
                  return 0;
                });
              }};
}

// The sibling's side of a connection: a TCP socket made inside the namespace.
base::Result<int> SiblingDial(const base::Context&, const std::string& endpoint) {
  return sibling::testing::DialFrom(SiblingLanThread::Get(), endpoint);
}

std::string AdmissionText() {
  return base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32));
}

class SiblingListener : public testing::ExchangeFixture {
 protected:
  void SetUp() override {
    if (!SiblingLanThread::Get().refused().empty()) {
      GTEST_SKIP() << SiblingLanThread::Get().refused();
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The direct transfer and its confinement judge windows by the machine's clock, so the
    // stepping clock of the stores starts there too (it still only moves when read).
    db_.clock().Set(base::timeutil::SystemClock()());
    ExchangeFixture::SetUp();
    if (HasFatalFailure()) return;
    listener_->SetNetwork(SiblingLanNetwork());
    // The handler has connected the listener to the sibling exchange, as the server's is.
    auto [app, cancel] = base::WithCancel(base::Context::Background());
    app_ = app;
    cancel_app_ = cancel;

    handler_->RestoreProductListener(app_, attachments_);
    Register();
    if (HasFatalFailure()) return;
    own_ = authority_->RegisteredKey();

    // The sibling: its installation key, registered with the authority and paired here.
    signing_ = base::crypto::Ed25519Generate();
    noise_ = base::crypto::X25519Generate();
    sibling_.pair = signing_;
    sibling_.key.identity = {company_, "tuvo", std::string(sibling::testing::kTuvoInstallation),
                             authority::SigningKeyID(signing_.public_key), 1};
    sibling_.key.ActorSubject = "tarnvik:" + base::uuid::NewV4().ToString();
    sibling_.key.SigningPublicKey = testing::B64(signing_.public_key);
    sibling_.key.EncryptionPublicKey = testing::B64(noise_.public_key);
    sibling_.key.ExpiresAt = db_.clock().Peek() + std::chrono::hours(24 * 30);
    authority_->AddKey(sibling_.key);
    auto b = store_->devices().deviceBinding(db_.ctx(), admin_);
    ASSERT_TRUE(b);
    ASSERT_FALSE(store_->devices().saveTuvoPair(db_.ctx(), admin_, *b,
                                                {std::string(lanpairing::kVersion),
                                                 fake_->origin(),
                                                 own_.identity,
                                                 {sibling_.key, "Site office"},
                                                 db_.clock().Now()}));

    auto on = Do("POST", "/api/v1/product-exchange/listener", admin_, R"({"enabled":true})");
    ASSERT_EQ(on.code(), 200) << on.body();
    ASSERT_EQ(Text(Data(on), "status"), "LISTENING") << on.body();
    endpoint_ = Text(Data(on), "endpoint");

    auto made =
        Do("POST", "/api/v1/execution-cases", admin_,
           R"({"name":"Tower","acceptanceBasis":"signed","initialCapabilities":["REVIEW"]})");
    ASSERT_EQ(made.code(), 201) << made.body();
    case_ = Text(Data(made), "id");
    item_ = base::uuid::NewV4().ToString();
    AddCatalog();
    ProgramAuthority();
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

  // The work catalogue this installation sent the sibling for the case's first revision.
  void AddCatalog() {
    sibling::testing::AddCatalogOf(db_, company_, installation_, case_, 1, {{item_, 1, "m"}});
  }

  // Every session request gets a fresh admission for the sibling towards this installation.
  void ProgramAuthority() {
    fake_->Handle("POST /api/product-exchange/direct-sessions", [this](const Fake::Seen&) {
      std::lock_guard lock(session_mu_);
      ++sessions_;
      // The stores' clock moves on with every reading, so it runs ahead of the machine's.
      const base::Time now = db_.clock().Peek();
      session_.Profile = "tarnvik-direct/v1";
      session_.AdmissionID = AdmissionText();
      session_.SessionID = AdmissionText();
      session_.InitiatorRoute = AdmissionText();
      session_.ResponderRoute = AdmissionText();
      session_.Initiator = sibling_.key;
      session_.Responder = own_;
      session_.ActorSubject = sibling_.key.ActorSubject;
      session_.TargetScope = case_;
      session_.PayloadType = "FIELD_REPORTS";
      session_.AdmissionExpiresAt = now + std::chrono::seconds(30);
      session_.ExpiresAt = now + std::chrono::seconds(110);
      return Fake::Answer{200, Fake::Data(authority::DirectSessionToJson(session_))};
    });
    fake_->Handle("POST /api/product-exchange/direct-sessions/resolve", [this](const Fake::Seen&) {
      std::lock_guard lock(session_mu_);
      return Fake::Answer{200, Fake::Data(authority::DirectSessionToJson(session_))};
    });
    fake_->Handle("POST /api/product-exchange/endpoint/lookup", [this](const Fake::Seen&) {
      return Fake::Answer{
          200, Fake::Data(R"({"installationId":)" + Quote(installation_) + R"(,"endpoint":)" +
                          Quote(endpoint_) + R"(,"updatedAt":)" +
                          Quote(base::timeutil::FormatRfc3339(db_.clock().Peek())) + "}")};
    });
    for (const char* check :
         {"POST /api/product-exchange/direct-sessions/check", "POST /api/product-exchange/check",
          "POST /api/product-exchange/outbound-check"}) {
      fake_->Reply(check, {200, Fake::Data(R"({"authorized":true})")});
    }
  }

  // One field-report batch with one record on the catalogue's item, signed by the sibling.
  std::string SignedBatch() {
    const std::string today = base::timeutil::FormatRfc3339(db_.clock().Peek()).substr(0, 10);
    const std::string payload =
        R"({"format":"tarnvik-field-reports/v2","kind":"FIELD_REPORTS","batchId":)" +
        Quote(base::uuid::NewV4().ToString()) + R"(,"createdAt":)" +
        Quote(base::timeutil::FormatRfc3339(db_.clock().Peek())) + R"(,"caseId":)" + Quote(case_) +
        R"(,"catalogRevision":1,"records":[{"id":)" + Quote(record_) +
        R"(,"revision":1,"itemId":)" + Quote(item_) + R"(,"itemRevision":1,"authorSubject":)" +
        Quote(sibling_.key.ActorSubject) + R"(,"recordDate":)" + Quote(today) +
        R"(,"recordedAt":)" + Quote(base::timeutil::FormatRfc3339(db_.clock().Peek())) +
        R"(,"location":"Level 3","purpose":"COMPLETION","quantity":"1.5","unit":"m",)"
        R"("progressStatus":"IN_PROGRESS","note":"poured","evidence":[],"journalId":"journal-1"}]})";
    const std::string header = sibling::testing::SiblingHeaderJson(
        {}, payload, sibling_, company_, installation_, case_, db_.clock().Peek().UnixSeconds());
    return sibling::testing::SiblingEnvelope(header, payload, sibling_);
  }

  // The sibling's direct client, meeting only this installation's key.
  direct::Client SiblingClient() {
    std::array<std::uint8_t, 32> secret{};
    std::copy(noise_.private_key.begin(), noise_.private_key.end(), secret.begin());
    auto plain = direct::Client::New(client_, sibling_.key.identity, secret);
    EXPECT_TRUE(plain) << plain.error().Message();
    auto pinned = plain->WithPeerPins({own_});
    EXPECT_TRUE(pinned) << pinned.error().Message();
    pinned->SetDialer(SiblingDial);
    return *pinned;
  }

  base::Result<direct::Sent> Send(const direct::Client& sibling, const std::string& document) {
    auto portable = sibling::portableSignedTransfer(document);
    EXPECT_TRUE(portable);
    if (!portable) return base::Fail(portable.error());
    return sibling.Send(base::Context::Background(), "",
                        {installation_, sibling_.key.ActorSubject, case_, "FIELD_REPORTS"},
                        portable->transfer.Transfer,
                        [](const base::Context&, const stream::Delivered& d) -> base::Error {
                          if (d.Receipt.empty()) return base::Error("empty receipt");
                          return {};
                        });
  }

  // The receipt checked as the sibling checks it, against the installation's registered key.
  base::Result<receipt::Payload> VerifyReceipt(const std::string& bytes,
                                               const std::string& document) {
    auto envelope = receipt::DecodeDocument(document);
    EXPECT_TRUE(envelope);
    auto header = base::json::Parse(envelope->Header);
    const auto transport = *base::uuid::Parse(header->Find("transferId")->string_value());
    return receipt::Verify(base::Context::Background(), client_, bytes, db_.clock().Peek(),
                           {envelope->Header, document, transport});
  }

  Value StoredCase() { return sibling::testing::StoredCaseOf(db_, case_); }
  int64_t Count(const std::string& table) { return sibling::testing::RowCount(db_, table); }

  base::Context app_ = base::Context::Background();
  base::CancelFunc cancel_app_;
  authority::Key own_;
  base::crypto::Ed25519KeyPair signing_;
  base::crypto::X25519KeyPair noise_;
  sibling::testing::SiblingKey sibling_;
  std::string endpoint_, case_, item_, record_ = base::uuid::NewV4().ToString();
  std::mutex session_mu_;
  authority::DirectSession session_;
  int sessions_ = 0;
};

TEST_F(SiblingListener, ABatchIsImportedOnceAndItsReceiptRepeated) {
  const direct::Client sibling = SiblingClient();
  const std::string document = SignedBatch();

  auto first = Send(sibling, document);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->endpoint, endpoint_);
  auto payload = VerifyReceipt(first->acknowledgement.Receipt, document);
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(payload->Kind, "TRANSFER_RECEIPT");
  EXPECT_EQ(payload->DocumentSHA256, base::crypto::Sha256Hex(document));

  const Value stored = StoredCase();
  const auto reports = stored.Find("reports")->elements();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Text(reports[0], "verification"), "UNVERIFIED");
  EXPECT_EQ(Text(reports[0], "sourceInstallationId"), sibling::testing::kTuvoInstallation);
  EXPECT_EQ(Text(reports[0], "sourceRecordId"), record_);
  EXPECT_EQ(Text(reports[0], "lineId"), item_);
  const int64_t revision = stored.Find("revision")->Int64().value_or(-1);

  // The same batch again, over a new connection and session: the receipt of the first time,
  // signed anew (its own header and window are fresh), with nothing stored twice.
  auto again = Send(sibling, document);
  ASSERT_TRUE(again) << again.error().Message();
  auto repeated = VerifyReceipt(again->acknowledgement.Receipt, document);
  ASSERT_TRUE(repeated) << repeated.error().Message();
  EXPECT_EQ(*repeated, *payload);
  EXPECT_EQ(sessions_, 2);
  EXPECT_EQ(StoredCase().Find("reports")->elements().size(), 1u);
  EXPECT_EQ(StoredCase().Find("revision")->Int64().value_or(-1), revision);
  EXPECT_EQ(Count("execution_transfer_receipts"), 1);
  EXPECT_EQ(Count("execution_tuvo_report_batches"), 1);
  EXPECT_EQ(Count("execution_tuvo_report_revisions"), 1);
}

}  // namespace
}  // namespace executionbilling
