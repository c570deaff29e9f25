// What both kinds of delivery attempt share: the full row read, the outbox lock, listing,
// preparation and renewal of signed attempts, their export as a portable file and the import of
// a hand-carried receipt.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/pg/error.h"
#include "base/pg/row.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"
#include "internal/executionbilling/sibling/delivery/kind.h"
#include "internal/executionbilling/sibling/delivery/results.h"
#include "platform/companyconnection/binding.h"

namespace executionbilling::sibling::delivery {

namespace verification = platform::localtransfer::verification;
namespace receipt = platform::localtransfer::receipt;
namespace authority = platform::localtransfer::authority;
using base::json::Value;
using ledger::ErrConflict;
using ledger::ErrForbidden;
using ledger::ErrInvalid;
using ledger::ErrNotFound;

namespace {

// The full attempt row, d joined to its outbox o; callers add WHERE and the lock. A listing
// leaves the stored header, document and hash empty rather than read them.
std::string AttemptColumns(const DeliveryKind& kind, bool stored = true) {
  // Column order is a contract with scanDelivery, which reads by position: 0 is the attempt id, 5
  // the item count, 11 to 13 the header, document and hash, 15 the transport id. The typed NULL
  // and the empty literals hold those places when a kind or a listing has nothing to put there, so
  // one scan serves both kinds. A column added here shifts the later ones unless it goes last. The
  // text ends in a space because callers append their WHERE directly.
  return KindSql(kind,
                 std::string("SELECT d.id::text,d.outbox_id::text,o.case_revision,"
                             "o.recipient_installation_id,d.attempt_number,") +
                     (kind.catalog ? "d.item_count" : "NULL::integer") +
                     ",d.status,d.created_at,d.expires_at,d.received_at,d.last_error," +
                     (stored ? "d.header,d.document,d.document_hash," : "''::bytea,''::bytea,'',") +
                     "d.last_endpoint,d.transport_id::text FROM {deliveries} d JOIN "
                     "{outbox} o ON o.id=d.outbox_id ");
}

// One full attempt row, either kind; a results row carries NULL in the item count's place.
base::Result<Delivery> scanDelivery(const base::pg::Row& r) {
  Delivery d;
  // The id columns are selected as text, so each is parsed back here, and a malformed one fails
  // the whole row.
  auto id = [&](size_t i, base::uuid::Uuid& out) -> base::Error {
    base::Result<std::string> t = r.Get<std::string>(i);
    if (!t) return t.error();
    base::Result<base::uuid::Uuid> u = base::uuid::Parse(*t);
    if (!u) return u.error();
    out = *u;
    return {};
  };
  if (base::Error err = id(0, d.ID)) return base::Fail(err);
  if (base::Error err = id(1, d.OutboxID)) return base::Fail(err);
  base::Result<int64_t> revision = r.Get<int64_t>(2);
  base::Result<std::string> recipient = r.Get<std::string>(3);
  base::Result<int64_t> number = r.Get<int64_t>(4);
  base::Result<std::optional<int64_t>> items = r.Get<std::optional<int64_t>>(5);
  base::Result<std::string> status = r.Get<std::string>(6);
  base::Result<base::pg::UnixMicros> created = r.Get<base::pg::UnixMicros>(7);
  base::Result<base::pg::UnixMicros> expires = r.Get<base::pg::UnixMicros>(8);
  base::Result<std::optional<base::pg::UnixMicros>> received =
      r.Get<std::optional<base::pg::UnixMicros>>(9);
  base::Result<std::string> last_error = r.Get<std::string>(10);
  base::Result<base::pg::Bytes> header = r.Get<base::pg::Bytes>(11);
  base::Result<base::pg::Bytes> document = r.Get<base::pg::Bytes>(12);
  base::Result<std::string> hash = r.Get<std::string>(13);
  base::Result<std::string> endpoint = r.Get<std::string>(14);
  // The columns above are read without checking, and this loop then finds the first failure in the
  // listed order; a null pointer stands for a column that read well. It has to run before the
  // results are dereferenced below. A newly read column needs its own entry in the list, or its
  // failure would reach the dereference unnoticed.
  for (const base::Error* err :
       {revision ? nullptr : &revision.error(), recipient ? nullptr : &recipient.error(),
        number ? nullptr : &number.error(), items ? nullptr : &items.error(),
        status ? nullptr : &status.error(), created ? nullptr : &created.error(),
        expires ? nullptr : &expires.error(), received ? nullptr : &received.error(),
        last_error ? nullptr : &last_error.error(), header ? nullptr : &header.error(),
        document ? nullptr : &document.error(), hash ? nullptr : &hash.error(),
        endpoint ? nullptr : &endpoint.error()}) {
    if (err != nullptr) return base::Fail(*err);
  }
  if (base::Error err = id(15, d.transport)) return base::Fail(err);
  d.CaseRevision = *revision;
  d.RecipientInstallationID = std::move(*recipient);
  d.AttemptNumber = *number;
  // Stays empty for a results attempt, whose query selects NULL here; InsertAttempt relies on the
  // same convention when writing.
  d.ItemCount = *items;
  d.Status = std::move(*status);
  d.CreatedAt = base::Time::FromUnixMicros(created->value);
  d.ExpiresAt = base::Time::FromUnixMicros(expires->value);
  // A NULL time means no receipt has been recorded, so the optional is left unset rather than
  // given a zero time.
  if (*received) d.ReceivedAt = base::Time::FromUnixMicros((*received)->value);
  d.LastError = std::move(*last_error);
  d.header = DeliveryText(*header);
  d.document = DeliveryText(*document);
  d.documentHash = std::move(*hash);
  d.endpoint = std::move(*endpoint);
  return d;
}

// The public members of an attempt only: what preparation answers.
Delivery PublicPart(const Delivery& d) {
  // Members are copied by name on purpose: the header, document, document hash, endpoint and
  // transport id keep their defaults in the result. A member added to Delivery stays out of the
  // answers until it is copied here.
  Delivery out;
  out.ID = d.ID;
  out.OutboxID = d.OutboxID;
  out.CaseRevision = d.CaseRevision;
  out.RecipientInstallationID = d.RecipientInstallationID;
  out.AttemptNumber = d.AttemptNumber;
  out.ItemCount = d.ItemCount;
  out.Status = d.Status;
  out.CreatedAt = d.CreatedAt;
  out.ExpiresAt = d.ExpiresAt;
  out.ReceivedAt = d.ReceivedAt;
  out.LastError = d.LastError;
  return out;
}

// The same acceptance as the stored receipt, re-signed or not.
bool sameDeliveryReceipt(std::string_view stored, std::optional<base::Time> stored_at,
                         const receipt::Payload& fresh, const receipt::Expected& expected) {
  // The stored payload must have exactly these nine members. The count is compared first and each
  // key is then looked up in the list, so an extra or unknown member makes the receipts differ.
  constexpr std::string_view kReceiptKeys[] = {"format",
                                               "kind",
                                               "receiptId",
                                               "originalMessageId",
                                               "originalTransferId",
                                               "originalHeaderSha256",
                                               "documentSha256",
                                               "transportTransferId",
                                               "receivedAt"};
  // The stored time came back from a database column with microsecond precision, so the fresh time
  // is brought to whole microseconds before comparing. Without that, a receipt time with finer
  // digits would not match its own stored copy. A missing time counts as a different receipt.
  if (stored.size() > receipt::kMaxReceiptBytes || !stored_at ||
      *stored_at != base::Time::FromUnixMicros(fresh.ReceivedAt.UnixMicros())) {
    return false;
  }
  base::Result<verification::Envelope> env = receipt::DecodeDocument(stored);
  if (!env || !strictDeliveryHeader(env->Header)) return false;
  base::Result<verification::Header> h = verification::DecodeHeader(env->Header);
  // The header of the delivery itself, taken from the expected bytes, gives the parties that the
  // receipt's header must mirror below.
  base::Result<verification::Header> delivered =
      verification::DecodeHeader(expected.OriginalHeaderBytes);
  if (!h || !delivered) return false;
  base::Result<Value> payload = base::json::Parse(
      env->Payload,
      {.max_bytes = receipt::kMaxReceiptBytes, .max_depth = 64, .refuse_nulls = true});
  if (!payload || !payload->is_object() || payload->members().size() != std::size(kReceiptKeys)) {
    return false;
  }
  for (const auto& m : payload->members()) {
    if (std::ranges::find(kReceiptKeys, m.key.view()) == std::end(kReceiptKeys)) return false;
  }
  // A member that is absent or not a string reads as a control character instead of an empty
  // string, so it cannot match a fresh field that happens to be empty, and it does not parse as an
  // id or a time either.
  auto text = [&](std::string_view k) {
    const Value* v = payload->Find(k);
    return v != nullptr && v->is_string() ? std::string(v->string_value()) : std::string("\x01");
  };
  // Sender and recipient are swapped against the delivery: the receipt must come from the company,
  // product and installation the delivery went to and be addressed to the one that sent it. Key
  // id, message id and transfer id only have to be present, since a re-signed receipt may carry
  // new ones. The clock is not consulted, so a stored receipt past its expiry still compares.
  // CreatedAt is known to be non-negative and below ExpiresAt before the subtraction, which
  // therefore cannot overflow.
  if (h->Protocol != verification::kProtocol || h->PayloadType != "TRANSFER_RECEIPT" ||
      h->CompanyID != delivered->RecipientCompanyID || h->Product != delivered->RecipientProduct ||
      h->InstallationID != delivered->RecipientInstallationID ||
      h->RecipientCompanyID != delivered->CompanyID || h->RecipientProduct != delivered->Product ||
      h->RecipientInstallationID != delivered->InstallationID ||
      h->TargetScope != delivered->TargetScope ||
      h->PayloadSHA256 != base::crypto::Sha256Hex(env->Payload) || h->KeyID.empty() ||
      h->ActorSubject.empty() || h->MessageID.empty() || h->TransferID.empty() ||
      h->KeyGeneration <= 0 || h->CreatedAt < 0 || h->CreatedAt >= h->ExpiresAt ||
      h->ExpiresAt - h->CreatedAt > kDeliveryWindowSeconds) {
    return false;
  }
  // Ids and the time are compared as parsed values, so two spellings of the same instant, such as
  // different UTC offsets, still count as equal. The digests and original ids are compared as
  // text.
  base::Result<base::uuid::Uuid> receipt_id = base::uuid::Parse(text("receiptId"));
  base::Result<base::uuid::Uuid> transport = base::uuid::Parse(text("transportTransferId"));
  base::Result<base::Time> received = base::timeutil::ParseRfc3339(text("receivedAt"));
  return text("format") == fresh.Format && text("kind") == fresh.Kind && receipt_id &&
         *receipt_id == fresh.ReceiptID && received && *received == fresh.ReceivedAt &&
         text("originalMessageId") == fresh.OriginalMessageID &&
         text("originalTransferId") == fresh.OriginalTransferID &&
         text("originalHeaderSha256") == fresh.OriginalHeaderSHA256 &&
         text("documentSha256") == fresh.DocumentSHA256 && transport &&
         *transport == fresh.TransportTransferID;
}

}  // namespace

// Takes a transaction-level advisory lock on the attempt, keyed by a 64-bit hash of the kind's
// prefix and the id, so the two kinds hash different texts. The try form does not wait: if another
// session holds the lock the caller gets ErrConflict at once. PostgreSQL releases it when the
// transaction ends, so there is no unlock to call. Two ids that hash alike would merely refuse
// each other for that time.
base::Error SiblingDeliveries::tryAttemptLock(const DeliveryKind& kind, const base::Context& ctx,
                                              base::pg::Tx& tx, const base::uuid::Uuid& attempt) {
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx, "SELECT pg_try_advisory_xact_lock(hashtextextended($1,0))",
                  std::string(kind.lock_prefix) + attempt.ToString());
  if (!row) return row.error();
  base::Result<bool> granted = row->Get<bool>(0);
  if (!granted) return granted.error();
  return *granted ? base::Error() : ErrConflict;
}

