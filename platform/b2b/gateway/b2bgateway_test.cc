/*
 * Exercises the gateway client against an in-process fake gateway, with a separate test database
 * for each installation and a fixed clock. The fixture builds an installation in steps: the
 * gateway learns its credential, Enable starts the enrolment, and the test itself hands the
 * gateway's callback to the enrolment handler, which makes the installation ACTIVE. Messaging
 * tests then send from one installation and poll with the other, reading results from the receive
 * hook, the database rows and the calls the fake recorded. Tests that need a refusal program the
 * fake's answer for one route. The fake, its HTTP client and the clock are shared by the
 * installations within one test, so an answer programmed for one of them applies to the others
 * too.
 */
#include "platform/b2b/gateway/b2bgateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/http/client.h"
#include "base/http/httptest.h"
#include "base/log/capture_testing.h"
#include "base/pg/pg.h"
#include "base/timeutil/rfc3339.h"
#include "platform/b2b/envelope/b2benvelope.h"
#include "platform/b2b/secrets/b2bsecrets.h"
#include "platform/product/identity_testing.h"
#include "tests/database/test_database.h"
#include "tests/fakes/b2b_gateway.h"

namespace platform::b2b::gateway {
namespace {

using base::encoding::Base64RawUrlEncode;

// The background context never ends by itself. Tests about stopping derive their own cancellable
// context from it.
const base::Context kGatewayCtx = base::Context::Background();
// This is 2025-06-15T15:06:40Z, later than the default enrolment time of 2025-06-01. The trigger
// tests compute their 300 and 301 second limits from this value, so they rely on the clock
// standing still while a test runs.
const base::Time kNow = base::Time::FromUnixSeconds(1'750'000'000);

constexpr char kSellerInstallation[] = "11111111-2222-4333-8444-555555555555";
// The letters at the end matter: the test of case-insensitive organisation ids sends the same id
// with upper-case letters, which an id of digits alone could not show.
constexpr char kSellerOrganization[] = "66666666-7777-4888-9999-aaaaaaaaaaaa";
constexpr char kBuyerInstallation[] = "22222222-3333-4444-8555-666666666666";
constexpr char kBuyerOrganization[] = "77777777-8888-4999-8aaa-bbbbbbbbbbbb";

// The binding as the company connection would report it; a test changes it in place.
class FixedBindings final : public companyconnection::BindingLoader {
 public:
  explicit FixedBindings(companyconnection::CompanyBinding b) : binding_(std::move(b)) {}
  base::Result<companyconnection::CompanyBinding> Load(const base::Context&) override {
    // The lock is needed because Client::Run may load the binding on its own thread while the test
    // changes it.
    std::lock_guard lock(mu_);
    // Counted before the error check, so a failing load counts as a read of the binding too.
    ++loads_;
    // The base:: qualifier is required: inside this class the plain name Fail would find the
    // member function below.
    if (err_) return base::Fail(err_);
    return binding_;
  }
  // f runs while the mutex is held, so it must not call Load, Change or loads on the same object;
  // the mutex is not recursive and the call would not return.
  void Change(const std::function<void(companyconnection::CompanyBinding&)>& f) {
    std::lock_guard lock(mu_);
    f(binding_);
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  int loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  std::mutex mu_;
  companyconnection::CompanyBinding binding_;
  base::Error err_;
  // Number of Load calls so far. The callback test compares it before and after a request to prove
  // that malformed requests are refused before the binding is read.
  int loads_ = 0;
};

// Gives 4 + 43 = 47 characters. A different c gives a different credential, which is how the fake
// gateway tells installations apart, so two installations in one test need different letters.
std::string InstallationCredentialFor(char c) { return "vmic" + std::string(43, c); }

// One installation: its own database, binding, connector secret and client.
struct Installation {
  // Declared first and therefore destroyed last, after the client whose pool points into this
  // database.
  std::unique_ptr<vtest::TestDatabase> db;
  std::shared_ptr<FixedBindings> bindings;
  // Kept beside the client so that a test can unseal a stored column itself and look at the plain
  // value.
  std::shared_ptr<b2b::secrets::SealingKey> sealing;
  std::shared_ptr<Client> client;
  // Holds each document given to the receive hook, including those that on_receive then refuses,
  // so a document that is retried appears more than once.
  std::vector<Received> received;
  // Decides the answer of the receive hook; while it is empty every document is accepted.
  std::function<base::Error(const Received&)> on_receive;
  // The waits AutoEnable asked for, in order. They are recorded and not slept.
  std::vector<std::chrono::seconds> sleeps;
  std::string id, hostname, tax_id;
};

// Base fixture: owns the fake gateway, the HTTP client that leads to it and the clock, and makes
// installations on request. It creates none itself, so each test starts with an empty gateway.
class GatewayTest : public ::testing::Test {
 protected:
  // Each ASSERT leaves SetUp at once, and GoogleTest then skips the test body, so tests may use
  // these members without checking them.
  void SetUp() override {
    product::ConfigureTestIdentity();
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_.emplace(std::move(*ca));
    auto gateway = vtest::FakeB2BGateway::Start(*ca_);
    ASSERT_TRUE(gateway) << gateway.error().Message();
    gateway_ = std::move(*gateway);
    // The transport comes from the fake, so the clients can keep their normal base URL and their
    // requests still arrive at the fake gateway.
    http_ = std::make_shared<base::http::Client>(gateway_->Transport());
    clock_ = std::make_shared<base::timeutil::SteppingClock>(kNow);
  }

  // Makes an installation known to the gateway (not enrolled yet).
  std::unique_ptr<Installation> NewInstallation(const std::string& id, const std::string& org,
                                                const std::string& product, char credential,
                                                const std::string& tax_id = "12345675") {
    auto inst = std::make_unique<Installation>();
    inst->db = vtest::TestDatabase::Create();
    // Without a database there is no installation. Callers have to check the returned pointer
    // before they use it.
    if (!inst->db) return nullptr;
    inst->id = id;
    // Gives "buyer.velmaris.com" for RFQ and "acme.velmaris.com" for any other product. Two RFQ
    // installations in one test therefore share a hostname and differ only in id and credential.
    inst->hostname = (product == "RFQ" ? "buyer" : "acme") + std::string(".velmaris.com");
    inst->tax_id = tax_id;
    companyconnection::CompanyBinding b{.installation_id = id,
                                        .organization_id = org,
                                        .organization_name = "Org " + product,
                                        .hostname = inst->hostname,
                                        .stage = "ACTIVE",
                                        .tax_id = tax_id};
    inst->bindings = std::make_shared<FixedBindings>(b);
    // A fresh key per installation, so rows sealed by one cannot be opened by another.
    inst->sealing = std::make_shared<b2b::secrets::MemorySealingKey>();
    auto secret = companyconnection::encodeConnectorSecret("tunnel-token",
                                                           InstallationCredentialFor(credential));
    EXPECT_TRUE(secret);
    Config config;
    config.Pool = inst->db->pool();
    config.Bindings = inst->bindings;
    // The secret holds the same installation credential that is registered with the gateway below.
    // If the two differed, the fake would not recognise the enrolment call.
    config.ConnectorSecrets = std::make_shared<companyconnection::MemorySecretStore>(*secret);
    config.Product = product;
    config.HTTPClient = http_;
    config.Now = clock_->AsClock();
    config.SealingKey = inst->sealing;
    // The hooks below keep this plain pointer. It stays valid when the unique_ptr is moved to the
    // caller, because the object itself does not move, but the client must not be used after its
    // Installation is gone.
    Installation* raw = inst.get();
    config.Receive = [raw](const base::Context&, Client&, const Received& r) {
      // Recorded before on_receive is asked, so a refused document is seen by the test as well.
      raw->received.push_back(r);
      return raw->on_receive ? raw->on_receive(r) : base::Error();
    };
    config.Sleep = [raw](const base::Context&, std::chrono::seconds d) {
      raw->sleeps.push_back(d);
      // True means the context has not ended, so AutoEnable goes straight on to its next attempt
      // and the test takes no real time.
      return true;
    };
    auto client = New(std::move(config));
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) return nullptr;
    inst->client = *client;
    // Registers what the gateway knows of the installation before enrolment. Id, organisation,
    // product and tax id repeat the binding above; the gateway credential comes only with
    // AcceptEnrollment.
    gateway_->AddInstallation(InstallationCredentialFor(credential),
                              {.installation_id = id,
                               .organization_id = org,
                               .organization_name = "Org " + product,
                               .product = product,
                               .tax_id = tax_id});
    return inst;
  }

  // Calls the enrolment handler directly, without a server. An empty host stands for the
  // installation's own hostname, which the handler requires; a test of the host check passes
  // another.
  base::http::ResponseRecorder Callback(Installation& inst, const std::string& body,
                                        std::string host = "") {
    base::http::TestRequest req = base::http::NewRequest("POST", kEnrollmentPath, body);
    req.host = host.empty() ? inst.hostname : host;
    base::http::ResponseRecorder rec;
    inst.client->EnrollmentHandler()(rec, req);
    return rec;
  }

  // Enable, then the gateway's callback, as the real gateway would deliver it.
  void Enrol(Installation& inst, const std::string& enabled_at = "2025-06-01T00:00:00Z") {
    base::Error err = inst.client->Enable(kGatewayCtx, inst.tax_id);
    ASSERT_FALSE(err) << err.Message();
    // The fake only builds the callback body; it does not deliver it. Until the next line posts
    // it, the client stays PENDING and has no gateway credential.
    const std::string body = gateway_->AcceptEnrollment(inst.id, enabled_at);
    ASSERT_EQ(Callback(inst, body).code(), 204);
  }

  // Runs a query whose first column is a count. A failure yields -1, so it cannot pass for the 0
  // that several tests expect.
  std::int64_t Count(Installation& inst, const std::string& sql) {
    auto row = inst.db->pool().QueryRow(kGatewayCtx, sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

  std::optional<vtest::TestCA> ca_;
  std::unique_ptr<vtest::FakeB2BGateway> gateway_;
  std::shared_ptr<base::http::Client> http_;
  std::shared_ptr<base::timeutil::SteppingClock> clock_;
};

// Starts each case from a valid configuration and changes at most one member, so the error can
// only come from that member.
TEST(New, ChecksEndpointProductAndSecretStore) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;  // empty: success
  };
  // The product is compared exactly: "varnestra" in lower case is refused although "VARNESTRA" is
  // valid.
  const Case kCases[] = {
      {"valid", [](Config&) {}, ""},
      {"rfq product", [](Config& c) { c.Product = "RFQ"; }, ""},
      {"endpoint", [](Config& c) { c.ActivationEndpoint = "https://other.example"; },
       "invalid activation endpoint"},
      {"product", [](Config& c) { c.Product = "varnestra"; },
       "b2b gateway product must be RFQ or VARNESTRA"},
      {"secrets", [](Config& c) { c.ConnectorSecrets = nullptr; },
       "b2b gateway connector secret store is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    // An empty JSON object is enough here, which shows that New asks for a store but does not
    // refuse it for its content.
    config.ConnectorSecrets = std::make_shared<companyconnection::MemorySecretStore>("{}");
    config.Product = "VARNESTRA";
    c.change(config);
    base::Result<std::shared_ptr<Client>> client = New(std::move(config));
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error().Message();
      // No activation endpoint is set in the successful cases, so the client falls back to the
      // website's origin.
      EXPECT_EQ((*client)->base_url(), companyconnection::kWebsiteOrigin);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.error);
    }
  }
}

// An empty reason means AutoEnable tries again; a reason ends it until someone enables the gateway
// anew, so a passing fault must not produce one.
TEST(StopReason, OnlyRefusalsStopAutomaticEnrolment) {
  struct Case {
    std::string name;
    base::Error err;
    std::string reason;
  };
  // Code and status both count. A 403 stops with its own code unless that code is
  // INSTALLATION_NOT_ELIGIBLE, while 429 is retried even though it carries a code. A refusal
  // without a code, such as 400 or 302, stops as ENROLLMENT_REFUSED. The wrapped company error
  // shows that causes are found through wrapping.
  const Case kCases[] = {
      {"refused with a code", NewAPIError(403, "TAX_ID_TAKEN"), "TAX_ID_TAKEN"},
      {"refused without a code", NewAPIError(400, ""), "ENROLLMENT_REFUSED"},
      {"not eligible yet", NewAPIError(403, "INSTALLATION_NOT_ELIGIBLE"), ""},
      {"rate limited", NewAPIError(429, "SLOW_DOWN"), ""},
      {"gateway down", NewAPIError(503, ""), ""},
      {"redirect", NewAPIError(302, ""), "ENROLLMENT_REFUSED"},
      {"no tax id", errNoPairedTaxID, "TAX_ID_MISSING"},
      {"bad tax id", ErrInvalidTaxID, "TAX_ID_INVALID"},
      {"company", base::Wrap(ErrCompanyNotActive, "enable"), "COMPANY_NOT_ACTIVE"},
      {"transport", base::Error("http request: connection refused"), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stopReason(c.err), c.reason);
  }
  // The code follows the status after one space. With an empty code that space remains at the end,
  // which matters to tests that search the log.
  EXPECT_EQ(NewAPIError(404, "X").Message(), "b2b gateway 404 X");
}

// The code decides, not the status: of two 403 answers, INSTALLATION_DISABLED waits 300 s and any
// other code 30 s. An unknown error such as a database failure takes the short wait as well.
TEST(InboxPollWait, LongAfterSuccessAndDisabledShortOtherwise) {
  // An empty error stands for success.
  EXPECT_EQ(inboxPollWait({}), pollInterval);
  EXPECT_EQ(inboxPollWait(ErrNotEnabled), pollInterval);
  EXPECT_EQ(inboxPollWait(NewAPIError(403, "INSTALLATION_DISABLED")), pollInterval);
  EXPECT_EQ(inboxPollWait(NewAPIError(403, "OTHER")), retryInterval);
  EXPECT_EQ(inboxPollWait(base::Error("database down")), retryInterval);
}

// Three offers leave one token, so many triggers in a row cause one early poll and not three.
TEST(WakeQueue, HoldsOneToken) {
  WakeQueue q;
  EXPECT_TRUE(q.Offer());
  EXPECT_FALSE(q.Offer());
  EXPECT_FALSE(q.Offer());
  // A wait of 0 ms makes Take a plain check: it takes a waiting token or returns false at once.
  EXPECT_TRUE(q.Take(kGatewayCtx, std::chrono::milliseconds(0)));
  EXPECT_FALSE(q.Take(kGatewayCtx, std::chrono::milliseconds(0)));
  auto [ctx, cancel] = base::WithCancel(kGatewayCtx);
  // Cancelling may come before or during the wait, and Take must return false in both cases. The
  // wait of one hour makes sure that a false result comes from the cancelled context and not from
  // the time-out.
  std::future<bool> waiting =
      std::async(std::launch::async, [&] { return q.Take(ctx, std::chrono::hours(1)); });
  cancel();
  EXPECT_FALSE(waiting.get());
}

// The wait starts at 30 s, doubles after each refusal and is capped at 300 s: 30, 60, 120, 240,
// then 300 where doubling would give 480, and 300 again.
TEST_F(GatewayTest, AutoEnableRetriesNotEligibleWithGrowingWaits) {
  auto seller = NewInstallation(kSellerInstallation, kSellerOrganization, "VARNESTRA", 's');
  ASSERT_TRUE(seller);
  // Six refusals, after which the route answers normally, so the seventh attempt succeeds.
  gateway_->AnswerError("POST /api/b2b/v1/enrollments", 403, "INSTALLATION_NOT_ELIGIBLE", 6);
  seller->client->AutoEnable(kGatewayCtx);
  using std::chrono::seconds;
  EXPECT_EQ(seller->sleeps, (std::vector<seconds>{seconds(30), seconds(60), seconds(120),
                                                  seconds(240), seconds(300), seconds(300)}));
  auto status = seller->client->GetStatus(kGatewayCtx);
  ASSERT_TRUE(status);
  // AutoEnable is done once the gateway has accepted the request. The stage stays PENDING until
  // the callback brings the credential.
  EXPECT_EQ(status->Stage, "PENDING");
  EXPECT_EQ(status->StopReason, "");
  const auto enrol = gateway_->calls("POST", "/api/b2b/v1/enrollments");
  // Six refused attempts and the accepted one.
  ASSERT_EQ(enrol.size(), 7u);
  // No gateway credential exists before the callback, so the enrolment call has no Authorization
  // value and identifies itself with the installation credential from the connector secret.
  EXPECT_EQ(enrol.back().authorization, "");
  EXPECT_EQ(enrol.back().installation_credential, InstallationCredentialFor('s'));
  EXPECT_EQ(enrol.back().content_type, "application/json");
}

// Checks that a final refusal ends AutoEnable in its first attempt and that the reason is stored,
// where both GetStatus and ConnectionStatus find it.
TEST_F(GatewayTest, AutoEnableStopsWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(Installation&)> arrange;
    std::string reason;
    std::string stage;
  };
  // The stage shows how far the attempt came. A refusal by the gateway leaves PENDING, since an
  // enrolment was under way; a missing or bad tax id or an inactive company leaves the stage
  // empty, yet the reason is still stored. "1234567a" has the right length of 8 and fails only
  // because of its letter.
  const Case kCases[] = {
      {"refused with a code",
       [&](Installation&) {
         gateway_->AnswerError("POST /api/b2b/v1/enrollments", 403, "TAX_ID_TAKEN");
       },
       "TAX_ID_TAKEN", "PENDING"},
      {"refused without a code",
       [&](Installation&) { gateway_->AnswerError("POST /api/b2b/v1/enrollments", 400, ""); },
       "ENROLLMENT_REFUSED", "PENDING"},
      {"no tax id", [](Installation& i) { i.bindings->Change([](auto& b) { b.tax_id.reset(); }); },
       "TAX_ID_MISSING", ""},
      {"bad tax id",
       [](Installation& i) { i.bindings->Change([](auto& b) { b.tax_id = "1234567a"; }); },
       "TAX_ID_INVALID", ""},
      {"company pending",
       [](Installation& i) { i.bindings->Change([](auto& b) { b.stage = "COMPANY_PENDING"; }); },
       "COMPANY_NOT_ACTIVE", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new installation per case means a new database, so the stop reason of one case cannot show
    // up in the next.
    auto seller = NewInstallation(kSellerInstallation, kSellerOrganization, "VARNESTRA", 's');
    ASSERT_TRUE(seller);
    c.arrange(*seller);
    base::log::Capture log;
    seller->client->AutoEnable(kGatewayCtx);
    // Not one wait was asked for: the first attempt already ended it.
    EXPECT_TRUE(seller->sleeps.empty());
    auto status = seller->client->GetStatus(kGatewayCtx);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->StopReason, c.reason);
    EXPECT_EQ(status->Stage, c.stage);
    EXPECT_NE(log.Text().find("b2b gateway automatic enable stopped: "), std::string::npos);
    EXPECT_EQ(seller->client->ConnectionStatus(kGatewayCtx).stop_reason, c.reason);
    // Removes the programmed refusal so that it cannot answer the enrolment of a later case.
    gateway_->Clear("POST /api/b2b/v1/enrollments");
  }
}

// Follows an enrolment from request to callback, then reads the row directly to check how the
// secrets are stored.
TEST_F(GatewayTest, EnrolmentEndsWithTheCallbackAndKeepsSecretsSealed) {
  auto seller = NewInstallation(kSellerInstallation, kSellerOrganization, "VARNESTRA", 's');
  ASSERT_TRUE(seller);
  seller->client->AutoEnable(kGatewayCtx);
  auto pending = seller->client->GetStatus(kGatewayCtx);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Stage, "PENDING");
  EXPECT_EQ(pending->TaxID, "12345675");
  EXPECT_EQ(pending->InstallationID, kSellerInstallation);
  auto enrolment = gateway_->enrollment(kSellerInstallation);
  ASSERT_TRUE(enrolment);
  EXPECT_EQ(enrolment->nonce.size(), 32u);
  EXPECT_EQ(enrolment->tax_id, "12345675");

