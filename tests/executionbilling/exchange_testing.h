// Test support for the product-exchange operations: a database with an ACTIVE company and its
// administrator, a private device directory, and an authority that behaves like the real one for
// one installation (registration with proof of possession, key records, endpoints), programmed on
// the fake authority of tests/fakes so that the client under test keeps its HTTPS and answer
// checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/crypto/hmac.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "platform/localtransfer/pairing/lan.h"
#include "platform/localtransfer/pairing/offer.h"
#include "tests/executionbilling/namespace_thread.h"
#include "tests/fakes/product_exchange_authority.h"
#include "tests/tls/test_ca.h"

namespace executionbilling::testing {

namespace authority = platform::localtransfer::authority;
using base::json::Value;
using Fake = vtest::FakeProductExchangeAuthority;

inline std::string B64(base::encoding::ByteView b) { return base::encoding::Base64Encode(b); }

// The listener's network inside lan's namespace: interfaces listed, sockets made and steps run
// on its thread.
inline exchange::ListenerNetwork NamespaceNetwork(NamespaceThread& lan) {
  namespace pairing = platform::localtransfer::pairing;
  // The closures hold lan by reference, so the thread object has to outlive the listener that is
  // given this network.
  return {.interfaces = [&lan] { return lan.Run(pairing::SystemInterfaces); },
          .listen =
              [&lan](const base::Context& ctx, const std::string& preferred) {
                // A socket belongs to the network namespace of the thread that creates it, so the
                // listening socket has to be made on lan's thread; a socket made on the caller's
                // thread would bind in the host's network.
                return lan.Run([&] {
                  // veth counts as virtual; here every interface is the office network.
                  return pairing::listenLAN(ctx, preferred,
                                            [](int) -> base::Result<bool> { return true; });
                });
              },
          .run =
              [&lan](const std::function<void()>& step) {
                lan.Run([&] {
                  // Run hands back what its callable returns, so the void step is wrapped to give
                  // a dummy 0, which is dropped.
                  step();
                  return 0;
                });
              }};
}

// The authority's side of one installation's registration. Knobs are read on every request.
class RegistrationAuthority {
 public:
  // Only the start and endpoint routes exist after construction. Start adds the status and proof
  // routes of its pairing, and Proof adds the key lookup. The handlers capture this, so the fake
  // must not serve these routes once the object is gone.
  RegistrationAuthority(Fake& fake, base::Clock clock, std::string company,
                        std::string installation)
      : fake_(fake),
        clock_(std::move(clock)),
        company_(std::move(company)),
        installation_(std::move(installation)) {
    // One ephemeral pair serves every pairing of this object: Status publishes the public half and
    // Proof uses the private half, so a new pair between the two would make a correct proof fail.
    ephemeral_ = base::crypto::X25519Generate();
    fake_.Handle("POST /api/product-exchange/installation-pairings",
                 [this](const Fake::Seen& s) { return Start(s); });
    fake_.Handle("PUT /api/product-exchange/endpoint", [this](const Fake::Seen& s) {
      std::lock_guard lock(mu_);
      // Counting and recording come before the refusal, so a test that sets refuse_endpoint still
      // sees the attempt and its body.
      ++endpoints_registered;
      last_endpoint = s.body;
      if (refuse_endpoint) return Fake::Answer{403, R"({"error":"denied"})"};
      return Fake::Answer{200, Fake::Data(R"({"registered":true})")};
    });
  }

  // Knobs.
  std::string start_user_code;     // a user code in the start answer
  // Proof checks this before it touches any state, so the pairing stays open and the same proof
  // can succeed once the knob is cleared.
  bool proof_unavailable = false;  // the proof route answers 503
  // Read at each key lookup, so setting it after registration changes the next answer without a
  // new pairing.
  bool revoke = false;             // the registered key reads revoked
  bool refuse_endpoint = false;
  std::string other_encryption_key;  // the key record names this encryption key instead

  // Counts start requests, including those whose body does not parse and gets a 400.
  int starts = 0;
  int endpoints_registered = 0;
  std::string last_endpoint;
  std::string pairing_id;
  // Empty until the first accepted proof. A later Start leaves the old value in place until the
  // next proof is accepted.
  std::string key_id;

  // The key record as the authority answers it now.
  authority::Key RegisteredKey() {
    // The mutex is not recursive, so code that already holds mu_ has to call KeyLocked instead.
    std::lock_guard lock(mu_);
    return KeyLocked();
  }