// Checks a stored attempt against the given key with the routine of its kind. Export and receipt
// import both call this before they use the stored header or document.
base::Error SiblingDeliveries::validateDelivery(const DeliveryKind& kind, const base::Context& ctx,
                                                base::pg::Tx& tx, const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& case_id,
                                                const authority::Key& key,
                                                const Delivery& delivery) {
  return kind.catalog ? validateCatalogDelivery(ctx, tx, case_id, key, delivery)
                      : validateResultsDelivery(ctx, tx, actor, case_id, key, delivery);
}

// The public pairs from here to the exports differ only in the kind they pass on; the shared
// private methods further down do the checking and the work. A change of behaviour for both kinds
// belongs there, not in these wrappers.
base::Result<std::vector<Delivery>> SiblingDeliveries::WorkCatalogDeliveries(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id) {
  return listDeliveries(kCatalogDeliveries, ctx, actor, case_id);
}
base::Result<std::vector<Delivery>> SiblingDeliveries::ReportResultsDeliveries(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id) {
  return listDeliveries(kResultsDeliveries, ctx, actor, case_id);
}
base::Result<Delivery> SiblingDeliveries::RenewWorkCatalogDelivery(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    const base::uuid::Uuid& attempt) {
  return renewDelivery(kCatalogDeliveries, ctx, actor, case_id, attempt);
}
base::Result<Delivery> SiblingDeliveries::RenewReportResultsDelivery(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    const base::uuid::Uuid& attempt) {
  return renewDelivery(kResultsDeliveries, ctx, actor, case_id, attempt);
}
base::Result<Delivery> SiblingDeliveries::ImportWorkCatalogDeliveryReceipt(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    const base::uuid::Uuid& attempt, std::string_view receipt_bytes) {
  return importReceipt(kCatalogDeliveries, ctx, actor, case_id, attempt, receipt_bytes);
}
base::Result<Delivery> SiblingDeliveries::ImportReportResultsDeliveryReceipt(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    const base::uuid::Uuid& attempt, std::string_view receipt_bytes) {
  return importReceipt(kResultsDeliveries, ctx, actor, case_id, attempt, receipt_bytes);
}
base::Result<std::string> SiblingDeliveries::ExportWorkCatalogDelivery(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    const base::uuid::Uuid& attempt) {
  return exportDelivery(kCatalogDeliveries, ctx, actor, case_id, attempt);
}
base::Result<std::string> SiblingDeliveries::ExportReportResultsDelivery(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    const base::uuid::Uuid& attempt) {
  return exportDelivery(kResultsDeliveries, ctx, actor, case_id, attempt);
}
// Works in two stages: the outbox row is created first, by a call that does not share
// prepareAttempt's transaction, and the attempt is then prepared from its id. A failure in the
// second stage therefore does not take back the first. The nil id says that no renewal is meant,
// so an attempt the outbox row already has is answered again rather than duplicated. Note that the
// recipient comes before the actor here but last in the outbox call.
base::Result<Delivery> SiblingDeliveries::PrepareWorkCatalogDelivery(
    const base::Context& ctx, std::string_view recipient, const base::uuid::Uuid& actor,
    const base::uuid::Uuid& case_id) {
  base::Result<WorkCatalogOutbox> outbox = CreateWorkCatalogOutbox(ctx, actor, case_id, recipient);
  if (!outbox) return base::Fail(outbox.error());
  return prepareAttempt(kCatalogDeliveries, ctx, actor, case_id, outbox->ID, base::uuid::Uuid());
}
base::Result<Delivery> SiblingDeliveries::PrepareReportResultsDelivery(
    const base::Context& ctx, std::string_view recipient, const base::uuid::Uuid& actor,
    const base::uuid::Uuid& case_id) {
  base::Result<ReportResultsOutbox> outbox =
      CreateReportResultsOutbox(ctx, actor, case_id, recipient);
  if (!outbox) return base::Fail(outbox.error());
  return prepareAttempt(kResultsDeliveries, ctx, actor, case_id, outbox->ID, base::uuid::Uuid());
}