  const std::string body = gateway_->AcceptEnrollment(kSellerInstallation, "2025-06-01T00:00:00Z");
  // The gateway may send more than the object; only the object counts.
  EXPECT_EQ(Callback(*seller, body + "\n{trailing").code(), 204);
  auto active = seller->client->GetStatus(kGatewayCtx);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Stage, "ACTIVE");
  // The same callback again finds the enrolment finished and gets 409, so the stored credential is
  // not replaced.
  EXPECT_EQ(Callback(*seller, body).code(), 409);

  // Nothing secret is in the row in the clear.
  auto row = seller->db->pool().QueryRow(
      kGatewayCtx,
      "SELECT encryption_private_key, signing_seed, credential FROM b2b_gateway_state");
  ASSERT_TRUE(row);
  const auto enc = row->Get<base::pg::Bytes>(0).value();
  const auto seed = row->Get<base::pg::Bytes>(1).value();
  const std::string credential = row->Get<std::string>(2).value();
  // The two keys are stored as bytes and the credential as text, hence the two kinds of check for
  // the seal.
  EXPECT_TRUE(b2b::secrets::IsSealed(enc));
  EXPECT_TRUE(b2b::secrets::IsSealed(seed));
  EXPECT_TRUE(credential.starts_with(b2b::secrets::kSealedPrefix));
  // Beyond the prefix, the plain credential must not appear anywhere in the stored text.
  EXPECT_EQ(credential.find(gateway_->installation(kSellerInstallation)->gateway_credential),
            std::string::npos);
  auto key = seller->sealing->Key(kGatewayCtx);
  // Opens the stored private key and derives its public key. Equality with the key sent to the
  // gateway proves that the row holds the matching half; with any other key, documents sealed for
  // this installation could not be opened.
  auto enc_plain = b2b::secrets::Unseal(*key, b2b::secrets::kEncryptionPrivateKeyColumn, enc);
  ASSERT_TRUE(enc_plain);
  auto enc_public = base::crypto::X25519PublicFromPrivate(*enc_plain);
  ASSERT_TRUE(enc_public);
  EXPECT_EQ(Base64RawUrlEncode(*enc_public), enrolment->encryption_public_key);

  // Already active: one look at the state, no call.
  const size_t calls = gateway_->calls().size();
  seller->client->AutoEnable(kGatewayCtx);
  EXPECT_EQ(gateway_->calls().size(), calls);
  EXPECT_EQ(seller->client->GetStatus(kGatewayCtx)->StopReason, "");
}

