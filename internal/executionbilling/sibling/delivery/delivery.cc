// The records and checks every delivery operation shares: the attempt record, the access check,
// the outbox lock, the strict header check, the stored-attempt check, the receipt body reader
// and the last check before a receipt is committed.
#include "internal/executionbilling/sibling/delivery/delivery.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/pg/error.h"
#include "base/pg/row.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/sibling/delivery/kind.h"
#include "platform/companyconnection/binding.h"
#include "platform/localtransfer/verification/verification.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace executionbilling::sibling::delivery {

namespace verification = platform::localtransfer::verification;
namespace receipt = platform::localtransfer::receipt;
namespace authority = platform::localtransfer::authority;
using base::json::Value;

// Optional members are left out rather than written as null: itemCount without a count, receivedAt
// before a receipt, lastError when the text is empty.
Value DeliveryToJson(const Delivery& d) {
  Value v = Value::Object()
                .Set("id", Value::String(d.ID.ToString()))
                .Set("outboxId", Value::String(d.OutboxID.ToString()))
                .Set("caseRevision", Value::Number(d.CaseRevision))
                .Set("recipientInstallationId", Value::String(d.RecipientInstallationID))
                .Set("attemptNumber", Value::Number(d.AttemptNumber));
  if (d.ItemCount) v.Set("itemCount", Value::Number(*d.ItemCount));
  v.Set("status", Value::String(d.Status))
      .Set("createdAt", Value::String(base::timeutil::FormatRfc3339(d.CreatedAt)))
      .Set("expiresAt", Value::String(base::timeutil::FormatRfc3339(d.ExpiresAt)));
  // validateStoredAttempt holds the creation and expiry times to whole seconds, but no such rule
  // covers the receipt time, so this one goes through the Nano formatter.
  if (d.ReceivedAt) {
    v.Set("receivedAt", Value::String(base::timeutil::FormatRfc3339Nano(*d.ReceivedAt)));
  }
  if (!d.LastError.empty()) v.Set("lastError", Value::String(d.LastError));
  return v;
}

// Proves the exact key set by counting the members first and then looking up each name. A header
// with 16 or 18 members fails the count; one with 16 known names and a stranger passes the count
// and fails the lookup.
bool strictDeliveryHeader(std::string_view header) {
  // The byte limit is derived from the input itself, so size is not a ground for refusal here;
  // malformed text, nulls and excessive depth are.
  base::Result<Value> v = base::json::Parse(
      header, {.max_bytes = header.size() + 1, .max_depth = 64, .refuse_nulls = true});
  if (!v || !v->is_object() || v->members().size() != verification::kHeaderKeys.size())
    return false;
  for (const auto& m : v->members()) {
    if (std::ranges::find(verification::kHeaderKeys, m.key.view()) ==
        verification::kHeaderKeys.end()) {
      return false;
    }
  }
  // The reader refuses repeated names, so 17 allowed names are all 17.
  return true;
}

// A failed read and an empty body both become ErrInvalid, so callers need no separate test for
// emptiness.
base::Result<std::string> readDeliveryReceipt(base::http::Request& req) {
  base::Result<std::string> body = req.ReadBody(receipt::kMaxReceiptBytes);
  if (!body || body->empty()) return base::Fail(ledger::ErrInvalid);
  return body;
}

