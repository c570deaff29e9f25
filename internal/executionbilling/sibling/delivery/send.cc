// Sending a work-catalogue attempt over the direct link. The attempt is marked UNKNOWN and that
// mark committed before any network traffic, so no crash or lost answer leaves an attempt that
// looks unsent although the document may have arrived; only a receipt verified against the
// stored header and envelope makes it RECEIVED.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/pg/error.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"
#include "internal/executionbilling/sibling/delivery/kind.h"
#include "internal/executionbilling/sibling/delivery/results.h"
#include "platform/localtransfer/direct/direct.h"

namespace executionbilling::sibling::delivery {

namespace verification = platform::localtransfer::verification;
namespace receipt = platform::localtransfer::receipt;
namespace authority = platform::localtransfer::authority;
namespace direct = platform::localtransfer::direct;
namespace stream = platform::localtransfer::stream;
using ledger::ErrConflict;
using ledger::ErrNotFound;

namespace {

// The code kept in last_error after a transfer that ended without a verified receipt; the
// isolation test comes last and wins.
std::string_view SendFailureCode(const base::Error& err) {
  // The first match decides, so an error that wraps both kinds is recorded as an isolation
  // failure.
  if (base::Is(err, direct::ErrIsolation)) return "ISOLATION_UNAVAILABLE";
  if (base::Is(err, direct::ErrUnconfirmed)) return "UNCONFIRMED";
  return "NOT_CONFIRMED";
}

}  // namespace

base::Result<Delivery> SiblingDeliveries::SendPairedWorkCatalogDelivery(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    const base::uuid::Uuid& attempt) {
  return sendDelivery(kCatalogDeliveries, ctx, actor, case_id, attempt);
}

base::Result<Delivery> SiblingDeliveries::SendPairedReportResultsDelivery(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    const base::uuid::Uuid& attempt) {
  return sendDelivery(kResultsDeliveries, ctx, actor, case_id, attempt);
}

// The result has three forms: an error, a delivery that was already RECEIVED and needs no sending,
// or an empty optional once the UNKNOWN mark is committed and the transfer may go on.
base::Result<std::optional<Delivery>> SiblingDeliveries::markSending(
    const DeliveryKind& kind, const base::Context& ctx, const base::uuid::Uuid& actor,
    const base::uuid::Uuid& case_id, const base::uuid::Uuid& attempt) {
  base::Result<base::pg::Tx> tx = c_.pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // FOR UPDATE locks the delivery row until the transaction ends, so the status read here cannot
  // change before the UPDATE below.
  base::Result<LockedAttempt> locked =
      lockedAttempt(kind, ctx, *tx, actor, case_id, attempt, "FOR UPDATE OF d");
  if (!locked) return base::Fail(locked.error());
  const Actor& who = locked->who;
  Delivery& d = locked->delivery;
  // Makes a repeated send harmless: a received attempt is returned as it is and its status is
  // never set back to UNKNOWN.
  if (d.Status == "RECEIVED") return std::optional<Delivery>(std::move(d));
  // The expiry test applies only to PREPARED and counts the exact moment of expiry as too late. An
  // attempt already UNKNOWN may be tried again after its window, because its document may have
  // arrived.
  if (!kind.catalog) {
    // Report results left PREPARED past their window must be renewed, never sent.
    if (d.Status == "PREPARED" && d.ExpiresAt <= c_.clock()) return base::Fail(ErrConflict);
    base::Result<ReportResults> target = resultsDeliveryTarget(ctx, *tx, actor, case_id, d);
    if (!target) return base::Fail(target.error());
    if (base::Error err = checkOutbound(ctx, d.RecipientInstallationID, who.key, target->caseId,
                                        kind.payload_type)) {
      return base::Fail(err);
    }
  }
  // Also clears the code of an earlier failure, so last_error describes the latest try.
  base::Result<int64_t> updated = tx->Exec(
      ctx, KindSql(kind, "UPDATE {deliveries} SET status='UNKNOWN',last_error='' WHERE id=$1"),
      attempt);
  if (!updated) return base::Fail(updated.error());
  // The target and the outbound permission are checked a second time after the UPDATE, so a change
  // during this transaction stops the commit and leaves the stored status as it was.
  if (!kind.catalog) {
    if (base::Result<ReportResults> target = resultsDeliveryTarget(ctx, *tx, actor, case_id, d);
        !target) {
      return base::Fail(target.error());
    }
    if (base::Error err = checkOutbound(ctx, d.RecipientInstallationID, who.key, case_id.ToString(),
                                        kind.payload_type)) {
      return base::Fail(err);
    }
    if (base::Error err = transferAllowed(ctx)) return base::Fail(err);
  }
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return std::optional<Delivery>();
}

// Builds a client that accepts just the recipient's confirmed key as its peer. It stops at the
// first missing part: device keys, client, pin, then isolated I/O.
base::Result<direct::Client> SiblingDeliveries::pinnedDirectClient(const base::Context& ctx,
                                                                   const Actor& who,
                                                                   const Delivery& d) {
  base::Result<exchange::exchangeDeviceKeys> keys = registeredDeviceKeys(who);
  if (!keys) return base::Fail(keys.error());
  base::Result<direct::Client> client =
      direct::Client::New(c_.authority, who.key.identity, keys->noise);
  if (!client) return base::Fail(client.error());
  // The pin comes from the confirmed pairing under the actor's binding, so without such a pairing
  // the send ends here.
  base::Result<authority::Key> pin =
      c_.identity->ConfirmedTuvoPin(ctx, d.RecipientInstallationID, who.binding);
  if (!pin) return base::Fail(pin.error());
  // Pinning returns another client. The later steps must use that one, because the one before it
  // has no pins.
  base::Result<direct::Client> pinned = client->WithPeerPins({*pin});
  if (!pinned) return base::Fail(pinned.error());
  std::error_code io_err;
  // Both paths must be absolute, so the working directory cannot change what they mean. The
  // error_code overload does not throw, and a missing file simply gives false.
  if (!c_.transfer_io_path.starts_with('/') || !c_.transfer_io_state_dir.starts_with('/') ||
      !std::filesystem::is_regular_file(c_.transfer_io_path, io_err)) {
    return base::Fail(ledger::ErrProductIsolation);
  }
  if (base::Error err = pinned->RequireIsolatedIO(c_.transfer_io_path, c_.transfer_io_state_dir)) {
    // The joined error matches both the product's isolation error and the underlying cause.
    return base::Fail(base::Join({ledger::ErrProductIsolation, err}));
  }
  return pinned;
}

// Runs in the transaction that holds the send lock and writes just the failure code; the status
// stays UNKNOWN from the first phase. If recording fails too, the new error is joined to the
// transfer's, so the original cause is not lost.
base::Result<Delivery> SiblingDeliveries::recordSendFailure(
    const DeliveryKind& kind, const base::Context& ctx, base::pg::Tx& tx,
    const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id, const Actor& who, Delivery d,
    const base::Error& failure) {
  if (base::Error err = transferAllowed(ctx)) return base::Fail(base::Join({failure, err}));
  const std::string code(SendFailureCode(failure));
  base::Result<int64_t> updated =
      tx.Exec(ctx, KindSql(kind, "UPDATE {deliveries} SET last_error=$2 WHERE id=$1"), d.ID, code);
  if (!updated) return base::Fail(base::Join({failure, updated.error()}));
  if (!kind.catalog) {
    if (base::Result<ReportResults> target = resultsDeliveryTarget(ctx, tx, actor, case_id, d);
        !target) {
      return base::Fail(base::Join({failure, target.error()}));
    }
    if (base::Error err = checkOutbound(ctx, d.RecipientInstallationID, who.key, case_id.ToString(),
                                        kind.payload_type)) {
      return base::Fail(base::Join({failure, err}));
    }
    if (base::Error err = transferAllowed(ctx)) return base::Fail(base::Join({failure, err}));
  }
  if (base::Error err = tx.Commit(ctx)) return base::Fail(base::Join({failure, err}));
  // An isolation failure is returned as an error, but after the commit, so its code is kept in the
  // row. Other failures come back as an ordinary delivery with LastError set, and callers must
  // look there to see that the send did not succeed.
  if (base::Is(failure, direct::ErrIsolation)) {
    return base::Fail(base::Join({ledger::ErrProductIsolation, failure}));
  }
  d.LastError = code;
  return d;
}

// Writes the status, time, receipt and endpoint in one UPDATE, so a row cannot be RECEIVED without
// its receipt. The checks that follow run before the commit and can still refuse it.
base::Result<Delivery> SiblingDeliveries::recordSendReceipt(
    const DeliveryKind& kind, const base::Context& ctx, base::pg::Tx& tx,
    const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
    const receipt::Expected& expected, const std::string& kept, base::Time received_at,
    const std::string& endpoint, Delivery d) {
  if (base::Error err = transferAllowed(ctx)) return base::Fail(err);
  base::Result<int64_t> updated =
      tx.Exec(ctx,
              KindSql(kind,
                      "UPDATE {deliveries} SET status='RECEIVED',received_at=$2,receipt=$3,"
                      "last_endpoint=$4,last_error='' WHERE id=$1"),
              d.ID, DeliveryTime(received_at), DeliveryBytes(kept), endpoint);
  if (!updated) return base::Fail(updated.error());
  if (!kind.catalog) {
    if (base::Result<ReportResults> target = resultsDeliveryTarget(ctx, tx, actor, case_id, d);
        !target) {
      return base::Fail(target.error());
    }
  }
  // Checks the stored receipt's bytes against the expected values once more within the
  // transaction, as the last step before the commit.
  if (base::Error err = deliveryReceiptPostguard(ctx, tx, actor, case_id, expected, kept)) {
    return base::Fail(err);
  }
  if (base::Error err = tx.Commit(ctx)) return base::Fail(err);
  // The copy in memory changes only after the commit, so a caller is not shown RECEIVED for a row
  // that was not saved.
  d.Status = "RECEIVED";
  d.ReceivedAt = received_at;
  d.endpoint = endpoint;
  return d;
}

base::Result<Delivery> SiblingDeliveries::sendDelivery(const DeliveryKind& kind,
                                                       const base::Context& parent,
                                                       const base::uuid::Uuid& actor,
                                                       const base::uuid::Uuid& case_id,
                                                       const base::uuid::Uuid& attempt) {
  // One time limit covers both phases, so a slow first phase leaves less time for the transfer.
  auto [ctx, cancel] = base::WithTimeout(parent, kDirectSendLimit);
  // Calls the cancel function on each return path. It is declared before the transaction and so
  // destroyed after it, which keeps the context live while the transaction is closed.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } const cancel_at_end{cancel};

  // Phase 1: mark the attempt UNKNOWN and commit before anything leaves.
  base::Result<std::optional<Delivery>> received = markSending(kind, ctx, actor, case_id, attempt);
  if (!received) return base::Fail(received.error());
  // A value here means that the attempt was already received, so neither the lock nor the link is
  // needed.
  if (*received) return std::move(**received);

  // Phase 2: the transfer and its outcome, under the attempt's send lock.
  base::Result<base::pg::Tx> tx = c_.pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The lock is taken before the row is read again, so what follows works on the state that holds
  // once this send has its turn.
  if (base::Error err = tryAttemptLock(kind, ctx, *tx, attempt)) return base::Fail(err);
  base::Result<LockedAttempt> locked =
      lockedAttempt(kind, ctx, *tx, actor, case_id, attempt, "FOR UPDATE OF d");
  if (!locked) return base::Fail(locked.error());
  const Actor& who = locked->who;
  Delivery& d = locked->delivery;
  // Repeated from the first phase because another send may have finished between that commit and
  // this lock.
  if (d.Status == "RECEIVED") return d;
  if (base::Error err = validateDelivery(kind, ctx, *tx, actor, case_id, who.key, d)) {
    return base::Fail(err);
  }
  if (!kind.catalog) {
    if (base::Error err = checkOutbound(ctx, d.RecipientInstallationID, who.key, case_id.ToString(),
                                        kind.payload_type)) {
      return base::Fail(err);
    }
  }
  base::Result<direct::Client> pinned = pinnedDirectClient(ctx, who, d);
  if (!pinned) return base::Fail(pinned.error());
  // The last question before the link is used. The receipt check and both recording steps ask
  // again, since permission may end during the transfer.
  if (base::Error err = transferAllowed(ctx)) return base::Fail(err);

  // Worked out from the stored attempt before the transfer, so the receipt is compared with what
  // was meant to be sent and not with what the peer reports.
  const receipt::Expected expected = DeliveryExpected(d);
  std::optional<receipt::Payload> verified;
  std::string kept;
  // Runs during the transfer and holds references to the locals above, which outlive the send
  // call. Returning an error tells the transfer that the receipt is not accepted.
  const stream::ReceiptCheck check = [&](const base::Context& cctx,
                                         const stream::Delivered& ack) -> base::Error {
    if (base::Error err = transferAllowed(cctx)) return err;
    base::Result<receipt::Payload> p =
        receipt::Verify(cctx, c_.authority, ack.Receipt, c_.clock(), expected);
    if (!p) return p.error();
    // The payload and the raw receipt are kept together, and only after verification, so neither
    // can be present for a refused receipt.
    verified = std::move(*p);
    kept = ack.Receipt;
    return {};
  };
  stream::Transfer transfer;
  // The id and the document come from the stored attempt, so sending an unchanged attempt again
  // repeats the same transfer instead of starting a new one.
  std::copy(d.transport.bytes().begin(), d.transport.bytes().end(), transfer.ID.begin());
  transfer.Payload = d.document;
  const authority::DirectRequest request{d.RecipientInstallationID, who.key.ActorSubject,
                                         case_id.ToString(), std::string(kind.payload_type)};
  // A configured send function replaces the client's own and gets the same arguments, including
  // the check, so the receipt rules below hold for both.
  base::Result<direct::Sent> sent =
      c_.send ? c_.send(ctx, *pinned, d.endpoint, request, transfer, check)
              : pinned->Send(ctx, d.endpoint, request, transfer, check);
  d.Status = "UNKNOWN";
  d.LastError.clear();
  if (!sent) return recordSendFailure(kind, ctx, *tx, actor, case_id, who, d, sent.error());
  // Success needs proof that the check ran and accepted the very receipt the transfer reports.
  // Otherwise the result is a conflict, and the row stays UNKNOWN as the first phase committed it.
  if (kept.empty() || kept != sent->acknowledgement.Receipt || !verified) {
    return base::Fail(ErrConflict);
  }
  // The time of receipt comes from the verified payload, not from the local clock, and the
  // endpoint is the one the send reports.
  return recordSendReceipt(kind, ctx, *tx, actor, case_id, expected, kept, verified->ReceivedAt,
                           sent->endpoint, d);
}

}  // namespace executionbilling::sibling::delivery