// Sends callbacks that each differ from a good one in one respect. None may activate the
// installation, and the answer's body stays empty whatever the reason.
TEST_F(GatewayTest, EnrolmentCallbackRefusals) {
  auto seller = NewInstallation(kSellerInstallation, kSellerOrganization, "VARNESTRA", 's');
  ASSERT_TRUE(seller);
  ASSERT_FALSE(seller->client->Enable(kGatewayCtx, "12345675"));
  // A copy, because the second Enable at the end replaces the enrolment held by the fake and the
  // test still needs the old nonce and keys.
  const auto e = *gateway_->enrollment(kSellerInstallation);
  // A well-formed key that does not belong to this enrolment, so its case fails on the comparison
  // and not on the form.
  const auto other = base::crypto::Ed25519Generate();
  // Builds the callback by hand so that single members can be wrong. The encryption key is the
  // right one in each body made here.
  const auto body = [&](std::string installation, std::string nonce, std::string signing,
                        std::string credential) {
    return "{\"installationId\":\"" + installation + "\",\"nonce\":\"" + nonce +
           "\",\"encryptionPublicKey\":\"" + e.encryption_public_key +
           "\",\"signingPublicKey\":\"" + signing + "\",\"credential\":\"" + credential + "\"}";
  };
  // 4 + 43 = 47 characters, the only accepted length; the cases of 46 and 48 lie directly on
  // either side of it.
  const std::string good = "vmbg" + std::string(43, 'C');
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::string host;
    int status;
  };
  // The status tells which check failed: 400 for the method or the form of the body, 403 for a
  // host or installation that is not the bound one, 409 for a nonce or key that does not match the
  // pending enrolment.
  const Case kCases[] = {
      {"credential of 46", "POST",
       body(kSellerInstallation, e.nonce, e.signing_public_key, "vmbg" + std::string(42, 'C')), "",
       400},
      {"credential of 48", "POST",
       body(kSellerInstallation, e.nonce, e.signing_public_key, "vmbg" + std::string(44, 'C')), "",
       400},
      {"other prefix", "POST",
       body(kSellerInstallation, e.nonce, e.signing_public_key, "vmic" + std::string(43, 'C')), "",
       400},
      {"not json", "POST", "credential=x", "", 400},
      {"member missing", "POST", "{\"installationId\":\"x\"}", "", 400},
      {"get", "GET", body(kSellerInstallation, e.nonce, e.signing_public_key, good), "", 400},
      {"other host", "POST", body(kSellerInstallation, e.nonce, e.signing_public_key, good),
       "evil.velmaris.com", 403},
      {"other installation", "POST", body(kBuyerInstallation, e.nonce, e.signing_public_key, good),
       "", 403},
      {"other nonce", "POST",
       body(kSellerInstallation, std::string(32, 'n'), e.signing_public_key, good), "", 409},
      {"other signing key", "POST",
       body(kSellerInstallation, e.nonce, Base64RawUrlEncode(other.public_key), good), "", 409},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int loads = seller->bindings->loads();
    base::http::TestRequest req = base::http::NewRequest(c.method, kEnrollmentPath, c.body);
    req.host = c.host.empty() ? seller->hostname : c.host;
    base::http::ResponseRecorder rec;
    seller->client->EnrollmentHandler()(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), "");
    // A malformed call is refused before the binding is read.
    if (c.status == 400) {
      EXPECT_EQ(seller->bindings->loads(), loads);
    }
    // A refused callback leaves the enrolment pending, so the right one can still complete it.
    EXPECT_EQ(seller->client->GetStatus(kGatewayCtx)->Stage, "PENDING");
  }
  // A second Enable while pending replaces keys and nonce: the first attempt's callback is late.
  ASSERT_FALSE(seller->client->Enable(kGatewayCtx, "12345675"));
  EXPECT_EQ(
      Callback(*seller, body(kSellerInstallation, e.nonce, e.signing_public_key, good)).code(),
      409);
  // The new nonce is what makes the callback to the first attempt fail.
  EXPECT_NE(gateway_->enrollment(kSellerInstallation)->nonce, e.nonce);
}

