/*
 * Issues and checks receipts: signed documents in which the recipient of a transfer confirms what
 * it received and when. Sign and Verify both start with original, which checks that the expected
 * header and document belong together, and both hold the receipt's payload against that
 * expectation with matches. Sign looks up its own key and signs a new header; Verify unpacks the
 * envelope and runs a Verifier with originalGrant as its authorizer. The signature covers the
 * header's bytes, and the header carries the payload's digest. Failures come back as ErrRejected,
 * with no hint of the cause.
 */
#include "platform/localtransfer/receipt/receipt.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"

namespace platform::localtransfer::receipt {
namespace {

using verification::Header;

// Caps the document as a whole at the payload limit. Base64 turns 3 bytes into 4 characters, so a
// payload inside a document can fill at most about three quarters of it.
constexpr size_t kMaxDocumentBytes = verification::kMaxPayloadBytes;

std::string digest(base::encoding::ByteView bytes) { return base::crypto::Sha256Hex(bytes); }

bool validProduct(std::string_view p) { return p == "varnestra" || p == "tuvo" || p == "ovk"; }

// One object with exactly the listed members, none null, nothing after it. The parsed value
// keeps the members' spans so that raw members can be taken byte for byte.
base::Result<base::json::Value> strict(std::string_view bytes,
                                       std::initializer_list<std::string_view> keys,
                                       size_t max_bytes) {
  // The reader refuses invalid UTF-8 anywhere in the document, so no pass of its own is needed.
  base::json::ReadOptions options;
  options.max_bytes = max_bytes;
  options.record_spans = true;
  // Every caller reads the members while bytes is still at hand; the payload's text is not
  // copied a second time before it is decoded.
  options.borrow_text = true;
  base::Result<base::json::Value> doc = base::json::Parse(bytes, options);
  if (!doc || !doc->is_object()) return base::Fail(ErrRejected);
  // The loop refuses unknown and null members, so the final count tells whether one is missing: a
  // document with just header and payload gives 2 against 3 keys.
  std::set<std::string_view> seen;
  for (const base::json::Member& m : std::as_const(*doc).members()) {
    if (std::find(keys.begin(), keys.end(), m.key.view()) == keys.end() || m.value.is_null()) {
      return base::Fail(ErrRejected);
    }
    seen.insert(m.key.view());
  }
  if (seen.size() != keys.size()) return base::Fail(ErrRejected);
  return doc;
}

std::optional<std::string> TextOf(const base::json::Value& doc, std::string_view key) {
  const base::json::Value* v = doc.Find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->string_value());
}

std::optional<std::string> Base64Of(const base::json::Value& doc, std::string_view key) {
  // Decoded straight from the parsed text: a payload's text is up to 16 MiB.
  const base::json::Value* v = doc.Find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  base::Result<std::string> bytes = base::encoding::Base64DecodeToString(v->string_value());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool ValidOriginalText(std::string_view s) {
  // The set is given with its length, 3, because it starts with a zero byte: read as a plain C
  // string it would be empty and nothing would be found. The 512 counts bytes, not characters.
  return base::unicode::ValidUtf8(s) && !base::unicode::TrimSpace(s).empty() && s.size() <= 512 &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The original header, once the expectation is consistent in itself.
base::Result<Header> original(const Expected& e) {
  if (e.OriginalHeaderBytes.empty() || e.OriginalHeaderBytes.size() > 8192 ||
      e.OriginalDocument.empty() || e.OriginalDocument.size() > kMaxDocumentBytes ||
      e.TransportTransferID.IsNil()) {
    return base::Fail(ErrRejected);
  }
  // The header was decoded strictly when the document arrived; here it is only read.
  base::Result<Header> decoded = verification::DecodeHeader(e.OriginalHeaderBytes);
  if (!decoded) return base::Fail(ErrRejected);
  const Header& h = *decoded;
  // Sender and recipient share a company but differ in product. CreatedAt is known to be
  // non-negative and below ExpiresAt before the two are subtracted, so the lifetime cannot
  // overflow.
  if (h.Protocol != verification::kProtocol || h.CompanyID.empty() ||
      h.CompanyID != h.RecipientCompanyID || h.Product == h.RecipientProduct ||
      h.InstallationID.empty() || h.RecipientInstallationID.empty() || h.ActorSubject.empty() ||
      h.TargetScope.empty() || h.PayloadType.empty() || h.CreatedAt < 0 ||
      h.CreatedAt >= h.ExpiresAt || h.ExpiresAt - h.CreatedAt > verification::kMaxLifetimeSeconds) {
    return base::Fail(ErrRejected);
  }
  // Ties the parts together: the document must hold the very header bytes expected, and its
  // payload must have the digest that header names.
  base::Result<verification::Envelope> document = DecodeDocument(e.OriginalDocument);
  if (!document || document->Header != e.OriginalHeaderBytes ||
      digest(document->Payload) != h.PayloadSHA256) {
    return base::Fail(ErrRejected);
  }
  if (h.KeyID.empty() || h.KeyGeneration < 1 || !validProduct(h.Product) ||
      !validProduct(h.RecipientProduct) || !ValidOriginalText(h.MessageID) ||
      !ValidOriginalText(h.TransferID)) {
    return base::Fail(ErrRejected);
  }
  return decoded;
}

// Used by both sides, so Sign does not issue a payload that Verify would refuse here for the same
// expectation at the same time or later.
bool matches(const Expected& e, base::Time now, const Payload& p, const Header& h) {
  // Whole seconds, as in the header. For a header valid from 1000 to 1300, a document received at
  // 1000 or 1299 passes, one at 999 or 1300 does not.
  const int64_t received = p.ReceivedAt.UnixSeconds();
  return p.Format == kFormat && p.Kind == kKind && !p.ReceiptID.IsNil() &&
         p.OriginalMessageID == h.MessageID && p.OriginalTransferID == h.TransferID &&
         p.OriginalHeaderSHA256 == digest(e.OriginalHeaderBytes) &&
         p.DocumentSHA256 == digest(e.OriginalDocument) &&
         p.TransportTransferID == e.TransportTransferID && p.ReceivedAt != base::Time() &&
         p.ReceivedAt <= now &&
         // A document received outside its own validity window cannot be receipted.
         received >= h.CreatedAt && received < h.ExpiresAt;
}

// The members go out in a fixed order, so equal payloads give equal bytes. DecodePayload finds
// them by name and does not depend on that order.
std::string EncodePayload(const Payload& p) {
  std::string out;
  auto text = [&](std::string_view k, std::string_view v) {
    out += out.empty() ? "{" : ",";
    base::json::AppendQuoted(out, k);
    out += ':';
    base::json::AppendQuoted(out, v);
  };
  text("format", p.Format);
  text("kind", p.Kind);
  text("receiptId", p.ReceiptID.ToString());
  text("originalMessageId", p.OriginalMessageID);
  text("originalTransferId", p.OriginalTransferID);
  text("originalHeaderSha256", p.OriginalHeaderSHA256);
  text("documentSha256", p.DocumentSHA256);
  text("transportTransferId", p.TransportTransferID.ToString());
  text("receivedAt", base::timeutil::FormatRfc3339Nano(p.ReceivedAt));
  out += '}';
  return out;
}

// Checks form alone: the members, their types, both ids and the time. Whether the values fit the
// transfer is left to matches, which also refuses a nil receipt id or an unset time.
base::Result<Payload> DecodePayload(std::string_view bytes) {
  base::Result<base::json::Value> doc =
      strict(bytes,
             {"format", "kind", "receiptId", "originalMessageId", "originalTransferId",
              "originalHeaderSha256", "documentSha256", "transportTransferId", "receivedAt"},
             kMaxReceiptBytes);
  if (!doc) return base::Fail(ErrRejected);
  Payload p;
  std::optional<std::string> receipt_id = TextOf(*doc, "receiptId");
  std::optional<std::string> transport_id = TextOf(*doc, "transportTransferId");
  std::optional<std::string> received_at = TextOf(*doc, "receivedAt");
  // The order here is that of the indexes 0 to 5 used below; a new text member must be added in
  // both places as well as in the list given to strict.
  std::optional<std::string> texts[] = {TextOf(*doc, "format"),
                                        TextOf(*doc, "kind"),
                                        TextOf(*doc, "originalMessageId"),
                                        TextOf(*doc, "originalTransferId"),
                                        TextOf(*doc, "originalHeaderSha256"),
                                        TextOf(*doc, "documentSha256")};
  for (const auto& t : texts) {
    if (!t) return base::Fail(ErrRejected);
  }
  if (!receipt_id || !transport_id || !received_at) return base::Fail(ErrRejected);
  base::Result<base::uuid::Uuid> rid = base::uuid::Parse(*receipt_id);
  base::Result<base::uuid::Uuid> tid = base::uuid::Parse(*transport_id);
  base::Result<base::Time> at = base::timeutil::ParseRfc3339(*received_at);
  if (!rid || !tid || !at) return base::Fail(ErrRejected);
  p.Format = *texts[0];
  p.Kind = *texts[1];
  p.OriginalMessageID = *texts[2];
  p.OriginalTransferID = *texts[3];
  p.OriginalHeaderSHA256 = *texts[4];
  p.DocumentSHA256 = *texts[5];
  p.ReceiptID = *rid;
  p.TransportTransferID = *tid;
  p.ReceivedAt = *at;
  return p;
}

// The receipt's signer is asked about on behalf of the original transfer: it must be the
// original recipient's own key, and the authority must still confirm that transfer.
class originalGrant final : public verification::Authorizer {
 public:
  originalGrant(std::shared_ptr<const authority::Client> client, Header h)
      : client_(std::move(client)), h_(std::move(h)) {}

  base::Error Check(const base::Context& ctx, const verification::Identity& signer,
                    std::string_view actor, std::string_view scope,
                    std::string_view payload_type) const override {
    // The roles turn round: the receipt's signer has to be the recipient named in the original
    // header. The scope stays the original's, while the payload type must be the receipt's own.
    if (signer.CompanyID != h_.RecipientCompanyID || signer.Product != h_.RecipientProduct ||
        signer.InstallationID != h_.RecipientInstallationID || scope != h_.TargetScope ||
        payload_type != kKind) {
      return ErrRejected;
    }
    // The signer's claims are compared with the authority's current record, so a key that has been
    // revoked, or that now has another generation, is refused even though its id is still found.
    base::Result<authority::Key> k = client_->Lookup(ctx, signer.KeyID);
    if (!k || k->ActorSubject.empty() || k->ActorSubject != actor || k->Revoked ||
        k->identity.KeyGeneration != signer.KeyGeneration ||
        k->identity.CompanyID != signer.CompanyID || k->identity.Product != signer.Product ||
        k->identity.InstallationID != signer.InstallationID) {
      return ErrRejected;
    }
    // Asks with the original sender's actor and the original payload type, not the receipt's. A
    // returned error makes the condition true, so any error counts as a refusal.
    if (client_->CheckOutbound(ctx, h_.RecipientInstallationID, h_.ActorSubject, h_.TargetScope,
                               h_.PayloadType)) {
      return ErrRejected;
    }
    return {};
  }

 private:
  std::shared_ptr<const authority::Client> client_;
  Header h_;
};

}  // namespace

base::Result<verification::Envelope> DecodeDocument(std::string_view document) {
  if (document.empty() || document.size() > kMaxDocumentBytes) return base::Fail(ErrRejected);
  // Base64 makes the document a third larger than its payload; the reader's cap is the
  // document's own.
  base::Result<base::json::Value> doc =
      strict(document, {"header", "payload", "signature"}, kMaxDocumentBytes);
  if (!doc) return base::Fail(ErrRejected);
  const base::json::Value* header = std::as_const(*doc).Find("header");
  // Offsets into document: for {"header":{"a":1},... begin is 10 and end 17. The raw bytes are cut
  // out, since writing the parsed value anew could change them and break the signature and digest.
  const base::json::Span span = header->span();
  std::optional<std::string> payload = Base64Of(*doc, "payload");
  std::optional<std::string> signature = Base64Of(*doc, "signature");
  if (span.end <= span.begin || span.end - span.begin > verification::kMaxHeaderBytes || !payload ||
      payload->size() > verification::kMaxPayloadBytes || !signature ||
      signature->size() != verification::kSignatureBytes) {
    return base::Fail(ErrRejected);
  }
  return verification::Envelope{std::string(document.substr(span.begin, span.end - span.begin)),
                                std::move(*payload), std::move(*signature)};
}

std::string EncodeDocument(const verification::Envelope& e) {
  std::string out;
  // The fixed text takes 39 bytes and a 64-byte signature 88 in Base64, so 160 leaves room for the
  // payload's padding and the string need not grow.
  out.reserve(e.Header.size() + e.Payload.size() * 4 / 3 + 160);
  out += "{\"header\":";
  out += e.Header;
  out += ",\"payload\":\"";
  base::encoding::AppendBase64Encode(out, e.Payload);
  out += "\",\"signature\":\"";
  base::encoding::AppendBase64Encode(out, e.Signature);
  out += "\"}";
  return out;
}

base::Result<std::string> Sign(const base::Context& ctx,
                               const std::shared_ptr<const authority::Client>& client,
                               base::encoding::ByteView private_key, base::Time now,
                               const Expected& expected, const Saved& saved) {
  base::Result<Header> original_header = original(expected);
  // The private key is a 32-byte seed followed by the 32-byte public key; the length is checked
  // before the views below are cut from it.
  if (!original_header || !client || private_key.size() != 64) return base::Fail(ErrRejected);
  const Header& h = *original_header;
  const base::encoding::ByteView own_public(private_key.data() + 32, 32);
  const base::encoding::ByteView seed(private_key.data(), 32);

  base::Result<authority::Key> k = client->Lookup(ctx, authority::SigningKeyID(own_public));
  if (!k) return base::Fail(ErrRejected);
  // Decoded to compare with the public half held here. The length test below comes before
  // std::equal, which reads as many bytes of own_public as signing has.
  base::Result<std::vector<std::uint8_t>> signing =
      base::encoding::Base64Decode(k->SigningPublicKey);
  if (!signing || k->Revoked || !(now < k->ExpiresAt)) return base::Fail(ErrRejected);
  // Only the original recipient can receipt.
  if (k->ActorSubject.empty() || k->identity.CompanyID != h.RecipientCompanyID ||
      k->identity.Product != h.RecipientProduct ||
      k->identity.InstallationID != h.RecipientInstallationID || signing->size() != 32 ||
      !std::equal(signing->begin(), signing->end(), own_public.begin())) {
    return base::Fail(ErrRejected);
  }

  // Built from expected and saved alone, so signing again with the same saved values repeats the
  // payload byte for byte, while the header gets new ids and times.
  Payload p{.Format = std::string(kFormat),
            .Kind = std::string(kKind),
            .ReceiptID = saved.ReceiptID,
            .OriginalMessageID = h.MessageID,
            .OriginalTransferID = h.TransferID,
            .OriginalHeaderSHA256 = digest(expected.OriginalHeaderBytes),
            .DocumentSHA256 = digest(expected.OriginalDocument),
            .TransportTransferID = expected.TransportTransferID,
            .ReceivedAt = saved.ReceivedAt};
  if (!matches(expected, now, p, h)) return base::Fail(ErrRejected);
  std::string payload_json = EncodePayload(p);

  const int64_t created = now.UnixSeconds();
  const int64_t expires =
      std::min(created + verification::kMaxLifetimeSeconds, k->ExpiresAt.instant().UnixSeconds());
  // Compares whole seconds: a key that expires at 1000.5 is still valid at 1000.2, but both give
  // 1000 and no lifetime is left.
  if (expires <= created) return base::Fail(ErrRejected);

  Header r{.Protocol = std::string(verification::kProtocol),
           .MessageID = base::uuid::NewV4().ToString(),
           .TransferID = base::uuid::NewV4().ToString(),
           .CompanyID = k->identity.CompanyID,
           .Product = k->identity.Product,
           .InstallationID = k->identity.InstallationID,
           .KeyID = k->identity.KeyID,
           .KeyGeneration = k->identity.KeyGeneration,
           .ActorSubject = k->ActorSubject,
           .RecipientCompanyID = h.CompanyID,
           .RecipientProduct = h.Product,
           .RecipientInstallationID = h.InstallationID,
           .TargetScope = h.TargetScope,
           .PayloadType = std::string(kKind),
           .PayloadSHA256 = digest(payload_json),
           .CreatedAt = created,
           .ExpiresAt = expires};
  std::string header_bytes = verification::EncodeHeader(r);
  base::Result<base::crypto::Ed25519Signature> sig = base::crypto::Ed25519Sign(seed, header_bytes);
  if (!sig) return base::Fail(ErrRejected);
  std::string encoded = EncodeDocument(verification::Envelope{
      std::move(header_bytes), std::move(payload_json), std::string(sig->begin(), sig->end())});
  // The same cap as in Verify, so a receipt too large to be accepted is not handed out.
  if (encoded.size() > kMaxReceiptBytes) return base::Fail(ErrRejected);
  return encoded;
}

base::Result<Payload> Verify(const base::Context& ctx,
                             const std::shared_ptr<const authority::Client>& client,
                             std::string_view encoded, base::Time now, const Expected& expected) {
  base::Result<Header> original_header = original(expected);
  if (!original_header || !client || encoded.empty() || encoded.size() > kMaxReceiptBytes) {
    return base::Fail(ErrRejected);
  }
  const Header& h = *original_header;
  base::Result<verification::Envelope> envelope = DecodeDocument(encoded);
  if (!envelope) return base::Fail(ErrRejected);
  // Built before the verifier: inside its initializer g++ 12 at -O2 takes the strings for
  // uninitialized on the path that unwinds it.
  verification::Identity recipient{h.CompanyID, h.Product, h.InstallationID, "", 0};
  // Recipient names the original sender, to whom the receipt goes back. The clock is fixed at the
  // caller's now, so the verifier and matches judge the same instant.
  verification::Verifier verifier{
      .Resolver = client,
      .Authorizer = std::make_shared<originalGrant>(client, h),
      .Recipient = std::move(recipient),
      .AllowedPayloadTypes = {std::string(kKind)},
      .Now = [now] { return now; },
  };
  base::Result<verification::Verified> verified = verifier.Verify(ctx, std::move(*envelope));
  if (!verified) return base::Fail(ErrRejected);
  base::Result<Payload> p = DecodePayload(verified->Payload());
  // A receipt for another transfer between the same parties can pass the verifier; its ids and
  // digests then differ from the expectation and it is refused here.
  if (!p || !matches(expected, now, *p, h)) return base::Fail(ErrRejected);
  return p;
}

}  // namespace platform::localtransfer::receipt
