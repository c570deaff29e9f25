// Saving a quote draft as the next numbered, immutable version of its quote case: the values a
// save exchanges, its errors, the store that runs the whole save in one transaction, the
// calculate function that prices the draft, and the handler of the save route.
//
// The store, the service, the handler, CalculateDocument and every implementation of the
// interfaces below are safe for concurrent use; the two hooks run inside the transaction of the
// save that calls them and must not commit or roll it back.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/mux.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/zone.h"
#include "base/uuid/uuid.h"
#include "internal/varnestras/document/document.h"

namespace varnestras::save {

// The save's route and its own body cap, from the route table beside the handler: a whole
// document and the members around it, more than the server's cap for other routes.
extern const std::span<const std::string_view> kRoutes;
inline constexpr std::uint64_t kMaxBodyBytes = document::kMaxDocumentBytes + (64 << 10);
extern const std::span<const base::http::RouteBodyLimit> kBodyLimits;
// The idempotency records of saves store the route pattern, not the concrete path.
inline constexpr std::string_view kEndpoint = "/api/v1/quote-drafts/{draftId}/save-version";

// The codes of a failed save; each selects the status and message of its answer.
namespace code {
inline constexpr std::string_view kDraftNotFound = "DRAFT_NOT_FOUND";
inline constexpr std::string_view kDraftLocked = "DRAFT_LOCKED";
inline constexpr std::string_view kRevisionConflict = "REVISION_CONFLICT";
inline constexpr std::string_view kInvalidStateTransition = "INVALID_STATE_TRANSITION";
inline constexpr std::string_view kIdempotencyKeyReused = "IDEMPOTENCY_KEY_REUSED";
inline constexpr std::string_view kValidationError = "VALIDATION_ERROR";
inline constexpr std::string_view kCalculationInvalid = "CALCULATION_INVALID";
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";
}  // namespace code

// The document's field errors, copied one for one.
using FieldError = document::FieldError;

// The detail of every error SaveVersion and CalculateDocument return (base::As<Error>). The
// base::Error around it reads the code, or "code: cause" when it wraps a cause.
struct Error {
  std::string Code{};
  std::vector<FieldError> FieldErrors{};  // empty when none
};

// A save error with code, its field errors and the cause it wraps (none: success is fine).
base::Error NewError(std::string_view code, std::vector<FieldError> field_errors = {},
                     base::Error cause = {});
// The save error in err's chain, or nullptr.
const Error* ErrorOf(const base::Error& err);

// Marks a snapshot writer's refusal of the version's project (base::WithDetail), which the save
// answers as a validation error rather than an internal one. The answer carries the code alone;
// reason (which project field is wanted, say) goes to the log.
struct VersionSnapshotValidation {
  std::string reason;
};

// The refusals of a ResultOutboxWriter that the save answers as a validation error. The LINE
// result outbox returns these very errors.
inline const base::Error ErrInvalidResultIntent =
    base::Sentinel("line sync result notification intent is invalid");
inline const base::Error ErrResultSourceNotAcked =
    base::Sentinel("line sync result source is not acknowledged");

struct LineResultIntent {
  base::uuid::Uuid SourceInquiryTodoID{};
  std::string NotificationIntent{};  // passed on unchecked; the outbox knows the valid ones
};

struct Command {
  base::uuid::Uuid DraftID{};
  base::uuid::Uuid ActorID{};
  std::string IdempotencyKey{};  // as received, not trimmed
  std::int64_t ExpectedRevision = 0;
  std::string HTTPMethod{};  // "POST"
  std::string Endpoint{};    // kEndpoint
  std::optional<LineResultIntent> LineResult{};
};

// The draft and its case as the save reads them under row locks. JSON members hold JSON text.
struct Source {
  base::uuid::Uuid QuoteCaseID{};
  std::optional<base::uuid::Uuid> BaseVersionID{};
  std::optional<base::uuid::Uuid> SourceInquiryTodoID{};
  std::string CaseCustomerType{};  // "ENTERPRISE" or "PERSONAL"
  std::optional<base::uuid::Uuid> EnterpriseCustomerID{};
  std::optional<base::uuid::Uuid> EnterpriseProjectID{};
  std::string VarnestraFormat{};           // of the case's project; "STANDARD" without one
  std::string PersonalCustomerSnapshot{};  // empty when the case has none
  std::string ReporterSnapshot{};          // {"name","phone","email"} of the case owner
  std::string Document{};
  std::string DocumentSchema{};
  std::string CalculationVersion{};
};

// The draft priced by the calculate function. JSON members hold JSON text.
struct CalculatedVersion {
  std::string Document{};  // the formal document
  std::string ResultDocument{};
  std::string CustomerSnapshot{};
  std::string HeaderSnapshot{};
  std::int64_t NetTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t GrossTotal = 0;
  base::timeutil::CivilDate QuoteDate{};
  std::optional<base::timeutil::CivilDate> ValidUntil{};
  std::string CustomerType{};
  std::string CustomerName{};
  std::optional<std::string> EnterpriseTaxID{};
  std::optional<base::uuid::Uuid> EnterpriseProjectID{};
  std::optional<base::uuid::Uuid> EnterpriseContactID{};
  std::optional<std::string> Address{};
  std::optional<std::string> ProjectName{};
};

// What a save answers; ToJson gives the "data" member of the answer (HTTPStatus is not in it).
struct Response {
  int HTTPStatus = 0;
  base::uuid::Uuid QuoteCaseID{};
  std::string QuoteNumber{};
  base::uuid::Uuid QuoteVersionID{};
  std::int64_t VersionNo = 0;
  std::int64_t NetTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t GrossTotal = 0;
  base::Time SavedAt{};
};
base::json::Value ToJson(const Response& r);
// The stored "data" object back, with status; an error when it is not one.
base::Result<Response> ResponseFromJson(const base::json::Value& data, int status);

// Prices a draft for the save; errors carry an Error.
using Calculate =
    std::function<base::Result<CalculatedVersion>(const base::Context&, const Source&)>;

// The calculate function of the server: the schema and calculation versions, the pricing engine
// and the customer of the document against the case.
base::Result<CalculatedVersion> CalculateDocument(const base::Context& ctx, const Source& source);

// Writes the public-works snapshot of a PCCES-format version, inside the save's transaction.
class VersionSnapshotWriter {
 public:
  virtual ~VersionSnapshotWriter() = default;
  // A refusal of the project carries VersionSnapshotValidation.
  virtual base::Error SaveVersionSnapshot(const base::Context& ctx, base::pg::Tx& tx,
                                          const base::uuid::Uuid& quote_version_id,
                                          const std::optional<base::uuid::Uuid>& project_id) = 0;
};

// Queues the result of a save that answers a LINE inquiry, inside the save's transaction.
class ResultOutboxWriter {
 public:
  virtual ~ResultOutboxWriter() = default;
  // ErrInvalidResultIntent and ErrResultSourceNotAcked for results the outbox refuses.
  virtual base::Error EnqueueResult(const base::Context& ctx, base::pg::Tx& tx,
                                    const base::uuid::Uuid& source_inquiry_todo_id,
                                    std::string_view quote_number,
                                    std::string_view notification_intent, base::Time saved_at) = 0;
};

// The quote-access checks of a save: Resolve on a connection of its own before the transaction,
// RequireDraftEdit in the save's transaction, which holds its connection by then.
class QuoteAccess {
 public:
  virtual ~QuoteAccess() = default;
  virtual base::Error Resolve(const base::Context& ctx, const base::uuid::Uuid& actor) = 0;
  virtual base::Error RequireDraftEdit(const base::Context& ctx, base::pg::Tx& tx,
                                       const base::uuid::Uuid& actor,
                                       const base::uuid::Uuid& draft) = 0;
};

// QuoteAccess over a quote-access store with Resolve and RequireDraftEdit (quoteaccess::Store).
template <typename S>
class QuoteAccessOf final : public QuoteAccess {
 public:
  explicit QuoteAccessOf(std::shared_ptr<S> store) : store_(std::move(store)) {}
  base::Error Resolve(const base::Context& ctx, const base::uuid::Uuid& actor) override {
    auto access = store_->Resolve(ctx, actor);
    return access ? base::Error() : access.error();
  }
  base::Error RequireDraftEdit(const base::Context& ctx, base::pg::Tx& tx,
                               const base::uuid::Uuid& actor,
                               const base::uuid::Uuid& draft) override {
    return store_->RequireDraftEdit(ctx, tx, actor, draft);
  }

