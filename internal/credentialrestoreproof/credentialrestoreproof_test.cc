/*
 * Runs a real Handler and its Store against fakes: a settable binding, a scripted restore client,
 * a secret store that can refuse writes, and a clock the tests advance. A Rig wires them together
 * and sends requests to both sides of the one handler. The usual path is a start, which hands the
 * proof key to the fake client, then proofs and collects against the pairing id it returned. Tests
 * change the fakes between requests, so the next request meets a new binding, poll result or store
 * state.
 */
#include "internal/credentialrestoreproof/credentialrestoreproof.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "base/crypto/hmac.h"
#include "base/encoding/base64.h"
#include "base/http/httptest.h"
#include "platform/product/identity_testing.h"

namespace credentialrestoreproof {
namespace {

namespace cc = platform::companyconnection;
namespace repair = platform::companyconnection::repair;
using namespace std::chrono_literals;

const std::string kRestore(kRestorePath);
const std::string kCollect(kCollectPath);
// Must stay lower-case and contain letters: CollectBodies upper-cases it to get an id that is
// refused as malformed.
const std::string kPairing = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kInstallation = "11111111-2222-4333-8444-555555555555";
const std::string kOrg = "66666666-7777-4888-9999-aaaaaaaaaaaa";
const std::string kCredential = "vmic" + std::string(43, 'C');
// 2026-01-01T00:00:00Z, so the ten-minute limit shows as 00:10:00Z in the answer to a start.
const base::Time kStart = base::Time::FromUnixSeconds(1'767'225'600);

// Load returns whatever binding holds at that moment. Tests assign binding without taking mu, so
// they may do so only between requests.
struct FakeBindings final : cc::BindingLoader {
  std::mutex mu;
  base::Result<cc::CompanyBinding> binding =
      cc::CompanyBinding{kInstallation, kOrg, "Acme", "acme.velmaris.com", "ACTIVE", std::nullopt};
  base::Result<cc::CompanyBinding> Load(const base::Context&) override {
    std::lock_guard lock(mu);
    return binding;
  }
};

struct FakeClient final : pairingClient {
  std::mutex mu;
  std::string proof_key;
  // Each start takes the front id but the last one stays: {a, b} gives a, b, b. A test must not
  // leave this empty, since front() is read unchecked.
  std::deque<std::string> ids = {kPairing};
  // Longer than the ten minutes an attempt is kept, so a test can tell which of the two limits was
  // applied.
  base::Time expires = kStart + 30min;
  base::Error start_error;
  std::deque<base::Result<Activation>> polls;  // empty: pending
  int poll_calls = 0;
  base::Result<PairingStart> StartPairingWithProof(const base::Context&,
                                                   std::string_view key) override {
    std::lock_guard lock(mu);
    if (start_error) return base::Fail(start_error);
    // Kept so that a test can compute the expected HMAC independently of the handler.
    proof_key = key;
    std::string id = ids.front();
    if (ids.size() > 1) ids.pop_front();
    return PairingStart{.ID = id,
                        .DeviceSecret = "vmds" + std::string(43, 'D'),
                        .UserCode = "ABCD-EFGH",
                        .VerificationURL = "https://www.velmaris.com/connect?x",
                        .ExpiresAt = expires};
  }
  base::Result<Activation> PollPairing(const base::Context&, const PairingStart&) override {
    std::lock_guard lock(mu);
    // Counted before the script is read, so polls answered as pending count too.
    ++poll_calls;
    if (polls.empty()) return base::Fail(repair::ErrPending);
    auto r = polls.front();
    polls.pop_front();
    return r;
  }
};

// While fail is set, Replace returns an error and leaves value as it was; Read works either way.
// Clearing fail lets the next collect succeed.
struct FailingSecrets final : cc::ConnectorSecretStore {
  bool fail = true;
  std::string value = std::string(cc::kIdleConnectorSecret);
  base::Result<std::string> Read(const base::Context&) override { return value; }
  base::Error Replace(const base::Context&, std::string_view v) override {
    if (fail) return cc::ErrConnectorSecretUnavailable;
    value = v;
    return {};
  }
};

// Installation, organization and hostname repeat the default binding of FakeBindings, so the
// approval belongs to the installation that asked. The tunnel token is the value looked for later
// in the written secret.
Activation Approved() {
  Activation a;
  a.InstallationID = kInstallation;
  a.Product = "SAMPLE";
  a.OrganizationID = kOrg;
  a.OrganizationName = "Acme";
  a.Hostname = "acme.velmaris.com";
  a.TunnelToken = "fresh-token";
  a.InstallationCredential = kCredential;
  return a;
}

struct Rig {
  // The body runs after the member initializers, so the test identity is configured after the
  // Handler is built but before any request is sent.
  Rig() { platform::product::ConfigureTestIdentity(); }
  // The order of these members matters: handler is initialized from the clock and the three fakes,
  // so it has to be declared after them.
  base::timeutil::SteppingClock clock{kStart};
  std::shared_ptr<FakeBindings> bindings = std::make_shared<FakeBindings>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<FailingSecrets> secrets = std::make_shared<FailingSecrets>();
  // The factory ignores the identity and hands out the same client each time, so ids, polls and
  // poll_calls carry over from one start to the next.
  std::shared_ptr<Handler> handler = std::make_shared<Handler>(
      bindings, secrets,
      [c = client](const Identity&) -> base::Result<std::shared_ptr<pairingClient>> { return c; },
      clock.AsClock());

  struct Answer {
    int status;
    std::string body;
  };
  Answer Local(std::string method, std::string target, std::string body = "",
               std::string content_type = "application/json") {
    base::http::TestRequest req = base::http::NewRequest(method, target, body);
    req.remote_addr = "127.0.0.1:50000";
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    base::http::ResponseRecorder w;
    handler->ServeHTTP(w, req);
    return {w.code(), w.body()};
  }
  Answer Collect(const std::string& id) {
    return Local("POST", kCollect, R"({"pairingId":")" + id + R"("})");
  }
  // An empty origin sends no Origin header and an empty target means the proof route. The two
  // header checks run for every answer, so refusals and rate-limited answers must carry them too.
  Answer Proof(const std::string& body, std::string origin = "", std::string target = "") {
    base::http::TestRequest req = base::http::NewRequest(
        "POST", target.empty() ? "/api/v1/connector/restore-proof" : target, body);
    req.header.Set("Content-Type", "application/json");
    if (!origin.empty()) req.header.Set("Origin", origin);
    base::http::ResponseRecorder w;
    handler->ProofHandler(w, req);
    EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
    return {w.code(), w.body()};
  }
  // The texts are pasted in without JSON escaping, so neither may hold a quote or a backslash.
  std::string ProofBody(const std::string& id, const std::string& challenge) {
    return R"({"pairingId":")" + id + R"(","challenge":")" + challenge + R"("})";
  }
};

// The exact body of a local refusal, with the newline that ends it.
std::string Error(const std::string& code) { return R"({"error":{"code":")" + code + "\"}}\n"; }

// Sixteen characters is the shortest challenge accepted; RefusalsHaveNoBody shows fifteen refused.
const std::string kChallenge(16, 'c');

TEST(Handler, RefusesForeignPeersQueriesAndOtherMethods) {
  Rig rig;
  struct Case {
    std::string method, target, peer;
    int status;
    std::string code;
  };
  const Case kCases[] = {
      {"POST", kRestore, "192.168.1.20:50000", 403, "RESTORE_NOT_AVAILABLE"},
      {"POST", kRestore, "127.0.0.2:50000", 403, "RESTORE_NOT_AVAILABLE"},
      {"POST", kRestore + "?x=1", "127.0.0.1:50000", 400, "RESTORE_NOT_AVAILABLE"},
      {"POST", kRestore + "?", "127.0.0.1:50000", 400, "RESTORE_NOT_AVAILABLE"},
      {"GET", kRestore, "127.0.0.1:50000", 405, "RESTORE_NOT_AVAILABLE"},
      {"PUT", kRestore, "127.0.0.1:50000", 405, "RESTORE_NOT_AVAILABLE"},
      {"DELETE", kCollect, "[::1]:50000", 405, "RESTORE_NOT_AVAILABLE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target + " from " + c.peer);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    req.remote_addr = c.peer;
    base::http::ResponseRecorder rec;
    rig.handler->ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), Error(c.code));
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  }
}

// A binding that is present but not ACTIVE and one that cannot be found give the same 503.
TEST(Handler, StartNeedsAnActiveBinding) {
  Rig rig;
  rig.bindings->binding = cc::CompanyBinding{
      kInstallation, kOrg, "Acme", "acme.velmaris.com", "COMPANY_PENDING", std::nullopt};
  EXPECT_EQ(rig.Local("POST", kRestore).body, Error("RESTORE_NOT_AVAILABLE"));
  EXPECT_EQ(rig.Local("POST", kRestore).status, 503);
  rig.bindings->binding = base::Fail(cc::kBindingNotFound);
  EXPECT_EQ(rig.Local("POST", kRestore).status, 503);
}

TEST(Handler, TheServiceGrantsThirtyMinutesTheAttemptKeepsTen) {
  Rig rig;
  const auto started = rig.Local("POST", kRestore);
  EXPECT_EQ(started.status, 201);
  EXPECT_EQ(started.body, R"({"data":{"pairingId":")" + kPairing +
                              R"(","userCode":"ABCD-EFGH","verificationUrl":)"
                              R"("https://www.velmaris.com/connect?x",)"
                              R"("expiresAt":"2026-01-01T00:10:00Z","state":"PENDING"}})"
                              "\n");
  // The proof is the HMAC of the pairing id and the challenge under the key sent to the service.
  auto key = base::encoding::Base64RawUrlDecode(rig.client->proof_key);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  // Three parts joined by newlines, with none at the end; changing the prefix or the order changes
  // every proof.
  const std::string message = "restore-proof/v1\n" + kPairing + "\n" + kChallenge;
  const std::string want = R"({"proof":")" +
                           base::encoding::Base64RawUrlEncode(base::crypto::HmacSha256(
                               base::encoding::ByteView(*key), base::encoding::ByteView(message))) +
                           "\"}\n";
  // Asked twice on purpose: a proof does not use up the key, and the same challenge gives the same
  // answer.
  EXPECT_EQ(rig.Proof(rig.ProofBody(kPairing, kChallenge)).body, want);
  EXPECT_EQ(rig.Proof(rig.ProofBody(kPairing, kChallenge)).body, want);
  EXPECT_NE(rig.Proof(rig.ProofBody(kPairing, std::string(16, 'd'))).body, want);

  // The clock now equals the expiry exactly, and a key is active only before it, so the proof is
  // already refused.
  rig.clock.Advance(10min);
  EXPECT_EQ(rig.Proof(rig.ProofBody(kPairing, kChallenge)).status, 404);
  const auto late = rig.Collect(kPairing);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, Error("RESTORE_RESTART_REQUIRED"));
}

