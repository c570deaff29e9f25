/*
 * Exercises receipt signing and verification against a fake authority, and the strict document
 * decoder on hand-built JSON. The fixture registers the receiver's key, has the fake allow the
 * outbound check and builds a signed original document. SignNow and Verifies read the fixture's
 * fields at the time of the call, so a test changes expected_, saved_ or a fake reply first and
 * then calls them. HandMade and PayloadJson assemble receipts without going through Sign, which
 * lets Verify be given correctly signed receipts with wrong contents.
 */
#include "platform/localtransfer/receipt/receipt.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "tests/fakes/product_exchange_authority.h"
#include "tests/tls/test_ca.h"

namespace platform::localtransfer::receipt {
namespace {

using verification::Envelope;
using verification::Header;

constexpr std::string_view kCompany = "6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a";
constexpr std::string_view kSenderInstallation = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kReceiverInstallation = "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d";
// The base second of the tests: the original lives from here to 300 seconds later, saved_ is
// received at +5 and now_ is +10.
constexpr int64_t kCreated = 1'800'000'000;

// A registered installation key with its private half.
struct Holder {
  base::crypto::Ed25519KeyPair pair;
  authority::Key key;
  // Sign takes the 32-byte seed and the 32-byte public key joined, whereas Ed25519Sign in this
  // fixture is given the seed alone.
  std::string PrivateKey64() const {
    return std::string(pair.seed.begin(), pair.seed.end()) +
           std::string(pair.public_key.begin(), pair.public_key.end());
  }
};

// Each call generates fresh keys, and the key id is derived from the signing public key, so two
// holders get different ids and do not overwrite each other's reply in the fake.
Holder MakeHolder(std::string_view product, std::string_view installation, std::string_view actor) {
  Holder h{base::crypto::Ed25519Generate(), {}};
  h.key.identity = {std::string(kCompany), std::string(product), std::string(installation),
                    authority::SigningKeyID(h.pair.public_key), 1};
  h.key.ActorSubject = std::string(actor);
  h.key.SigningPublicKey = base::encoding::Base64Encode(h.pair.public_key);
  // Only the public half is kept, since nothing here decrypts with this key.
  h.key.EncryptionPublicKey =
      base::encoding::Base64Encode(base::crypto::X25519Generate().public_key);
  // A day is far longer than the 300-second windows, so the key's expiry plays no part unless a
  // test shortens it.
  h.key.ExpiresAt = base::Time::FromUnixSeconds(kCreated + 86400);
  return h;
}

// gtest constructs a new fixture for each test, so a changed reply, key or saved_ does not reach
// the next one.
class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = vtest::TestCA::Create();
    // A fatal failure in SetUp keeps gtest from running the test body, which is why the tests use
    // fake_ and client_ without checking them.
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto fake = vtest::FakeProductExchangeAuthority::Start(*ca_);
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    auto client = authority::New(
        fake_->origin(), [](const base::Context&) { return std::string("cred"); },
        fake_->Transport());
    ASSERT_TRUE(client);
    client_ = *client;

    sender_ = MakeHolder("tuvo", kSenderInstallation, "device:tuvo");
    receiver_ = MakeHolder("varnestra", kReceiverInstallation, "installation:varnestra");
    // Only the receiver's key gets a reply. The sender signs the original document, but no reply
    // is set up for the sender's key.
    Register(receiver_.key);
    fake_->Reply("POST /api/product-exchange/outbound-check",
                 {200, vtest::FakeProductExchangeAuthority::Data(R"({"authorized":true})")});

    // The original header. PayloadSHA256 must be the hash of "reports", because ExpectedFor puts
    // exactly that payload into the document.
    original_ = Header{.Protocol = std::string(verification::kProtocol),
                       .MessageID = "message-1",
                       .TransferID = "transfer-1",
                       .CompanyID = std::string(kCompany),
                       .Product = "tuvo",
                       .InstallationID = std::string(kSenderInstallation),
                       .KeyID = sender_.key.identity.KeyID,
                       .KeyGeneration = 1,
                       .ActorSubject = "device:tuvo",
                       .RecipientCompanyID = std::string(kCompany),
                       .RecipientProduct = "varnestra",
                       .RecipientInstallationID = std::string(kReceiverInstallation),
                       .TargetScope = "case-1",
                       .PayloadType = "FIELD_REPORTS",
                       .PayloadSHA256 = base::crypto::Sha256Hex("reports"),
                       .CreatedAt = kCreated,
                       .ExpiresAt = kCreated + 300};
    expected_ = ExpectedFor(original_);
    saved_ = {base::uuid::NewV4(), base::Time::FromUnixSeconds(kCreated + 5)};
  }

