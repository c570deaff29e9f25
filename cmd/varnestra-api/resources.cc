/*
 * Opens what a run needs into a caller-owned Resources and takes it down again when that object is
 * destroyed. OpenResources stores each result as soon as it has it, so an early error return
 * leaves a partly filled object that the destructor can still release. Order matters: the context
 * comes first because later steps run under it, and the pool and clock precede answer retrieval,
 * which is built on them. ServerErrors hands results between threads under one mutex and condition
 * variable.
 */
#include "cmd/varnestra-api/resources.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/fsutil/files.h"
#include "base/http/server.h"
#include "base/log/logger.h"
#include "base/timeutil/taipei.h"
#include "internal/retrieval/retrieval.h"
#include "platform/companyconnection/connector.h"
#include "platform/embedding/answer_retrieval.h"
#include "platform/machinetransfer/markers/transfer.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/schema/migrations/migrations.h"

namespace {

// Missing folders of the attachment path are made 0750 (less the umask); folders that exist keep
// their mode, since an operator may have chosen a stricter one.
constexpr mode_t kAttachmentDirMode = 0750;

// A marker that cannot be read is an error, not an absent marker. The fields of res are written
// only after all three reads succeed.
base::Error ReadMarkers(const base::Context& ctx, const std::string& dir, Resources& res) {
  auto quarantine = platform::machinetransfer::markers::Active(ctx, dir);
  if (!quarantine) return base::Wrap(quarantine.error(), "read transfer quarantine");
  if (*quarantine) {
    // Nothing else tells an operator after a restore why execution billing answers 503.
    auto marker = platform::machinetransfer::markers::MarkerPath(
        dir, platform::machinetransfer::markers::kQuarantineSuffix);
    if (!marker) return base::Wrap(marker.error(), "read transfer quarantine");
    base::log::Info("{}", platform::machinetransfer::markers::QuarantineNotice(*marker));
  }
  auto frozen = platform::machinetransfer::markers::SourceFrozen(ctx, dir);
  if (!frozen) return base::Wrap(frozen.error(), "read source freeze");
  auto retired = platform::machinetransfer::markers::SourceRetired(ctx, dir);
  if (!retired) return base::Wrap(retired.error(), "read source retired state");
  // Any one marker takes the run offline: with only retired true, offline is true and
  // source_frozen stays false.
  res.offline = *quarantine || *frozen || *retired;
  res.source_frozen = *frozen;
  return {};
}

// Never fails: without embeddings the server runs and its REVIEW_REQUIRED lines say why.
void PrepareAnswerRetrieval(const Configuration& config, Resources& res) {
  auto prepared = platform::embedding::NewRuntimeLineAnswerRetrieval(
      config.runtime_mode, [&config](std::string_view name) { return config.Variable(name); },
      platform::companions::ExecutablePath, platform::companions::kOperatingSystem,
      platform::embedding::New,
      [&res](std::shared_ptr<platform::embedding::Client> embedder,
             const platform::embedding::AnswerRetrievalOptions& o) -> base::Error {
        // Reads res.pool and res.clock, so both must be set before PrepareAnswerRetrieval is
        // called.
        auto r = retrieval::New(retrieval::NewPostgresIndex(res.pool), std::move(embedder),
                                {.model_id = o.ModelID,
                                 .model_revision = o.ModelRevision,
                                 .dimension = o.Dimension,
                                 .clock = res.clock,
                                 .job_id = o.JobID,
                                 .chunk_size = o.ChunkSize});
        if (!r) return r.error();
        res.answer_retrieval = *r;
        return {};
      },
      base::log::Default());
  res.embedder = prepared.client;
  // The callback may already have stored a retriever; it is dropped when the result reports no
  // retrieval. The client is kept regardless, so the destructor can close it.
  if (!prepared.retrieval) res.answer_retrieval = nullptr;
  if (prepared.client) LogCompanionProgram("embedding helper", prepared.helper_path);
}

}  // namespace

