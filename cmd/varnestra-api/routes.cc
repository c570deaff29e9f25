/*
 * Keeps the table of loopback route families and puts it on a mux. A row ties a family's name and
 * patterns to one member of routeHandlers through a member pointer, so the table is constant while
 * the handlers are supplied at registration. registerRoutes passes the table to RegisterFamilies,
 * which stops at the first error. NeverBlocks answers from the same table, without a mux or
 * handlers, whether a request belongs to a family marked as never blocking. NeverBlockingPath is
 * the test both sides share, so a marked pattern is either recognised by path or refused at
 * registration.
 */
#include "cmd/varnestra-api/routes.h"

#include <algorithm>
#include <optional>
#include <string>

#include "internal/agentpairing/agentpairing.h"
#include "internal/ai/inquiry_service.h"
#include "internal/attachments/attachments.h"
#include "internal/caseflow/caseflow.h"
#include "internal/costs/costs.h"
#include "internal/customers/customers.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/inquiries/inquiries.h"
#include "internal/items/items.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "internal/printlayout/printlayout.h"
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
#include "platform/companyconnection/connector.h"
#include "platform/health/health.h"
#include "platform/pcces/diagnostics/diagnostics.h"
#include "platform/softwareupdate/softwareupdate.h"
#include "platform/webapp/webapp.h"

namespace {

namespace history = varnestras::history;
namespace draft = varnestras::draft;
namespace save = varnestras::save;
namespace workbook = publicworks::workbook;
namespace ai_provider = platform::ai;

using R = routeHandlers;

// The path of a pattern that the listener can recognise by its path alone, without asking the
// mux: a GET of one literal path, which no other loopback pattern is more specific than.
std::optional<std::string_view> NeverBlockingPath(std::string_view pattern) {
  // The slash belongs to the prefix, so a pattern with another method, or with a host before its
  // path, does not match.
  constexpr std::string_view kGet = "GET /";
  // Refuses wildcards, further spaces and a trailing slash, which includes the bare "GET /". For
  // example, "GET /a/{id}" gives nullopt while "GET /a/b" passes.
  if (!pattern.starts_with(kGet) || pattern.find_first_of("{ ", kGet.size()) != pattern.npos ||
      pattern.ends_with('/')) {
    return std::nullopt;
  }
  // Steps back one character to keep the leading slash: the prefix has 5 characters, so "GET /a/b"
  // is cut at 4 and gives "/a/b". The result is a view into pattern and lives no longer than its
  // text.
  return pattern.substr(kGet.size() - 1);
}

}  // namespace

// Rows are positional: name, handler field, pattern lists, optional, body limits, never_blocks.
// Trailing values left out take their defaults, so a short row is a required family without body
// limits of its own. To set never_blocks, the two values before it must be written out, as the
// health row does. The vector is never freed, so references and views into it hold until the
// process ends. Row order is registration order, and so decides which error is reported first.
const std::vector<RouteFamily>& LoopbackRouteFamilies() {
  // Built once, on first use; read-only afterwards.
  static const std::vector<RouteFamily>* families = new std::vector<RouteFamily>{
      {"rfqExchange", &R::rfqExchange, {rfqexchange::kRoutes}, true, rfqexchange::kBodyLimits},
      {"itemList", &R::itemList, {items::kListRoutes}},
      {"itemManagement", &R::itemManagement, {items::kManagementRoutes}},
      {"classification", &R::classification, {items::kClassificationRoutes}},
      {"customer", &R::customer, {customers::kRoutes}},
      {"inquiry", &R::inquiry, {inquiries::kRoutes}},
      {"aiInquiry", &R::aiInquiry, {ai::kInquiryRoutes}},
      {"aiMaterial", &R::aiMaterial, {ai::kMaterialRoutes}, false, ai::kMaterialBodyLimits},
      {"aiDiscount", &R::aiDiscount, {ai::kDiscountRoutes}, false, ai::kDiscountBodyLimits},
      {"aiItemNumbering",
       &R::aiItemNumbering,
       {ai::kItemNumberingRoutes},
       false,
       ai::kItemNumberingBodyLimits},
      {"aiProviderConfiguration",
       &R::aiProviderConfiguration,
       {ai_provider::kProviderConfigurationRoutes}},
      {"aiProviderSchemas", &R::aiProviderSchemas, {ai_provider::kProviderSchemasRoutes}},
      {"aiProviderTests", &R::aiProviderTests, {ai_provider::kProviderTestsRoutes}},
      {"aiProviderModels", &R::aiProviderModels, {ai_provider::kProviderModelsRoutes}},
      {"aiAvailability", &R::aiAvailability, {ai_provider::kAvailabilityRoutes}},
      {"smartVarnestra", &R::smartVarnestra, {smartvarnestra::kRoutes}},
      {"cost", &R::cost, {costs::kRoutes}},
      {"costAnalysis", &R::costAnalysis, {costs::kAnalysisRoutes}},
      {"caseFlow", &R::caseFlow, {caseflow::kRoutes}},
      {"executionBilling", &R::executionBilling, {executionbilling::kRoutes}, true},
      {"attachment", &R::attachment, {attachments::kRoutes}},
      {"printLayout", &R::printLayout, {printlayout::kRoutes}},
      {"quoteAccess", &R::quoteAccess, {quoteaccess::kRoutes, quoteaccess::kMemberRoutes}},
      {"workbookExport", &R::workbookExport, {workbookexport::kRoutes}},
      {"workbookReadiness", &R::workbookReadiness, {workbookexport::kReadinessRoutes}, true},
      {"companyConnection", &R::companyConnection, {platform::companyconnection::kRoutes}},
      {"lineSyncCredential", &R::lineSyncCredential, {lineinquirysync::kCredentialRoutes}},
      {"lineSyncSettings", &R::lineSyncSettings, {lineinquirysync::kSettingsRoutes}, true},
      {"lineSyncRun", &R::lineSyncRun, {lineinquirysync::kRunRoutes}},
      {"lineAnswerCandidate", &R::lineAnswerCandidate, {lineinquirysync::kAnswerCandidateRoutes}},
      {"softwareUpdate", &R::softwareUpdate, {platform::softwareupdate::kRoutes}},
      {"publicWorksSettings", &R::publicWorksSettings, {publicworks::kSettingsRoutes}},
      {"publicWorksProjectExtension",
       &R::publicWorksProjectExtension,
       {publicworks::kProjectExtensionRoutes},
       true},
      {"workbookImport", &R::workbookImport, {workbook::kImportRoutes}},
      {"pccesDiagnostics",
       &R::pccesDiagnostics,
       {platform::pcces::diagnostics::kRoutes},
       false,
       platform::pcces::diagnostics::kBodyLimits},
      {"workbookPreview", &R::workbookPreview, {workbook::kPreviewRoutes}},
      {"workbookIssues", &R::workbookIssues, {workbook::kIssuesRoutes}},
      {"workbookConfirm", &R::workbookConfirm, {workbook::kConfirmRoutes}},
      {"draftCreate", &R::draftCreate, {draft::kCreateRoutes}, false, draft::kCreateBodyLimits},
      {"draftDetail", &R::draftDetail, {draft::kDetailRoutes}},
      {"draftList", &R::draftList, {history::kDraftListRoutes}},
      {"draftUpdate", &R::draftUpdate, {draft::kUpdateRoutes}, false, draft::kUpdateBodyLimits},
      {"saveVersion", &R::saveVersion, {save::kRoutes}, false, save::kBodyLimits},
      {"quoteList", &R::quoteList, {history::kListRoutes}},
      {"quoteDetail", &R::quoteDetail, {history::kDetailRoutes}},
      {"quoteDraft", &R::quoteDraft, {history::kDraftRoutes}},
      {"agentPairing", &R::agentPairing, {agentpairing::kRoutes}, true},
      {"health", &R::health, {platform::health::kHealthRoutes}, false, {}, true},
      {"healthLive", &R::healthLive, {platform::health::kLiveRoutes}, false, {}, true},
      {"healthReady", &R::healthReady, {platform::health::kReadyRoutes}},
      {"webApp", &R::webApp, {platform::webapp::kRoutes}, true},
  };
  return *families;
}