// All cases share one started attempt. The pending case comes last and still gets 202, which shows
// that neither the malformed bodies nor the unknown id ended the attempt. The oversized body is
// valid JSON of 52 bytes followed by 90 spaces, 142 in all, so only its length can be the reason
// for the 400.
TEST(Handler, CollectBodies) {
  Rig rig;
  ASSERT_EQ(rig.Local("POST", kRestore).status, 201);
  std::string upper = kPairing;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string name, body, content_type;
    int status;
    std::string code;
  };
  const Case kCases[] = {
      {"upper-case id", R"({"pairingId":")" + upper + R"("})", "application/json", 400,
       "RESTORE_RESTART_REQUIRED"},
      {"extra member", R"({"pairingId":")" + kPairing + R"(","x":1})", "application/json", 400,
       "RESTORE_RESTART_REQUIRED"},
      {"two objects", R"({"pairingId":")" + kPairing + R"("}{})", "application/json", 400,
       "RESTORE_RESTART_REQUIRED"},
      {"over 128 bytes", R"({"pairingId":")" + kPairing + R"("})" + std::string(90, ' '),
       "application/json", 400, "RESTORE_RESTART_REQUIRED"},
      {"not json", R"({"pairingId":")" + kPairing + R"("})", "text/plain", 400,
       "RESTORE_RESTART_REQUIRED"},
      {"unknown id", R"({"pairingId":"bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee"})",
       "Application/JSON; charset=utf-8", 409, "RESTORE_RESTART_REQUIRED"},
      {"pending", R"({"pairingId":")" + kPairing + R"("})", "application/json", 202, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto a = rig.Local("POST", kCollect, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(a.body, Error(c.code));
    }
  }
  EXPECT_EQ(rig.Collect(kPairing).body, R"({"data":{"state":"PENDING"}})"
                                        "\n");
}

