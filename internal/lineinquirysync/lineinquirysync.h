// Synchronisation of LINE customer inquiries with the maker's LINE sync gateway: the credential,
// auto-reply settings, the gateway client, the import of inquiries with their acknowledgements,
// result reporting through an outbox, AI answer candidates and their review, and the signed
// trigger with its queue and worker. The runner, coordinator, trigger queue and answer-candidate
// review are stand-ins for now: their handlers answer 401 (where they read an actor), 404 outside
// their exact routes and otherwise 501; the trigger-queue worker only waits for its context.
// Every store, worker and handler here, and every implementation of the interfaces below, is
// safe for concurrent use; the coordinator itself lets one sync run at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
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

inline constexpr std::string_view kCredentialRoutes[] = {"GET /api/v1/line-sync/credential",
                                                         "PUT /api/v1/line-sync/credential"};
inline constexpr std::string_view kSettingsRoutes[] = {"GET /api/v1/line-sync/settings",
                                                       "PUT /api/v1/line-sync/settings"};
inline constexpr std::string_view kRunRoutes[] = {"POST /api/v1/line-sync/run"};
inline constexpr std::string_view kAnswerCandidateRoutes[] = {
    "GET /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate",
    "PATCH /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate",
    "POST /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate/confirm",
    "POST /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate/discard",
};
// On the public origin, signed, before sign-in.
inline constexpr std::string_view kTriggerRoutes[] = {"POST /api/v1/line-sync/trigger"};

class AnswerCandidateStore {
 public:
  AnswerCandidateStore(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// Built for each sync run (the factories below).
class AnswerWorker {
 public:
  virtual ~AnswerWorker() = default;
};
// Builds the result outbox worker of a run over that run's gateway client.
using ResultWorkerFactory =
    std::function<std::shared_ptr<RunOnceWorker>(std::shared_ptr<const ResultReporter>)>;
using AnswerWorkerFactory = std::function<std::shared_ptr<AnswerWorker>()>;
using SyncClientFactory =
    std::function<base::Result<std::shared_ptr<SyncClient>>(const std::string& credential)>;

struct RunnerConfig {
  std::shared_ptr<platform::companyconnection::BindingLoader> bindings;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<Importer> acknowledgements;
  ResultWorkerFactory result_workers;
  std::string base_url;  // of the maker's services
  SyncClientFactory sync_clients;
  AnswerWorkerFactory answer_workers;
  std::shared_ptr<AutoReplySettingsReader> settings;
};

class Runner {
 public:
  explicit Runner(RunnerConfig config);

 private:
  RunnerConfig config_;
};

// Lets one sync run at a time.
class SyncCoordinator {
 public:
  explicit SyncCoordinator(std::shared_ptr<Runner> runner);
  base::Error Run(const base::Context& ctx);

 private:
  std::shared_ptr<Runner> runner_;
};

class PostgresTriggerQueue {
 public:
  PostgresTriggerQueue(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

class TriggerQueueWorker {
 public:
  TriggerQueueWorker(base::pg::Pool pool, std::shared_ptr<SyncCoordinator> coordinator,
                     base::Clock clock);
  // Works the queue at once and then every 5 seconds until ctx ends; returns then.
  void RunScheduler(const base::Context& ctx);

 private:
  base::pg::Pool pool_;
  std::shared_ptr<SyncCoordinator> coordinator_;
  base::Clock clock_;
};

// kCredentialRoutes for company administrators; every other request of one 404 NOT_FOUND.
base::http::Handler NewCredentialHandler(std::shared_ptr<CredentialStore> credentials,
                                         std::shared_ptr<quoteaccess::CurrentUserReader> users);
// kRunRoutes; other routes 404 NOT_FOUND.
base::http::Handler NewRunHandler(std::shared_ptr<SyncCoordinator> coordinator);
// kAnswerCandidateRoutes.
base::http::Handler NewAnswerCandidateHandler(std::shared_ptr<AnswerCandidateStore> store);
// kTriggerRoutes; other routes 404 NOT_FOUND.
base::http::Handler NewTriggerHandler(
    std::shared_ptr<platform::companyconnection::BindingLoader> bindings,
    std::shared_ptr<CredentialStore> credentials, std::shared_ptr<PostgresTriggerQueue> queue,
    base::Clock clock);

}  // namespace lineinquirysync
