// Outbound sibling documents: the work catalogue and report results that this installation sends
// to a paired sibling installation of the same company. Each document is frozen once per company,
// own installation, recipient, case and case revision in an outbox row; each delivery attempt is
// a signed envelope with a validity window of at most 300 seconds, stored before it leaves, then
// sent over the direct link, exported as a portable file, or confirmed by a receipt a user
// uploads. Attempt rows are never deleted; a renewal adds a new attempt.
//
// SiblingDeliveries holds no mutable state of its own and is safe for concurrent use; every
// operation runs its own transactions on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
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
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/executionbilling/exchange/device.h"
#include "internal/executionbilling/exchange/peers.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/receipt/receipt.h"
#include "platform/localtransfer/stream/stream.h"
#include "platform/localtransfer/verification/verification.h"

namespace platform::localtransfer::direct {
class Client;
struct Sent;
}  // namespace platform::localtransfer::direct

namespace executionbilling {
class Store;
}  // namespace executionbilling

namespace executionbilling::sibling::delivery {

inline constexpr std::string_view kSignedExchangeFormat = "tarnvik-signed-exchange/v1";
inline constexpr std::string_view kWorkCatalogFormat = "tarnvik-work-catalog/v1";
inline constexpr size_t kMaxWorkCatalogBytes = 10'485'760;
inline constexpr size_t kMaxDeliveryEnvelopeBytes = 16'777'216;
inline constexpr int64_t kDeliveryWindowSeconds = 300;
inline constexpr std::chrono::seconds kDirectSendLimit{30};

// The company binding as the delivery checks read it under a share lock.
struct DeliveryBinding {
  std::string stage;
  std::string installation_id;
  std::string organization_id;  // canonical lower-case UUID text
};

// One delivery attempt of either kind. The public members are what the routes answer; the
// stored bytes behind it are never serialised.
struct Delivery {
  base::uuid::Uuid ID;
  base::uuid::Uuid OutboxID;
  int64_t CaseRevision = 0;
  std::string RecipientInstallationID;
  int64_t AttemptNumber = 0;
  std::optional<int64_t> ItemCount;  // work catalogues only
  std::string Status;                // "PREPARED", "UNKNOWN" or "RECEIVED"
  base::Time CreatedAt;
  base::Time ExpiresAt;
  std::optional<base::Time> ReceivedAt;
  std::string LastError;

