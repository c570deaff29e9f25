// The sync run, the coordinator that lets one run at a time and the manual run route.
#include <set>
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/request.h"
#include "base/http/route_table.h"
#include "base/json/writer.h"
#include "base/timeutil/clock.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/auth/acting_user.h"

namespace lineinquirysync {

namespace {

// RunOnce compares the stored reply mode with this text exactly, so "DISABLED", "AUTOMATIC" or an
// unknown mode leaves the answer steps off.
constexpr std::string_view kReviewRequired = "REVIEW_REQUIRED";

// Groups the failures that the route reports as 503 LINE_SYNC_UNAVAILABLE. The two pagination
// errors are raised by Runner::RunOnce itself, yet they count here because the gateway's cursors
// cause them.
bool isGatewayUnavailable(const base::Error& err) {
  return base::Is(err, ErrUnavailable) || base::Is(err, ErrMalformedResponse) ||
         base::Is(err, ErrPaginationCycle) || base::Is(err, ErrPaginationLimit) ||
         AsGatewayError(err) != nullptr;
}

// The first match decides the status. An error named nowhere here, such as a failed database
// write, becomes a plain 500, and the error's own text is not sent to the client.
void writeLineSyncRunError(base::http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrCompanyModeInactive))
    return base::http::WriteJsonError(w, 403, "COMPANY_MODE_INACTIVE");
  if (base::Is(err, ErrCredentialUnavailable)) {
    return base::http::WriteJsonError(w, 503, "CREDENTIAL_UNAVAILABLE");
  }
  if (base::Is(err, ErrSyncInProgress))
    return base::http::WriteJsonError(w, 409, "LINE_SYNC_IN_PROGRESS");
  if (isGatewayUnavailable(err)) return base::http::WriteJsonError(w, 503, "LINE_SYNC_UNAVAILABLE");
  base::http::WriteJsonError(w, 500, "INTERNAL_ERROR");
}

}  // namespace

// Zero counters are written too. A test compares the whole body as text, so renaming or reordering
// a key breaks it.
base::json::Value RunSummaryJson(const RunSummary& s) {
  using base::json::Value;
  return Value::Object()
      .Set("pages", Value::Number(s.Pages))
      .Set("rfqsSeen", Value::Number(s.RFQsSeen))
      .Set("imported", Value::Number(s.Imported))
      .Set("newMessages", Value::Number(s.NewMessages))
      .Set("ackAttempted", Value::Number(s.AckAttempted))
      .Set("acked", Value::Number(s.Acked))
      .Set("ackErrors", Value::Number(s.AckErrors))
      .Set("resultWorkerRun", Value::Number(s.ResultWorkerRun))
      .Set("answerGenerated", Value::Number(s.AnswerGenerated))
      .Set("answerSucceeded", Value::Number(s.AnswerSucceeded))
      .Set("answerErrors", Value::Number(s.AnswerErrors));
}

// Only the clock, the client factory and the answer factory get defaults. Bindings, credentials,
// acknowledgements and result_workers must be set by the caller, since RunOnce uses them
// unchecked; settings may stay null.
Runner::Runner(RunnerConfig config) : config_(std::move(config)) {
  if (!config_.clock) config_.clock = base::timeutil::SystemClock();
  if (!config_.sync_clients) {
    config_.sync_clients =
        [](const std::string& base_url, const std::string& installation_id,
           const std::string& credential) -> base::Result<std::shared_ptr<SyncClient>> {
      auto c = Client::New(base_url, installation_id, credential);
      if (!c) return base::Fail(c.error());
      return std::shared_ptr<SyncClient>(std::move(*c));
    };
  }
  if (!config_.answer_workers) {
    config_.answer_workers = [](std::shared_ptr<const SyncClient>) {
      return NewDisabledAnswerWorker();
    };
  }
}

