/*
 * Checks how the client handles direct sessions and endpoints, with a fake authority supplying the
 * answers. The fixture holds a matching pair, request_ for what is asked and session_ for what is
 * answered, and tests break one side or the other to see the client refuse. Create() serves a
 * session as JSON and requests it in one step. Several tests clear the recorded requests and then
 * expect none, which shows that a refusal was made before sending.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto/random.h"
#include "base/timeutil/rfc3339.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/authority/authority_testing.h"

namespace platform::localtransfer::authority {
namespace {

// 32 random bytes as 43 characters, the form the session's ids and routes must have.
std::string RandomID() { return base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32)); }

class DirectSessionTest : public AuthorityTest {
 protected:
  void SetUp() override {
    AuthorityTest::SetUp();
    // Must agree with session_ in recipient, actor, scope and type; otherwise Create() fails even
    // for an unchanged session.
    request_ = {std::string(kTuvoInstallation), "user:7", "case-1", "WORK_PACKAGE"};
    session_.Profile = "tarnvik-direct/v1";
    session_.AdmissionID = RandomID();
    session_.SessionID = RandomID();
    session_.InitiatorRoute = RandomID();
    session_.ResponderRoute = RandomID();
    // The initiator's subject has to equal the session's ActorSubject below. The responder's may
    // differ, and does.
    session_.Initiator = MakeKey("varnestra", kVarnestraInstallation, "user:7");
    session_.Responder = MakeKey("tuvo", kTuvoInstallation, "device:tuvo");
    session_.ActorSubject = "user:7";
    session_.TargetScope = "case-1";
    session_.PayloadType = "WORK_PACKAGE";
    // Two seconds inside the 32 s limit, as the 120 s below is inside the 122 s one, so the
    // unchanged session passes.
    session_.AdmissionExpiresAt = kTestNow + std::chrono::seconds(30);
    session_.ExpiresAt = kTestNow + std::chrono::seconds(120);
  }

  // The argument is only what the authority answers. The caller's identity and the request still
  // come from session_ and request_, so a changed copy tests the answer and a changed member tests
  // the question.
  base::Result<DirectSession> Create(const DirectSession& s) {
    ReplyData("POST /api/product-exchange/direct-sessions",
              base::json::Write(DirectSessionToJson(s)));
    return client_->CreateDirectSession(base::Context::Background(), session_.Initiator.identity,
                                        request_);
  }

  DirectRequest request_;
  DirectSession session_;
};

TEST_F(DirectSessionTest, CreateSendsTheRequestAndChecksTheSession) {
  base::Result<DirectSession> s = Create(session_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->SessionID, session_.SessionID);
  EXPECT_EQ(s->Responder, session_.Responder);
  const auto seen = fake_->seen();
  // Exactly one request, which also makes the index below valid.
  ASSERT_EQ(seen.size(), 1u);
  // The initiator is not part of the body; the client compares it with the answer instead.
  EXPECT_EQ(seen[0].body, "{\"recipientInstallationId\":\"" + std::string(kTuvoInstallation) +
                              "\",\"actorSubject\":\"user:7\",\"targetScope\":\"case-1\","
                              "\"payloadType\":\"WORK_PACKAGE\"}");
}

TEST_F(DirectSessionTest, SessionRules) {
  using std::chrono::seconds;
  // Has the right length and spelling, so only the rule against all-zero bytes can refuse it.
  const std::string zero = base::encoding::Base64RawUrlEncode(std::string(32, '\0'));
  struct Case {
    const char* name;
    std::function<void(DirectSession&)> change;
    bool ok;
  };
  // The time rows come in pairs around each limit, 122 and 123 s for the session, 32 and 33 s for
  // the admission, so a shift of one second in either direction is noticed.
  const Case kCases[] = {
      {"expires 122 s ahead", [](DirectSession& s) { s.ExpiresAt = kTestNow + seconds(122); },
       true},
      {"expires 123 s ahead", [](DirectSession& s) { s.ExpiresAt = kTestNow + seconds(123); },
       false},
      {"expired", [](DirectSession& s) { s.ExpiresAt = kTestNow; }, false},
      {"admission 32 s ahead",
       [](DirectSession& s) { s.AdmissionExpiresAt = kTestNow + seconds(32); }, true},
      {"admission 33 s ahead",
       [](DirectSession& s) { s.AdmissionExpiresAt = kTestNow + seconds(33); }, false},
      {"admission already over", [](DirectSession& s) { s.AdmissionExpiresAt = kTestNow; }, false},
      {"admission after the session",
       [](DirectSession& s) {
         // Both times are within their own limits, 20 of 122 s and 21 of 32 s; what is wrong is
         // that admission would end after the session.
         s.ExpiresAt = kTestNow + seconds(20);
         s.AdmissionExpiresAt = kTestNow + seconds(21);
       },
       false},
      {"session outlives the responder key",
       [](DirectSession& s) { s.Responder.ExpiresAt = kTestNow + seconds(60); }, false},
      {"pair only the other way",
       [](DirectSession& s) {
         // The payload type stays WORK_PACKAGE, which is allowed from varnestra to tuvo but not
         // back.
         std::swap(s.Initiator.identity.Product, s.Responder.identity.Product);
       },
       false},
      {"profile", [](DirectSession& s) { s.Profile = "tarnvik-direct/v2"; }, false},
      {"same installation",
       [](DirectSession& s) {
         s.Responder.identity.InstallationID = s.Initiator.identity.InstallationID;
       },
       false},
      {"two companies",
       [](DirectSession& s) {
         // Another well-formed company id, so the two ends differ without either being malformed.
         s.Responder.identity.CompanyID = "1c1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a";
       },
       false},
      {"key id of another key",
       [](DirectSession& s) { s.Responder.identity.KeyID = s.Initiator.identity.KeyID; }, false},
      {"actor with a trailing space",
       [](DirectSession& s) { s.Responder.ActorSubject = "device:tuvo "; }, false},
      {"key without actor", [](DirectSession& s) { s.Responder.ActorSubject = ""; }, false},
      {"company not canonical",
       [](DirectSession& s) {
         // Both ends get the same id, so they still agree with each other; the capital letters are
         // what departs from the accepted form.
         s.Initiator.identity.CompanyID = s.Responder.identity.CompanyID =
             "6F1C2A4E-8B0D-4C1E-9A7F-3D2B1C0E9F8A";
       },
       false},
      {"low-order encryption key",
       [](DirectSession& s) {
         // Keys are in standard base64, unlike the session's random values. This one decodes to
         // the right length, so the point itself is at fault.
         s.Responder.EncryptionPublicKey = base::encoding::Base64Encode(std::string(32, '\0'));
       },
       false},
      {"revoked key", [](DirectSession& s) { s.Initiator.Revoked = true; }, false},
      {"session id equal to a route", [](DirectSession& s) { s.SessionID = s.InitiatorRoute; },
       false},
      {"zero random", [zero](DirectSession& s) { s.ResponderRoute = zero; }, false},
      {"padded random", [](DirectSession& s) { s.SessionID += "="; }, false},
      {"standard base64 random",
       [](DirectSession& s) {
         // Bytes of 0xfb encode to +/v7 repeated, so the text contains both characters that the
         // URL-safe alphabet replaces with - and _.
         s.SessionID = base::encoding::Base64RawStdEncode(std::string(32, '\xfb'));
       },
       false},
      {"actor other than the initiator's", [](DirectSession& s) { s.ActorSubject = "user:8"; },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy, so no change carries over to the next row.
    DirectSession s = session_;
    c.change(s);
    base::Result<DirectSession> got = Create(s);
    EXPECT_EQ(got.has_value(), c.ok);
  }
}

TEST_F(DirectSessionTest, CreateMatchesTheAnswerToTheCaller) {
  DirectSession s = session_;
  // Shows first that the unchanged pair is accepted, so the refusals below come from what is
  // altered.
  base::Result<DirectSession> got = Create(s);
  ASSERT_TRUE(got);
  Identity other_self = session_.Initiator.identity;
  // Same installation and key id with another generation: the whole identity has to match, not
  // just the installation.
  other_self.KeyGeneration = 2;
  // Calls the client directly because Create() passes the identity in session_. The reply set by
  // the earlier Create() is still served.
  EXPECT_FALSE(client_->CreateDirectSession(base::Context::Background(), other_self, request_));
  request_.RecipientInstallationID = "1a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
  EXPECT_FALSE(Create(s));
  // Put back so that the next refusal is due to the scope alone.
  request_.RecipientInstallationID = std::string(kTuvoInstallation);
  request_.TargetScope = "case-2";
  EXPECT_FALSE(Create(s));
}

TEST_F(DirectSessionTest, TheScopeOfCaseTypesIsACaseID) {
  // Keeps the installation of the old responder, so request_ still names the right recipient, and
  // makes the pair one that allows CASE_REFERENCE.
  session_.Responder = MakeKey("ovk", kTuvoInstallation, "device:ovk");
  session_.PayloadType = request_.PayloadType = "CASE_REFERENCE";
  fake_->ClearSeen();
  // The scope is still case-1, which WORK_PACKAGE accepts and this type does not. The request
  // itself is refused, so nothing is sent.
  EXPECT_FALSE(Create(session_));
  EXPECT_TRUE(fake_->seen().empty());
  // Both sides change together, since the answer's scope must equal the one requested.
  session_.TargetScope = request_.TargetScope = "3b2a1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  EXPECT_TRUE(Create(session_));
}

TEST_F(DirectSessionTest, ResolveIsForTheResponder) {
  // This one reply serves each call in the test that reaches the authority; the outcomes differ by
  // the arguments alone.
  ReplyData("POST /api/product-exchange/direct-sessions/resolve",
            base::json::Write(DirectSessionToJson(session_)));
  const base::Context ctx = base::Context::Background();
  base::Result<DirectSession> got =
      client_->ResolveDirectSession(ctx, session_.AdmissionID, session_.Responder.identity);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(fake_->seen().back().body, "{\"admissionId\":\"" + session_.AdmissionID + "\"}");
  // The same good answer is refused for the initiator, who is not the party to resolve it.
  EXPECT_FALSE(
      client_->ResolveDirectSession(ctx, session_.AdmissionID, session_.Initiator.identity));
  // A well-formed id passes the first check and is sent, but the answer is for another admission.
  const std::string other = RandomID();
  EXPECT_FALSE(client_->ResolveDirectSession(ctx, other, session_.Responder.identity));
  fake_->ClearSeen();
  // Not 32 bytes in base64, so it is refused before any request.
  EXPECT_FALSE(client_->ResolveDirectSession(ctx, "short", session_.Responder.identity));
  EXPECT_TRUE(fake_->seen().empty());
}

TEST_F(DirectSessionTest, CheckAsksOnlyForAValidSession) {
  const base::Context ctx = base::Context::Background();
  ReplyData("POST /api/product-exchange/direct-sessions/check", R"({"authorized":true})");
  // The call returns an error, so false means that the session is authorized.
  EXPECT_FALSE(client_->CheckDirectSession(ctx, session_));
  EXPECT_EQ(fake_->seen().back().body, "{\"admissionId\":\"" + session_.AdmissionID +
                                           "\",\"sessionId\":\"" + session_.SessionID + "\"}");
  ReplyData("POST /api/product-exchange/direct-sessions/check", R"({"authorized":false})");
  EXPECT_TRUE(base::Is(client_->CheckDirectSession(ctx, session_), ErrUnavailable));
  // Restored to a favourable answer, so that the refusal below can come only from the clock.
  ReplyData("POST /api/product-exchange/direct-sessions/check", R"({"authorized":true})");
  fake_->ClearSeen();
  // The session is over at the very instant of its expiry.
  now_ = session_.ExpiresAt;
  EXPECT_TRUE(base::Is(client_->CheckDirectSession(ctx, session_), ErrUnavailable));
  EXPECT_TRUE(fake_->seen().empty());
}

// A free function that needs neither client nor clock, hence no fixture.
TEST(ValidDirectEndpoint, OnlyCanonicalPrivateIPv4) {
  struct Case {
    const char* endpoint;
    bool ok;
  };
  // The 172 rows mark the edges of the private range, with 172.31 inside and 172.32 outside. The
  // IPv4-mapped row holds a private address, yet it is refused because its first piece,
  // [::ffff:192, is not a number.
  const Case kCases[] = {
      {"192.168.1.5:8080", true},
      {"10.0.0.1:1", true},
      {"172.16.0.9:65535", true},
      {"172.31.255.255:443", true},
      {"192.168.1.5:08080", false},
      {"192.168.1.5:0", false},
      {"192.168.1.5:65536", false},
      {"192.168.1.5:+80", false},
      {"192.168.1.5", false},
      {"192.168.01.5:80", false},
      {"127.0.0.1:8080", false},
      {"8.8.8.8:53", false},
      {"172.32.0.1:80", false},
      {"[fe80::1]:8080", false},
      {"[::ffff:192.168.1.5]:80", false},
      {"nas.local:8080", false},
      {"192.168.1:80", false},
      {"192.168.1.5.6:80", false},
      {" 192.168.1.5:80", false},
      {"192.168.1.256:80", false},
  };
  for (const Case& c : kCases) {
    // Prints the endpoint on failure, which identifies the row in place of a trace.
    EXPECT_EQ(ValidDirectEndpoint(c.endpoint), c.ok) << c.endpoint;
  }
}

TEST_F(DirectSessionTest, Endpoints) {
  const base::Context ctx = base::Context::Background();
  ReplyData("PUT /api/product-exchange/endpoint", R"({"registered":true})");
  EXPECT_FALSE(client_->RegisterDirectEndpoint(ctx, "192.168.1.5:8080"));
  EXPECT_EQ(fake_->seen().back().body, R"({"endpoint":"192.168.1.5:8080"})");
  fake_->ClearSeen();
  // Loopback is refused locally; the check below shows that it was not sent.
  EXPECT_TRUE(client_->RegisterDirectEndpoint(ctx, "127.0.0.1:8080"));
  EXPECT_TRUE(fake_->seen().empty());
  // A readable answer that declines the registration still has to come back as an error.
  ReplyData("PUT /api/product-exchange/endpoint", R"({"registered":false})");
  EXPECT_TRUE(client_->RegisterDirectEndpoint(ctx, "192.168.1.5:8080"));

  struct Case {
    const char* name;
    std::string installation, endpoint;
    base::Time updated;
    bool ok;
  };
  const std::string tuvo(kTuvoInstallation);
  // An entry five minutes old is accepted, so age is no reason to refuse. The future is limited: 2
  // s ahead passes as clock difference and 3 s does not.
  const Case kCases[] = {
      {"fresh", tuvo, "10.1.2.3:9000", kTestNow - std::chrono::minutes(5), true},
      {"2 s ahead", tuvo, "10.1.2.3:9000", kTestNow + std::chrono::seconds(2), true},
      {"3 s ahead", tuvo, "10.1.2.3:9000", kTestNow + std::chrono::seconds(3), false},
      {"zero time", tuvo, "10.1.2.3:9000", base::Time(), false},
      {"other installation", std::string(kVarnestraInstallation), "10.1.2.3:9000", kTestNow, false},
      {"public endpoint", tuvo, "1.2.3.4:9000", kTestNow, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyData("POST /api/product-exchange/endpoint/lookup",
              "{\"installationId\":\"" + c.installation + "\",\"endpoint\":\"" + c.endpoint +
                  "\",\"updatedAt\":\"" + base::timeutil::FormatRfc3339Nano(c.updated) + "\"}");
    // The question stays the same for each row: request_ names the tuvo installation as recipient,
    // which the answer has to repeat.
    base::Result<DirectEndpoint> e = client_->LookupDirectEndpoint(ctx, request_);
    EXPECT_EQ(e.has_value(), c.ok);
  }
}

}  // namespace
}  // namespace platform::localtransfer::authority
