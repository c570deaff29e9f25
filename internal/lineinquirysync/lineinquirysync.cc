#include "internal/lineinquirysync/lineinquirysync.h"

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/json_response.h"
#include "platform/auth/acting_user.h"
#include "platform/auth/stand_in.h"

namespace lineinquirysync {
namespace {

struct Route {
  std::string_view method, path;
};

// These handlers answer 404 for any other method or path: they sit behind exact patterns and do
// not reveal which methods a path would take.
base::http::Handler ExactRoutes(std::initializer_list<Route> routes, bool require_actor) {
  return [list = std::vector<Route>(routes), require_actor](base::http::ResponseWriter& w,
                                                            base::http::Request& req) {
    if (require_actor && !platform::auth::RequireActingUser(w, req)) return;
    for (const Route& r : list) {
      if (req.path == r.path &&
          (req.method == r.method || (r.method == "GET" && req.method == "HEAD"))) {
        return base::http::WriteJsonError(w, 501, "NOT_IMPLEMENTED");
      }
    }
    base::http::WriteJsonError(w, 404, "NOT_FOUND");
  };
}

}  // namespace

base::Result<std::string> MachineCredentialStore::ReadCredential(const base::Context&) {
  return base::Fail(kNotImplemented);
}
base::Error MachineCredentialStore::WriteCredential(const base::Context&, std::string) {
  return kNotImplemented;
}

base::Result<std::string> UnavailableCredentialStore::ReadCredential(const base::Context&) {
  return base::Fail(ErrCredentialUnavailable);
}
base::Error UnavailableCredentialStore::WriteCredential(const base::Context&, std::string) {
  return ErrCredentialUnavailable;
}

PostgresAutoReplySettingsStore::PostgresAutoReplySettingsStore(base::pg::Pool pool,
                                                               base::Clock clock,
                                                               Availability review_required)
    : pool_(std::move(pool)),
      clock_(std::move(clock)),
      review_required_(std::move(review_required)) {}

AnswerCandidateStore::AnswerCandidateStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

Importer::Importer(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

Runner::Runner(RunnerConfig config) : config_(std::move(config)) {}

SyncCoordinator::SyncCoordinator(std::shared_ptr<Runner> runner) : runner_(std::move(runner)) {}

base::Error SyncCoordinator::Run(const base::Context&) { return kNotImplemented; }

PostgresTriggerQueue::PostgresTriggerQueue(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

TriggerQueueWorker::TriggerQueueWorker(base::pg::Pool pool,
                                       std::shared_ptr<SyncCoordinator> coordinator,
                                       base::Clock clock)
    : pool_(std::move(pool)), coordinator_(std::move(coordinator)), clock_(std::move(clock)) {}

void TriggerQueueWorker::RunScheduler(const base::Context& ctx) { ctx.Wait(); }

base::Error ResultOutboxStore::QueueLineResult(const base::Context&, base::pg::Tx&,
                                               const varnestras::save::SavedVersion&) {
  return kNotImplemented;
}

base::http::Handler NewCredentialHandler(std::shared_ptr<CredentialStore>,
                                         std::shared_ptr<quoteaccess::CurrentUserReader>) {
  return ExactRoutes(
      {{"GET", "/api/v1/line-sync/credential"}, {"PUT", "/api/v1/line-sync/credential"}}, true);
}

base::http::Handler NewAutoReplySettingsHandler(std::shared_ptr<PostgresAutoReplySettingsStore>,
                                                std::shared_ptr<quoteaccess::CurrentUserReader>) {
  return ExactRoutes({{"GET", "/api/v1/line-sync/settings"}, {"PUT", "/api/v1/line-sync/settings"}},
                     true);
}

base::http::Handler NewRunHandler(std::shared_ptr<SyncCoordinator>) {
  return ExactRoutes({{"POST", "/api/v1/line-sync/run"}}, true);
}

base::http::Handler NewAnswerCandidateHandler(std::shared_ptr<AnswerCandidateStore>) {
  return platform::auth::NotImplementedRoutes({
      "GET /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate",
      "PATCH /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate",
      "POST /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate/confirm",
      "POST /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate/discard",
  });
}

base::http::Handler NewTriggerHandler(std::shared_ptr<platform::companyconnection::BindingLoader>,
                                      std::shared_ptr<CredentialStore>,
                                      std::shared_ptr<PostgresTriggerQueue>, base::Clock) {
  return ExactRoutes({{"POST", "/api/v1/line-sync/trigger"}}, false);
}

}  // namespace lineinquirysync
