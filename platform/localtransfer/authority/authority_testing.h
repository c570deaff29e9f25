// The test fixture of the authority package: a client wired to a fake authority over HTTPS, and
// keys as an honest authority would describe them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/crypto/hmac.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "platform/localtransfer/authority/authority.h"
#include "tests/fakes/product_exchange_authority.h"
#include "tests/tls/test_ca.h"

namespace platform::localtransfer::authority {

// Stands up the network side of an authority client in memory of the test process and plays the
// authority's half of device registration. The first fixture starts an HTTPS fake under a test CA
// and builds a client whose credential and clock are read from fixture members. The second adds
// key pairs and produces claims, a wrapped challenge, a proof, and the check the authority would
// make on that proof. A device test usually goes from Claims to Challenge to Prove to
// AuthorityAccepts, and spoils one step on the way. Times hang off one fixed instant, so expiry
// results do not depend on the wall clock.
inline constexpr std::string_view kCompany = "6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a";
inline constexpr std::string_view kVarnestraInstallation = "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d";
inline constexpr std::string_view kTuvoInstallation = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
inline constexpr base::Time kTestNow = base::Time::FromUnixSeconds(1'800'000'000);

// A registered key with real key material.
inline Key MakeKey(std::string_view product, std::string_view installation,
                   std::string_view actor = "user:7") {
  const auto signing = base::crypto::Ed25519Generate();
  const auto encryption = base::crypto::X25519Generate();
  Key k;
  // The key id is derived from the public signing key, so two calls give different ids even for
  // the same product and installation.
  k.identity = {std::string(kCompany), std::string(product), std::string(installation),
                SigningKeyID(signing.public_key), 1};
  k.ActorSubject = std::string(actor);
  k.SigningPublicKey = base::encoding::Base64Encode(signing.public_key);
  k.EncryptionPublicKey = base::encoding::Base64Encode(encryption.public_key);
  // Valid for a day from the fixed test instant, that is until 1'800'086'400; a test that moves
  // its clock to that second or later has an outdated key.
  k.ExpiresAt = kTestNow + std::chrono::hours(24);
  return k;
}

class AuthorityTest : public ::testing::Test {
 protected:
  // The order matters: the fake needs the CA to start, and the client needs the fake's origin and
  // transport. A failed ASSERT leaves this function at once, so the members after it stay null.
  void SetUp() override {
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto fake = vtest::FakeProductExchangeAuthority::Start(*ca_);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    // Both lambdas capture the fixture and read its members when called, so a test can change the
    // credential or the time after setup and the existing client sees it.
    auto client = New(
        fake_->origin(), [this](const base::Context&) { return credential_; }, fake_->Transport(),
        [this] { return now_; });
    ASSERT_TRUE(client);
    client_ = *client;
  }

  // Wraps the given JSON with the fake's Data helper before queuing it for the route, so tests
  // write just the inner record.
  void ReplyData(const std::string& route, const std::string& data_json, int status = 200) {
    fake_->Reply(route, {status, vtest::FakeProductExchangeAuthority::Data(data_json)});
  }

  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<vtest::FakeProductExchangeAuthority> fake_;
  std::shared_ptr<Client> client_;
  // Held as a Result so a test can assign an error and exercise the path where no installation
  // credential can be had.
  base::Result<std::string> credential_ = std::string("installation-credential");
  base::Time now_ = kTestNow;
};

// Registration keys of one holder and the authority's ephemeral key, with claims as the
// authority issues them.
inline std::string DeviceB64(base::encoding::ByteView b) { return base::encoding::Base64Encode(b); }

inline std::string DeviceBytes(base::encoding::ByteView b) { return std::string(b.chars()); }

class DeviceTest : public AuthorityTest {
 protected:
  void SetUp() override {
    AuthorityTest::SetUp();
    signing_ = base::crypto::Ed25519Generate();
    encryption_ = base::crypto::X25519Generate();
    ephemeral_ = base::crypto::X25519Generate();
    installation_ = std::string(kVarnestraInstallation);
    // Five minutes past the test instant, 1'800'000'300; moving now_ to exactly that second
    // already makes the proof fail, because expiry must be strictly later than now.
    expires_ = kTestNow + std::chrono::minutes(5);
  }

  // Joins the 32-byte seed and the 32-byte public key into the 64-byte form ComputeDeviceProof
  // expects, seed first.
  std::string SigningPrivate() const {
    return DeviceBytes(signing_.seed) + DeviceBytes(signing_.public_key);
  }

  // The claims the authority would issue, with a hook to spoil them.
  std::string Claims(const std::function<void(base::json::Value&)>& change = nullptr) const {
    base::json::Value v = base::json::Value::Object();
    v.Set("protocol", base::json::Value::String("tarnvik-device-pop/v1"));
    v.Set("installationId", base::json::Value::String(installation_));
    v.Set("companyId", base::json::Value::String(kCompany));
    // For this product the subject must be the installation id behind this prefix, or the proof is
    // refused.
    v.Set("actorSubject", base::json::Value::String("installation:" + installation_));
    v.Set("product", base::json::Value::String("varnestra"));
    v.Set("signingPublicKey", base::json::Value::String(DeviceB64(signing_.public_key)));
    v.Set("encryptionPublicKey", base::json::Value::String(DeviceB64(encryption_.public_key)));
    v.Set("expiresAt", base::json::Value::String(base::timeutil::FormatRfc3339Nano(expires_)));
    // Encodes 32 raw bytes, the length the proof code demands after decoding; a fixed value keeps
    // the claims repeatable for one set of keys.
    v.Set("nonce", base::json::Value::String(DeviceB64(std::string(32, 'n'))));
    // Runs last, after the valid claims are in place, so the hook can replace or add a member and
    // leave the others correct.
    if (change) change(v);
    return base::json::Write(v);
  }

  // The outer fields come from the fixture and not from the claims passed in, so spoiled claims
  // disagree with their envelope, which is what the mismatch tests need.
  DeviceChallenge Challenge(std::string claims) const {
    DeviceChallenge c;
    c.InstallationID = installation_;
    c.Challenge = std::move(claims);
    c.EphemeralPublicKey = DeviceBytes(ephemeral_.public_key);
    c.ExpiresAt = expires_;
    c.expectedProduct = "varnestra";
    c.signingPublicKey = DeviceBytes(signing_.public_key);
    c.encryptionPublicKey = DeviceBytes(encryption_.public_key);
    return c;
  }

  base::Result<DeviceProof> Prove(const DeviceChallenge& c,
                                  std::string_view product = "varnestra") {
    return ComputeDeviceProof(kCompany, installation_, product, SigningPrivate(), c,
                              DeviceBytes(encryption_.private_key), now_);
  }

  // What the authority checks: the agreement from its side, and the signature.
  bool AuthorityAccepts(const DeviceChallenge& c, const DeviceProof& p) const {
    // Uses the ephemeral private key with the device's public key; X25519 gives both sides the
    // same secret, so the derived 32 bytes must equal the device's proof.
    auto shared = base::crypto::X25519(ephemeral_.private_key, encryption_.public_key);
    auto want = base::crypto::HkdfSha256(*shared, base::crypto::Sha256(c.Challenge),
                                         "tarnvik-device-pop/v1", 32);
    return DeviceBytes(*want) == p.Proof &&
           base::crypto::Ed25519Verify(signing_.public_key, c.Challenge + p.Proof, p.Signature);
  }

  base::crypto::Ed25519KeyPair signing_;
  base::crypto::X25519KeyPair encryption_, ephemeral_;
  std::string installation_;
  base::Time expires_;
};

}  // namespace platform::localtransfer::authority
