// Document traffic: Send through the immutable outbox, the delivery state, and the inbox loop
// that downloads, checks, opens, hands on and acknowledges each document.
#include "base/crypto/aead.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/percent.h"
#include "base/http/client.h"
#include "base/json/value.h"
#include "base/log/logger.h"
#include "base/pg/pg.h"
#include "base/strings/strings.h"
#include "platform/b2b/gateway/b2bgateway.h"
#include "platform/b2b/gateway/internal.h"

namespace platform::b2b::gateway {
namespace {

using base::encoding::Base64RawUrlDecode;
using base::encoding::Base64RawUrlEncode;

// Copies the bytes unchanged, with no decoding. The ciphertext passes through here too, so the
// result need not be readable text.
std::string AsText(const base::pg::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A member that is missing or null is not an error and leaves out as it was, so callers see the
// empty string they began with. Only a value of another type fails. Callers check first that v is
// an object.
base::Error TextOf(const base::json::Value& v, std::string_view name, std::string& out) {
  const base::json::Value* m = v.Find(name);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return errUnexpectedPayload;
  out = std::string(m->string_value());
  return {};
}

}  // namespace

// The first call for a document id seals the document, stores the envelope and then posts it.
// Later calls post the stored envelope again, so a retry after a failed post sends the same bytes
// and not a second sealing. The peer is looked up only on the first call.
base::Result<Delivery> Client::Send(const base::Context& ctx, std::string_view document_type,
                                    std::string_view document_id, std::string_view document,
                                    std::string_view recipient_installation_id) {
  auto k = loadKeys(ctx);
  if (!k) return base::Fail(k.error());
  if (k->stage != "ACTIVE") return base::Fail(ErrNotEnabled);
  const std::string hash = base::crypto::Sha256Hex(document);

  b2b::envelope::Envelope envelope;
  bool rekeyed = false;
  // The document id alone finds the row. On a hit, the envelope keeps the type and recipient it
  // was sealed with, and those arguments are not consulted.
  auto stored = config_.Pool.QueryRow(
      ctx,
      "SELECT document_sha256, envelope_header, envelope_signature, ciphertext "
      "FROM b2b_gateway_outbox WHERE document_id = $1",
      std::string(document_id));
  if (stored) {
    auto stored_hash = stored->Get<std::string>(0);
    auto header = stored->Get<base::pg::Bytes>(1);
    auto signature = stored->Get<base::pg::Bytes>(2);
    auto ciphertext = stored->Get<base::pg::Bytes>(3);
    if (!stored_hash || !header || !signature || !ciphertext) {
      return base::Fail(errStateInvalid);
    }
    // One id stands for one content. Sending changed text under a used id fails here and leaves
    // the stored envelope as it is.
    if (*stored_hash != hash) return base::Fail(ErrDocumentConflict);
    envelope.Header = AsText(*header);
    envelope.Signature = AsText(*signature);
    envelope.Ciphertext = AsText(*ciphertext);
  } else if (!base::Is(stored.error(), base::pg::kNoRows)) {
    // Only a clear "no rows" may lead to sealing. Any other database error stops here, since a row
    // might exist that could not be read.
    return base::Fail(stored.error());
  } else {
    auto found = lookUpPeer(ctx, recipient_installation_id);
    if (!found) return base::Fail(found.error());
    auto& [recipient, was_rekeyed] = *found;
    rekeyed = was_rekeyed;
    // The peer must be on the receiving side for this type of document, so an "rfq" document
    // cannot go to an installation of the product that sends them.
    if (recipient.recipient.State != "ACTIVE" ||
        recipient.recipient.Product != recipientProduct(document_type)) {
      return base::Fail(ErrPeerNotUsable);
    }
    auto binding = config_.Bindings->Load(ctx);
    if (!binding) return base::Fail(binding.error());
    if (recipient.encryptionKey.size() != 32) return base::Fail(errStateInvalid);
    // The two key ids name different kinds of key: the sender's signing key, which the receiver
    // verifies with, and the recipient's encryption key, which it opens with. PollOnce builds its
    // own party from the encryption key to match.
    b2b::envelope::Route route{
        .DocumentType = std::string(document_type),
        .DocumentID = std::string(document_id),
        .Sender = {.OrganizationID = base::strings::ToLowerAscii(binding->organization_id),
                   .InstallationID = binding->installation_id,
                   .KeyID = b2b::envelope::KeyID(k->signing_public)},
        .Recipient = {.OrganizationID = recipient.recipient.OrganizationID,
                      .InstallationID = recipient.recipient.InstallationID,
                      .KeyID = b2b::envelope::KeyID(recipient.encryptionKey)}};
    // This is a further copy of the private seed with the public key behind it, so it is wiped
    // straight after sealing, whether or not that worked.
    std::string signing = k->signing64();
    auto sealed = b2b::envelope::Seal(document, route, recipient.encryptionKey, signing);
    base::crypto::Wipe(signing);
    if (!sealed) return base::Fail(sealed.error());
    envelope = std::move(*sealed);
    // The row is stored before anything is posted. Were the order reversed, a crash between the
    // two could leave a sent document with no record, and the retry would seal it anew.
    auto inserted = config_.Pool.Exec(
        ctx,
        "INSERT INTO b2b_gateway_outbox (document_id, document_type, document_sha256, "
        "recipient_organization_id, recipient_installation_id, envelope_header, "
        "envelope_signature, ciphertext, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        std::string(document_id), std::string(document_type), hash,
        recipient.recipient.OrganizationID, recipient.recipient.InstallationID,
        BytesParam(envelope.Header), BytesParam(envelope.Signature),
        BytesParam(envelope.Ciphertext), base::pg::Param::Timestamptz(now().UnixMicros()));
    if (!inserted) return base::Fail(inserted.error());
  }

  auto gateway = credential(ctx);
  if (!gateway) return base::Fail(gateway.error());
  // Moves the ciphertext out of the envelope, so only the header and signature may be used after
  // this. They travel as base64 request headers, while the body is the raw ciphertext.
  auto req =
      newRequest(ctx, "POST", "/api/b2b/v1/documents", std::move(envelope.Ciphertext), *gateway);
  base::crypto::Wipe(*gateway);
  if (!req) return base::Fail(req.error());
  req->header.Set("Content-Type", "application/octet-stream");
  req->header.Set("X-B2B-Envelope-Header", Base64RawUrlEncode(envelope.Header));
  req->header.Set("X-B2B-Envelope-Signature", Base64RawUrlEncode(envelope.Signature));
  base::json::Value data;
  if (base::Error err = do_(ctx, *req, &data)) return base::Fail(err);
  Delivery delivery;
  // A reply with null data still counts as sent, and the delivery then has an empty id and state.
  if (!data.is_null()) {
    if (!data.is_object()) return base::Fail(errUnexpectedPayload);
    if (base::Error err = TextOf(data, "deliveryId", delivery.DeliveryID)) return base::Fail(err);
    if (base::Error err = TextOf(data, "state", delivery.State)) return base::Fail(err);
  }
  // Can be true only on the call that sealed the document. A resend does not look up the peer and
  // reports false.
  delivery.RecipientRekeyed = rekeyed;
  return delivery;
}

// Asks the gateway and not the local outbox. The id is percent-encoded so that characters such as
// & or # stay inside the query value. An empty string with no error means the gateway gave no
// state.
base::Result<std::string> Client::DeliveryState(const base::Context& ctx,
                                                std::string_view document_id) {
  base::json::Value data;
  base::Error err = authorized(
      ctx, "GET", "/api/b2b/v1/outbox?documentId=" + base::encoding::PercentEncode(document_id),
      nullptr, &data);
  if (err) return base::Fail(err);
  std::string state;
  if (!data.is_null()) {
    if (!data.is_object()) return base::Fail(errUnexpectedPayload);
    if (base::Error e = TextOf(data, "state", state)) return base::Fail(e);
  }
  return state;
}

// Polls until ctx ends. A failed poll does not stop the loop: it is logged, and its error helps
// set the wait before the next one.
void Client::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    // One deadline covers the whole pass, the listing and every document in it, and is made afresh
    // each time round.
    auto [poll_ctx, cancel] = base::WithTimeout(ctx, pollTimeout);
    base::Error err = PollOnce(poll_ctx);
    cancel();
    // Being not yet enrolled is a normal state, and errors during shutdown are expected, so
    // neither is logged.
    if (err && !base::Is(err, ErrNotEnabled) && !ctx.Done()) {
      base::log::Info("b2b gateway inbox poll failed: {}", err.Message());
    }
    // The wait can be cut short by the trigger route, which offers to the same wake_ object.
    wake_.Take(ctx, inboxPollWait(err));
  }
}

