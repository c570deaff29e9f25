// Signed documents from the sibling field-report product: field-report batches and daily
// journals verified against the product-exchange authority, kept byte for byte in their inboxes
// and projected into the case, either imported by a user or accepted as a transfer that is
// answered with a signed receipt. `Exchange` is a view of the case store (it keeps no state of
// its own), so it is as safe for concurrent use as the store; every call runs on the caller's
// thread and its own database transaction.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/pg/tx.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "internal/executionbilling/executionbilling.h"
#include "platform/localtransfer/stream/stream.h"
#include "platform/localtransfer/verification/verification.h"

namespace executionbilling::sibling {

namespace verification = platform::localtransfer::verification;

inline constexpr std::string_view kFieldReports = "FIELD_REPORTS";
inline constexpr std::string_view kDailyJournal = "DAILY_JOURNAL";
inline constexpr std::string_view kReportNamespace = "tuvo.field-report";
inline constexpr std::string_view kJournalNamespace = "tuvo.daily-journal";
inline constexpr size_t kMaxSiblingDocumentBytes = 10'485'760;
// What the signed-file routes read of a body: the largest signed envelope document.
inline constexpr size_t kMaxSignedFileBytes = 16'777'216;

// Every failure after an inbound transfer committed is this joined with its cause: the document
// may be stored, and the sender should send exactly the same bytes again.
inline const base::Error errSignedTransferMayHaveSaved =
    base::Sentinel("signed transfer may have been saved; retry the same document");

// A field-report batch as decoded; Records are the exact bytes of each element.
struct tuvoFieldBatch {
  std::string Format;
  std::string Kind;
  base::uuid::Uuid BatchID;
  std::string CreatedAt;
  base::uuid::Uuid CaseID;
  int64_t CatalogRevision = 0;
  std::vector<std::string> Records;
};

// One field record; the optional members are empty or 0 when null.
struct tuvoFieldRecord {
  std::string ID;
  int64_t Revision = 0;
  std::optional<std::string> ItemID;
  std::optional<int64_t> ItemRevision;
  std::string AuthorSubject;
  std::string RecordDate;
  std::string RecordedAt;
  std::string Purpose;
  std::optional<std::string> Quantity;
  std::optional<std::string> Unit;
  std::optional<std::string> ProgressStatus;
  std::string Note;
  std::string JournalID;
  base::json::Value Element;  // the record as sent, for the report's `source`
};

struct tuvoJournal {
  std::string Format;
  std::string Kind;
  base::uuid::Uuid BatchID;
  std::string CreatedAt;
  base::uuid::Uuid CaseID;
  std::string JournalID;
  int64_t SourceRevision = 0;
  base::json::Value Snapshot;  // photos included
  std::string SnapshotBytes;   // exactly as in the payload
};

// An inbound transfer whose carrier, envelope and signature have passed: its transport id and
// document digest, the verified header and the case it names, and whether the transport id was
// accepted before (then accepted_at is that first acceptance).
struct CheckedTransfer {
  base::uuid::Uuid transport;
  std::string document_hash;
  bool repeat = false;
  base::Time accepted_at = {};
  verification::Header header = {};
  base::uuid::Uuid case_id = {};
};

// The product listener that hands a transfer over.
struct nativeListenerScope {
  std::string installation;
  std::string endpoint;
  base::uuid::Uuid updater;
};

// The exact object check of every sibling document level: valid UTF-8, one object and only white
// space after it, every name present once (compared byte for byte after unescaping), nothing
// else, null only for the nullable names. ErrInvalid otherwise.
base::Error strictTuvoObject(std::string_view raw, std::span<const std::string_view> names,
                             std::span<const std::string_view> nullable);
// The same on an object already parsed.
base::Error strictTuvoValue(const base::json::Value& v, std::span<const std::string_view> names,
                            std::span<const std::string_view> nullable);

base::Result<std::pair<tuvoFieldBatch, std::vector<tuvoFieldRecord>>> decodeTuvoReports(
    std::string_view payload);
base::Result<tuvoJournal> decodeTuvoJournal(std::string_view payload);

bool matchesTuvoReportProjection(const base::json::Value& report, const tuvoFieldRecord& record);
bool trustedTuvoReport(const base::json::Value& report);

// Holds the company binding in tx until it ends; ErrForbidden unless it is ACTIVE and is the
// recipient installation and company of h.
base::Error lockRecipientBinding(const base::Context& ctx, base::pg::Tx& tx,
                                 const verification::Header& h);

class Exchange {
 public:
  explicit Exchange(Store& store) : store_(store) {}

  // With tx, the verifier's database reads run in that transaction (see UseTransaction).
  base::Result<verification::Verifier> tuvoVerifierFor(const base::Context& ctx,
                                                       std::string_view payload_type,
                                                       base::pg::Tx* tx = nullptr) const;

  // A user's signed-file import; the case after the change (or as stored, for a replay).
  base::Result<base::json::Value> ReceiveTuvoReports(const base::Context& ctx,
                                                     const base::uuid::Uuid& actor,
                                                     const base::uuid::Uuid& case_id,
                                                     const verification::Envelope& envelope) const;
  base::Result<base::json::Value> ReceiveTuvoJournal(const base::Context& ctx,
                                                     const base::uuid::Uuid& actor,
                                                     const base::uuid::Uuid& case_id,
                                                     const verification::Envelope& envelope) const;

  // The storage steps inside the caller's open transaction; without an actor the user checks
  // are skipped.
  base::Result<base::json::Value> receiveTuvoReportsInTransaction(
      const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& case_id,
      const verification::Envelope& envelope, const verification::Verified& verified,
      const std::optional<base::uuid::Uuid>& actor, base::Time accepted_at) const;
  base::Result<base::json::Value> receiveTuvoJournalInTransaction(
      const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& case_id,
      const verification::Envelope& envelope, const verification::Verified& verified,
      const std::optional<base::uuid::Uuid>& actor, base::Time accepted_at) const;

