/*
 * Drives the client against a fake connector service over TLS, and the two origin rules without
 * any network. The fixture starts the fake and builds a client for the default endpoint whose
 * transport leads to it; a test then programs an answer for a method and path, makes the call and
 * compares the record or error. Most tests are tables run in a loop against one fake, so a case
 * replaces the answer of the case before it. After the loop, the last recorded call shows what the
 * client sent.
 */
#include "platform/companyconnection/pairing_client.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/product/identity_testing.h"
#include "tests/fakes/connector_service.h"

namespace platform::companyconnection {
namespace {

// Both values need the prefix and length that HasTokenForm accepts under the test identity. Their
// filler letters differ, so a secret sent in place of a credential would show in the authorization
// checks.
const std::string kSecret = "vmds" + std::string(43, 'S');
const std::string kCredential = "vmic" + std::string(43, 'C');
constexpr char kStart[] = "POST /api/connector/pairings";
// Ends in the pairing ID that the poll test passes in; the fake's answers are programmed under
// method and path, so the two must agree.
constexpr char kPoll[] = "GET /api/connector/pairings/p-1";
// Holds the installation ID that the activation test passes, for the same reason.
constexpr char kCheck[] =
    "POST /api/connector/installations/11111111-2222-4333-8444-555555555555/activation-check";

// The arguments are pasted into the JSON as they are, so they must not hold quotes or backslashes.
// The default link is on the website, not on the connector's own host.
std::string StartData(const std::string& code,
                      const std::string& link = "https://www.velmaris.com/connect") {
  return R"({"pairingId":"p-1","deviceSecret":")" + kSecret + R"(","userCode":")" + code +
         R"(","verificationUrl":")" + link + R"(","expiresAt":"2026-01-02T03:04:05.5Z"})";
}

// Deliberately untidy where the client tidies up: the organization ID has upper-case digits, and
// account and display name are padded with spaces. The empty tax ID and the unknown member "extra"
// must not cause a refusal.
std::string Connected(const std::string& installation = "11111111-2222-4333-8444-555555555555",
                      const std::string& token = "tunnel") {
  return R"({"state":"CONNECTED","installationId":")" + installation +
         R"(","product":"SAMPLE","hostname":"acme.velmaris.com","tunnelToken":")" + token +
         R"(","organizationId":"66666666-7777-4888-9999-AAAAAAAAAAAA","organizationName":"Acme",)"
         R"("taxId":"","installationCredential":")" +
         kCredential +
         R"(","administrator":{"subject":"tarnvik:alice","account":" a@example.com ",)"
         R"("displayName":" Alice "},"extra":1})";
}

class PairingClientTest : public ::testing::Test {
 protected:
  // The steps build on each other: the service needs the CA, and the client needs the service's
  // transport. An ASSERT that fails here ends SetUp, and the test body is then not run.
  void SetUp() override {
    // The product code and token prefixes that the client checks come from this identity, so it is
    // set before a call is made.
    product::ConfigureTestIdentity();
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca);
    ca_.emplace(std::move(*ca));
    auto service = vtest::FakeConnectorService::Start(*ca_);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    // The empty setting selects the default origin, so the client uses the production names while
    // the transport takes it to the local fake.
    auto client = NewHTTPPairingClientWithTransport("", service_->Transport());
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }
  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order: the client goes first, then the service it talks to,
  // then the CA.
  std::optional<vtest::TestCA> ca_;
  std::unique_ptr<vtest::FakeConnectorService> service_;
  std::unique_ptr<HTTPPairingClient> client_;
};

// Expects the staging endpoint to be refused, so it holds only where kApprovedTestOrigin does not
// name that host.
TEST(VelmarisOrigins, OnlyTheDefaultEndpointInAReleaseBuild) {
  struct Case {
    std::string endpoint;
    bool ok;
  };
  // The near misses are the default endpoint with a slash added and the origin without its path;
  // both are refused because the comparison is exact.
  const Case kCases[] = {
      {"", true},
      {"https://connector.velmaris.com/api/connector/activate", true},
      {"https://connector.velmaris.com/api/connector/activate/", false},
      {"https://connector.velmaris.com", false},
      {"https://staging.velmaris.com/api/connector/activate", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    auto origin = VelmarisConnectorOrigin(c.endpoint);
    auto base_url = VelmarisBaseURL(c.endpoint);
    // Asserted, not expected, because the branches below read the value or the error.
    ASSERT_EQ(origin.has_value(), c.ok);
    ASSERT_EQ(base_url.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*origin, "https://connector.velmaris.com");
      EXPECT_EQ(*base_url, "https://www.velmaris.com");
    } else {
      EXPECT_TRUE(base::Is(origin.error(), kInvalidActivationEndpoint));
    }
  }
}