// Inserts a pending row with unsealed keys and completes its enrolment through the callback. The
// client must accept clear values when reading and write sealed ones.
TEST_F(GatewayTest, LegacyClearRowIsReadAndSealedOnTheNextWrite) {
  auto seller = NewInstallation(kSellerInstallation, kSellerOrganization, "VARNESTRA", 's');
  ASSERT_TRUE(seller);
  const auto enc = base::crypto::X25519Generate();
  const auto sig = base::crypto::Ed25519Generate();
  const std::string nonce(32, 'N');
  // The row is written directly, without Enable, since Enable would seal the keys.
  ASSERT_TRUE(seller->db->pool().Exec(
      kGatewayCtx,
      "INSERT INTO b2b_gateway_state (installation_id, tax_id, encryption_private_key, "
      "signing_seed, enrollment_nonce, stage, created_at) VALUES ($1, '12345675', $2, $3, $4, "
      "'PENDING', now())",
      kSellerInstallation, base::pg::Param::Bytea(enc.private_key),
      base::pg::Param::Bytea(sig.seed), nonce));
  const std::string credential = "vmbg" + std::string(43, 'L');
  // The callback must carry the public halves of exactly the keys in the row, and the row's nonce;
  // otherwise it is refused with 409.
  const std::string body = "{\"installationId\":\"" + std::string(kSellerInstallation) +
                           "\",\"nonce\":\"" + nonce + "\",\"encryptionPublicKey\":\"" +
                           Base64RawUrlEncode(enc.public_key) + "\",\"signingPublicKey\":\"" +
                           Base64RawUrlEncode(sig.public_key) + "\",\"credential\":\"" +
                           credential + "\"}";
  EXPECT_EQ(Callback(*seller, body).code(), 204);
  // position counts from 1, so = 1 means that the bytes begin with the seal marker. Requiring this
  // of both keys and the credential in one ACTIVE row shows that the callback sealed the old keys
  // along with the new credential.
  EXPECT_EQ(Count(*seller,
                  "SELECT count(*) FROM b2b_gateway_state WHERE stage = 'ACTIVE' AND "
                  "position('\\x6232627331'::bytea in encryption_private_key) = 1 AND "
                  "position('\\x6232627331'::bytea in signing_seed) = 1 AND "
                  "credential LIKE 'b2bs1:%'"),
            1);
}

// A second client on the same rows but with another sealing key must report the unreadable value
// and leave the row alone, so that it can be used again once the right key is back.
TEST_F(GatewayTest, RowsSealedUnderAnotherKeyAreReportedAndKept) {
  auto seller = NewInstallation(kSellerInstallation, kSellerOrganization, "VARNESTRA", 's');
  ASSERT_TRUE(seller);
  Enrol(*seller);
  // The rows as a restore onto another machine leaves them: sealed under a key this one lacks.
  Config config;
  config.Pool = seller->db->pool();
  config.Bindings = seller->bindings;
  // The same installation credential as the first client has; of what matters for reading the
  // rows, only the sealing key differs.
  config.ConnectorSecrets = std::make_shared<companyconnection::MemorySecretStore>(
      *companyconnection::encodeConnectorSecret("t", InstallationCredentialFor('s')));
  config.Product = "VARNESTRA";
  config.HTTPClient = http_;
  config.SealingKey = std::make_shared<b2b::secrets::MemorySealingKey>();
  auto restored = New(std::move(config));
  ASSERT_TRUE(restored);
  base::Error err = (*restored)->PollOnce(kGatewayCtx);
  EXPECT_TRUE(base::Is(err, b2b::secrets::ErrSealedValueUnreadable)) << err.Message();
  // The row is still ACTIVE: the failure neither deleted it nor started a new enrolment.
  EXPECT_EQ(Count(*seller, "SELECT count(*) FROM b2b_gateway_state WHERE stage = 'ACTIVE'"), 1);
  EXPECT_FALSE((*restored)->Send(kGatewayCtx, "varnestra", "d", "x", kBuyerInstallation));
}

