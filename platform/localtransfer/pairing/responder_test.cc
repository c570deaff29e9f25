/*
 * Drives a Responder over local socket pairs, with an in-memory directory as the authority. SetUp
 * makes fresh keys for both sides and a new responder; Request builds a signed request for that
 * responder's offer, and Run frames it, serves it on the calling thread and hands back the error
 * and the answer. The tests change the message or the directory's answers, then check the error,
 * whether the commit ran and whether an answer was written. Used nonces and the exchange count
 * live in responder_, so earlier exchanges of a test affect later ones.
 */
#include "platform/localtransfer/pairing/responder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "platform/localtransfer/pairing/requester_testing.h"
#include "platform/localtransfer/stream/fd_connection.h"

namespace platform::localtransfer::pairing {
namespace {

constexpr std::string_view kPairCompany = "6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a";
constexpr std::string_view kPairSelf = "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d";
constexpr std::string_view kPairPhone = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

struct Holder {
  authority::Key key;
  base::crypto::Ed25519KeyPair signing;
};

// The key id is derived from the signing key alone, so the actor, product or encryption key can
// change later while the record stays under the same id.
Holder MakeHolder(std::string_view product, std::string_view installation, std::string actor,
                  base::Time now) {
  Holder h{{}, base::crypto::Ed25519Generate()};
  h.key.identity = {std::string(kPairCompany), std::string(product), std::string(installation),
                    authority::SigningKeyID(h.signing.public_key), 1};
  h.key.ActorSubject = std::move(actor);
  h.key.SigningPublicKey = base::encoding::Base64Encode(h.signing.public_key);
  h.key.EncryptionPublicKey =
      base::encoding::Base64Encode(base::crypto::X25519Generate().public_key);
  h.key.ExpiresAt = now + std::chrono::hours(1);
  return h;
}

// The authority's keys by key id; each lookup of a key may answer a different record.
class MemoryDirectory final : public Directory {
 public:
  // Answers are handed out in order and the last one repeats: with {a, b} stored, the first lookup
  // gives a, the second b and the third b again. A single stored key is therefore a steady answer.
  // An unknown id or an empty list fails before it is counted.
  base::Result<authority::Key> Lookup(const base::Context&, std::string_view id) const override {
    std::lock_guard lock(mu);
    auto found = keys.find(std::string(id));
    if (found == keys.end() || found->second.empty()) return base::Fail(authority::ErrUnavailable);
    int& n = lookups[std::string(id)];
    auto& answers = found->second;
    return answers[std::min<size_t>(n++, answers.size() - 1)];
  }
  mutable std::mutex mu;
  std::map<std::string, std::vector<authority::Key>> keys;
  mutable std::map<std::string, int> lookups;
};

class ResponderTest : public ::testing::Test {
 protected:
  // Also called in the middle of a test to start over: it replaces the keys, the directory and the
  // responder, and with them the lookup counts, used nonces and exchange count. now_ is read once
  // here and stands still during a test.
  void SetUp() override {
    now_ = base::timeutil::SystemClock()();
    self_ = MakeHolder("varnestra", kPairSelf, "installation:" + std::string(kPairSelf), now_);
    phone_ = MakeHolder("tuvo", kPairPhone, "phone:" + std::string(kPairPhone), now_);
    directory_ = std::make_shared<MemoryDirectory>();
    directory_->keys[self_.key.identity.KeyID] = {self_.key};
    directory_->keys[phone_.key.identity.KeyID] = {phone_.key};
    config_.Authority = directory_;
    config_.Origin = "https://velmaris.example";
    config_.Self = self_.key.identity;
    // The private key is 64 bytes: the 32-byte seed first, then the public key from offset 32.
    std::copy(self_.signing.seed.begin(), self_.signing.seed.end(),
              config_.SigningPrivateKey.begin());
    std::copy(self_.signing.public_key.begin(), self_.signing.public_key.end(),
              config_.SigningPrivateKey.begin() + 32);
    config_.DisplayName = "OFFICE-PC";
    auto responder = Responder::New(config_);
    ASSERT_TRUE(responder.has_value());
    responder_ = std::move(*responder);
  }

