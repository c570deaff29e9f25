// The product's AI jobs: the service that runs every AI job (inquiry decomposition, material
// impact candidates, discount suggestions, item numbering proposals) one at a time in the
// background, its task contracts and output schemas, and the job handlers. A job is a row of
// ai_jobs: a start inserts it QUEUED and hands it to a task of its own, which marks it RUNNING,
// calls the model snapshot taken at the start and leaves it SUCCEEDED or FAILED.
// The service and the handlers are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/mux.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/ai/discount_job.h"
#include "internal/ai/inquiry_job.h"
#include "internal/ai/item_numbering.h"
#include "internal/ai/material_job.h"
#include "platform/ai/provider.h"
#include "platform/ai/runtime.h"
#include "platform/ai/secret_store.h"
#include "platform/ai/settings_access.h"

namespace ai {

// The patterns of the job handlers, from the route tables beside them, with the job bodies' own
// caps, which the route tables set with the routes, so that the server never takes in more than
// a job would read.
extern const std::span<const std::string_view> kInquiryRoutes;
extern const std::span<const std::string_view> kMaterialRoutes;
extern const std::span<const std::string_view> kDiscountRoutes;
extern const std::span<const std::string_view> kItemNumberingRoutes;
extern const std::span<const base::http::RouteBodyLimit> kMaterialBodyLimits;
extern const std::span<const base::http::RouteBodyLimit> kDiscountBodyLimits;
extern const std::span<const base::http::RouteBodyLimit> kItemNumberingBodyLimits;

inline const base::Error ErrCapacity = base::Sentinel("AI capacity full");

// A job and its model calls get this long in all; its final writes get their own limit.
inline constexpr std::chrono::seconds asyncJobProviderTimeout{910};
inline constexpr std::chrono::seconds asyncJobFinalizationTimeout{5};

// A job as it is read back.
struct Job {
  base::uuid::Uuid ID;
  std::string Status;
  std::string TaskType;
  std::int64_t SourceRevision = 0;
  base::json::Value Result;  // null when there is none
  std::optional<std::vector<HistoricalCandidate>> HistoricalCandidates;
  std::string ErrorCode;
  base::Time CreatedAt;
  std::optional<base::Time> FinishedAt;
};
base::json::Value JobJSON(const Job& job);

// PROVIDER_TIMEOUT, MODEL_UNAVAILABLE or MODEL_OUTPUT_INVALID.
std::string modelErrorCode(const base::Error& err);

class InquiryService : public std::enable_shared_from_this<InquiryService> {
 public:
  // A service over the configured runtime: every start snapshots the provider configuration.
  // agents receives the agent processes that the jobs' model calls start. A start reads every
  // saved quote version the actor may see through history_reads, a share of pool
  // (base::pg::Pool::Share), so that a few starts never take every connection; the starts wait
  // their turns in a lane of their own.
  InquiryService(base::pg::Pool pool, base::pg::Pool history_reads,
                 std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration,
                 base::Clock clock,
                 std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets,
                 std::shared_ptr<platform::ai::AgentProcesses> agents);
  // A service around one fixed model client (none: every start answers ErrAINotConfigured).
  InquiryService(base::pg::Pool pool, std::shared_ptr<platform::ai::ModelClient> client,
                 base::Clock clock);

  // In one transaction: usage-ledger rows still PENDING become UNKNOWN with failure code
  // RESULT_UNCERTAIN, and QUEUED or RUNNING jobs become FAILED with error code SERVICE_RESTARTED,
  // both finished now. A model call cut off by a stop may or may not have been billed, and no
  // worker of this process will ever finish those jobs.
  base::Error RecoverInterruptedJobs(const base::Context& ctx);