// Runs in a fixed order: preconditions, acknowledgements left from earlier runs, new pages, then
// the reconcile, result and answer steps. The summary is returned beside the error, so after an
// early end it still shows what was done before; nothing done earlier is rolled back here.
std::pair<RunSummary, base::Error> Runner::RunOnce(const base::Context& ctx) {
  RunSummary sum;
  auto binding = config_.bindings->Load(ctx);
  if (!binding) {
    if (base::Is(binding.error(), platform::companyconnection::ErrCompanyBindingNotFound)) {
      return {sum, ErrCompanyModeInactive};
    }
    return {sum, binding.error()};
  }
  if (binding->stage != "ACTIVE") return {sum, ErrCompanyModeInactive};
  auto credential = config_.credentials->Read(ctx);
  // validateCredential yields an error for ill-formed text, so a true value here means refusal. A
  // failed read and a bad value both end as ErrCredentialUnavailable.
  if (!credential || validateCredential(*credential)) return {sum, ErrCredentialUnavailable};
  auto client = config_.sync_clients(config_.base_url, binding->installation_id, *credential);
  if (!client) return {sum, client.error()};
  std::shared_ptr<SyncClient> gateway = *client;
  SyncOrchestrator orchestrator(config_.acknowledgements, gateway, config_.clock);
  std::shared_ptr<RunOnceWorker> results = config_.result_workers(gateway);

  // The mode is read once, so a change made during a run counts from the next one. Without a
  // settings reader it stays DISABLED.
  std::string mode = "DISABLED";
  if (config_.settings) {
    auto settings = config_.settings->Read(ctx);
    if (!settings) return {sum, settings.error()};
    mode = settings->ReplyMode;
  }
  const bool answering = mode == kReviewRequired;
  // The configured factory is called only when answering; the disabled worker keeps the pointer
  // set otherwise.
  std::shared_ptr<AnswerRunWorker> answers =
      answering ? config_.answer_workers(gateway) : NewDisabledAnswerWorker();

  auto pending = config_.acknowledgements->ListPendingAcks(ctx);
  if (!pending) return {sum, pending.error()};
  for (const PendingAck& p : *pending) {
    ++sum.AckAttempted;
    // The stored hash and idempotency key are sent again, so a retry repeats the same request
    // under the same key.
    const AckRequest req{.LocalInquiryID = p.LocalInquiryID.ToString(), .SourceHash = p.SourceHash};
    auto acked = gateway->Ack(ctx, p.GatewayRFQID.ToString(), req, p.IdempotencyKey);
    if (!acked) {
      // A refused acknowledgement is recorded and the run goes on; only a failure to record it
      // ends the run. In that case AckAttempted is already raised but AckErrors is not.
      if (base::Error err = config_.acknowledgements->RecordAckError(
              ctx, p.GatewayRFQID, p.LocalInquiryID, p.SourceHash, p.IdempotencyKey,
              safeAckErrorCode(acked.error()))) {
        return {sum, err};
      }
      ++sum.AckErrors;
    } else {
      if (base::Error err = config_.acknowledgements->MarkAcked(
              ctx, p.GatewayRFQID, p.LocalInquiryID, p.SourceHash, p.IdempotencyKey,
              config_.clock())) {
        return {sum, err};
      }
      ++sum.Acked;
    }
  }

  std::optional<std::string> cursor;
  std::set<std::string> requested;
  for (;;) {
    // Notes each cursor before it is sent; the check after List relies on this set.
    if (cursor && !requested.insert(*cursor).second) return {sum, ErrPaginationCycle};
    // Tested before the request, so a run may fetch exactly kSyncMaxPages pages and still succeed
    // if the last one has no next cursor.
    if (sum.Pages >= kSyncMaxPages) return {sum, ErrPaginationLimit};
    auto page = gateway->List(ctx, cursor, kSyncPageSize);
    if (!page) return {sum, page.error()};
    ++sum.Pages;
    // Must come before the import loop, so that a page pointing back to a used cursor imports
    // nothing. If "p2" answers with next cursor "p2", the page is counted in Pages but its RFQs
    // are not seen.
    if (page->NextCursor && (page->NextCursor == cursor || requested.contains(*page->NextCursor))) {
      return {sum, ErrPaginationCycle};
    }
    for (const RFQ& rfq : page->RFQs) {
      auto outcome = orchestrator.ImportAndAck(ctx, rfq);
      if (!outcome) return {sum, outcome.error()};
      const ImportResult& r = outcome->Result;
      ++sum.RFQsSeen;
      if (r.Imported) ++sum.Imported;
      sum.NewMessages += r.NewMessageCount;
      if (outcome->AckAttempted) ++sum.AckAttempted;
      if (r.Acked) ++sum.Acked;
      if (!r.AckErrorCode.empty()) ++sum.AckErrors;
      // An RFQ whose acknowledgement failed is not queued here. A failed Enqueue is counted and
      // does not stop the import.
      if (answering && r.Acked && r.AnswerSupported && r.AnswerEligible) {
        if (answers->Enqueue(ctx, rfq, r)) ++sum.AnswerErrors;
      }
    }
    if (!page->NextCursor) break;
    cursor = page->NextCursor;
  }

  if (answering) {
    // Unlike Enqueue, a failure here ends the run before the result worker starts.
    if (base::Error err = answers->Reconcile(ctx)) {
      ++sum.AnswerErrors;
      return {sum, err};
    }
  }
  if (base::Error err = results->RunOnce(ctx)) return {sum, err};
  // Works as a flag: 1 only after the result worker has finished without error.
  sum.ResultWorkerRun = 1;
  if (answering) {
    auto ran = answers->RunOnce(ctx);
    if (!ran) return {sum, ran.error()};
    sum.AnswerGenerated += ran->Generated;
    sum.AnswerSucceeded += ran->Succeeded;
    // Added rather than assigned, because failed Enqueue calls may already be counted.
    sum.AnswerErrors += ran->Errors;
  }
  return {sum, {}};
}