// Locks the outbox row behind an attempt in share mode. Share locks do not block one another, but
// they do conflict with the update lock prepareAttempt takes on the same row, so a renewal waits
// until an export or import under way has finished. Callers take this lock before the one on the
// attempt row, the same order as in prepareAttempt; reversing it could deadlock the two.
base::Error SiblingDeliveries::lockDeliveryOutbox(const DeliveryKind& kind,
                                                  const base::Context& ctx, base::pg::Tx& tx,
                                                  const DeliveryBinding& binding,
                                                  const base::uuid::Uuid& case_id,
                                                  const base::uuid::Uuid& attempt) {
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx,
      KindSql(kind,
              "SELECT o.id FROM {outbox} o JOIN {deliveries} d ON d.outbox_id=o.id WHERE "
              "d.id=$1 AND o.case_id=$2 AND o.company_id=$3 AND o.source_installation_id=$4 "
              "FOR SHARE OF o"),
      attempt, case_id, binding.organization_id, binding.installation_id);
  if (!rows) return rows.error();
  // An attempt that exists under another case, company or installation gives the same answer as
  // one that does not exist.
  return rows->empty() ? ErrNotFound : base::Error();
}

// Reads one attempt in full, with the row lock the caller names. The lock clause has to say OF d,
// because the query joins the outbox and a bare clause would lock that row in the same mode too.
base::Result<Delivery> SiblingDeliveries::readAttempt(const DeliveryKind& kind,
                                                      const base::Context& ctx, base::pg::Tx& tx,
                                                      const DeliveryBinding& binding,
                                                      const base::uuid::Uuid& case_id,
                                                      const base::uuid::Uuid& attempt,
                                                      std::string_view lock) {
  std::string sql = AttemptColumns(kind);
  sql += "WHERE d.id=$1 AND o.case_id=$2 AND o.company_id=$3 AND o.source_installation_id=$4 ";
  sql += lock;  // one of two fixed lock clauses of this file
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx, sql, attempt, case_id, binding.organization_id, binding.installation_id);
  // Only the absence of a row becomes ErrNotFound; other database errors pass through unchanged.
  if (!row) return base::Fail(base::Is(row.error(), base::pg::kNoRows) ? ErrNotFound : row.error());
  return scanDelivery(*row);
}