// Adds one seller that is registered but not enrolled. Tests call Enrol themselves when they need
// it, because Signed uses the gateway credential that exists only afterwards.
class TriggerTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    seller_ = NewInstallation(kSellerInstallation, kSellerOrganization, "VARNESTRA", 's');
    ASSERT_TRUE(seller_);
  }
  // Posts to the trigger handler and returns the status. The request body is arbitrary, as the
  // signature does not cover it, and each answer must have an empty body.
  int Trigger(const std::map<std::string, std::string>& headers, std::string method = "POST",
              std::string target = std::string(kTriggerPath), std::string host = "") {
    base::http::TestRequest req = base::http::NewRequest(method, target, "ignored body");
    req.host = host.empty() ? seller_->hostname : host;
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    base::http::ResponseRecorder rec;
    seller_->client->TriggerHandler()(rec, req);
    EXPECT_EQ(rec.body(), "");
    return rec.code();
  }
  // Builds a complete set of headers for the given time. It signs with the seller's credential
  // even when another installation is named, so such a call has a fitting signature and is wrong
  // only in the id.
  std::map<std::string, std::string> Signed(std::int64_t issued_at,
                                            std::string installation = kSellerInstallation) {
    const std::string issued = std::to_string(issued_at);
    const std::string credential = gateway_->installation(kSellerInstallation)->gateway_credential;
    return {{"X-Velmaris-Installation-Id", installation},
            {"X-Velmaris-Dispatch-Id", "dispatch-1"},
            {"X-Velmaris-Issued-At", issued},
            {"X-Velmaris-Signature",
             TriggerSignature(credential, kTriggerPath, installation, "dispatch-1", issued)}};
  }
  std::unique_ptr<Installation> seller_;
};

TEST_F(TriggerTest, SignatureMatchesAnIndependentHmac) {
  // Python's hmac and hashlib over the same canonical text.
  EXPECT_EQ(TriggerSignature("vmbg" + std::string(43, 'A'), kTriggerPath, kSellerInstallation,
                             "dispatch-1", "1750000000"),
            "v1=D78wAC0G_ctOlbZJx8M4nvtmDGCDi2T6n_ygzZsNiX4");
  // Only the method and path lines are compared here; the remaining lines are covered by the fixed
  // signature above, since a change in any of them would change the result.
  EXPECT_TRUE(TriggerCanonicalText(kTriggerPath, "i", "d", "1")
                  .starts_with("POST\n/api/v1/b2b-gateway/trigger\n"));
}

// While the enrolment is pending there is no gateway credential to check a signature with, so the
// answer is 403 and not 401. The signature has the regular length, so its form is not the cause.
TEST_F(TriggerTest, PendingEnrolmentRefusesEveryTrigger) {
  ASSERT_FALSE(seller_->client->Enable(kGatewayCtx, "12345675"));
  const std::string issued = std::to_string(kNow.UnixSeconds());
  EXPECT_EQ(Trigger({{"X-Velmaris-Installation-Id", kSellerInstallation},
                     {"X-Velmaris-Dispatch-Id", "d"},
                     {"X-Velmaris-Issued-At", issued},
                     {"X-Velmaris-Signature", "v1=" + std::string(43, 'A')}}),
            403);
  EXPECT_FALSE(seller_->client->wake().Pending());
}

// Each case fails a certain check, and the status tells which came first: 400 for the form of the
// request, 403 for host or installation, 401 for time or signature.
TEST_F(TriggerTest, AnswersInTheOrderOfItsChecks) {
  Enrol(*seller_);
  const std::int64_t now = kNow.UnixSeconds();
  // An empty value removes the header; any other value replaces it after signing, which makes the
  // signature stale.
  auto with = [&](std::map<std::string, std::string> h, const std::string& k,
                  const std::string& v) {
    if (v.empty()) {
      h.erase(k);
    } else {
      h[k] = v;
    }
    return h;
  };
  std::map<std::string, std::string> standard = Signed(now);
  {
    const std::string s = standard["X-Velmaris-Signature"];
    // Skips the 3 characters of "v1=" and encodes the same 32 bytes in standard base64. Padding
    // alone makes the text differ, so this case shows that the signature must match in its written
    // form and not just in its bytes.
    auto raw = base::encoding::Base64RawUrlDecode(s.substr(3));
    standard["X-Velmaris-Signature"] = "v1=" + base::encoding::Base64Encode(*raw);
  }
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string method = "POST";
    std::string target = std::string(kTriggerPath);
    std::string host = "";
    int status;
  };
  // The limit is inclusive in both directions: 300 s is accepted, 301 s is not. The smallest
  // 64-bit time must give 401 as well; subtracting it plainly from the current time would
  // overflow. The case with two faults gets 403, which shows that the installation is checked
  // before the signature.
  const Case kCases[] = {
      {"now", Signed(now), "POST", std::string(kTriggerPath), "", 202},
      {"300 s old", Signed(now - 300), "POST", std::string(kTriggerPath), "", 202},
      {"300 s ahead", Signed(now + 300), "POST", std::string(kTriggerPath), "", 202},
      {"301 s old", Signed(now - 301), "POST", std::string(kTriggerPath), "", 401},
      {"301 s ahead", Signed(now + 301), "POST", std::string(kTriggerPath), "", 401},
      {"10 minutes old", Signed(now - 600), "POST", std::string(kTriggerPath), "", 401},
      {"query", Signed(now), "POST", std::string(kTriggerPath) + "?x=1", "", 400},
      {"get", Signed(now), "GET", std::string(kTriggerPath), "", 400},
      {"other path", Signed(now), "POST", "/api/v1/b2b-gateway/trigger/x", "", 400},
      {"no dispatch", with(Signed(now), "X-Velmaris-Dispatch-Id", ""), "POST",
       std::string(kTriggerPath), "", 400},
      {"no signature", with(Signed(now), "X-Velmaris-Signature", ""), "POST",
       std::string(kTriggerPath), "", 400},
      {"issued-at not a number", with(Signed(now), "X-Velmaris-Issued-At", "soon"), "POST",
       std::string(kTriggerPath), "", 400},
      {"issued-at far off", with(Signed(now), "X-Velmaris-Issued-At", "-9223372036854775808"),
       "POST", std::string(kTriggerPath), "", 401},
      {"other host", Signed(now), "POST", std::string(kTriggerPath), "other.velmaris.com", 403},
      {"other installation, wrong signature",
       with(Signed(now, kBuyerInstallation), "X-Velmaris-Signature", "v1=x"), "POST",
       std::string(kTriggerPath), "", 403},
      {"wrong signature", with(Signed(now), "X-Velmaris-Signature", "v1=x"), "POST",
       std::string(kTriggerPath), "", 401},
      {"standard base64", standard, "POST", std::string(kTriggerPath), "", 401},
      {"leading zero changes the text",
       with(Signed(now), "X-Velmaris-Issued-At", "0" + std::to_string(now)), "POST",
       std::string(kTriggerPath), "", 401},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Empties the slot, because an accepted trigger of the previous case leaves its token behind
    // and would spoil the check of Pending below.
    while (seller_->client->wake().Take(kGatewayCtx, std::chrono::milliseconds(0))) {
    }
    EXPECT_EQ(Trigger(c.headers, c.method, c.target, c.host), c.status);
    // A token waits exactly when the trigger was accepted, so a refused call cannot cause a poll.
    EXPECT_EQ(seller_->client->wake().Pending(), c.status == 202);
  }
  // The same call twice: both accepted, one token waiting.
  EXPECT_EQ(Trigger(Signed(now)), 202);
  EXPECT_EQ(Trigger(Signed(now)), 202);
  EXPECT_TRUE(seller_->client->wake().Take(kGatewayCtx, std::chrono::milliseconds(0)));
  EXPECT_FALSE(seller_->client->wake().Pending());
  // A leading zero signed as sent is accepted: the text is signed, not the number.
  auto zero = Signed(now);
  // Same number, different text. The case in the table failed because the zero was added after
  // signing; here it is part of the signed text.
  const std::string issued = "0" + std::to_string(now);
  zero["X-Velmaris-Issued-At"] = issued;
  zero["X-Velmaris-Signature"] =
      TriggerSignature(gateway_->installation(kSellerInstallation)->gateway_credential,
                       kTriggerPath, kSellerInstallation, "dispatch-1", issued);
  EXPECT_EQ(Trigger(zero), 202);
}