  // Registers an outside key (a sibling or a phone) for lookups.
  void AddKey(const authority::Key& key) {
    // The record is serialized here, once. Unlike the installation's own key, it does not follow
    // the revoke or other_encryption_key knobs; changing it takes another AddKey.
    fake_.Reply("GET /api/product-exchange/keys/" + key.identity.KeyID,
                {200, Fake::Data(base::json::Write(authority::KeyToJson(key)))});
  }

 private:
  // The caller holds mu_. The record is built from the current state, so before an accepted proof
  // it carries an empty key id.
  authority::Key KeyLocked() {
    authority::Key k;
    k.identity = {company_, "varnestra", installation_, key_id, 1};
    k.ActorSubject = "installation:" + installation_;
    k.SigningPublicKey = signing_public_;
    k.EncryptionPublicKey =
        other_encryption_key.empty() ? encryption_public_ : other_encryption_key;
    // Counted from the moment of the lookup, so the expiry moves with the clock: a lookup on day
    // 10 answers day 40, and advancing the clock does not expire this key.
    k.ExpiresAt = clock_() + std::chrono::hours(24 * 30);
    k.Revoked = revoke;
    return k;
  }

  std::string Expires() const {
    return base::timeutil::FormatRfc3339Nano(clock_() + std::chrono::hours(1));
  }

  // Begins a new pairing and replaces the stored public keys. A body that parses must hold both
  // key fields as strings, because they are read without a check.
  Fake::Answer Start(const Fake::Seen& s) {
    std::lock_guard lock(mu_);
    ++starts;
    base::Result<Value> body = base::json::Parse(s.body);
    if (!body) return {400, "{}"};
    signing_public_ = std::string(body->Find("signingPublicKey")->string_value());
    encryption_public_ = std::string(body->Find("encryptionPublicKey")->string_value());
    pairing_id = base::uuid::NewV4().ToString();
    // The flag is shared by all pairing ids, so after a second start even the status of an earlier
    // id reads AWAITING_PROOF until a proof is accepted.
    active_ = false;
    const std::string expires = Expires();
    // The route handlers need their own copy, since pairing_id is overwritten by the next start.
    const std::string id = pairing_id;
    fake_.Handle("GET /api/product-exchange/installation-pairings/" + id,
                 [this, id](const Fake::Seen&) { return Status(id); });
    fake_.Handle("POST /api/product-exchange/installation-pairings/" + id + "/proof",
                 [this, id](const Fake::Seen& seen) { return Proof(id, seen); });
    // The object is left open after the id so that the optional code can go in between. With id p1
    // and code AB the text begins {"pairingId":"p1","userCode":"AB","expiresAt": and without a
    // code the middle pair is absent.
    std::string data = R"({"pairingId":")" + id + "\"";
    if (!start_user_code.empty()) data += R"(,"userCode":")" + start_user_code + "\"";
    data += R"(,"expiresAt":")" + expires + R"(","status":"AWAITING_PROOF"})";
    return {200, Fake::Data(data)};
  }

  // Needs mu_ held and claims_expiry_ already set. The nonce is constant, so two challenges for
  // the same keys differ only in their expiry.
  std::string Claims() {
    Value v = Value::Object();
    v.Set("protocol", Value::String("tarnvik-device-pop/v1"));
    v.Set("installationId", Value::String(installation_));
    v.Set("companyId", Value::String(company_));
    v.Set("actorSubject", Value::String("installation:" + installation_));
    v.Set("product", Value::String("varnestra"));
    v.Set("signingPublicKey", Value::String(signing_public_));
    v.Set("encryptionPublicKey", Value::String(encryption_public_));
    v.Set("expiresAt", Value::String(claims_expiry_));
    v.Set("nonce", Value::String(B64(std::string(32, 'n'))));
    return base::json::Write(v);
  }

  Fake::Answer Status(const std::string& id) {
    std::lock_guard lock(mu_);
    std::string d = R"({"pairingId":")" + id + R"(","installationId":")" + installation_ + "\"";
    if (active_)
      return {200, Fake::Data(d + R"(,"status":"ACTIVE","expiresAt":")" + Expires() + "\"}")};
    // Each poll before activation issues a new challenge and overwrites the last. If the clock
    // moves between two polls, the claims differ and a proof made for the first one is refused.
    // The expiry is stored first because Claims reads it.
    claims_expiry_ = Expires();
    claims_ = Claims();
    d += R"(,"status":"AWAITING_PROOF","expiresAt":")" + claims_expiry_ +
         R"(","challenge":{"installationId":")" + installation_ + R"(","challenge":")" +
         B64(claims_) + R"(","ephemeralPublicKey":")" + B64(ephemeral_.public_key) +
         R"(","expiresAt":")" + claims_expiry_ + "\"}}";
    return {200, Fake::Data(d)};
  }

  // Accepts only a real proof of possession of both private keys.
  Fake::Answer Proof(const std::string&, const Fake::Seen& s) {
    std::lock_guard lock(mu_);
    if (proof_unavailable) return {503, "{}"};
    base::Result<Value> body = base::json::Parse(s.body);
    if (!body) return {400, "{}"};
    auto proof = base::encoding::Base64Decode(body->Find("proof")->string_value());
    auto signature = base::encoding::Base64Decode(body->Find("signature")->string_value());
    auto encryption = base::encoding::Base64Decode(encryption_public_);
    auto signing = base::encoding::Base64Decode(signing_public_);
    // The client reaches the same secret from its own encryption private key and the ephemeral
    // public key it was sent, so matching the derived value shows that it holds that private key.
    auto shared = base::crypto::X25519(ephemeral_.private_key, *encryption);
    // Mixing in the hash of the claims ties the proof to this exact challenge text, not just to
    // the key pair.
    auto want = base::crypto::HkdfSha256(*shared, base::crypto::Sha256(claims_),
                                         "tarnvik-device-pop/v1", 32);
    const std::string proof_text(proof->begin(), proof->end());
    // The first test covers the encryption key. The second covers the signing key, whose signature
    // has to span the claims followed directly by the raw proof bytes. Failing either gives 403
    // and leaves the pairing waiting.
    if (std::string(want->begin(), want->end()) != proof_text ||
        !base::crypto::Ed25519Verify(*signing, claims_ + proof_text, *signature)) {
      return {403, "{}"};
    }
    active_ = true;
    key_id = authority::SigningKeyID(*signing);
    // The lookup route appears only now, because its path contains the id derived from the proven
    // signing key. Its handler takes mu_ itself when a request comes, and builds the record afresh
    // each time.
    fake_.Handle("GET /api/product-exchange/keys/" + key_id, [this](const Fake::Seen&) {
      std::lock_guard lock(mu_);
      return Fake::Answer{200, Fake::Data(base::json::Write(authority::KeyToJson(KeyLocked())))};
    });
    return {200, Fake::Data(R"({"installationId":")" + installation_ + R"(","keyId":")" + key_id +
                            R"(","state":"ACTIVE"})")};
  }

  Fake& fake_;
  base::Clock clock_;
  std::string company_, installation_;
  std::mutex mu_;
  base::crypto::X25519KeyPair ephemeral_;
  // claims_ keeps the exact text sent in the challenge, since the hash and the signature are
  // checked over those bytes and not over a parsed form.
  std::string signing_public_, encryption_public_, claims_, claims_expiry_;
  bool active_ = false;
};

