// Every model call a task makes is attributed and recorded: the caller puts a UsageAttribution
// on the call's context, the ledger client refuses a call without one, writes a PENDING row into
// ai_usage_ledger before the provider is contacted and turns it into exactly one final state
// afterwards (SUCCEEDED, FAILED with a failure code, or UNKNOWN when the outcome is uncertain).
// The table's trigger allows only that one transition and no deletion.
//
// The ledger and the clients are safe for concurrent use; each call writes its own row.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "platform/ai/model.h"

namespace platform::ai {

// UsageStatus values.
inline constexpr std::string_view kUsagePending = "PENDING";
inline constexpr std::string_view kUsageSucceeded = "SUCCEEDED";
inline constexpr std::string_view kUsageFailed = "FAILED";
inline constexpr std::string_view kUsageUnknown = "UNKNOWN";

// A call cancelled by its caller is still closed within this time.
inline constexpr std::chrono::seconds kUsageLedgerFinalizeTimeout{2};

struct UsageAttribution {
  base::uuid::Uuid ActorID;
  std::optional<base::uuid::Uuid> CompanyOrganizationID;
  base::uuid::Uuid LogicalJobID;
  std::optional<base::uuid::Uuid> AIJobID;
  std::string TaskType;
  std::string ContractVersion;
};

// A child context carrying a copy of attribution; validation happens when a ledger client reads
// it.
base::Context WithUsageAttribution(const base::Context& ctx, UsageAttribution attribution);
// The attribution, or nullopt when there is none or it is not valid (a nil actor or logical job,
// a blank task type or contract version).
std::optional<UsageAttribution> UsageAttributionFromContext(const base::Context& ctx);

struct UsageAttempt {
  base::uuid::Uuid ID;
  base::uuid::Uuid ActorID;
  std::optional<base::uuid::Uuid> CompanyOrganizationID = {};
  base::uuid::Uuid LogicalJobID;
  std::optional<base::uuid::Uuid> AIJobID = {};
  std::string TaskType;
  std::string ContractVersion;
  std::string Provider;
  std::string ConfiguredModel;
  std::string Status;
  base::Time StartedAt;
};

struct UsageFinalization {
  base::uuid::Uuid AttemptID;
  std::string Status;
  Usage usage;
  std::string FailureCode = {};
  base::Time FinishedAt;
};

class UsageLedger {
 public:
  virtual ~UsageLedger() = default;
  virtual base::Error CreatePending(const base::Context& ctx, const UsageAttempt& attempt) = 0;
  virtual base::Error Finalize(const base::Context& ctx, const UsageFinalization& finalization) = 0;
};

class PostgresUsageLedger : public UsageLedger {
 public:
  explicit PostgresUsageLedger(base::pg::Pool pool) : pool_(std::move(pool)) {}
  // One insert of the PENDING row.
  base::Error CreatePending(const base::Context& ctx, const UsageAttempt& attempt) override;
  // One update of the still PENDING row; base::pg::kNoRows when no row changed. Token counts are
  // written only for REPORTED usage.
  base::Error Finalize(const base::Context& ctx, const UsageFinalization& finalization) override;

 private:
  base::pg::Pool pool_;
};

std::shared_ptr<PostgresUsageLedger> NewPostgresUsageLedger(base::pg::Pool pool);

// The failure code of a model error, by the caller's context first.
std::string UsageFailureCode(const base::Context& ctx, const base::Error& err);

class UsageLedgerClient : public ModelClient {
 public:
  // An empty clock means the wall clock.
  UsageLedgerClient(ProviderConfig config, std::shared_ptr<CompletionModel> model,
                    std::shared_ptr<UsageLedger> ledger, base::Clock now);
  base::Error CompleteJSON(const base::Context& ctx, const std::string& schemaName,
                           const base::json::Value& schema, const std::string& systemPrompt,
                           const base::json::Value& input, const Target& target) override;

 private:
  ProviderConfig config_;
  std::shared_ptr<CompletionModel> model_;
  std::shared_ptr<UsageLedger> ledger_;
  base::Clock now_;
};

class UsageLedgerImageClient : public ImageModelClient {
 public:
  UsageLedgerImageClient(ProviderConfig config, std::shared_ptr<ImageCompletionModel> model,
                         std::shared_ptr<UsageLedger> ledger, base::Clock now);
  base::Error CompleteJSON(const base::Context& ctx, const std::string& schemaName,
                           const base::json::Value& schema, const std::string& systemPrompt,
                           const base::json::Value& input, const Target& target) override;
  base::Error CompleteJSONWithImage(const base::Context& ctx, const std::string& schemaName,
                                    const base::json::Value& schema,
                                    const std::string& systemPrompt, const base::json::Value& input,
                                    const ModelImage& image, const Target& target) override;

 private:
  ProviderConfig config_;
  std::shared_ptr<ImageCompletionModel> model_;
  std::shared_ptr<UsageLedger> ledger_;
  base::Clock now_;
};

std::shared_ptr<UsageLedgerClient> NewUsageLedgerClient(ProviderConfig config,
                                                        std::shared_ptr<CompletionModel> model,
                                                        std::shared_ptr<UsageLedger> ledger,
                                                        base::Clock now);
std::shared_ptr<UsageLedgerImageClient> NewUsageLedgerImageClient(
    ProviderConfig config, std::shared_ptr<ImageCompletionModel> model,
    std::shared_ptr<UsageLedger> ledger, base::Clock now);

}  // namespace platform::ai