// Handles one listing of at most inboxLimit documents with the keys loaded at the start. An error
// means that the poll itself failed. Trouble with a single document is only logged.
base::Error Client::PollOnce(const base::Context& ctx) {
  auto k = loadKeys(ctx);
  if (!k) return k.error();
  if (k->stage != "ACTIVE") return ErrNotEnabled;
  auto binding = config_.Bindings->Load(ctx);
  if (!binding) return binding.error();
  const b2b::envelope::Party self{
      .OrganizationID = base::strings::ToLowerAscii(binding->organization_id),
      .InstallationID = binding->installation_id,
      .KeyID = b2b::envelope::KeyID(k->encryption_public)};
  base::json::Value data;
  if (base::Error err = authorized(
          ctx, "GET", "/api/b2b/v1/inbox?limit=" + std::to_string(inboxLimit), nullptr, &data)) {
    return err;
  }
  if (data.is_null()) return {};
  if (!data.is_array()) return errUnexpectedPayload;
  struct Item {
    std::string delivery_id, header, signature;
  };
  // All items are decoded before the first is handled. If the third of five is malformed, the poll
  // fails with none received or acknowledged.
  std::vector<Item> items;
  for (const base::json::Value& v : data.elements()) {
    Item item;
    if (!v.is_object() || TextOf(v, "deliveryId", item.delivery_id) ||
        TextOf(v, "envelopeHeader", item.header) ||
        TextOf(v, "envelopeSignature", item.signature)) {
      return errUnexpectedPayload;
    }
    items.push_back(std::move(item));
  }
  for (const Item& item : items) {
    // Checked before each document, so a pass that runs out of time stops between documents and
    // returns the context's error.
    if (ctx.Done()) return ctx.Err();
    // A failure here moves on to the next item, so one bad document does not hold up those behind
    // it. PollOnce still returns success, and Run then waits as after a good poll.
    base::Error err = receive(ctx, *k, self, item.delivery_id, item.header, item.signature);
    if (err) {
      base::log::Info("b2b gateway document {} not received: {}", item.delivery_id, err.Message());
    } else {
      base::log::Info("b2b gateway document {} received", item.delivery_id);
    }
  }
  return {};
}