  // Registering a changed key under the same id replaces what the authority answers, while the
  // private half in the Holder stays as it was.
  void Register(const authority::Key& k) {
    fake_->Reply("GET /api/product-exchange/keys/" + k.identity.KeyID,
                 {200, vtest::FakeProductExchangeAuthority::Data(authority::KeyToJson(k))});
  }

  // Builds a consistent expectation: the header bytes are encoded once, then signed, embedded in
  // the document and returned, so all three uses agree byte for byte. The payload is fixed, so a
  // header passed in must carry the hash of "reports".
  Expected ExpectedFor(const Header& h) const {
    std::string header_bytes = verification::EncodeHeader(h);
    auto sig = base::crypto::Ed25519Sign(sender_.pair.seed, header_bytes);
    std::string doc =
        EncodeDocument(Envelope{header_bytes, "reports", std::string(sig->begin(), sig->end())});
    return Expected{header_bytes, doc, transport_id_};
  }

  base::Result<std::string> SignNow(base::Time now) {
    return Sign(base::Context::Background(), client_, receiver_.PrivateKey64(), now, expected_,
                saved_);
  }
  // Besides the yes or no, this checks that a refusal is ErrRejected, so a plain EXPECT_FALSE on
  // it covers the kind of error too.
  bool Verifies(std::string_view encoded, base::Time now) {
    base::Result<Payload> p = Verify(base::Context::Background(), client_, encoded, now, expected_);
    if (!p) {
      EXPECT_TRUE(base::Is(p.error(), ErrRejected));
    }
    return p.has_value();
  }

  // A receipt as a receiver would sign it, with a payload and header of the test's choosing.
  std::string HandMade(const Holder& signer, std::string payload_json,
                       const std::function<void(Header&)>& change = nullptr) const {
    // The defaults make an acceptable receipt: the signer is the sender, the original sender is
    // the recipient, the scope is the original's and the window runs 300 seconds from now_.
    Header r{.Protocol = std::string(verification::kProtocol),
             .MessageID = "m",
             .TransferID = "t",
             .CompanyID = signer.key.identity.CompanyID,
             .Product = signer.key.identity.Product,
             .InstallationID = signer.key.identity.InstallationID,
             .KeyID = signer.key.identity.KeyID,
             .KeyGeneration = 1,
             .ActorSubject = signer.key.ActorSubject,
             .RecipientCompanyID = std::string(kCompany),
             .RecipientProduct = "tuvo",
             .RecipientInstallationID = std::string(kSenderInstallation),
             .TargetScope = "case-1",
             .PayloadType = "TRANSFER_RECEIPT",
             .PayloadSHA256 = base::crypto::Sha256Hex(payload_json),
             .CreatedAt = kCreated + 10,
             .ExpiresAt = kCreated + 310};
    // The change is applied before encoding and signing, so the altered header still has a valid
    // signature. A refusal then comes from the altered value and not from a broken signature.
    if (change) change(r);
    std::string header = verification::EncodeHeader(r);
    auto sig = base::crypto::Ed25519Sign(signer.pair.seed, header);
    return EncodeDocument(Envelope{header, payload_json, std::string(sig->begin(), sig->end())});
  }
  // Writes the payload by hand. The drop argument names one member to leave out, and its empty
  // default matches none; receipt_id replaces the saved id when it is not empty. Values are not
  // escaped, which works because they are ids, digests, a timestamp and plain words.
  std::string PayloadJson(std::string_view drop = "", std::string_view receipt_id = "") const {
    std::string out = "{";
    auto add = [&](std::string_view k, std::string v) {
      if (k == drop) return;
      // A length above 1 means a member already follows the brace. Testing the length rather than
      // the member's name keeps the JSON valid when "format", the first member, is the one
      // dropped.
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(k) + "\":\"" + v + "\"";
    };
    add("format", "tarnvik-transfer-receipt/v1");
    add("kind", "TRANSFER_RECEIPT");
    add("receiptId", receipt_id.empty() ? saved_.ReceiptID.ToString() : std::string(receipt_id));
    add("originalMessageId", "message-1");
    add("originalTransferId", "transfer-1");
    // Both digests are taken from expected_ at the time of the call, so expected_ has to be final
    // before the payload is built.
    add("originalHeaderSha256", base::crypto::Sha256Hex(expected_.OriginalHeaderBytes));
    add("documentSha256", base::crypto::Sha256Hex(expected_.OriginalDocument));
    add("transportTransferId", transport_id_.ToString());
    add("receivedAt", base::timeutil::FormatRfc3339(saved_.ReceivedAt));
    return out + "}";
  }

