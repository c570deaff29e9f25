#include "cmd/varnestra-api/application.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/context/task_group.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/log/logger.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/taipei.h"
#include "base/unicode/unicode.h"
#include "cmd/varnestra-api/routes.h"
#include "internal/ai/inquiry_service.h"
#include "internal/attachments/attachments.h"
#include "internal/caseflow/caseflow.h"
#include "internal/credentialrestoreproof/credentialrestoreproof.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/inquiries/inquiries.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "internal/printlayout/printlayout.h"
#include "internal/publicworks/publicworks.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/retrieval/retrieval.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "internal/varnestras/draft/draft.h"
#include "internal/varnestras/history/history.h"
#include "internal/varnestras/save/save.h"
#include "platform/ai/agent_processes.h"
#include "platform/ai/provider.h"
#include "platform/b2bgateway/b2bgateway.h"
#include "platform/companions/answer_retrieval.h"
#include "platform/companions/locations.h"
#include "platform/companyconnection/connector.h"
#include "platform/embedding/embedding.h"
#include "platform/health/health.h"
#include "platform/initialdata/initialdata.h"
#include "platform/localadmin/handler.h"
#include "platform/localadmin/session.h"
#include "platform/localadmin/store.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/migrations/migrations.h"
#include "platform/pcces/diagnostics/diagnostics.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/softwareupdate/softwareupdate.h"
#include "platform/transfer/transfer.h"
#include "platform/transfergates/transfergates.h"
#include "platform/webapp/webapp.h"

namespace {

constexpr std::string_view kDefaultAddress = "127.0.0.1:18088";
constexpr std::string_view kDefaultAttachmentDir = "data/attachments";
constexpr std::chrono::seconds kShutdownTimeout{15};
constexpr std::chrono::seconds kReadHeaderTimeout{5};

const base::Error kListenerAddress =
    base::Sentinel("varnestra HTTP listener must use 127.0.0.1:port");
const base::Error kServerStopped = base::Sentinel("HTTP server stopped unexpectedly");

std::string Env(std::string_view name) { return platform::companions::Getenv(name); }

// The serving task's results; room for two so that the task never blocks on it.
class ServerErrors {
 public:
  void Put(base::Error err) {
    std::lock_guard lock(mu_);
    if (results_.size() < 2) results_.push_back(std::move(err));
    cv_.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // The first result, or nullopt once ctx has ended.
  std::optional<base::Error> Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty() || ctx.Done(); });
    if (results_.empty()) return std::nullopt;
    base::Error err = results_.front();
    results_.pop_front();
    return err;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> results_;
};

// Members are not stored yet: no member session reaches the quote-access store.
class NoMembers : public quoteaccess::MemberUsers {
 public:
  base::Result<quoteaccess::CurrentUser> MemberCurrentUser(const base::Context&,
                                                           const base::uuid::Uuid&) override {
    return base::Fail(quoteaccess::kErrUnauthenticated);
  }
};

std::shared_ptr<quoteaccess::Store> NewQuoteAccess(const base::pg::Pool& pool,
                                                   const base::Clock& clock) {
  return std::make_shared<quoteaccess::Store>(pool, clock, std::make_shared<NoMembers>());
}

// The loopback pipeline's security stage. The prefix test is deliberate: /healthz counts too.
base::http::Handler SecurityHeaders(base::http::Handler next) {
  return [next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& req) {
    if (req.path.starts_with("/api/") || req.path.starts_with("/health")) {
      w.header().Set("Cache-Control", "no-store");
      w.header().Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    }
    w.header().Set("X-Content-Type-Options", "nosniff");
    next(w, req);
  };
}

bool Unsafe(const base::http::Request& req) {
  return req.path.starts_with("/api/") && req.method != "GET" && req.method != "HEAD" &&
         req.method != "OPTIONS";
}