// Downloads the ciphertext, uses the header's claims to find the sender, opens the envelope with
// that sender's key, hands the document to Receive and only then acknowledges it. Any earlier
// failure returns without acknowledging.
base::Error Client::receive(const base::Context& ctx, const keys& k,
                            const b2b::envelope::Party& self, const std::string& delivery_id,
                            const std::string& header64, const std::string& signature64) {
  auto header = Base64RawUrlDecode(header64);
  auto signature = Base64RawUrlDecode(signature64);
  if (!header || !signature) return errUnexpectedPayload;
  // Every exit from here until the wipe after the organization check must wipe this credential
  // itself. A new early return in between needs the same line.
  auto gateway = credential(ctx);
  if (!gateway) return gateway.error();
  const std::string segment = base::encoding::PercentEncode(delivery_id);
  auto req = newRequest(ctx, "GET", "/api/b2b/v1/inbox/" + segment + "/ciphertext", "", *gateway);
  if (!req) {
    base::crypto::Wipe(*gateway);
    return req.error();
  }
  auto resp = config_.HTTPClient->Do(ctx, *req);
  if (!resp) {
    base::crypto::Wipe(*gateway);
    return resp.error();
  }
  // Only 200 will do. Another status, even a successful one, would have its body taken for
  // ciphertext.
  if (resp->status != 200) {
    base::crypto::Wipe(*gateway);
    return NewAPIError(resp->status, "");
  }
  b2b::envelope::Envelope envelope{.Header = std::string(header->begin(), header->end()),
                                   .Signature = std::string(signature->begin(), signature->end()),
                                   .Ciphertext = std::move(resp->body)};
  // At this point the header is only a claim. It serves to choose which sender to look up, and the
  // document is not handed on until Open has succeeded with that sender's signing key.
  auto claimed = b2b::envelope::ParseHeader(envelope);
  if (!claimed) {
    base::crypto::Wipe(*gateway);
    return claimed.error();
  }
  if (!base::strings::EqualFoldAscii(claimed->Recipient.OrganizationID, self.OrganizationID)) {
    base::crypto::Wipe(*gateway);
    return ErrPeerNotUsable;
  }
  base::crypto::Wipe(*gateway);
  auto sender = lookUpPeer(ctx, claimed->Sender.InstallationID);
  if (!sender) return sender.error();
  // A reference into sender, which must therefore stay alive until Open has used the signing key.
  const peer& from = std::get<0>(*sender);
  // The directory entry must agree with the header on the organization, ignoring letter case, and
  // the sender's product must be the one that issues this type of document.
  if (!base::strings::EqualFoldAscii(from.recipient.OrganizationID,
                                     claimed->Sender.OrganizationID) ||
      from.recipient.Product != senderProduct(claimed->DocumentType)) {
    return ErrPeerNotUsable;
  }
  // The organization id is spelt as in the header, since it has already matched ours but for
  // letter case. The installation and key id come from self, so the header cannot supply those.
  const b2b::envelope::Party recipient{.OrganizationID = claimed->Recipient.OrganizationID,
                                       .InstallationID = self.InstallationID,
                                       .KeyID = self.KeyID};
  auto opened =
      b2b::envelope::Open(std::move(envelope), from.signingKey, recipient, k.encryption_private);
  if (!opened) return opened.error();
  // Without a receiver the document must not be acknowledged, so this is an error and not a silent
  // skip.
  if (!config_.Receive) return base::Error("b2b gateway has no receiver");
  Received received{.Header = std::move(opened->Header), .Document = std::move(opened->Document)};
  // The acknowledgement follows only a successful Receive. If the acknowledgement then fails, the
  // document has already been handed over, so Receive must cope with the same one again should a
  // later listing still hold it.
  if (base::Error err = config_.Receive(ctx, *this, received)) return err;
  return authorized(ctx, "POST", "/api/b2b/v1/inbox/" + segment + "/ack", nullptr, nullptr);
}

}  // namespace platform::b2b::gateway