// An ACTIVE company with one administrator, a store configured with the fake authority and a
// device directory in a fresh private temporary folder, and the handler served on the loopback
// mux.
class ExchangeFixture : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here with the later members still null, so a derived SetUp has to
  // check HasFatalFailure before it uses them.
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto fake = Fake::Start(*ca_);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    auto client = authority::New(
        fake_->origin(),
        [](const base::Context&) { return std::string("installation-credential"); },
        fake_->Transport(), db_.clock().AsClock());
    ASSERT_TRUE(client);
    client_ = *client;
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // string literal. The folder it creates is open to its owner only.
    char tmpl[] = "/tmp/exchange-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    device_dir_ = root_ + "/product-exchange";
    attachments_ = root_ + "/attachments";
    std::filesystem::create_directories(attachments_);
    db_.Bind();
    // A host name the binding loader accepts.
    ASSERT_TRUE(
        db_.pool().Exec(db_.ctx(), "UPDATE company_binding SET hostname='acme.velmaris.com'"));
    // The database's own installation id is used for the authority and the device folder, so that
    // claims, key records and paths all name the same installation.
    auto row = db_.pool().QueryRow(db_.ctx(), "SELECT installation_id::text FROM company_binding");
    ASSERT_TRUE(row);
    installation_ = row->Get<std::string>(0).value_or("");
    company_ = db_.organization().ToString();
    admin_ = db_.AddAdmin();
    authority_ = std::make_unique<RegistrationAuthority>(*fake_, db_.clock().AsClock(), company_,
                                                         installation_);
    store_ = std::make_shared<Store>(db_.pool(), db_.clock().AsClock(), db_.quote_access(), nullptr,
                                     attachments_);
    // Settings is virtual and an override may use client_, fake_, device_dir_ and root_, so this
    // call has to come after all of them are set.
    store_->SetDeviceSettings(Settings());
    // The listener and the handler get the same pairing object, so both work on one state.
    pairing_ = std::make_shared<exchange::productPairing>();
    listener_ = std::make_shared<exchange::productListener>(store_, pairing_);
    handler_ = std::make_unique<Handler>(store_, pairing_, listener_);
    served_ = std::make_unique<platform::members::testing::ServedHandler>(
        handler_->AsHandler(), std::initializer_list<std::span<const std::string_view>>{kRoutes});
  }
  // The objects go in reverse order of construction, users before what they use, and the folder is
  // removed after them. The root_ check covers a SetUp that stopped before the folder was made.
  void TearDown() override {
    served_.reset();
    handler_.reset();
    listener_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  virtual exchange::DeviceSettings Settings() {
    return {.authority = client_, .device_dir = device_dir_, .device_origin = fake_->origin()};
  }

  base::http::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  std::optional<base::uuid::Uuid> actor, std::string body = "") {
    return served_->Do(method, target, actor, std::move(body));
  }
  base::http::ResponseRecorder Do(const std::string& method, const std::string& target) {
    return Do(method, target, admin_);
  }
  // A body that is not JSON fails the test but does not stop it. A missing data member gives an
  // empty Value without a failure, which Text then reads as "".
  static Value Data(const base::http::ResponseRecorder& rec) {
    base::Result<Value> v = base::json::Parse(rec.body());
    EXPECT_TRUE(v) << rec.body();
    const Value* data = v ? v->Find("data") : nullptr;
    return data != nullptr ? *data : Value();
  }
  // A non-object, a missing key and a non-string member all give "", so a wrong answer shows up as
  // a failed comparison instead of a crash.
  static std::string Text(const Value& v, std::string_view key) {
    const Value* m = v.is_object() ? v.Find(key) : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->string_value()) : "";
  }
  std::string DeviceFolder() const { return exchange::deviceRoot(device_dir_, installation_); }
  std::string KeyFile() const { return DeviceFolder() + "/device-keys.json"; }

  // Registers the device through the route; its key file then exists.
  void Register() {
    // A fatal assertion leaves only this helper, so a caller that depends on the registration has
    // to check HasFatalFailure itself.
    auto rec = Do("POST", "/api/v1/product-exchange/pairings");
    ASSERT_EQ(rec.code(), 200) << rec.body();
    ASSERT_EQ(Text(Data(rec), "status"), "ACTIVE") << rec.body();
  }
  // A phone paired with this installation, so that connections get past the pins.
  void PairPhone() {
    // Call Register first: the saved pair includes the installation's key identity, whose key id
    // is empty until a proof has been accepted.
    const std::string id = base::uuid::NewV4().ToString();
    const auto signing = base::crypto::Ed25519Generate();
    authority::Key k;
    k.identity = {company_, "tuvo", id, authority::SigningKeyID(signing.public_key), 1};
    k.ActorSubject = "phone:" + id;
    k.SigningPublicKey = testing::B64(signing.public_key);
    k.EncryptionPublicKey = testing::B64(base::crypto::X25519Generate().public_key);
    k.ExpiresAt = db_.clock().Now() + std::chrono::hours(24 * 30);
    // Publishes the phone's key under its id, so that a lookup at the authority finds the same
    // record that is saved in the pair below.
    authority_->AddKey(k);
    auto b = store_->devices().deviceBinding(db_.ctx(), admin_);
    ASSERT_TRUE(b);
    ASSERT_FALSE(
        store_->devices().saveTuvoPair(db_.ctx(), admin_, *b,
                                       {std::string(platform::localtransfer::pairing::kVersion),
                                        fake_->origin(),
                                        authority_->RegisteredKey().identity,
                                        {k, "Site phone"},
                                        db_.clock().Now()}));
  }

  // Declared first and so destroyed last, because the store and the authority's clock are built
  // from it.
  quoteaccess::testing::QuoteAccessDatabase db_;
  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<Fake> fake_;
  std::shared_ptr<authority::Client> client_;
  std::unique_ptr<RegistrationAuthority> authority_;
  std::string root_, device_dir_, attachments_, installation_, company_;
  base::uuid::Uuid admin_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<exchange::productPairing> pairing_;
  std::shared_ptr<exchange::productListener> listener_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::members::testing::ServedHandler> served_;
};

}  // namespace executionbilling::testing