// Passes the setting in directly, so the rule is tested whatever kApprovedTestOrigin holds.
TEST(VelmarisOrigins, ApprovedTestOriginRule) {
  struct Case {
    std::string setting;
    bool approved;
  };
  // Apart from the empty setting, each refused case changes the first in a single respect, such as
  // port, scheme, final slash, capital letter, user or query, or names one of the maker's own
  // hosts.
  const Case kCases[] = {
      {"https://staging.example.net", true},
      {"https://staging.example.net:443", true},
      {"https://staging.example.net:8443", false},
      {"http://staging.example.net", false},
      {"https://staging.example.net/", false},
      {"https://Staging.example.net", false},
      {"https://u@staging.example.net", false},
      {"https://www.velmaris.com", false},
      {"https://connector.velmaris.com", false},
      {"https://staging.example.net?a", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    // An approved setting comes back unchanged, so ":443" is still there in the second case.
    EXPECT_EQ(approvedTestOrigin(c.setting), c.approved ? c.setting : "");
  }
}

TEST_F(PairingClientTest, StartPairingChecksTheAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string data;
    std::string want_code;  // empty: unavailable
  };
  // The first four cases show which spellings and links are accepted; each of the others breaks
  // one condition and must end in the same error. "AB-CD-EFGH" fails because only its first hyphen
  // is removed, and "abcd-efgh" because the code is not upper-cased for the service.
  const Case kCases[] = {
      {"code with one hyphen", 201, StartData("ABCD-EFGH"), "ABCD-EFGH"},
      {"code without hyphen", 201, StartData("ABCDEFGH"), "ABCD-EFGH"},
      {"hyphen anywhere", 201, StartData("A-BCDEFGH"), "ABCD-EFGH"},
      {"connector origin link", 201, StartData("ABCDEFGH", "https://connector.velmaris.com/x"),
       "ABCD-EFGH"},
      {"200 instead of 201", 200, StartData("ABCD-EFGH"), ""},
      {"two hyphens", 201, StartData("AB-CD-EFGH"), ""},
      {"lower-case code", 201, StartData("abcd-efgh"), ""},
      {"link spells the code", 201, StartData("ABCD-EFGH", "https://www.velmaris.com/c/abcd-efgh"),
       ""},
      {"link with query", 201, StartData("ABCD-EFGH", "https://www.velmaris.com/connect?c=1"), ""},
      {"link elsewhere", 201, StartData("ABCD-EFGH", "https://evil.example.com/connect"), ""},
      {"link over http", 201, StartData("ABCD-EFGH", "http://www.velmaris.com/connect"), ""},
      {"no data", 201, "null", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Takes the content of the "data" member alone, unlike Program in the tests below, which takes
    // the whole body.
    service_->AnswerData(kStart, c.status, c.data);
    base::Result<PairingStart> got = client_->StartPairing(ctx_);
    if (c.want_code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrActivationUnavailable));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->UserCode, c.want_code);
    EXPECT_EQ(got->ID, "p-1");
    EXPECT_EQ(got->DeviceSecret, kSecret);
  }
  // The request does not depend on the case, so looking at the last one is enough. It names the
  // product and carries no authorization, as no secret has been issued yet.
  const auto calls = service_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().body, R"({"product":"SAMPLE"})");
  EXPECT_EQ(calls.back().content_type, "application/json");
  EXPECT_EQ(calls.back().authorization, "");
}

