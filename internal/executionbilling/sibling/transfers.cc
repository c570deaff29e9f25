// Inbound signed transfers: one acceptance per transport id, recorded with the intake in one
// transaction, and only after the commit the signed receipt. A repeat of the same document is
// answered with a receipt for the first acceptance, so a sender that lost the acknowledgement
// can simply send again.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/encoding/byte_view.h"
#include "base/encoding/hex.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "internal/executionbilling/sibling/internal.h"
#include "platform/companyconnection/binding.h"
#include "platform/localtransfer/receipt/receipt.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace executionbilling::sibling {

using base::json::Value;
using ledger::ErrConflict;
using ledger::ErrForbidden;
using ledger::ErrInvalid;
namespace stream = platform::localtransfer::stream;
namespace receipt = platform::localtransfer::receipt;

namespace {

// Accepts a transfer when its id is not all zeros and the carrier's digest fits the bytes. Later
// steps rely on this: the digest then serves as the document hash without being computed again.
base::Result<base::uuid::Uuid> TransportID(const stream::Received& t) {
  const bool zero = std::ranges::all_of(t.Transfer.ID, [](std::uint8_t b) { return b == 0; });
  const base::crypto::Sha256Digest digest = base::crypto::Sha256(t.Transfer.Payload);
  if (zero || !std::ranges::equal(digest, t.SHA256)) return base::Fail(ErrInvalid);
  return base::uuid::FromBytes(base::encoding::ByteView(t.Transfer.ID));
}

base::Error Marked(base::Error cause) {
  // Joins the mark with the cause, so base::Is finds the mark and the route can answer 503, while
  // the cause stays in the error.
  return base::Join({errSignedTransferMayHaveSaved, std::move(cause)});
}

// A failed query, no row, more than one row and a NULL value all count as false. It reads just the
// first column as a flag, so the administrator query uses it too.
bool ListenerRowEnabled(base::Result<base::pg::Rows> rows) {
  return rows && rows->size() == 1 && (*rows)[0].Get<bool>(0).value_or(false);
}

}  // namespace

base::Error Exchange::listenerTransferAllowed(const base::Context& ctx) const {
  const std::string& root = store_.attachmentDir();
  // Without an attachment directory there is nowhere to look for the marker, so transfers are
  // refused instead of let through.
  if (root.empty()) return ErrForbidden;
  return platform::machinetransfer::markers::ExchangeBlocked(ctx, root) ? ErrForbidden
                                                                        : base::Error();
}

namespace {

// The stored acceptance of a transport id whose transfer was already checked and decoded.
base::Result<std::pair<base::Time, bool>> StoredAcceptance(const base::Context& ctx,
                                                           base::pg::Pool& pool,
                                                           const base::uuid::Uuid& transport,
                                                           std::string_view document_hash) {
  // Three outcomes: no row gives a false flag, a row with the same document hash gives its
  // acceptance time and true, and a row with another hash is ErrConflict, since one transport id
  // stands for one document.
  base::Result<base::pg::Rows> rows = pool.Query(
      ctx,
      "SELECT document_hash,accepted_at FROM execution_transfer_receipts WHERE transport_id=$1",
      transport);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::pair{base::Time(), false};
  if ((*rows)[0].Get<std::string>(0).value_or("") != document_hash) {
    return base::Fail(ErrConflict);
  }
  return std::pair{SibTimeOf((*rows)[0], 1), true};
}

}  // namespace

base::Result<std::pair<base::Time, bool>> Exchange::ProductTransferAcceptedAt(
    const base::Context& ctx, const stream::Received& transfer) const {
  base::Result<base::uuid::Uuid> transport = TransportID(transfer);
  if (!transport) return base::Fail(transport.error());
  // The decoded envelope is thrown away; the call is there to refuse malformed documents before
  // the database is asked.
  if (!receipt::DecodeDocument(transfer.Transfer.Payload)) return base::Fail(ErrInvalid);
  return StoredAcceptance(ctx, store_.pool(), *transport,
                          exchange::exchangeDigest(transfer.Transfer.Payload));
}