// The first pairing must lose both its proof and its collect as soon as the second start succeeds,
// because one handler keeps a single attempt and a single key.
TEST(Handler, ASecondStartReplacesTheFirst) {
  Rig rig;
  const std::string second = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  rig.client->ids = {kPairing, second};
  ASSERT_EQ(rig.Local("POST", kRestore).status, 201);
  ASSERT_EQ(rig.Proof(rig.ProofBody(kPairing, kChallenge)).status, 200);
  ASSERT_EQ(rig.Local("POST", kRestore).status, 201);
  EXPECT_EQ(rig.Proof(rig.ProofBody(kPairing, kChallenge)).status, 404);
  EXPECT_EQ(rig.Collect(kPairing).status, 409);
  EXPECT_EQ(rig.Proof(rig.ProofBody(second, kChallenge)).status, 200);
  // Cancel forgets it.
  EXPECT_EQ(rig.Local("DELETE", kRestore, R"({"pairingId":")" + second + R"("})").body,
            R"({"data":{"state":"CANCELLED"}})"
            "\n");
  EXPECT_EQ(rig.Proof(rig.ProofBody(second, kChallenge)).status, 404);
}

// An approval that could not be written is kept in the attempt, so the user need not approve
// again.
TEST(Handler, ApprovalIsWrittenOnceTheSecretStoreTakesIt) {
  Rig rig;
  ASSERT_EQ(rig.Local("POST", kRestore).status, 201);
  // One scripted result only: had the second collect polled again, it would have found the script
  // empty and answered 202 instead of 200.
  rig.client->polls = {Approved()};
  const auto failed = rig.Collect(kPairing);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, Error("RESTORE_NOT_AVAILABLE"));
  rig.secrets->fail = false;
  const auto done = rig.Collect(kPairing);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"data":{"state":"COMPLETED"}})"
                       "\n");
  EXPECT_EQ(rig.client->poll_calls, 1);  // the second collect did not ask again
  auto creds = cc::decodeConnectorSecret(rig.secrets->value);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->tunnel_token, "fresh-token");
  EXPECT_EQ(rig.Collect(kPairing).status, 409);  // the attempt is gone
}