  std::string header;
  std::string document;
  std::string documentHash;
  std::string endpoint;
  base::uuid::Uuid transport;
};
using WorkCatalogDelivery = Delivery;
using ReportResultsDelivery = Delivery;
// {id, outboxId, caseRevision, recipientInstallationId, attemptNumber, itemCount?, status,
// createdAt, expiresAt, receivedAt?, lastError?}
base::json::Value DeliveryToJson(const Delivery& d);

// One stored work catalogue.
struct WorkCatalogOutbox {
  base::uuid::Uuid ID;
  std::string RecipientInstallationID;
  base::uuid::Uuid CaseID;
  int64_t CaseRevision = 0;
  std::string Payload;
  std::string PayloadHash;
  base::Time CreatedAt;
};

// What the deliveries need of the installation's exchange identity: its registered device key,
// its private keys and its paired sibling installations. Implementations are safe for
// concurrent use; every refusal is ledger::ErrForbidden unless said otherwise.
class ExchangeIdentity {
 public:
  virtual ~ExchangeIdentity() = default;
  // The own key as the authority registered it, checked against the local keys for the binding
  // (stage ACTIVE, this company, installation and product, not revoked or expired).
  virtual base::Result<platform::localtransfer::authority::Key> RegisteredExchangeKey(
      const base::Context& ctx, const DeliveryBinding& binding) = 0;
  // The device keys of the installation.
  virtual base::Result<exchange::exchangeDeviceKeys> LoadExchangeDeviceKeys(
      std::string_view installation_id) = 0;
  // The paired installations, for an actor who may manage the case.
  virtual base::Result<std::vector<exchange::PairedTuvo>> PairedTuvoRecipients(
      const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id) = 0;
  // The pinned key of a paired recipient (ErrInvalid for a recipient that is not canonical).
  virtual base::Result<platform::localtransfer::authority::Key> ConfirmedTuvoPin(
      const base::Context& ctx, std::string_view recipient, const DeliveryBinding& binding) = 0;
};

// The exchange identity of the case store: its device keys, registered key and peer files.
std::shared_ptr<ExchangeIdentity> NewStoreExchangeIdentity(Store& store);

// The last step of a direct send, replaceable so that its outcomes can be produced in tests.
using DirectSend = std::function<base::Result<platform::localtransfer::direct::Sent>(
    const base::Context&, const platform::localtransfer::direct::Client&, const std::string&,
    const platform::localtransfer::authority::DirectRequest&,
    const platform::localtransfer::stream::Transfer&,
    const platform::localtransfer::stream::ReceiptCheck&)>;

// The case as the case core reads it for an actor (Store::Get).
using CaseReader = std::function<base::Result<base::json::Value>(
    const base::Context&, const base::uuid::Uuid&, const base::uuid::Uuid&)>;

struct SiblingDeliveriesConfig {
  base::pg::Pool pool;
  base::Clock clock;
  std::shared_ptr<quoteaccess::Store> access;
  CaseReader get_case;
  std::string attachment_dir;
  std::shared_ptr<const platform::localtransfer::authority::Client> authority;
  std::shared_ptr<ExchangeIdentity> identity;
  std::string transfer_io_path;
  std::string transfer_io_state_dir;
  DirectSend send;  // Client::Send when unset
};

// The strict header check: exactly the 17 header keys, once each, none null.
bool strictDeliveryHeader(std::string_view header);
// The body of a receipt upload, 1 to 16,335 bytes; ErrInvalid otherwise.
base::Result<std::string> readDeliveryReceipt(base::http::Request& req);

// The stored attempt intact and signed by this installation with the registered key:
// ErrConflict when it is no longer intact or names another key, transport or window,
// ErrForbidden when the signature does not verify.
struct DeliveryOriginal {
  platform::localtransfer::verification::Envelope envelope;
  platform::localtransfer::verification::Header header;
};
base::Result<DeliveryOriginal> validateDeliveryOriginal(
    std::string_view stored_hash, const platform::localtransfer::receipt::Expected& expected,
    const platform::localtransfer::authority::Key& key);
// The same, and the header names the attempt, its case, recipient, payload type and window as
// the row does (ErrConflict otherwise).
base::Result<DeliveryOriginal> validateStoredAttempt(
    std::string_view payload_type, const base::uuid::Uuid& case_id,
    const platform::localtransfer::authority::Key& key, const Delivery& delivery);

struct DeliveryKind;
struct ReportResults;

// The stored field-report batch of a recipient that an answered record came in, as the inbox
// keeps it.
struct StoredReportBatch {
  std::string company;
  std::string installation;
  base::uuid::Uuid case_id;
  std::string message_id;
  std::string header;
  std::string payload;
  std::string signature;
  base::Time accepted_at;
};
// One record of a stored batch: its id, its revision, its exact bytes in the payload and whether
// a case report still says what it says.
struct StoredReportRecord {
  std::string id;
  int64_t revision = 0;
  std::string raw;
  std::function<bool(const base::json::Value& report)> matches;
};

// What the report-results check needs of the field-report intake. Safe for concurrent use.
class StoredReportBatches {
 public:
  virtual ~StoredReportBatches() = default;
  // The records of the batch, verified as of its acceptance and tested against the catalogue
  // they name: ErrForbidden when the envelope no longer verifies, names another company,
  // product, installation, case or message, or does not decode; the catalogue check's errors
  // unchanged.
  virtual base::Result<std::vector<StoredReportRecord>> VerifiedRecords(
      const base::Context& ctx, base::pg::Tx& tx, const StoredReportBatch& batch) = 0;
};
// The intake of the case store as the source of stored batches.
std::shared_ptr<StoredReportBatches> NewStoreReportBatches(Store& store);

// One stored report-results document.
struct ReportResultsOutbox {
  base::uuid::Uuid ID;
  base::uuid::Uuid CaseID;
  int64_t CaseRevision = 0;
  std::string RecipientInstallationID;
  base::Time CreatedAt;
  std::string Payload;
};

class SiblingDeliveries {
 public:
  explicit SiblingDeliveries(SiblingDeliveriesConfig config);
  // The intake's stored batches; every report-results check refuses until they are given.
  void SetStoredReportBatches(std::shared_ptr<StoredReportBatches> batches);