// Both sides enrolled: a seller (VARNESTRA) and a buyer (RFQ), each with its own database.
class MessagingTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    seller_ = NewInstallation(kSellerInstallation, kSellerOrganization, "VARNESTRA", 's');
    // A tax id of its own keeps the buyer apart from the seller, which has the default one.
    buyer_ = NewInstallation(kBuyerInstallation, kBuyerOrganization, "RFQ", 'b', "87654321");
    ASSERT_TRUE(seller_ && buyer_);
    Enrol(*seller_);
    Enrol(*buyer_);
  }
  std::unique_ptr<Installation> seller_, buyer_;
};

// Sends a document each way and follows it from the upload through the poll to the
// acknowledgement.
TEST_F(MessagingTest, ADocumentTravelsSealedAndIsAcknowledged) {
  // The markup characters and the backslash are there to show that the document arrives byte for
  // byte, without being escaped again on the way.
  const std::string rfq = R"({"documentNo":"RFQ-1","note":"<&>\n"})";
  auto delivery = buyer_->client->Send(kGatewayCtx, "rfq", "rfq-1", rfq, kSellerInstallation);
  ASSERT_TRUE(delivery) << delivery.error().Message();
  EXPECT_EQ(delivery->DeliveryID, "dlv-1");
  EXPECT_EQ(delivery->State, "QUEUED");
  EXPECT_FALSE(delivery->RecipientRekeyed);
  const auto upload = gateway_->calls("POST", "/api/b2b/v1/documents").at(0);
  EXPECT_EQ(upload.content_type, "application/octet-stream");
  EXPECT_EQ(upload.body.find("RFQ-1"), std::string::npos);
  // The body is the sealed document alone, 16 bytes longer than the plain text; the envelope's
  // header and signature travel beside it.
  EXPECT_EQ(upload.body.size(), rfq.size() + 16);

  // PollOnce returns an error object, so false means that the poll succeeded.
  ASSERT_FALSE(seller_->client->PollOnce(kGatewayCtx));
  ASSERT_EQ(seller_->received.size(), 1u);
  const Received& got = seller_->received[0];
  EXPECT_EQ(got.Document, rfq);
  EXPECT_EQ(got.Header.DocumentType, "rfq");
  EXPECT_EQ(got.Header.DocumentID, "rfq-1");
  EXPECT_EQ(got.Header.Sender.InstallationID, kBuyerInstallation);
  EXPECT_EQ(got.Header.Sender.OrganizationID, kBuyerOrganization);
  auto state = buyer_->client->DeliveryState(kGatewayCtx, "rfq-1");
  ASSERT_TRUE(state) << state.error().Message();
  // The sender sees DELIVERED only now, after the seller's poll received and acknowledged the
  // document.
  EXPECT_EQ(*state, "DELIVERED");

  // The answer goes back the other way with the other document type.
  auto reply = seller_->client->Send(kGatewayCtx, "varnestra", "reply-1", "{}", kBuyerInstallation);
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_FALSE(buyer_->client->PollOnce(kGatewayCtx));
  ASSERT_EQ(buyer_->received.size(), 1u);
  EXPECT_EQ(buyer_->received[0].Document, "{}");
  // Acknowledged items are not listed again.
  ASSERT_FALSE(seller_->client->PollOnce(kGatewayCtx));
  EXPECT_EQ(seller_->received.size(), 1u);
}

// The first Send stores the sealed envelope under its document id. A repeat must upload that
// stored envelope, since sealing again would produce different bytes under the same id.
TEST_F(MessagingTest, ASendIsSealedOnceAndRepeatedByteForByte) {
  const std::string rfq = "{\"n\":1}";
  auto first = buyer_->client->Send(kGatewayCtx, "rfq", "rfq-1", rfq, kSellerInstallation);
  ASSERT_TRUE(first) << first.error().Message();
  // The seller re-enrols with new keys in between; the stored envelope still goes out as it was.
  const auto enc = base::crypto::X25519Generate();
  const auto sig = base::crypto::Ed25519Generate();
  gateway_->UpdateInstallation(kSellerInstallation, [&](auto& i) {
    i.encryption_public_key = Base64RawUrlEncode(enc.public_key);
    i.signing_public_key = Base64RawUrlEncode(sig.public_key);
    i.enabled_at = "2025-07-01T00:00:00Z";
  });
  const size_t lookups = gateway_->calls("GET", "/api/b2b/v1/directory").size();
  // The recipient given here does not exist, and the call still succeeds: for a known document id
  // the stored envelope decides where it goes, and the directory is not asked.
  auto second = buyer_->client->Send(kGatewayCtx, "rfq", "rfq-1", rfq, "ignored-recipient");
  ASSERT_TRUE(second) << second.error().Message();
  // Without a directory lookup the new keys go unnoticed, so the repeat reports no re-enrolment.
  EXPECT_FALSE(second->RecipientRekeyed);
  EXPECT_EQ(gateway_->calls("GET", "/api/b2b/v1/directory").size(), lookups);
  const auto uploads = gateway_->calls("POST", "/api/b2b/v1/documents");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].body, uploads[1].body);
  EXPECT_EQ(uploads[0].envelope_header, uploads[1].envelope_header);
  EXPECT_EQ(uploads[0].envelope_signature, uploads[1].envelope_signature);

  auto conflict =
      buyer_->client->Send(kGatewayCtx, "rfq", "rfq-1", "{\"n\":2}", kSellerInstallation);
  ASSERT_FALSE(conflict);
  // The same id with other content is refused before the upload, so the count of uploads stays at
  // 2.
  EXPECT_TRUE(base::Is(conflict.error(), ErrDocumentConflict));
  EXPECT_EQ(gateway_->calls("POST", "/api/b2b/v1/documents").size(), 2u);

  // A new document to the re-enrolled seller accepts its later keys and says so.
  base::log::Capture log;
  auto rekeyed = buyer_->client->Send(kGatewayCtx, "rfq", "rfq-2", rfq, kSellerInstallation);
  ASSERT_TRUE(rekeyed) << rekeyed.error().Message();
  EXPECT_TRUE(rekeyed->RecipientRekeyed);
  EXPECT_NE(log.Text().find("b2b gateway installation " + std::string(kSellerInstallation) +
                            " re-paired; accepted its new keys enrolled at "
                            "2025-07-01T00:00:00Z (pinned 2025-06-01T00:00:00Z)"),
            std::string::npos)
      << log.Text();
}

