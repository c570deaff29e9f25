// Start-up stage 3: every store of the server, built once, in the order later stores depend on
// them, each receiving the pool, the clock and the other stores it needs. Building them reads and
// writes nothing, so this stage cannot fail. One quote-access store, one attachment store, one
// gate for full image decodes and one choice of secret stores serve every consumer.
#pragma once

#include <memory>

#include "base/image/inspect.h"
#include "cmd/varnestra-api/configuration.h"
#include "cmd/varnestra-api/resources.h"
#include "internal/agentpairing/agentpairing.h"
#include "internal/attachments/attachments.h"
#include "internal/caseflow/caseflow.h"
#include "internal/costs/costs.h"
#include "internal/customers/customers.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/inquiries/inquiries.h"
#include "internal/items/items.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "internal/printlayout/printlayout.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/publicworks.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "internal/varnestras/draft/draft.h"
#include "internal/varnestras/history/history.h"
#include "internal/varnestras/save/save.h"
#include "internal/workbookexport/workbookexport.h"
#include "platform/ai/handlers.h"
#include "platform/ai/provider.h"
#include "platform/ai/secret_store.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector.h"
#include "platform/localadmin/store.h"
#include "platform/members/store.h"
#include "platform/pcces/diagnostics/diagnostics.h"
#include "platform/softwareupdate/softwareupdate.h"

// The secret stores of one runtime mode: the machine secrets in installed mode, memory or
// "unavailable" otherwise, chosen by the one test of the mode.
struct SecretStores {
  std::shared_ptr<platform::ai::ProviderSecretStore> ai_provider;
  std::shared_ptr<platform::companyconnection::ConnectorSecretStore> connector;
  std::shared_ptr<lineinquirysync::CredentialStore> line_sync;
};
SecretStores ChooseSecretStores(std::string_view runtime_mode);

// Every store is safe for concurrent use: handlers on many threads share them.
// The connections that reads whose work grows with the company's whole history may hold at
// once: a quarter of the pool's max_conns, and no more than half of the processors the program
// may run on, at least one. Each such read keeps one processor of the database busy for seconds,
// and the database shares the machine with the server: beyond that, they would only slow each
// other and leave no processor free for the short requests, which also need a connection of the
// pool's rest. The pool's size comes from the database URL (pool_max_conns), 10 when it says
// nothing.
int HistoryReadLeases(int max_conns, int processors);
// The reads of each lane of that share (the case list, each item list, the inquiry list, the print
// image assets, the AI inquiry starts) that may wait for a turn at once; more are answered 503 at
// once. A waiting read keeps a handler thread: the six lanes together hold at most 192 of the
// server's 1,024, and 32 turns of a list are already a long wait on a small machine.
inline constexpr int kHistoryReadsWaiting = 32;
// The processors this process may run on (its affinity, which a container or taskset narrows).
int UsableProcessors();

struct Stores {
  SecretStores secrets;
  // The pool's share for those reads: the case list and its search; the start of an AI inquiry
  // job, which weighs the lines of every quote version the actor may see; the quotable item list
  // and the item-price list; the inquiry list; and the print image assets with their bytes.
  base::pg::Pool history_reads;
  // Full decodes of uploaded images, for the item photos and the print assets together.
  std::shared_ptr<base::image::DecodeSlots> image_decodes;
  std::shared_ptr<platform::members::Store> members;
  std::shared_ptr<quoteaccess::Store> quote_access;

  std::shared_ptr<publicworks::SettingsStore> public_works_settings;
  std::shared_ptr<publicworks::ProjectExtensionStore> project_extensions;
  std::shared_ptr<publicworks::ProjectFormatPolicy> project_formats;
  std::shared_ptr<varnestras::draft::PostgresStore> drafts;
  std::shared_ptr<lineinquirysync::ResultOutboxStore> line_results;
  std::shared_ptr<varnestras::save::PostgresStore> saves;
  std::shared_ptr<varnestras::history::Store> history;
  std::shared_ptr<items::Store> items;
  std::shared_ptr<customers::Store> customers;
  std::shared_ptr<inquiries::Store> inquiries;
  std::shared_ptr<costs::Store> costs;
  std::shared_ptr<caseflow::Store> cases;

  std::shared_ptr<attachments::Store> attachments;
  std::shared_ptr<executionbilling::Store> billing;
  std::shared_ptr<printlayout::Store> print_layouts;
  std::shared_ptr<publicworks::workbook::Store> workbook_imports;
  std::shared_ptr<publicworks::workbook::ConfirmationService> workbook_confirmations;
  std::shared_ptr<workbookexport::Service> workbook_export;
  std::shared_ptr<publicworks::exports::PCCESExportService> public_works_export;
  std::shared_ptr<smartvarnestra::Store> knowledge;
  std::shared_ptr<agentpairing::Store> agent_pairings;
  std::shared_ptr<platform::pcces::diagnostics::PostgresStore> diagnostics;

  std::shared_ptr<platform::localadmin::Store> local_admin;
  std::shared_ptr<platform::localadmin::FailureLimiter> local_admin_limiter;
  std::shared_ptr<platform::softwareupdate::PostgresStateStore> software_update_state;
  std::shared_ptr<platform::ai::ProviderConfigurationStore> ai_provider_configuration;
  std::shared_ptr<rfqexchange::Store> rfq;
  std::shared_ptr<platform::companyconnection::PostgresBindingStore> bindings;

  std::shared_ptr<lineinquirysync::PostgresAutoReplySettingsStore> line_settings;
  std::shared_ptr<lineinquirysync::AnswerCandidateStore> line_answer_candidates;
  std::shared_ptr<lineinquirysync::Importer> line_importer;
};

Stores BuildStores(const Resources& res, const Configuration& config);
