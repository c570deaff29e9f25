/*
 * Drives a RestoreClient against local HTTPS servers and pins down which answers to its start and
 * poll calls succeed and which error the others become. The shared fixture brings up a test
 * authority, a fake connector service and a client wired to that service. The table tests take an
 * answer, program it for one route, make the call and compare the result with the row. Answers
 * that break off midway come from a raw server started per row, because there the exact bytes on
 * the wire matter.
 */
#include "platform/companyconnection/repair/restore_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/product/identity_testing.h"
#include "tests/fakes/connector_service.h"
#include "tests/tls/raw_https_server.h"

namespace platform::companyconnection::repair {
namespace {

namespace cc = platform::companyconnection;

// The secret has a four-character prefix and 43 more characters, 47 in all. The start answer
// delivers it and the poll must send it back as its bearer token, so the answers and the header
// check share this constant.
const std::string kSecret = "vmds" + std::string(43, 'S');
const std::string kCredential = "vmic" + std::string(43, 'C');
// Namespace-scope strings in one file are initialised in the order they are written. kPoll,
// kIdentity and kLink are built from kInstallation or kPairing, so they must stay below them or
// they would copy strings not yet constructed.
const std::string kInstallation = "11111111-2222-4333-8444-555555555555";
const std::string kPairing = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kProofKey(43, 'A');  // 32 zero bytes
constexpr char kStart[] = "POST /api/connector/credential-restores";
const std::string kPoll = "GET /api/connector/credential-restores/" + kPairing;

const Identity kIdentity{kInstallation, "66666666-7777-4888-9999-aaaaaaaaaaaa",
                         "acme.velmaris.com"};

// The query holds two keys, intent and installationId. The start cases below append a third key or
// repeat one to show that the client refuses both.
const std::string kLink =
    "https://www.velmaris.com/connect?intent=restore&installationId=" + kInstallation;

// The defaults together make an answer the client accepts, so a case needs to change just the one
// field it is about.
struct StartFields {
  std::string intent = "RESTORE_CREDENTIAL";
  std::string product = "SAMPLE";
  std::string hostname = "acme.velmaris.com";
  std::string pairing = kPairing;
  std::string code = "ABCD-EFGH";
  std::string link = kLink;
};

// Fields are pasted in without JSON escaping, so a value with a quote or backslash would change
// the document itself. The additional member at the end is part of the valid case too, which shows
// that the client tolerates members it does not know.
std::string StartData(const StartFields& f) {
  return R"({"intent":")" + f.intent + R"(","product":")" + f.product + R"(","installationId":")" +
         kInstallation +
         R"(","organizationId":"66666666-7777-4888-9999-aaaaaaaaaaaa","hostname":")" + f.hostname +
         R"(","pairingId":")" + f.pairing + R"(","deviceSecret":")" + kSecret +
         R"(","userCode":")" + f.code + R"(","verificationUrl":")" + f.link +
         R"(","expiresAt":"2026-01-02T03:04:05Z","extra":1})";
}

// The data object of a poll answer, without its outer envelope; PollAnswers adds that itself so
// that it can also pad or replace it. The product key is written in capitals here and the
// connected rows still expect success.
std::string StateData(const std::string& state, const std::string& token = "tunnel",
                      const std::string& org_name = "Acme") {
  return R"({"intent":"RESTORE_CREDENTIAL","state":")" + state + R"(","installationId":")" +
         kInstallation +
         R"(","PRODUCT":"SAMPLE","organizationId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
         R"("organizationName":")" +
         org_name + R"(","hostname":"acme.velmaris.com","tunnelToken":")" + token +
         R"(","taxId":"","installationCredential":")" + kCredential + R"("})";
}

class RestoreClientTest : public ::testing::Test {
 protected:
  // The order matters: the service needs the authority, and the client needs the running service's
  // transport. A failed ASSERT leaves SetUp early and gtest then skips the test body, so tests can
  // use the members without checking them.
  void SetUp() override {
    product::ConfigureTestIdentity();
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca);
    ca_.emplace(std::move(*ca));
    auto service = vtest::FakeConnectorService::Start(*ca_);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    auto client = NewRestoreClientWithTransport("", kIdentity, service_->Transport());
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }
  // Holds just the pairing id and the device secret. Polls made with it succeed in PollAnswers, so
  // a poll does not depend on the user code, the link or the expiry.
  PairingStart Started() {
    return PairingStart{.ID = kPairing,
                        .DeviceSecret = kSecret,
                        .UserCode = "",
                        .VerificationURL = "",
                        .ExpiresAt = {}};
  }
  // Members are destroyed in reverse order: the client goes first, then the service it talks to,
  // then the authority. Keep that order when adding members.
  base::Context ctx_ = base::Context::Background();
  std::optional<vtest::TestCA> ca_;
  std::unique_ptr<vtest::FakeConnectorService> service_;
  std::unique_ptr<RestoreClient> client_;
};