// Checks that the recipient and the size are tested before anything is stored. A row left by a
// refused send would later count as the envelope for that document id.
TEST_F(MessagingTest, RefusedSendsWriteNoOutboxRowAndUploadNothing) {
  struct Case {
    std::string name;
    std::string type;
    std::string document;
    std::string recipient;
    base::Error error;
  };
  // The document type fixes the product of the recipient: "rfq" goes to VARNESTRA and "varnestra"
  // to RFQ. The size case is one byte over the limit, with the exact limit tried at the end.
  const Case kCases[] = {
      {"rfq to an RFQ installation", "rfq", "{}", kBuyerInstallation, ErrPeerNotUsable},
      {"reply to a VARNESTRA installation", "varnestra", "{}", kSellerInstallation,
       ErrPeerNotUsable},
      {"too large", "rfq", std::string(b2b::envelope::MaxPlaintextBytes + 1, 'x'),
       kSellerInstallation, b2b::envelope::ErrTooLarge},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = buyer_->client->Send(kGatewayCtx, c.type, "doc-" + c.name, c.document, c.recipient);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.error)) << got.error().Message();
  }
  gateway_->UpdateInstallation(kSellerInstallation, [](auto& i) { i.state = "SUSPENDED"; });
  auto inactive =
      buyer_->client->Send(kGatewayCtx, "rfq", "doc-inactive", "{}", kSellerInstallation);
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(base::Is(inactive.error(), ErrPeerNotUsable));
  // Covers the three cases and the suspended recipient together.
  EXPECT_EQ(Count(*buyer_, "SELECT count(*) FROM b2b_gateway_outbox"), 0);
  EXPECT_TRUE(gateway_->calls("POST", "/api/b2b/v1/documents").empty());
  // A 25 MiB document itself is sealed and sent.
  gateway_->UpdateInstallation(kSellerInstallation, [](auto& i) { i.state = "ACTIVE"; });
  auto largest =
      buyer_->client->Send(kGatewayCtx, "rfq", "doc-largest",
                           std::string(b2b::envelope::MaxPlaintextBytes, 'x'), kSellerInstallation);
  ASSERT_TRUE(largest) << largest.error().Message();
}

// A failing document must neither fail the poll nor hold up those behind it; it stays in the inbox
// and comes again.
TEST_F(MessagingTest, FailingItemsStayInTheInboxAndTheOthersGoOn) {
  ASSERT_TRUE(buyer_->client->Send(kGatewayCtx, "rfq", "rfq-1", "{\"n\":1}", kSellerInstallation));
  ASSERT_TRUE(buyer_->client->Send(kGatewayCtx, "rfq", "rfq-2", "{\"n\":2}", kSellerInstallation));
  seller_->on_receive = [](const Received& r) {
    return r.Header.DocumentID == "rfq-1" ? base::Error("import failed") : base::Error();
  };
  base::log::Capture log;
  // The poll itself succeeds although one import failed. The failure shows only in the log and in
  // the missing acknowledgement.
  ASSERT_FALSE(seller_->client->PollOnce(kGatewayCtx));
  EXPECT_EQ(seller_->received.size(), 2u);
  EXPECT_NE(log.Text().find("b2b gateway document dlv-1 not received: import failed"),
            std::string::npos);
  EXPECT_NE(log.Text().find("b2b gateway document dlv-2 received"), std::string::npos);
  seller_->on_receive = nullptr;
  ASSERT_FALSE(seller_->client->PollOnce(kGatewayCtx));
  // Two from the first poll and one from the second: only the unacknowledged rfq-1 is handed over
  // again. A receiver must therefore cope with seeing the same document more than once.
  ASSERT_EQ(seller_->received.size(), 3u);
  EXPECT_EQ(seller_->received[2].Header.DocumentID, "rfq-1");
  const auto deliveries = gateway_->deliveries();
  EXPECT_TRUE(deliveries[0].acknowledged && deliveries[1].acknowledged);
}

// Documents that cannot be fetched, or whose sender has the wrong product, must not reach the
// receive hook and must not be acknowledged.
TEST_F(MessagingTest, ItemsThatFailTheChecksAreNotOpened) {
  ASSERT_TRUE(buyer_->client->Send(kGatewayCtx, "rfq", "rfq-1", "{}", kSellerInstallation));
  ASSERT_TRUE(buyer_->client->Send(kGatewayCtx, "rfq", "rfq-2", "{}", kSellerInstallation));
  // Fails the first download of dlv-1 only. That keeps it in the inbox for the second poll, where
  // the sender's product is the obstacle instead.
  gateway_->AnswerError("GET /api/b2b/v1/inbox/dlv-1/ciphertext", 404, "", 1);
  // The sender now shows up in the directory as a quoting installation: not a buyer.
  base::log::Capture log;
  ASSERT_FALSE(seller_->client->PollOnce(kGatewayCtx));
  // The space at the end belongs to the text: the error code is empty, and the message puts a
  // space between status and code.
  EXPECT_NE(log.Text().find("b2b gateway document dlv-1 not received: b2b gateway 404 "),
            std::string::npos)
      << log.Text();
  gateway_->UpdateInstallation(kBuyerInstallation, [](auto& i) { i.product = "VARNESTRA"; });
  ASSERT_FALSE(seller_->client->PollOnce(kGatewayCtx));
  EXPECT_EQ(seller_->received.size(), 1u);  // dlv-2 from the first poll only
  const auto deliveries = gateway_->deliveries();
  EXPECT_FALSE(deliveries[0].acknowledged);
  EXPECT_TRUE(deliveries[1].acknowledged);
  EXPECT_NE(log.Text().find("not received: " + ErrPeerNotUsable.Message()), std::string::npos);
}

// The seller's binding has its organisation id in lower case while the header names it in upper
// case. The document must still count as addressed to the seller.
TEST_F(MessagingTest, RecipientOrganisationIsComparedWithoutCase) {
  gateway_->UpdateInstallation(kSellerInstallation, [](auto& i) {
    i.organization_id = "66666666-7777-4888-9999-AAAAAAAAAAAA";
  });
  // A fresh buyer pins the upper-case organisation id and writes it into the header.
  auto buyer = NewInstallation("33333333-3333-4444-8555-666666666666", kBuyerOrganization, "RFQ",
                               'c', "11223344");
  ASSERT_TRUE(buyer);
  Enrol(*buyer);
  auto sent = buyer->client->Send(kGatewayCtx, "rfq", "rfq-up", "{}", kSellerInstallation);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_FALSE(seller_->client->PollOnce(kGatewayCtx));
  ASSERT_EQ(seller_->received.size(), 1u);
  // The header keeps the spelling of the directory; only the comparison ignores case.
  EXPECT_EQ(seller_->received[0].Header.Recipient.OrganizationID,
            "66666666-7777-4888-9999-AAAAAAAAAAAA");
}

// An installation without a gateway credential must answer ErrNotEnabled on its own, both before
// Enable and while the enrolment is pending.
TEST_F(MessagingTest, NotEnrolledPollsAndSendsCallNothing) {
  auto fresh = NewInstallation("44444444-3333-4444-8555-666666666666", kSellerOrganization,
                               "VARNESTRA", 'f');
  ASSERT_TRUE(fresh);
  const size_t calls = gateway_->calls().size();
  EXPECT_TRUE(base::Is(fresh->client->PollOnce(kGatewayCtx), ErrNotEnabled));
  EXPECT_TRUE(
      base::Is(fresh->client->Send(kGatewayCtx, "varnestra", "d", "{}", kBuyerInstallation).error(),
               ErrNotEnabled));
  ASSERT_FALSE(fresh->client->Enable(kGatewayCtx, "12345675"));
  EXPECT_TRUE(base::Is(fresh->client->PollOnce(kGatewayCtx), ErrNotEnabled));
  EXPECT_EQ(gateway_->calls().size(), calls + 1);  // the enrolment only
}