SyncCoordinator::SyncCoordinator(std::shared_ptr<RunService> runner) : runner_(std::move(runner)) {}

// The mutex guards only the flag and is not held during a run, so a second caller is refused at
// once instead of waiting. A missing runner is refused the same way, so true also means runner_ is
// set.
bool SyncCoordinator::Reserve() {
  std::lock_guard lock(mu_);
  if (!runner_ || busy_) return false;
  busy_ = true;
  return true;
}

void SyncCoordinator::Release() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

std::pair<RunSummary, base::Error> SyncCoordinator::RunOnce(const base::Context& ctx) {
  if (!Reserve()) return {RunSummary{}, ErrSyncInProgress};
  // Created only after Reserve succeeded, so a refused call cannot clear the flag of the run under
  // way. The destructor also releases the flag if the runner throws.
  struct Releaser {
    SyncCoordinator* c;
    ~Releaser() { c->Release(); }
  } releaser{this};
  return runner_->RunOnce(ctx);
}

SyncCoordinator::AutomaticRun SyncCoordinator::TryRunAutomatic(const base::Context& ctx) {
  if (!Reserve()) return {};
  struct Releaser {
    SyncCoordinator* c;
    ~Releaser() { c->Release(); }
  } releaser{this};
  auto [summary, err] = runner_->RunOnce(ctx);
  // The first member says that a run took place, even when err is set.
  return {true, summary, err};
}

namespace {

// A manual run, for company administrators.
void RunNow(base::http::ResponseWriter& w, base::http::Request& req, RunService& runs,
            quoteaccess::CurrentUserReader& users) {
  const std::optional<base::uuid::Uuid> actor = platform::auth::ActorID(req.ctx);
  if (!actor || actor->IsNil()) {
    base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
    return;
  }
  auto user = users.CurrentUserOf(req.ctx, *actor);
  if (!user) {
    base::http::WriteJsonError(
        w, base::Is(user.error(), quoteaccess::ErrUnauthenticated) ? 401 : 500,
        base::Is(user.error(), quoteaccess::ErrUnauthenticated) ? "UNAUTHENTICATED"
                                                                : "INTERNAL_ERROR");
    return;
  }
  // A system administrator is refused even with the settings permission.
  if (user->is_system_administrator || user->company_access_stage != "ACTIVE" ||
      !user->permissions.can_manage_company_settings) {
    base::http::WriteJsonError(w, 403, "FORBIDDEN");
    return;
  }
  // Runs within the request, so the answer waits for the end; on error the partial summary is
  // dropped.
  auto [summary, err] = runs.RunOnce(req.ctx);
  if (err) {
    writeLineSyncRunError(w, err);
    return;
  }
  base::http::WriteJsonData(
      w, 200, [&summary](base::json::Writer& out) { out.Raw(RunSummaryJson(summary)); });
}

using RunServe = void (*)(base::http::ResponseWriter&, base::http::Request&, RunService&,
                          quoteaccess::CurrentUserReader&);

void WriteRunNotFound(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 404, "NOT_FOUND");
}

// Dependencies are passed at call time, which lets the table hold plain function pointers and be
// constexpr.
constexpr auto kRunTable = base::http::MakeRouteTable<RunServe>(
    {{"POST /api/v1/line-sync/run", &RunNow}}, base::http::UnroutedAnswer<&WriteRunNotFound>());

}  // namespace

const std::span<const std::string_view> kRunRoutes = kRunTable.Patterns();

base::http::Handler NewRunHandler(std::shared_ptr<RunService> runs,
                                  std::shared_ptr<quoteaccess::CurrentUserReader> users) {
  // The handler shares ownership of both services and dereferences them unchecked, so neither may
  // be null.
  return [runs = std::move(runs), users = std::move(users)](base::http::ResponseWriter& w,
                                                            base::http::Request& req) {
    // Set before any branch, so error answers carry it too.
    w.header().Set("Cache-Control", "no-store");
    // The request itself is judged before the actor: a query string is never a run.
    if (!req.raw_query.empty() || req.target.find('?') != std::string::npos) {
      // Searching the target as well catches a bare "?" with nothing after it.
      return WriteRunNotFound(w);
    }
    if (const RunServe* serve = kRunTable.Find(w, req)) (*serve)(w, req, *runs, *users);
  };
}

}  // namespace lineinquirysync