// Whether an unsafe request must wait for the transfer to end. A marker that cannot be read
// counts as present: refusing a write is safe, accepting one into a moving installation is not.
bool WritesFrozen(const base::Context& ctx, const std::string& attachment_dir, bool frozen_at_start,
                  std::string_view path) {
  if (frozen_at_start) return true;
  auto frozen = platform::transfer::SourceFrozen(ctx, attachment_dir);
  if (!frozen || *frozen) return true;
  auto quarantined = platform::transfer::Active(ctx, attachment_dir);
  if (!quarantined) return true;
  if (*quarantined) {
    auto bound = platform::transfer::TargetBound(ctx, attachment_dir);
    if (!bound || *bound) return true;
  }
  if (path == "/api/v1/software-update/check") {
    if (*quarantined) return true;
    auto retired = platform::transfer::SourceRetired(ctx, attachment_dir);
    if (!retired || *retired) return true;
  }
  return false;
}

// The outermost stage: its answer carries none of the headers of the stages inside it.
base::http::Handler WriteFreeze(std::string attachment_dir, bool frozen_at_start,
                                base::http::Handler next) {
  return [attachment_dir = std::move(attachment_dir), frozen_at_start, next = std::move(next)](
             base::http::ResponseWriter& w, base::http::Request& req) {
    if (Unsafe(req) && WritesFrozen(req.ctx, attachment_dir, frozen_at_start, req.path)) {
      platform::transfergates::WriteTransferAnswer(w, "TRANSFER_FROZEN");
      return;
    }
    next(w, req);
  };
}

// The member routes come with member sign-in.
void NotFound(base::http::ResponseWriter& w, base::http::Request&) {
  base::http::WriteError(w, "404 page not found", 404);
}

// The handlers that face the network: replaced by the quarantine answer when the run started
// offline and, in both modes, behind the per-request source gate.
base::http::Handler Gate(bool offline, const std::string& attachment_dir,
                         base::http::Handler online) {
  base::http::Handler inner =
      offline ? platform::transfergates::QuarantineOnlineHandler() : std::move(online);
  return platform::transfergates::SourceFreezeOnlineHandler(attachment_dir, std::move(inner));
}

// The public origin's router comes with member sign-in; until then the public side serves
// nothing, which is also what it serves before a company is bound.
class NoPublicOrigin : public platform::companyconnection::PublicOriginRouter {
 public:
  void ServePublicHTTP(base::http::ResponseWriter& w, base::http::Request&,
                       const platform::companyconnection::PublicOriginState&) override {
    base::http::WriteError(w, "404 page not found", 404);
  }
};

// The demonstration data goes in with the first setup's transaction; its files under the
// attachment directory are removed again when that commit is known not to have happened.
platform::localadmin::FirstRunHook LocalAdminFirstRun(std::string attachment_dir) {
  return [attachment_dir = std::move(attachment_dir)](
             const base::Context& ctx,
             base::pg::Tx& tx) -> base::Result<platform::localadmin::FirstRunFinisher> {
    auto cleanup = platform::initialdata::InstallDemoV1InTransaction(ctx, tx, attachment_dir);
    if (!cleanup) return base::Fail(cleanup.error());
    if (!*cleanup) return platform::localadmin::FirstRunFinisher{};
    return [cleanup = *cleanup](const base::Error& commit_err) {
      return platform::initialdata::FinalizeDemoV1Commit(commit_err, cleanup);
    };
  };
}

// Health, the route families that exist, the web application last.
base::Error BuildRouteTable(base::http::ServeMux& mux,
                            std::shared_ptr<const platform::health::Readiness> readiness,
                            const std::vector<varnestra_api::RouteFamily>& families,
                            const std::optional<platform::webapp::WebApp>& web) {
  if (base::Error err = platform::health::Register(mux, std::move(readiness))) return err;
  if (base::Error err = varnestra_api::RegisterFamilies(mux, families)) return err;
  if (web) return mux.Handle("/", web->AsHandler());
  return {};
}

// Each missing folder of the path is made 0750 (less the umask); folders that exist keep their
// mode, since an operator may have chosen a stricter one.
base::Error CreateAttachmentDirectory(const std::string& dir) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0750) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Error(
        "mkdir " + partial.string() + ": " +
        std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category()).message());
  }
  return {};
}

struct Markers {
  bool offline = false;
  bool source_frozen = false;
};