TEST_F(MessagingTest, AWakeTokenStartsTheNextPollAtOnce) {
  auto [ctx, cancel] = base::WithCancel(kGatewayCtx);
  // The thread gets its own copy of the context, while the fixture is used by reference, so the
  // loop has to be joined before the test ends.
  std::thread loop([&, ctx = ctx] { seller_->client->Run(ctx); });
  const auto polls = [&] { return gateway_->calls("GET", "/api/b2b/v1/inbox").size(); };
  // The first poll starts at once; then the loop waits its 300 s unless woken.
  for (int i = 0; i < 2000 && polls() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(polls(), 1u);
  seller_->client->wake().Offer();
  // Waits at most 2000 times 10 ms, about 20 s. That is far below the 300 s between polls, so a
  // second poll in this time can only come from the token.
  for (int i = 0; i < 2000 && polls() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(polls(), 2u);
  // Run returns only when its context ends, so the cancel has to come before the join.
  cancel();
  loop.join();
}

// First tries entries that must not be pinned, then pins one and checks which later changes are
// accepted.
TEST_F(MessagingTest, DirectoryAnswersArePinnedOnlyWhenTheyFit) {
  const auto enc = base::crypto::X25519Generate();
  const auto sig = base::crypto::Ed25519Generate();
  struct Case {
    std::string name;
    std::string route;
    std::string entry;
    bool by_tax_id;
    base::Error error;
  };
  // Builds a directory answer with a valid encryption key and an unknown member, "extra", which
  // the client has to tolerate.
  const auto entry = [&](std::string installation, std::string org, std::string product,
                         std::string signing, std::string enabled) {
    return "{\"data\":{\"organizationId\":\"" + org +
           "\",\"organizationName\":\"N\","
           "\"installationId\":\"" +
           installation + "\",\"product\":\"" + product +
           "\",\"state\":\"ACTIVE\",\"encryptionPublicKey\":\"" +
           Base64RawUrlEncode(enc.public_key) + "\",\"signingPublicKey\":\"" + signing +
           "\",\"enabledAt\":\"" + enabled + "\",\"extra\":1}}";
  };
  // An id the fake does not know, so the answers come only from the programmed routes.
  const std::string peer_id = "55555555-3333-4444-8555-666666666666";
  const std::string lookup = "GET /api/b2b/v1/directory/installations/" + peer_id;
  const std::string search = "GET /api/b2b/v1/directory";
  const std::string good_sig = Base64RawUrlEncode(sig.public_key);
  // Lookups by id run through Send and must return the installation that was asked for; searches
  // run through FindByTaxID and must return the product that was asked for. A signing key has to
  // be 32 bytes, so 31 is refused.
  const Case kCases[] = {
      {"31-byte signing key", lookup,
       entry(peer_id, kBuyerOrganization, "RFQ", Base64RawUrlEncode(std::string(31, 'k')),
             "2025-01-01T00:00:00Z"),
       false, errUnexpectedPayload},
      {"no enrolment time", lookup, entry(peer_id, kBuyerOrganization, "RFQ", good_sig, ""), false,
       errUnexpectedPayload},
      {"another installation", lookup,
       entry(kSellerInstallation, kBuyerOrganization, "RFQ", good_sig, "2025-01-01T00:00:00Z"),
       false, errUnexpectedPayload},
      {"another product", search,
       entry(peer_id, kBuyerOrganization, "VARNESTRA", good_sig, "2025-01-01T00:00:00Z"), true,
       errUnexpectedPayload},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    gateway_->Program(c.route, {.status = 200, .body = c.entry});
    base::Error err =
        c.by_tax_id
            ? seller_->client->FindByTaxID(kGatewayCtx, "99999999", "RFQ").error()
            : seller_->client->Send(kGatewayCtx, "varnestra", "d-" + c.name, "{}", peer_id).error();
    EXPECT_TRUE(base::Is(err, c.error)) << err.Message();
    gateway_->Clear(c.route);
  }
  // An unfit answer must leave no pin, because the first pin decides which keys are trusted from
  // then on.
  EXPECT_EQ(Count(*seller_, "SELECT count(*) FROM b2b_gateway_peers"), 0);

  // First contact pins; a later enrolment time lets a search report the new keys without
  // changing the pin; the same time, or another organisation, is a key change.
  gateway_->Program(search, {.status = 200,
                             .body = entry(peer_id, kBuyerOrganization, "RFQ", good_sig,
                                           "2025-01-01T00:00:00.1234567Z")});
  auto found = seller_->client->FindByTaxID(kGatewayCtx, "99999999", "RFQ");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->InstallationID, peer_id);
  EXPECT_EQ(found->Product, "RFQ");
  const auto search_call = gateway_->calls("GET", "/api/b2b/v1/directory").back();
  EXPECT_EQ(search_call.query, "product=RFQ&taxId=99999999");
  EXPECT_EQ(search_call.authorization,
            "Bearer " + gateway_->installation(kSellerInstallation)->gateway_credential);
  const auto other_sig = Base64RawUrlEncode(base::crypto::Ed25519Generate().public_key);
  gateway_->Program(search, {.status = 200,
                             .body = entry(peer_id, kBuyerOrganization, "RFQ", other_sig,
                                           "2025-02-01T00:00:00Z")});
  ASSERT_TRUE(seller_->client->FindByTaxID(kGatewayCtx, "99999999", "RFQ"));
  // The pin still has the first enrolment time. It was sent with seven decimals, .1234567, and is
  // stored with six, .123456, the precision of the database.
  EXPECT_EQ(Count(*seller_,
                  "SELECT count(*) FROM b2b_gateway_peers WHERE enabled_at = "
                  "'2025-01-01T00:00:00.123456Z'"),
            1);
  // New keys with exactly the stored time are no re-enrolment. This time equals the pinned one
  // only after the cut to six decimals.
  gateway_->Program(search, {.status = 200,
                             .body = entry(peer_id, kBuyerOrganization, "RFQ", other_sig,
                                           "2025-01-01T00:00:00.123456Z")});
  EXPECT_TRUE(base::Is(seller_->client->FindByTaxID(kGatewayCtx, "99999999", "RFQ").error(),
                       ErrPeerKeyChanged));
  // The original signing key and a much later time do not help here: another organisation under
  // the same installation id is refused as a key change.
  gateway_->Program(search, {.status = 200,
                             .body = entry(peer_id, kSellerOrganization, "RFQ", good_sig,
                                           "2026-01-01T00:00:00Z")});
  EXPECT_TRUE(base::Is(seller_->client->FindByTaxID(kGatewayCtx, "99999999", "RFQ").error(),
                       ErrPeerKeyChanged));
}

// Callers must be able to tell a refusal, which carries status and code, from an answer that
// cannot be understood.
TEST_F(MessagingTest, GatewayRefusalsCarryStatusAndCode) {
  gateway_->AnswerError("GET /api/b2b/v1/directory", 404, "INSTALLATION_NOT_FOUND");
  auto missing = seller_->client->FindByTaxID(kGatewayCtx, "99999999", "RFQ");
  ASSERT_FALSE(missing);
  const APIError* api = base::As<APIError>(missing.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "INSTALLATION_NOT_FOUND");
  // A 200 answer without the "data" member is no refusal, so it gives errUnexpectedPayload and not
  // an APIError.
  gateway_->Program("GET /api/b2b/v1/directory", {.status = 200, .body = "{\"nodata\":1}"});
  EXPECT_TRUE(base::Is(seller_->client->FindByTaxID(kGatewayCtx, "99999999", "RFQ").error(),
                       errUnexpectedPayload));
  // A redirect is not followed but reported like any other status of 300 or more, even when its
  // body is empty.
  gateway_->Program("GET /api/b2b/v1/directory", {.status = 302, .body = "", .content_type = ""});
  auto redirected = seller_->client->FindByTaxID(kGatewayCtx, "99999999", "RFQ");
  ASSERT_FALSE(redirected);
  const APIError* redirect = base::As<APIError>(redirected.error());
  ASSERT_NE(redirect, nullptr);
  EXPECT_EQ(redirect->Status, 302);
}

}  // namespace
}  // namespace platform::b2b::gateway