// Only the hostname differs; the binding is still ACTIVE with the same ids. No poll is scripted,
// so without the binding comparison the collect would answer 202. The proof key has to go together
// with the attempt.
TEST(Handler, ABindingChangedMeanwhileEndsTheAttempt) {
  Rig rig;
  ASSERT_EQ(rig.Local("POST", kRestore).status, 201);
  rig.bindings->binding =
      cc::CompanyBinding{kInstallation, kOrg, "Acme", "other.velmaris.com", "ACTIVE", std::nullopt};
  const auto a = rig.Collect(kPairing);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, Error("RESTORE_BINDING_CHANGED"));
  EXPECT_EQ(rig.Proof(rig.ProofBody(kPairing, kChallenge)).status, 404);
}

// The rejection is scripted once. If the attempt survived it, the second collect would poll an
// empty script and answer 202 rather than 409.
TEST(Handler, ThePairingEndedByTheService) {
  Rig rig;
  ASSERT_EQ(rig.Local("POST", kRestore).status, 201);
  rig.client->polls = {base::Fail(cc::ErrPairingRejected)};
  EXPECT_EQ(rig.Collect(kPairing).body, Error("RESTORE_RESTART_REQUIRED"));
  EXPECT_EQ(rig.Collect(kPairing).status, 409);
}