  // Starts (or finds the caller's open) decomposition of the inquiry: the job id, kNoRows for an
  // unknown or deleted inquiry or an inactive actor, ErrAINotConfigured, ErrCapacity.
  base::Result<base::uuid::Uuid> Start(const base::Context& ctx, const base::uuid::Uuid& inquiry,
                                       const base::uuid::Uuid& actor);
  // Starts (or finds the caller's open) numbering proposal for the draft at expected_revision:
  // ErrAINotConfigured before the draft is looked at; the quote-access errors of the edit check;
  // kNoRows, ErrItemNumberingDraftRevision, ErrItemNumberingDraftLocked,
  // ErrItemNumberingProposalSource; ErrCapacity.
  base::Result<base::uuid::Uuid> StartItemNumberingProposal(const base::Context& ctx,
                                                            const base::uuid::Uuid& draft,
                                                            const base::uuid::Uuid& actor,
                                                            std::int64_t expected_revision);
  // A new job for every call: ErrModelOutput for a blank description, ErrAINotConfigured,
  // ErrCapacity (before the catalogue is read).
  base::Result<base::uuid::Uuid> StartMaterialCandidates(const base::Context& ctx,
                                                         const base::uuid::Uuid& actor,
                                                         std::string_view description);
  // ErrModelOutput for lines that break the input rules or whose total does not fit,
  // ErrAINotConfigured, ErrCapacity, kNoRows for an unknown or deleted customer.
  base::Result<base::uuid::Uuid> StartDiscountSuggestions(const base::Context& ctx,
                                                          const DiscountSuggestionInput& input);

  // The actor's newest succeeded analysis at the inquiry's current revision, else kNoRows.
  base::Result<Job> GetCurrentInquiryAnalysis(const base::Context& ctx,
                                              const base::uuid::Uuid& inquiry,
                                              const base::uuid::Uuid& actor);

  // kNoRows for a job that does not exist or that the actor may not see.
  base::Result<Job> GetJob(const base::Context& ctx, const base::uuid::Uuid& id);
  base::Result<Job> GetJobForActor(const base::Context& ctx, const base::uuid::Uuid& id,
                                   const base::uuid::Uuid& actor);

  // Blocks until no job holds the slot; for tests and benchmarks that wait for a job's end.
  void WaitIdle();
  // Shortens the job time limit; for tests of a provider that never answers.
  void set_job_timeout(std::chrono::milliseconds timeout) { job_timeout_ = timeout; }

 private:
  // Gives the slot back unless the start handed it to its task; a moved guard passes that duty
  // on, and an empty one holds no slot.
  class SlotGuard {
   public:
    SlotGuard() = default;
    explicit SlotGuard(InquiryService* service) : service_(service) {}
    SlotGuard(SlotGuard&& other) noexcept : service_(std::exchange(other.service_, nullptr)) {}
    SlotGuard& operator=(SlotGuard&&) = delete;
    ~SlotGuard() {
      if (service_ != nullptr) service_->release();
    }
    void HandOver() { service_ = nullptr; }

   private:
    InquiryService* service_ = nullptr;
  };

  // The slot for a new job, taken without waiting: ErrCapacity while a job holds it.
  base::Result<SlotGuard> claimSlot();

  // What a repeated start of a job over a source record is matched on.
  struct OpenJobKey {
    std::string_view task_type;
    std::string_view contract_version;
    std::string_view source_type;
    base::uuid::Uuid source;
    std::int64_t source_revision = 0;
    base::uuid::Uuid actor;
  };
  // How a start goes on: with the caller's open job, or with the slot for a new one.
  struct JobClaim {
    std::optional<base::uuid::Uuid> reused;  // tx is committed; slot is empty
    SlotGuard slot;                          // tx stays open for the insert
  };
  // The newest QUEUED or RUNNING job of key is reused, so that a repeated request finds its own
  // job even while that job holds the slot; only when there is none is the slot claimed.
  base::Result<JobClaim> reuseOpenJobOrClaimSlot(const base::Context& ctx, base::pg::Tx& tx,
                                                 const OpenJobKey& key);