  // Members are destroyed in reverse order, so the client goes before the fake server it talks to,
  // and the server before the CA it was started with.
  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<vtest::FakeProductExchangeAuthority> fake_;
  std::shared_ptr<const authority::Client> client_;
  Holder sender_, receiver_;
  Header original_;
  // Initialised here because SetUp already needs it when ExpectedFor fills expected_.
  base::uuid::Uuid transport_id_ = base::uuid::NewV4();
  Expected expected_;
  Saved saved_;
  const base::Time now_ = base::Time::FromUnixSeconds(kCreated + 10);
};

// Full round trip, followed by a look at the header that Sign produced. The parties are swapped
// compared with the original, and the window of kCreated + 10 to kCreated + 310 starts at the
// signing time, not at the original's creation.
TEST_F(ReceiptTest, SignedReceiptVerifiesAndBindsTheDelivery) {
  base::Result<std::string> encoded = SignNow(now_);
  ASSERT_TRUE(encoded);
  base::Result<Payload> p = Verify(base::Context::Background(), client_, *encoded, now_, expected_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ReceiptID, saved_.ReceiptID);
  EXPECT_EQ(p->OriginalMessageID, "message-1");
  EXPECT_EQ(p->TransportTransferID, transport_id_);
  EXPECT_EQ(p->DocumentSHA256, base::crypto::Sha256Hex(expected_.OriginalDocument));
  EXPECT_EQ(p->ReceivedAt, saved_.ReceivedAt);

  base::Result<Envelope> e = DecodeDocument(*encoded);
  ASSERT_TRUE(e);
  base::Result<Header> h = verification::DecodeHeader(e->Header);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->InstallationID, kReceiverInstallation);
  EXPECT_EQ(h->RecipientInstallationID, kSenderInstallation);
  EXPECT_EQ(h->ActorSubject, "installation:varnestra");
  EXPECT_EQ(h->CreatedAt, kCreated + 10);
  EXPECT_EQ(h->ExpiresAt, kCreated + 310);
  // The sender's outbound question is asked again for the original transfer.
  const auto seen = fake_->seen();
  // Taking the last entry also fixes the order: Verify may make no request after the outbound
  // check. The body must hold the original's recipient, actor, scope and type, not those of the
  // receipt.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/api/product-exchange/outbound-check");
  EXPECT_EQ(seen.back().body, "{\"recipientInstallationId\":\"" +
                                  std::string(kReceiverInstallation) +
                                  "\",\"actorSubject\":\"device:tuvo\",\"targetScope\":\"case-1\","
                                  "\"payloadType\":\"FIELD_REPORTS\"}");
}

