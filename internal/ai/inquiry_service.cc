/*
 * Runs AI analysis jobs in the background and serves their state over HTTP, with PostgreSQL
 * holding each job's row from QUEUED through RUNNING to SUCCEEDED or FAILED. Start loads the
 * inquiry, reuses a matching open job or claims the single in-memory slot, commits the job row and
 * only then hands the work to a detached thread. That thread calls the model outside a
 * transaction, writes the outcome under a separate deadline and gives the slot back last. Reads go
 * through getJob, which checks the actor and decodes the stored document by task type.
 * RecoverInterruptedJobs belongs before the first start, because it fails every open row it finds.
 */
#include "internal/ai/inquiry_service.h"

#include <thread>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/pg/error.h"
#include "base/pg/tx.h"
#include "base/timeutil/rfc3339.h"
#include "internal/ai/job_common.h"
#include "platform/ai/usage_ledger.h"
#include "platform/auth/acting_user.h"

namespace ai {
namespace {

using base::json::Value;
using base::pg::Param;

Param At(base::Time t) { return JobTimeParam(t); }

// Holds the company binding still until the start commits: the usage ledger refers to the
// organisation by foreign key, so the binding must not change under a job being inserted.
base::Result<std::optional<base::uuid::Uuid>> captureCompanyOrganizationID(const base::Context& ctx,
                                                                           base::pg::Tx& tx) {
  // SHARE mode conflicts with the lock that INSERT, UPDATE and DELETE take, so writers of the
  // binding wait until this transaction ends, while plain reads and other job starts holding the
  // same mode go on. The lock comes before the SELECT; the other way round, the value could change
  // between being read and being locked.
  auto locked = tx.Exec(ctx, "LOCK TABLE company_binding IN SHARE MODE");
  if (!locked) return base::Fail(locked.error());
  auto row = tx.QueryRow(ctx, "SELECT organization_id::text FROM company_binding WHERE singleton");
  if (!row) {
    // A missing binding row is a normal state, not a failure: the job is then recorded and run
    // without an organisation.
    if (base::Is(row.error(), base::pg::kNoRows)) return std::optional<base::uuid::Uuid>();
    return base::Fail(row.error());
  }
  auto text = row->Get<std::string>(0);
  if (!text) return base::Fail(text.error());
  auto id = base::uuid::Parse(*text);
  if (!id) return base::Fail(id.error());
  return std::optional<base::uuid::Uuid>(*id);
}

// The final writes run detached from the job's deadline, so that a job whose time ran out
// during the model call can still be marked.
std::pair<base::Context, base::CancelFunc> newAsyncJobFinalizationContext() {
  return base::WithTimeout(base::Context::Background(), asyncJobFinalizationTimeout);
}

// The start errors every job handler maps the same way.
void writeStartError(base::http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, base::pg::kNoRows)) return writeAIError(w, 404, "NOT_FOUND");
  if (base::Is(err, ErrCapacity)) return writeAIError(w, 429, "AI_CAPACITY_FULL");
  if (base::Is(err, platform::ai::ErrAINotConfigured)) {
    return writeAIError(w, 503, "AI_NOT_CONFIGURED");
  }
  // Database, parse and decode failures end here, and the client gets the code without the
  // underlying message.
  writeAIError(w, 500, "INTERNAL_ERROR");
}

base::Result<base::uuid::Uuid> PathId(const base::http::Request& req, std::string_view name) {
  return base::uuid::ParseAnyForm(req.PathValue(name));
}

// A stored JSON text as a value, depth and size as the stored documents may need.
base::Result<Value> ParseStored(std::string_view text) {
  base::json::ReadOptions read;
  read.max_bytes = std::size_t{1} << 30;
  read.max_depth = base::json::kMaxDepthLimit;
  return base::json::Parse(text, read);
}

}  // namespace

// Wraps the value as {"data": ...}, the success counterpart of the {"error": {"code": ...}}
// envelope. The header is set before WriteHeader, since the status line and headers go out
// together. A failed body write is ignored, as the status has already been given by then.
void writeAIData(base::http::ResponseWriter& w, int status, const Value& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::Write(Value::Object().Set("data", value), {.trailing_newline = true}));
}

void writeAIError(base::http::ResponseWriter& w, int status, std::string_view code) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::Write(
      Value::Object().Set("error", Value::Object().Set("code", Value::String(code))),
      {.trailing_newline = true}));
}

// Returns false for a body that cannot be read within max_bytes and for one that the strict
// decoder or the callback rejects. Nothing is written to the response here, so on false the caller
// still has to answer.
bool decodeAIRequest(base::http::Request& req, size_t max_bytes,
                     const std::function<base::Error(const Value&)>& decode) {
  auto body = req.ReadBody(max_bytes);
  if (!body) return false;
  base::json::ReadOptions read;
  read.max_bytes = max_bytes;
  return !base::json::DecodeStrict(*body, read, decode);
}