  // The row a start inserts; a job without a source record is its own source.
  struct NewJob {
    std::string_view task_type;
    std::string_view contract_version;
    std::string_view source_type;
    std::optional<base::uuid::Uuid> source;
    std::int64_t source_revision = 0;
    const std::string& document;
    base::uuid::Uuid actor;
  };
  struct InsertedJob {
    base::uuid::Uuid id;
    std::optional<base::uuid::Uuid> organization;
  };
  // The row of a new job over the source record that key names.
  static NewJob jobOver(const OpenJobKey& key, const std::string& document);
  // Captures the company organisation under its share lock and inserts the QUEUED row in tx.
  base::Result<InsertedJob> insertJob(const base::Context& ctx, base::pg::Tx& tx,
                                      const NewJob& job);

  // What a background task needs besides its work.
  struct JobRun {
    base::uuid::Uuid job;
    base::uuid::Uuid actor;
    std::optional<base::uuid::Uuid> organization;
    std::string_view task_type;
    std::string_view contract_version;
    std::string_view log_name;  // "material" in "AI material job … failed validation: …"
    bool log_code = false;      // the failure line names the job's code rather than the error
    std::shared_ptr<platform::ai::ModelClient> client;
  };
  // The job's model step: the encoded result document, or the model's error.
  using JobWork =
      std::function<base::Result<std::string>(const base::Context&, platform::ai::ModelClient&)>;
  // Hands the slot to a task of its own that marks the job RUNNING, runs work and stores its
  // result or failure.
  void startJobTask(SlotGuard& slot, JobRun run, JobWork work);
  void runJob(const JobRun& run, const JobWork& work);

  base::Result<std::shared_ptr<platform::ai::ModelClient>> snapshotModel(const base::Context& ctx);
  bool acquire();
  void release();
  std::pair<base::Context, base::CancelFunc> newAsyncJobContext(
      std::optional<base::uuid::Uuid> organization, std::string_view task_type,
      std::string_view contract_version, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& job) const;
  void fail(std::string_view code, const base::uuid::Uuid& job);
  // false when the RUNNING mark could not be written: the task ends there.
  bool markRunning(const base::Context& ctx, const base::uuid::Uuid& job);
  base::Result<Job> getJob(const base::Context& ctx, const base::uuid::Uuid& id,
                           std::optional<base::uuid::Uuid> actor);
  void runInquiry(base::uuid::Uuid job, base::uuid::Uuid inquiry, std::int64_t revision,
                  InquiryModelInput input, base::uuid::Uuid actor,
                  std::optional<base::uuid::Uuid> organization,
                  std::shared_ptr<platform::ai::ModelClient> client);

  // Constant after construction (job_timeout_ is set by tests before the first start).
  base::pg::Pool pool_;
  base::pg::Pool history_reads_;
  std::shared_ptr<platform::ai::ModelClient> client_;
  std::shared_ptr<platform::ai::ConfiguredModelRuntime> runtime_;
  base::Clock clock_;
  std::chrono::milliseconds job_timeout_ = asyncJobProviderTimeout;

  std::mutex mu_;
  std::condition_variable idle_;  // signalled when the slot is given back
  // Guarded by mu_: whether a job holds the slot.
  bool busy_ = false;
};

std::shared_ptr<InquiryService> NewConfiguredInquiryService(
    base::pg::Pool pool, base::pg::Pool history_reads,
    std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration, base::Clock clock,
    std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets,
    std::shared_ptr<platform::ai::AgentProcesses> agents);

// The task contracts, filled at program start; handed unchanged to the model-client factory.
const platform::ai::TaskContracts& TaskContracts();
// The built-in output schemas, for the provider schemas handler (fresh copies).
std::vector<platform::ai::SchemaCatalogEntry> SchemaCatalog();

// The three job routes of the inquiry decomposition and the job read.
base::http::Handler NewInquiryHandler(std::shared_ptr<InquiryService> service);
base::http::Handler NewMaterialHandler(std::shared_ptr<InquiryService> service);
base::http::Handler NewDiscountHandler(std::shared_ptr<InquiryService> service);
base::http::Handler NewItemNumberingHandler(std::shared_ptr<InquiryService> service);

// The schemas of the jobs that the catalogue lists, each a new object per call.
base::json::Value materialCandidateSchema();
base::json::Value discountSuggestionSchema();
base::json::Value itemNumberingProposalSchema();

}  // namespace ai
