// Start-up stage 2: what the run opens and must release on every way out (the application
// context, the pool, the embedding client, the agent processes, later the listener and the
// background tasks), and the facts of the installation read once at start (the time zone, the
// attachment directory, the transfer markers, the newest migration).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/context/task_group.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/zone.h"
#include "cmd/varnestra-api/configuration.h"
#include "internal/printdesign/presets.h"
#include "platform/ai/agent_processes.h"
#include "platform/embedding/embedding.h"

namespace base::http {
class Server;
}
namespace platform::companyconnection {
class Connector;
}
namespace retrieval {
class Retriever;
}

// The serving task's results; room for two so that the task never blocks on it. Safe for
// concurrent use.
class ServerErrors {
 public:
  void Put(base::Error err);
  // Wakes Wait to look at its context again.
  void Wake();
  // The first result, or nullopt once ctx has ended.
  std::optional<base::Error> Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // signalled on every Put and Wake
  // Guarded by mu_.
  std::deque<base::Error> results_;
};

// Owned by runApplication for the whole run; the stages fill it in order. Its destruction is the
// release on every way out, in this order: the application context is cancelled, the listener
// closes, the background tasks are joined, the embedding client and the pool close, the agent
// processes end. Not for concurrent use: only the start-up and shutdown thread touches it.
struct Resources {
  Resources();
  ~Resources();
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  // Derived from the host's context with its own cancel; every task and listener is bound to it.
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<platform::ai::AgentProcesses> agents;
  base::Context::Registration agent_hook;

  std::string cloudflared_path;
  base::pg::Pool pool;
  base::Clock clock;
  // Both absent when embeddings are off or did not come up.
  std::shared_ptr<platform::embedding::Client> embedder;
  std::shared_ptr<retrieval::Retriever> answer_retrieval;
  base::timeutil::Zone location;

  // Built and checked before anything else starts; read-only afterwards.
  std::shared_ptr<const printdesign::builtInDefaultRegistry> print_presets;

  // Decided once at start: removing a marker takes effect at the next start.
  bool offline = false;
  bool source_frozen = false;
  std::int64_t latest_migration_version = 0;

  // Filled by the later stages, released here.
  std::shared_ptr<platform::companyconnection::Connector> connector;
  std::unique_ptr<base::http::Server> server;
  ServerErrors server_errors;
  base::CancelFunc close_server;
  base::Context::Registration wake_on_stop;
  base::TaskGroup tasks;
};

// Logs where the server starts a companion program from, and whether the program is there: a
// missing one would otherwise show only when its first use fails.
void LogCompanionProgram(std::string_view name, const std::string& path);

// Steps, each failing with its stage text: resolve cloudflared executable, load database
// configuration, create database pool, connect to database, (embedding client and answer
// retrieval, never failing), load application timezone, create attachment directory, read
// transfer quarantine / source freeze / source retired state, load latest migration version.
base::Error OpenResources(const base::Context& host_ctx, const Configuration& config,
                          Resources& res);
