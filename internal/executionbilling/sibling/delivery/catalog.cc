// Work-catalogue deliveries: the outbox of frozen catalogues and the check of a stored attempt
// against the catalogue it signs.
#include <string>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/error.h"
#include "base/pg/row.h"
#include "internal/executionbilling/ledger/field_exchange.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"
#include "internal/executionbilling/sibling/delivery/kind.h"
#include "platform/companyconnection/binding.h"

namespace executionbilling::sibling::delivery {

namespace verification = platform::localtransfer::verification;
namespace authority = platform::localtransfer::authority;
using base::json::Value;
using ledger::ErrConflict;
using ledger::ErrForbidden;
using ledger::ErrInvalid;

// Passes the question to the exchange identity unchanged. Without a configured identity the answer
// is ErrForbidden, the same code the identity uses for its own refusals, so callers see one kind
// of refusal.
base::Result<std::vector<exchange::PairedTuvo>> SiblingDeliveries::PairedTuvoRecipients(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id) {
  if (!c_.identity) return base::Fail(ErrForbidden);
  return c_.identity->PairedTuvoRecipients(ctx, actor, case_id);
}

// Ties an attempt to its frozen catalogue in three steps: it reads the outbox row named by
// delivery.OutboxID, has validateStoredAttempt prove the envelope and header, then compares the
// payload's own members with the attempt. Errors from the first two steps pass through unchanged;
// a mismatch found here is ErrConflict.
base::Error SiblingDeliveries::validateCatalogDelivery(const base::Context& ctx, base::pg::Tx& tx,
                                                       const base::uuid::Uuid& case_id,
                                                       const authority::Key& key,
                                                       const Delivery& delivery) {
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx, "SELECT payload,payload_hash FROM execution_work_catalog_outbox WHERE id=$1",
                  delivery.OutboxID);
  if (!row) return row.error();
  base::Result<base::pg::Bytes> payload_bytes = row->Get<base::pg::Bytes>(0);
  base::Result<std::string> payload_hash = row->Get<std::string>(1);
  if (!payload_bytes) return payload_bytes.error();
  if (!payload_hash) return payload_hash.error();
  const std::string payload = DeliveryText(*payload_bytes);
  base::Result<DeliveryOriginal> original =
      validateStoredAttempt(kCatalogDeliveries.payload_type, case_id, key, delivery);
  if (!original) return original.error();
  const verification::Header& h = original->header;
  // The envelope must carry the outbox bytes exactly. The hash is recomputed so that a payload and
  // payload_hash that disagree are noticed, and the header must name the same hash, because the
  // signature covers the header and reaches the payload only through it.
  if (original->envelope.Payload != payload || base::crypto::Sha256Hex(payload) != *payload_hash ||
      h.PayloadSHA256 != *payload_hash) {
    return ErrConflict;
  }
  base::Result<Value> doc = base::json::Parse(payload, {.max_bytes = kMaxWorkCatalogBytes});
  if (!doc || !doc->is_object()) return ErrConflict;
  // A missing or non-string member reads as the single byte 0x01. None of the values compared
  // below can equal that, so one inequality catches absent, wrongly typed and wrong members alike.
  auto text = [&](const Value& o, std::string_view k) {
    const Value* v = o.Find(k);
    return v != nullptr && v->is_string() ? v->string_value() : std::string_view("\x01");
  };
  const Value* c = doc->Find("case");
  const Value* items = doc->Find("items");
  const Value* revision = c != nullptr && c->is_object() ? c->Find("revision") : nullptr;
  // Keep the order of these tests: each pointer, and ItemCount, is checked for presence before it
  // is dereferenced. The count must match the array and lie in 1 to 500, so 3 items with ItemCount
  // 3 pass, while 0 with 0 or 501 with 501 is refused.
  if (text(*doc, "format") != kWorkCatalogFormat || text(*doc, "kind") != "WORK_PACKAGE" ||
      text(*doc, "batchId") != delivery.OutboxID.ToString() || c == nullptr || !c->is_object() ||
      text(*c, "id") != case_id.ToString() || revision == nullptr || !revision->is_number() ||
      revision->Int64().value_or(-1) != delivery.CaseRevision || items == nullptr ||
      !items->is_array() || !delivery.ItemCount ||
      static_cast<int64_t>(items->elements().size()) != *delivery.ItemCount ||
      *delivery.ItemCount < 1 || *delivery.ItemCount > 500) {
    return ErrConflict;
  }
  return {};
}