// Times are stored as microseconds since the Unix epoch, which is also the resolution of a
// PostgreSQL timestamptz. getJob reads them back with FromUnixMicros, so both directions must keep
// the same unit.
Param JobTimeParam(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }

// Prefixes the hex digest with its algorithm. SHA-256 gives 32 bytes, so the text is 7 characters
// of prefix plus 64 hex digits, 71 in all. It is used for the request document of a job and for
// the result copied to the current analysis.
std::string SnapshotHash(std::string_view bytes) {
  return "sha256:" + base::crypto::Sha256Hex(
                         {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Reduces a model error to the code stored in ai_jobs.error_code. Only the timeout and the
// unavailable model are told apart; an error of another kind, even one unrelated to the output, is
// recorded as MODEL_OUTPUT_INVALID.
std::string modelErrorCode(const base::Error& err) {
  if (base::Is(err, platform::ai::ErrProviderTimeout)) return "PROVIDER_TIMEOUT";
  if (base::Is(err, platform::ai::ErrModelUnavailable)) return "MODEL_UNAVAILABLE";
  return "MODEL_OUTPUT_INVALID";
}

Value JobJSON(const Job& job) {
  // Stays a default Value when the job carries no candidate list, and becomes an array, possibly
  // an empty one, when it does. Clients can therefore tell "no list" from "a list with nothing in
  // it".
  Value history;
  if (job.HistoricalCandidates) {
    history = Value::Array();
    for (const HistoricalCandidate& c : *job.HistoricalCandidates) {
      history.Push(HistoricalCandidateJSON(c));
    }
  }
  return Value::Object()
      .Set("id", Value::String(job.ID.ToString()))
      .Set("status", Value::String(job.Status))
      .Set("taskType", Value::String(job.TaskType))
      .Set("sourceRevision", Value::Number(job.SourceRevision))
      .Set("result", job.Result)
      .Set("historicalCandidates", std::move(history))
      .Set("errorCode", Value::String(job.ErrorCode))
      .Set("createdAt", Value::String(base::timeutil::FormatRfc3339Nano(job.CreatedAt)))
      .Set("finishedAt", job.FinishedAt
                             ? Value::String(base::timeutil::FormatRfc3339Nano(*job.FinishedAt))
                             : Value::Null());
}

// Delegates with an empty client, so that snapshotModel has to go through runtime_. The body uses
// pool_ and clock_ rather than the parameters, because the delegated constructor has already
// replaced an empty clock with the system clock. The lane taken from history_reads then replaces
// the default, which is the main pool.
InquiryService::InquiryService(
    base::pg::Pool pool, base::pg::Pool history_reads,
    std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration, base::Clock clock,
    std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets,
    std::shared_ptr<platform::ai::AgentProcesses> agents)
    : InquiryService(pool, std::shared_ptr<platform::ai::ModelClient>(), clock) {
  history_reads_ = history_reads.Lane();
  runtime_ =
      platform::ai::NewConfiguredRuntime(pool_, std::move(configuration), clock_, TaskContracts(),
                                         std::move(secrets), std::move(agents));
}

// Serves a fixed model client instead of a configured runtime. With a null client the service can
// still be built and read from, but Start fails with ErrAINotConfigured. history_reads_ is copied
// from pool_ and not from the parameter, which has been moved from by then.
InquiryService::InquiryService(base::pg::Pool pool,
                               std::shared_ptr<platform::ai::ModelClient> client, base::Clock clock)
    : pool_(std::move(pool)),
      history_reads_(pool_),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

// Closes what an earlier process left open. It cannot tell an abandoned row from a live one, so
// calling it while a job runs would fail that job under its worker. Both updates share one
// transaction and one timestamp: either the ledger and the jobs are both settled or neither is.
base::Error InquiryService::RecoverInterruptedJobs(const base::Context& ctx) {
  const Param now = At(clock_());
  return base::pg::InTx(ctx, pool_, {}, [&](base::pg::Tx& tx) -> base::Error {
    // A ledger row still PENDING belongs to a call whose outcome was never recorded. It may or may
    // not have reached the provider, hence UNKNOWN rather than a failure.
    auto ledger = tx.Exec(ctx,
                          "UPDATE ai_usage_ledger SET status = 'UNKNOWN', "
                          "failure_code = 'RESULT_UNCERTAIN', finished_at = $1 "
                          "WHERE status = 'PENDING'",
                          now);
    if (!ledger) return base::Wrap(ledger.error(), "mark uncertain AI usage");
    auto jobs = tx.Exec(ctx,
                        "UPDATE ai_jobs SET status = 'FAILED', error_code = 'SERVICE_RESTARTED', "
                        "finished_at = $1 WHERE status IN ('QUEUED', 'RUNNING')",
                        now);
    if (!jobs) return base::Wrap(jobs.error(), "fail interrupted AI jobs");
    return {};
  });
}

// Picks the client once per start. The caller passes it on to the job's thread, so the job uses
// this same client for all its attempts even if a later start takes another snapshot. A runtime
// wins over a fixed client.
base::Result<std::shared_ptr<platform::ai::ModelClient>> InquiryService::snapshotModel(
    const base::Context& ctx) {
  if (runtime_) return runtime_->Snapshot(ctx);
  if (client_) return client_;
  return base::Fail(platform::ai::ErrAINotConfigured);
}

// Never blocks: a second caller gets false at once instead of queueing. busy_ is read and set
// under one lock, so two simultaneous starts cannot both win.
bool InquiryService::acquire() {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void InquiryService::release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  // Notified after the lock is dropped, so a woken WaitIdle does not run straight into a mutex
  // that is still held.
  idle_.notify_all();
}

base::Result<InquiryService::SlotGuard> InquiryService::claimSlot() {
  if (!acquire()) return base::Fail(ErrCapacity);
  return SlotGuard(this);
}

// Looks for an open job with the same key before touching the slot. The order matters: the open
// job usually holds that slot itself, so claiming first would answer a repeated request with
// ErrCapacity instead of the existing id. For example, asking twice for revision 3 while its job
// runs returns the first id, whereas asking for revision 4 meanwhile gets ErrCapacity.
base::Result<InquiryService::JobClaim> InquiryService::reuseOpenJobOrClaimSlot(
    const base::Context& ctx, base::pg::Tx& tx, const OpenJobKey& key) {
  auto open = tx.Query(ctx,
                       "SELECT id::text FROM ai_jobs WHERE task_type = $1 "
                       "AND source_resource_type = $2 AND source_resource_id = $3 "
                       "AND source_revision = $4 AND requested_by = $5 AND contract_version = $6 "
                       "AND status IN ('QUEUED', 'RUNNING') ORDER BY created_at DESC LIMIT 1",
                       key.task_type, key.source_type, key.source, key.source_revision, key.actor,
                       key.contract_version);
  if (!open) return base::Fail(open.error());
  if (!open->empty()) {
    auto text = (*open)[0].Get<std::string>(0);
    if (!text) return base::Fail(text.error());
    auto id = base::uuid::Parse(*text);
    if (!id) return base::Fail(id.error());
    // Ends the transaction here because the caller returns the reused id straight away. On the
    // other path the transaction is left open, as the caller still has to insert the job in it.
    if (base::Error err = tx.Commit(ctx)) return base::Fail(err);
    return JobClaim{.reused = *id, .slot = SlotGuard()};
  }
  auto slot = claimSlot();
  if (!slot) return base::Fail(slot.error());
  return JobClaim{.reused = std::nullopt, .slot = std::move(*slot)};
}

// Blocks until no job holds the slot. It does not stop new starts, so the slot may be taken again
// right after it returns; a shutdown has to stop accepting requests first.
void InquiryService::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !busy_; });
}