base::Result<std::string> Exchange::receiveTuvoForListener(
    const base::Context& ctx, const stream::Received& transfer, std::string_view installation,
    std::string_view endpoint, const base::uuid::Uuid& updater, std::string_view kind) const {
  // All three parts of the scope are needed later to find the listener row, so an incomplete scope
  // is refused at once.
  if (installation.empty() || endpoint.empty() || updater.IsNil()) return base::Fail(ErrForbidden);
  if (base::Error err = listenerTransferAllowed(ctx)) return base::Fail(err);
  // A listener has no URL that names a case, so no requested case is passed and the signed header
  // alone decides which case is meant.
  base::Result<Accepted> done = receiveNativeTransferInScope(
      ctx, transfer, nativeListenerScope{std::string(installation), std::string(endpoint), updater},
      std::nullopt, base::uuid::Nil(), kind);
  if (!done) return base::Fail(done.error());
  return std::move(done->receipt);
}

// Asks in order for the transfer marker, the actor's view of the case and the manage right. It
// runs before the intake and again after the commit, so rights lost in between are noticed.
base::Result<Value> Exchange::localSignedTransferCase(const base::Context& ctx,
                                                      const base::uuid::Uuid& actor,
                                                      const base::uuid::Uuid& case_id) const {
  if (base::Error err = listenerTransferAllowed(ctx)) return base::Fail(err);
  base::Result<Value> c = store_.Get(ctx, actor, case_id);
  if (!c) return c;
  if (!ledger::Has(*c, ledger::kManage, actor)) return base::Fail(ErrForbidden);
  return c;
}

// Callers pass either a listener scope or an actor, and the code depends on that: without an
// actor, answerNativeTransfer uses the listener unchecked. Checks run first, then
// storeNativeTransfer commits, then the answer is built and the receipt signed. Errors before the
// commit leave nothing stored; those after it carry the mark that the transfer may have been
// saved.
base::Result<Exchange::Accepted> Exchange::receiveNativeTransferInScope(
    const base::Context& ctx, const stream::Received& transfer,
    const std::optional<nativeListenerScope>& listener,
    const std::optional<base::uuid::Uuid>& actor, const base::uuid::Uuid& requested_case,
    std::string_view kind) const {
  base::Result<base::uuid::Uuid> transport = TransportID(transfer);
  if (!transport) return base::Fail(transport.error());
  const std::string& document = transfer.Transfer.Payload;
  base::Result<verification::Envelope> envelope = receipt::DecodeDocument(document);
  if (!envelope) return base::Fail(ErrInvalid);
  // An uploader's rights are settled before the verifier is built, so a user without access gets
  // the answer of the case lookup.
  if (actor) {
    if (actor->IsNil() || requested_case.IsNil()) return base::Fail(ErrForbidden);
    base::Result<Value> c = localSignedTransferCase(ctx, *actor, requested_case);
    if (!c) return base::Fail(c.error());
  }
  if (kind != kFieldReports && kind != kDailyJournal) return base::Fail(ErrForbidden);
  base::Result<verification::Verifier> verifier = tuvoVerifierFor(ctx, kind);
  if (!verifier) return base::Fail(ErrForbidden);
  // Collects what the later steps share: the transport id, the document hash, whether this is a
  // repeat, the time and the signed header.
  CheckedTransfer checked{
      .transport = *transport,
      // The carrier's digest was checked against the document above.
      .document_hash = base::encoding::HexEncode(base::encoding::ByteView(transfer.SHA256))};
  // The acceptance lookup, without checking and decoding the transfer a second time.
  base::Result<std::pair<base::Time, bool>> before =
      StoredAcceptance(ctx, store_.pool(), *transport, checked.document_hash);
  if (!before) return base::Fail(before.error());
  checked.repeat = before->second;
  // A document accepted at 10:00 and sent again at 12:00 is checked as of 10:00; a first arrival
  // is checked as of now. This lets a sender whose receipt was lost ask again after the window has
  // closed.
  base::Result<verification::Verified> verified =
      checked.repeat ? verifier->RevalidateStored(ctx, *envelope, before->first)
                     : verifier->Verify(ctx, *envelope);
  if (!verified) return base::Fail(ErrForbidden);
  // A repeat keeps the time of its first acceptance.
  checked.accepted_at = checked.repeat ? before->first : Now();
  checked.header = verified->Header();
  const verification::Header& h = checked.header;
  // The kind came from the caller, so it is compared with the signed header here. The scope must
  // be canonical before it is parsed below without a check.
  if (!exchange::canonicalReferenceID(h.TargetScope) || h.Product != "tuvo" ||
      h.PayloadType != kind) {
    return base::Fail(ErrForbidden);
  }
  checked.case_id = *base::uuid::Parse(h.TargetScope);
  // For an upload, the signed scope must be the case in the URL, and the transport id must be the
  // transfer id that was signed.
  if (actor && (checked.case_id != requested_case || h.TransferID != transport->ToString())) {
    return base::Fail(ErrForbidden);
  }

  // The updater's right to manage company settings comes from quote access, which reads through
  // the pool, so it is asked before the transaction; the transaction then holds the rows it
  // stands on (the user, the binding) until the commit.
  if (listener) {
    base::Result<quoteaccess::CurrentUser> user =
        store_.access()->CurrentUserOf(ctx, listener->updater);
    if (!user || !user->permissions.can_manage_company_settings) return base::Fail(ErrForbidden);
  }
  base::Result<StoredTransfer> stored =
      storeNativeTransfer(ctx, *verifier, *verified, *envelope, checked, listener, actor, kind);
  if (!stored) return base::Fail(stored.error());

  // Stored from here on: every failure tells the sender to send the same bytes again.
  if (!verifier->RevalidateStored(ctx, *envelope, stored->received_at)) {
    return base::Fail(Marked(ErrForbidden));
  }
  // answerNativeTransfer marks its own errors, so they are passed on as they are.
  base::Result<Value> answered =
      answerNativeTransfer(ctx, std::move(stored->c), listener, actor, checked);
  if (!answered) return base::Fail(answered.error());
  base::Result<std::string> signed_receipt = signNativeTransferReceipt(
      ctx, envelope->Header, document, *transport, stored->receipt_id, stored->received_at);
  // The transfer is stored but cannot be acknowledged; the mark tells the sender to repeat it and
  // so get the receipt later.
  if (!signed_receipt) return base::Fail(Marked(signed_receipt.error()));
  return Accepted{std::move(*answered), std::move(*signed_receipt)};
}

