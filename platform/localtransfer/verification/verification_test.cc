/*
 * Builds signed transfer envelopes around one known-good header and checks which changes make the
 * verifier refuse them. The fixture wires a verifier to a fake resolver, a fake authorizer and a
 * clock it owns, so a test bends one of these, or the header or payload, and asks again. Envelopes
 * are signed after most changes, so a refusal then comes from the rule under test and not from a
 * broken signature. The expectations also pin the order of work: local header checks, then the
 * resolver, then the key and signature, then the authorizer. Later tests cover stored envelopes,
 * repeated checks of a kept result and the exact encoded header text.
 */
#include "platform/localtransfer/verification/verification.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"

namespace platform::localtransfer::verification {
namespace {

// Base second for the times here: the valid header lives from this value to 300 s later, and the
// tests set the clock as an offset from it.
constexpr int64_t kCreated = 1'800'000'000;

// Answers with the key it holds, counting the calls so that tests see whether the verifier got
// as far as asking.
struct FakeResolver : Resolver {
  base::Result<TrustedKey> answer;
  mutable int calls = 0;
  base::Result<TrustedKey> Resolve(const base::Context&, std::string_view key_id) const override {
    ++calls;
    // The key id is compared while a key is held. When a test stores an error instead, that error
    // is returned as it is.
    if (answer && key_id != answer->Identity.KeyID) return base::Fail("unknown key");
    return answer;
  }
};

struct FakeAuthorizer : Authorizer {
  // An empty error means "allowed", so the default lets the signer through until a test assigns a
  // refusal.
  base::Error answer;
  mutable int calls = 0;
  // Holds the arguments of the latest call alone, because each call replaces the list.
  mutable std::vector<std::string> seen;
  base::Error Check(const base::Context&, const Identity& signer, std::string_view actor,
                    std::string_view scope, std::string_view type) const override {
    ++calls;
    seen = {signer.InstallationID, std::string(actor), std::string(scope), std::string(type)};
    return answer;
  }
};

// Holds a complete, valid setup per test. Google Test builds a new fixture object for each test,
// so changes to the clock, the payload or the fakes don't carry over.
class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest() {
    signer_ = base::crypto::Ed25519Generate();
    // These values have to match the sender fields in ValidHeader, including generation 2; the key
    // tests break them one at a time.
    sender_ = {"company-1", "tuvo", "install-tuvo", "key-tuvo-1", 2};
    // The key expires a day after creation, far beyond the 300 s header window. That lets
    // StoredMode move the clock an hour ahead without the key lapsing as well.
    resolver_->answer =
        TrustedKey{sender_, std::string(signer_.public_key.begin(), signer_.public_key.end()),
                   base::Time::FromUnixSeconds(kCreated + 86400), false};
    verifier_.Resolver = resolver_;
    verifier_.Authorizer = authorizer_;
    verifier_.Recipient = {"company-1", "varnestra", "install-varnestra", "", 0};
    verifier_.AllowedPayloadTypes = {"FIELD_REPORTS", "DAILY_JOURNAL"};
    // Reads the member at call time, so assigning now_ moves the clock for this verifier and for
    // copies made from it.
    verifier_.Now = [this] { return now_; };
    payload_ = "{\"reports\":[1,2,3]}";
  }

  // The digest is computed from payload_ at the moment of the call. A test that changes payload_
  // must call this again to get a header that still matches.
  Header ValidHeader() const {
    return Header{.Protocol = std::string(kProtocol),
                  .MessageID = "message-1",
                  .TransferID = "transfer-1",
                  .CompanyID = "company-1",
                  .Product = "tuvo",
                  .InstallationID = "install-tuvo",
                  .KeyID = "key-tuvo-1",
                  .KeyGeneration = 2,
                  .ActorSubject = "user:42",
                  .RecipientCompanyID = "company-1",
                  .RecipientProduct = "varnestra",
                  .RecipientInstallationID = "install-varnestra",
                  .TargetScope = "case-9",
                  .PayloadType = "FIELD_REPORTS",
                  .PayloadSHA256 = base::crypto::Sha256Hex(payload_),
                  .CreatedAt = kCreated,
                  .ExpiresAt = kCreated + 300};
  }

