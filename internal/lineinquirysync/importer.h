// The import of gateway RFQs into the inquiry list and the acknowledgement of each recorded
// content version. The first sight of an RFQ creates an inquiry written by the system actor; later
// sights add only what is new (text messages become customer supplements) and keep every message
// and attachment as immutable evidence. Each content version has one acknowledgement attempt
// with one idempotency key, retried until the gateway confirms it.
//
// Importer is safe for concurrent use: imports of one RFQ serialise on an advisory lock. A
// SyncOrchestrator belongs to one sync run and is used by it one call at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/lineinquirysync/gateway_client.h"

namespace lineinquirysync {

inline const base::Error ErrInvalidRFQ = base::Sentinel("line sync RFQ is invalid");
inline const base::Error ErrSystemActor = base::Sentinel("line sync system actor is unavailable");
inline const base::Error ErrImportNotFound = base::Sentinel("line sync import not found");
inline const base::Error ErrMessageConflict =
    base::Sentinel("line sync message evidence conflicts");
inline const base::Error ErrAttachmentConflict =
    base::Sentinel("line sync attachment evidence conflicts");
inline const base::Error ErrAckAttemptNotFound = base::Sentinel("line sync ack attempt not found");

// The reserved user "system:line-sync" that writes every imported inquiry row.
inline constexpr std::string_view kSystemActorID = "00000000-0000-4000-8000-000000000055";

struct ImportResult {
  base::uuid::Uuid GatewayRFQID;
  base::uuid::Uuid LocalInquiryID;
  std::string SourceHash;
  bool Imported = false;  // this call created the import
  int NewMessageCount = 0;
  int NewTextMessageCount = 0;
  bool AnswerSupported = false;
  bool AnswerEligible = false;
  std::string AckIdempotencyKey;
  bool Acked = false;
  std::string AckErrorCode;  // empty when none
};

struct PendingAck {
  base::uuid::Uuid GatewayRFQID;
  base::uuid::Uuid LocalInquiryID;
  std::string SourceHash;
  std::string IdempotencyKey;
};

struct ImportAckOutcome {
  ImportResult Result;
  bool AckAttempted = false;
};

// The acknowledgement state as a sync run keeps it.
class AckStore {
 public:
  virtual ~AckStore() = default;
  // Records rfq at its version in one transaction; nothing is stored on error.
  virtual base::Result<ImportResult> Import(const base::Context& ctx, const RFQ& rfq) = 0;
  // At most 50 unacknowledged attempts of current versions, oldest first.
  virtual base::Result<std::vector<PendingAck>> ListPendingAcks(const base::Context& ctx) = 0;
  // Success also when the attempt was acknowledged before; ErrAckAttemptNotFound otherwise.
  virtual base::Error MarkAcked(const base::Context& ctx, const base::uuid::Uuid& rfq_id,
                                const base::uuid::Uuid& inquiry_id, std::string_view source_hash,
                                std::string_view idempotency_key, base::Time acked_at) = 0;
  // ErrInvalidRequest for a code outside the acknowledgement error codes; never overwrites a
  // confirmation.
  virtual base::Error RecordAckError(const base::Context& ctx, const base::uuid::Uuid& rfq_id,
                                     const base::uuid::Uuid& inquiry_id,
                                     std::string_view source_hash, std::string_view idempotency_key,
                                     std::string_view code) = 0;
};

class Importer : public AckStore {
 public:
  Importer(base::pg::Pool pool, base::Clock clock);
  base::Result<ImportResult> Import(const base::Context& ctx, const RFQ& rfq) override;
  base::Result<std::vector<PendingAck>> ListPendingAcks(const base::Context& ctx) override;
  base::Error MarkAcked(const base::Context& ctx, const base::uuid::Uuid& rfq_id,
                        const base::uuid::Uuid& inquiry_id, std::string_view source_hash,
                        std::string_view idempotency_key, base::Time acked_at) override;
  base::Error RecordAckError(const base::Context& ctx, const base::uuid::Uuid& rfq_id,
                             const base::uuid::Uuid& inquiry_id, std::string_view source_hash,
                             std::string_view idempotency_key, std::string_view code) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// The one step every listed RFQ passes through in a run: import, then acknowledge.
class SyncOrchestrator {
 public:
  SyncOrchestrator(std::shared_ptr<AckStore> store, std::shared_ptr<const AckClient> client,
                   base::Clock clock);
  // An error ends the run: the import failed, or recording the acknowledgement's outcome did. A
  // refused or failed acknowledgement is not an error: its code is in Result.AckErrorCode.
  base::Result<ImportAckOutcome> ImportAndAck(const base::Context& ctx, const RFQ& rfq);

 private:
  std::shared_ptr<AckStore> store_;
  std::shared_ptr<const AckClient> client_;
  base::Clock clock_;
};

// The code stored for a failed acknowledgement: a listed gateway code as it came, otherwise one
// of "GATEWAY_ERROR", "SERVICE_UNAVAILABLE", "MALFORMED_RESPONSE", "INVALID_REQUEST",
// "ACK_FAILED".
std::string safeAckErrorCode(const base::Error& err);

}  // namespace lineinquirysync