// Resolves the actor, then locks the outbox row, then reads and locks the attempt. The order
// matters twice: the two queries filter by the binding the actor step returns, and the outbox lock
// must precede the attempt lock. The locks last as long as the caller's transaction, so the
// returned attempt stays unchanged until then.
base::Result<SiblingDeliveries::LockedAttempt> SiblingDeliveries::lockedAttempt(
    const DeliveryKind& kind, const base::Context& ctx, base::pg::Tx& tx,
    const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id, const base::uuid::Uuid& attempt,
    std::string_view lock) {
  base::Result<Actor> who = catalogActor(ctx, tx, actor, case_id);
  if (!who) return base::Fail(who.error());
  if (base::Error err = lockDeliveryOutbox(kind, ctx, tx, who->binding, case_id, attempt)) {
    return base::Fail(err);
  }
  base::Result<Delivery> d = readAttempt(kind, ctx, tx, who->binding, case_id, attempt, lock);
  if (!d) return base::Fail(d.error());
  return LockedAttempt{std::move(*who), std::move(*d)};
}

// Loads this installation's device keys and confirms that they belong to the key identity the
// actor was resolved with. The signing key is 64 bytes: SignAttempt signs with the first 32, and
// the last 32 are the public half, from which the key id is derived here. On a mismatch it
// refuses, because the header would otherwise name one key while the signature came from another.
base::Result<exchange::exchangeDeviceKeys> SiblingDeliveries::registeredDeviceKeys(
    const Actor& who) {
  base::Result<exchange::exchangeDeviceKeys> keys =
      c_.identity->LoadExchangeDeviceKeys(who.binding.installation_id);
  if (!keys) return keys;
  const std::span<const std::uint8_t> public_half(keys->signing.data() + 32, 32);
  if (authority::SigningKeyID(public_half) != who.key.identity.KeyID) {
    return base::Fail(ErrForbidden);
  }
  return keys;
}

// Lists the attempts of a case for an actor who may manage it, newest first. It reads straight
// from the pool without a transaction or row locks, so the list is a snapshot that may be out of
// date by the time it is used. A case without attempts gives an empty list, not an error.
base::Result<std::vector<Delivery>> SiblingDeliveries::listDeliveries(
    const DeliveryKind& kind, const base::Context& ctx, const base::uuid::Uuid& actor,
    const base::uuid::Uuid& case_id) {
  base::Result<Value> c = c_.get_case(ctx, actor, case_id);
  if (!c) return base::Fail(c.error());
  if (!ledger::Has(*c, ledger::kManage, actor)) return base::Fail(ErrForbidden);
  platform::companyconnection::PostgresBindingStore bindings(c_.pool, c_.clock);
  base::Result<platform::companyconnection::CompanyBinding> binding = bindings.Load(ctx);
  // A binding that cannot be loaded and one in another stage both end as ErrForbidden, so the
  // caller cannot tell a database failure here from a missing binding.
  if (!binding || binding->stage != "ACTIVE") return base::Fail(ErrForbidden);
  std::string sql = AttemptColumns(kind, /*stored=*/false);
  // Creation times are whole seconds, so attempts of different outbox rows can share one; the
  // attempt number then decides between them.
  sql +=
      "WHERE o.case_id=$1 AND o.company_id=$2 AND o.source_installation_id=$3 ORDER BY "
      "d.created_at DESC,d.attempt_number DESC";
  base::Result<base::pg::Rows> rows =
      c_.pool.Query(ctx, sql, case_id, binding->organization_id, binding->installation_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<Delivery> out;
  for (const base::pg::Row& r : *rows) {
    base::Result<Delivery> d = scanDelivery(r);
    if (!d) return base::Fail(d.error());
    out.push_back(PublicPart(*d));
  }
  return out;
}

// Finds the outbox row of the named attempt and hands both ids to prepareAttempt. This lookup
// takes no lock and matches only the attempt and the case; the actor, company and installation are
// checked inside prepareAttempt, and so is whether the attempt is still the latest one, which may
// have changed since this read.
base::Result<Delivery> SiblingDeliveries::renewDelivery(const DeliveryKind& kind,
                                                        const base::Context& ctx,
                                                        const base::uuid::Uuid& actor,
                                                        const base::uuid::Uuid& case_id,
                                                        const base::uuid::Uuid& attempt) {
  base::Result<base::pg::Rows> rows = c_.pool.Query(
      ctx,
      KindSql(kind,
              "SELECT d.outbox_id::text FROM {deliveries} d JOIN {outbox} o ON o.id=d.outbox_id "
              "WHERE d.id=$1 AND o.case_id=$2"),
      attempt, case_id);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNotFound);
  base::Result<base::uuid::Uuid> outbox =
      base::uuid::Parse((*rows)[0].Get<std::string>(0).value_or(""));
  if (!outbox) return base::Fail(outbox.error());
  return prepareAttempt(kind, ctx, actor, case_id, *outbox, attempt);
}