// The empty call list shows that the refusal is made locally, before a request goes out. The last
// check covers the constructor, which takes no service URL that carries a path like this one.
TEST_F(RestoreClientTest, NeverStartsAnOrdinaryPairing) {
  auto r = client_->StartPairing(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProofRequired));
  EXPECT_TRUE(service_->calls().empty());
  EXPECT_FALSE(NewRestoreClient("https://x.example/api/connector/activate", kIdentity));
}

// 43 characters of six bits carry 258 bits, which is 256 for a 32-byte key and two spare bits that
// must be zero. The rows break this by length (42 and 44), by a set spare bit, by a padding sign
// and by a character outside the URL-safe alphabet.
TEST_F(RestoreClientTest, ProofKeyMustBeCanonical) {
  const std::string kCases[] = {
      std::string(42, 'A'),       std::string(44, 'A'),
      std::string(42, 'A') + "B",  // non-zero padding bits: 32 bytes, not canonical
      std::string(42, 'A') + "=", std::string(42, 'A') + "+",
  };
  for (const std::string& key : kCases) {
    SCOPED_TRACE(key);
    auto r = client_->StartPairingWithProof(ctx_, key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrProofRequired));
  }
  EXPECT_TRUE(service_->calls().empty());
}

// The status rows keep a valid body, so the status alone decides their error: 200 is refused
// although the body is good, because a start must answer 201. The later rows keep 201 and spoil
// one field.
TEST_F(RestoreClientTest, StartAnswers) {
  struct Case {
    std::string name;
    int status;
    std::function<void(StartFields&)> change;
    base::Error want;  // empty: success
    // What the client must report, not what the service sent. For "code without hyphen" the answer
    // holds ABCDEFGH and the result must still be ABCD-EFGH; likewise the braced pairing id must
    // come back as plain kPairing.
    std::string user_code = "ABCD-EFGH";
  };
  const Case kCases[] = {
      {"valid", 201, [](StartFields&) {}, {}},
      {"code without hyphen", 201, [](StartFields& f) { f.code = "ABCDEFGH"; }, {}},
      {"braced pairing id", 201, [](StartFields& f) { f.pairing = "{" + kPairing + "}"; }, {}},
      {"status 200", 200, [](StartFields&) {}, errRemote},
      {"status 404", 404, [](StartFields&) {}, ErrUnsupported},
      {"status 302", 302, [](StartFields&) {}, ErrProtocol},
      {"host name in another case", 201, [](StartFields& f) { f.hostname = "Acme.velmaris.com"; },
       ErrProtocol},
      {"another intent", 201, [](StartFields& f) { f.intent = "PAIR"; }, ErrProtocol},
      {"another product", 201, [](StartFields& f) { f.product = "OTHER"; }, ErrProtocol},
      {"nil pairing id", 201,
       [](StartFields& f) { f.pairing = "00000000-0000-0000-0000-000000000000"; }, ErrProtocol},
      {"two hyphens", 201, [](StartFields& f) { f.code = "AB-CD-EFGH"; }, ErrProtocol},
      {"third query key", 201, [](StartFields& f) { f.link += "&x=1"; }, ErrProtocol},
      {"intent twice", 201, [](StartFields& f) { f.link += "&intent=restore"; }, ErrProtocol},
      {"path with a slash", 201,
       [](StartFields& f) {
         f.link =
             "https://www.velmaris.com/connect/?intent=restore&installationId=" + kInstallation;
       },
       ErrProtocol},
      {"another host", 201,
       [](StartFields& f) {
         f.link = "https://evil.example.com/connect?intent=restore&installationId=" + kInstallation;
       },
       ErrProtocol},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StartFields f;
    c.change(f);
    service_->AnswerData(kStart, c.status, StartData(f));
    auto r = client_->StartPairingWithProof(ctx_, kProofKey);
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->ID, kPairing);
      EXPECT_EQ(r->UserCode, c.user_code);
      EXPECT_EQ(r->DeviceSecret, kSecret);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Message();
    }
  }
  // The first call belongs to the "valid" row. Its body is compared as text, so the member order
  // is pinned as well. No authorization is expected, since the device secret arrives only with the
  // answer to this call.
  const auto calls = service_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].body, R"({"product":"SAMPLE","installationId":")" + kInstallation +
                               R"(","organizationId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
                               R"("hostname":"acme.velmaris.com","proofKey":")" +
                               kProofKey + R"("})");
  EXPECT_EQ(calls[0].authorization, "");
}