  // Each call draws a new 32-byte nonce, so two requests differ even with the same arguments. The
  // default 20 seconds stay under kMaxRequestValidity, which is 30.
  SignedMessage Request(std::string phase = "confirm", std::string display = "Field phone",
                        std::chrono::seconds valid = std::chrono::seconds(20)) {
    SignedMessage m;
    m.Transcript = {std::string(kVersion),
                    config_.Origin,
                    std::string(kPairCompany),
                    responder_->Offer().ID,
                    base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32)),
                    phase,
                    (now_ + valid).UnixSeconds(),
                    phone_.key.identity,
                    config_.Self};
    m.DisplayName = std::move(display);
    Sign(m);
    return m;
  }
  // The signature covers the message as it stands, so a test that changes it must sign again if
  // the refusal is to come from the change and not from the signature.
  void Sign(SignedMessage& m) { SignRequest(m, phone_.signing.seed); }

  struct Outcome {
    base::Error err;
    std::string answer;  // the response frame's JSON, empty when none came
  };
  // Serves one exchange whose requester sends frame_json (with a correct length).
  Outcome Run(const std::string& frame_json, const PairCommit& commit = nullptr) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The whole frame is written before Exchange starts, so one thread can play both ends; it is
    // small enough to wait in the socket's buffer.
    const std::string frame = PairingFrame(frame_json);
    EXPECT_EQ(::write(pair[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    Outcome out;
    out.err = responder_->Exchange(base::Context::Background(),
                                   std::make_unique<stream::FdConnection>(pair[0]), commit);
    std::string reply;
    char buffer[8192];
    // Ends because Exchange has closed its end by the time it returns; otherwise read would block.
    // A reply of 4 bytes or fewer holds no JSON, so answer stays empty.
    for (ssize_t n; (n = ::read(pair[1], buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
    ::close(pair[1]);
    if (reply.size() > 4) out.answer = reply.substr(4);
    return out;
  }

  base::Time now_;
  Holder self_, phone_;
  std::shared_ptr<MemoryDirectory> directory_;
  Config config_;
  std::unique_ptr<Responder> responder_;
};

TEST_F(ResponderTest, ConfirmStoresThePeerAndAnswersSigned) {
  std::vector<Peer> stored;
  SignedMessage request = Request();
  Outcome out = Run(EncodeMessage(request), [&](const base::Context&, const Peer& p) {
    stored.push_back(p);
    return base::Error();
  });
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Key, phone_.key);
  EXPECT_EQ(stored[0].DisplayName, "Field phone");
  auto response = CheckResponse(out.answer, request, self_.signing.public_key);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->DisplayName, "OFFICE-PC");
  EXPECT_TRUE(EncodeMessage(*response).find("\"transcript\":") == 1);

  PairRecord record = responder_->Record(stored[0]);
  auto valid = ValidateRecord(base::Context::Background(), config_, record, now_);
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->Key, phone_.key);
}

TEST_F(ResponderTest, InspectStoresNothingAndNoncesCountOnce) {
  int commits = 0;
  PairCommit commit = [&](const base::Context&, const Peer&) {
    ++commits;
    return base::Error();
  };
  SignedMessage inspect = Request("inspect");
  EXPECT_FALSE(Run(EncodeMessage(inspect), commit).err);
  EXPECT_EQ(commits, 0);
  // Sends the very same bytes, so the used nonce is what sets this exchange apart from the first,
  // accepted one.
  Outcome again = Run(EncodeMessage(inspect), commit);
  EXPECT_TRUE(base::Is(again.err, ErrRejected)) << "the same nonce twice";
  EXPECT_EQ(again.answer, "");
  EXPECT_FALSE(Run(EncodeMessage(Request("inspect")), commit).err) << "a fresh nonce";
}

TEST_F(ResponderTest, RefusesRequestsOutsideTheirRules) {
  struct Case {
    std::string name;
    std::function<std::string(SignedMessage&)> frame;
  };
  // Signed again after the change, so the signature is valid and the refusal must come from the
  // rule under test.
  auto signed_json = [this](SignedMessage& m) {
    Sign(m);
    return EncodeMessage(m);
  };
  const std::vector<Case> cases = {
      {"valid 31 s ahead",
       [&](SignedMessage& m) {
         m.Transcript.ExpiresAt = (now_ + std::chrono::seconds(31)).UnixSeconds();
         return signed_json(m);
       }},
      {"already expired",
       [&](SignedMessage& m) {
         m.Transcript.ExpiresAt = now_.UnixSeconds() - 1;
         return signed_json(m);
       }},
      {"other offer",
       [&](SignedMessage& m) {
         m.Transcript.OfferID = base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32));
         return signed_json(m);
       }},
      {"unknown phase",
       [&](SignedMessage& m) {
         m.Transcript.Phase = "pair";
         return signed_json(m);
       }},
      {"wrong signature",
       [&](SignedMessage& m) {
         // Not signed again: a single flipped bit in an otherwise good request must be enough.
         m.Signature[0] ^= 1;
         return EncodeMessage(m);
       }},
      {"space after a colon",
       [&](SignedMessage& m) {
         std::string json = signed_json(m);
         // The JSON still decodes to the same values under a valid signature; what refuses it is
         // that its bytes are not those EncodeMessage gives. The next three cases rest on the same
         // rule.
         json.replace(json.find("\"displayName\":"), 14, "\"displayName\": ");
         return json;
       }},
      {"members reordered",
       [&](SignedMessage& m) {
         std::string json = signed_json(m);
         size_t dn = json.find(",\"displayName\"");
         size_t sig = json.find(",\"signature\"");
         std::string display = json.substr(dn, sig - dn);
         std::string rest = json.substr(sig, json.size() - 1 - sig);
         return json.substr(0, dn) + rest + display + "}";
       }},
      {"escaped slash",
       [&](SignedMessage& m) {
         std::string json = signed_json(m);
         json.replace(json.find("https://"), 8, "https:\\/\\/");
         return json;
       }},
      {"raw ampersand",
       [&](SignedMessage& m) {
         m.DisplayName = "R&D phone";
         std::string json = signed_json(m);
         json.replace(json.find("R\\u0026D"), 8, "R&D");
         return json;
       }},
      {"extra member",
       [&](SignedMessage& m) {
         std::string json = signed_json(m);
         return json.substr(0, json.size() - 1) + ",\"x\":1}";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case brings an unused nonce, so no case is refused for the nonce of
    // an earlier one.
    SignedMessage m = Request();
    bool committed = false;
    Outcome out = Run(c.frame(m), [&](const base::Context&, const Peer&) {
      committed = true;
      return base::Error();
    });
    EXPECT_TRUE(base::Is(out.err, ErrRejected)) << out.err.Message();
    EXPECT_FALSE(committed);
    EXPECT_EQ(out.answer, "");
  }
}

TEST_F(ResponderTest, RefusesPeerKeysOfTheWrongKind) {
  struct Case {
    std::string name;
    std::function<void(authority::Key&)> change;
  };
  const std::vector<Case> cases = {
      {"same product",
       [](authority::Key& k) {
         k.identity.Product = "varnestra";
         k.ActorSubject = "installation:" + k.identity.InstallationID;
       }},
      {"product ovk", [](authority::Key& k) { k.identity.Product = "ovk"; }},
      {"phone actor of another form", [](authority::Key& k) { k.ActorSubject = "user:7"; }},
      {"revoked", [](authority::Key& k) { k.Revoked = true; }},
      {"this installation",
       [](authority::Key& k) {
         k.identity.InstallationID = std::string(kPairSelf);
         k.ActorSubject = "phone:" + std::string(kPairSelf);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authority::Key changed = phone_.key;
    c.change(changed);
    directory_->keys[changed.identity.KeyID] = {changed};
    // The request names this identity, so it must change along with the directory; otherwise a
    // mismatch between the two could cause the refusal.
    phone_.key = changed;
    SignedMessage m = Request();
    Outcome out =
        Run(EncodeMessage(m), [](const base::Context&, const Peer&) { return base::Error(); });
    EXPECT_TRUE(base::Is(out.err, ErrRejected));
    SetUp();
  }
}

TEST_F(ResponderTest, AKeyThatChangesBetweenLookupsIsRefusedAfterItsNonce) {
  authority::Key later = phone_.key;
  later.ExpiresAt = later.ExpiresAt.instant() + std::chrono::minutes(1);
  // The first lookup of the phone's key returns the key the request was made with, the second the
  // same key expiring a minute later. The rest matches, so comparing the two answers is what must
  // refuse it.
  directory_->keys[phone_.key.identity.KeyID] = {phone_.key, later};
  bool committed = false;
  SignedMessage m = Request();
  Outcome out = Run(EncodeMessage(m), [&](const base::Context&, const Peer&) {
    committed = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(out.err, ErrRejected));
  EXPECT_FALSE(committed);
  directory_->keys[phone_.key.identity.KeyID] = {phone_.key};
  // The steady key and cleared counts take the key change away as a reason; m is then sent again
  // with its old nonce.
  directory_->lookups.clear();
  EXPECT_TRUE(base::Is(Run(EncodeMessage(m)).err, ErrRejected)) << "its nonce stays used";
}

TEST_F(ResponderTest, AdmitsFourAtOnceAnd128InAll) {
  int pairs[4][2];
  std::vector<std::thread> busy;
  std::atomic<int> busy_admitted{0};
  for (auto& pair : pairs) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    busy.emplace_back([this, &busy_admitted, fd = pair[0]] {
      base::Error err = responder_->Exchange(base::Context::Background(),
                                             std::make_unique<stream::FdConnection>(fd), nullptr);
      // Admitted ones wait for a request that never comes; a probe racing for a slot may
      // have kept one of them out.
      if (!base::Is(err, ErrRejected)) ++busy_admitted;
    });
  }
  // The four wait for their request; until all of them hold a slot, a probe may get in.
  int answered = 0;
  // Each probe is served to its end before the next, so it holds a slot only briefly. The loop
  // ends at the first refusal, which comes when four waiting threads fill the slots, or at the
  // latest when the exchanges run out.
  while (true) {
    SignedMessage probe = Request("inspect");
    Outcome fifth = Run(EncodeMessage(probe));
    if (!fifth.err) {
      ++answered;
      continue;
    }
    EXPECT_TRUE(base::Is(fifth.err, ErrRejected));
    EXPECT_EQ(fifth.answer, "");
    break;
  }
  for (auto& pair : pairs) ::close(pair[1]);
  for (auto& t : busy) t.join();

  // Earlier exchanges count whether or not they succeeded.
  for (int i = 0; i < 200; ++i) {
    Outcome out = Run(EncodeMessage(Request("inspect")));
    if (out.err) {
      EXPECT_TRUE(base::Is(out.err, ErrRejected));
      break;
    }
    ++answered;
  }
  // With all four threads admitted, 124 probes are answered; if a probe kept one thread out, it is
  // 125 and 3. Refused probes are in neither number, so the sum also shows that a refusal uses up
  // no exchange.
  EXPECT_EQ(answered + busy_admitted, kMaxExchanges) << "the failed exchanges counted too";
  Outcome last = Run(EncodeMessage(Request("inspect")));
  EXPECT_TRUE(base::Is(last.err, ErrRejected)) << "past 128 exchanges";
}

TEST_F(ResponderTest, StoredRecordsFollowTheAuthoritysCurrentKey) {
  Peer peer{phone_.key, "Field phone"};
  PairRecord record = responder_->Record(peer);
  record.Peer.Key.ExpiresAt = now_ + std::chrono::minutes(10);  // an older expiry only
  auto older = ValidateRecord(base::Context::Background(), config_, record, now_);
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->Key.ExpiresAt, phone_.key.ExpiresAt) << "the current key comes back";

  authority::Key rotated = phone_.key;
  // The signing key and so the key id stay the same, but a stored peer with another encryption key
  // must not be accepted, unlike one whose expiry alone is out of date.
  rotated.EncryptionPublicKey =
      base::encoding::Base64Encode(base::crypto::X25519Generate().public_key);
  directory_->keys[phone_.key.identity.KeyID] = {rotated};
  EXPECT_TRUE(base::Is(ValidateRecord(base::Context::Background(), config_, record, now_).error(),
                       ErrRejected));
}

}  // namespace
}  // namespace platform::localtransfer::pairing