namespace {

// In the transfer's transaction: the updater still an active administrator and the listener row
// still enabled for its installation, endpoint and updater, and addressed to that installation.
base::Error CheckListenerInTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                       const nativeListenerScope& listener,
                                       const verification::Header& h) {
  // An inactive or deleted updater yields no row, which counts as a refusal. The shared lock keeps
  // the role from changing before the commit.
  base::Result<base::pg::Rows> admin = tx.Query(
      ctx,
      "SELECT local_role='ADMIN' AND NOT is_system_administrator FROM local_users WHERE id=$1 "
      "AND is_active FOR SHARE",
      listener.updater);
  if (!ListenerRowEnabled(std::move(admin))) return ErrForbidden;
  // The query matches on installation, endpoint and updater together, so a listener that has since
  // been moved or taken over by another user yields no row.
  base::Result<base::pg::Rows> row = tx.Query(
      ctx,
      "SELECT enabled FROM execution_exchange_listener WHERE singleton AND installation_id=$1 "
      "AND endpoint=$2 AND updated_by=$3 FOR SHARE",
      listener.installation, listener.endpoint, listener.updater);
  // The signed header must be addressed to the installation this listener serves.
  if (!ListenerRowEnabled(std::move(row)) || listener.installation != h.RecipientInstallationID) {
    return ErrForbidden;
  }
  return {};
}

// The acceptance of the transport id, recorded once: the row as stored must describe this very
// document and case (ErrConflict otherwise); its receipt id and acceptance time.
base::Result<std::pair<base::uuid::Uuid, base::Time>> RecordAcceptance(
    const base::Context& ctx, base::pg::Tx& tx, const CheckedTransfer& t,
    const verification::Envelope& envelope) {
  const verification::Header& h = t.header;
  const std::string header_hash = exchange::exchangeDigest(envelope.Header);
  // For a transport id already stored this inserts nothing and is no error; the new receipt id is
  // then simply dropped. The row read next is the one that counts, whether it was written now or
  // earlier.
  base::Result<int64_t> inserted = tx.Exec(
      ctx,
      "INSERT INTO execution_transfer_receipts(transport_id,receipt_id,document_hash,"
      "original_header_hash,company_id,source_installation_id,case_id,accepted_at) "
      "VALUES($1,$2,$3,$4,$5,$6,$7,$8) ON CONFLICT(transport_id) DO NOTHING",
      t.transport, base::uuid::NewV4(), t.document_hash, header_hash, h.CompanyID, h.InstallationID,
      t.case_id, base::pg::Param::Timestamptz(t.accepted_at.UnixMicros()));
  if (!inserted) return base::Fail(inserted.error());
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx,
      "SELECT receipt_id::text,accepted_at,document_hash,original_header_hash,company_id,"
      "source_installation_id,case_id::text FROM execution_transfer_receipts WHERE transport_id=$1",
      t.transport);
  if (!row) return base::Fail(row.error());
  // All five values must agree. This also covers an acceptance that was stored by another request
  // after the earlier lookup found none.
  if (row->Get<std::string>(2).value_or("") != t.document_hash ||
      row->Get<std::string>(3).value_or("") != header_hash ||
      row->Get<std::string>(4).value_or("") != h.CompanyID ||
      row->Get<std::string>(5).value_or("") != h.InstallationID ||
      row->Get<std::string>(6).value_or("") != t.case_id.ToString()) {
    return base::Fail(ErrConflict);
  }
  base::Result<base::uuid::Uuid> receipt_id =
      base::uuid::Parse(row->Get<std::string>(0).value_or(""));
  if (!receipt_id) return base::Fail(receipt_id.error());
  // Both values come from the stored row, so a repeat gets the first receipt id and time.
  return std::pair{*receipt_id, SibTimeOf(*row, 1)};
}

}  // namespace

