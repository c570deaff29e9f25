#include <gtest/gtest.h>

#include <string>

#include "base/timeutil/rfc3339.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/authority/authority_testing.h"

namespace platform::localtransfer::authority {
namespace {

constexpr std::string_view kPairing = "4c3b2a1d-0e9f-4a8b-9c7d-6e5f4a3b2c1d";
constexpr std::string_view kPhone = "5d4c3b2a-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

class PairingTest : public DeviceTest {
 protected:
  std::string ChallengeJson(const std::string& claims, std::string_view installation) const {
    return "{\"installationId\":\"" + std::string(installation) + "\",\"challenge\":\"" +
           DeviceB64(claims) + "\",\"ephemeralPublicKey\":\"" + DeviceB64(ephemeral_.public_key) +
           "\",\"expiresAt\":\"" + base::timeutil::FormatRfc3339Nano(expires_) + "\"}";
  }
  std::string PhoneClaims(const std::function<void(base::json::Value&)>& change = nullptr) {
    return Claims([&](base::json::Value& v) {
      v.Set("installationId", base::json::Value::String(kPhone));
      v.Set("actorSubject", base::json::Value::String("phone:" + std::string(kPhone)));
      v.Set("product", base::json::Value::String("tuvo"));
      if (change) change(v);
    });
  }
  std::string PhoneAnswer(const std::string& claims, std::string_view actor) const {
    return "{\"deviceId\":\"" + std::string(kPhone) + "\",\"challenge\":\"" + DeviceB64(claims) +
           "\",\"ephemeralPublicKey\":\"" + DeviceB64(ephemeral_.public_key) +
           "\",\"expiresAt\":\"" + base::timeutil::FormatRfc3339Nano(expires_) +
           "\",\"actorSubject\":\"" + std::string(actor) + "\"}";
  }
};

TEST_F(PairingTest, StartAnswers) {
  const std::string future = base::timeutil::FormatRfc3339Nano(expires_);
  const std::string past = base::timeutil::FormatRfc3339Nano(kTestNow);
  struct Case {
    const char* name;
    std::string data;
    bool ok;
  };
  const Case kCases[] = {
      {"awaiting proof",
       "{\"pairingId\":\"" + std::string(kPairing) + "\",\"expiresAt\":\"" + future +
           "\",\"status\":\"AWAITING_PROOF\"}",
       true},
      {"with a user code",
       "{\"pairingId\":\"" + std::string(kPairing) +
           "\",\"userCode\":\"ABCD-EFGH\","
           "\"expiresAt\":\"" +
           future + "\",\"status\":\"AWAITING_PROOF\"}",
       false},
      {"already active",
       "{\"pairingId\":\"" + std::string(kPairing) + "\",\"expiresAt\":\"" + future +
           "\",\"status\":\"ACTIVE\"}",
       false},
      {"expired",
       "{\"pairingId\":\"" + std::string(kPairing) + "\",\"expiresAt\":\"" + past +
           "\",\"status\":\"AWAITING_PROOF\"}",
       false},
      {"pairing id not a UUID",
       "{\"pairingId\":\"p-1\",\"expiresAt\":\"" + future + "\",\"status\":\"AWAITING_PROOF\"}",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyData("POST /api/product-exchange/installation-pairings", c.data);
    auto start = client_->CreateInstallationPairing(base::Context::Background(),
                                                    signing_.public_key, encryption_.public_key);
    EXPECT_EQ(start.has_value(), c.ok);
  }
  EXPECT_EQ(fake_->seen().back().body, "{\"signingPublicKey\":\"" + DeviceB64(signing_.public_key) +
                                           "\",\"encryptionPublicKey\":\"" +
                                           DeviceB64(encryption_.public_key) + "\"}");
}

TEST_F(PairingTest, StatusAnswers) {
  const std::string route =
      "GET /api/product-exchange/installation-pairings/" + std::string(kPairing);
  const std::string future = base::timeutil::FormatRfc3339Nano(expires_);
  auto status = [&](std::string_view st, std::string challenge) {
    std::string d = "{\"pairingId\":\"" + std::string(kPairing) + "\",\"installationId\":\"" +
                    installation_ + "\",\"status\":\"" + std::string(st) + "\",\"expiresAt\":\"" +
                    future + "\"";
    if (!challenge.empty()) d += ",\"challenge\":" + challenge;
    return d + "}";
  };
  const std::string challenge = ChallengeJson(Claims(), installation_);
  struct Case {
    const char* name;
    std::string data;
    bool ok;
  };
  const Case kCases[] = {
      {"awaiting proof", status("AWAITING_PROOF", challenge), true},
      {"awaiting proof without a challenge", status("AWAITING_PROOF", ""), false},
      {"awaiting proof with a null challenge", status("AWAITING_PROOF", "null"), false},
      {"challenge for another installation",
       status("AWAITING_PROOF", ChallengeJson(Claims(), kTuvoInstallation)), false},
      {"active", status("ACTIVE", ""), true},
      {"active with a challenge", status("ACTIVE", challenge), false},
      {"expired", status("EXPIRED", ""), true},
      {"other status", status("PENDING", ""), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyData(route, c.data);
    auto got = client_->InstallationPairing(base::Context::Background(), kPairing);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got && got->Challenge) {
      EXPECT_EQ(got->Challenge->Challenge, Claims());
    }
  }
}

TEST_F(PairingTest, CompletingAnInstallationPairing) {
  const std::string route =
      "POST /api/product-exchange/installation-pairings/" + std::string(kPairing) + "/proof";
  const std::string own_key = SigningKeyID(signing_.public_key);
  struct Case {
    const char* name;
    std::string key_id, state;
    bool ok;
  };
  const Case kCases[] = {
      {"own key", own_key, "ACTIVE", true},
      {"key from before a key change", SigningKeyID(base::crypto::Ed25519Generate().public_key),
       "ACTIVE", false},
      {"not active", own_key, "AWAITING_PROOF", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyData(route, "{\"installationId\":\"" + installation_ + "\",\"keyId\":\"" + c.key_id +
                         "\",\"state\":\"" + c.state + "\"}");
    auto a = client_->CompleteInstallationPairing(
        base::Context::Background(), kPairing, kCompany, installation_, Challenge(Claims()),
        SigningPrivate(), DeviceBytes(encryption_.private_key));
    EXPECT_EQ(a.has_value(), c.ok);
  }
  const auto seen = fake_->seen().back();
  EXPECT_EQ(seen.authorization, "Bearer installation-credential");
  auto body = base::json::Parse(seen.body);
  ASSERT_TRUE(body);
  DeviceProof p{
      DeviceBytes(*base::encoding::Base64Decode(body->Find("proof")->string_value())),
      DeviceBytes(*base::encoding::Base64Decode(body->Find("signature")->string_value()))};
  EXPECT_TRUE(AuthorityAccepts(Challenge(Claims()), p));
}

TEST(ValidPhoneLabel, CountsUtf16Units) {
  std::string astral;
  for (int i = 0; i < 32; ++i) astral += "\xf0\x9f\x93\xb1";  // U+1F4F1, two UTF-16 units
  std::string three_byte_43;
  for (int i = 0; i < 43; ++i) three_byte_43 += "\xe5\xb7\xa5";  // 工
  struct Case {
    const char* name;
    std::string label;
    bool ok;
  };
  const Case kCases[] = {
      {"64 ASCII", std::string(64, 'a'), true},
      {"65 ASCII", std::string(65, 'a'), false},
      {"32 astral (128 bytes, 64 units)", astral, true},
      {"33 astral", astral + "\xf0\x9f\x93\xb1", false},
      {"43 three-byte (129 bytes)", three_byte_43, false},
      {"42 three-byte", three_byte_43.substr(3), true},
      {"trailing space", "Phone ", false},
      {"leading space", " Phone", false},
      {"tab inside", "Ph\tone", false},
      {"line feed", "Phone\n", false},
      {"C1 control", "Ph\xc2\x85one", false},
      {"DEL", "Ph\x7fone", false},
      {"empty", "", false},
      {"invalid UTF-8", "Ph\xffone", false},
      {"inner space", "Site phone 2", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ValidPhoneLabel(c.label), c.ok) << c.name;
  }
}

TEST_F(PairingTest, PhoneChallengeRules) {
  const base::Context ctx = base::Context::Background();
  const std::string route = "POST /api/product-exchange/phone-pairings";
  const std::string actor = "phone:" + std::string(kPhone);
  using base::json::Value;
  struct Case {
    const char* name;
    std::string data;
    bool ok;
  };
  const Case kCases[] = {
      {"as issued", PhoneAnswer(PhoneClaims(), actor), true},
      {"claims for varnestra",
       PhoneAnswer(PhoneClaims([](Value& v) { v.Set("product", Value::String("varnestra")); }),
                   actor),
       false},
      {"company not a UUID",
       PhoneAnswer(PhoneClaims([](Value& v) { v.Set("companyId", Value::String("company-1")); }),
                   actor),
       false},
      {"other actor subject", PhoneAnswer(PhoneClaims(), "device:" + std::string(kPhone)), false},
      {"claims for another device",
       PhoneAnswer(
           PhoneClaims([](Value& v) { v.Set("installationId", Value::String(kTuvoInstallation)); }),
           actor),
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyData(route, c.data);
    auto p =
        client_->BeginPhonePairing(ctx, signing_.public_key, encryption_.public_key, "Site phone");
    EXPECT_EQ(p.has_value(), c.ok);
  }
  EXPECT_EQ(fake_->seen().back().body, "{\"signingPublicKey\":\"" + DeviceB64(signing_.public_key) +
                                           "\",\"encryptionPublicKey\":\"" +
                                           DeviceB64(encryption_.public_key) +
                                           "\",\"label\":\"Site phone\"}");
  fake_->ClearSeen();
  EXPECT_FALSE(client_->BeginPhonePairing(ctx, signing_.public_key, encryption_.public_key,
                                          std::string(65, 'a')));
  EXPECT_TRUE(fake_->seen().empty());
}

TEST_F(PairingTest, ThePhoneCompletesWithoutAnyCredential) {
  ReplyData("POST /api/product-exchange/phone-pairings",
            PhoneAnswer(PhoneClaims(), "phone:" + std::string(kPhone)));
  const base::Context ctx = base::Context::Background();
  auto challenge =
      client_->BeginPhonePairing(ctx, signing_.public_key, encryption_.public_key, "Site phone");
  ASSERT_TRUE(challenge);
  const std::string credential = std::string(DeviceCredentialPrefix()) +
                                 base::encoding::Base64RawUrlEncode(std::string(32, 'p'));
  ReplyData("POST /api/product-exchange/phone-pairings/" + std::string(kPhone) + "/proof",
            "{\"installationId\":\"" + std::string(kPhone) + "\",\"credential\":\"" + credential +
                "\",\"state\":\"ACTIVE\"}");
  auto done = client_->CompletePhonePairing(ctx, *challenge, kCompany, SigningPrivate(),
                                            DeviceBytes(encryption_.private_key));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Credential, credential);
  const auto seen = fake_->seen().back();
  EXPECT_EQ(seen.authorization, "");
  EXPECT_EQ(seen.credential, "");
  EXPECT_EQ(seen.content_type, "application/json");
  auto body = base::json::Parse(seen.body);
  ASSERT_TRUE(body);
  DeviceChallenge as_device = Challenge(PhoneClaims());
  as_device.InstallationID = std::string(kPhone);
  DeviceProof p{
      DeviceBytes(*base::encoding::Base64Decode(body->Find("proof")->string_value())),
      DeviceBytes(*base::encoding::Base64Decode(body->Find("signature")->string_value()))};
  EXPECT_TRUE(AuthorityAccepts(as_device, p));
}

}  // namespace
}  // namespace platform::localtransfer::authority
