// Quote drafts: the one editable working copy of a quote case. The store creates a case together
// with its draft (idempotently, optionally priced from an older version and answering an
// inquiry), reads a draft back for its lock holder and autosaves a changed document under the
// edit lock and the revision, recalculating it and settling its catalogue prices and its
// customer and project against the master data. The handler serves the create, read and autosave
// routes over it.
//
// Every operation is one transaction; nothing is cached. The lock holder is the user who created
// (or reopened) the draft and never changes: others read DRAFT_NOT_FOUND and autosave
// DRAFT_LOCKED. A case's quote format follows its enterprise project and no autosave changes it.
//
// The store, the handler and every implementation of the interfaces below are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/json_response.h"
#include "base/http/mux.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/document/document.h"

namespace varnestras::draft {

// The routes of the one draft handler, one list per route it takes, from the route table beside
// it.
extern const std::span<const std::string_view> kCreateRoutes;
extern const std::span<const std::string_view> kDetailRoutes;
extern const std::span<const std::string_view> kUpdateRoutes;
// A body holds a whole document and the members around it, which is more than the server lets a
// route take unless the route says so.
inline constexpr std::uint64_t kMaxBodyBytes = document::kMaxDocumentBytes + (64 << 10);
extern const std::span<const base::http::RouteBodyLimit> kCreateBodyLimits;
extern const std::span<const base::http::RouteBodyLimit> kUpdateBodyLimits;

// The error codes of the store; the handler maps each to a status and a fixed message.
using Code = std::string_view;
inline constexpr Code kValidationError = "VALIDATION_ERROR";
inline constexpr Code kInternalError = "INTERNAL_ERROR";
inline constexpr Code kDraftNotFound = "DRAFT_NOT_FOUND";
inline constexpr Code kDraftLocked = "DRAFT_LOCKED";
inline constexpr Code kRevisionConflict = "REVISION_CONFLICT";
inline constexpr Code kInvalidStateTransition = "INVALID_STATE_TRANSITION";
inline constexpr Code kInquiryAlreadyQuoted = "INQUIRY_ALREADY_QUOTED";
inline constexpr Code kIdempotencyKeyReused = "IDEMPOTENCY_KEY_REUSED";

// The quote formats of a case.
inline constexpr std::string_view kFormatStandard = "STANDARD";
inline constexpr std::string_view kFormatPcces = "PCCES";

// One problem of a document, at a JSON pointer into it: the very shape of the document's own
// field errors, which are passed on one for one.
using FieldError = document::FieldError;

// What every failure of the store carries, as the detail of the base::Error it returns (Err is
// that error's cause). The error's text is the code, or the code, ": " and the cause's text.
struct Error {
  std::string Code{};
  std::vector<FieldError> FieldErrors{};
};

base::Error NewError(Code code, std::vector<FieldError> field_errors = {}, base::Error err = {});
// The draft Error in err's chain, or nullptr.
const Error* AsError(const base::Error& err);

// The inquiry a case answers, when it came from a LINE import whose current content was
// acknowledged: the save then reports its result back.
struct LineResultSource {
  base::uuid::Uuid SourceInquiryTodoID{};
  friend bool operator==(const LineResultSource&, const LineResultSource&) = default;
};

// The answer of every operation, and the stored replay answer of a create.
struct Response {
  base::uuid::Uuid DraftID{};
  base::uuid::Uuid QuoteCaseID{};
  std::int64_t Revision = 0;
  std::string Document{};  // the stored, recalculated document as JSON text
  std::int64_t NetTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t GrossTotal = 0;
  // The draft was reopened from a version: its customer and project are bound to the case.
  bool IdentityLocked = false;
  std::string VarnestraFormat{};
  std::optional<draft::LineResultSource> LineResultSource{};
};

// {"draftId",…,"lineResultSource"}: compact, with <, > and & inside strings escaped.
std::string ResponseJson(const Response& r);
// The inverse, for a replay read back from the database.
base::Result<Response> ResponseFromJson(const base::json::Value& v);

struct CreateCommand {
  base::uuid::Uuid ActorID{};
  std::string IdempotencyKey{};  // exactly as the client sent it
  std::string Document{};        // the quote document as the client sent it
  std::optional<base::uuid::Uuid> HistoricalPriceSourceVersionID{};
  std::optional<base::uuid::Uuid> SourceInquiryTodoID{};
};

struct UpdateCommand {
  base::uuid::Uuid DraftID{};
  base::uuid::Uuid ActorID{};
  std::int64_t ExpectedRevision = 0;
  std::string Document{};
  // Lines whose price snapshot the client took afresh from the catalogue.
  std::vector<std::string> RefreshCatalogRowIDs{};
};

// A create inside a caller's transaction: no access check, idempotency record or inquiry.
struct TransactionCreateCommand {
  base::uuid::Uuid ActorID{};
  std::string Document{};
};

// What the handler calls.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Response> Create(const base::Context& ctx, const CreateCommand& cmd) = 0;
  virtual base::Result<Response> Get(const base::Context& ctx, const base::uuid::Uuid& draft_id,
                                     const base::uuid::Uuid& actor_id) = 0;
  virtual base::Result<Response> Update(const base::Context& ctx, const UpdateCommand& cmd) = 0;
};

// Decides whether a quote format ("STANDARD", "PCCES") may be used for a new draft now; the
// public-works settings own the answer, read in tx, the transaction that creates the draft.
class VarnestraFormatPolicy {
 public:
  virtual ~VarnestraFormatPolicy() = default;
  virtual base::Error ValidateCreateVarnestraFormat(const base::Context& ctx, base::pg::Tx& tx,
                                                    std::string_view format) = 0;
};

// The drafts over PostgreSQL. Times come from clock; every reading is microseconds, UTC.
class PostgresStore : public Store {
 public:
  // The access checks run on the pool outside the operation's transaction; any refusal reads
  // as DRAFT_NOT_FOUND.
  PostgresStore(base::pg::Pool pool, base::Clock clock, std::shared_ptr<quoteaccess::Store> access,
                std::shared_ptr<VarnestraFormatPolicy> formats);

  base::Result<Response> Create(const base::Context& ctx, const CreateCommand& cmd) override;
  // Creates the case and its draft in tx, which the caller commits or rolls back.
  base::Result<Response> CreateInTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                             const TransactionCreateCommand& cmd);
  // Reads no locks and ignores the case's outcome: a closed case's draft is still readable.
  base::Result<Response> Get(const base::Context& ctx, const base::uuid::Uuid& draft_id,
                             const base::uuid::Uuid& actor_id) override;
  // Locks the draft and its case first, so concurrent autosaves of one draft run one after the
  // other and the later one meets REVISION_CONFLICT.
  base::Result<Response> Update(const base::Context& ctx, const UpdateCommand& cmd) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::Store> access_;
  std::shared_ptr<VarnestraFormatPolicy> formats_;
};

// GET reads, PUT updates, POST creates (with an Idempotency-Key).
base::http::Handler NewHandler(std::shared_ptr<Store> store);

// The error body of the draft and save routes:
// {"error":{"status","code","message","fieldErrors":[],"retryable":false,"traceId":""}}.
inline constexpr base::http::ErrorShape kErrorShape = {
    .status = true, .message = true, .draft_members = true};

// The message of the 503 that the draft and save routes answer while every database connection
// stays busy (base::kUnavailable); such an answer is the only one marked retryable.
inline constexpr std::string_view kBusyMessage = "The server is busy; please try again.";

// Writes that error body with the field errors given.
void WriteError(base::http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message, const std::vector<FieldError>& field_errors);

}  // namespace varnestras::draft
