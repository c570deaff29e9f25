/*
 * Drives pairs of channels against each other in memory, handing each returned message straight to
 * the other side, and checks message sizes, time limits and refusals. The fixture supplies a valid
 * setup, a clock that stands still until a test moves it and a callback that a test can replace
 * while channels are open. Since a refusal closes a channel, tests that go on afterwards build new
 * ones. The later tests pin down the prologue text and run a channel against a bare Noise
 * handshake, so that an error shared by both channel ends would still show.
 */
#include "platform/localtransfer/securechannel/securechannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "base/crypto/x25519.h"
#include "base/timeutil/rfc3339.h"
#include "platform/localtransfer/securechannel/noise.h"

namespace platform::localtransfer::securechannel {
namespace {

// This is 2027-01-15T08:00:00Z, the text that the prologue test expects for it.
constexpr base::Time kStart = base::Time::FromUnixSeconds(1'800'000'000);

// Tests change one thing of this valid baseline: in setup_ before the channels are made, in a copy
// from Setup(), or in now_ and revalidate_ at any time.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() {
    const auto i = base::crypto::X25519Generate();
    const auto r = base::crypto::X25519Generate();
    initiator_private_ = i.private_key;
    responder_private_ = r.private_key;
    // The values follow the member order of PinnedPeer: company, product, device, key, generation,
    // public key, expiry, revoked.
    setup_.InitiatorPin = {"company-1",
                           "varnestra",
                           "device-v",
                           "key-v",
                           1,
                           i.public_key,
                           kStart + std::chrono::hours(1),
                           false};
    setup_.ResponderPin = {
        "company-1", "tuvo", "device-t", "key-t", 2, r.public_key, kStart + std::chrono::hours(2),
        false};
    // Bytes 1 to 32, because New refuses an all-zero session.
    for (size_t n = 0; n < 32; ++n) setup_.Session[n] = static_cast<std::uint8_t>(n + 1);
    setup_.InitiatorRoute = "route-i";
    setup_.ResponderRoute = "route-r";
    // The callback looks up revalidate_ at each call, so a test can change the answer for channels
    // that already exist. It counts before answering, so refused calls are counted too.
    setup_.Revalidation = [this](const base::Context& ctx) {
      ++revalidations_;
      return revalidate_ ? revalidate_(ctx) : base::Error();
    };
  }

