/*
 * Surrounds a model call with two database writes, so that a row exists before the provider is
 * contacted and is closed afterwards. The client methods hand their model call as a closure to
 * CompleteWithUsageLedger, which checks the attribution in the context, inserts the PENDING row,
 * runs the closure, derives the final status and updates the row. A failed insert stops the call,
 * and a failed update replaces the call's own result. The attempt's id ties the two writes
 * together.
 */
#include "platform/ai/usage_ledger.h"

#include <functional>
#include <utility>

#include "base/pg/error.h"
#include "base/unicode/unicode.h"

namespace platform::ai {
namespace {

using base::pg::Param;

// Sits in the unnamed namespace, so other files reach the attribution only through the two context
// functions below.
const base::ContextKey<UsageAttribution> kUsageAttributionKey;

// Whitespace alone counts as blank, so a provider named " " is refused like an empty one.
bool Blank(std::string_view s) { return base::unicode::TrimSpace(s).empty(); }

// Empty text is stored as NULL. Whitespace is kept, so a value that may be blank has to be trimmed
// first, as Finalize does with the provider request id.
Param TextOrNull(std::string_view s) { return s.empty() ? Param() : Param(s); }

using Call = std::function<std::pair<Completion, base::Error>(const base::Context&)>;

// Checks come first, so a refused call leaves no row. The insert comes before the call, so a
// process that dies while the model is working leaves a PENDING row behind as a trace.
base::Error CompleteWithUsageLedger(const base::Context& ctx, const ProviderConfig& config,
                                    bool hasModel, UsageLedger* ledger, const base::Clock& now,
                                    const Call& call) {
  const std::optional<UsageAttribution> attribution = UsageAttributionFromContext(ctx);
  // The closures dereference the model without a test of their own, so hasModel has to be checked
  // here, before any of them runs.
  if (!attribution || ledger == nullptr || !hasModel || Blank(config.Provider) ||
      Blank(config.ConfiguredModel)) {
    return ErrUsageAttribution;
  }
  const UsageAttempt attempt{.ID = base::uuid::NewV4(),
                             .ActorID = attribution->ActorID,
                             .CompanyOrganizationID = attribution->CompanyOrganizationID,
                             .LogicalJobID = attribution->LogicalJobID,
                             .AIJobID = attribution->AIJobID,
                             .TaskType = attribution->TaskType,
                             .ContractVersion = attribution->ContractVersion,
                             .Provider = config.Provider,
                             .ConfiguredModel = config.ConfiguredModel,
                             .Status = std::string(kUsagePending),
                             .StartedAt = now()};
  if (base::Error err = ledger->CreatePending(ctx, attempt)) {
    return base::Wrap(err, "create pending AI usage ledger");
  }
  // The model gets the caller's context, so its cancellation and deadline apply to the provider
  // call.
  auto [completion, modelErr] = call(ctx);
  // Usage is copied before the outcome is known, even for a failed call. FinishedAt is read once
  // the model has returned, so it leaves out the time of the closing update.
  UsageFinalization final{.AttemptID = attempt.ID,
                          .Status = {},
                          .usage = completion.usage,
                          .FailureCode = {},
                          .FinishedAt = now()};
  // A model error decides the status whatever the usage says. Without an error, usage that is
  // REPORTED or expressly unavailable counts as success.
  if (modelErr) {
    final.Status = std::string(kUsageFailed);
    final.FailureCode = UsageFailureCode(ctx, modelErr);
  } else if (completion.usage.Metadata == kUsageReported ||
             completion.usage.Metadata == kUsageUnavailable) {
    final.Status = std::string(kUsageSucceeded);
  } else {
    // The model returned no error but its usage state is neither known value. The row becomes
    // UNKNOWN while the caller still gets a success. Clearing Metadata makes Finalize store NULL
    // for it and for the token counts.
    final.Status = std::string(kUsageUnknown);
    final.FailureCode = "RESULT_UNCERTAIN";
    final.usage.Metadata.clear();
  }
  // The row must be closed even when the caller has given up on the call; the database layer
  // reads no values of the context, so only the cancellation is left behind.
  auto [detached, cancel] =
      base::WithTimeout(base::Context::Background(), kUsageLedgerFinalizeTimeout);
  const base::Error finalized = ledger->Finalize(detached, final);
  // Must follow Finalize, because cancelling earlier would abort the update.
  cancel();
  // A ledger failure hides both a success and a model error. The caller sees an error even though
  // target may already have taken the answer.
  if (finalized) return base::Wrap(finalized, "finalize AI usage ledger");
  return modelErr;
}

}  // namespace

base::Context WithUsageAttribution(const base::Context& ctx, UsageAttribution attribution) {
  return base::WithValue(ctx, kUsageAttributionKey, std::move(attribution));
}

std::optional<UsageAttribution> UsageAttributionFromContext(const base::Context& ctx) {
  const UsageAttribution* a = ctx.Value(kUsageAttributionKey);
  // The optional company organization and AI job are not tested, so their absence does not make an
  // attribution invalid.
  if (a == nullptr || a->ActorID.IsNil() || a->LogicalJobID.IsNil() || Blank(a->TaskType) ||
      Blank(a->ContractVersion)) {
    return std::nullopt;
  }
  return *a;
}

// The order of the tests picks the code when several apply. If a deadline passes during the call
// and the model reports ErrProviderTimeout, both timeout tests would match and PROVIDER_TIMEOUT
// wins. A cancelled call that surfaces as ErrModelUnavailable is still CONTEXT_CANCELLED.
std::string UsageFailureCode(const base::Context& ctx, const base::Error& err) {
  const base::Error done = ctx.Err();
  if (base::Is(done, base::kCanceled)) return "CONTEXT_CANCELLED";
  if (base::Is(err, ErrProviderTimeout)) return "PROVIDER_TIMEOUT";
  // Reached when the deadline has passed but the model's error is not a provider timeout.
  if (base::Is(done, base::kDeadlineExceeded)) return "CONTEXT_DEADLINE_EXCEEDED";
  if (base::Is(err, ErrModelUnavailable)) return "MODEL_UNAVAILABLE";
  // The fallback for every other error, for example a negative token count in the answer.
  return "MODEL_OUTPUT_INVALID";
}

base::Error PostgresUsageLedger::CreatePending(const base::Context& ctx, const UsageAttempt& a) {
  // Every model call runs both statements: prepared once per connection, they skip the parse and
  // plan of each call.
  auto inserted = pool_.ExecPrepared(
      ctx,
      "INSERT INTO ai_usage_ledger (id, actor_id, company_organization_id, logical_job_id, "
      "ai_job_id, task_type, contract_version, provider, configured_model, status, started_at) "
      "VALUES ($1, $2, $3::uuid, $4, $5::uuid, $6, $7, $8, $9, $10, $11)",
      a.ID, a.ActorID, a.CompanyOrganizationID, a.LogicalJobID, a.AIJobID, a.TaskType,
      a.ContractVersion, a.Provider, a.ConfiguredModel, a.Status,
      Param::Timestamptz(a.StartedAt.UnixMicros()));
  if (!inserted) return inserted.error();
  return {};
}

// Matching on status as well as id lets an attempt be closed once: a second call finds no PENDING
// row.
base::Error PostgresUsageLedger::Finalize(const base::Context& ctx, const UsageFinalization& f) {
  const Usage& u = f.usage;
  const bool reported = u.Metadata == kUsageReported;
  // Counts are dropped unless the usage is REPORTED, so NULL means not known and stays distinct
  // from a reported 0.
  auto count = [reported](const std::optional<int64_t>& n) { return reported ? n : std::nullopt; };
  auto updated = pool_.ExecPrepared(
      ctx,
      "UPDATE ai_usage_ledger SET status = $2, resolved_model = $3, provider_request_id = $4, "
      "metadata_status = $5, failure_code = $6, input_tokens = $7, output_tokens = $8, "
      "cached_input_tokens = $9, cache_creation_tokens = $10, reasoning_tokens = $11, "
      "total_tokens = $12, finished_at = $13 WHERE id = $1 AND status = 'PENDING'",
      f.AttemptID, f.Status, TextOrNull(u.ResolvedModel),
      TextOrNull(base::unicode::TrimSpace(u.ProviderRequestID)), TextOrNull(u.Metadata),
      TextOrNull(f.FailureCode), count(u.InputTokens), count(u.OutputTokens),
      count(u.CachedInputTokens), count(u.CacheCreationTokens), count(u.ReasoningTokens),
      count(u.TotalTokens), Param::Timestamptz(f.FinishedAt.UnixMicros()));
  if (!updated) return updated.error();
  // No row changed means the id is unknown or the row is already closed. Returning an error keeps
  // that from passing as a successful finalisation.
  if (*updated != 1) return base::pg::kNoRows;
  return {};
}

std::shared_ptr<PostgresUsageLedger> NewPostgresUsageLedger(base::pg::Pool pool) {
  return std::make_shared<PostgresUsageLedger>(std::move(pool));
}

// Replacing an empty clock here lets each call use now_ without a test. A null model or ledger is
// accepted and refused later, at each call, with ErrUsageAttribution.
UsageLedgerClient::UsageLedgerClient(ProviderConfig config, std::shared_ptr<CompletionModel> model,
                                     std::shared_ptr<UsageLedger> ledger, base::Clock now)
    : config_(std::move(config)),
      model_(std::move(model)),
      ledger_(std::move(ledger)),
      now_(now ? std::move(now) : base::timeutil::SystemClock()) {}

base::Error UsageLedgerClient::CompleteJSON(const base::Context& ctx, const std::string& schemaName,
                                            const base::json::Value& schema,
                                            const std::string& systemPrompt,
                                            const base::json::Value& input, const Target& target) {
  // Capturing by reference is enough, because the closure runs before CompleteWithUsageLedger
  // returns.
  return CompleteWithUsageLedger(
      ctx, config_, model_ != nullptr, ledger_.get(), now_, [&](const base::Context& c) {
        return model_->CompleteJSON(c, schemaName, schema, systemPrompt, input, target);
      });
}

UsageLedgerImageClient::UsageLedgerImageClient(ProviderConfig config,
                                               std::shared_ptr<ImageCompletionModel> model,
                                               std::shared_ptr<UsageLedger> ledger, base::Clock now)
    : config_(std::move(config)),
      model_(std::move(model)),
      ledger_(std::move(ledger)),
      now_(now ? std::move(now) : base::timeutil::SystemClock()) {}

base::Error UsageLedgerImageClient::CompleteJSON(
    const base::Context& ctx, const std::string& schemaName, const base::json::Value& schema,
    const std::string& systemPrompt, const base::json::Value& input, const Target& target) {
  // A call without an image on this client takes the same path and writes its own row.
  return CompleteWithUsageLedger(
      ctx, config_, model_ != nullptr, ledger_.get(), now_, [&](const base::Context& c) {
        return model_->CompleteJSON(c, schemaName, schema, systemPrompt, input, target);
      });
}

base::Error UsageLedgerImageClient::CompleteJSONWithImage(
    const base::Context& ctx, const std::string& schemaName, const base::json::Value& schema,
    const std::string& systemPrompt, const base::json::Value& input, const ModelImage& image,
    const Target& target) {
  // The image goes to the model alone. UsageAttempt has no field for it, so the row does not
  // record that one was sent.
  return CompleteWithUsageLedger(ctx, config_, model_ != nullptr, ledger_.get(), now_,
                                 [&](const base::Context& c) {
                                   return model_->CompleteJSONWithImage(
                                       c, schemaName, schema, systemPrompt, input, image, target);
                                 });
}

std::shared_ptr<UsageLedgerClient> NewUsageLedgerClient(ProviderConfig config,
                                                        std::shared_ptr<CompletionModel> model,
                                                        std::shared_ptr<UsageLedger> ledger,
                                                        base::Clock now) {
  return std::make_shared<UsageLedgerClient>(std::move(config), std::move(model), std::move(ledger),
                                             std::move(now));
}

std::shared_ptr<UsageLedgerImageClient> NewUsageLedgerImageClient(
    ProviderConfig config, std::shared_ptr<ImageCompletionModel> model,
    std::shared_ptr<UsageLedger> ledger, base::Clock now) {
  return std::make_shared<UsageLedgerImageClient>(std::move(config), std::move(model),
                                                  std::move(ledger), std::move(now));
}

}  // namespace platform::ai
