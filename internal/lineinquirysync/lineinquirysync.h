// Synchronisation of LINE customer inquiries with the maker's LINE sync gateway: the credential,
// auto-reply settings, the gateway client, the import of inquiries with their acknowledgements,
// result reporting through an outbox, AI answer candidates and their review, and the signed
// trigger with its queue and worker.
// Every store, worker and handler here, and every implementation of the interfaces below, is
// safe for concurrent use; the coordinator itself lets one sync run at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/lineinquirysync/answer_outbox.h"
#include "internal/lineinquirysync/answer_validation.h"
#include "internal/lineinquirysync/credential.h"
#include "internal/lineinquirysync/forbidden_content.h"
#include "internal/lineinquirysync/gateway_client.h"
#include "internal/lineinquirysync/importer.h"
#include "internal/lineinquirysync/result_outbox.h"
#include "internal/lineinquirysync/settings.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/save/save.h"
#include "platform/companyconnection/binding.h"

namespace lineinquirysync {

// The patterns of each handler below, from the route table beside it.
extern const std::span<const std::string_view> kCredentialRoutes;
extern const std::span<const std::string_view> kSettingsRoutes;
extern const std::span<const std::string_view> kRunRoutes;
extern const std::span<const std::string_view> kAnswerCandidateRoutes;
// On the public origin, signed, before sign-in.
extern const std::span<const std::string_view> kTriggerRoutes;

inline const base::Error ErrAnswerCandidateNotFound =
    base::Sentinel("line sync answer candidate not found");
inline const base::Error ErrAnswerCandidateStale =
    base::Sentinel("line sync answer candidate source is stale");
inline const base::Error ErrAnswerCandidateNotEditable =
    base::Sentinel("line sync answer candidate is not editable");
inline const base::Error ErrAnswerCandidateInvalid =
    base::Sentinel("line sync answer candidate input is invalid");

// An AI answer draft as a reviewer sees it.
struct AnswerCandidate {
  base::uuid::Uuid ID;
  base::uuid::Uuid LocalInquiryID;
  std::string SourceHash;
  std::int64_t AnswerRevision = 0;
  std::string Decision;
  std::vector<std::string> ConfirmedPoints;
  std::vector<std::string> MissingInformation;
  std::string Message;
  std::vector<std::string> Citations;
  std::vector<AnswerCitationSource> CitationSources;
  std::string Status;
  base::Time CreatedAt;
};
base::json::Value AnswerCandidateJson(const AnswerCandidate& c);

struct AnswerCandidateUpdate {
  std::string SourceHash;
  std::int64_t AnswerRevision = 0;
  std::string Message;
};
struct AnswerCandidateDecision {
  std::string SourceHash;
  std::int64_t AnswerRevision = 0;
};

// The review of drafts. Each change locks the draft and its import for its short transaction and
// applies only to a draft that still answers the import's current conversation.
class AnswerCandidateStore {
 public:
  AnswerCandidateStore(base::pg::Pool pool, base::Clock clock);
  // The inquiry's current draft under review or waiting to be sent; none without one.
  base::Result<std::optional<AnswerCandidate>> Get(const base::Context& ctx,
                                                   const base::uuid::Uuid& inquiry_id);
  base::Result<AnswerCandidate> UpdateMessage(const base::Context& ctx,
                                              const base::uuid::Uuid& inquiry_id,
                                              const AnswerCandidateUpdate& update);
  base::Result<AnswerCandidate> Confirm(const base::Context& ctx,
                                        const base::uuid::Uuid& inquiry_id,
                                        const AnswerCandidateDecision& decision);
  base::Result<AnswerCandidate> Discard(const base::Context& ctx,
                                        const base::uuid::Uuid& inquiry_id,
                                        const AnswerCandidateDecision& decision);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

inline const base::Error ErrSyncInProgress = base::Sentinel("line sync is already running");
inline const base::Error ErrCompanyModeInactive =
    base::Sentinel("line sync company mode is inactive");
inline const base::Error ErrPaginationCycle =
    base::Sentinel("line sync pagination cursor repeated");
inline const base::Error ErrPaginationLimit = base::Sentinel("line sync pagination limit exceeded");

inline constexpr int kSyncPageSize = 50;
inline constexpr int kSyncMaxPages = 100;

// The counters of one run, in their wire order.
struct RunSummary {
  std::int64_t Pages = 0;
  std::int64_t RFQsSeen = 0;
  std::int64_t Imported = 0;
  std::int64_t NewMessages = 0;
  std::int64_t AckAttempted = 0;
  std::int64_t Acked = 0;
  std::int64_t AckErrors = 0;
  std::int64_t ResultWorkerRun = 0;
  std::int64_t AnswerGenerated = 0;
  std::int64_t AnswerSucceeded = 0;
  std::int64_t AnswerErrors = 0;
  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};
// {"pages":…,…}: the summary object the run route sends under "data".
base::json::Value RunSummaryJson(const RunSummary& s);

// One sync run. The summary counted so far comes back beside an error.
class RunService {
 public:
  virtual ~RunService() = default;
  virtual std::pair<RunSummary, base::Error> RunOnce(const base::Context& ctx) = 0;
};

// Builds the result outbox worker of a run over that run's gateway client.
using ResultWorkerFactory =
    std::function<std::shared_ptr<RunOnceWorker>(std::shared_ptr<const ResultReporter>)>;
// Builds the answer worker of a "REVIEW_REQUIRED" run over that run's gateway client.
using AnswerWorkerFactory =
    std::function<std::shared_ptr<AnswerRunWorker>(std::shared_ptr<const SyncClient>)>;
// (base URL, installation id, credential) → the run's gateway client.
using SyncClientFactory = std::function<base::Result<std::shared_ptr<SyncClient>>(
    const std::string& base_url, const std::string& installation_id,
    const std::string& credential)>;

struct RunnerConfig {
  std::shared_ptr<platform::companyconnection::BindingLoader> bindings;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<AckStore> acknowledgements;
  ResultWorkerFactory result_workers;
  std::string base_url;                               // of the maker's services
  SyncClientFactory sync_clients;                     // empty: the gateway client
  AnswerWorkerFactory answer_workers;                 // empty: the disabled answer worker
  std::shared_ptr<AutoReplySettingsReader> settings;  // none: reply mode "DISABLED"
  base::Clock clock;                                  // empty: the system clock
};

// Keeps no state between runs: every run reloads the binding, the credential and the reply mode.
class Runner : public RunService {
 public:
  explicit Runner(RunnerConfig config);
  std::pair<RunSummary, base::Error> RunOnce(const base::Context& ctx) override;