// Does the intake and records the acceptance in one transaction, so neither is stored without the
// other. A return before Commit stores nothing, and those errors carry no mark.
base::Result<Exchange::StoredTransfer> Exchange::storeNativeTransfer(
    const base::Context& ctx, const verification::Verifier& verifier,
    const verification::Verified& verified, const verification::Envelope& envelope,
    const CheckedTransfer& t, const std::optional<nativeListenerScope>& listener,
    const std::optional<base::uuid::Uuid>& actor, std::string_view kind) const {
  base::Result<base::pg::Tx> tx = store_.pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // From here the verifier works with this transaction. The caller goes on using the same verifier
  // after this method returns, so the link must not outlast tx.
  UseTransaction(verifier, &*tx);
  // Takes the transaction off the verifier on each way out. It is declared after tx and is
  // therefore destroyed first, so the verifier is not left pointing at a dead transaction.
  struct Detach {
    const verification::Verifier& v;
    ~Detach() { UseTransaction(v, nullptr); }
  } detach{verifier};
  if (listener) {
    // The marker may have appeared since receiveTuvoForListener looked, so it is asked for again.
    if (base::Error err = listenerTransferAllowed(ctx)) return base::Fail(err);
    if (base::Error err = CheckListenerInTransaction(ctx, *tx, *listener, t.header)) {
      return base::Fail(err);
    }
  }
  // Locks the recipient binding before the intake writes anything.
  if (base::Error err = lockRecipientBinding(ctx, *tx, t.header)) return base::Fail(err);
  // The caller has already limited kind to two values, so anything that is not field reports is a
  // journal here.
  base::Result<Value> c = kind == kFieldReports
                              ? receiveTuvoReportsInTransaction(ctx, *tx, t.case_id, envelope,
                                                                verified, actor, t.accepted_at)
                              : receiveTuvoJournalInTransaction(ctx, *tx, t.case_id, envelope,
                                                                verified, actor, t.accepted_at);
  if (!c) return base::Fail(c.error());
  base::Result<std::pair<base::uuid::Uuid, base::Time>> accepted =
      RecordAcceptance(ctx, *tx, t, envelope);
  if (!accepted) return base::Fail(accepted.error());
  // The stored time can differ from t.accepted_at when another request recorded the same document
  // first. The checks below and the receipt use the stored one.
  const base::Time received_at = accepted->second;
  // The two calls report in opposite ways: RevalidateStored holds a value on success, while
  // Revalidate returns an error that is true on failure. That is why just the first is negated.
  if (t.repeat ? !verifier.RevalidateStored(ctx, envelope, received_at).has_value()
               : static_cast<bool>(verified.Revalidate(ctx))) {
    return base::Fail(ErrForbidden);
  }
  if (actor) {
    // What quote access would refuse as unauthenticated, read in the transaction.
    base::Result<base::pg::Rows> active =
        tx->Query(ctx, "SELECT 1 FROM local_users WHERE id=$1 AND is_active", *actor);
    if (!active) return base::Fail(active.error());
    if (active->empty()) return base::Fail(quoteaccess::ErrUnauthenticated);
  }
  // Last look at the marker, placed right before the commit to keep the gap between the two short.
  if (base::Error err = listenerTransferAllowed(ctx)) return base::Fail(err);
  // When a commit fails, the server may still have carried it out, so this error is marked
  // although nothing is known to be stored.
  if (base::Error err = tx->Commit(ctx)) return base::Fail(Marked(err));
  return StoredTransfer{std::move(*c), accepted->first, received_at};
}

