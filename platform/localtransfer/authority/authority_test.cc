#include "platform/localtransfer/authority/authority.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "platform/localtransfer/authority/authority_testing.h"

namespace platform::localtransfer::authority {
namespace {

base::Result<std::string> Credential(const base::Context&) { return std::string("cred"); }

TEST(New, AcceptsOnlyAnHttpsOrigin) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case kCases[] = {
      {"https://authority.example", true},
      {"https://authority.example/", true},
      {"HTTPS://authority.example:8443", true},
      {"https://[::1]:443/", true},
      {"http://authority.example", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443", false},
      {"authority.example", false},
      {"https://user:pw@authority.example", false},
      {"https://authority.example/api", false},
      {"https://authority.example/?x=1", false},
      {"https://authority.example?", false},
      {"https://authority.example#top", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    base::Result<std::shared_ptr<Client>> client = New(c.url, Credential);
    EXPECT_EQ(client.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(client.error(), ErrUnavailable));
    }
  }
}

TEST(New, RequiresACredentialFunction) {
  base::Result<std::shared_ptr<Client>> client = New("https://authority.example", nullptr);
  ASSERT_FALSE(client);
  EXPECT_TRUE(base::Is(client.error(), ErrUnavailable));
}

TEST(New, OutOfRangeTimeoutsBecomeTheMaximum) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds given, want;
  };
  const Case kCases[] = {
      {milliseconds(0), kMaxTimeout},
      {milliseconds(-5), kMaxTimeout},
      {milliseconds(1), milliseconds(1)},
      {std::chrono::seconds(5), std::chrono::seconds(5)},
      {kMaxTimeout, kMaxTimeout},
      {kMaxTimeout + milliseconds(1), kMaxTimeout},
      {std::chrono::seconds(30), kMaxTimeout},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.given.count());
    base::http::ClientOptions options;
    options.timeout = c.given;
    auto client = New("https://authority.example", Credential, options);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->timeout(), c.want);
  }
  EXPECT_EQ((*New("https://authority.example", Credential))->timeout(), kMaxTimeout);
}

TEST(New, DropsOneTrailingSlash) {
  EXPECT_EQ((*New("https://authority.example/", Credential))->base_url(),
            "https://authority.example");
}

TEST(SigningKeyID, IsTheUnpaddedBase64UrlOfTheDigest) {
  // SHA-256 of 32 zero bytes is 66687aad…925; its base64url has "-" and "_" where standard
  // base64 would have "+" and "/".
  const std::string id = SigningKeyID(std::string(32, '\0'));
  EXPECT_EQ(id, "Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU");
  EXPECT_EQ(id.size(), 43u);
}

// Peer files and the phone's enrolment code keep keys in this form. Those written so far hold the
// expiry in UTC to the microsecond; a key as the authority writes it keeps its offset and every
// fraction digit. Each reads back and is written again byte for byte.
TEST(KeyJson, TheExpiryIsWrittenBackAsItWasRead) {
  for (std::string_view expires : {"2027-01-15T08:00:00.12Z", "2027-01-01T08:00:00+08:00",
                                   "2026-12-31T19:30:00.123456789-05:00"}) {
    SCOPED_TRACE(expires);
    const std::string text =
        R"({"companyId":"c","product":"tuvo","installationId":"i","keyId":"k",)"
        R"("keyGeneration":2,"actorSubject":"device:t","signingPublicKey":"s",)"
        R"("encryptionPublicKey":"e","expiresAt":")" +
        std::string(expires) + R"(","revoked":false})";
    base::Result<base::json::Value> doc = base::json::Parse(text);
    ASSERT_TRUE(doc);
    base::Result<Key> key = KeyFromJson(*doc);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(base::json::Write(KeyToJson(*key)), text);
    EXPECT_EQ(key->ExpiresAt.instant(), *base::timeutil::ParseRfc3339(expires));
  }
}