TEST_F(PairingClientTest, PollPairingMapsTheAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    base::Error want;  // empty: an activation
  };
  // A default-constructed error tests false and marks the case that must succeed. The 410 cases
  // differ only in the code: none at all and the unknown "GONE" both count as expired.
  const Case kCases[] = {
      {"connected", 200, "{\"data\":" + Connected() + "}", {}},
      {"410 without code", 410, "{}", ErrPairingExpired},
      {"410 consumed", 410, R"({"error":{"code":"PAIRING_CONSUMED"}})", ErrPairingConsumed},
      {"410 rejected", 410, R"({"error":{"code":"PAIRING_REJECTED"}})", ErrPairingRejected},
      {"410 other code", 410, R"({"error":{"code":"GONE"}})", ErrPairingExpired},
      {"401", 401, "{}", ErrPairingInvalid},
      {"403", 403, "{}", ErrPairingInvalid},
      {"404", 404, "{}", ErrPairingInvalid},
      {"pending", 200, R"({"data":{"state":"PENDING"}})", errPairingPending},
      {"provisioning", 200, R"({"data":{"state":"PROVISIONING"}})", errPairingProvisioning},
      {"32-digit installation id", 200,
       "{\"data\":" + Connected("11111111222243338444555555555555") + "}",
       ErrActivationUnavailable},
      {"token with trailing space", 200,
       "{\"data\":" + Connected("11111111-2222-4333-8444-555555555555", "t ") + "}",
       ErrActivationUnavailable},
      {"500", 500, "{}", ErrActivationUnavailable},
      {"8193 bytes", 200, "{\"data\":" + Connected() + "," + std::string(8000, ' ') + "}",
       ErrActivationUnavailable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service_->Program(kPoll, {.status = c.status, .body = c.body});
    base::Result<Activation> got =
        client_->PollPairing(ctx_, {.ID = "p-1", .DeviceSecret = kSecret});
    // Refused cases stop here, so the checks after the branch run for the "connected" case alone.
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->InstallationID, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(got->OrganizationID, "66666666-7777-4888-9999-aaaaaaaaaaaa");
    EXPECT_EQ(got->Admin.Account, "a@example.com");
    EXPECT_EQ(got->Admin.DisplayName, "Alice");
    EXPECT_EQ(got->InstallationCredential, kCredential);
  }
  // The device secret goes out as a bearer token, in contrast to the start of a pairing.
  EXPECT_EQ(service_->calls().back().authorization, "Bearer " + kSecret);
}

TEST_F(PairingClientTest, CheckActivationMapsTheAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string body, content_type;
    std::string state;
    base::Error want;
  };
  // The two 403 cases show that the code decides before the status: with INSTALLATION_DISABLED the
  // installation is disabled, without it the credential is rejected. The text/plain case has a
  // valid body, so its content type alone makes it unavailable, while a charset parameter does no
  // harm.
  const Case kCases[] = {
      {"active", 200, R"({"data":{"state":"ACTIVE"}})", "application/json", "ACTIVE", {}},
      {"awaiting",
       200,
       R"({"data":{"state":"AWAITING_CONNECTION"}})",
       "application/json; charset=utf-8",
       "AWAITING_CONNECTION",
       {}},
      {"403 disabled", 403, R"({"error":{"code":"INSTALLATION_DISABLED"}})", "application/json", "",
       ErrInstallationDisabled},
      {"403", 403, "{}", "application/json", "", ErrInstallationCredentialRejected},
      {"401", 401, "", "", "", ErrInstallationCredentialRejected},
      {"other state", 200, R"({"data":{"state":"SUSPENDED"}})", "application/json", "",
       ErrActivationUnavailable},
      {"not JSON content type", 200, R"({"data":{"state":"ACTIVE"}})", "text/plain", "",
       ErrActivationUnavailable},
      {"redirect not followed", 302, "", "", "", ErrActivationUnavailable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service_->Program(kCheck, {.status = c.status, .body = c.body, .content_type = c.content_type});
    base::Result<std::string> got =
        client_->CheckActivation(ctx_, "11111111-2222-4333-8444-555555555555", kCredential);
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.state);
    }
  }
  // Here the installation credential is the bearer token, not the device secret of the pairing.
  EXPECT_EQ(service_->calls().back().authorization, "Bearer " + kCredential);
}

// The client is already built when the service closes, so the failure arises in sending the
// request. It must surface as the same error as a malformed answer.
TEST_F(PairingClientTest, ServiceDownIsUnavailable) {
  service_->Close();
  base::Result<PairingStart> got = client_->StartPairing(ctx_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrActivationUnavailable));
}

}  // namespace
}  // namespace platform::companyconnection