// Asks for the rights again after the commit and builds the case to show. Each error is marked,
// since the transfer is already stored.
base::Result<Value> Exchange::answerNativeTransfer(
    const base::Context& ctx, Value c, const std::optional<nativeListenerScope>& listener,
    const std::optional<base::uuid::Uuid>& actor, const CheckedTransfer& t) const {
  if (actor) {
    base::Result<Value> fresh = localSignedTransferCase(ctx, *actor, t.case_id);
    if (!fresh) return base::Fail(Marked(fresh.error()));
    const Value* grants = std::as_const(*fresh).Find("grants");
    // Just the grants are taken from the fresh read; the rest of the answer stays the case that
    // the intake returned. Missing grants become an empty object, so the member is present in any
    // event.
    c.Set("grants", grants != nullptr ? *grants : Value::Object());
    return c;
  }
  if (base::Error err = listenerTransferAllowed(ctx)) return base::Fail(Marked(err));
  base::Result<quoteaccess::CurrentUser> user =
      store_.access()->CurrentUserOf(ctx, listener->updater);
  // The locks ended with the commit, so the listener row is read again through the pool. A
  // listener disabled in the meantime gets no receipt, though the transfer stays stored.
  base::Result<base::pg::Rows> still = store_.pool().Query(
      ctx,
      "SELECT enabled FROM execution_exchange_listener WHERE singleton AND installation_id=$1 "
      "AND endpoint=$2 AND updated_by=$3",
      listener->installation, listener->endpoint, listener->updater);
  // The updater's right, the enabled row and the addressed installation must all still hold.
  if (!user || !user->permissions.can_manage_company_settings ||
      !ListenerRowEnabled(std::move(still)) ||
      listener->installation != t.header.RecipientInstallationID) {
    return base::Fail(Marked(ErrForbidden));
  }
  return c;
}

// Loads the device's signing key for the active binding and signs a receipt that ties the original
// header, the document and the transport id to the stored acceptance.
base::Result<std::string> Exchange::signNativeTransferReceipt(const base::Context& ctx,
                                                              const std::string& original_header,
                                                              const std::string& document,
                                                              const base::uuid::Uuid& transport_id,
                                                              const base::uuid::Uuid& receipt_id,
                                                              base::Time received_at) const {
  const exchange::DeviceSettings device = Device();
  // A store without an authority or a device directory cannot sign. The caller marks this refusal,
  // because the transfer is already saved by then.
  if (device.authority == nullptr || device.device_dir.empty()) return base::Fail(ErrForbidden);
  platform::companyconnection::PostgresBindingStore bindings(store_.pool(), store_.clock());
  base::Result<platform::companyconnection::CompanyBinding> b = bindings.Load(ctx);
  if (!b || b->stage != "ACTIVE") return base::Fail(ErrForbidden);
  // The key directory depends on the installation id in the binding, so the binding has to be
  // loaded first.
  const std::string root = exchange::deviceRoot(device.device_dir, b->installation_id);
  struct stat st {};
  // A missing key file ends here as ErrForbidden, before the loader is called.
  if (::lstat((root + "/" + std::string(exchange::kDeviceKeysFile)).c_str(), &st) != 0) {
    return base::Fail(ErrForbidden);
  }
  // The keys wipe themselves when they go out of scope, whatever the outcome.
  base::Result<exchange::exchangeDeviceKeys> keys = exchange::loadExchangeDeviceKeys(root);
  if (!keys) return base::Fail(keys.error());
  base::Result<std::string> out =
      receipt::Sign(ctx, device.authority, base::encoding::ByteView(keys->signing), Now(),
                    receipt::Expected{original_header, document, transport_id},
                    receipt::Saved{receipt_id, received_at});
  return out;
}

// Entrance for callers that hold just a Store; a short-lived Exchange does the work.
base::Result<std::string> receiveTuvoForListener(Store& store, const base::Context& ctx,
                                                 const platform::localtransfer::stream::Received& t,
                                                 std::string_view installation,
                                                 std::string_view endpoint,
                                                 const base::uuid::Uuid& updater,
                                                 std::string_view kind) {
  return Exchange(store).receiveTuvoForListener(ctx, t, installation, endpoint, updater, kind);
}

base::Result<std::pair<base::Time, bool>> ProductTransferAcceptedAt(
    Store& store, const base::Context& ctx, const platform::localtransfer::stream::Received& t) {
  return Exchange(store).ProductTransferAcceptedAt(ctx, t);
}

}  // namespace executionbilling::sibling