// Nothing is rolled back on error: patterns registered before the failure stay on the mux, so a
// mux that got an error here is only partly filled. Errors begin with the family's name to lead
// back to the table row.
base::Error RegisterFamilies(base::http::ServeMux& mux, const std::vector<RouteFamily>& families,
                             const routeHandlers& handlers) {
  for (const RouteFamily& family : families) {
    const base::http::Handler& handler = handlers.*family.field;
    if (!handler) {
      // Skips the whole family, its body limits included, so an optional feature that is switched
      // off adds no patterns. A required family without a handler fails instead, which catches a
      // forgotten assignment at start-up.
      if (family.optional) continue;
      return base::Error(std::string(family.name) + ": no handler");
    }
    for (std::span<const std::string_view> list : family.patterns) {
      for (std::string_view pattern : list) {
        if (base::Error err = mux.Handle(pattern, handler)) {
          return base::Wrap(err, std::string(family.name));
        }
        // NeverBlocks silently leaves out a pattern it cannot reduce to a path. Failing here makes
        // such a row visible: a marked family with "GET /a/{id}" stops registration.
        if (family.never_blocks && !NeverBlockingPath(pattern)) {
          return base::Error(std::string(family.name) + ": pattern \"" + std::string(pattern) +
                             "\" cannot be said to never block");
        }
      }
    }
    // Limits name their pattern themselves and are set once all of the family's patterns are on
    // the mux.
    for (const base::http::RouteBodyLimit& limit : family.body_limits) {
      if (base::Error err = mux.SetBodyLimit(limit.pattern, limit.max_bytes)) {
        return base::Wrap(err, std::string(family.name));
      }
    }
  }
  return {};
}

// True only for a GET or HEAD of a path listed by a marked family. It reads the table, not the
// mux, so it does not tell whether a handler was registered.
bool NeverBlocks(std::string_view method, std::string_view path) {
  // Built once, on first use; read-only afterwards.
  static const std::vector<std::string_view>* paths = [] {
    // Like the table, this list is never freed. Its views point into the pattern text, which
    // therefore has to outlive it.
    auto* out = new std::vector<std::string_view>;
    for (const RouteFamily& family : LoopbackRouteFamilies()) {
      if (!family.never_blocks) continue;
      for (std::span<const std::string_view> list : family.patterns) {
        for (std::string_view pattern : list) {
          if (auto p = NeverBlockingPath(pattern)) out->push_back(*p);
        }
      }
    }
    return out;
  }();
  // The patterns name only GET, but HEAD for the same path is accepted as well.
  if (method != "GET" && method != "HEAD") return false;
  // The comparison is exact: with "/a/b" listed, "/a/b/" and "/a/b?x=1" both give false, so the
  // caller must pass the path without its query. A linear search is enough for the few marked
  // paths.
  return std::find(paths->begin(), paths->end(), path) != paths->end();
}

// Uses the full table, so each family not marked optional needs its handler set in handlers before
// this call.
base::Error registerRoutes(base::http::ServeMux& mux, const routeHandlers& handlers) {
  return RegisterFamilies(mux, LoopbackRouteFamilies(), handlers);
}