// Builds the context a job's model calls run under: who asked, which organisation and which job
// the usage is booked to, plus the job_timeout_ deadline. The organisation is the one captured
// when the row was inserted, not looked up again. The caller must invoke the returned cancel
// function on each way out.
std::pair<base::Context, base::CancelFunc> InquiryService::newAsyncJobContext(
    std::optional<base::uuid::Uuid> organization, std::string_view task_type,
    std::string_view contract_version, const base::uuid::Uuid& actor,
    const base::uuid::Uuid& job) const {
  // Detached from the request: answering it, or the client going away, leaves the job running.
  const base::Context attributed = platform::ai::WithUsageAttribution(
      base::Context::Background(), {.ActorID = actor,
                                    .CompanyOrganizationID = organization,
                                    .LogicalJobID = job,
                                    .AIJobID = job,
                                    .TaskType = std::string(task_type),
                                    .ContractVersion = std::string(contract_version)});
  return base::WithTimeout(attributed, job_timeout_);
}

// Takes no context from the caller but makes a fresh one, so it also works after the job's
// deadline has passed or an earlier finalisation context has been cancelled.
void InquiryService::fail(std::string_view code, const base::uuid::Uuid& job) {
  auto [ctx, cancel] = newAsyncJobFinalizationContext();
  // A final state is never overwritten; a database failure leaves the row to the next start.
  (void)pool_.Exec(ctx,
                   "UPDATE ai_jobs SET status = 'FAILED', error_code = $2, finished_at = $3 "
                   "WHERE id = $1 AND status IN ('QUEUED', 'RUNNING')",
                   job, code, At(clock_()));
  cancel();
}

// False means that the statement itself failed, for instance because the database could not be
// reached. The QUEUED condition keeps started_at from being rewritten on a row that has already
// moved on.
bool InquiryService::markRunning(const base::Context& ctx, const base::uuid::Uuid& job) {
  auto marked = pool_.Exec(ctx,
                           "UPDATE ai_jobs SET status = 'RUNNING', started_at = $2 "
                           "WHERE id = $1 AND status = 'QUEUED'",
                           job, At(clock_()));
  return marked.has_value();
}

