#include "internal/lineinquirysync/lineinquirysync.h"

#include <span>
#include <string_view>
#include <utility>

#include "platform/standin/standin.h"

namespace lineinquirysync {
namespace {

// These handlers answer 404 for any other method or path: they sit behind exact patterns and do
// not reveal which methods a path would take.
base::http::Handler ExactRoutes(std::span<const std::string_view> routes, bool require_actor) {
  return platform::standin::NotImplementedRoutes(
      routes,
      {.require_actor = require_actor, .other_method = platform::standin::OtherMethod::kNotFound});
}

}  // namespace

AnswerCandidateStore::AnswerCandidateStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

PostgresTriggerQueue::PostgresTriggerQueue(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

TriggerQueueWorker::TriggerQueueWorker(base::pg::Pool pool,
                                       std::shared_ptr<SyncCoordinator> coordinator,
                                       base::Clock clock)
    : pool_(std::move(pool)), coordinator_(std::move(coordinator)), clock_(std::move(clock)) {}

void TriggerQueueWorker::RunScheduler(const base::Context& ctx) { ctx.Wait(); }

base::http::Handler NewAnswerCandidateHandler(std::shared_ptr<AnswerCandidateStore>) {
  return platform::standin::NotImplementedRoutes(kAnswerCandidateRoutes);
}

base::http::Handler NewTriggerHandler(std::shared_ptr<platform::companyconnection::BindingLoader>,
                                      std::shared_ptr<CredentialStore>,
                                      std::shared_ptr<PostgresTriggerQueue>, base::Clock) {
  return ExactRoutes(kTriggerRoutes, false);
}

}  // namespace lineinquirysync
