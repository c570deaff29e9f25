#include "cmd/varnestra-api/handlers.h"

#include <filesystem>
#include <string>
#include <utility>

#include "base/fsutil/path.h"
#include "base/http/mux.h"
#include "base/log/logger.h"
#include "cmd/varnestra-api/ai_handlers.h"
#include "cmd/varnestra-api/public_routes.h"
#include "internal/agentpairing/pairing_middleware.h"
#include "internal/ai/inquiry_service.h"
#include "internal/credentialrestoreproof/credentialrestoreproof.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"
#include "internal/retrieval/retrieval.h"
#include "platform/auth/oauth.h"
#include "platform/b2b/gateway/b2bgateway.h"
#include "platform/b2b/secrets/b2bsecrets.h"
#include "platform/companions/locations.h"
#include "platform/health/health.h"
#include "platform/localadmin/handler.h"
#include "platform/localadmin/session.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/machinetransfer/gates/transfergates.h"
#include "platform/publicruntime/publicruntime.h"
#include "platform/publicruntime/router.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/webapp/webapp.h"

namespace {

// The published company knowledge as the LINE answers read it.
class LineKnowledge : public lineinquirysync::PublishedKnowledgeReader {
 public:
  explicit LineKnowledge(std::shared_ptr<smartvarnestra::Store> store) : store_(std::move(store)) {}
  base::Result<smartvarnestra::AIContext> ReadAIContext(const base::Context& ctx) override {
    return store_->ReadAIContext(ctx);
  }

 private:
  std::shared_ptr<smartvarnestra::Store> store_;
};

// The answer retrieval as the LINE answers select from it: only the sealed snapshot is kept.
class LineAnswerRetrieval : public lineinquirysync::RetrievalSelector {
 public:
  explicit LineAnswerRetrieval(std::shared_ptr<retrieval::Retriever> retriever)
      : retriever_(std::move(retriever)) {}
  base::Result<llmharness::RetrievalSnapshot> Select(
      const base::Context& ctx, const std::string& tenant, const llmharness::QueryIntent& intent,
      const smartvarnestra::AIContext& context) override {
    auto r = retriever_->Select(ctx, tenant, intent, context);
    if (!r) return base::Fail(r.error());
    return std::move(r->Snapshot);
  }