// Starts an analysis of the inquiry as it stands now and returns the job's id without waiting for
// the model. Loading, the search for an open job, the insert and the pointer update share one
// transaction, so a failure before the commit leaves no job row behind. The result may be the id
// of a job that was already open.
base::Result<base::uuid::Uuid> InquiryService::Start(const base::Context& ctx,
                                                     const base::uuid::Uuid& inquiry,
                                                     const base::uuid::Uuid& actor) {
  // Done first, so that an unconfigured model is reported before a transaction is opened or the
  // slot is taken.
  auto client = snapshotModel(ctx);
  if (!client) return base::Fail(client.error());
  auto tx = history_reads_.Begin(ctx, {.one_process = true});
  if (!tx) return base::Fail(tx.error());
  auto loaded = loadInquiryInput(ctx, *tx, inquiry, actor);
  if (!loaded) return base::Fail(loaded.error());

  // The revision that was loaded is part of the key. Once the entries have changed, a new request
  // no longer matches the open job for the old text.
  const OpenJobKey key{.task_type = kInquiryTaskType,
                       .contract_version = kInquiryContractVersion,
                       .source_type = "INQUIRY_TODO",
                       .source = inquiry,
                       .source_revision = loaded->revision,
                       .actor = actor};
  auto claim = reuseOpenJobOrClaimSlot(ctx, *tx, key);
  if (!claim) return base::Fail(claim.error());
  if (claim->reused) return *claim->reused;
  SlotGuard& slot = claim->slot;
  // Serialised before the input is moved into the thread below. The stored text is needed later as
  // well: getJob reads the historical candidates back from it.
  const std::string document = base::json::Write(InquiryModelInputJSON(loaded->input));
  auto inserted = insertJob(ctx, *tx, jobOver(key, document));
  if (!inserted) return base::Fail(inserted.error());
  const base::uuid::Uuid job = inserted->id;
  // Points the inquiry at this job only if its entries are still at the revision that was loaded.
  // If they moved from 3 to 4 in between, no row matches, which is not an error: the job still
  // runs for revision 3, but the check in runInquiry will not publish its result as current.
  auto pointed = tx->Exec(ctx,
                          "UPDATE inquiry_todos SET current_analysis_job_id = $2 "
                          "WHERE id = $1 AND entries_revision = $3",
                          inquiry, job, loaded->revision);
  if (!pointed) return base::Fail(pointed.error());
  // The commit has to come before the thread starts. The worker updates the row through another
  // connection and would not find a QUEUED row that is still uncommitted.
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);

  // From here the worker's Release gives the slot back. Without the hand-over the guard would free
  // it as Start returns, and a second job could begin while this one is running.
  slot.HandOver();
  // The thread is detached, so it holds its own shared_ptr to the service; otherwise the service
  // could be destroyed in the middle of a job.
  std::thread(&InquiryService::runInquiry, shared_from_this(), job, inquiry, loaded->revision,
              std::move(loaded->input), actor, inserted->organization, std::move(*client))
      .detach();
  return job;
}

InquiryService::NewJob InquiryService::jobOver(const OpenJobKey& key, const std::string& document) {
  return {.task_type = key.task_type,
          .contract_version = key.contract_version,
          .source_type = key.source_type,
          .source = key.source,
          .source_revision = key.source_revision,
          .document = document,
          .actor = key.actor};
}

// Adds a QUEUED row inside the caller's transaction and leaves the commit to the caller. It also
// returns the organisation, since the worker needs it for usage attribution. The table lock taken
// on the way lasts until that commit, so little should happen in between.
base::Result<InquiryService::InsertedJob> InquiryService::insertJob(const base::Context& ctx,
                                                                    base::pg::Tx& tx,
                                                                    const NewJob& job) {
  const base::Time created = clock_();
  const base::uuid::Uuid id = base::uuid::NewV4();
  auto organization = captureCompanyOrganizationID(ctx, tx);
  if (!organization) return base::Fail(organization.error());
  // A job without a source resource uses its own id as source_resource_id. The expiry derives from
  // the same clock reading as created_at and is therefore exactly 24 hours later: created on the
  // 1st at 10:00, it expires on the 2nd at 10:00.
  auto inserted = tx.Exec(
      ctx,
      "INSERT INTO ai_jobs (id, task_type, status, contract_version, source_resource_type, "
      "source_resource_id, source_revision, input_snapshot_hash, request_document, requested_by, "
      "created_at, expires_at) VALUES ($1, $2, 'QUEUED', $3, $4, $5, $6, $7, $8, $9, $10, $11)",
      id, job.task_type, job.contract_version, job.source_type, job.source.value_or(id),
      job.source_revision, SnapshotHash(job.document), job.document, job.actor, At(created),
      At(created + std::chrono::hours(24)));
  if (!inserted) return base::Fail(inserted.error());
  return InsertedJob{.id = id, .organization = *organization};
}

