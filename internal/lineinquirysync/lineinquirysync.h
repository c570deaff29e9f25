// Synchronisation of LINE customer inquiries with the maker's LINE sync gateway: the credential,
// auto-reply settings, the import of inquiries, AI answer candidates and their review, result
// reporting through an outbox, and the signed trigger with its queue and worker. A stand-in for
// now: the handlers answer 401 (where they read an actor), 404 outside their exact routes and
// otherwise 501; stores answer the stand-in sentinel; the trigger-queue worker only waits for the
// end of its context. The result outbox's enqueueing by the quote save is real.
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

inline const base::Error ErrCredentialUnavailable =
    base::Sentinel("LINE sync credential unavailable");

// The LINE sync credential: the machine secret "line-sync" in installed mode, unavailable
// otherwise.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual base::Result<std::string> ReadCredential(const base::Context& ctx) = 0;
  virtual base::Error WriteCredential(const base::Context& ctx, std::string value) = 0;
};

class MachineCredentialStore : public CredentialStore {
 public:
  base::Result<std::string> ReadCredential(const base::Context& ctx) override;
  base::Error WriteCredential(const base::Context& ctx, std::string value) override;
};

class UnavailableCredentialStore : public CredentialStore {
 public:
  base::Result<std::string> ReadCredential(const base::Context& ctx) override;
  base::Error WriteCredential(const base::Context& ctx, std::string value) override;
};

// Whether reviewed AI answers can be offered now (provider and answer retrieval usable).
using Availability = std::function<base::Result<bool>(const base::Context&)>;

class PostgresAutoReplySettingsStore {
 public:
  PostgresAutoReplySettingsStore(base::pg::Pool pool, base::Clock clock,
                                 Availability review_required);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  Availability review_required_;
};

class AnswerCandidateStore {
 public:
  AnswerCandidateStore(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// Imports inquiries from the gateway and keeps their acknowledgements.
class Importer {
 public:
  Importer(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// Built for each sync run (the factories below).
class ResultOutboxWorker {
 public:
  virtual ~ResultOutboxWorker() = default;
};
class AnswerWorker {
 public:
  virtual ~AnswerWorker() = default;
};
class SyncClient {
 public:
  virtual ~SyncClient() = default;
};
using ResultWorkerFactory = std::function<std::shared_ptr<ResultOutboxWorker>()>;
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
  std::shared_ptr<PostgresAutoReplySettingsStore> settings;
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

// The save's own refusals, so that the save recognises what the outbox returns.
inline const base::Error& ErrInvalidResultIntent = varnestras::save::ErrInvalidResultIntent;
inline const base::Error& ErrResultSourceNotAcked = varnestras::save::ErrResultSourceNotAcked;

// The save hook that queues the result of a save answering a LINE inquiry, for the result worker
// to report to the gateway after the save has committed.
class ResultOutboxStore : public varnestras::save::ResultOutboxWriter {
 public:
  // Inserts one PENDING line_gateway_result_outbox row in tx, numbered after the import's
  // earlier results. ErrInvalidResultIntent for a nil to-do id, an empty quote number or an
  // intent other than "NONE", "EMAIL", "MANUAL" and "LINE_PUSH"; ErrResultSourceNotAcked when
  // the inquiry's LINE import has no acknowledged attempt for its current content.
  base::Error EnqueueResult(const base::Context& ctx, base::pg::Tx& tx,
                            const base::uuid::Uuid& source_inquiry_todo_id,
                            std::string_view quote_number, std::string_view notification_intent,
                            base::Time saved_at) override;
};

// kCredentialRoutes; other routes 404 NOT_FOUND.
base::http::Handler NewCredentialHandler(std::shared_ptr<CredentialStore> credentials,
                                         std::shared_ptr<quoteaccess::CurrentUserReader> users);
// kSettingsRoutes; other routes 404 NOT_FOUND.
base::http::Handler NewAutoReplySettingsHandler(
    std::shared_ptr<PostgresAutoReplySettingsStore> settings,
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