 private:
  RunnerConfig config_;
};

// Lets one sync run at a time in this process, on the caller's thread.
class SyncCoordinator : public RunService {
 public:
  explicit SyncCoordinator(std::shared_ptr<RunService> runner);
  // ErrSyncInProgress at once while another run is under way.
  std::pair<RunSummary, base::Error> RunOnce(const base::Context& ctx) override;
  std::pair<RunSummary, base::Error> RunManual(const base::Context& ctx) { return RunOnce(ctx); }
  // ran is false, with a zero summary and no error, while another run is under way.
  struct AutomaticRun {
    bool ran = false;
    RunSummary summary;
    base::Error err;
  };
  AutomaticRun TryRunAutomatic(const base::Context& ctx);

 private:
  bool Reserve();
  void Release();

  // Constant after construction.
  std::shared_ptr<RunService> runner_;

  std::mutex mu_;
  // Guarded by mu_: whether a run is under way.
  bool busy_ = false;
};

inline const base::Error ErrTriggerDispatchConflict =
    base::Sentinel("line sync trigger dispatch belongs to another installation");

inline constexpr std::string_view kTriggerPath = "/api/v1/line-sync/trigger";
inline constexpr std::chrono::seconds kTriggerClockWindow{300};
inline constexpr std::chrono::seconds kTriggerLease{30};
inline constexpr std::chrono::seconds kTriggerRunLimit{120};
inline constexpr std::chrono::seconds kTriggerPollPeriod{5};
inline constexpr int kTriggerMaxAttempts = 5;

// Where verified wake-up calls are kept until a run has answered them.
class TriggerQueue {
 public:
  virtual ~TriggerQueue() = default;
  // Success also for a dispatch already stored for this installation, which stays as it is;
  // ErrTriggerDispatchConflict when it is stored for another one.
  virtual base::Error Accept(const base::Context& ctx, base::Time issued_at,
                             const base::uuid::Uuid& installation_id,
                             const base::uuid::Uuid& dispatch_id) = 0;
};

class PostgresTriggerQueue : public TriggerQueue {
 public:
  PostgresTriggerQueue(base::pg::Pool pool, base::Clock clock);
  base::Error Accept(const base::Context& ctx, base::Time issued_at,
                     const base::uuid::Uuid& installation_id,
                     const base::uuid::Uuid& dispatch_id) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// One automatic sync run per stored trigger, at most 5 attempts each, 1, 2, 4, 8 minutes apart.
class TriggerQueueWorker {
 public:
  TriggerQueueWorker(base::pg::Pool pool, std::shared_ptr<SyncCoordinator> coordinator,
                     base::Clock clock);
  // Handles at most one due trigger; no due trigger is no error.
  base::Error RunOnce(const base::Context& ctx);
  // Works the queue at once and then every 5 seconds until ctx ends; returns then.
  void RunScheduler(const base::Context& ctx);

 private:
  base::pg::Pool pool_;
  std::shared_ptr<SyncCoordinator> coordinator_;
  base::Clock clock_;
};

// n is the attempt count, clamped to 1..5.
std::chrono::seconds triggerRetryDelay(int n);

// kCredentialRoutes for company administrators; every other request of one 404 NOT_FOUND.
base::http::Handler NewCredentialHandler(std::shared_ptr<CredentialStore> credentials,
                                         std::shared_ptr<quoteaccess::CurrentUserReader> users);
// kRunRoutes for company administrators; other routes 404 NOT_FOUND.
base::http::Handler NewRunHandler(std::shared_ptr<RunService> runs,
                                  std::shared_ptr<quoteaccess::CurrentUserReader> users);
// kAnswerCandidateRoutes for every active member of the bound company.
base::http::Handler NewAnswerCandidateHandler(
    std::shared_ptr<AnswerCandidateStore> store,
    std::shared_ptr<quoteaccess::CurrentUserReader> users);
// kTriggerRoutes; other routes 404 NOT_FOUND.
base::http::Handler NewTriggerHandler(
    std::shared_ptr<platform::companyconnection::BindingLoader> bindings,
    std::shared_ptr<CredentialStore> credentials, std::shared_ptr<TriggerQueue> queue,
    base::Clock clock);

}  // namespace lineinquirysync