  // Signs exactly the bytes it is given, even if they are not a well-formed header. This is how
  // the syntax tests get malformed headers with a genuine signature.
  Envelope Signed(std::string header_bytes) const {
    auto sig = base::crypto::Ed25519Sign(signer_.seed, header_bytes);
    return Envelope{std::move(header_bytes), payload_, std::string(sig->begin(), sig->end())};
  }
  Envelope Signed(const Header& h) const { return Signed(EncodeHeader(h)); }

  // Verifies twice, once from a const reference and once from a temporary copy, and expects the
  // same outcome. One call can therefore raise the fakes' counters by two.
  bool Accepted(const Envelope& e) const {
    base::Result<Verified> v = verifier_.Verify(base::Context::Background(), e);
    if (!v) {
      // Whatever the cause, callers must be able to recognise a refusal by this one error.
      EXPECT_TRUE(base::Is(v.error(), ErrRejected)) << v.error().Message();
    }
    // Handing the envelope over instead of having it copied must not change a single answer.
    base::Result<Verified> moved = verifier_.Verify(base::Context::Background(), Envelope(e));
    EXPECT_EQ(moved.has_value(), v.has_value());
    if (moved && v) {
      EXPECT_EQ(moved->Payload(), v->Payload());
    }
    return v.has_value();
  }

  base::crypto::Ed25519KeyPair signer_;
  Identity sender_;
  // Shared with the verifier, so a test can change the answer after the verifier has been set up.
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeAuthorizer> authorizer_ = std::make_shared<FakeAuthorizer>();
  Verifier verifier_;
  std::string payload_;
  // Ten seconds into the 300 s window, so an unchanged header is accepted by default.
  base::Time now_ = base::Time::FromUnixSeconds(kCreated + 10);
};

TEST_F(VerifierTest, AcceptsAValidEnvelopeAndKeepsItsOwnCopies) {
  Envelope e = Signed(ValidHeader());
  base::Result<Verified> v = verifier_.Verify(base::Context::Background(), e);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Header(), ValidHeader());
  // Changing the envelope, and then the returned copy, must not reach the payload held by the
  // verified result.
  e.Payload[0] = 'X';
  std::string copy = v->Payload();
  EXPECT_EQ(copy, payload_);
  copy[0] = 'Y';
  EXPECT_EQ(v->Payload(), payload_);
  // Pins the argument order: signer's installation, actor, scope, payload type. Three of them are
  // plain strings, so a swap would compile unnoticed.
  EXPECT_EQ(authorizer_->seen,
            (std::vector<std::string>{"install-tuvo", "user:42", "case-9", "FIELD_REPORTS"}));
}

TEST_F(VerifierTest, SizeLimits) {
  const std::string compact = EncodeHeader(ValidHeader());
  // White space after the object is allowed, so it pads a header to an exact size.
  const std::string at_limit = compact + std::string(kMaxHeaderBytes - compact.size(), ' ');
  EXPECT_TRUE(Accepted(Signed(at_limit)));
  // One space more is still valid JSON with a correct signature, so the length is the sole ground
  // for refusal.
  EXPECT_FALSE(Accepted(Signed(at_limit + " ")));

  Envelope e = Signed(ValidHeader());
  // An Ed25519 signature has 64 bytes. Resizing cuts it to 63, extends it to 65 with an 'x', or
  // empties it.
  for (size_t size : {size_t{63}, size_t{65}, size_t{0}}) {
    Envelope bad = e;
    bad.Signature.resize(size, 'x');
    EXPECT_FALSE(Accepted(bad)) << size;
  }

  payload_ = std::string(kMaxPayloadBytes, 'p');
  EXPECT_TRUE(Accepted(Signed(ValidHeader())));
  // The next header carries the digest of the longer payload, so the extra byte fails on size and
  // not on a digest mismatch.
  payload_.push_back('p');
  EXPECT_FALSE(Accepted(Signed(ValidHeader())));
}