TEST_F(ReceiptTest, DecodeDocumentIsStrict) {
  // The filler has the right length but signs nothing. The decoder accepts it, so checking the
  // signature remains a separate step for the reader of the document.
  const std::string sig = base::encoding::Base64Encode(std::string(64, 's'));
  const std::string header = verification::EncodeHeader(original_);
  // The payload is the base64 of "reports". The tail carries everything after it, its leading
  // comma included, so a case can leave out, repeat or add members.
  auto doc = [&](std::string h, std::string tail) {
    return "{\"header\":" + h + ",\"payload\":\"cmVwb3J0cw==\"" + tail + "}";
  };
  // The opening {"a":" takes 6 bytes and the closing "} takes 2, hence 8192 - 8 filler characters.
  // The header also lacks all envelope fields, so the decoder is shown not to look at them.
  const std::string big_header = "{\"a\":\"" + std::string(8192 - 8, 'x') + "\"}";
  ASSERT_EQ(big_header.size(), 8192u);
  struct Case {
    const char* name;
    std::string document;
    bool ok;
  };
  // The two size cases near the limit differ in where the extra space sits: after the header
  // object it does not count, inside the string value it makes the header 8193 bytes. A 64-byte
  // signature encodes to 88 characters ending in "==", so cutting two characters removes just the
  // padding.
  const Case kCases[] = {
      {"complete", doc(header, ",\"signature\":\"" + sig + "\""), true},
      {"header of 8192 bytes", doc(big_header, ",\"signature\":\"" + sig + "\""), true},
      {"white space after an 8192-byte header",
       doc(big_header + " ", ",\"signature\":\"" + sig + "\""), true},
      {"without signature", doc(header, ""), false},
      {"extra key", doc(header, ",\"signature\":\"" + sig + "\",\"x\":1"), false},
      {"duplicate key", doc(header, ",\"signature\":\"" + sig + "\",\"payload\":\"\""), false},
      {"null member", doc(header, ",\"signature\":null"), false},
      {"trailing data", doc(header, ",\"signature\":\"" + sig + "\"") + "x", false},
      {"63-byte signature",
       doc(header, ",\"signature\":\"" + base::encoding::Base64Encode(std::string(63, 's')) + "\""),
       false},
      {"unpadded base64", doc(header, ",\"signature\":\"" + sig.substr(0, sig.size() - 2) + "\""),
       false},
      {"header of 8193 bytes",
       doc(big_header.substr(0, 6) + " " + big_header.substr(6), ",\"signature\":\"" + sig + "\""),
       false},
      {"empty", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<Envelope> e = DecodeDocument(c.document);
    EXPECT_EQ(e.has_value(), c.ok);
  }
  // The header is taken byte for byte, white space inside it included.
  const std::string spaced = "{ \"a\" : 1 }";
  // The signature and the digest cover the header's exact bytes, so a decoder that parsed and
  // rewrote them would break verification.
  base::Result<Envelope> e = DecodeDocument(doc(spaced, ",\"signature\":\"" + sig + "\""));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Header, spaced);
  EXPECT_EQ(e->Payload, "reports");
}

TEST_F(ReceiptTest, DecodeDocumentTakesDocumentsUpTo16MiB) {
  constexpr size_t kLimit = 16'777'216;
  const std::string prefix =
      "{\"header\":" + verification::EncodeHeader(original_) + ",\"payload\":\"";
  const std::string suffix =
      "\",\"signature\":\"" + base::encoding::Base64Encode(std::string(64, 's')) + "\"";
  // The largest whole base64 groups that fit; white space inside the object makes up the rest.
  const size_t groups = (kLimit - prefix.size() - suffix.size() - 1) / 4;
  std::string payload(groups * 3, '\0');
  // The multiplier is odd, so the pattern runs through all 256 byte values, zero bytes and high
  // bytes included, before it repeats.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
  std::string at_limit = prefix + base::encoding::Base64Encode(payload) + suffix;
  at_limit += std::string(kLimit - 1 - at_limit.size(), ' ') + "}";
  ASSERT_EQ(at_limit.size(), kLimit);
  base::Result<Envelope> e = DecodeDocument(at_limit);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Payload, payload);
  EXPECT_EQ(e->Header, verification::EncodeHeader(original_));
  EXPECT_EQ(e->Signature, std::string(64, 's'));

  // The extra space goes before the closing brace, so the document is still well-formed JSON and
  // its size, one byte over, is the reason for the refusal.
  std::string over = at_limit;
  over.insert(over.size() - 1, " ");
  EXPECT_FALSE(DecodeDocument(over));
}