// Works from form to content to signature: the document must decode, its header must be the
// separately stored header, its hashes must agree, the fields must fit the key and transport, and
// only then is the signature verified. The first two stages fail with ErrConflict, the last with
// ErrForbidden.
base::Result<DeliveryOriginal> validateDeliveryOriginal(std::string_view stored_hash,
                                                        const receipt::Expected& expected,
                                                        const authority::Key& key) {
  const auto conflict = [] { return base::Fail(ledger::ErrConflict); };
  base::Result<verification::Envelope> envelope =
      receipt::DecodeDocument(expected.OriginalDocument);
  // The strict check runs on the raw header text before DecodeHeader, so extra, missing or null
  // members are refused before the typed header is used.
  if (!envelope || !strictDeliveryHeader(expected.OriginalHeaderBytes)) return conflict();
  base::Result<verification::Header> header =
      verification::DecodeHeader(expected.OriginalHeaderBytes);
  // Links the stored pieces: the header column equals the header inside the envelope, the document
  // matches its stored hash, and the payload matches the hash the header declares. That last link
  // is what extends a signature over the header to the payload.
  if (!header || envelope->Header != expected.OriginalHeaderBytes ||
      base::crypto::Sha256Hex(expected.OriginalDocument) != stored_hash ||
      base::crypto::Sha256Hex(envelope->Payload) != header->PayloadSHA256) {
    return conflict();
  }
  const verification::Header& h = *header;
  const verification::Identity& id = key.identity;
  // Sender fields must match the registered key, and the recipient must belong to the same
  // company. The window must be positive, at most 300 seconds and end no later than the key:
  // created at 1000, an expiry of 1300 passes, 1301 or 1000 fails, and 1300 also fails if the key
  // expires at 1200. The current time is not consulted, so an expired attempt can still validate.
  const bool content_ok =
      h.Protocol == verification::kProtocol &&
      platform::companyconnection::IsCanonicalUuid(h.MessageID) &&
      !expected.TransportTransferID.IsNil() &&
      h.TransferID == expected.TransportTransferID.ToString() && h.CompanyID == id.CompanyID &&
      h.InstallationID == id.InstallationID && h.Product == "varnestra" &&
      h.RecipientCompanyID == h.CompanyID && h.RecipientProduct == "tuvo" &&
      platform::companyconnection::IsCanonicalUuid(h.RecipientInstallationID) &&
      platform::companyconnection::IsCanonicalUuid(h.TargetScope) && h.KeyID == id.KeyID &&
      h.KeyGeneration == id.KeyGeneration && h.ActorSubject == key.ActorSubject &&
      h.CreatedAt >= 0 && h.CreatedAt < h.ExpiresAt &&
      h.ExpiresAt - h.CreatedAt <= kDeliveryWindowSeconds &&
      h.ExpiresAt <= key.ExpiresAt.instant().UnixSeconds();
  if (!content_ok) return conflict();
  base::Result<std::vector<std::uint8_t>> public_key =
      base::encoding::Base64Decode(key.SigningPublicKey);
  // An Ed25519 public key is 32 bytes. Deriving the key id from those bytes ties them to the KeyID
  // already matched against the header, so a key record whose id and bytes disagree is refused
  // before its signature check counts.
  if (!public_key || public_key->size() != 32 || authority::SigningKeyID(*public_key) != id.KeyID ||
      !base::crypto::Ed25519Verify(*public_key, envelope->Header, envelope->Signature)) {
    return base::Fail(ledger::ErrForbidden);
  }
  return DeliveryOriginal{std::move(*envelope), std::move(*header)};
}

// Adds the row's view to validateDeliveryOriginal: that call proves the document consistent and
// signed, this one proves it belongs to this attempt, case, recipient and payload type. Without
// it, a validly signed document of another attempt could sit in the row.
base::Result<DeliveryOriginal> validateStoredAttempt(std::string_view payload_type,
                                                     const base::uuid::Uuid& case_id,
                                                     const authority::Key& key,
                                                     const Delivery& delivery) {
  base::Result<DeliveryOriginal> original =
      validateDeliveryOriginal(delivery.documentHash, DeliveryExpected(delivery), key);
  if (!original) return original;
  const verification::Header& h = original->header;
  // The row's times are whole seconds because the header's are.
  if (h.MessageID != delivery.ID.ToString() || h.TargetScope != case_id.ToString() ||
      h.RecipientInstallationID != delivery.RecipientInstallationID ||
      h.PayloadType != payload_type || h.CreatedAt != delivery.CreatedAt.UnixSeconds() ||
      h.ExpiresAt != delivery.ExpiresAt.UnixSeconds() ||
      delivery.CreatedAt.UnixMicros() % 1'000'000 != 0 ||
      delivery.ExpiresAt.UnixMicros() % 1'000'000 != 0) {
    // Fractional row times also end here. UnixSeconds alone could hide them: a row time of 1000.5
    // s can read as 1000 and equal the header, but 1,000,500,000 % 1,000,000 leaves 500,000.
    return base::Fail(ledger::ErrConflict);
  }
  return original;
}

SiblingDeliveries::SiblingDeliveries(SiblingDeliveriesConfig config) : c_(std::move(config)) {}

// The pointer is replaced without a lock, so set it before other threads use this object.
void SiblingDeliveries::SetStoredReportBatches(std::shared_ptr<StoredReportBatches> batches) {
  batches_ = std::move(batches);
}

// An empty attachment directory refuses at once, because the exchange markers are looked up there
// and their absence could not be established.
base::Error SiblingDeliveries::transferAllowed(const base::Context& ctx) const {
  if (c_.attachment_dir.empty()) return ledger::ErrForbidden;
  return platform::machinetransfer::markers::ExchangeBlocked(ctx, c_.attachment_dir)
             ? ledger::ErrForbidden
             : base::Error();
}