base::Result<Markers> ReadMarkers(const base::Context& ctx, const std::string& dir) {
  auto quarantine = platform::transfer::Active(ctx, dir);
  if (!quarantine) return base::Fail(base::Wrap(quarantine.error(), "read transfer quarantine"));
  auto frozen = platform::transfer::SourceFrozen(ctx, dir);
  if (!frozen) return base::Fail(base::Wrap(frozen.error(), "read source freeze"));
  auto retired = platform::transfer::SourceRetired(ctx, dir);
  if (!retired) return base::Fail(base::Wrap(retired.error(), "read source retired state"));
  return Markers{.offline = *quarantine || *frozen || *retired, .source_frozen = *frozen};
}

// Everything that must be released on every way out, in the order shutdown releases it:
// listener (server), embedding client, pool, agent-process hook.
struct Resources {
  base::CancelFunc cancel;
  base::Context::Registration agent_hook;
  base::pg::Pool pool;
  std::shared_ptr<platform::embedding::Client> embedder;
  std::shared_ptr<platform::companyconnection::Connector> connector;
  std::unique_ptr<base::http::Server> server;
  std::shared_ptr<platform::ai::AgentProcesses> agents =
      std::make_shared<platform::ai::AgentProcesses>();
  // Every background task of the run, so that shutdown can wait for all of them before the pool
  // and the embedding client they use are closed.
  base::TaskGroup tasks;

  ~Resources() {
    // A start-up failure comes here with tasks running; they end with the context.
    if (cancel) cancel();
    server.reset();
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
};

}  // namespace

base::Result<std::string> configuredVarnestraServerAddress() {
  std::string addr(base::unicode::TrimSpace(Env("VARNESTRA_HTTP_ADDR")));
  if (addr.empty()) return std::string(kDefaultAddress);
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(
        base::Wrap(base::Error("missing port in address"), kListenerAddress.Message()));
  }
  const std::string_view host = std::string_view(addr).substr(0, colon);
  const std::string_view port = std::string_view(addr).substr(colon + 1);
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return base::Fail(
        base::Wrap(base::Error("too many colons in address"), kListenerAddress.Message()));
  }
  int number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  const bool decimal = !port.empty() && ec == std::errc() && end == port.data() + port.size();
  if (host != "127.0.0.1" || !decimal || number < 1 || number > 65535) {
    return base::Fail(kListenerAddress);
  }
  return addr;
}

base::Error serveHTTP(base::http::Server& server, const base::Context& closed) {
  if (base::Error err = server.Start()) return err;
  closed.Wait();
  return {};
}