TEST_F(AuthorityTest, LookupSendsTheCredentialAndReturnsTheKey) {
  const Key key = MakeKey("tuvo", kTuvoInstallation);
  ReplyData("GET /api/product-exchange/keys/" + key.identity.KeyID,
            base::json::Write(KeyToJson(key)));
  base::Result<Key> got = client_->Lookup(base::Context::Background(), key.identity.KeyID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, key);
  const auto seen = fake_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer installation-credential");
  EXPECT_EQ(seen[0].content_type, "");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(AuthorityTest, AnswerSizeStatusAndShape) {
  const std::string route = "POST /api/product-exchange/outbound-check";
  const std::string ok = R"({"data":{"authorized":true}})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool accepted;
  };
  const Case kCases[] = {
      {"plain", 200, ok, true},
      {"16384 bytes", 200, ok + std::string(kMaxAnswerBytes - ok.size(), ' '), true},
      {"16385 bytes", 200, ok + std::string(kMaxAnswerBytes + 1 - ok.size(), ' '), false},
      {"status 201", 201, ok, false},
      {"redirect", 302, ok, false},
      {"status 500", 500, ok, false},
      {"not authorized", 200, R"({"data":{"authorized":false}})", false},
      {"authorized as text", 200, R"({"data":{"authorized":"true"}})", false},
      {"duplicate key inside data", 200, R"({"data":{"authorized":true,"authorized":true}})",
       false},
      {"duplicate key at the top", 200, R"({"data":{"authorized":true},"data":{}})", false},
      {"key outside the set", 200, R"({"data":{"authorized":true,"extra":1}})", false},
      {"known key outside the record", 200, R"({"data":{"authorized":true,"state":"x"}})", false},
      {"array", 200, R"({"data":{"authorized":true,"status":[]}})", false},
      {"too deep", 200, R"({"data":{"authorized":true,"initiator":{"keyId":{"state":1}}}})", false},
      {"second value", 200, ok + "{}", false},
      {"invalid UTF-8", 200, R"({"data":{"authorized":true,"state":"\xff"}})", false},
      {"no data", 200, R"({})", false},
      {"empty", 200, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_->Reply(
        route,
        {c.status, c.body,
         c.status == 302
             ? std::vector<std::pair<std::string, std::string>>{{"Location",
                                                                 fake_->origin() + "/elsewhere"}}
             : std::vector<std::pair<std::string, std::string>>{}});
    fake_->Reply("GET /elsewhere", {200, ok});
    base::Error err = client_->CheckOutbound(base::Context::Background(), kTuvoInstallation,
                                             "user:7", "scope", "WORK_PACKAGE");
    EXPECT_EQ(!err, c.accepted) << err.Message();
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrUnavailable));
      EXPECT_EQ(err.Message(), "exchange authority unavailable or permission denied");
    }
  }
  for (const auto& s : fake_->seen()) EXPECT_NE(s.path, "/elsewhere");
}