// Gathers what an attempt operation relies on inside the caller's transaction, whose share locks
// keep it true until that transaction ends. Rows are locked in the order case, user, binding, as
// in CreateWorkCatalogOutbox; keep that order in both, or two transactions could deadlock.
base::Result<SiblingDeliveries::Actor> SiblingDeliveries::catalogActor(
    const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& actor,
    const base::uuid::Uuid& case_id) {
  if (base::Error err = transferAllowed(ctx)) return base::Fail(err);
  // FOR SHARE lets several attempt operations on one case run together while an edit of the case
  // waits for them.
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx, "SELECT document::text FROM execution_billing_cases WHERE id=$1 FOR SHARE",
                  base::pg::Param::Uuid(case_id.ToString()));
  if (!row) return base::Fail(ledger::ErrNotFound);
  base::Result<std::string> text = row->Get<std::string>(0);
  base::Result<Value> c = text ? ledger::DecodeCase(*text) : base::Fail(ledger::ErrInvalid);
  // A case that cannot be read or decoded gives the same answer as a missing manage right; the
  // ErrInvalid set above does not leave this method.
  if (!c || !ledger::Has(*c, ledger::kManage, actor)) return base::Fail(ledger::ErrForbidden);
  base::Result<base::pg::Rows> user =
      tx.Query(ctx, "SELECT id FROM local_users WHERE id=$1 AND is_active FOR SHARE",
               base::pg::Param::Uuid(actor.ToString()));
  if (!user) return base::Fail(user.error());
  if (user->empty()) return base::Fail(ledger::ErrForbidden);
  // Only success matters here; the resolved access itself is not used.
  if (base::Result<quoteaccess::Access> access = c_.access->Resolve(ctx, tx, actor); !access) {
    return base::Fail(access.error());
  }
  base::Result<base::pg::Rows> binding =
      tx.Query(ctx,
               "SELECT stage,installation_id::text,organization_id::text FROM company_binding "
               "WHERE singleton FOR SHARE");
  if (!binding) return base::Fail(binding.error());
  if (binding->empty()) return base::Fail(ledger::ErrForbidden);
  Actor out;
  out.binding.stage = (*binding)[0].Get<std::string>(0).value_or("");
  out.binding.installation_id = (*binding)[0].Get<std::string>(1).value_or("");
  out.binding.organization_id = (*binding)[0].Get<std::string>(2).value_or("");
  if (!c_.identity) return base::Fail(ledger::ErrForbidden);
  // The stage is not tested in this method but handed on with the binding, and
  // RegisteredExchangeKey is the one that requires ACTIVE. Calling it after the binding row is
  // locked keeps key and binding a matching pair.
  base::Result<authority::Key> key = c_.identity->RegisteredExchangeKey(ctx, out.binding);
  if (!key) return base::Fail(key.error());
  out.key = std::move(*key);
  return out;
}

// Repeats the access check, the original's check and the receipt's verification in the caller's
// transaction, so a right or key lost in the meantime stops the receipt from being recorded.
base::Error SiblingDeliveries::deliveryReceiptPostguard(const base::Context& ctx, base::pg::Tx& tx,
                                                        const base::uuid::Uuid& actor,
                                                        const base::uuid::Uuid& case_id,
                                                        const receipt::Expected& expected,
                                                        std::string_view receipt_bytes) {
  base::Result<Actor> who = catalogActor(ctx, tx, actor, case_id);
  if (!who) return who.error();
  // The hash is computed from the document itself, so the stored-hash comparison holds by
  // construction; this call tests the header, window and signature against the key just reloaded.
  base::Result<DeliveryOriginal> original = validateDeliveryOriginal(
      base::crypto::Sha256Hex(expected.OriginalDocument), expected, who->key);
  if (!original) return original.error();
  if (!receipt::Verify(ctx, c_.authority, receipt_bytes, c_.clock(), expected)) {
    return ledger::ErrForbidden;
  }
  // catalogActor already asked this, but the markers lie outside the database and no row lock
  // holds them still, so they are read once more as the last step.
  return transferAllowed(ctx);
}

// Asks the authority whether this key's actor may send this payload type to the recipient for the
// scope. A missing authority client refuses, and each failure of the query is reduced to
// ErrForbidden, so its cause does not reach the caller.
base::Error SiblingDeliveries::checkOutbound(const base::Context& ctx, std::string_view recipient,
                                             const authority::Key& key, std::string_view scope,
                                             std::string_view payload_type) const {
  if (!c_.authority) return ledger::ErrForbidden;
  if (c_.authority->CheckOutbound(ctx, recipient, key.ActorSubject, scope, payload_type)) {
    return ledger::ErrForbidden;
  }
  return {};
}

}  // namespace executionbilling::sibling::delivery