namespace {

// The outbox row an attempt is prepared from, locked for update; ErrNotFound when the row is not
// this installation's for the case, ErrConflict when its payload no longer has its digest.
struct AttemptOutbox {
  // The exact bytes that go into the signed envelope.
  std::string payload;
  // Hex SHA-256 of the payload, copied into the signed header as PayloadSHA256.
  std::string payload_hash;
  std::string recipient;
  // The case revision recorded with the payload; for report results, prepareAttempt refuses when
  // the case target now has a different one.
  int64_t case_revision = 0;
};
base::Result<AttemptOutbox> LockAttemptOutbox(const DeliveryKind& kind, const base::Context& ctx,
                                              base::pg::Tx& tx, const DeliveryBinding& binding,
                                              const base::uuid::Uuid& outbox,
                                              const base::uuid::Uuid& case_id) {
  // The update lock makes preparations from one outbox row take turns. Of two simultaneous
  // requests the second waits here, and NextAttempt can then find the attempt the first one made;
  // without the lock both could decide to insert attempt number 1.
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx,
                  KindSql(kind,
                          "SELECT payload,payload_hash,recipient_installation_id,case_revision "
                          "FROM {outbox} WHERE id=$1 AND case_id=$2 AND company_id=$3 AND "
                          "source_installation_id=$4 FOR UPDATE"),
                  outbox, case_id, binding.organization_id, binding.installation_id);
  if (!row) {
    return base::Fail(base::Is(row.error(), base::pg::kNoRows) ? ErrNotFound : row.error());
  }
  AttemptOutbox out{
      .payload = DeliveryText(row->Get<base::pg::Bytes>(0).value_or(base::pg::Bytes())),
      .payload_hash = row->Get<std::string>(1).value_or(""),
      .recipient = row->Get<std::string>(2).value_or(""),
      .case_revision = row->Get<int64_t>(3).value_or(0)};
  // The header is signed with the stored digest, not a new one, so a payload that no longer
  // matches it would yield an envelope whose header contradicts its content.
  if (base::crypto::Sha256Hex(out.payload) != out.payload_hash) return base::Fail(ErrConflict);
  return out;
}

// The latest attempt of the outbox row (locked for update), answered again when no renewal is
// asked for (previous nil), and otherwise the number of the next attempt: 1 for the first, one
// more for the renewal of the latest, which must be the one named, expired and not received.
struct AttemptTurn {
  // When set, this is the whole answer and no new attempt is made; the number then has no meaning.
  std::optional<Delivery> latest = {};
  int64_t number = 1;
};
base::Result<AttemptTurn> NextAttempt(const DeliveryKind& kind, const base::Context& ctx,
                                      base::pg::Tx& tx, const base::uuid::Uuid& outbox,
                                      const base::uuid::Uuid& previous, const base::Clock& clock) {
  std::string latest_sql = AttemptColumns(kind);
  latest_sql += "WHERE o.id=$1 ORDER BY d.attempt_number DESC LIMIT 1 FOR UPDATE OF d";
  base::Result<base::pg::Row> latest = tx.QueryRow(ctx, latest_sql, outbox);
  if (!latest) {
    if (!base::Is(latest.error(), base::pg::kNoRows)) return base::Fail(latest.error());
    // Naming an attempt to renew when the outbox row has none contradicts itself, so it is a
    // conflict and not a first attempt.
    if (!previous.IsNil()) return base::Fail(ErrConflict);
    return AttemptTurn{};
  }
  base::Result<Delivery> last = scanDelivery(*latest);
  if (!last) return base::Fail(last.error());
  // A plain preparation gets the latest attempt back whatever its status, even if it has expired.
  // A fresh one after expiry has to be asked for as a renewal.
  if (previous.IsNil()) return AttemptTurn{.latest = PublicPart(*last)};
  // The expiry instant itself already allows renewal: an attempt that expires at 12:00:00 is
  // refused at 11:59:59 and renewable at 12:00:00. exportDelivery stops at that same instant, so
  // an attempt is not exportable and renewable at the same reading of the clock. Naming an older
  // attempt is refused too, which also stops a repeated renewal request from making two.
  if (last->ID != previous || last->Status == "RECEIVED" || clock() < last->ExpiresAt) {
    return base::Fail(ErrConflict);
  }
  // Renewing attempt 3 gives number 4; the old row is left as it is.
  return AttemptTurn{.number = last->AttemptNumber + 1};
}

// The signed envelope of attempt d (its header and document set) for the payload; ErrInvalid
// when it is over the envelope bound.
base::Error SignAttempt(const DeliveryKind& kind, const authority::Key& key,
                        const exchange::exchangeDeviceKeys& keys, const DeliveryBinding& binding,
                        std::string_view scope, const AttemptOutbox& outbox, Delivery& d) {
  // The attempt id becomes the message id and the transport id the transfer id, so a renewal,
  // which draws both afresh, is a distinct message even though its payload is the same. Sender and
  // recipient carry the same company id: a delivery goes between two installations of one company.
  // The caller must have set the ids and both times already, since they are read here.
  const verification::Header header{
      .Protocol = std::string(verification::kProtocol),
      .MessageID = d.ID.ToString(),
      .TransferID = d.transport.ToString(),
      .CompanyID = key.identity.CompanyID,
      .Product = "varnestra",
      .InstallationID = binding.installation_id,
      .KeyID = key.identity.KeyID,
      .KeyGeneration = key.identity.KeyGeneration,
      .ActorSubject = key.ActorSubject,
      .RecipientCompanyID = key.identity.CompanyID,
      .RecipientProduct = "tuvo",
      .RecipientInstallationID = outbox.recipient,
      .TargetScope = std::string(scope),
      .PayloadType = std::string(kind.payload_type),
      .PayloadSHA256 = outbox.payload_hash,
      .CreatedAt = d.CreatedAt.UnixSeconds(),
      .ExpiresAt = d.ExpiresAt.UnixSeconds(),
  };
  // The header is encoded once, and these same bytes are signed, placed in the document and
  // stored. Encoding it again elsewhere could produce other bytes, which the signature would not
  // cover.
  d.header = verification::EncodeHeader(header);
  // The signature covers the header alone; the payload is bound to it through the SHA-256 in the
  // header. The first 32 bytes of the stored signing key are the private part.
  base::Result<base::crypto::Ed25519Signature> signature =
      base::crypto::Ed25519Sign(std::span<const std::uint8_t>(keys.signing.data(), 32), d.header);
  if (!signature) return signature.error();
  d.document = receipt::EncodeDocument(verification::Envelope{
      d.header, outbox.payload, std::string(signature->begin(), signature->end())});
  // The bound applies to the encoded whole, meaning header, payload and signature together, so a
  // payload within its own limit can still be refused here.
  if (d.document.size() > kMaxDeliveryEnvelopeBytes) return ErrInvalid;
  return {};
}