  // Both sides get the same pins and routes; only the role and the private key differ.
  ChannelSetup Setup(bool initiator) const {
    ChannelSetup s = setup_;
    s.IsInitiator = initiator;
    s.StaticPrivateKey = initiator ? initiator_private_ : responder_private_;
    return s;
  }
  base::Result<std::unique_ptr<Channel>> Make(const ChannelSetup& s) {
    // The clock captures this and reads now_ at each call, so assigning now_ moves the time of all
    // channels made here.
    return New(ctx_, s, [this] { return now_; });
  }
  // A failure is recorded and gives a null pointer, which is why tests assert on the pointers
  // before using them.
  std::unique_ptr<Channel> MakeOk(bool initiator) {
    auto c = Make(Setup(initiator));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Runs the handshake and returns the sizes of the four messages.
  std::vector<size_t> Handshake(Channel& i, Channel& r) {
    // Five calls produce four messages, as the last Receive returns an empty string. On a failure
    // the sizes collected so far are returned, so a comparison with the full list fails as well.
    std::vector<size_t> sizes;
    auto m1 = i.Start(ctx_);
    EXPECT_TRUE(m1);
    if (!m1) return sizes;
    sizes.push_back(m1->size());
    auto m2 = r.Receive(ctx_, *m1);
    EXPECT_TRUE(m2);
    if (!m2) return sizes;
    sizes.push_back(m2->size());
    auto confirm = i.Receive(ctx_, *m2);
    EXPECT_TRUE(confirm);
    if (!confirm) return sizes;
    sizes.push_back(confirm->size());
    auto ack = r.Receive(ctx_, *confirm);
    EXPECT_TRUE(ack);
    if (!ack) return sizes;
    sizes.push_back(ack->size());
    auto last = i.Receive(ctx_, *ack);
    EXPECT_TRUE(last);
    if (last) {
      EXPECT_EQ(*last, "");
    }
    return sizes;
  }

  // True only for a refusal by the channel itself; one that came from the revalidation also
  // matches ErrAuthorization.
  static bool Rejected(const base::Error& err) {
    return base::Is(err, ErrRejected) && !base::Is(err, ErrAuthorization);
  }

  base::Context ctx_ = base::Context::Background();
  ChannelSetup setup_;
  Key32 initiator_private_{}, responder_private_{};
  base::Time now_ = kStart;
  std::atomic<int> revalidations_{0};
  // Empty means that the session is accepted.
  std::function<base::Error(const base::Context&)> revalidate_;
};

TEST_F(ChannelTest, HandshakeThenRecordsBothWays) {
  auto i = MakeOk(true);
  auto r = MakeOk(false);
  ASSERT_TRUE(i && r);
  // The handshake messages are a 32-byte key plus a 16-byte tag. The confirmation is 18 + 16 = 34
  // bytes and the ack 14 + 16 = 30.
  EXPECT_EQ(Handshake(*i, *r), (std::vector<size_t>{48, 48, 34, 30}));
  // Several rounds show that the counters of the two directions advance independently and stay in
  // step.
  for (int round = 0; round < 3; ++round) {
    auto sealed = i->Seal(ctx_, "to the responder " + std::to_string(round));
    ASSERT_TRUE(sealed);
    auto opened = r->Open(ctx_, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "to the responder " + std::to_string(round));
    auto back = r->Seal(ctx_, "");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 16u);
    // The fallback "x" keeps a failed Open from looking like the empty payload that is expected.
    EXPECT_EQ(i->Open(ctx_, *back).value_or("x"), "");
  }
}

TEST_F(ChannelTest, EveryOperationRevalidatesFirst) {
  auto i = MakeOk(true);
  auto r = MakeOk(false);
  ASSERT_TRUE(i && r);
  EXPECT_EQ(revalidations_, 2);  // one per New
  Handshake(*i, *r);
  // One Start and four Receives.
  EXPECT_EQ(revalidations_, 2 + 5);
  auto sealed = i->Seal(ctx_, "x");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(r->Open(ctx_, *sealed));
  EXPECT_EQ(revalidations_, 2 + 5 + 2);
}

TEST_F(ChannelTest, RecordSizeLimits) {
  auto i = MakeOk(true);
  auto r = MakeOk(false);
  ASSERT_TRUE(i && r);
  Handshake(*i, *r);
  auto full = i->Seal(ctx_, std::string(kMaxPayload, 'p'));
  ASSERT_TRUE(full);
  // 16,384 bytes of payload plus the 16-byte tag.
  EXPECT_EQ(full->size(), 16400u);
  EXPECT_EQ(r->Open(ctx_, *full).value_or("").size(), kMaxPayload);
  // One byte above the limit.
  auto over = i->Seal(ctx_, std::string(kMaxPayload + 1, 'p'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Rejected(over.error()));
  // The failure closed the channel.
  EXPECT_FALSE(i->Seal(ctx_, "small"));
  // One byte less than a tag. r is still open at this point, since closing i does not reach the
  // other end, so the size is what gets refused.
  auto short_record = r->Open(ctx_, std::string(15, 'x'));
  EXPECT_FALSE(short_record);
}

TEST_F(ChannelTest, ChangedOrReorderedRecordsCloseTheChannel) {
  auto i = MakeOk(true);
  auto r = MakeOk(false);
  ASSERT_TRUE(i && r);
  Handshake(*i, *r);
  auto first = i->Seal(ctx_, "first");
  auto second = i->Seal(ctx_, "second");
  ASSERT_TRUE(first && second);
  // r still expects the nonce of the first record, so the second one fails authentication although
  // it is genuine.
  auto reordered = r->Open(ctx_, *second);
  ASSERT_FALSE(reordered);
  EXPECT_TRUE(Rejected(reordered.error()));
  // In order and unchanged, yet refused, because the failure above has closed r.
  EXPECT_FALSE(r->Open(ctx_, *first));  // closed for good

  auto i2 = MakeOk(true);
  auto r2 = MakeOk(false);
  Handshake(*i2, *r2);
  auto sealed = i2->Seal(ctx_, "payload");
  ASSERT_TRUE(sealed);
  std::string changed = *sealed;
  // Byte 3 lies in the encrypted text of the 7-byte payload, ahead of the tag.
  changed[3] ^= 0x01;
  EXPECT_FALSE(r2->Open(ctx_, changed));
  EXPECT_FALSE(r2->Open(ctx_, *sealed));
}

// Each case spoils one property of a setup that is otherwise valid, so each check in New is tested
// on its own.
TEST_F(ChannelTest, NewRefusesInconsistentSetups) {
  struct Case {
    const char* name;
    std::function<void(ChannelSetup&)> change;
  };
  const Case kCases[] = {
      {"same product", [](ChannelSetup& s) { s.ResponderPin.Product = "varnestra"; }},
      {"same installation", [](ChannelSetup& s) { s.ResponderPin.DeviceID = "device-v"; }},
      {"two companies", [](ChannelSetup& s) { s.ResponderPin.CompanyID = "company-2"; }},
      {"roles swapped", [this](ChannelSetup& s) { s.StaticPrivateKey = responder_private_; }},
      {"zero session", [](ChannelSetup& s) { s.Session = {}; }},
      {"equal routes", [](ChannelSetup& s) { s.ResponderRoute = s.InitiatorRoute; }},
      {"empty route", [](ChannelSetup& s) { s.InitiatorRoute.clear(); }},
      {"route with NUL", [](ChannelSetup& s) { s.InitiatorRoute = std::string("a\0b", 3); }},
      {"route of 257 bytes", [](ChannelSetup& s) { s.InitiatorRoute = std::string(257, 'r'); }},
      {"revoked pin", [](ChannelSetup& s) { s.ResponderPin.Revoked = true; }},
      {"expired pin", [](ChannelSetup& s) { s.InitiatorPin.ExpiresAt = kStart; }},
      {"zero public key", [](ChannelSetup& s) { s.ResponderPin.PublicKey = {}; }},
      {"generation 0", [](ChannelSetup& s) { s.ResponderPin.KeyGeneration = 0; }},
      {"unknown product", [](ChannelSetup& s) { s.ResponderPin.Product = "Tuvo"; }},
      {"invalid UTF-8 id", [](ChannelSetup& s) { s.ResponderPin.KeyID = "\xc3"; }},
      {"zero private key", [](ChannelSetup& s) { s.StaticPrivateKey = {}; }},
      {"no revalidation", [](ChannelSetup& s) { s.Revalidation = nullptr; }},
      {"expiry RFC 3339 cannot write",
       [](ChannelSetup& s) {
         // One second later is the year 10000. The pin has not expired and so passes the checks on
         // its fields; it is refused when the prologue is written.
         s.ResponderPin.ExpiresAt =
             *base::timeutil::ParseRfc3339("9999-12-31T23:59:59Z") + std::chrono::seconds(1);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not pile up.
    ChannelSetup s = Setup(true);
    c.change(s);
    auto channel = Make(s);
    ASSERT_FALSE(channel);
    EXPECT_TRUE(Rejected(channel.error()));
  }
  // The unchanged setup is accepted, which ties the refusals above to the changes.
  EXPECT_TRUE(Make(Setup(true)));
}

TEST_F(ChannelTest, MessagesOutOfTurn) {
  auto r = MakeOk(false);
  // Start belongs to the initiator. The refusal closes r, so the Seal after it fails as well.
  auto start = r->Start(ctx_);
  ASSERT_FALSE(start);
  EXPECT_TRUE(Rejected(start.error()));
  EXPECT_FALSE(r->Seal(ctx_, "x"));

  auto i = MakeOk(true);
  ASSERT_TRUE(i->Start(ctx_));
  // The first Start moved the phase on to kResponse, so the second is out of turn and closes the
  // channel.
  EXPECT_FALSE(i->Start(ctx_));
  EXPECT_FALSE(i->Seal(ctx_, "x"));

  // Each misuse gets a channel of its own, as one closed by an earlier refusal would prove
  // nothing.
  auto early = MakeOk(true);
  EXPECT_FALSE(early->Seal(ctx_, "before the handshake"));
  auto fresh = MakeOk(true);
  // The length is that of a real handshake message, so the refusal is due to the turn and not to
  // the size.
  EXPECT_FALSE(fresh->Receive(ctx_, std::string(48, 'm')));  // the initiator speaks first
  auto oversized = MakeOk(false);
  // 16,384 + 128 + 1 = 16,513 bytes, refused by the size test before the handshake object sees
  // them.
  EXPECT_FALSE(oversized->Receive(ctx_, std::string(kMaxMessage + 1, 'm')));
}

TEST_F(ChannelTest, RefusedRevalidationMatchesBothErrors) {
  auto i = MakeOk(true);
  auto r = MakeOk(false);
  Handshake(*i, *r);
  // Set after the handshake, so an established channel loses its authorisation.
  revalidate_ = [](const base::Context&) { return base::Error("session withdrawn"); };
  auto sealed = i->Seal(ctx_, "x");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(base::Is(sealed.error(), ErrRejected));
  EXPECT_TRUE(base::Is(sealed.error(), ErrAuthorization));
  // Both errors appear, ErrRejected first, with a newline between them.
  EXPECT_EQ(sealed.error().Message(),
            "secure channel rejected\nsecure channel authorization rejected");
  revalidate_ = nullptr;
  // The callback would accept again, but a closed channel is refused before it is asked, so
  // ErrAuthorization no longer appears.
  EXPECT_TRUE(Rejected(i->Seal(ctx_, "x").error()));  // closed now

  revalidate_ = [](const base::Context&) { return base::Error("down"); };
  // New asks the callback once too, so a refusal there means that no channel is handed out.
  auto refused = Make(Setup(true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrAuthorization));
}

TEST_F(ChannelTest, ARevalidationOutlastingItsSecondIsRefused) {
  auto i = MakeOk(true);
  // Waits for its own bounded context to end, then claims success.
  revalidate_ = [](const base::Context& ctx) {
    // now_ stands still meanwhile, so the refusal comes from the ended context and not from the
    // handshake deadline. The success returned afterwards does not count.
    ctx.Wait();
    return base::Error();
  };
  auto start = i->Start(ctx_);
  ASSERT_FALSE(start);
  EXPECT_TRUE(base::Is(start.error(), ErrRejected));
  EXPECT_TRUE(base::Is(start.error(), ErrAuthorization));
}

TEST_F(ChannelTest, HandshakeDeadlineAndLifetime) {
  {
    auto i = MakeOk(true);
    auto r = MakeOk(false);
    auto m1 = i->Start(ctx_);
    ASSERT_TRUE(m1);
    // Exactly 30 seconds after New, the first instant that is too late. The limit runs from the
    // making of the channel, not from the first message.
    now_ = kStart + kHandshakeLimit;
    auto late = r->Receive(ctx_, *m1);
    ASSERT_FALSE(late);
    EXPECT_TRUE(Rejected(late.error()));
  }
  {
    // Reset before the new channels are made, because they compute their limits from the clock at
    // that moment.
    now_ = kStart;
    auto i = MakeOk(true);
    auto r = MakeOk(false);
    Handshake(*i, *r);
    // Once ready, the channel outlives the handshake limit but not ten minutes.
    now_ = kStart + std::chrono::minutes(9);
    // Nine minutes is far beyond the 30-second limit, so this passes only if becoming ready has
    // replaced the deadline.
    EXPECT_TRUE(i->Seal(ctx_, "x"));
    // The ten minutes also count from New, and their last instant is excluded.
    now_ = kStart + kLifetime;
    auto expired = i->Seal(ctx_, "x");
    ASSERT_FALSE(expired);
    EXPECT_TRUE(Rejected(expired.error()));
  }
}

TEST_F(ChannelTest, APinExpiringSoonBoundsBothLimits) {
  // Changed in setup_ itself, so that both sides write the same expiry into their prologues and
  // the handshake still succeeds.
  setup_.ResponderPin.ExpiresAt = kStart + std::chrono::seconds(5);
  {
    auto i = MakeOk(true);
    now_ = kStart + std::chrono::seconds(5);
    // 5 seconds is well within the handshake limit, so the pin's expiry is what ends it.
    EXPECT_TRUE(Rejected(i->Start(ctx_).error()));
  }
  now_ = kStart;
  auto i = MakeOk(true);
  auto r = MakeOk(false);
  Handshake(*i, *r);
  // One microsecond before the expiry, the last moment at which sealing still works.
  now_ = kStart + std::chrono::microseconds(4'999'999);
  EXPECT_TRUE(i->Seal(ctx_, "x"));
  now_ = kStart + std::chrono::seconds(5);
  EXPECT_FALSE(i->Seal(ctx_, "x"));
}

TEST_F(ChannelTest, DifferentProloguesFailTheResponder) {
  auto i = MakeOk(true);
  ChannelSetup other = Setup(false);
  // The route is valid in itself, so New accepts it; the two sides merely disagree.
  other.InitiatorRoute = "route-j";
  auto r = Make(other);
  ASSERT_TRUE(r);
  auto m1 = i->Start(ctx_);
  ASSERT_TRUE(m1);
  // The prologue is part of the handshake hash, so the disagreement surfaces at the first message,
  // as a failed tag.
  auto refused = (*r)->Receive(ctx_, *m1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Rejected(refused.error()));
}

TEST_F(ChannelTest, CloseWipesAndRefusesEverything) {
  auto i = MakeOk(true);
  auto r = MakeOk(false);
  Handshake(*i, *r);
  i->Close();
  // A second Close has nothing left to wipe and must do no harm.
  i->Close();
  EXPECT_TRUE(Rejected(i->Seal(ctx_, "x").error()));
}

TEST(Prologue, IsCompactJsonWithTheAgreedEscaping) {
  // Prologue runs none of New's checks on IDs or keys, so a revoked pin, control characters and
  // nearly empty keys can be used here.
  ChannelSetup s;
  s.Session[0] = 1;
  s.Session[31] = 255;
  // Together with the responder's IDs and the routes, these strings reach each escape form: the
  // quote, the backslash, the short forms, a control character, the three HTML characters and the
  // two line separators.
  s.InitiatorPin = {"c&o", "varnestra", "d\"\\<>", "k\b\f\n\r\t\x01", 1, {}, kStart, false};
  s.InitiatorPin.PublicKey[1] = 9;
  // 120,000 microseconds must come out as .12, without trailing zeros, and the accented letter
  // must stay unescaped.
  s.ResponderPin = {
      "c", "tuvo", "d\u2028\u2029", "\u00e9", 2, {}, kStart + std::chrono::microseconds(120'000),
      true};
  s.InitiatorRoute = "a&b";
  s.ResponderRoute = "r";
  base::Result<std::string> p = Prologue(s);
  ASSERT_TRUE(p);
  // The session is 1, thirty zeros and 255, 32 numbers in all. last30 drops the final comma for
  // the places where the zeros end an array.
  std::string zeros30;
  for (int n = 0; n < 30; ++n) zeros30 += "0,";
  const std::string last30 = zeros30.substr(0, zeros30.size() - 1);
  EXPECT_EQ(*p,
            "{\"Version\":\"tarnvik-transfer/v1\",\"Suite\":\"Noise_KK_25519_ChaChaPoly_SHA256\","
            "\"Session\":[1," +
                zeros30 +
                "255],\"Initiator\":{\"CompanyID\":\"c\\u0026o\",\"Product\":\"varnestra\","
                "\"DeviceID\":\"d\\\"\\\\\\u003c\\u003e\",\"KeyID\":\"k\\b\\f\\n\\r\\t\\u0001\","
                "\"KeyGeneration\":1,\"PublicKey\":[0,9," +
                last30 +
                "],\"ExpiresAt\":\"2027-01-15T08:00:00Z\",\"Revoked\":false},\"Responder\":{"
                "\"CompanyID\":\"c\",\"Product\":\"tuvo\",\"DeviceID\":\"d\\u2028\\u2029\","
                "\"KeyID\":\"\u00e9\",\"KeyGeneration\":2,\"PublicKey\":[0,0," +
                last30 +
                "],\"ExpiresAt\":\"2027-01-15T08:00:00.12Z\",\"Revoked\":true},"
                "\"InitiatorRoute\":\"a\\u0026b\",\"ResponderRoute\":\"r\"}");
}

// Two pins whose expiries the authority wrote in offsets of their own, one with every fraction
// digit, and the prologue a peer builds for them from the protocol's text, written out here byte
// for byte. Keys from fixed private keys, so that the prologue is a constant.
struct OffsetPins {
  Key32 initiator_private{}, responder_private{};
  ChannelSetup setup;

  OffsetPins() {
    // The private keys are the bytes 1 to 32 and 101 to 132, and the session counts down from 32
    // to 1, so a reversed or swapped array would show in the text.
    for (std::uint8_t i = 0; i < 32; ++i) {
      initiator_private[i] = static_cast<std::uint8_t>(1 + i);
      responder_private[i] = static_cast<std::uint8_t>(101 + i);
      setup.Session[i] = static_cast<std::uint8_t>(32 - i);
    }
    // 08:00 at +08:00 is midnight UTC on 1 January 2027. Writing it in UTC would name the same
    // instant but give different bytes, and the handshake would fail.
    setup.InitiatorPin = {"company",
                          "varnestra",
                          "device-v",
                          "key-v",
                          1,
                          *base::crypto::X25519PublicFromPrivate(initiator_private),
                          *base::timeutil::ParseRfc3339Offset("2027-01-01T08:00:00+08:00"),
                          false};
    // 19:30 at -05:00 is 00:30 UTC on the next day. All nine fraction digits have to survive the
    // parsing and the writing.
    setup.ResponderPin = {
        "company",
        "ovk",
        "device-o",
        "key-o",
        4,
        *base::crypto::X25519PublicFromPrivate(responder_private),
        *base::timeutil::ParseRfc3339Offset("2026-12-31T19:30:00.123456789-05:00"),
        false};
    setup.InitiatorRoute = "route-i";
    setup.ResponderRoute = "route-r";
    setup.Revalidation = [](const base::Context&) { return base::Error(); };
  }
};

// The adjacent literals join into one line without spaces. The text is spelled out and not built
// with Prologue, so that it can contradict it.
constexpr std::string_view kOffsetPrologue =
    R"({"Version":"tarnvik-transfer/v1","Suite":"Noise_KK_25519_ChaChaPoly_SHA256",)"
    R"("Session":[32,31,30,29,28,27,26,25,24,23,22,21,20,19,18,17,16,15,14,13,12,11,10,9,)"
    R"(8,7,6,5,4,3,2,1],"Initiator":{"CompanyID":"company","Product":"varnestra",)"
    R"("DeviceID":"device-v","KeyID":"key-v","KeyGeneration":1,)"
    R"("PublicKey":[7,163,124,188,20,32,147,200,183,85,220,27,16,232,108,180,38,55,74,209,)"
    R"(106,168,83,237,11,223,192,178,184,109,28,124],)"
    R"("ExpiresAt":"2027-01-01T08:00:00+08:00","Revoked":false},)"
    R"("Responder":{"CompanyID":"company","Product":"ovk","DeviceID":"device-o",)"
    R"("KeyID":"key-o","KeyGeneration":4,)"
    R"("PublicKey":[87,20,118,157,17,107,247,100,54,174,116,188,121,61,44,48,173,25,3,197,)"
    R"(154,197,39,56,5,199,226,105,139,65,12,54],)"
    R"("ExpiresAt":"2026-12-31T19:30:00.123456789-05:00","Revoked":false},)"
    R"("InitiatorRoute":"route-i","ResponderRoute":"route-r"})";

// This is 2026-11-30T00:53:20Z, about a month before both pins expire, so New accepts them.
constexpr base::Time kBeforeTheOffsetPins = base::Time::FromUnixSeconds(1'796'000'000);

TEST(Prologue, WritesEachExpiryInTheOffsetTheAuthorityWroteItIn) {
  // The role and the private key are left unset, since neither enters the prologue.
  base::Result<std::string> p = Prologue(OffsetPins().setup);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, kOffsetPrologue);
}

// The other side is the bare Noise handshake handed that prologue, with the key confirmation
// and one record each way as the protocol's text has them.
TEST(Prologue, APeerGivenTheTextsPrologueCompletesTheHandshakeInEitherRole) {
  const base::Context ctx = base::Context::Background();
  for (bool ours_initiates : {true, false}) {
    SCOPED_TRACE(ours_initiates ? "ours initiates" : "the peer initiates");
    OffsetPins pins;
    ChannelSetup setup = pins.setup;
    setup.IsInitiator = ours_initiates;
    setup.StaticPrivateKey = ours_initiates ? pins.initiator_private : pins.responder_private;
    // The clock stands still, so no limit can be reached while the test runs.
    auto ours = New(ctx, setup, [] { return kBeforeTheOffsetPins; });
    ASSERT_TRUE(ours) << ours.error().Message();

    noise::KeyPair peer_static;
    peer_static.private_key = ours_initiates ? pins.responder_private : pins.initiator_private;
    peer_static.public_key = *base::crypto::X25519PublicFromPrivate(peer_static.private_key);
    const Key32 our_public =
        ours_initiates ? pins.setup.InitiatorPin.PublicKey : pins.setup.ResponderPin.PublicKey;
    // The peer takes the opposite role and gets the literal prologue. If Prologue wrote one other
    // byte, the first message read by either side would fail.
    noise::HandshakeState peer(!ours_initiates, kOffsetPrologue, peer_static, our_public);
    noise::CipherState peer_send, peer_receive;
    // Serves both as the empty handshake payload and as the empty associated data of the
    // confirmation messages.
    const std::string_view empty;
    if (ours_initiates) {
      auto m1 = (*ours)->Start(ctx);
      ASSERT_TRUE(m1);
      ASSERT_EQ(peer.ReadMessage(*m1).value_or("x"), "");
      auto m2 = peer.WriteMessage(empty);
      ASSERT_TRUE(m2 && peer.Complete());
      auto [i2r, r2i] = peer.Split();
      // The peer is the responder here, so it receives on the initiator's cipher; in the other
      // branch the two are swapped.
      peer_receive = std::move(i2r);
      peer_send = std::move(r2i);
      auto confirm = (*ours)->Receive(ctx, *m2);
      ASSERT_TRUE(confirm) << "message 2 must be read";
      // This must be the first decryption on peer_receive, as the channel sealed the confirmation
      // with that cipher's first nonce.
      EXPECT_EQ(peer_receive.DecryptWithAd(empty, *confirm).value_or(""), "tarnvik-confirm/v1");
      auto ack = peer_send.EncryptWithAd(empty, "tarnvik-ack/v1");
      ASSERT_TRUE(ack);
      // An empty result means that the channel is ready and has nothing more to send; the fallback
      // "x" sets a failure apart from it.
      EXPECT_EQ((*ours)->Receive(ctx, *ack).value_or("x"), "");
    } else {
      auto m1 = peer.WriteMessage(empty);
      ASSERT_TRUE(m1);
      auto m2 = (*ours)->Receive(ctx, *m1);
      ASSERT_TRUE(m2) << "message 1 must be read";
      ASSERT_EQ(peer.ReadMessage(*m2).value_or("x"), "");
      ASSERT_TRUE(peer.Complete());
      auto [i2r, r2i] = peer.Split();
      peer_send = std::move(i2r);
      peer_receive = std::move(r2i);
      auto confirm = peer_send.EncryptWithAd(empty, "tarnvik-confirm/v1");
      ASSERT_TRUE(confirm);
      // The channel becomes ready as it returns the ack, so it may seal from here on, but the peer
      // has to decrypt the ack before any record.
      auto ack = (*ours)->Receive(ctx, *confirm);
      ASSERT_TRUE(ack);
      EXPECT_EQ(peer_receive.DecryptWithAd(empty, *ack).value_or(""), "tarnvik-ack/v1");
    }
    auto sealed = (*ours)->Seal(ctx, "to the peer");
    ASSERT_TRUE(sealed);
    // The associated data must be given exactly. The ciphers have each handled one confirmation
    // message by now, so these records use the second nonce of their direction.
    EXPECT_EQ(peer_receive.DecryptWithAd("tarnvik-payload/v1", *sealed).value_or(""),
              "to the peer");
    auto back = peer_send.EncryptWithAd("tarnvik-payload/v1", "to us");
    ASSERT_TRUE(back);
    EXPECT_EQ((*ours)->Open(ctx, *back).value_or(""), "to us");
  }
}

}  // namespace
}  // namespace platform::localtransfer::securechannel