  base::Error validateTuvoReportCatalog(const base::Context& ctx, base::pg::Tx& tx,
                                        const verification::Header& header,
                                        const tuvoFieldBatch& batch,
                                        const std::vector<tuvoFieldRecord>& records) const;

  // Proofs before and after CONFIRM_REPORT and ADD_FEEDBACK change the case.
  base::Error revalidateTuvoReportConfirmation(const base::Context& ctx, base::pg::Tx& tx,
                                               base::json::Value& c, const base::uuid::Uuid& actor,
                                               const base::json::Value& payload) const;
  base::Error revalidateTuvoReportFeedback(const base::Context& ctx, base::pg::Tx& tx,
                                           const base::json::Value& c,
                                           const base::uuid::Uuid& actor,
                                           const base::json::Value& payload) const;
  // With repair, a matching record's date fills the report's missing recordDate there.
  base::Error revalidateTuvoReport(const base::Context& ctx, base::pg::Tx& tx,
                                   const base::json::Value& c, const base::uuid::Uuid& actor,
                                   std::string_view report_id,
                                   base::json::Value* repair_missing_date) const;

  // Inbound transfers: exactly one of listener and actor is given.
  struct Accepted {
    base::json::Value c;
    std::string receipt;
  };
  base::Result<Accepted> receiveNativeTransferInScope(
      const base::Context& ctx, const platform::localtransfer::stream::Received& transfer,
      const std::optional<nativeListenerScope>& listener,
      const std::optional<base::uuid::Uuid>& actor, const base::uuid::Uuid& requested_case,
      std::string_view kind) const;
  // When the transport id was accepted before, and whether it was.
  base::Result<std::pair<base::Time, bool>> ProductTransferAcceptedAt(
      const base::Context& ctx, const platform::localtransfer::stream::Received& transfer) const;
  // The receipt for a transfer handed over by the product listener.
  base::Result<std::string> receiveTuvoForListener(
      const base::Context& ctx, const platform::localtransfer::stream::Received& transfer,
      std::string_view installation, std::string_view endpoint, const base::uuid::Uuid& updater,
      std::string_view kind) const;
  base::Result<base::json::Value> localSignedTransferCase(const base::Context& ctx,
                                                          const base::uuid::Uuid& actor,
                                                          const base::uuid::Uuid& case_id) const;
  base::Error listenerTransferAllowed(const base::Context& ctx) const;
  base::Result<std::string> signNativeTransferReceipt(const base::Context& ctx,
                                                      const std::string& original_header,
                                                      const std::string& document,
                                                      const base::uuid::Uuid& transport_id,
                                                      const base::uuid::Uuid& receipt_id,
                                                      base::Time received_at) const;

 private:
  exchange::DeviceSettings Device() const;
  base::Time Now() const;

  // The steps of receiveNativeTransferInScope after the checks that need no transaction: the
  // intake and the acceptance row in one transaction, then, once committed, the case as the
  // answer shows it (the actor's grants as they are now; for the listener, its row and updater
  // checked again).
  struct StoredTransfer {
    base::json::Value c;
    base::uuid::Uuid receipt_id;
    base::Time received_at;
  };
  base::Result<StoredTransfer> storeNativeTransfer(
      const base::Context& ctx, const verification::Verifier& verifier,
      const verification::Verified& verified, const verification::Envelope& envelope,
      const CheckedTransfer& t, const std::optional<nativeListenerScope>& listener,
      const std::optional<base::uuid::Uuid>& actor, std::string_view kind) const;
  base::Result<base::json::Value> answerNativeTransfer(
      const base::Context& ctx, base::json::Value c,
      const std::optional<nativeListenerScope>& listener,
      const std::optional<base::uuid::Uuid>& actor, const CheckedTransfer& t) const;

  Store& store_;
};

// A thread that holds a transaction may not lease another connection of the pool, so the reads
// of a sibling verifier (and of a Verified made by it) run in tx while it is set; nullptr goes back
// to the pool.
void UseTransaction(const verification::Verifier& verifier, base::pg::Tx* tx);

// The type and the transfer of an uploaded signed file; ErrInvalid for anything else.
struct PortableTransfer {
  std::string payload_type;
  platform::localtransfer::stream::Received transfer;
};
base::Result<PortableTransfer> portableSignedTransfer(std::string_view document);

// POST …/signed-transfer and …/signed-import of one case, for the case router.
void serveSignedTransfer(Store& store, base::http::ResponseWriter& w, base::http::Request& req,
                         const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id);
void serveSignedImport(Store& store, base::http::ResponseWriter& w, base::http::Request& req,
                       const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id);

// The re-verification the case store runs around CONFIRM_REPORT and ADD_FEEDBACK.
std::shared_ptr<ReportReverifier> NewReportReverifier(Store& store);

// The product listener's hand-over: a transfer from a paired sibling installation, read as the
// payload type its header names ("FIELD_REPORTS" or "DAILY_JOURNAL"), answered with the receipt
// bytes that go back as the acknowledgement. An error means no acknowledgement.
base::Result<std::string> receiveTuvoForListener(
    Store& store, const base::Context& ctx,
    const platform::localtransfer::stream::Received& transfer, std::string_view installation,
    std::string_view endpoint, const base::uuid::Uuid& updater, std::string_view kind);
// The acceptance lookup the listener binds for its direct receiver.
base::Result<std::pair<base::Time, bool>> ProductTransferAcceptedAt(
    Store& store, const base::Context& ctx,
    const platform::localtransfer::stream::Received& transfer);

}  // namespace executionbilling::sibling
