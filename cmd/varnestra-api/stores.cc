/*
 * Builds the object graph of the server's stores from the pool, the clock and the configuration.
 * BuildStores first picks the secret stores for the runtime mode and sizes the pool share for long
 * reads, then creates the stores from the least dependent to the most, handing earlier ones to
 * later ones as shared pointers. Two adapters near the top turn initial-data installation and
 * provider configuration into callbacks that run later, when the local-admin store or the LINE
 * settings call them. Since a dependency is passed at construction, a store moved above one it
 * uses would receive a null pointer.
 */
#include "cmd/varnestra-api/stores.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log/logger.h"
#include "internal/initialdata/initialdata.h"
#include "platform/embedding/answer_retrieval.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace {

// The demonstration data goes in with the first setup's transaction; its files under the
// attachment directory are removed again when that commit is known not to have happened.
platform::localadmin::FirstRunHook LocalAdminFirstRun(std::string attachment_dir) {
  // The directory is captured by value because the hook outlives this call and the configuration
  // reference it came from.
  return [attachment_dir = std::move(attachment_dir)](
             const base::Context& ctx,
             base::pg::Tx& tx) -> base::Result<platform::localadmin::FirstRunFinisher> {
    // Rows written through tx roll back with the setup's transaction, but files do not, so the
    // installer hands back what the finisher needs to settle them once the commit's outcome is
    // known.
    auto cleanup = initialdata::InstallDemoV1InTransaction(ctx, tx, attachment_dir);
    if (!cleanup) return base::Fail(cleanup.error());
    // Success with an empty cleanup leaves nothing to settle after the commit, so the finisher is
    // empty too; an error above fails the hook instead.
    if (!*cleanup) return platform::localadmin::FirstRunFinisher{};
    // Runs after the commit attempt and receives its error. The notice is logged only when
    // finalizing returns no error, so a failed setup does not announce demonstration data.
    return [cleanup = *cleanup](const base::Error& commit_err) {
      base::Error err = initialdata::FinalizeDemoV1Commit(commit_err, cleanup);
      if (!err) base::log::Info("{}", initialdata::kDemoInstalledNotice);
      return err;
    };
  };
}

// The provider configuration as the LINE answers' availability reads it.
platform::embedding::ProviderConfigurationReader AnswerProviderConfiguration(
    std::shared_ptr<platform::ai::ProviderConfigurationStore> store) {
  // The captured pointer shares ownership of the store, and each call reads it again, so a
  // configuration changed at run time is seen without rebuilding the reader.
  return [store = std::move(store)](
             const base::Context& ctx) -> base::Result<platform::embedding::ProviderConfiguration> {
    auto read = store->Read(ctx);
    if (!read) return base::Fail(read.error());
    platform::embedding::ProviderConfiguration config{
        .Enabled = read->Enabled,
        .Adapter = read->Adapter,
        .AuthenticationMode = read->AuthenticationMode,
        .HasAPIKey = read->HasAPIKey,
        .Endpoint = read->Endpoint,
        .Model = read->Model,
        .StructuredTextVerifiedAt = std::nullopt,
    };
    // The two sides use different time types, so the value crosses as microseconds since the Unix
    // epoch: 1,700,000,000,000,000 becomes 2023-11-14 22:13:20 UTC. A missing time stays nullopt
    // rather than turning into the epoch, which would read as verified in 1970.
    if (read->StructuredTextVerifiedAt) {
      config.StructuredTextVerifiedAt = std::chrono::system_clock::time_point(
          std::chrono::microseconds(read->StructuredTextVerifiedAt->UnixMicros()));
    }
    return config;
  };
}

}  // namespace

SecretStores ChooseSecretStores(std::string_view runtime_mode) {
  if (platform::runtimeconfig::IsInstalledMode(runtime_mode)) {
    auto connector = std::make_shared<platform::companyconnection::MachineSecretStore>();
    // No installer writes the first value; without it every pairing would fail. A failure shows
    // later as the connector's CONNECTOR_SECRET_UNAVAILABLE.
    (void)connector->CreateIdleIfMissing(base::Context::Background());
    return {
        .ai_provider = std::make_shared<platform::ai::MachineProviderSecretStore>(),
        .connector = std::move(connector),
        .line_sync = lineinquirysync::NewRuntimeCredentialStore(runtime_mode),
    };
  }
  // The in-memory connector secret starts as the idle state, so here too the connector finds a
  // value on its first read.
  return {
      .ai_provider = std::make_shared<platform::ai::MemoryProviderSecretStore>(),
      .connector =
          std::make_shared<platform::companyconnection::MemorySecretStore>(R"({"state":"idle"})"),
      .line_sync = lineinquirysync::NewRuntimeCredentialStore(runtime_mode),
  };
}