TEST_F(AuthorityTest, CredentialRules) {
  ReplyData("POST /api/product-exchange/outbound-check", R"({"authorized":true})");
  struct Case {
    const char* name;
    base::Result<std::string> credential;
    bool accepted;
  };
  const Case kCases[] = {
      {"16384 bytes", std::string(16384, 'c'), true},
      {"16385 bytes", std::string(16385, 'c'), false},
      {"line feed", std::string("cred\nX-Other: 1"), false},
      {"carriage return", std::string("cred\r"), false},
      {"empty", std::string(), false},
      {"source fails", base::Fail("no credential yet"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_->ClearSeen();
    credential_ = c.credential;
    base::Error err = client_->CheckOutbound(base::Context::Background(), kTuvoInstallation,
                                             "user:7", "scope", "WORK_PACKAGE");
    EXPECT_EQ(!err, c.accepted);
    // A refused credential never reaches the network.
    EXPECT_EQ(fake_->seen().size(), c.accepted ? 1u : 0u);
  }
}

TEST_F(AuthorityTest, KeyRecordRules) {
  const Key key = MakeKey("tuvo", kTuvoInstallation);
  const std::string route = "GET /api/product-exchange/keys/" + key.identity.KeyID;
  const std::string good = base::json::Write(KeyToJson(key));
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  Key short_key = key;
  short_key.SigningPublicKey = base::encoding::Base64Encode(std::string(31, 'k'));
  Key url_safe = key;
  url_safe.EncryptionPublicKey = base::encoding::Base64UrlEncode(std::string(32, '\xfb'));
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  };
  const Case kCases[] = {
      {"as written", good, true},
      {"without revoked", replace(",\"revoked\":false", ""), false},
      {"revoked null", replace("\"revoked\":false", "\"revoked\":null"), false},
      {"without actorSubject", replace(",\"actorSubject\":\"user:7\"", ""), true},
      {"other key id", replace(key.identity.KeyID, "other-key"), false},
      {"URL-safe base64", base::json::Write(KeyToJson(url_safe)), false},
      {"31-byte key", base::json::Write(KeyToJson(short_key)), false},
      {"generation 0", replace("\"keyGeneration\":1", "\"keyGeneration\":0"), false},
      {"unknown product", replace("\"tuvo\"", "\"excel\""), false},
      {"without expiry", replace("\"expiresAt\"", "\"updatedAt\""), false},
      {"member of another record", replace("{", "{\"state\":\"x\","), false},
      {"control character in company", replace(std::string(kCompany), "a\\u0001b"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyData(route, c.body);
    base::Result<Key> got = client_->Lookup(base::Context::Background(), key.identity.KeyID);
    EXPECT_EQ(got.has_value(), c.accepted);
  }
}

TEST_F(AuthorityTest, LookupLeavesExpiryAndRevocationToItsCallers) {
  Key key = MakeKey("ovk", kTuvoInstallation);
  key.Revoked = true;
  key.ExpiresAt = kTestNow - std::chrono::hours(1);
  ReplyData("GET /api/product-exchange/keys/" + key.identity.KeyID,
            base::json::Write(KeyToJson(key)));
  ASSERT_TRUE(client_->Lookup(base::Context::Background(), key.identity.KeyID));
  base::Result<verification::TrustedKey> trusted =
      client_->Resolve(base::Context::Background(), key.identity.KeyID);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->Revoked);
  EXPECT_EQ(trusted->ExpiresAt, key.ExpiresAt);
  EXPECT_EQ(trusted->Identity, key.identity);
  EXPECT_EQ(base::encoding::Base64Encode(trusted->PublicKey), key.SigningPublicKey);
}

TEST_F(AuthorityTest, ResolveRefusesAnIdThatIsNotItsKeys) {
  // The authority answers under the requested id with another installation's signing key.
  const Key honest = MakeKey("tuvo", kTuvoInstallation);
  Key forged = honest;
  forged.SigningPublicKey = MakeKey("tuvo", kTuvoInstallation).SigningPublicKey;
  ReplyData("GET /api/product-exchange/keys/" + honest.identity.KeyID,
            base::json::Write(KeyToJson(forged)));
  EXPECT_TRUE(client_->Lookup(base::Context::Background(), honest.identity.KeyID));
  auto resolved = client_->Resolve(base::Context::Background(), honest.identity.KeyID);
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(base::Is(resolved.error(), ErrUnavailable));
}

TEST_F(AuthorityTest, CheckSendsTheSourceAndQuestion) {
  ReplyData("POST /api/product-exchange/check", R"({"authorized":true})");
  const Identity signer{std::string(kCompany), "tuvo", std::string(kTuvoInstallation), "kid", 3};
  ASSERT_FALSE(
      client_->Check(base::Context::Background(), signer, "user:7", "scope<1>", "FIELD_REPORTS"));
  const auto seen = fake_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body,
            "{\"source\":{\"companyId\":\"" + std::string(kCompany) +
                "\",\"product\":\"tuvo\",\"installationId\":\"" + std::string(kTuvoInstallation) +
                "\",\"keyId\":\"kid\",\"keyGeneration\":3},\"actorSubject\":\"user:7\","
                "\"targetScope\":\"scope\\u003c1\\u003e\",\"payloadType\":\"FIELD_REPORTS\"}");
}

TEST_F(AuthorityTest, ArgumentsRefusedBeforeAnyRequest) {
  ReplyData("POST /api/product-exchange/check", R"({"authorized":true})");
  ReplyData("POST /api/product-exchange/outbound-check", R"({"authorized":true})");
  const Identity signer{std::string(kCompany), "tuvo", std::string(kTuvoInstallation), "kid", 1};
  Identity generation0 = signer, bad_product = signer;
  generation0.KeyGeneration = 0;
  bad_product.Product = "Tuvo";
  const std::string upper = "9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D";
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    bool sent;
  };
  const base::Context ctx = base::Context::Background();
  const Case kCases[] = {
      {"case scope not a UUID",
       [&] { return client_->Check(ctx, signer, "user:7", "case-1", "CASE_REFERENCE"); }, false},
      {"report scope in upper case",
       [&] { return client_->Check(ctx, signer, "user:7", upper, "REPORT_RESULTS"); }, false},
      {"case scope a UUID",
       [&] { return client_->Check(ctx, signer, "user:7", kTuvoInstallation, "CASE_REFERENCE"); },
       true},
      {"other type, any scope",
       [&] { return client_->Check(ctx, signer, "user:7", "case-1", "FIELD_REPORTS"); }, true},
      {"generation 0",
       [&] { return client_->Check(ctx, generation0, "user:7", "s", "FIELD_REPORTS"); }, false},
      {"product spelling",
       [&] { return client_->Check(ctx, bad_product, "user:7", "s", "FIELD_REPORTS"); }, false},
      {"blank actor", [&] { return client_->Check(ctx, signer, " ", "s", "FIELD_REPORTS"); },
       false},
      {"outbound to the zero UUID",
       [&] {
         return client_->CheckOutbound(ctx, "00000000-0000-0000-0000-000000000000", "user:7", "s",
                                       "WORK_PACKAGE");
       },
       false},
      {"outbound to an upper-case id",
       [&] { return client_->CheckOutbound(ctx, upper, "user:7", "s", "WORK_PACKAGE"); }, false},
      {"outbound to a braced id",
       [&] {
         return client_->CheckOutbound(ctx, "{" + std::string(kTuvoInstallation) + "}", "user:7",
                                       "s", "WORK_PACKAGE");
       },
       false},
      {"outbound case scope not a UUID",
       [&] {
         return client_->CheckOutbound(ctx, kTuvoInstallation, "user:7", "c", "CASE_REFERENCE");
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_->ClearSeen();
    base::Error err = c.call();
    EXPECT_EQ(!err, c.sent);
    EXPECT_EQ(fake_->seen().size(), c.sent ? 1u : 0u);
  }
}

}  // namespace
}  // namespace platform::localtransfer::authority