 private:
  std::shared_ptr<S> store_;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Response> SaveVersion(const base::Context& ctx, const Command& command,
                                             const Calculate& calculate) = 0;
};

class PostgresStore final : public Store {
 public:
  // location: Asia/Taipei, whose calendar days number the quotes. A missing hook fails the saves
  // that need it.
  PostgresStore(base::pg::Pool pool, base::Clock clock, base::timeutil::Zone location,
                std::shared_ptr<QuoteAccess> access,
                std::shared_ptr<VersionSnapshotWriter> snapshot_writer,
                std::shared_ptr<ResultOutboxWriter> result_outbox);
  // The same over a quote-access store of the server's own type.
  template <typename S>
  requires(!std::derived_from<S, QuoteAccess>)
      PostgresStore(base::pg::Pool pool, base::Clock clock, base::timeutil::Zone location,
                    std::shared_ptr<S> access,
                    std::shared_ptr<VersionSnapshotWriter> snapshot_writer,
                    std::shared_ptr<ResultOutboxWriter> result_outbox)
      : PostgresStore(std::move(pool), std::move(clock), location,
                      std::make_shared<QuoteAccessOf<S>>(std::move(access)),
                      std::move(snapshot_writer), std::move(result_outbox)) {}

  // The whole save in one transaction; every failure rolls all of it back.
  base::Result<Response> SaveVersion(const base::Context& ctx, const Command& command,
                                     const Calculate& calculate) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  base::timeutil::Zone location_;
  std::shared_ptr<QuoteAccess> access_;
  std::shared_ptr<VersionSnapshotWriter> snapshot_writer_;
  std::shared_ptr<ResultOutboxWriter> result_outbox_;
};

// The save as the route runs it: the method and endpoint of the route, and the calculate
// function.
class Service {
 public:
  Service(std::shared_ptr<Store> store, Calculate calculate);
  // command's HTTPMethod and Endpoint are set here.
  base::Result<Response> SaveVersion(const base::Context& ctx, Command command);

 private:
  std::shared_ptr<Store> store_;
  Calculate calculate_;
};

// The save-version route (kRoutes) over a service of store and calculate.
base::http::Handler NewHandler(std::shared_ptr<Store> store,
                               Calculate calculate = CalculateDocument);

// The quote number of a day's sequence: "Q-YYYYMMDD-001", growing past three digits.
std::string FormatQuoteNumber(const base::timeutil::CivilDate& date, std::int64_t sequence);

}  // namespace varnestras::save