base::Error runApplication(const base::Context& host_ctx, std::function<void()> ready) {
  Resources res;
  auto [ctx, cancel] = base::WithCancel(host_ctx);
  res.cancel = cancel;
  res.agent_hook = ctx.AfterDone([agents = res.agents] { agents->ShutdownAGYProcesses(); });

  const std::string mode = Env("VARNESTRA_RUNTIME_MODE");
  auto cloudflared = platform::companions::ConnectorCloudflaredExecutable(
      mode, platform::companions::ExecutablePath, platform::companions::kOperatingSystem);
  if (!cloudflared) return base::Wrap(cloudflared.error(), "resolve cloudflared executable");

  auto url = platform::runtimeconfig::DatabaseURL(ctx, mode, Env("DATABASE_URL"));
  if (!url) return base::Wrap(url.error(), "load database configuration");
  base::pg::PoolOptions pool_options;
  pool_options.connect_at_open = false;
  auto pool = base::pg::Pool::Open(ctx, *url, pool_options);
  if (!pool) return base::Wrap(pool.error(), "create database pool");
  res.pool = *pool;
  if (base::Error err = res.pool.Ping(ctx)) return base::Wrap(err, "connect to database");

  const base::Clock clock = base::timeutil::SystemClock();
  std::shared_ptr<retrieval::Retriever> retriever;
  auto line_retrieval = platform::companions::NewRuntimeLineAnswerRetrieval(
      mode, platform::companions::Getenv, platform::companions::ExecutablePath,
      platform::companions::kOperatingSystem, platform::embedding::New,
      [&](std::shared_ptr<platform::embedding::Client> embedder,
          const platform::companions::AnswerRetrievalOptions& o) -> base::Error {
        auto r = retrieval::New(retrieval::NewPostgresIndex(res.pool), std::move(embedder),
                                {.model_id = o.ModelID,
                                 .model_revision = o.ModelRevision,
                                 .dimension = o.Dimension,
                                 .clock = clock,
                                 .job_id = o.JobID,
                                 .chunk_size = o.ChunkSize});
        if (!r) return r.error();
        retriever = *r;
        return {};
      },
      base::log::Default());
  res.embedder = line_retrieval.client;

  if (auto zone = base::timeutil::LoadTaipei(); !zone) {
    return base::Wrap(zone.error(), "load application timezone");
  }

  // The stores up to the case flow, in the order later stores depend on them.
  auto pw_settings = std::make_shared<publicworks::SettingsStore>(res.pool, clock);
  auto pw_extensions = std::make_shared<publicworks::ProjectExtensionStore>(res.pool, clock);
  auto format_policy = std::make_shared<publicworks::ProjectFormatPolicy>(pw_settings);
  auto drafts = std::make_shared<varnestras::draft::PostgresStore>(
      res.pool, clock, NewQuoteAccess(res.pool, clock), format_policy);
  auto line_results = std::make_shared<lineinquirysync::ResultOutboxStore>();
  auto saves = std::make_shared<varnestras::save::PostgresStore>(
      res.pool, clock, base::timeutil::Taipei(), NewQuoteAccess(res.pool, clock),
      std::make_shared<publicworks::workbook::VersionSnapshotWriter>(), line_results);
  auto history = std::make_shared<varnestras::history::Store>(res.pool, clock,
                                                              NewQuoteAccess(res.pool, clock));
  auto inquiry_store = std::make_shared<inquiries::Store>(res.pool, clock);
  const base::http::Handler inquiry_handler = inquiries::NewHandler(inquiry_store);
  auto case_store =
      std::make_shared<caseflow::Store>(res.pool, clock, NewQuoteAccess(res.pool, clock));
  const base::http::Handler case_handler = caseflow::NewHandler(case_store);

  std::string attachment_dir = Env("VARNESTRA_ATTACHMENT_DIR");
  if (attachment_dir.empty()) attachment_dir = std::string(kDefaultAttachmentDir);

  auto billing_store = std::make_shared<executionbilling::Store>(
      res.pool, clock, NewQuoteAccess(res.pool, clock),
      attachments::NewStore(res.pool, attachment_dir, clock), attachment_dir);
  auto pairing = std::make_shared<executionbilling::PairingState>();
  auto product_listener = std::make_shared<executionbilling::ProductListener>();
  auto billing =
      std::make_shared<executionbilling::Handler>(billing_store, pairing, product_listener);

  if (base::Error err = billing->StartLAN(ctx, Env("VARNESTRA_FIELD_LINK_ADDR"),
                                          Env("VARNESTRA_FIELD_LINK_STATE_DIR"), attachment_dir,
                                          Env("VARNESTRA_FIELD_LINK_ADVERTISED_ENDPOINT"))) {
    return base::Wrap(err, "start local field link");
  }
  if (base::Error err = CreateAttachmentDirectory(attachment_dir)) {
    return base::Wrap(err, "create attachment directory");
  }
  auto markers = ReadMarkers(ctx, attachment_dir);
  if (!markers) return markers.error();
  const bool offline = markers->offline;
  auto latest = platform::migrations::LatestVersion();
  if (!latest) return base::Wrap(latest.error(), "load latest migration version");

  // The stores that need the attachment directory and the migration version.
  auto attachment_store = attachments::NewStore(res.pool, attachment_dir, clock);
  const base::http::Handler attachment_handler = attachments::NewHandler(attachment_store);
  const base::http::Handler print_handler =
      printlayout::NewHandler(std::make_shared<printlayout::Store>(res.pool, clock));
  const base::http::Handler knowledge_handler = smartvarnestra::NewHandler(
      std::make_shared<smartvarnestra::Store>(res.pool, clock), NewQuoteAccess(res.pool, clock));
  const base::http::Handler diagnostics_handler = platform::pcces::diagnostics::NewHandler(
      platform::pcces::diagnostics::NewPostgresStore(res.pool));

  // A fresh key per start: a restart signs the local administrator out.
  auto admin_sessions = platform::localadmin::NewRandomSessionManager(clock);
  if (!admin_sessions) {
    return base::Wrap(admin_sessions.error(), "create local administrator session manager");
  }
  auto local_admin = std::make_shared<platform::localadmin::Handler>(
      std::make_shared<platform::localadmin::Store>(res.pool, clock,
                                                    LocalAdminFirstRun(attachment_dir)),
      *admin_sessions, std::make_shared<platform::localadmin::FailureLimiter>(clock));

  // The update state is a convenience: without it the server still serves, and the next check
  // rebuilds it.
  auto software_update = std::make_shared<platform::softwareupdate::Handler>(
      mode, std::make_shared<platform::softwareupdate::PostgresStateStore>(res.pool, clock), clock);
  if (base::Error err = software_update->Restore(ctx)) {
    base::log::Info("software update state restore failed: {}", err.Message());
  }

  // Building the AI handlers settles the AI work an earlier process left open, before any new
  // job can start.
  std::shared_ptr<platform::ai::ProviderSecretReader> provider_secrets;
  if (platform::runtimeconfig::IsInstalledMode(mode)) {
    provider_secrets = std::make_shared<platform::ai::MachineProviderSecretStore>();
  } else {
    provider_secrets = std::make_shared<platform::ai::MemoryProviderSecretStore>();
  }
  auto ai_service = ai::NewConfiguredInquiryService(
      res.pool, std::make_shared<platform::ai::ProviderConfigurationStore>(res.pool, clock), clock,
      {provider_secrets}, res.agents);
  if (base::Error err = ai_service->RecoverInterruptedJobs(ctx)) {
    return base::Wrap(err, "recover interrupted AI jobs");
  }

  auto web = platform::webapp::LoadFromEnvironment();
  if (!web) return web.error();  // already reads "load web application: …"

  auto readiness = std::make_shared<const platform::health::Readiness>(
      std::make_shared<platform::health::PoolDatabase>(res.pool), *latest, attachment_dir);

  auto rfq_store = std::make_shared<rfqexchange::Store>(res.pool, history, clock);
  const base::http::Handler rfq_handler = rfqexchange::NewHandler(rfq_store);

  std::shared_ptr<platform::companyconnection::ConnectorSecretStore> connector_secrets;
  if (platform::runtimeconfig::IsInstalledMode(mode)) {
    connector_secrets = std::make_shared<platform::companyconnection::MachineSecretStore>();
  } else {
    connector_secrets =
        std::make_shared<platform::companyconnection::MemorySecretStore>(R"({"state":"idle"})");
  }
  const std::string activation_endpoint = Env("VARNESTRA_CONNECTOR_ACTIVATION_ENDPOINT");
  auto base_url = platform::companyconnection::VelmarisBaseURL(activation_endpoint);
  if (!base_url) return base::Wrap(base_url.error(), "configure product exchange authority");
  auto authority = platform::localtransfer::authority::New(
      *base_url, [connector_secrets](const base::Context& c) {
        return platform::companyconnection::InstallationCredential(c, *connector_secrets);
      });
  if (!authority) return base::Wrap(authority.error(), "configure product exchange authority");

  const auto transfer_io =
      platform::companions::TransferIO(platform::companions::ExecutablePath, attachment_dir);
  billing_store->SetDeviceSettings(
      {.authority = *authority,
       .device_dir = (std::filesystem::path(platform::companions::DirPath(attachment_dir)) /
                      "product-exchange")
                         .string(),
       .device_origin = *base_url,
       .transfer_io_path = transfer_io.helper_path,
       .transfer_io_state_dir = transfer_io.state_dir});
  if (!offline) billing->RestoreProductListener(ctx, attachment_dir);

  auto bindings =
      std::make_shared<platform::companyconnection::PostgresBindingStore>(res.pool, clock);
  platform::b2bgateway::Config gateway_config;
  gateway_config.pool = res.pool;
  gateway_config.bindings = bindings;
  gateway_config.connector_secrets = connector_secrets;
  gateway_config.activation_endpoint = activation_endpoint;
  gateway_config.product = "VARNESTRA";
  gateway_config.receive = [rfq_store](const base::Context& c,
                                       platform::b2bgateway::Client& directory,
                                       const platform::b2bgateway::ReceivedDocument& document) {
    return rfq_store->ImportFromGateway(c, directory, document);
  };
  gateway_config.now = clock;
  auto gateway = platform::b2bgateway::New(std::move(gateway_config));
  if (!gateway) return base::Wrap(gateway.error(), "configure B2B gateway");
  std::shared_ptr<platform::b2bgateway::Client> b2b = *gateway;

  // LINE sync and credential restore, on the loopback side.
  std::shared_ptr<lineinquirysync::CredentialStore> line_credentials;
  if (platform::runtimeconfig::IsInstalledMode(mode)) {
    line_credentials = std::make_shared<lineinquirysync::MachineCredentialStore>();
  } else {
    line_credentials = std::make_shared<lineinquirysync::UnavailableCredentialStore>();
  }
  auto line_settings = std::make_shared<lineinquirysync::PostgresAutoReplySettingsStore>(
      res.pool, clock,
      platform::companions::ReviewRequiredAvailability(
          [](const base::Context&) -> base::Result<platform::companions::ProviderConfiguration> {
            return platform::companions::ProviderConfiguration{};
          },
          line_retrieval.retrieval));
  auto line_runner = std::make_shared<lineinquirysync::Runner>(lineinquirysync::RunnerConfig{
      .bindings = bindings,
      .credentials = line_credentials,
      .acknowledgements = std::make_shared<lineinquirysync::Importer>(res.pool, clock),
      .result_workers = {},
      .base_url = *base_url,
      .sync_clients = {},
      .answer_workers = {},
      .settings = line_settings,
  });
  auto line_coordinator = std::make_shared<lineinquirysync::SyncCoordinator>(line_runner);
  auto trigger_worker =
      std::make_shared<lineinquirysync::TriggerQueueWorker>(res.pool, line_coordinator, clock);
  const base::http::Handler restore_handler =
      credentialrestoreproof::NewHandler(bindings, connector_secrets, {});

  auto connector = platform::companyconnection::NewConnectorWithPublicOriginRouter(
      ctx, bindings, activation_endpoint, *cloudflared,
      [b2b](const base::Context& c) { b2b->AutoEnable(c); }, std::make_shared<NoPublicOrigin>(),
      connector_secrets);
  if (!connector) return base::Wrap(connector.error(), "configure company connector");
  res.connector = *connector;
  const base::http::Handler connection_handler = platform::companyconnection::NewHandler(
      res.connector, [b2b](const base::Context& c) { return b2b->ConnectionStatus(c); });
  local_admin->WithCloudState(
      [connector = res.connector] { return connector->Status().cloud_state; });

  const auto gate = [&](base::http::Handler online) {
    return Gate(offline, attachment_dir, std::move(online));
  };
  const std::vector<varnestra_api::RouteFamily> families = {
      {"quote access", varnestra_api::kQuoteAccessRoutes,
       quoteaccess::NewHandler(NewQuoteAccess(res.pool, clock), NotFound)},
      {"inquiries", varnestra_api::kInquiryRoutes, inquiry_handler},
      {"AI inquiry analysis", varnestra_api::kAIInquiryRoutes, ai::NewInquiryHandler(ai_service)},
      {"AI material impact", varnestra_api::kAIMaterialRoutes, ai::NewMaterialHandler(ai_service)},
      {"AI discounts", varnestra_api::kAIDiscountRoutes, ai::NewDiscountHandler(ai_service)},
      {"AI item numbering", varnestra_api::kAIItemNumberingRoutes,
       ai::NewItemNumberingHandler(ai_service)},
      {"case flow", varnestra_api::kCaseFlowRoutes, case_handler},
      {"attachments", varnestra_api::kAttachmentRoutes, attachment_handler},
      {"print layout", varnestra_api::kPrintLayoutRoutes, print_handler},
      {"pcces diagnostics", varnestra_api::kPCCESDiagnosticsRoutes, diagnostics_handler},
      {"knowledge", varnestra_api::kKnowledgeRoutes, knowledge_handler},
      {"rfq exchange", varnestra_api::kRFQExchangeRoutes, rfq_handler},
      {"line credential", varnestra_api::kLineCredentialRoutes,
       lineinquirysync::NewCredentialHandler(line_credentials, NewQuoteAccess(res.pool, clock))},
      {"line settings", varnestra_api::kLineSettingsRoutes,
       lineinquirysync::NewAutoReplySettingsHandler(line_settings,
                                                    NewQuoteAccess(res.pool, clock))},
      {"line answer candidates", varnestra_api::kLineAnswerCandidateRoutes,
       lineinquirysync::NewAnswerCandidateHandler(
           std::make_shared<lineinquirysync::AnswerCandidateStore>(res.pool, clock))},
      {"line run", varnestra_api::kLineRunRoutes,
       gate(lineinquirysync::NewRunHandler(line_coordinator))},
      {"execution billing", varnestra_api::kExecutionBillingRoutes, gate(billing->AsHandler())},
      {"company connection", varnestra_api::kCompanyConnectionRoutes, gate(connection_handler)},
      {"credential restore", varnestra_api::kCredentialRestoreRoutes, gate(restore_handler)},
      {"local administration", varnestra_api::kLocalAdminRoutes,
       [local_admin](base::http::ResponseWriter& w, base::http::Request& req) {
         local_admin->ServeHTTP(w, req);
       }},
      {"software update", varnestra_api::kSoftwareUpdateRoutes,
       [software_update](base::http::ResponseWriter& w, base::http::Request& req) {
         software_update->ServeHTTP(w, req);
       }},
  };
  auto routes = std::make_shared<base::http::ServeMux>();
  if (base::Error err = BuildRouteTable(*routes, readiness, families, *web)) {
    return base::Wrap(err, "build loopback route table");
  }

  if (!offline) res.tasks.Go([trigger_worker, ctx] { trigger_worker->RunScheduler(ctx); });

  auto addr = configuredVarnestraServerAddress();
  if (!addr) return addr.error();
  base::http::ServerOptions options;
  options.read_header_timeout = kReadHeaderTimeout;
  res.server = std::make_unique<base::http::Server>(
      WriteFreeze(attachment_dir, markers->source_frozen,
                  SecurityHeaders(
                      [routes, billing](base::http::ResponseWriter& w, base::http::Request& req) {
                        routes->ServeHTTP(w, req);
                      })),
      options);
  auto bound = res.server->Listen(*addr);
  if (!bound) return base::Wrap(bound.error(), "listen on " + *addr);

  ServerErrors server_errors;
  auto [closed, close_server] = base::WithCancel(base::Context::Background());
  base::http::Server* server = res.server.get();
  res.tasks.Go([&, server, closed = closed, listen_addr = *addr] {
    base::log::Info("varnestra API listening on {}", listen_addr);
    server_errors.Put(serveHTTP(*server, closed));
  });
  auto wake = ctx.AfterDone([&] { server_errors.Wake(); });

  if (!offline) {
    res.tasks.Go([software_update, ctx] {
      software_update->RunScheduler(ctx, [](const base::Error& err) {
        base::log::Info("software update scheduler failed: {}", err.Message());
      });
    });
    res.connector->Restore(ctx);
    res.tasks.Go([b2b, ctx] { b2b->Run(ctx); });
  }

  ready();

  std::optional<base::Error> served = server_errors.Wait(ctx);
  base::Error result;
  if (served) result = served->ok() ? kServerStopped : *served;

  cancel();
  res.agents->ShutdownAGYProcesses();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  };
  {
    auto [shutdown_ctx, release] = base::WithTimeout(base::Context::Background(), left());
    if (base::Error err = res.connector->Shutdown(shutdown_ctx)) {
      base::log::Info("company connector shutdown failed: {}", err.Message());
    }
    release();
  }
  if (base::Error err = res.server->Shutdown(left())) {
    base::log::Info("shutdown failed: {}", err.Message());
  }
  close_server();
  if (!res.tasks.WaitUntil(deadline)) {
    base::log::Info("shutdown failed: background tasks still running at the deadline");
  }
  // The tasks use the pool and the queues of this frame: none may outlive them.
  res.tasks.JoinAll();
  return result;
}