// The number of items of a work catalogue's payload, 1 to 500; ErrInvalid otherwise.
base::Result<int64_t> CatalogItemCount(const std::string& payload) {
  // A payload that fails to parse, is not an object or has no items array leaves the pointer null
  // and falls under the same ErrInvalid as an empty or oversized list.
  base::Result<Value> parsed = base::json::Parse(payload, {.max_bytes = kMaxWorkCatalogBytes});
  const Value* items = parsed && parsed->is_object() ? parsed->Find("items") : nullptr;
  if (items == nullptr || !items->is_array() || items->elements().empty() ||
      items->elements().size() > 500) {
    return base::Fail(ErrInvalid);
  }
  return static_cast<int64_t>(items->elements().size());
}

// The endpoint that last received an attempt of this kind for the recipient, which a new attempt
// tries first; "" when none did, ErrConflict when the stored one is not a direct endpoint.
base::Result<std::string> ReusedEndpoint(const DeliveryKind& kind, const base::Context& ctx,
                                         base::pg::Tx& tx, const DeliveryBinding& binding,
                                         const std::string& recipient) {
  // The search spans all cases of this installation for the recipient, since an endpoint belongs
  // to the receiving installation and not to a case. The newest attempt by creation time wins, and
  // attempts without a recorded endpoint are skipped.
  base::Result<base::pg::Rows> reuse = tx.Query(
      ctx,
      KindSql(kind,
              "SELECT d.last_endpoint FROM {deliveries} d JOIN {outbox} o ON o.id=d.outbox_id "
              "WHERE o.company_id=$1 AND o.source_installation_id=$2 AND "
              "o.recipient_installation_id=$3 AND d.status='RECEIVED' AND d.last_endpoint<>'' "
              "ORDER BY d.created_at DESC LIMIT 1"),
      binding.organization_id, binding.installation_id, recipient);
  if (!reuse) return base::Fail(reuse.error());
  std::string endpoint = reuse->empty() ? "" : (*reuse)[0].Get<std::string>(0).value_or("");
  // The endpoint is checked again after reading, because the new attempt's row will carry it on.
  if (!endpoint.empty() && !authority::ValidDirectEndpoint(endpoint)) {
    return base::Fail(ErrConflict);
  }
  return endpoint;
}

// The new attempt's row, PREPARED.
base::Error InsertAttempt(const DeliveryKind& kind, const base::Context& ctx, base::pg::Tx& tx,
                          const Delivery& d) {
  // A default parameter stands for SQL NULL when there is no item count. It is passed in the
  // catalogue statement alone.
  const base::pg::Param count =
      d.ItemCount ? base::pg::Param(static_cast<int32_t>(*d.ItemCount)) : base::pg::Param();
  // Two statements are spelled out because the results insert has no item_count, which shifts its
  // placeholders: $8 is the item count for a catalogue and the creation time for results. The
  // document hash is computed here from the document being written, as prepareAttempt does not
  // fill in the attempt's own hash member. A column added to both tables has to be added to both
  // lists and both argument lists.
  base::Result<int64_t> inserted =
      kind.catalog
          ? tx.Exec(ctx,
                    "INSERT INTO execution_work_catalog_deliveries(id,outbox_id,attempt_number,"
                    "transport_id,header,document,document_hash,item_count,status,created_at,"
                    "expires_at,last_endpoint) VALUES($1,$2,$3,$4,$5,$6,$7,$8,'PREPARED',$9,$10,"
                    "$11)",
                    d.ID, d.OutboxID, static_cast<int32_t>(d.AttemptNumber), d.transport,
                    DeliveryBytes(d.header), DeliveryBytes(d.document),
                    base::crypto::Sha256Hex(d.document), count, DeliveryTime(d.CreatedAt),
                    DeliveryTime(d.ExpiresAt), d.endpoint)
          : tx.Exec(ctx,
                    "INSERT INTO execution_report_results_deliveries(id,outbox_id,attempt_number,"
                    "transport_id,header,document,document_hash,status,created_at,expires_at,"
                    "last_endpoint) VALUES($1,$2,$3,$4,$5,$6,$7,'PREPARED',$8,$9,$10)",
                    d.ID, d.OutboxID, static_cast<int32_t>(d.AttemptNumber), d.transport,
                    DeliveryBytes(d.header), DeliveryBytes(d.document),
                    base::crypto::Sha256Hex(d.document), DeliveryTime(d.CreatedAt),
                    DeliveryTime(d.ExpiresAt), d.endpoint);
  return inserted ? base::Error() : inserted.error();
}

}  // namespace