// A connected answer yields the tunnel token and the credential; pending is reported as an error
// too, so a caller has to tell ErrPending apart from the failures.
TEST_F(RestoreClientTest, PollAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    base::Error want;
  };
  const std::string data = R"({"data":)";
  // A connected answer padded to exactly the largest size allowed.
  const std::string connected = data + StateData("CONNECTED") + R"(,"x":")";
  // The 2 counts the closing quote and brace: size + (8192 - size - 2) + 2 = 8192. The subtraction
  // is unsigned, so connected must stay at 8190 bytes or fewer, or it would wrap to a huge count.
  const std::string at_cap = connected + std::string(8192 - connected.size() - 2, 'x') + R"("})";
  // Under status 410 the code in the body picks the error, and without a code the pairing counts
  // as expired. In the line feed row, C++ writes a backslash and an n into the JSON, so the body
  // still parses and the line feed appears only in the decoded token. The last row is 18 bytes of
  // opening, 8173 of filling and 2 of closing, 8193 in all.
  const Case kCases[] = {
      {"connected", 200, data + StateData("CONNECTED") + "}", {}},
      {"connected, 8192 bytes", 200, at_cap, {}},
      {"pending", 200, data + StateData("PENDING") + "}", ErrPending},
      {"410 without a code", 410, R"({"error":{}})", cc::ErrPairingExpired},
      {"410 consumed", 410, R"({"error":{"code":"PAIRING_CONSUMED"}})", cc::ErrPairingConsumed},
      {"410 rejected", 410, R"({"error":{"code":"PAIRING_REJECTED"}})", cc::ErrPairingRejected},
      {"403", 403, R"({"error":{"code":"X"}})", cc::ErrPairingInvalid},
      {"404", 404, R"({})", ErrUnsupported},
      // A front end's own "not found" page, larger than any answer may be, is still the service
      // saying it has no such route.
      {"404 page over the cap", 404, std::string(20000, 'p'), ErrUnsupported},
      {"405 page over the cap", 405, std::string(20000, 'p'), ErrUnsupported},
      {"redirect page over the cap", 302, std::string(20000, 'p'), ErrProtocol},
      {"500", 500, R"({})", errRemote},
      {"token with a line feed", 200, data + StateData("CONNECTED", "tunnel\\n") + "}",
       ErrProtocol},
      {"empty organisation name", 200, data + StateData("CONNECTED", "tunnel", "") + "}",
       ErrProtocol},
      {"another state", 200, data + StateData("PROVISIONING") + "}", ErrProtocol},
      {"not json", 200, "nope", ErrProtocol},
      {"8193 bytes", 200, R"({"data":null,"x":")" + std::string(8193 - 20, 'x') + R"("})",
       ErrProtocol},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The answers are sent as text/plain and the connected rows still succeed, so the content type
    // does not decide the outcome.
    service_->Program(kPoll, {.status = c.status, .body = c.body, .content_type = "text/plain"});
    auto r = client_->PollPairing(ctx_, Started());
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->TunnelToken, "tunnel");
      EXPECT_EQ(r->InstallationCredential, kCredential);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Message();
    }
  }
  // Checked before the malformed secret is tried, so that the last recorded call is certain to be
  // one made with kSecret.
  EXPECT_EQ(service_->calls().back().authorization, "Bearer " + kSecret);
  PairingStart bad = Started();
  bad.DeviceSecret = "x";
  auto r = client_->PollPairing(ctx_, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProtocol));
}

// An answer whose status came in and whose body then broke off is no answer to trust: a protocol
// fault, not a service that cannot be reached. One that broke off before its status is.
TEST_F(RestoreClientTest, ABodyThatFailsToReadIsAProtocolFault) {
  struct Case {
    std::string name;
    std::string answer;
    base::Error want;
  } const kCases[] = {
      {"shorter than its length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
       "{\"data\":",
       ErrProtocol},
      {"shorter than its length, status 500",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{", ErrProtocol},
      {"no status", "", errRemote},
      {"status line cut off", "HTTP/1.1 20", errRemote},
  };
  // Both calls are made against each broken answer, so start and poll must sort it the same way. A
  // complete 500 gives errRemote in PollAnswers, while one that promises 100 bytes and sends a
  // single one gives ErrProtocol.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto raw = vtest::RawHttpsServer::Start(c.answer, *ca_, {"connector.velmaris.com"});
    ASSERT_TRUE(raw) << raw.error().Message();
    base::http::ClientOptions transport;
    transport.ca_file = ca_->ca_file();
    // Connections meant for the service's name and port go to the raw server's local port, which
    // changes with each row; hence a new client per row.
    transport.connect_to = {
        {"connector.velmaris.com:443", "127.0.0.1:" + std::to_string((*raw)->port())}};
    auto client = NewRestoreClientWithTransport("", kIdentity, transport);
    ASSERT_TRUE(client);
    auto polled = (*client)->PollPairing(ctx_, Started());
    ASSERT_FALSE(polled);
    EXPECT_TRUE(base::Is(polled.error(), c.want)) << polled.error().Message();
    auto started = (*client)->StartPairingWithProof(ctx_, kProofKey);
    ASSERT_FALSE(started);
    EXPECT_TRUE(base::Is(started.error(), c.want)) << started.error().Message();
  }
}

// With the listener gone no status can arrive, which puts this in the same class as the "no
// status" row above.
TEST_F(RestoreClientTest, ServiceDownIsRemote) {
  service_->Close();
  auto r = client_->StartPairingWithProof(ctx_, kProofKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errRemote));
}

}  // namespace
}  // namespace platform::companyconnection::repair