// Permission, binding and outbound approval are checked twice: first without row locks, so a
// refused request ends before a transaction begins, then under locks, because the answers may have
// changed in between. Only then is the catalogue built, inserted if no row exists yet, and read
// back.
base::Result<WorkCatalogOutbox> SiblingDeliveries::CreateWorkCatalogOutbox(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    std::string_view recipient) {
  // The recipient is kept as text, and validateStoredAttempt later compares it as text with the
  // signed header, so a second spelling of the same UUID must not get in.
  if (!platform::companyconnection::IsCanonicalUuid(recipient)) return base::Fail(ErrInvalid);
  base::Result<Value> seen = c_.get_case(ctx, actor, case_id);
  if (!seen) return base::Fail(seen.error());
  if (!ledger::Has(*seen, ledger::kManage, actor)) return base::Fail(ErrForbidden);
  platform::companyconnection::PostgresBindingStore bindings(c_.pool, c_.clock);
  base::Result<platform::companyconnection::CompanyBinding> loaded = bindings.Load(ctx);
  if (!loaded) return base::Fail(loaded.error());
  const DeliveryBinding first{loaded->stage, loaded->installation_id, loaded->organization_id};
  if (!c_.identity) return base::Fail(ErrForbidden);
  base::Result<authority::Key> key = c_.identity->RegisteredExchangeKey(ctx, first);
  if (!key) return base::Fail(key.error());
  const std::string scope = case_id.ToString();
  if (base::Error err = checkOutbound(ctx, recipient, *key, scope, "WORK_PACKAGE")) {
    return base::Fail(err);
  }

  base::Result<base::pg::Tx> tx = c_.pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // FOR UPDATE holds the case at one revision until commit, so the catalogue and the revision
  // stored beside it describe the same state. It also makes a second creation for this case wait,
  // as well as catalogActor, which takes the row FOR SHARE.
  base::Result<base::pg::Row> row = tx->QueryRow(
      ctx, "SELECT document::text FROM execution_billing_cases WHERE id=$1 FOR UPDATE", case_id);
  if (!row) return base::Fail(row.error());
  base::Result<std::string> text = row->Get<std::string>(0);
  base::Result<Value> c = text ? ledger::DecodeCase(*text) : base::Fail(ErrInvalid);
  if (!c || !ledger::Has(*c, ledger::kManage, actor)) return base::Fail(ErrForbidden);
  // The share lock keeps the user from being deactivated or deleted before the commit.
  base::Result<base::pg::Rows> user =
      tx->Query(ctx, "SELECT id FROM local_users WHERE id=$1 AND is_active FOR SHARE", actor);
  if (!user) return base::Fail(user.error());
  if (user->empty()) return base::Fail(ErrForbidden);
  if (base::Result<quoteaccess::Access> access = c_.access->Resolve(ctx, *tx, actor); !access) {
    return base::Fail(access.error());
  }
  base::Result<base::pg::Rows> binding =
      tx->Query(ctx,
                "SELECT stage,installation_id::text,organization_id::text FROM company_binding "
                "WHERE singleton FOR SHARE");
  if (!binding) return base::Fail(binding.error());
  // The key and the outbound approval were obtained for the binding in first. If the company was
  // bound anew or left ACTIVE since then, the request is refused rather than continued under the
  // other identity.
  if (binding->size() != 1 || (*binding)[0].Get<std::string>(0).value_or("") != "ACTIVE" ||
      (*binding)[0].Get<std::string>(1).value_or("") != first.installation_id ||
      (*binding)[0].Get<std::string>(2).value_or("") != first.organization_id) {
    return base::Fail(ErrForbidden);
  }
  // Read again now that the binding row is locked, since the key may have been revoked or replaced
  // since the first look. The second outbound check must use this fresh key.
  key = c_.identity->RegisteredExchangeKey(ctx, first);
  if (!key) return base::Fail(key.error());
  if (base::Error err = checkOutbound(ctx, recipient, *key, scope, "WORK_PACKAGE")) {
    return base::Fail(err);
  }
  // The id is chosen before the payload is built because the catalogue carries it:
  // validateCatalogDelivery demands that batchId equal the outbox id.
  const base::uuid::Uuid id = base::uuid::NewV4();
  const base::Time now = c_.clock();
  base::Result<Value> catalog = ledger::WorkCatalog(*c, id, now);
  if (!catalog) return base::Fail(catalog.error());
  // Members of every object in byte order, compact: the stored bytes are what is signed.
  const std::string payload = base::json::Canonical(*catalog);
  // The limit applies to the canonical bytes, the same form that validateCatalogDelivery later
  // parses under the same constant.
  if (payload.size() > kMaxWorkCatalogBytes) return base::Fail(ErrInvalid);
  const int64_t revision =
      c->Find("revision") != nullptr ? c->Find("revision")->Int64().value_or(0) : 0;
  // An existing row wins and is not overwritten, since attempts may already have signed its
  // payload. The affected-row count is ignored because the query below serves both outcomes.
  base::Result<int64_t> inserted =
      tx->Exec(ctx,
               "INSERT INTO execution_work_catalog_outbox(id,company_id,source_installation_id,"
               "recipient_installation_id,case_id,case_revision,payload,payload_hash,created_at) "
               "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT ON CONSTRAINT "
               "execution_work_catalog_outbox_key DO NOTHING",
               id, first.organization_id, (*binding)[0].Get<std::string>(1).value_or(""),
               std::string(recipient), case_id, revision, DeliveryBytes(payload),
               base::crypto::Sha256Hex(payload), DeliveryTime(now));
  if (!inserted) return base::Fail(inserted.error());
  // Reads by the key columns, not by the new id. If revision 7 already has row A, a second call
  // builds a catalogue with id B, inserts nothing, and gets A back with A's payload and creation
  // time.
  base::Result<base::pg::Row> stored = tx->QueryRow(
      ctx,
      "SELECT id::text,recipient_installation_id,case_id::text,case_revision,payload,"
      "payload_hash,created_at FROM execution_work_catalog_outbox WHERE company_id=$1 AND "
      "source_installation_id=$2 AND recipient_installation_id=$3 AND case_id=$4 AND "
      "case_revision=$5",
      first.organization_id, first.installation_id, std::string(recipient), case_id, revision);
  if (!stored) return base::Fail(stored.error());
  WorkCatalogOutbox out;
  out.ID = base::uuid::Parse(stored->Get<std::string>(0).value_or("")).value_or(base::uuid::Uuid());
  out.RecipientInstallationID = stored->Get<std::string>(1).value_or("");
  out.CaseID = case_id;
  out.CaseRevision = stored->Get<int64_t>(3).value_or(0);
  out.Payload = DeliveryText(stored->Get<base::pg::Bytes>(4).value_or(base::pg::Bytes()));
  out.PayloadHash = stored->Get<std::string>(5).value_or("");
  out.CreatedAt = base::Time::FromUnixMicros(
      stored->Get<base::pg::UnixMicros>(6).value_or(base::pg::UnixMicros{}).value);
  // Checked before the commit, so a row whose bytes no longer match their hash is reported as
  // ErrConflict and never returned.
  if (base::crypto::Sha256Hex(out.Payload) != out.PayloadHash) return base::Fail(ErrConflict);
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return out;
}

}  // namespace executionbilling::sibling::delivery