TEST_F(ReceiptTest, PayloadMustCarryAllNineMembers) {
  for (std::string_view key :
       {"format", "kind", "receiptId", "originalMessageId", "originalTransferId",
        "originalHeaderSha256", "documentSha256", "transportTransferId", "receivedAt"}) {
    SCOPED_TRACE(key);
    // HandMade hashes and signs the shortened payload, so the digest and signature are right and
    // the absent member is what remains to be refused.
    EXPECT_FALSE(Verifies(HandMade(receiver_, PayloadJson(key)), now_));
  }
  // The complete hand-made payload has to pass, or the refusals above could have some other cause.
  EXPECT_TRUE(Verifies(HandMade(receiver_, PayloadJson()), now_));
  EXPECT_FALSE(
      Verifies(HandMade(receiver_, PayloadJson("", "00000000-0000-0000-0000-000000000000")), now_));
  std::string other_kind = PayloadJson();
  // The 18 characters are the 16 of the word and its two quotes. The header's PayloadType stays as
  // it was, so this tests the kind inside the payload on its own.
  other_kind.replace(other_kind.find("\"TRANSFER_RECEIPT\""), 18, "\"DELIVERY_RECEIPT\"");
  EXPECT_FALSE(Verifies(HandMade(receiver_, other_kind), now_));
}