// Hands the slot and the work to a detached thread. Call it only after the job row has been
// committed, because runJob marks the row through the pool, outside the caller's transaction.
// run.client must not be null, as runJob dereferences it.
void InquiryService::startJobTask(SlotGuard& slot, JobRun run, JobWork work) {
  slot.HandOver();
  std::thread([self = shared_from_this(), run = std::move(run), work = std::move(work)] {
    self->runJob(run, work);
  }).detach();
}

// The general worker: marks the row RUNNING, calls the supplied work, then stores its text or an
// error code. Unlike runInquiry it writes only the job row and publishes nothing elsewhere.
void InquiryService::runJob(const JobRun& run, const JobWork& work) {
  // Declared first and so destroyed last. The slot is freed on each return path, and only after
  // the job's last database write has been attempted, so WaitIdle does not return ahead of it.
  struct Release {
    InquiryService* service;
    ~Release() { service->release(); }
  } give_back{this};
  auto [ctx, cancel] =
      newAsyncJobContext(run.organization, run.task_type, run.contract_version, run.actor, run.job);
  if (!markRunning(ctx, run.job)) {
    // The row would otherwise stay QUEUED until the next start-up while the slot is free.
    fail("INTERNAL_ERROR", run.job);
    return cancel();
  }
  auto result = work(ctx, *run.client);
  if (!result) {
    const std::string code = modelErrorCode(result.error());
    // log_code decides whether the log gets only the short code or the error's full message. The
    // database gets the code in either case.
    base::log::Info("AI {} job {} failed validation: {}", run.log_name, run.job.ToString(),
                    run.log_code ? code : result.error().Message());
    fail(code, run.job);
    return cancel();
  }
  auto [fin, fin_cancel] = newAsyncJobFinalizationContext();
  // The RUNNING condition keeps a job that has meanwhile been failed from turning into a success.
  auto done = pool_.Exec(fin,
                         "UPDATE ai_jobs SET status = 'SUCCEEDED', result_document = $2, "
                         "finished_at = $3 WHERE id = $1 AND status = 'RUNNING'",
                         run.job, *result, At(clock_()));
  fin_cancel();
  if (!done) {
    base::log::Info("save AI {} job {}: {}", run.log_name, run.job.ToString(),
                    done.error().Message());
    // A poller would otherwise wait for the next start-up while the slot is already free.
    fail("INTERNAL_ERROR", run.job);
  }
  cancel();
}

// The worker for inquiries. It differs from runJob in its last step: the job's result and the
// inquiry's current analysis are written in one transaction, so readers never see a published
// analysis whose job is still RUNNING.
void InquiryService::runInquiry(base::uuid::Uuid job, base::uuid::Uuid inquiry,
                                std::int64_t revision, InquiryModelInput input,
                                base::uuid::Uuid actor,
                                std::optional<base::uuid::Uuid> organization,
                                std::shared_ptr<platform::ai::ModelClient> client) {
  struct Release {
    InquiryService* service;
    ~Release() { service->release(); }
  } give_back{this};
  auto [job_ctx, cancel] =
      newAsyncJobContext(organization, kInquiryTaskType, kInquiryContractVersion, actor, job);
  // All attempts of one job talk to one local agent session when that adapter is configured.
  const base::Context ctx = platform::ai::WithAGYConversation(job_ctx, job.ToString());
  if (!markRunning(ctx, job)) {
    // The row would otherwise stay QUEUED until the next start-up while the slot is free.
    fail("INTERNAL_ERROR", job);
    return cancel();
  }

  // The retries share the single deadline in ctx, so further attempts do not extend the time a job
  // may hold the slot.
  auto analysis = runInquiryDecomposeWithRetry(ctx, *client, input);
  if (!analysis) {
    const std::string code = modelErrorCode(analysis.error());
    base::log::Info("AI inquiry job {} failed validation: {}/{}", job.ToString(), code,
                    inquiryFailureReason(analysis.error()));
    fail(code, job);
    return cancel();
  }
  // Serialised once, so that the job row, the published copy and its hash all come from the same
  // bytes.
  const std::string result = base::json::Write(InquiryAnalysisJSON(*analysis));

  auto [fin, fin_cancel] = newAsyncJobFinalizationContext();
  // Set only once Commit has been called. A false value afterwards means that Begin or one of the
  // statements failed, and that the job still has to be marked.
  bool committed_or_rolled_back = false;
  base::Error commit_error;
  {
    auto tx = pool_.Begin(fin);
    if (tx) {
      const base::Time now = clock_();
      auto done = tx->Exec(fin,
                           "UPDATE ai_jobs SET status = 'SUCCEEDED', result_document = $2, "
                           "finished_at = $3 WHERE id = $1 AND status = 'RUNNING'",
                           job, result, At(now));
      // Skipped when the update above failed, passing that error on instead. FOR UPDATE locks the
      // inquiry row, so its pointer and revision cannot change between this check and the commit.
      // If the inquiry row no longer exists, there is no row to return, and the job ends as
      // FAILED.
      auto current = done ? tx->QueryRow(fin,
                                         "SELECT current_analysis_job_id::text, entries_revision "
                                         "FROM inquiry_todos WHERE id = $1 FOR UPDATE",
                                         inquiry)
                          : base::Result<base::pg::Row>(base::Fail(done.error()));
      bool ok = current.has_value();
      if (ok) {
        auto pointer = current->Get<std::optional<std::string>>(0);
        auto now_revision = current->Get<std::int64_t>(1);
        ok = pointer && now_revision;
        // Publishes only if the inquiry still points at this job and its entries are unchanged.
        // Say job A ran for revision 3 and the inquiry is now at 4: A still becomes SUCCEEDED with
        // its own result, but the current analysis is left alone. A null pointer never compares
        // equal, so it also means not publishing.
        if (ok && *pointer == job.ToString() && *now_revision == revision) {
          // There is one row per inquiry, so a newer analysis replaces the older one instead of
          // adding to it.
          auto stored = tx->Exec(
              fin,
              "INSERT INTO inquiry_current_analysis (inquiry_todo_id, ai_job_id, "
              "source_entries_revision, result_document, result_hash, updated_at) "
              "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (inquiry_todo_id) DO UPDATE SET "
              "ai_job_id = EXCLUDED.ai_job_id, source_entries_revision = "
              "EXCLUDED.source_entries_revision, result_document = EXCLUDED.result_document, "
              "result_hash = EXCLUDED.result_hash, updated_at = EXCLUDED.updated_at",
              inquiry, job, revision, result, SnapshotHash(result), At(now));
          ok = stored.has_value();
        }
      }
      if (ok) {
        commit_error = tx->Commit(fin);
        committed_or_rolled_back = true;
      }
    }
  }
  fin_cancel();
  // Runs after the block above has ended the transaction object's life. fail() updates the same
  // ai_jobs row over the pool and would wait on its row lock if that transaction were still open.
  // Should a commit report an error although it took effect, the status condition in fail() leaves
  // the SUCCEEDED row as it is.
  if (committed_or_rolled_back && commit_error) {
    base::log::Info("commit AI inquiry job {}: {}", job.ToString(), commit_error.Message());
    fail("INTERNAL_ERROR", job);
  } else if (!committed_or_rolled_back) {
    // The row would otherwise wait for the next start-up while the slot is already free.
    fail("INTERNAL_ERROR", job);
  }
  cancel();
}

