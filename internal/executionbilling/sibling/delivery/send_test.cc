// A work-catalogue delivery sent through its route over the real direct transfer, relayed by the
// confined helper, to a paired sibling that receives with the direct receiver inside a network
// namespace of this file's own and answers with a receipt signed by its registered key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "platform/localtransfer/direct/connection.h"
#include "platform/localtransfer/direct/direct.h"
#include "platform/localtransfer/receipt/receipt.h"
#include "platform/members/members_testing.h"
#include "tests/executionbilling/namespace_thread.h"
#include "tests/executionbilling/sibling_delivery_testing.h"
#include "tests/fakes/product_exchange_authority.h"
#include "tests/tls/test_ca.h"

namespace executionbilling::sibling::delivery {
namespace {

namespace authority = platform::localtransfer::authority;
namespace receipt = platform::localtransfer::receipt;
namespace direct = platform::localtransfer::direct;
namespace stream = platform::localtransfer::stream;
using base::json::Value;
using DirectFake = vtest::FakeProductExchangeAuthority;
using testing::DeliveryHolder;

constexpr std::string_view kDirectOwnInstallation = "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6e";
constexpr std::string_view kDirectTuvoInstallation = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6e";
constexpr std::string_view kDirectLine = "de100000-0000-4000-8000-00000000002e";

// A thread inside its own network namespace with vd0 10.206.0.1 and vd1 10.206.0.2 on a veth
// pair; every socket of the sibling and every connection towards it is made there.
// The namespace's thread, made on first use.
struct DirectLanThread {
  static executionbilling::testing::NamespaceThread& Get() {
    static auto* t = new executionbilling::testing::NamespaceThread(
        "ip link set lo up && ip link add vd0 type veth peer name vd1 && "
        "ip addr add 10.206.0.1/24 dev vd0 && ip addr add 10.206.0.2/24 dev vd1 && "
        "ip link set vd0 up && ip link set vd1 up");
    return *t;
  }
};

base::Result<int> DirectLanDial(const base::Context&, const std::string& endpoint) {
  const int fd = DirectLanThread::Get().Connect(endpoint);
  if (fd < 0) return base::Fail(direct::kNetworkFailure);
  return fd;
}

std::string DirectRandomText() {
  return base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32));
}

class DirectExchangeIdentity : public ExchangeIdentity {
 public:
  base::Result<authority::Key> RegisteredExchangeKey(const base::Context&,
                                                     const DeliveryBinding& binding) override {
    if (binding.stage != "ACTIVE") return base::Fail(ledger::ErrForbidden);
    return own->key;
  }
  base::Result<exchange::exchangeDeviceKeys> LoadExchangeDeviceKeys(std::string_view) override {
    return testing::DeliveryDeviceKeys(*own);
  }
  base::Result<std::vector<exchange::PairedTuvo>> PairedTuvoRecipients(
      const base::Context&, const base::uuid::Uuid&, const base::uuid::Uuid&) override {
    return std::vector<exchange::PairedTuvo>{
        {std::string(kDirectTuvoInstallation), "Site tablet", "PAIRED"}};
  }
  base::Result<authority::Key> ConfirmedTuvoPin(const base::Context&, std::string_view recipient,
                                                const DeliveryBinding&) override {
    if (recipient != tuvo->key.identity.InstallationID) return base::Fail(ledger::ErrForbidden);
    return tuvo->key;
  }
  const DeliveryHolder* own = nullptr;
  const DeliveryHolder* tuvo = nullptr;
};

class SiblingDeliveryDirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DirectLanThread::Get().refused().empty()) {
      GTEST_SKIP() << DirectLanThread::Get().refused();
    }
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(db_.ok());
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto fake = DirectFake::Start(*ca_);
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    auto client = authority::New(
        fake_->origin(), [](const base::Context&) { return std::string("cred"); },
        fake_->Transport(), clock_.AsClock());
    ASSERT_TRUE(client);
    client_ = *client;

    const std::string company = db_.organization().ToString();
    own_ = testing::MakeDeliveryHolder(company, "varnestra", kDirectOwnInstallation,
                                       "installation:varnestra", clock_.Peek());
    tuvo_ = testing::MakeDeliveryHolder(company, "tuvo", kDirectTuvoInstallation, "device:tuvo",
                                        clock_.Peek());
    identity_ = std::make_shared<DirectExchangeIdentity>();
    identity_->own = &own_;
    identity_->tuvo = &tuvo_;
    ProgramAuthority();

    root_ = std::filesystem::temp_directory_path() /
            ("sibling-direct-" + base::uuid::NewV4().ToString());
    std::filesystem::create_directories(root_ / "attachments");
    store_ = std::make_shared<Store>(db_.pool(), clock_.AsClock(), db_.quote_access(), nullptr,
                                     (root_ / "attachments").string());
    SiblingDeliveriesConfig config{
        .pool = db_.pool(),
        .clock = clock_.AsClock(),
        .access = db_.quote_access(),
        .get_case = [store = store_.get()](
                        const base::Context& ctx, const base::uuid::Uuid& actor,
                        const base::uuid::Uuid& id) { return store->Get(ctx, actor, id); },
        .attachment_dir = (root_ / "attachments").string(),
        .authority = client_,
        .identity = identity_,
        .transfer_io_path = TRANSFER_IO_PATH,
        .transfer_io_state_dir = (root_ / "io-state").string(),
        // The client the route built, as it is, only connecting inside the namespace.
        .send = [this](const base::Context& ctx, const direct::Client& built,
                       const std::string& endpoint, const authority::DirectRequest& request,
                       const stream::Transfer& transfer,
                       const stream::ReceiptCheck& check) -> base::Result<direct::Sent> {
          ++sends_;
          direct::Client dialing = built;
          dialing.SetDialer(DirectLanDial);
          return dialing.Send(ctx, endpoint, request, transfer, check);
        },
    };
    deliveries_ = std::make_shared<SiblingDeliveries>(std::move(config));
    store_->SetSiblingDeliveries(deliveries_);
    auto pairing = std::make_shared<exchange::productPairing>();
    handler_ = std::make_unique<Handler>(
        store_, pairing, std::make_shared<exchange::productListener>(store_, pairing));
    served_ = std::make_unique<platform::members::testing::ServedHandler>(
        handler_->AsHandler(), std::initializer_list<std::span<const std::string_view>>{kRoutes});

    user_ = db_.AddUser({});
    db_.Exec(
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES ($1, $2, 'Acme', 'acme.velmaris.com', "
        "'ACTIVE', now(), now())",
        base::pg::Param::Uuid(kDirectOwnInstallation), db_.organization());
    case_ = base::uuid::NewV4();
    db_.Exec(
        "INSERT INTO execution_billing_cases (id, owner_id, revision, document, created_at, "
        "updated_at) VALUES ($1, $2, 1, $3::jsonb, now(), now())",
        case_, user_,
        R"({"id":")" + case_.ToString() + R"(","revision":1,"name":"北棟","ownerId":")" +
            user_.ToString() + R"(","acceptanceBasis":"signed","grants":{")" + user_.ToString() +
            R"(":["MANAGE"]},"lines":[{"id":")" + std::string(kDirectLine) +
            R"(","name":"牆","unit":"m","contractQuantity":"10","revision":1}],)"
            R"("stages":[],"reports":[],"events":[]})");

    auto sibling = direct::Client::New(client_, tuvo_.key.identity, tuvo_.noise.private_key);
    ASSERT_TRUE(sibling) << sibling.error().Message();
    auto pinned = sibling->WithPeerPins({own_.key});
    ASSERT_TRUE(pinned) << pinned.error().Message();
    sibling_.emplace(*pinned);
  }
  void TearDown() override {
    if (receiver_.joinable()) receiver_.join();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void ProgramAuthority() {
    fake_->Reply("GET /api/product-exchange/keys/" + tuvo_.key.identity.KeyID,
                 {200, DirectFake::Data(authority::KeyToJson(tuvo_.key))});
    fake_->Reply("GET /api/product-exchange/keys/" + own_.key.identity.KeyID,
                 {200, DirectFake::Data(authority::KeyToJson(own_.key))});
    fake_->Handle("POST /api/product-exchange/direct-sessions", [this](const DirectFake::Seen&) {
      std::lock_guard lock(mu_);
      ++sessions_;
      const base::Time now = base::timeutil::SystemClock()();
      session_.Profile = "tarnvik-direct/v1";
      session_.AdmissionID = DirectRandomText();
      session_.SessionID = DirectRandomText();
      session_.InitiatorRoute = DirectRandomText();
      session_.ResponderRoute = DirectRandomText();
      session_.Initiator = own_.key;
      session_.Responder = tuvo_.key;
      session_.ActorSubject = own_.key.ActorSubject;
      session_.TargetScope = case_.ToString();
      session_.PayloadType = "WORK_PACKAGE";
      session_.AdmissionExpiresAt = now + std::chrono::seconds(30);
      session_.ExpiresAt = now + std::chrono::seconds(110);
      return DirectFake::Answer{200, DirectFake::Data(authority::DirectSessionToJson(session_))};
    });
    fake_->Handle("POST /api/product-exchange/direct-sessions/resolve", [this](const DirectFake::
                                                                                   Seen&) {
      std::lock_guard lock(mu_);
      return DirectFake::Answer{200, DirectFake::Data(authority::DirectSessionToJson(session_))};
    });
    fake_->Handle("POST /api/product-exchange/endpoint/lookup", [this](const DirectFake::Seen&) {
      std::lock_guard lock(mu_);
      return DirectFake::Answer{
          200,
          DirectFake::Data(R"({"installationId":")" + std::string(kDirectTuvoInstallation) +
                           R"(","endpoint":")" + endpoint_ + R"(","updatedAt":")" +
                           base::timeutil::FormatRfc3339(base::timeutil::SystemClock()()) + "\"}")};
    });
    for (const char* check :
         {"POST /api/product-exchange/direct-sessions/check", "POST /api/product-exchange/check",
          "POST /api/product-exchange/outbound-check"}) {
      fake_->Reply(check, {200, DirectFake::Data(R"({"authorized":true})")});
    }
  }

  // The sibling listens on vd0 and serves one connection; its commit stores nothing but answers
  // the receipt for what arrived, signed with its registered key.
  void ServeOnce() {
    const int listener = DirectLanThread::Get().Run([this] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_pton(AF_INET, "10.206.0.1", &at.sin_addr);
      socklen_t size = sizeof at;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), size), 0);
      EXPECT_EQ(::listen(fd, 4), 0);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
      std::lock_guard lock(mu_);
      endpoint_ = "10.206.0.1:" + std::to_string(ntohs(at.sin_port));
      return fd;
    });
    receiver_ = std::thread([this, listener] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      if (fd < 0) return;
      served_result_ = sibling_->ReceiveStored(
          base::Context::Background(), direct::SocketConnection(fd), nullptr,
          [this](const base::Context& ctx, const stream::Received& r) -> base::Result<std::string> {
            ++commits_;
            received_payload_ = r.Transfer.Payload;
            return receipt::Sign(ctx, client_, tuvo_.Private64(), clock_.Peek(), expected_,
                                 {base::uuid::NewV4(), clock_.Peek()});
          });
    });
  }

  base::http::ResponseRecorder Do(const std::string& method, const std::string& path,
                                  std::string body = "") {
    return served_->Do(method,
                       "/api/v1/execution-cases/" + case_.ToString() + "/work-catalog" + path,
                       user_, std::move(body));
  }
  // The direct transfer judges windows by the machine's clock, so the stores' clock starts there.
  base::timeutil::SteppingClock clock_{base::timeutil::SystemClock()()};
  quoteaccess::testing::QuoteAccessDatabase db_;
  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<DirectFake> fake_;
  std::shared_ptr<authority::Client> client_;
  DeliveryHolder own_;
  DeliveryHolder tuvo_;
  std::shared_ptr<DirectExchangeIdentity> identity_;
  std::filesystem::path root_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<SiblingDeliveries> deliveries_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::members::testing::ServedHandler> served_;
  base::uuid::Uuid user_;
  base::uuid::Uuid case_;
  std::optional<direct::Client> sibling_;

  std::mutex mu_;
  authority::DirectSession session_;
  std::string endpoint_;
  int sessions_ = 0;
  std::atomic<int> sends_{0};
  std::thread receiver_;
  receipt::Expected expected_;
  std::atomic<int> commits_{0};
  std::string received_payload_;
  base::Result<stream::Delivered> served_result_ = base::Fail(base::Error("not served"));
};