// ReceivedAt must be at or after the original's creation, before its expiry, and not later than
// now. The cases around the expiry use a now of 301 seconds so that the last condition does not
// interfere; they also show that a receipt may be signed after the original has expired.
TEST_F(ReceiptTest, ReceivedAtMustLieInTheOriginalWindow) {
  struct Case {
    const char* name;
    base::Time received, now;
    bool ok;
  };
  const base::Time created = base::Time::FromUnixSeconds(kCreated);
  const Case kCases[] = {
      {"at the original creation", created, now_, true},
      {"last microsecond of the window", created + std::chrono::microseconds(299'999'999),
       created + std::chrono::seconds(301), true},
      {"at the original expiry", created + std::chrono::seconds(300),
       created + std::chrono::seconds(301), false},
      {"before the original creation", created - std::chrono::seconds(1), now_, false},
      {"one second after now", now_ + std::chrono::seconds(1), now_, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    saved_.ReceivedAt = c.received;
    base::Result<std::string> encoded = SignNow(c.now);
    // Sign itself refuses a bad time, so there is only something to verify in the accepted cases.
    EXPECT_EQ(encoded.has_value(), c.ok);
    if (encoded) {
      EXPECT_TRUE(Verifies(*encoded, c.now));
    }
  }
}

// Each case alters what the authority reports for the receiver's key id, while the private key and
// the transfer stay the same.
TEST_F(ReceiptTest, SigningNeedsTheOriginalRecipientsOwnValidKey) {
  struct Case {
    const char* name;
    std::function<void(authority::Key&)> change;
  };
  const Case kCases[] = {
      {"expired", [](authority::Key& k) { k.ExpiresAt = base::Time::FromUnixSeconds(kCreated); }},
      {"revoked", [](authority::Key& k) { k.Revoked = true; }},
      {"another installation",
       [](authority::Key& k) {
         k.identity.InstallationID = "1b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d";
       }},
      {"empty actor", [](authority::Key& k) { k.ActorSubject.clear(); }},
      {"another key under our id",
       [](authority::Key& k) {
         k.SigningPublicKey =
             base::encoding::Base64Encode(base::crypto::Ed25519Generate().public_key);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each round keeps one case's change from carrying over into the next.
    authority::Key k = receiver_.key;
    c.change(k);
    Register(k);
    EXPECT_FALSE(SignNow(now_));
  }
  // Signing works again once the proper key is back, which ties the refusals to the changes. The
  // last call passes 63 bytes of private key and fails although the registered key is good.
  Register(receiver_.key);
  EXPECT_TRUE(SignNow(now_));
  EXPECT_FALSE(Sign(base::Context::Background(), client_, receiver_.PrivateKey64().substr(1), now_,
                    expected_, saved_));
}

TEST_F(ReceiptTest, HeaderExpiryIsCappedByTheKeysExpiry) {
  authority::Key k = receiver_.key;
  // The key ends at kCreated + 130.7 seconds, earlier than the usual kCreated + 310. Header times
  // are whole seconds and the cap rounds down to 130, since rounding up would let the receipt
  // outlive the key.
  k.ExpiresAt = now_ + std::chrono::microseconds(120'700'000);
  Register(k);
  base::Result<std::string> encoded = SignNow(now_);
  ASSERT_TRUE(encoded);
  auto h = verification::DecodeHeader(DecodeDocument(*encoded)->Header);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ExpiresAt, kCreated + 130);
  // A key that ends within the creation second leaves no window at all.
  k.ExpiresAt = now_ + std::chrono::microseconds(500'000);
  Register(k);
  EXPECT_FALSE(SignNow(now_));
}

TEST_F(ReceiptTest, EncodedSizeLimit) {
  base::Result<std::string> encoded = SignNow(now_);
  ASSERT_TRUE(encoded);
  // White space between the document's members keeps it valid while it grows.
  std::string at_limit = *encoded;
  // The spaces go outside the header object, so the signed bytes do not change. The first
  // insertion reaches the limit exactly and the later one passes it by a single byte.
  at_limit.insert(at_limit.size() - 1, std::string(kMaxReceiptBytes - encoded->size(), ' '));
  EXPECT_TRUE(Verifies(at_limit, now_));
  at_limit.insert(at_limit.size() - 1, " ");
  EXPECT_FALSE(Verifies(at_limit, now_));
}

TEST_F(ReceiptTest, RefusedReceipts) {
  // A sibling with the same company and product and a valid registered key of its own. Its receipt
  // is correctly signed, but the original was addressed to another installation.
  Holder colleague =
      MakeHolder("varnestra", "2b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d", "installation:other");
  Register(colleague.key);
  EXPECT_FALSE(Verifies(HandMade(colleague, PayloadJson()), now_));
  // The scope must repeat the original's, and the actor in the next check must be the one
  // registered for the signing key.
  EXPECT_FALSE(Verifies(
      HandMade(receiver_, PayloadJson(), [](Header& h) { h.TargetScope = "case-2"; }), now_));
  EXPECT_FALSE(Verifies(
      HandMade(receiver_, PayloadJson(), [](Header& h) { h.ActorSubject = "user:someone"; }),
      now_));

  base::Result<std::string> encoded = SignNow(now_);
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(Verifies(*encoded, now_));
  // The receipt's own window is live.
  EXPECT_FALSE(Verifies(*encoded, now_ + std::chrono::seconds(300)));
  // The receipt accepted above is refused once the authority withdraws the transfer. This comes
  // last because the new reply stays in force for the rest of the test.
  fake_->Reply("POST /api/product-exchange/outbound-check",
               {200, vtest::FakeProductExchangeAuthority::Data(R"({"authorized":false})")});
  EXPECT_FALSE(Verifies(*encoded, now_));
}

TEST_F(ReceiptTest, AnInconsistentExpectationIsRefusedBeforeAnyRequest) {
  base::Result<std::string> encoded = SignNow(now_);
  ASSERT_TRUE(encoded);
  // SignNow has made requests of its own; without clearing them the final check for an empty list
  // would fail.
  fake_->ClearSeen();
  // The same document with other white space no longer holds the header bytes as signed.
  Expected respaced = expected_;
  // The first match lies in the header. The added space leaves valid JSON with the same meaning,
  // but OriginalHeaderBytes no longer matches what the document contains.
  const size_t inside = respaced.OriginalDocument.find(",\"messageId\"");
  respaced.OriginalDocument.insert(inside + 1, " ");
  Expected nil_transport = expected_;
  nil_transport.TransportTransferID = base::uuid::Nil();
  Expected other_payload = ExpectedFor(original_);
  // The header still names the hash of "reports", which the payload "other" does not have. The
  // filler signature has the right length, so the document still decodes.
  other_payload.OriginalDocument =
      EncodeDocument({other_payload.OriginalHeaderBytes, "other", std::string(64, 's')});
  for (const Expected* e : {&respaced, &nil_transport, &other_payload}) {
    EXPECT_FALSE(Verify(base::Context::Background(), client_, *encoded, now_, *e));
    EXPECT_FALSE(
        Sign(base::Context::Background(), client_, receiver_.PrivateKey64(), now_, *e, saved_));
  }
  EXPECT_TRUE(fake_->seen().empty());
}

}  // namespace
}  // namespace platform::localtransfer::receipt