// Finds the newest successful job this actor requested for the inquiry's present revision, then
// loads it through getJob. Once the entries are edited, say from revision 3 to 4, the result for 3
// no longer matches and the answer is kNoRows until a new job succeeds. The job id breaks ties
// between equal finish times, which keeps the choice stable.
base::Result<Job> InquiryService::GetCurrentInquiryAnalysis(const base::Context& ctx,
                                                            const base::uuid::Uuid& inquiry,
                                                            const base::uuid::Uuid& actor) {
  auto row = pool_.QueryRow(
      ctx,
      "SELECT j.id::text FROM ai_jobs j JOIN inquiry_todos t ON t.id = j.source_resource_id "
      "AND t.deleted_at IS NULL AND t.entries_revision = j.source_revision "
      "WHERE j.source_resource_type = 'INQUIRY_TODO' AND j.source_resource_id = $1 "
      "AND j.task_type = $2 AND j.contract_version = $3 AND j.status = 'SUCCEEDED' "
      "AND j.result_document IS NOT NULL AND j.requested_by = $4 "
      "ORDER BY j.finished_at DESC, j.id DESC LIMIT 1",
      inquiry, kInquiryTaskType, kInquiryContractVersion, actor);
  if (!row) return base::Fail(row.error());
  auto text = row->Get<std::string>(0);
  if (!text) return base::Fail(text.error());
  auto id = base::uuid::Parse(*text);
  if (!id) return base::Fail(id.error());
  return getJob(ctx, *id, actor);
}

// Reads the job without an access check, so it must not be used to answer a user's request
// directly; GetJobForActor is the variant for that.
base::Result<Job> InquiryService::GetJob(const base::Context& ctx, const base::uuid::Uuid& id) {
  return getJob(ctx, id, std::nullopt);
}

base::Result<Job> InquiryService::GetJobForActor(const base::Context& ctx,
                                                 const base::uuid::Uuid& id,
                                                 const base::uuid::Uuid& actor) {
  return getJob(ctx, id, actor);
}