TEST_F(VerifierTest, HeaderRulesAndWindow) {
  // One changed header checked at one clock second; ok is the expected verdict.
  struct Case {
    const char* name;
    std::function<void(Header&)> change;
    int64_t now_seconds;
    bool ok;
  };
  // The window includes its start and excludes its end: offsets 0 and 299 pass, while 300 fails.
  // The lifetime must be above zero and at most 300 s, so 301 fails even when checked early.
  const Case kCases[] = {
      {"lifetime of 300 s", [](Header&) {}, kCreated + 299, true},
      {"lifetime of 301 s", [](Header& h) { h.ExpiresAt = kCreated + 301; }, kCreated + 10, false},
      {"expires at creation", [](Header& h) { h.ExpiresAt = kCreated; }, kCreated, false},
      {"negative creation", [](Header& h) { h.CreatedAt = -1, h.ExpiresAt = 200; }, 0, false},
      {"checked at creation", [](Header&) {}, kCreated, true},
      {"checked at expiry", [](Header&) {}, kCreated + 300, false},
      {"checked before creation", [](Header&) {}, kCreated - 1, false},
      {"other protocol", [](Header& h) { h.Protocol = "tarnvik-product-exchange/v2"; }, kCreated,
       false},
      {"generation 0", [](Header& h) { h.KeyGeneration = 0; }, kCreated, false},
      {"same product pair", [](Header& h) { h.Product = "varnestra"; }, kCreated, false},
      {"unknown product", [](Header& h) { h.RecipientProduct = "excel"; }, kCreated, false},
      {"other company", [](Header& h) { h.CompanyID = "company-2"; }, kCreated, false},
      {"other recipient company",
       [](Header& h) { h.CompanyID = h.RecipientCompanyID = "company-2"; }, kCreated, false},
      {"other recipient installation",
       [](Header& h) { h.RecipientInstallationID = "install-other"; }, kCreated, false},
      {"payload type not allowed", [](Header& h) { h.PayloadType = "WORK_PACKAGE"; }, kCreated,
       false},
      {"second allowed type", [](Header& h) { h.PayloadType = "DAILY_JOURNAL"; }, kCreated, true},
      {"upper-case digest",
       [](Header& h) {
         // The digest must be in lower-case hex. The same value in capitals is refused.
         for (char& c : h.PayloadSHA256) c = static_cast<char>(std::toupper(c));
       },
       kCreated, false},
      {"digest of other bytes",
       [](Header& h) { h.PayloadSHA256 = base::crypto::Sha256Hex("other"); }, kCreated, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Header h = ValidHeader();
    c.change(h);
    // The added fraction probes rounding. Offset 299 becomes 299.999999 s and must still pass,
    // while offset -1 becomes one microsecond before creation and must fail.
    now_ = base::Time::FromUnixSeconds(c.now_seconds) + std::chrono::microseconds(999'999);
    // Reset for each case, since accepted cases before it have raised the count.
    resolver_->calls = 0;
    EXPECT_EQ(Accepted(Signed(h)), c.ok);
    // Local checks come before any question to the resolver.
    if (!c.ok) {
      EXPECT_EQ(resolver_->calls, 0);
    }
  }
}

// The recipient is matched by company, product and installation. Its key id and generation may
// hold other values without affecting the verdict.
TEST_F(VerifierTest, RecipientKeyIdAndGenerationAreNotCompared) {
  verifier_.Recipient.KeyID = "anything";
  verifier_.Recipient.KeyGeneration = 7;
  EXPECT_TRUE(Accepted(Signed(ValidHeader())));
}

TEST_F(VerifierTest, StrictHeaderSyntax) {
  const std::string good = EncodeHeader(ValidHeader());
  // Replaces the first match in the good header, so "{" means the opening brace. The searched text
  // must be present: otherwise find gives npos and replace throws std::out_of_range.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The message id is free text that the verifier compares with nothing here, so its length can be
  // varied alone. The limit is 512 bytes, inclusive.
  auto text_of = [&](size_t n) {
    return replace("\"message-1\"", "\"" + std::string(n, 'm') + "\"");
  };
  struct Case {
    const char* name;
    std::string header;
    bool ok;
  };
  // Each header is signed as written, so a refusal stems from the syntax. White space between
  // tokens and inside a text is fine, but a text made up of spaces alone is not.
  const Case kCases[] = {
      {"compact", good, true},
      {"spaces between tokens", replace(",\"transferId\"", " ,\n \"transferId\" "), true},
      {"duplicate key", replace("{", "{\"messageId\":\"m\","), false},
      {"unknown key", replace("{", "{\"note\":\"x\","), false},
      {"key in other case", replace("\"messageId\"", "\"MessageId\""), false},
      {"null member", replace("\"message-1\"", "null"), false},
      {"second value after", good + "{}", false},
      {"trailing garbage", good + "x", false},
      {"invalid UTF-8", replace("message-1", "message-\xff"), false},
      {"only spaces", replace("\"message-1\"", "\"   \""), false},
      {"inner spaces kept", replace("\"message-1\"", "\" m \""), true},
      {"512 bytes", text_of(512), true},
      {"513 bytes", text_of(513), false},
      {"line feed", replace("message-1", "message\\n1"), false},
      {"carriage return", replace("message-1", "message\\r1"), false},
      {"NUL", replace("message-1", "message\\u00001"), false},
      {"number as string", replace("\"keyGeneration\":2", "\"keyGeneration\":\"2\""), false},
      {"fractional number", replace("\"keyGeneration\":2", "\"keyGeneration\":2.0"), false},
      {"number too large", replace("\"keyGeneration\":2", "\"keyGeneration\":9223372036854775808"),
       false},
      {"object for text", replace("\"message-1\"", "{\"a\":1}"), false},
      {"array", replace("\"message-1\"", "[\"m\"]"), false},
      {"missing createdAt", replace(",\"createdAt\":1800000000", ""), false},
      {"missing text member", replace(",\"messageId\":\"message-1\"", ""), false},
      {"not an object", "[" + good + "]", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Decoding alone and full verification must agree, which shows that the verifier applies the
    // same strict decoder rules.
    EXPECT_EQ(DecodeHeader(c.header).has_value(), c.ok);
    EXPECT_EQ(Accepted(Signed(c.header)), c.ok);
  }
}

TEST_F(VerifierTest, KeyChecks) {
  const TrustedKey good = *resolver_->answer;
  const auto other = base::crypto::Ed25519Generate();
  struct Case {
    const char* name;
    std::function<void(TrustedKey&)> change;
    // When set, the resolver returns an error in place of a key, and change has no effect.
    bool resolver_fails = false;
  };
  // Expiry excludes its end: a key whose ExpiresAt equals the current time is already refused. The
  // identity cases show that the resolved key must agree with the header, not merely exist.
  const Case kCases[] = {
      {"revoked", [](TrustedKey& k) { k.Revoked = true; }},
      {"expired now", [this](TrustedKey& k) { k.ExpiresAt = now_; }},
      {"other generation", [](TrustedKey& k) { k.Identity.KeyGeneration = 3; }},
      {"other installation", [](TrustedKey& k) { k.Identity.InstallationID = "other"; }},
      {"other company", [](TrustedKey& k) { k.Identity.CompanyID = "company-2"; }},
      {"31-byte key", [](TrustedKey& k) { k.PublicKey.pop_back(); }},
      {"other key's signature",
       [&](TrustedKey& k) {
         // The replacement has the right length, so it gets past the size rule and fails at the
         // signature.
         k.PublicKey.assign(other.public_key.begin(), other.public_key.end());
       }},
      {"resolver error", [](TrustedKey&) {}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TrustedKey k = good;
    c.change(k);
    resolver_->answer = c.resolver_fails ? base::Result<TrustedKey>(base::Fail("down"))
                                         : base::Result<TrustedKey>(k);
    authorizer_->calls = 0;
    EXPECT_FALSE(Accepted(Signed(ValidHeader())));
    // The authorizer must not be asked about a sender whose key or signature has not been proven.
    EXPECT_EQ(authorizer_->calls, 0);
  }
  // Putting the good key back shows that the refusals came from the changes above and not from the
  // setup.
  resolver_->answer = good;
  EXPECT_TRUE(Accepted(Signed(ValidHeader())));
}

TEST_F(VerifierTest, AChangedHeaderByteBreaksTheSignature) {
  Envelope e = Signed(ValidHeader());
  // Same length and still valid JSON, but no longer the signed bytes.
  e.Header.replace(e.Header.find("case-9"), 6, "case-8");
  EXPECT_FALSE(Accepted(e));
}

TEST_F(VerifierTest, AuthorizerErrorIsOnlyRejected) {
  const base::Error own = base::Sentinel("not allowed for this case");
  authorizer_->answer = own;
  base::Result<Verified> v = verifier_.Verify(base::Context::Background(), Signed(ValidHeader()));
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrRejected));
  // The authorizer's own error must not be reachable through the result, so a caller learns that
  // the envelope was refused but not why.
  EXPECT_FALSE(base::Is(v.error(), own));
  EXPECT_EQ(v.error().Message(), "exchange verification rejected");
}

TEST_F(VerifierTest, MissingResolverOrAuthorizer) {
  // The copies keep the clock and the other fake, so each lacks exactly one collaborator.
  Verifier no_resolver = verifier_, no_authorizer = verifier_;
  no_resolver.Resolver = nullptr;
  no_authorizer.Authorizer = nullptr;
  const Envelope e = Signed(ValidHeader());
  EXPECT_FALSE(no_resolver.Verify(base::Context::Background(), e));
  EXPECT_FALSE(no_authorizer.Verify(base::Context::Background(), e));
}

TEST_F(VerifierTest, StoredMode) {
  const Envelope e = Signed(ValidHeader());
  now_ = base::Time::FromUnixSeconds(kCreated + 3600);  // the header window has long passed
  // Confirms that ordinary verification refuses this envelope now. Acceptance below must then come
  // from the stored acceptance time.
  ASSERT_FALSE(Accepted(e));
  struct Case {
    const char* name;
    // The header window is judged at this time instead of the current one: 5 s after creation
    // passes although the clock stands at 3600 s.
    base::Time accepted_at;
    bool ok;
  };
  const Case kCases[] = {
      {"inside the window", base::Time::FromUnixSeconds(kCreated + 5), true},
      {"at creation", base::Time::FromUnixSeconds(kCreated), true},
      {"at expiry", base::Time::FromUnixSeconds(kCreated + 300), false},
      {"zero time", base::Time(), false},
      {"in the future", now_ + std::chrono::seconds(1), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<Verified> v =
        verifier_.RevalidateStored(base::Context::Background(), e, c.accepted_at);
    EXPECT_EQ(v.has_value(), c.ok);
    EXPECT_EQ(verifier_.RevalidateStored(base::Context::Background(), Envelope(e), c.accepted_at)
                  .has_value(),
              c.ok);
  }
  // Key validity is judged now.
  resolver_->answer->ExpiresAt = now_ - std::chrono::seconds(1);
  // The same acceptance time passed above, so the expired key alone causes this refusal.
  EXPECT_FALSE(verifier_.RevalidateStored(base::Context::Background(), e,
                                          base::Time::FromUnixSeconds(kCreated + 5)));
}

TEST_F(VerifierTest, Revalidate) {
  // A default-constructed result stands for nothing verified: it refuses revalidation and yields
  // an empty payload and header.
  EXPECT_TRUE(base::Is(Verified().Revalidate(base::Context::Background()), ErrRejected));
  EXPECT_EQ(Verified().Payload(), "");
  EXPECT_EQ(Verified().Header(), Header());

  base::Result<Verified> v = verifier_.Verify(base::Context::Background(), Signed(ValidHeader()));
  ASSERT_TRUE(v);
  // Revalidate returns an error, so false here means success.
  EXPECT_FALSE(v->Revalidate(base::Context::Background()));
  // A withdrawn authorization, then a passed window, stop the kept document.
  authorizer_->answer = base::Error("withdrawn");
  EXPECT_TRUE(base::Is(v->Revalidate(base::Context::Background()), ErrRejected));
  // Allowed again, so the next refusal can come only from the clock, which then stands exactly at
  // the excluded end of the window.
  authorizer_->answer = {};
  now_ = base::Time::FromUnixSeconds(kCreated + 300);
  EXPECT_TRUE(base::Is(v->Revalidate(base::Context::Background()), ErrRejected));
}

TEST(EncodeHeader, WritesAllMembersInOrderWithoutSpaces) {
  Header h;
  h.Protocol = "p";
  h.MessageID = "m<&>";
  h.KeyGeneration = 1;
  h.CreatedAt = 5;
  h.ExpiresAt = 9;
  EXPECT_EQ(EncodeHeader(h),
            "{\"protocol\":\"p\",\"messageId\":\"m\\u003c\\u0026\\u003e\",\"transferId\":\"\","
            "\"companyId\":\"\",\"product\":\"\",\"installationId\":\"\",\"keyId\":\"\","
            "\"keyGeneration\":1,\"actorSubject\":\"\",\"recipientCompanyId\":\"\","
            "\"recipientProduct\":\"\",\"recipientInstallationId\":\"\",\"targetScope\":\"\","
            "\"payloadType\":\"\",\"payloadSha256\":\"\",\"createdAt\":5,\"expiresAt\":9}");
}

}  // namespace
}  // namespace platform::localtransfer::verification