// Turns an outbox row into a signed attempt, or answers the one it already has. All steps share
// one transaction: actor, outbox lock, choice of turn, authority, keys, signing, insert. A return
// before the commit at the end leaves nothing stored. A nil previous means prepare or repeat; a
// set one means renew exactly that attempt.
base::Result<Delivery> SiblingDeliveries::prepareAttempt(const DeliveryKind& kind,
                                                         const base::Context& ctx,
                                                         const base::uuid::Uuid& actor,
                                                         const base::uuid::Uuid& case_id,
                                                         const base::uuid::Uuid& outbox,
                                                         const base::uuid::Uuid& previous) {
  base::Result<base::pg::Tx> tx = c_.pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  base::Result<Actor> who = catalogActor(ctx, *tx, actor, case_id);
  if (!who) return base::Fail(who.error());
  base::Result<AttemptOutbox> row =
      LockAttemptOutbox(kind, ctx, *tx, who->binding, outbox, case_id);
  if (!row) return base::Fail(row.error());
  const std::string scope = case_id.ToString();
  // Report results are proved against the case again, and the authority asked even before an
  // idempotent repeat is answered.
  std::string results_scope = scope;
  if (!kind.catalog) {
    // The target is worked out anew from the case and must still have the revision the outbox row
    // was made for. If the row holds revision 7 and the case target now says 8, the answer is
    // ErrConflict.
    base::Result<ReportResults> target =
        resultsTarget(ctx, *tx, row->recipient, case_id, row->payload);
    if (!target || target->caseRevision != row->case_revision) return base::Fail(ErrConflict);
    results_scope = target->caseId;
    if (base::Error err =
            checkOutbound(ctx, row->recipient, who->key, results_scope, kind.payload_type)) {
      return base::Fail(err);
    }
  }
  base::Result<AttemptTurn> turn = NextAttempt(kind, ctx, *tx, outbox, previous, c_.clock);
  if (!turn) return base::Fail(turn.error());
  // Nothing has been written at this point, so returning without a commit loses nothing and simply
  // gives up the locks.
  if (turn->latest) return *turn->latest;
  // For a catalogue this is the first question to the authority, so a repeated preparation returns
  // above without asking it. For report results it is the second, after the wait for the attempt's
  // lock.
  if (base::Error err =
          checkOutbound(ctx, row->recipient, who->key, results_scope, kind.payload_type)) {
    return base::Fail(err);
  }
  base::Result<exchange::exchangeDeviceKeys> keys = registeredDeviceKeys(*who);
  if (!keys) return base::Fail(keys.error());
  // Whole seconds are used because the header carries seconds; the stored times then equal the
  // signed ones exactly.
  const int64_t start = c_.clock().UnixSeconds();
  int64_t end = start + kDeliveryWindowSeconds;
  // An attempt must not outlive the key that signs it. With a start of 1000 and a key that expires
  // at 1100, a window longer than 100 seconds is cut to end at 1100.
  if (who->key.ExpiresAt < base::Time::FromUnixSeconds(end)) {
    end = who->key.ExpiresAt.instant().UnixSeconds();
  }
  // Reached when the key has expired or expires within the current second: a key that ends at
  // 1000.5 gives an end of 1000, equal to a start of 1000, and a header with no lifetime would be
  // useless.
  if (end <= start) return base::Fail(ErrForbidden);
  Delivery d;
  d.ID = base::uuid::NewV4();
  d.transport = base::uuid::NewV4();
  d.OutboxID = outbox;
  d.CaseRevision = row->case_revision;
  d.RecipientInstallationID = row->recipient;
  d.AttemptNumber = turn->number;
  d.Status = "PREPARED";
  d.CreatedAt = base::Time::FromUnixSeconds(start);
  d.ExpiresAt = base::Time::FromUnixSeconds(end);
  // Signing needs the ids, number and times set above. The scope for report results is the case id
  // their target names; for a catalogue it is the case id of the request.
  if (base::Error err = SignAttempt(kind, who->key, *keys, who->binding, results_scope, *row, d)) {
    return base::Fail(err);
  }
  if (kind.catalog) {
    base::Result<int64_t> items = CatalogItemCount(row->payload);
    if (!items) return base::Fail(items.error());
    d.ItemCount = *items;
  }
  // Asked after the signing and right before the insert, so that a refusal leaves no attempt
  // behind.
  if (base::Error err = transferAllowed(ctx)) return base::Fail(err);
  base::Result<std::string> endpoint = ReusedEndpoint(kind, ctx, *tx, who->binding, row->recipient);
  if (!endpoint) return base::Fail(endpoint.error());
  d.endpoint = *endpoint;
  if (base::Error err = InsertAttempt(kind, ctx, *tx, d)) return base::Fail(err);
  // Report results are checked once more after the insert and before the commit: the case target,
  // the authority and the transfer permission. If something changed while the attempt was being
  // signed, the return abandons the transaction and the new row with it.
  if (!kind.catalog) {
    if (base::Result<ReportResults> again =
            resultsTarget(ctx, *tx, row->recipient, case_id, row->payload);
        !again) {
      return base::Fail(again.error());
    }
    if (base::Error err = checkOutbound(ctx, row->recipient, who->key, scope, kind.payload_type)) {
      return base::Fail(err);
    }
    if (base::Error err = transferAllowed(ctx)) return base::Fail(err);
  }
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return PublicPart(d);
}

// Returns the stored envelope, Base64-encoded, for carrying by hand. The document is not rebuilt
// or signed again, so the recipient gets the bytes signed at preparation. The share lock lets
// several exports run together but keeps a receipt import from changing the attempt meanwhile. The
// attempt row is not changed.
base::Result<std::string> SiblingDeliveries::exportDelivery(const DeliveryKind& kind,
                                                            const base::Context& ctx,
                                                            const base::uuid::Uuid& actor,
                                                            const base::uuid::Uuid& case_id,
                                                            const base::uuid::Uuid& attempt) {
  base::Result<base::pg::Tx> tx = c_.pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  base::Result<LockedAttempt> locked =
      lockedAttempt(kind, ctx, *tx, actor, case_id, attempt, "FOR SHARE OF d");
  if (!locked) return base::Fail(locked.error());
  const Delivery& d = locked->delivery;
  if (base::Error err = validateDelivery(kind, ctx, *tx, actor, case_id, locked->who.key, d)) {
    return base::Fail(err);
  }
  const base::Time now = c_.clock();
  // The attempt is valid from its creation second up to but not including its expiry: with times
  // 1000 and 1100, an export passes at 1000 and at 1099 and fails at 1100. The lower bound catches
  // a clock that has gone back since the preparation.
  if (now < d.CreatedAt || now >= d.ExpiresAt) return base::Fail(ErrConflict);
  const std::string scope = case_id.ToString();
  if (base::Error err = checkOutbound(ctx, d.RecipientInstallationID, locked->who.key, scope,
                                      kind.payload_type)) {
    return base::Fail(err);
  }
  if (!kind.catalog) {
    if (base::Result<ReportResults> target = resultsDeliveryTarget(ctx, *tx, actor, case_id, d);
        !target) {
      return base::Fail(target.error());
    }
    // The key read afresh must still be the one that signed.
    base::Result<Actor> again = catalogActor(ctx, *tx, actor, case_id);
    if (!again) return base::Fail(again.error());
    // Checks the stored document hash and header against the key just read again. If the key was
    // replaced after the attempt was signed, the export fails instead of handing out a file signed
    // with the former one.
    if (base::Result<DeliveryOriginal> original =
            validateDeliveryOriginal(d.documentHash, DeliveryExpected(d), again->key);
        !original) {
      return base::Fail(original.error());
    }
    if (base::Error err =
            checkOutbound(ctx, d.RecipientInstallationID, again->key, scope, kind.payload_type)) {
      return base::Fail(err);
    }
  }
  if (base::Error err = transferAllowed(ctx)) return base::Fail(err);
  // The checks above take time, so the clock is read again; an attempt that expired in the
  // meantime is not handed out.
  if (c_.clock() >= d.ExpiresAt) return base::Fail(ErrConflict);
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return base::encoding::Base64Encode(d.document);
}