// With an actor, the row is visible only if that user is active and either requested the job or is
// an ADMIN. A refusal looks the same as an unknown id, kNoRows, so callers cannot learn that a job
// exists. Without an actor the condition is switched off.
base::Result<Job> InquiryService::getJob(const base::Context& ctx, const base::uuid::Uuid& id,
                                         std::optional<base::uuid::Uuid> actor) {
  // The columns are read by position below, so a change to this list must be matched there. If the
  // job row has no result_document, the copy in inquiry_current_analysis is used. A missing error
  // code becomes an empty string, which lets it be read as a plain string.
  auto row = pool_.QueryRow(
      ctx,
      "SELECT j.status, j.task_type, j.source_revision, "
      "COALESCE(j.result_document, a.result_document)::text, j.request_document::text, "
      "COALESCE(j.error_code, ''), j.created_at, j.finished_at FROM ai_jobs j "
      "LEFT JOIN inquiry_current_analysis a ON a.ai_job_id = j.id WHERE j.id = $1 "
      "AND ($2::uuid IS NULL OR EXISTS (SELECT 1 FROM local_users u WHERE u.id = $2 "
      "AND u.is_active AND (u.id = j.requested_by OR u.local_role = 'ADMIN')))",
      id, actor);
  if (!row) return base::Fail(row.error());
  Job job;
  job.ID = id;
  auto status = row->Get<std::string>(0);
  auto task = row->Get<std::string>(1);
  auto revision = row->Get<std::int64_t>(2);
  auto result = row->Get<std::optional<std::string>>(3);
  auto request = row->Get<std::string>(4);
  auto code = row->Get<std::string>(5);
  auto created = row->Get<base::pg::UnixMicros>(6);
  auto finished = row->Get<std::optional<base::pg::UnixMicros>>(7);
  if (!status || !task || !revision || !result || !request || !code || !created || !finished) {
    return base::Fail(base::Error("read AI job"));
  }
  job.Status = *status;
  job.TaskType = *task;
  job.SourceRevision = *revision;
  job.ErrorCode = *code;
  job.CreatedAt = base::Time::FromUnixMicros(created->value);
  if (*finished) job.FinishedAt = base::Time::FromUnixMicros((*finished)->value);
  // A job that is queued, running or failed normally has no document and is returned with its
  // state only. A stored JSON null, checked below, is treated the same way.
  if (!*result) return job;
  auto stored = ParseStored(**result);
  if (!stored) return base::Fail(stored.error());
  if (stored->is_null()) return job;
  // The stored text is decoded into its task's type and written out again, so a document that does
  // not fit the type causes an error instead of reaching the client. A task type without a branch
  // here returns its state with Result left unset; a new task therefore needs a branch of its own.
  if (job.TaskType == kInquiryTaskType) {
    InquiryAnalysis analysis;
    if (base::Error err = DecodeInquiryAnalysis(*stored, analysis)) return base::Fail(err);
    // The candidates are part of what was sent to the model, not of its answer, so they come from
    // the request document.
    auto sent = ParseStored(*request);
    if (!sent) return base::Fail(sent.error());
    InquiryModelInput input;
    if (base::Error err = DecodeInquiryModelInput(*sent, input)) return base::Fail(err);
    job.Result = InquiryAnalysisJSON(analysis);
    job.HistoricalCandidates = std::move(input.HistoricalCandidates);
  } else if (job.TaskType == kDiscountTaskType) {
    DiscountSuggestionAnalysis analysis;
    if (base::Error err = DecodeDiscountSuggestionAnalysis(*stored, analysis)) {
      return base::Fail(err);
    }
    job.Result = DiscountSuggestionAnalysisJSON(analysis);
  } else if (job.TaskType == kItemNumberingTaskType) {
    ItemNumberingProposal proposal;
    if (base::Error err = DecodeItemNumberingProposal(*stored, proposal)) return base::Fail(err);
    job.Result = ItemNumberingProposalJSON(proposal);
  } else if (job.TaskType == kMaterialTaskType) {
    MaterialCandidateAnalysis analysis;
    if (base::Error err = DecodeMaterialCandidateAnalysis(*stored, analysis)) {
      return base::Fail(err);
    }
    job.Result = MaterialCandidateAnalysisJSON(analysis);
  }
  return job;
}

// The service has to be owned by a shared_ptr: Start and startJobTask call shared_from_this, which
// throws on an object that is not.
std::shared_ptr<InquiryService> NewConfiguredInquiryService(
    base::pg::Pool pool, base::pg::Pool history_reads,
    std::shared_ptr<platform::ai::ProviderConfigurationReader> configuration, base::Clock clock,
    std::vector<std::shared_ptr<platform::ai::ProviderSecretReader>> secrets,
    std::shared_ptr<platform::ai::AgentProcesses> agents) {
  return std::make_shared<InquiryService>(std::move(pool), std::move(history_reads),
                                          std::move(configuration), std::move(clock),
                                          std::move(secrets), std::move(agents));
}

// Built on first use, which the language makes thread-safe, and deliberately never deleted, so
// detached job threads can still read it while the process exits.
const platform::ai::TaskContracts& TaskContracts() {
  static const platform::ai::TaskContracts* table = [] {
    auto* t = new platform::ai::TaskContracts();
    // Maps task name to contract version. SchemaCatalog looks its names up here with at(), which
    // throws for a missing one, so a task must be added here before it is listed there.
    t->Versions = {
        {"inquiry_decompose", "inquiry-decompose-v3"},
        {"material_impact_candidates", "material-impact-candidates-v1"},
        {"discount_suggestions", "discount-suggestions-v1"},
        {"item_numbering_proposal", "item-numbering-proposal-v1"},
        {"line_inquiry_intent", "line-inquiry-intent-v1"},
        {"line_inquiry_answer", "line-inquiry-answer-v2"},
    };
    // Only inquiry_decompose has an entry in this table.
    t->TokenLimits = {{"inquiry_decompose", inquiryCompletionTokenLimit}};
    return t;
  }();
  return *table;
}