TEST_F(SiblingDeliveryDirectTest, TheSiblingsReceiptEndsTheAttemptAndIsThenAnsweredAsItIs) {
  const auto prepared =
      Do("POST", "/deliveries",
         R"({"recipientInstallationId":")" + std::string(kDirectTuvoInstallation) + "\"}");
  ASSERT_EQ(prepared.code(), 201) << prepared.body();
  const std::string id = testing::DeliveryMember(testing::DeliveryData(prepared), "id");
  expected_ = testing::CatalogAttemptExpected(db_, id);

  ServeOnce();
  const auto sent = Do("POST", "/deliveries/" + id + "/send");
  receiver_.join();
  ASSERT_TRUE(served_result_) << served_result_.error().Message();
  ASSERT_EQ(sent.code(), 200) << sent.body();
  EXPECT_EQ(testing::DeliveryMember(testing::DeliveryData(sent), "status"), "RECEIVED")
      << sent.body();
  EXPECT_EQ(testing::DeliveryData(sent).Find("lastError"), nullptr);
  EXPECT_EQ(commits_, 1);
  EXPECT_EQ(received_payload_, expected_.OriginalDocument);
  EXPECT_EQ(sessions_, 1);
  EXPECT_EQ(testing::CatalogAttemptColumn(db_, id, "status"), "RECEIVED");
  EXPECT_EQ(testing::CatalogAttemptColumn(db_, id, "last_endpoint"), endpoint_);
  const std::string stored = testing::CatalogAttemptColumn(db_, id, "encode(receipt, 'escape')");
  EXPECT_EQ(stored, served_result_->Receipt);
  ASSERT_TRUE(
      receipt::Verify(base::Context::Background(), client_, stored, clock_.Peek(), expected_));

  // Nobody listens any more: a second send answers the stored outcome without connecting.
  const auto again = Do("POST", "/deliveries/" + id + "/send");
  ASSERT_EQ(again.code(), 200) << again.body();
  EXPECT_EQ(testing::DeliveryMember(testing::DeliveryData(again), "status"), "RECEIVED");
  EXPECT_EQ(sends_, 1);
  EXPECT_EQ(sessions_, 1);
  EXPECT_EQ(testing::CatalogAttemptColumn(db_, id, "encode(receipt, 'escape')"), stored);
}

}  // namespace
}  // namespace executionbilling::sibling::delivery