  base::Result<std::vector<exchange::PairedTuvo>> PairedTuvoRecipients(
      const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id);

  // The outbox row of the current case revision for the recipient, created when missing.
  base::Result<WorkCatalogOutbox> CreateWorkCatalogOutbox(const base::Context& ctx,
                                                          const base::uuid::Uuid& actor,
                                                          const base::uuid::Uuid& case_id,
                                                          std::string_view recipient);
  base::Result<ReportResultsOutbox> CreateReportResultsOutbox(const base::Context& ctx,
                                                              const base::uuid::Uuid& actor,
                                                              const base::uuid::Uuid& case_id,
                                                              std::string_view recipient);
  // All attempts of the case for this company and installation, newest first.
  base::Result<std::vector<Delivery>> WorkCatalogDeliveries(const base::Context& ctx,
                                                            const base::uuid::Uuid& actor,
                                                            const base::uuid::Uuid& case_id);
  base::Result<std::vector<Delivery>> ReportResultsDeliveries(const base::Context& ctx,
                                                              const base::uuid::Uuid& actor,
                                                              const base::uuid::Uuid& case_id);
  // The latest attempt of the outbox row of the current revision, made when missing.
  base::Result<Delivery> PrepareWorkCatalogDelivery(const base::Context& ctx,
                                                    std::string_view recipient,
                                                    const base::uuid::Uuid& actor,
                                                    const base::uuid::Uuid& case_id);
  base::Result<Delivery> PrepareReportResultsDelivery(const base::Context& ctx,
                                                      std::string_view recipient,
                                                      const base::uuid::Uuid& actor,
                                                      const base::uuid::Uuid& case_id);
  // A new attempt in place of an expired latest attempt that was not received.
  base::Result<Delivery> RenewWorkCatalogDelivery(const base::Context& ctx,
                                                  const base::uuid::Uuid& actor,
                                                  const base::uuid::Uuid& case_id,
                                                  const base::uuid::Uuid& attempt);
  base::Result<Delivery> RenewReportResultsDelivery(const base::Context& ctx,
                                                    const base::uuid::Uuid& actor,
                                                    const base::uuid::Uuid& case_id,
                                                    const base::uuid::Uuid& attempt);
  // The stored envelope as standard base64, while the attempt's window is open.
  base::Result<std::string> ExportWorkCatalogDelivery(const base::Context& ctx,
                                                      const base::uuid::Uuid& actor,
                                                      const base::uuid::Uuid& case_id,
                                                      const base::uuid::Uuid& attempt);
  base::Result<std::string> ExportReportResultsDelivery(const base::Context& ctx,
                                                        const base::uuid::Uuid& actor,
                                                        const base::uuid::Uuid& case_id,
                                                        const base::uuid::Uuid& attempt);
  // The attempt RECEIVED by a hand-carried receipt.
  base::Result<Delivery> ImportWorkCatalogDeliveryReceipt(const base::Context& ctx,
                                                          const base::uuid::Uuid& actor,
                                                          const base::uuid::Uuid& case_id,
                                                          const base::uuid::Uuid& attempt,
                                                          std::string_view receipt);
  base::Result<Delivery> ImportReportResultsDeliveryReceipt(const base::Context& ctx,
                                                            const base::uuid::Uuid& actor,
                                                            const base::uuid::Uuid& case_id,
                                                            const base::uuid::Uuid& attempt,
                                                            std::string_view receipt);
  // The attempt sent over the direct link pinned to the recipient's pairing: RECEIVED with a
  // verified receipt, or UNKNOWN with the failure code in LastError (not an error).
  base::Result<Delivery> SendPairedWorkCatalogDelivery(const base::Context& ctx,
                                                       const base::uuid::Uuid& actor,
                                                       const base::uuid::Uuid& case_id,
                                                       const base::uuid::Uuid& attempt);
  base::Result<Delivery> SendPairedReportResultsDelivery(const base::Context& ctx,
                                                         const base::uuid::Uuid& actor,
                                                         const base::uuid::Uuid& case_id,
                                                         const base::uuid::Uuid& attempt);

