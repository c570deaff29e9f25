/*
 * Exercises the device's side of enrolment: answering a challenge with a proof and a signature,
 * trading those for a credential, then approving a device and creating a grant. Within a test the
 * data runs from Claims() through Challenge() to Prove(), and AuthorityAccepts() judges the
 * outcome from the other side. The HTTP tests script replies on fake_, call client_, and read the
 * recorded requests back through seen(). Keys, installation_, expires_ and now_ are fixture state,
 * so moving now_ affects the calls that follow it in the same test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/json/reader.h"
#include "base/timeutil/rfc3339.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/authority/authority_testing.h"

namespace platform::localtransfer::authority {
namespace {

TEST_F(DeviceTest, ProofIsWhatTheAuthorityRecomputes) {
  const DeviceChallenge c = Challenge(Claims());
  base::Result<DeviceProof> p = Prove(c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Proof.size(), 32u);
  // An Ed25519 signature is 64 bytes whatever the length of the signed message.
  EXPECT_EQ(p->Signature.size(), 64u);
  // The sizes would also fit arbitrary bytes; this check is what ties both values to the
  // challenge.
  EXPECT_TRUE(AuthorityAccepts(c, *p));
  // Deterministic for the same claims and keys; another byte of the challenge changes both.
  EXPECT_EQ(Prove(c)->Proof, p->Proof);
  EXPECT_EQ(Prove(c)->Signature, p->Signature);
  // A trailing space leaves the JSON meaning the same and the claims still valid, so a changed
  // proof shows that the exact bytes are covered, not the parsed members.
  const DeviceChallenge spaced = Challenge(Claims() + " ");
  base::Result<DeviceProof> other = Prove(spaced);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Proof, p->Proof);
  EXPECT_NE(other->Signature, p->Signature);
}

TEST_F(DeviceTest, ClaimRules) {
  using base::json::Value;
  const std::string claims = Claims();
  // Fills up to exactly 8192 bytes with spaces after the JSON: claims of 400 bytes would get 7792
  // of them. The claims must stay shorter than that, because the unsigned subtraction would wrap.
  const std::string padded_8192 = claims + std::string(8192 - claims.size(), ' ');
  struct Case {
    const char* name;
    std::string claims;
    // The product handed to Prove(), separate from the product member inside the claims text.
    std::string product = "varnestra";
    bool ok;
  };
  // A well-formed time one second past expires_, so its row is refused for not matching rather
  // than for being unreadable or over.
  const std::string other_expiry =
      base::timeutil::FormatRfc3339Nano(expires_ + std::chrono::seconds(1));
  // A refused row departs from acceptable claims in one respect, which keeps the cause of a
  // failure clear. The 8192 and 8193 byte rows show that the size limit is inclusive. The
  // duplicate key row puts a second protocol member in front; substr(1) drops the original opening
  // brace so that the text stays one object.
  const Case kCases[] = {
      {"as issued", claims, "varnestra", true},
      {"8192 bytes", padded_8192, "varnestra", true},
      {"8193 bytes", padded_8192 + " ", "varnestra", false},
      {"tenth member", Claims([](Value& v) { v.Set("extra", Value::String("x")); }), "varnestra",
       false},
      {"missing nonce", Claims([](Value& v) {
         // Removes whichever member is last, so the row does what its name says only while
         // Claims() ends with the nonce.
         auto& m = v.members();
         m.pop_back();
       }),
       "varnestra", false},
      {"duplicate key", "{\"protocol\":\"x\"," + claims.substr(1), "varnestra", false},
      {"null value", Claims([](Value& v) { v.Set("actorSubject", Value::Null()); }), "varnestra",
       false},
      {"trailing data", claims + "{}", "varnestra", false},
      {"31-byte nonce",
       Claims([](Value& v) { v.Set("nonce", Value::String(DeviceB64(std::string(31, 'n')))); }),
       "varnestra", false},
      {"nonce not base64", Claims([](Value& v) { v.Set("nonce", Value::String("***")); }),
       "varnestra", false},
      {"expiry one second off",
       Claims([&](Value& v) { v.Set("expiresAt", Value::String(other_expiry)); }), "varnestra",
       false},
      {"other protocol", Claims([](Value& v) { v.Set("protocol", Value::String("pop/v2")); }),
       "varnestra", false},
      {"other company",
       Claims([](Value& v) { v.Set("companyId", Value::String("another-company")); }), "varnestra",
       false},
      {"server under another subject",
       Claims([](Value& v) { v.Set("actorSubject", Value::String("user:7")); }), "varnestra",
       false},
      {"tuvo under any subject", Claims([](Value& v) {
         // The same kind of subject change is refused for varnestra in the row above; here it
         // passes, so the subject rule depends on the product.
         v.Set("actorSubject", Value::String("device:phone-1"));
         v.Set("product", Value::String("tuvo"));
       }),
       "tuvo", true},
      {"other signing key", Claims([](Value& v) {
         // A freshly generated key has the right form, so what is refused is that it is not this
         // device's key.
         v.Set("signingPublicKey",
               Value::String(DeviceB64(base::crypto::Ed25519Generate().public_key)));
       }),
       "varnestra", false},
      {"other encryption key", Claims([](Value& v) {
         v.Set("encryptionPublicKey",
               Value::String(DeviceB64(base::crypto::X25519Generate().public_key)));
       }),
       "varnestra", false},
  };
  for (const Case& c : kCases) {
    // The expectation is shared by the whole table, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    base::Result<DeviceProof> p = Prove(Challenge(c.claims), c.product);
    EXPECT_EQ(p.has_value(), c.ok);
  }
  // The claims are the accepted ones again, which leaves the ephemeral key as the reason for the
  // refusal.
  DeviceChallenge zero = Challenge(claims);
  zero.EphemeralPublicKey = std::string(32, '\0');
  EXPECT_FALSE(Prove(zero));
  // A challenge is already over at its expiry instant. This stays last because it moves the clock
  // for whatever follows.
  now_ = expires_;
  EXPECT_FALSE(Prove(Challenge(claims)));
}

TEST_F(DeviceTest, RegistrationRoundTrip) {
  const std::string claims = Claims();
  fake_->Handle("POST /api/product-exchange/devices", [&](const auto& seen) {
    // Two identities travel with the request: the user's token from the call's argument and the
    // credential of the installation itself.
    EXPECT_EQ(seen.authorization, "Bearer user-token");
    EXPECT_EQ(seen.credential, "installation-credential");
    // Compared as one string, so the order of the members is part of what is expected, not just
    // their values.
    EXPECT_EQ(seen.body, "{\"product\":\"varnestra\",\"signingPublicKey\":\"" +
                             DeviceB64(signing_.public_key) + "\",\"encryptionPublicKey\":\"" +
                             DeviceB64(encryption_.public_key) + "\"}");
    return vtest::FakeProductExchangeAuthority::Answer{
        200,
        vtest::FakeProductExchangeAuthority::Data(
            "{\"installationId\":\"" + installation_ + "\",\"challenge\":\"" + DeviceB64(claims) +
            "\",\"ephemeralPublicKey\":\"" + DeviceB64(ephemeral_.public_key) +
            "\",\"expiresAt\":\"" + base::timeutil::FormatRfc3339Nano(expires_) + "\"}")};
  });
  // The 32 bytes become 43 characters of unpadded URL-safe base64, placed directly after the
  // prefix.
  const std::string credential = std::string(DeviceCredentialPrefix()) +
                                 base::encoding::Base64RawUrlEncode(std::string(32, 'c'));
  fake_->Handle(
      "POST /api/product-exchange/devices/" + installation_ + "/proof", [&](const auto& seen) {
        auto body = base::json::Parse(seen.body);
        DeviceProof p;
        p.Proof = DeviceBytes(*base::encoding::Base64Decode(body->Find("proof")->string_value()));
        p.Signature =
            DeviceBytes(*base::encoding::Base64Decode(body->Find("signature")->string_value()));
        // The challenge is rebuilt from the claims held here, so the proof is judged without
        // relying on what the client sent back. The body is the same either way; the status alone
        // carries the verdict.
        const bool ok = AuthorityAccepts(Challenge(claims), p);
        return vtest::FakeProductExchangeAuthority::Answer{
            ok ? 200 : 403, vtest::FakeProductExchangeAuthority::Data(
                                "{\"installationId\":\"" + installation_ + "\",\"credential\":\"" +
                                credential + "\",\"state\":\"ACTIVE\"}")};
      });
  const base::Context ctx = base::Context::Background();
  base::Result<DeviceChallenge> c = client_->BeginDevice(
      ctx, "user-token", "varnestra", signing_.public_key, encryption_.public_key, true);
  ASSERT_TRUE(c) << c.error().Message();
  // The reply carried the claims in base64, so equality here means that the client hands out the
  // decoded text.
  EXPECT_EQ(c->Challenge, claims);
  // Takes the challenge returned by BeginDevice, which fixes the order of the two calls.
  base::Result<DeviceCredential> done = client_->CompleteDevice(
      ctx, "user-token", *c, kCompany, SigningPrivate(), DeviceBytes(encryption_.private_key));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Credential, credential);
  EXPECT_EQ(done->State, "ACTIVE");

  // Private keys that do not belong to the begun registration never reach the authority.
  fake_->ClearSeen();
  // This pair is consistent in itself, seed and public key belonging together, so it can be
  // refused only by comparing it with the key in the challenge.
  const auto stranger = base::crypto::Ed25519Generate();
  EXPECT_FALSE(
      client_->CompleteDevice(ctx, "user-token", *c, kCompany,
                              DeviceBytes(stranger.seed) + DeviceBytes(stranger.public_key),
                              DeviceBytes(encryption_.private_key)));
  // Meaningful because of the ClearSeen() above; the two successful requests would otherwise still
  // be listed.
  EXPECT_TRUE(fake_->seen().empty());
}

TEST_F(DeviceTest, CredentialAnswerRules) {
  // The path keeps naming installation_ in each row; the other installation row changes just the
  // answer.
  const std::string route = "POST /api/product-exchange/devices/" + installation_ + "/proof";
  const std::string good_rest = base::encoding::Base64RawUrlEncode(std::string(32, 'c'));
  struct Case {
    const char* name;
    std::string installation, credential, state;
    bool ok;
  };
  // The 31-byte row is still proper base64, 42 characters instead of 43, so the decoded length has
  // to be checked. A PENDING state is refused even with a well-formed credential.
  const Case kCases[] = {
      {"as issued", installation_, std::string(DeviceCredentialPrefix()) + good_rest, "ACTIVE",
       true},
      {"no prefix", installation_, "xyz" + good_rest, "ACTIVE", false},
      {"31 bytes", installation_,
       std::string(DeviceCredentialPrefix()) +
           base::encoding::Base64RawUrlEncode(std::string(31, 'c')),
       "ACTIVE", false},
      {"pending", installation_, std::string(DeviceCredentialPrefix()) + good_rest, "PENDING",
       false},
      {"other installation", std::string(kTuvoInstallation),
       std::string(DeviceCredentialPrefix()) + good_rest, "ACTIVE", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the previous row on the same route, so it has to come before the call.
    ReplyData(route, "{\"installationId\":\"" + c.installation + "\",\"credential\":\"" +
                         c.credential + "\",\"state\":\"" + c.state + "\"}");
    auto done =
        client_->CompleteDevice(base::Context::Background(), "t", Challenge(Claims()), kCompany,
                                SigningPrivate(), DeviceBytes(encryption_.private_key));
    EXPECT_EQ(done.has_value(), c.ok);
  }
}

// The prefix is the authority's: with another one configured, the credential that begins with it
// is the issued one and one with the built-in prefix is refused; a wrong setting names itself.
TEST_F(DeviceTest, CredentialPrefixIsTheConfiguredOne) {
  const std::string route = "POST /api/product-exchange/devices/" + installation_ + "/proof";
  const std::string rest = base::encoding::Base64RawUrlEncode(std::string(32, 'c'));
  const auto env = [](std::string value) {
    return [value](std::string_view name) {
      return name == kDeviceCredentialPrefixVariable ? value : std::string();
    };
  };
  // Tells whether the client accepts a credential under the prefix in force at the time of the
  // call.
  const auto complete = [&](const std::string& credential) {
    ReplyData(route, "{\"installationId\":\"" + installation_ + "\",\"credential\":\"" +
                         credential + "\",\"state\":\"ACTIVE\"}");
    return client_
        ->CompleteDevice(base::Context::Background(), "t", Challenge(Claims()), kCompany,
                         SigningPrivate(), DeviceBytes(encryption_.private_key))
        .has_value();
  };
  // A returned error converts to true, so ASSERT_FALSE means that the setting was taken. The
  // prefix is not held by client_ but shared, so the calls below depend on the order of these
  // settings.
  ASSERT_FALSE(ConfigureDeviceCredentialPrefix(env("dc_")));
  EXPECT_TRUE(complete("dc_" + rest));
  EXPECT_FALSE(complete("tvk" + rest));
  // Each character of dcx_ is allowed; it is refused for having four of them instead of three.
  EXPECT_EQ(ConfigureDeviceCredentialPrefix(env("dcx_")).Message(),
            "VARNESTRA_EXCHANGE_DEVICE_CREDENTIAL_PREFIX must be 3 characters of A-Z, a-z, 0-9, "
            "\"-\" and \"_\"");
  // A refused setting leaves the earlier prefix in force.
  EXPECT_TRUE(complete("dc_" + rest));
  ASSERT_FALSE(ConfigureDeviceCredentialPrefix(env("")));
  // The built-in prefix is back, so the change does not leak into tests that run later in this
  // process.
  EXPECT_TRUE(complete("tvk" + rest));
  EXPECT_FALSE(complete("dc_" + rest));
}

TEST_F(DeviceTest, ApproveAndGrant) {
  const base::Context ctx = base::Context::Background();
  ReplyData("POST /api/product-exchange/devices/" + installation_ + "/approve",
            R"({"approved":true})");
  const DeviceApproval approval{"tuvo", "kid", kTestNow + std::chrono::hours(1)};
  // ApproveDevice returns an error, so false is success here. Grant returns a result, where false
  // is failure; the expectations below read the opposite way.
  EXPECT_FALSE(client_->ApproveDevice(ctx, "t", installation_, approval));
  // The installation appears in the path and not in the body. The time is one hour after kTestNow,
  // which is therefore 08:00:00Z.
  EXPECT_EQ(fake_->seen().back().body,
            "{\"product\":\"tuvo\",\"keyId\":\"kid\",\"expiresAt\":\"2027-01-15T09:00:00Z\"}");
  DeviceApproval past = approval;
  // Expiring exactly now is already too late.
  past.ExpiresAt = kTestNow;
  EXPECT_TRUE(client_->ApproveDevice(ctx, "t", installation_, past));

  // One UUID serves both as the case in the grant and as the id in the answer.
  const std::string grant_id = "3b2a1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  ReplyData("POST /api/product-exchange/grants", "{\"grantId\":\"" + grant_id + "\"}");
  DeviceGrant g{std::string(kTuvoInstallation), "user:7", grant_id, "REPORT_RESULTS",
                kTestNow + std::chrono::hours(1)};
  base::Result<std::string> id = client_->Grant(ctx, "user-token", g);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, grant_id);
  EXPECT_EQ(fake_->seen().back().credential, "installation-credential");
  EXPECT_EQ(fake_->seen().back().authorization, "Bearer user-token");
  fake_->ClearSeen();
  DeviceGrant not_a_case = g;
  // REPORT_RESULTS needs a case id as its scope, and this text is not one.
  not_a_case.TargetScope = "case-1";
  EXPECT_FALSE(client_->Grant(ctx, "user-token", not_a_case));
  DeviceGrant expired = g;
  expired.ExpiresAt = kTestNow - std::chrono::seconds(1);
  EXPECT_FALSE(client_->Grant(ctx, "user-token", expired));
  // Both refusals happened before anything was sent.
  EXPECT_TRUE(fake_->seen().empty());
  // The request is the one accepted above, so the malformed id in the answer is what makes this
  // fail.
  ReplyData("POST /api/product-exchange/grants", R"({"grantId":"grant-1"})");
  EXPECT_FALSE(client_->Grant(ctx, "user-token", g));
}

}  // namespace
}  // namespace platform::localtransfer::authority