// Both divisions round down and the smaller quotient wins: 10 connections on 8 processors give
// min(2, 4) = 2, and 40 on 4 give min(10, 2) = 2. With 3 connections or 1 processor a quotient is
// 0, which the outer max lifts to 1 so that these reads can still run.
int HistoryReadLeases(int max_conns, int processors) {
  return std::max(1, std::min(max_conns / 4, processors / 2));
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread. The call fails when the kernel's mask is larger than
  // cpu_set_t; the answer is then 1, which keeps the history share at its minimum of one lease.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Stores BuildStores(const Resources& res, const Configuration& config) {
  const base::pg::Pool& pool = res.pool;
  const base::Clock& clock = res.clock;
  Stores s;
  s.secrets = ChooseSecretStores(config.runtime_mode);
  // Set before the item, inquiry, case and print-layout stores below, which take this share beside
  // or after the full pool.
  s.history_reads =
      pool.Share(HistoryReadLeases(pool.max_conns(), UsableProcessors()), kHistoryReadsWaiting);
  // Item photos and print assets decode through one gate, so that the slots bound the whole
  // server's decoding memory rather than each store's.
  s.image_decodes = std::make_shared<base::image::DecodeSlots>();
  s.members = std::make_shared<platform::members::Store>(pool, clock);
  s.quote_access = std::make_shared<quoteaccess::Store>(pool, clock, s.members);

  // Up to the case flow, in the order later stores depend on them.
  s.public_works_settings = std::make_shared<publicworks::SettingsStore>(pool, clock);
  s.project_extensions = std::make_shared<publicworks::ProjectExtensionStore>(pool, clock);
  s.project_formats = std::make_shared<publicworks::ProjectFormatPolicy>(s.public_works_settings);
  s.drafts = std::make_shared<varnestras::draft::PostgresStore>(pool, clock, s.quote_access,
                                                                s.project_formats);
  // Created before the save store, which is given this same outbox.
  s.line_results = std::make_shared<lineinquirysync::ResultOutboxStore>();
  s.saves = std::make_shared<varnestras::save::PostgresStore>(
      pool, clock, res.location, s.quote_access,
      std::make_shared<publicworks::workbook::VersionSnapshotWriter>(), s.line_results);
  s.history = std::make_shared<varnestras::history::Store>(pool, clock, s.quote_access);
  s.items = std::make_shared<items::Store>(pool, s.history_reads, clock, s.image_decodes);
  s.customers = std::make_shared<customers::Store>(pool, clock, s.quote_access, s.project_formats);
  s.inquiries = std::make_shared<inquiries::Store>(pool, s.history_reads, clock);
  s.costs = std::make_shared<costs::Store>(pool, clock);
  s.cases = std::make_shared<caseflow::Store>(pool, s.history_reads, clock, s.quote_access);

  // The stores of the attachment directory and after.
  s.attachments = attachments::NewStore(pool, config.attachment_dir, clock);
  s.billing = std::make_shared<executionbilling::Store>(pool, clock, s.quote_access, s.attachments,
                                                        config.attachment_dir);
  s.print_layouts = std::make_shared<printlayout::Store>(pool, s.history_reads, clock,
                                                         res.print_presets, s.image_decodes);
  s.workbook_imports = std::make_shared<publicworks::workbook::Store>(pool, s.quote_access, clock);
  // The creators wrap the customer and draft stores built above, so a confirmed workbook goes
  // through the same instances as the other consumers of those stores.
  s.workbook_confirmations = std::make_shared<publicworks::workbook::ConfirmationService>(
      pool, s.quote_access, publicworks::workbook::NewProjectCreator(s.customers),
      publicworks::workbook::NewDraftCreator(s.drafts), clock, res.location);
  s.workbook_export = std::make_shared<workbookexport::Service>(
      std::make_shared<workbookexport::PostgresRepository>(
          pool, workbookexport::NewViewAuthorizer(s.quote_access)),
      clock, res.location);
  s.public_works_export = std::make_shared<publicworks::exports::PCCESExportService>(
      s.workbook_export,
      std::make_shared<publicworks::exports::PostgresPCCESProjectRepository>(pool));
  s.knowledge = std::make_shared<smartvarnestra::Store>(pool, clock);
  s.agent_pairings = std::make_shared<agentpairing::Store>(pool, clock, s.quote_access);
  s.diagnostics = platform::pcces::diagnostics::NewPostgresStore(pool);

  s.local_admin = std::make_shared<platform::localadmin::Store>(
      pool, clock,
      std::vector<platform::localadmin::Option>{
          platform::localadmin::WithBusinessTables(std::vector<std::string>(
              std::begin(initialdata::kBusinessTables), std::end(initialdata::kBusinessTables))),
          platform::localadmin::WithInitialData(LocalAdminFirstRun(config.attachment_dir))});
  s.local_admin_limiter = std::make_shared<platform::localadmin::FailureLimiter>(clock);
  s.software_update_state =
      std::make_shared<platform::softwareupdate::PostgresStateStore>(pool, clock);
  s.ai_provider_configuration =
      std::make_shared<platform::ai::ProviderConfigurationStore>(pool, clock);
  // Takes the history store itself rather than the quote-access store.
  s.rfq = std::make_shared<rfqexchange::Store>(pool, s.history, clock);
  s.bindings = std::make_shared<platform::companyconnection::PostgresBindingStore>(pool, clock);

  // The provider configuration is read through the callback, but whether answer retrieval exists
  // is decided here once, so res.answer_retrieval must be set before BuildStores is called;
  // setting it later would not change the availability.
  s.line_settings = std::make_shared<lineinquirysync::PostgresAutoReplySettingsStore>(
      pool, clock,
      platform::embedding::ReviewRequiredAvailability(
          AnswerProviderConfiguration(s.ai_provider_configuration),
          res.answer_retrieval != nullptr));
  s.line_answer_candidates = std::make_shared<lineinquirysync::AnswerCandidateStore>(pool, clock);
  s.line_importer = std::make_shared<lineinquirysync::Importer>(pool, clock);
  return s;
}