void LogCompanionProgram(std::string_view name, const std::string& path) {
  auto kind = base::fsutil::LstatKind(path);
  if (kind && *kind == base::fsutil::FileKind::kRegular) {
    base::log::Info("{} {}", name, path);
  } else {
    base::log::Info("{} not found at {}", name, path);
  }
}

// Holds at most two unread results and drops a further one instead of waiting for room. An Error
// without a failure is queued too and also ends Wait.
void ServerErrors::Put(base::Error err) {
  std::lock_guard lock(mu_);
  if (results_.size() < 2) results_.push_back(std::move(err));
  cv_.notify_all();
}

// Taking the mutex keeps the notification from falling between Wait's check of the context and its
// sleep. End the context first, then call this.
void ServerErrors::Wake() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

std::optional<base::Error> ServerErrors::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !results_.empty() || ctx.Done(); });
  // A queued result wins over an ended context; nullopt means the queue was empty.
  if (results_.empty()) return std::nullopt;
  base::Error err = results_.front();
  results_.pop_front();
  return err;
}

Resources::Resources()
    : ctx(base::Context::Background()), agents(std::make_shared<platform::ai::AgentProcesses>()) {}

Resources::~Resources() {
  // A start-up failure comes here with tasks running; they end with the context.
  if (cancel) cancel();
  if (close_server) close_server();
  server.reset();
  // Joined before the embedder and pool close, since tasks may still be using them.
  tasks.JoinAll();
  if (embedder) {
    if (base::Error err = embedder->Close()) {
      base::log::Info("embedding helper shutdown failed: {}", err.Message());
    }
  }
  pool.Close();
  agent_hook = {};
  agents->ShutdownAGYProcesses();
  if (cancel) cancel();
}

base::Error OpenResources(const base::Context& host_ctx, const Configuration& config,
                          Resources& res) {
  std::tie(res.ctx, res.cancel) = base::WithCancel(host_ctx);
  // The hook holds its own reference to the agents and none to res, so it does not depend on the
  // struct's lifetime.
  res.agent_hook = res.ctx.AfterDone([agents = res.agents] { agents->ShutdownAGYProcesses(); });

  auto cloudflared = platform::companions::ConnectorCloudflaredExecutable(
      config.runtime_mode, platform::companions::ExecutablePath,
      platform::companions::kOperatingSystem);
  if (!cloudflared) return base::Wrap(cloudflared.error(), "resolve cloudflared executable");
  res.cloudflared_path = *cloudflared;

  auto url =
      platform::runtimeconfig::DatabaseURL(res.ctx, config.runtime_mode, config.database_url);
  if (!url) return base::Wrap(url.error(), "load database configuration");
  base::pg::PoolOptions pool_options;
  // Leaves connecting to the Ping below, so an unreachable database is reported under its own
  // stage text.
  pool_options.connect_at_open = false;
  auto pool = base::pg::Pool::Open(res.ctx, *url, pool_options);
  if (!pool) return base::Wrap(pool.error(), "create database pool");
  // Stored before the ping, so that a failed ping still leaves the pool to the destructor.
  res.pool = *pool;
  if (base::Error err = res.pool.Ping(res.ctx)) return base::Wrap(err, "connect to database");

  res.clock = base::timeutil::SystemClock();
  PrepareAnswerRetrieval(config, res);

  auto zone = base::timeutil::LoadTaipei();
  if (!zone) return base::Wrap(zone.error(), "load application timezone");
  res.location = *zone;

  if (base::Error err = base::fsutil::EnsureDir(config.attachment_dir, kAttachmentDirMode)) {
    return base::Wrap(err, "create attachment directory");
  }
  // Returned unwrapped because ReadMarkers already adds the stage text.
  if (base::Error err = ReadMarkers(res.ctx, config.attachment_dir, res)) return err;
  auto latest = platform::schema::migrations::LatestVersion();
  if (!latest) return base::Wrap(latest.error(), "load latest migration version");
  res.latest_migration_version = *latest;
  return {};
}