 private:
  // What the attempt operations share.
  struct Actor {
    DeliveryBinding binding;
    platform::localtransfer::authority::Key key;
  };
  base::Result<Actor> catalogActor(const base::Context& ctx, base::pg::Tx& tx,
                                   const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id);
  base::Error validateCatalogDelivery(const base::Context& ctx, base::pg::Tx& tx,
                                      const base::uuid::Uuid& case_id,
                                      const platform::localtransfer::authority::Key& key,
                                      const Delivery& delivery);
  base::Error validateResultsDelivery(const base::Context& ctx, base::pg::Tx& tx,
                                      const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& case_id,
                                      const platform::localtransfer::authority::Key& key,
                                      const Delivery& delivery);
  // The stored document of a results attempt tied to its outbox row and the current case.
  base::Result<ReportResults> resultsDeliveryTarget(const base::Context& ctx, base::pg::Tx& tx,
                                                    const base::uuid::Uuid& actor,
                                                    const base::uuid::Uuid& case_id,
                                                    const Delivery& delivery);
  // A results payload for the case and recipient that answers only what was received and
  // stored; decoded.
  base::Result<ReportResults> resultsTarget(const base::Context& ctx, base::pg::Tx& tx,
                                            std::string_view recipient,
                                            const base::uuid::Uuid& case_id,
                                            std::string_view payload);
  base::Error deliveryReceiptPostguard(const base::Context& ctx, base::pg::Tx& tx,
                                       const base::uuid::Uuid& actor,
                                       const base::uuid::Uuid& case_id,
                                       const platform::localtransfer::receipt::Expected& expected,
                                       std::string_view receipt);
  // ErrForbidden while the attachment directory is unknown or a source-freeze, source-retired
  // or quarantine marker is present or unreadable.
  base::Error transferAllowed(const base::Context& ctx) const;
  base::Error validateResultsSources(const base::Context& ctx, base::pg::Tx& tx,
                                     const base::json::Value& c, const std::string& company,
                                     bool complete, std::string_view recipient,
                                     const ReportResults& doc);
  base::Result<std::vector<Delivery>> listDeliveries(const DeliveryKind& kind,
                                                     const base::Context& ctx,
                                                     const base::uuid::Uuid& actor,
                                                     const base::uuid::Uuid& case_id);
  base::Result<Delivery> renewDelivery(const DeliveryKind& kind, const base::Context& ctx,
                                       const base::uuid::Uuid& actor,
                                       const base::uuid::Uuid& case_id,
                                       const base::uuid::Uuid& attempt);
  base::Result<Delivery> prepareAttempt(const DeliveryKind& kind, const base::Context& ctx,
                                        const base::uuid::Uuid& actor,
                                        const base::uuid::Uuid& case_id,
                                        const base::uuid::Uuid& outbox,
                                        const base::uuid::Uuid& previous);
  base::Result<Delivery> importReceipt(const DeliveryKind& kind, const base::Context& ctx,
                                       const base::uuid::Uuid& actor,
                                       const base::uuid::Uuid& case_id,
                                       const base::uuid::Uuid& attempt, std::string_view receipt);
  base::Result<Delivery> sendDelivery(const DeliveryKind& kind, const base::Context& ctx,
                                      const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& case_id,
                                      const base::uuid::Uuid& attempt);
  // The steps of sendDelivery: the attempt marked UNKNOWN and committed before anything leaves
  // (a received attempt as it is), the installation's direct client pinned to the recipient and
  // confined, and the outcome recorded: the failure's code in last_error, or the verified receipt.
  base::Result<std::optional<Delivery>> markSending(const DeliveryKind& kind,
                                                    const base::Context& ctx,
                                                    const base::uuid::Uuid& actor,
                                                    const base::uuid::Uuid& case_id,
                                                    const base::uuid::Uuid& attempt);
  base::Result<platform::localtransfer::direct::Client> pinnedDirectClient(const base::Context& ctx,
                                                                           const Actor& who,
                                                                           const Delivery& d);
  base::Result<Delivery> recordSendFailure(const DeliveryKind& kind, const base::Context& ctx,
                                           base::pg::Tx& tx, const base::uuid::Uuid& actor,
                                           const base::uuid::Uuid& case_id, const Actor& who,
                                           Delivery d, const base::Error& failure);
  base::Result<Delivery> recordSendReceipt(
      const DeliveryKind& kind, const base::Context& ctx, base::pg::Tx& tx,
      const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
      const platform::localtransfer::receipt::Expected& expected, const std::string& kept,
      base::Time received_at, const std::string& endpoint, Delivery d);
  base::Error validateDelivery(const DeliveryKind& kind, const base::Context& ctx, base::pg::Tx& tx,
                               const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id,
                               const platform::localtransfer::authority::Key& key,
                               const Delivery& delivery);
  base::Error lockDeliveryOutbox(const DeliveryKind& kind, const base::Context& ctx,
                                 base::pg::Tx& tx, const DeliveryBinding& binding,
                                 const base::uuid::Uuid& case_id, const base::uuid::Uuid& attempt);
  // The actor's check, the attempt's outbox row locked for share and the attempt read under
  // lock, one of "FOR UPDATE OF d" and "FOR SHARE OF d".
  struct LockedAttempt {
    Actor who;
    Delivery delivery;
  };
  base::Result<LockedAttempt> lockedAttempt(const DeliveryKind& kind, const base::Context& ctx,
                                            base::pg::Tx& tx, const base::uuid::Uuid& actor,
                                            const base::uuid::Uuid& case_id,
                                            const base::uuid::Uuid& attempt, std::string_view lock);
  base::Result<std::string> exportDelivery(const DeliveryKind& kind, const base::Context& ctx,
                                           const base::uuid::Uuid& actor,
                                           const base::uuid::Uuid& case_id,
                                           const base::uuid::Uuid& attempt);
  // The installation's device keys, whose signing half must be the registered key.
  base::Result<exchange::exchangeDeviceKeys> registeredDeviceKeys(const Actor& who);
  base::Result<Delivery> readAttempt(const DeliveryKind& kind, const base::Context& ctx,
                                     base::pg::Tx& tx, const DeliveryBinding& binding,
                                     const base::uuid::Uuid& case_id,
                                     const base::uuid::Uuid& attempt, std::string_view lock);
  base::Error tryAttemptLock(const DeliveryKind& kind, const base::Context& ctx, base::pg::Tx& tx,
                             const base::uuid::Uuid& attempt);
  base::Error checkOutbound(const base::Context& ctx, std::string_view recipient,
                            const platform::localtransfer::authority::Key& key,
                            std::string_view scope, std::string_view payload_type) const;

  SiblingDeliveriesConfig c_;
  std::shared_ptr<StoredReportBatches> batches_;
};

// The deliveries of the case store, after its device settings are given: its pool, clock, case
// reader, attachment directory, authority client, exchange identity and field-report intake.
std::shared_ptr<SiblingDeliveries> NewStoreSiblingDeliveries(
    Store& store, std::shared_ptr<quoteaccess::Store> access);

}  // namespace executionbilling::sibling::delivery