// Records a receipt brought by hand for an attempt. It verifies the stored attempt first, then the
// receipt against it, and marks the attempt RECEIVED. Importing the same acceptance again succeeds
// without writing; a different one for an attempt already received is a conflict.
base::Result<Delivery> SiblingDeliveries::importReceipt(const DeliveryKind& kind,
                                                        const base::Context& ctx,
                                                        const base::uuid::Uuid& actor,
                                                        const base::uuid::Uuid& case_id,
                                                        const base::uuid::Uuid& attempt,
                                                        std::string_view receipt_bytes) {
  base::Result<base::pg::Tx> tx = c_.pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The advisory lock comes before the row locks, so work already in progress on this attempt
  // under the same lock gives an immediate ErrConflict instead of a wait on the rows.
  if (base::Error err = tryAttemptLock(kind, ctx, *tx, attempt)) return base::Fail(err);
  base::Result<Actor> who = catalogActor(ctx, *tx, actor, case_id);
  if (!who) return base::Fail(who.error());
  if (base::Error err = lockDeliveryOutbox(kind, ctx, *tx, who->binding, case_id, attempt)) {
    return base::Fail(err);
  }
  // The update lock holds the status steady between the check below and the write, so two imports
  // cannot both find the attempt not yet received.
  base::Result<Delivery> d =
      readAttempt(kind, ctx, *tx, who->binding, case_id, attempt, "FOR UPDATE OF d");
  if (!d) return base::Fail(ErrNotFound);
  if (base::Error err = validateDelivery(kind, ctx, *tx, actor, case_id, who->key, *d)) {
    return base::Fail(err);
  }
  // What the receipt has to confirm is built from our stored attempt, not from the receipt, so a
  // genuine receipt for another delivery does not pass.
  const receipt::Expected expected = DeliveryExpected(*d);
  base::Result<receipt::Payload> payload =
      receipt::Verify(ctx, c_.authority, receipt_bytes, c_.clock(), expected);
  // The particular reason for a failed verification is not passed on; the caller sees ErrForbidden
  // for each of them.
  if (!payload) return base::Fail(ErrForbidden);
  if (d->Status == "RECEIVED") {
    // The receipt column is not part of the shared attempt columns, so it is read separately, and
    // only on this path. The row is already locked, so it still belongs to the status seen above.
    base::Result<base::pg::Row> stored =
        tx->QueryRow(ctx, KindSql(kind, "SELECT receipt FROM {deliveries} WHERE id=$1"), attempt);
    if (!stored) return base::Fail(stored.error());
    base::Result<std::optional<base::pg::Bytes>> bytes =
        stored->Get<std::optional<base::pg::Bytes>>(0);
    if (!bytes) return base::Fail(bytes.error());
    // A received attempt without stored receipt bytes has nothing to compare with and counts as a
    // conflict. When the two match, the stored bytes are kept, even if the new copy was signed
    // again.
    if (!*bytes || !sameDeliveryReceipt(DeliveryText(**bytes), d->ReceivedAt, *payload, expected)) {
      return base::Fail(ErrConflict);
    }
  } else {
    // The receipt is stored byte for byte as supplied, because later imports decode and compare
    // it. The time is the one the recipient signed, not the moment of import, and an earlier
    // delivery error is cleared since it no longer applies.
    base::Result<int64_t> updated =
        tx->Exec(ctx,
                 KindSql(kind,
                         "UPDATE {deliveries} SET status='RECEIVED',received_at=$2,receipt=$3,"
                         "last_error='' WHERE id=$1"),
                 attempt, DeliveryTime(payload->ReceivedAt), DeliveryBytes(receipt_bytes));
    if (!updated) return base::Fail(updated.error());
  }
  // Runs after the update but before the commit, so a results target that no longer holds undoes
  // the recorded receipt as well.
  if (!kind.catalog) {
    if (base::Result<ReportResults> target = resultsDeliveryTarget(ctx, *tx, actor, case_id, *d);
        !target) {
      return base::Fail(target.error());
    }
  }
  // The last check before the commit, on both paths, including a repeated import that wrote
  // nothing. A refusal leaves the attempt as it was.
  if (base::Error err =
          deliveryReceiptPostguard(ctx, *tx, actor, case_id, expected, receipt_bytes)) {
    return base::Fail(err);
  }
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  // The attempt was read before the update, so the copy is brought in line with the row by hand
  // instead of being read again. Keep these three assignments in step with the UPDATE above.
  Delivery out = PublicPart(*d);
  out.Status = "RECEIVED";
  out.ReceivedAt = payload->ReceivedAt;
  out.LastError.clear();
  return out;
}

}  // namespace executionbilling::sibling::delivery