// Every reason gives the same bare 404, so the caller cannot tell a malformed request from an
// unknown pairing. The restore is started first so that a live key exists and each case fails for
// its own reason.
TEST(ProofHandler, RefusalsHaveNoBody) {
  Rig rig;
  ASSERT_EQ(rig.Local("POST", kRestore).status, 201);
  struct Case {
    std::string name, body, origin, target;
  };
  const Case kCases[] = {
      {"origin header", rig.ProofBody(kPairing, kChallenge), "https://acme.velmaris.com", ""},
      {"query", rig.ProofBody(kPairing, kChallenge), "", "/api/v1/connector/restore-proof?a=b"},
      {"15 characters", rig.ProofBody(kPairing, std::string(15, 'c')), "", ""},
      {"129 characters", rig.ProofBody(kPairing, std::string(129, 'c')), "", ""},
      {"a dot", rig.ProofBody(kPairing, std::string(15, 'c') + "."), "", ""},
      {"another pairing", rig.ProofBody("bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee", kChallenge), "",
       ""},
      {"extra member",
       R"({"pairingId":")" + kPairing + R"(","challenge":")" + kChallenge + R"(","x":"y"})", "",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto a = rig.Proof(c.body, c.origin, c.target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
  }
  // The upper bound itself is accepted, against the 129 characters refused above.
  EXPECT_EQ(rig.Proof(rig.ProofBody(kPairing, std::string(128, 'c'))).status, 200);
}

// No restore is running and "{}" is never a valid request, yet each one counts: requests 1 to 120
// get 404 and the 121st gets 429. A minute later a new window begins.
TEST(ProofHandler, RateLimitIsOneHundredTwentyAMinuteForEveryone) {
  Rig rig;
  for (int i = 0; i < 120; ++i) ASSERT_EQ(rig.Proof("{}").status, 404) << i;
  const auto limited = rig.Proof("{}");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "");
  rig.clock.Advance(60s);
  EXPECT_EQ(rig.Proof("{}").status, 404);
}

TEST(Store, RegistrationRules) {
  base::timeutil::SteppingClock clock{kStart};
  Store store(clock.AsClock());
  const std::vector<std::uint8_t> key(32, 7);
  EXPECT_FALSE(store.Register(std::vector<std::uint8_t>(31, 7), kStart + 1min));
  // An expiry equal to the current time is already over; the next line goes past the other end,
  // eleven minutes against a limit of ten.
  EXPECT_FALSE(store.Register(key, kStart));
  EXPECT_FALSE(store.Register(key, kStart + 11min));
  auto handle = store.Register(key, kStart + 10min);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->size(), 43u);
  // Each refused Bind leaves the registration as it was, which is why the correct Bind further
  // down still succeeds with the same handle.
  EXPECT_TRUE(base::Is(store.Bind("wrong", kPairing, kStart + 5min), ErrRegistration));
  EXPECT_TRUE(base::Is(store.Bind(*handle, "AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee", kStart + 5min),
                       ErrRegistration));
  EXPECT_TRUE(base::Is(store.Bind(*handle, kPairing, kStart + 11min), ErrRegistration));
  EXPECT_FALSE(store.Proof(kPairing, kChallenge));  // not bound yet
  // A false base::Error means success here. This Bind also shortens the life of the key from ten
  // minutes to five.
  EXPECT_FALSE(store.Bind(*handle, kPairing, kStart + 5min));
  // A handle takes one pairing only; a second id is refused, and the first keeps its proof.
  EXPECT_TRUE(base::Is(store.Bind(*handle, "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee", kStart + 5min),
                       ErrRegistration));
  EXPECT_TRUE(store.Proof(kPairing, kChallenge));
  // Five minutes is the expiry given to Bind, not the ten given to Register, so the earlier one
  // decides.
  clock.Advance(5min);
  EXPECT_FALSE(store.Proof(kPairing, kChallenge));
}

}  // namespace
}  // namespace credentialrestoreproof