 private:
  std::shared_ptr<retrieval::Retriever> retriever_;
};

// The handlers that face the network: replaced by the quarantine answer when the run started
// offline and, in both modes, behind the per-request source gate.
base::http::Handler Gate(const Resources& res, const Configuration& config,
                         base::http::Handler online) {
  base::http::Handler inner =
      res.offline ? platform::machinetransfer::gates::QuarantineOnlineHandler() : std::move(online);
  return platform::machinetransfer::gates::SourceFreezeOnlineHandler(config.attachment_dir,
                                                                     std::move(inner));
}

template <typename T>
base::http::Handler Serving(std::shared_ptr<T> handler) {
  return [handler = std::move(handler)](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->ServeHTTP(w, req);
  };
}

// The handlers whose building cannot fail: the business families over their stores.
void BuildBusinessHandlers(const Stores& s, routeHandlers& r) {
  r.itemList = items::NewHandler(s.items);
  r.itemManagement = items::NewManagementHandler(s.items);
  r.classification = items::NewClassificationHandler(s.items);
  r.customer = customers::NewHandler(s.customers);
  r.inquiry = inquiries::NewHandler(s.inquiries);
  r.cost = costs::NewHandler(s.costs);
  r.costAnalysis = costs::NewAnalysisHandler(s.costs);
  r.caseFlow = caseflow::NewHandler(s.cases);
  r.attachment = attachments::NewHandler(s.attachments);
  r.printLayout = printlayout::NewHandler(s.print_layouts);
  r.publicWorksSettings = publicworks::NewSettingsHandler(s.public_works_settings, s.quote_access);
  r.publicWorksProjectExtension =
      publicworks::NewProjectExtensionHandler(s.project_extensions, s.quote_access);
  const publicworks::workbook::UploadHandler imports = publicworks::workbook::NewUploadHandler(
      s.workbook_imports, publicworks::workbook::InspectBudgetXML);
  r.workbookImport = imports.serve;
  r.workbookPreview = imports.preview;
  r.workbookIssues = imports.issues;
  r.workbookConfirm = publicworks::workbook::NewConfirmationHandler(s.workbook_confirmations);
  const workbookexport::Handler exports =
      workbookexport::NewHandlerWithPCCES(s.workbook_export, s.public_works_export);
  r.workbookExport = exports.serve;
  r.workbookReadiness = exports.readiness;
  r.pccesDiagnostics = platform::pcces::diagnostics::NewHandler(s.diagnostics);
  // One draft handler dispatches GET, PUT and POST itself.
  const base::http::Handler drafts = varnestras::draft::NewHandler(s.drafts);
  r.draftCreate = drafts;
  r.draftDetail = drafts;
  r.draftUpdate = drafts;
  r.draftList = varnestras::history::NewDraftListHandler(s.history);
  r.saveVersion = varnestras::save::NewHandler(s.saves);
  r.quoteList = varnestras::history::NewListHandler(s.history);
  r.quoteDetail = varnestras::history::NewDetailHandler(s.history);
  r.quoteDraft = varnestras::history::NewDraftHandler(s.history);
  // The members handler comes with member sign-in; until then the quote-access handler answers
  // its paths with 501.
  r.quoteAccess = quoteaccess::NewHandler(s.quote_access);
  r.smartVarnestra = smartvarnestra::NewHandler(s.knowledge, s.quote_access);
  r.agentPairing = agentpairing::NewHandler(s.agent_pairings);
  r.rfqExchange = rfqexchange::NewHandler(s.rfq);
  r.lineSyncCredential = lineinquirysync::NewCredentialHandler(s.secrets.line_sync, s.quote_access);
  r.lineSyncSettings =
      lineinquirysync::NewAutoReplySettingsHandler(s.line_settings, s.quote_access);
  r.lineAnswerCandidate =
      lineinquirysync::NewAnswerCandidateHandler(s.line_answer_candidates, s.quote_access);
}

// The local administrator's handler (returned, for the connector's cloud state later) and the
// software update's.
base::Result<std::shared_ptr<platform::localadmin::Handler>> BuildLocalAdministration(
    const Resources& res, const Stores& s, const Configuration& config, Handlers& h) {
  // A fresh key per start: a restart signs the local administrator out.
  auto admin_sessions = platform::localadmin::NewRandomSessionManager(res.clock);
  if (!admin_sessions) {
    return base::Fail(
        base::Wrap(admin_sessions.error(), "create local administrator session manager"));
  }
  auto local_admin = std::make_shared<platform::localadmin::Handler>(s.local_admin, *admin_sessions,
                                                                     s.local_admin_limiter);
  h.local_admin = Serving(local_admin);
  h.gates.session = [local_admin](base::http::Handler next) {
    return local_admin->Middleware(std::move(next));
  };
  h.gates.terms = [local_admin](base::http::Handler next) {
    return local_admin->TermsMiddleware(std::move(next));
  };
  // A request with an agent token goes to agent (the terms gate onwards); the paired-agent check
  // alone decides it. Every other request goes to other (the session check onwards).
  // The gate needs only the administrator flag and the access stage, which the members store
  // reads in one query; memberView would add the quote-visibility read and then drop it. The row
  // goes on in the request's context, so that GET /api/v1/current-user answers from it instead
  // of reading it a second time.
  std::shared_ptr<platform::members::CurrentUserReader> users = s.members;
  h.gates.maintenance = [users](base::http::Handler next) {
    return platform::publicruntime::NewSystemMaintenanceGate(
        [users](base::Context& ctx, const base::uuid::Uuid& id)
            -> base::Result<platform::publicruntime::MaintenanceUser> {
          base::Result<platform::members::CurrentUser> user = users->CurrentUserOf(ctx, id);
          if (!user) return base::Fail(user.error());
          platform::publicruntime::MaintenanceUser seen{user->is_system_administrator,
                                                        user->company_access_stage};
          ctx = platform::members::WithCurrentUser(ctx, *std::move(user));
          return seen;
        },
        std::move(next));
  };
  auto pairing = std::make_shared<const agentpairing::PairingMiddleware>(
      s.agent_pairings, std::make_shared<const agentpairing::ScopeGate>());
  h.gates.pairing = [pairing](base::http::Handler agent, base::http::Handler other) {
    return pairing->Route(std::move(other), std::move(agent));
  };

  // The update state is a convenience: without it the server still serves, and the next check
  // rebuilds it.
  h.software_update = std::make_shared<platform::softwareupdate::Handler>(
      config.runtime_mode, s.software_update_state, res.clock);
  if (base::Error err = h.software_update->Restore(res.ctx)) {
    base::log::Info("software update state restore failed: {}", err.Message());
  }
  h.routes.softwareUpdate = Serving(h.software_update);
  return local_admin;
}

base::Error BuildAIHandlers(const Resources& res, const Stores& s, routeHandlers& r) {
  auto ai = newAIRouteHandlers(res.ctx,
                               {.pool = res.pool,
                                .historyReads = s.history_reads,
                                .users = s.members,
                                .secrets = s.secrets.ai_provider,
                                .configuration = s.ai_provider_configuration,
                                .agents = res.agents,
                                .clock = res.clock,
                                .lineAnswerRetrievalAvailable = res.answer_retrieval != nullptr});
  if (!ai) return base::Wrap(ai.error(), "recover interrupted AI jobs");
  r.aiInquiry = ai->inquiry;
  r.aiMaterial = ai->material;
  r.aiDiscount = ai->discount;
  r.aiItemNumbering = ai->itemNumbering;
  r.aiProviderConfiguration = ai->providerConfiguration;
  r.aiProviderSchemas = ai->providerSchemas;
  r.aiProviderTests = ai->providerTests;
  r.aiProviderModels = ai->providerModels;
  r.aiAvailability = ai->availability;
  return {};
}

// The web application (when a folder is configured) and the health probes.
base::Error BuildFrameHandlers(const Resources& res, const Configuration& config,
                               routeHandlers& r) {
  if (!config.web_dir.empty()) {
    auto web = platform::webapp::WebApp::New(config.web_dir);
    if (!web) return base::Wrap(web.error(), "load web application");
    r.webApp = web->AsHandler();
  }
  auto readiness = std::make_shared<const platform::health::Readiness>(
      std::make_shared<platform::health::PoolDatabase>(res.pool), res.latest_migration_version,
      config.attachment_dir);
  r.health = &platform::health::ServeLive;
  r.healthLive = &platform::health::ServeLive;
  r.healthReady = Serving(readiness);
  return {};
}

// The clients of the maker's services and what depends on them: the product-exchange authority
// and the execution billing's device settings, the B2B gateway, LINE sync, the credential restore
// and the company connector.
base::Error ConnectMakerServices(Resources& res, const Stores& s, const Configuration& config,
                                 Handlers& h, platform::localadmin::Handler& local_admin) {
  routeHandlers& r = h.routes;
  const std::string& activation_endpoint = config.connector_activation_endpoint;
  auto base_url = platform::companyconnection::VelmarisBaseURL(activation_endpoint);
  if (!base_url) return base::Wrap(base_url.error(), "configure product exchange authority");
  auto authority = platform::localtransfer::authority::New(
      *base_url, [secrets = s.secrets.connector](const base::Context& c) {
        return platform::companyconnection::InstallationCredential(c, *secrets);
      });
  if (!authority) return base::Wrap(authority.error(), "configure product exchange authority");
  const auto transfer_io =
      platform::companions::TransferIO(platform::companions::ExecutablePath, config.attachment_dir);
  if (transfer_io.helper_path.empty()) {
    base::log::Info("transfer I/O helper unknown: the server's own executable path is not known");
  } else {
    LogCompanionProgram("transfer I/O helper", transfer_io.helper_path);
  }
  s.billing->SetDeviceSettings(
      {.authority = *authority,
       .device_dir = (std::filesystem::path(base::fsutil::DirPath(config.attachment_dir)) /
                      "product-exchange")
                         .string(),
       .device_origin = *base_url,
       .transfer_io_path = transfer_io.helper_path,
       .transfer_io_state_dir = transfer_io.state_dir});
  s.billing->SetSiblingDeliveries(
      executionbilling::sibling::delivery::NewStoreSiblingDeliveries(*s.billing, s.quote_access));
  if (!res.offline) h.billing->RestoreProductListener(res.ctx, config.attachment_dir);
  r.executionBilling = Gate(res, config, Serving(h.billing));

  // A broken embedded schema is a broken build: stop before serving anything.
  if (base::Error err = rfqexchange::CompileSchemas()) return err;
  platform::b2b::gateway::Config gateway_config;
  gateway_config.Pool = res.pool;
  gateway_config.Bindings = s.bindings;
  gateway_config.ConnectorSecrets = s.secrets.connector;
  gateway_config.ActivationEndpoint = activation_endpoint;
  gateway_config.Product = "VARNESTRA";
  gateway_config.Receive = [rfq = s.rfq](const base::Context& c,
                                         platform::b2b::gateway::Client& directory,
                                         const platform::b2b::gateway::Received& document) {
    rfqexchange::ClientDirectory listed(directory);
    return rfq->ImportFromGateway(c, listed, document);
  };
  gateway_config.Now = res.clock;
  if (platform::runtimeconfig::IsInstalledMode(config.runtime_mode)) {
    gateway_config.SealingKey = std::make_shared<platform::b2b::secrets::MachineSealingKey>();
  }
  auto gateway = platform::b2b::gateway::New(std::move(gateway_config));
  if (!gateway) return base::Wrap(gateway.error(), "configure B2B gateway");
  h.b2b = *gateway;

  // The answer worker of a "REVIEW_REQUIRED" run: a model client made from the provider
  // configuration as it stands at each generation, the published knowledge and the answer
  // retrieval (absent when it did not start, which fails generation).
  auto line_answer_workers =
      [pool = res.pool, clock = res.clock, configuration = s.ai_provider_configuration,
       secrets = s.secrets.ai_provider, agents = res.agents,
       knowledge = std::make_shared<LineKnowledge>(s.knowledge),
       retrieval = res.answer_retrieval
                       ? std::make_shared<LineAnswerRetrieval>(res.answer_retrieval)
                       : nullptr](std::shared_ptr<const lineinquirysync::SyncClient> client)
      -> std::shared_ptr<lineinquirysync::AnswerRunWorker> {
    return std::make_shared<lineinquirysync::AnswerWorker>(lineinquirysync::AnswerWorkerDeps{
        .pool = pool,
        .reporter = std::move(client),
        .models =
            [pool, clock, configuration, secrets, agents](const base::Context& ctx) {
              return platform::ai::NewConfiguredModelClient(ctx, pool, configuration, clock,
                                                            ai::TaskContracts(), {secrets}, agents);
            },
        .knowledge = knowledge,
        .retrieval = retrieval,
        .clock = clock,
    });
  };
  auto line_runner = std::make_shared<lineinquirysync::Runner>(lineinquirysync::RunnerConfig{
      .bindings = s.bindings,
      .credentials = s.secrets.line_sync,
      .acknowledgements = s.line_importer,
      .result_workers =
          [pool = res.pool,
           clock = res.clock](std::shared_ptr<const lineinquirysync::ResultReporter> reporter) {
            return std::make_shared<lineinquirysync::ResultOutboxWorker>(pool, std::move(reporter),
                                                                         clock);
          },
      .base_url = *base_url,
      .sync_clients = {},
      .answer_workers = line_answer_workers,
      .settings = s.line_settings,
      .clock = res.clock,
  });
  auto line_coordinator = std::make_shared<lineinquirysync::SyncCoordinator>(line_runner);
  h.trigger_worker =
      std::make_shared<lineinquirysync::TriggerQueueWorker>(res.pool, line_coordinator, res.clock);
  r.lineSyncRun =
      Gate(res, config, lineinquirysync::NewRunHandler(line_coordinator, s.quote_access));
  // One restore handler serves both sides: the public proof answers for the local attempt.
  auto credential_restore = std::make_shared<credentialrestoreproof::Handler>(
      s.bindings, s.secrets.connector,
      credentialrestoreproof::RestoreClientFactory(activation_endpoint), res.clock);
  h.credential_restore = Gate(res, config, credentialrestoreproof::NewHandler(credential_restore));

  // The public side's record: the same handler instances, with their own source gates where the
  // handler faces the network, and the B2B replies, which only members reach.
  routeHandlers public_routes = r;
  public_routes.rfqGateway =
      Gate(res, config,
           rfqexchange::NewGatewayHandler(
               s.rfq, std::make_shared<rfqexchange::QuoteAccessVersions>(s.quote_access),
               s.quote_access, std::make_shared<rfqexchange::ClientGateway>(h.b2b)));
  public_routes.executionBilling = Gate(res, config, Serving(h.billing));
  public_routes.lineSyncRun =
      Gate(res, config, lineinquirysync::NewRunHandler(line_coordinator, s.quote_access));
  h.public_origin = {
      .activationEndpoint = activation_endpoint,
      .connectorSecrets = s.secrets.connector,
      .bindings = s.bindings,
      .sessionSecrets = platform::auth::NewOAuthSessionSecretReader(config.runtime_mode),
      .claimer = std::make_shared<platform::auth::PostgresIdentityClaimer>(res.pool, res.clock),
      .localUsers = std::make_shared<platform::publicruntime::PostgresLocalUserLoader>(res.pool),
      // The company access gate reads only the administrator flag and the access stage, which the
      // members store reads in one query; memberView would add the quote-visibility read to every
      // request through the tunnel and then drop it.
      .currentUsers = s.members,
      .lineSyncTrigger =
          Gate(res, config,
               lineinquirysync::NewTriggerHandler(
                   s.bindings, s.secrets.line_sync,
                   std::make_shared<lineinquirysync::PostgresTriggerQueue>(res.pool, res.clock),
                   res.clock)),
      .b2bEnrollment = Gate(res, config, h.b2b->EnrollmentHandler()),
      .b2bTrigger = Gate(res, config, h.b2b->TriggerHandler()),
      .credentialProof =
          Gate(res, config, credentialrestoreproof::NewProofHandler(credential_restore)),
      .handlers = std::move(public_routes),
  };
  auto public_router = newPublicRuntimeRouter(h.public_origin);
  if (!public_router) return base::Wrap(public_router.error(), "configure public origin");

  auto connector = platform::companyconnection::NewConnectorWithPublicOriginRouter(
      res.ctx, s.bindings, activation_endpoint, res.cloudflared_path,
      [b2b = h.b2b](const base::Context& c) { b2b->AutoEnable(c); }, *public_router,
      s.secrets.connector);
  if (!connector) return base::Wrap(connector.error(), "configure company connector");
  res.connector = *connector;
  r.companyConnection = Gate(
      res, config,
      platform::companyconnection::NewHandler(res.connector, [b2b = h.b2b](const base::Context& c) {
        return b2b->ConnectionStatus(c);
      }));
  local_admin.WithCloudState(
      [connector = res.connector] { return connector->Status().cloud_state; });
  return {};
}

}  // namespace

base::Result<Handlers> BuildHandlers(Resources& res, const Stores& s, const Configuration& config) {
  Handlers h;
  // One pairing window, shared by the handler and the listener that stops it.
  const auto pairing = std::make_shared<executionbilling::exchange::productPairing>();
  auto listener = std::make_shared<executionbilling::exchange::productListener>(s.billing, pairing);
  h.billing = std::make_shared<executionbilling::Handler>(s.billing, pairing, listener);
  if (base::Error err =
          h.billing->StartLAN(res.ctx, config.field_link_addr, config.field_link_state_dir,
                              config.attachment_dir, config.field_link_advertised_endpoint)) {
    return base::Fail(base::Wrap(err, "start local field link"));
  }
  BuildBusinessHandlers(s, h.routes);
  auto local_admin = BuildLocalAdministration(res, s, config, h);
  if (!local_admin) return base::Fail(local_admin.error());
  if (base::Error err = BuildAIHandlers(res, s, h.routes)) return base::Fail(err);
  if (base::Error err = BuildFrameHandlers(res, config, h.routes)) return base::Fail(err);
  if (base::Error err = ConnectMakerServices(res, s, config, h, **local_admin)) {
    return base::Fail(err);
  }
  return h;
}