// Describes the tasks with their output schemas. Versions are taken from TaskContracts instead of
// being repeated, so the two cannot drift apart.
std::vector<platform::ai::SchemaCatalogEntry> SchemaCatalog() {
  auto entry = [](std::string_view function, std::string_view name, Value schema) {
    return platform::ai::SchemaCatalogEntry{
        .FunctionName = std::string(function),
        .SchemaName = std::string(name),
        .SchemaVersion = TaskContracts().Versions.at(std::string(name)),
        .RequiresImage = false,
        .Schema = platform::ai::CloneSchema(schema)};
  };
  std::vector<platform::ai::SchemaCatalogEntry> out;
  out.push_back(entry("INQUIRY_DECOMPOSE", "inquiry_decompose", inquirySchema()));
  out.push_back(
      entry("MATERIAL_IMPACT_CANDIDATES", "material_impact_candidates", materialCandidateSchema()));
  out.push_back(entry("DISCOUNT_SUGGESTIONS", "discount_suggestions", discountSuggestionSchema()));
  out.push_back(
      entry("ITEM_NUMBERING_PROPOSAL", "item_numbering_proposal", itemNumberingProposalSchema()));
  return out;
}

namespace {

// The routes of an inquiry's analysis and of any job.
void StartInquiryAnalysis(InquiryService& service, const base::uuid::Uuid& actor,
                          base::http::ResponseWriter& w, base::http::Request& req) {
  auto inquiry = PathId(req, "inquiryId");
  if (!inquiry) return writeAIError(w, 400, "INVALID_REQUEST");
  auto job = service.Start(req.ctx, *inquiry, actor);
  if (!job) return writeStartError(w, job.error());
  // 202, because the job is only accepted at this point; the client follows it through the ai-jobs
  // route. A reused open job is answered in the same way as a new one.
  writeAIData(w, 202, Value::Object().Set("jobId", Value::String(job->ToString())));
}

void CurrentInquiryAnalysis(InquiryService& service, const base::uuid::Uuid& actor,
                            base::http::ResponseWriter& w, base::http::Request& req) {
  auto inquiry = PathId(req, "inquiryId");
  if (!inquiry) return writeAIError(w, 400, "INVALID_REQUEST");
  auto job = service.GetCurrentInquiryAnalysis(req.ctx, *inquiry, actor);
  if (!job) {
    // Having no analysis yet is an ordinary state for an inquiry, so it is answered with 200 and
    // null data, not with 404. An inquiry that does not exist gets the same answer.
    if (base::Is(job.error(), base::pg::kNoRows)) return writeAIData(w, 200, Value::Null());
    return writeAIError(w, 500, "INTERNAL_ERROR");
  }
  writeAIData(w, 200, JobJSON(*job));
}

void JobOfActor(InquiryService& service, const base::uuid::Uuid& actor,
                base::http::ResponseWriter& w, base::http::Request& req) {
  auto id = PathId(req, "jobId");
  if (!id) return writeAIError(w, 400, "INVALID_REQUEST");
  auto job = service.GetJobForActor(req.ctx, *id, actor);
  if (!job) {
    // Covers both an unknown job and one the actor may not see, since getJob reports them alike.
    if (base::Is(job.error(), base::pg::kNoRows)) return writeAIError(w, 404, "NOT_FOUND");
    return writeAIError(w, 500, "INTERNAL_ERROR");
  }
  writeAIData(w, 200, JobJSON(*job));
}

// The names in braces must match those the handlers pass to PathId; renaming only one side would
// leave the handler without its id.
constexpr auto kInquiryTable = base::http::MakeRouteTable<JobServe>(
    {
        {"POST /api/v1/inquiry-todos/{inquiryId}/ai-analysis", &StartInquiryAnalysis},
        {"GET /api/v1/inquiry-todos/{inquiryId}/ai-analysis", &CurrentInquiryAnalysis},
        {"GET /api/v1/ai-jobs/{jobId}", &JobOfActor},
    },
    kJobRouteOptions);

}  // namespace

// Taken from the same table that NewInquiryHandler serves, so the published list of patterns
// follows the routes without separate upkeep.
const std::span<const std::string_view> kInquiryRoutes = kInquiryTable.Patterns();

void writeAIMethodNotAllowed(base::http::ResponseWriter& w) {
  writeAIError(w, 405, "METHOD_NOT_ALLOWED");
}

base::http::Handler NewInquiryHandler(std::shared_ptr<InquiryService> service) {
  return jobRouteHandler(std::move(service), kInquiryTable);
}

}  // namespace ai
