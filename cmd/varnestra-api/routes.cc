#include "cmd/varnestra-api/routes.h"

#include <set>
#include <string>

#include "internal/attachments/attachments.h"
#include "internal/caseflow/caseflow.h"
#include "internal/inquiries/inquiries.h"
#include "internal/printlayout/printlayout.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "platform/pcces/diagnostics/diagnostics.h"

namespace varnestra_api {
namespace {

constexpr std::string_view kLineCredential[] = {"GET /api/v1/line-sync/credential",
                                                "PUT /api/v1/line-sync/credential"};
constexpr std::string_view kLineSettings[] = {"GET /api/v1/line-sync/settings",
                                              "PUT /api/v1/line-sync/settings"};
constexpr std::string_view kLineRun[] = {"POST /api/v1/line-sync/run"};
constexpr std::string_view kLineAnswerCandidate[] = {
    "GET /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate",
    "PATCH /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate",
    "POST /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate/confirm",
    "POST /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate/discard",
};
constexpr std::string_view kExecutionBilling[] = {
    "GET /api/v1/execution-source-versions",
    "GET /api/v1/execution-cases",
    "GET /api/v1/execution-cases/",
};
constexpr std::string_view kCompanyConnection[] = {"GET /api/v1/company-connection",
                                                   "POST /api/v1/company-connection/pairings"};
constexpr std::string_view kCredentialRestore[] = {
    "POST /api/v1/company-connection/credential-restore",
    "DELETE /api/v1/company-connection/credential-restore",
    "POST /api/v1/company-connection/credential-restore/collect",
};
// Every path under /api/auth/ belongs to the local administrator, known or not, so that an
// unknown one is answered in that family's words.
constexpr std::string_view kLocalAdmin[] = {"/api/auth/"};
constexpr std::string_view kSoftwareUpdate[] = {"GET /api/v1/software-update",
                                                "POST /api/v1/software-update/check"};

constexpr std::string_view kQuoteAccess[] = {
    "GET /api/v1/current-user", "PATCH /api/v1/current-user",
    "GET /api/v1/company-quote-visibility", "PUT /api/v1/company-quote-visibility"};
constexpr std::string_view kAIInquiry[] = {"POST /api/v1/inquiry-todos/{inquiryId}/ai-analysis",
                                           "GET /api/v1/inquiry-todos/{inquiryId}/ai-analysis",
                                           "GET /api/v1/ai-jobs/{jobId}"};
constexpr std::string_view kAIMaterial[] = {"POST /api/v1/material-impact-ai-jobs"};
constexpr std::string_view kAIDiscount[] = {"POST /api/v1/discount-ai-jobs"};
constexpr std::string_view kAIItemNumbering[] = {
    "POST /api/v1/quote-drafts/{draftId}/item-numbering-ai-jobs"};

std::string_view PathOf(std::string_view pattern) {
  const size_t space = pattern.find(' ');
  return space == std::string_view::npos ? pattern : pattern.substr(space + 1);
}

}  // namespace

const std::span<const std::string_view> kInquiryRoutes = inquiries::kRoutes;
const std::span<const std::string_view> kCaseFlowRoutes = caseflow::kRoutes;
const std::span<const std::string_view> kAttachmentRoutes = attachments::kRoutes;
const std::span<const std::string_view> kPrintLayoutRoutes = printlayout::kRoutes;
const std::span<const std::string_view> kPCCESDiagnosticsRoutes =
    platform::pcces::diagnostics::kRoutes;
const std::span<const std::string_view> kKnowledgeRoutes = smartvarnestra::kRoutes;
const std::span<const std::string_view> kRFQExchangeRoutes = rfqexchange::kRoutes;
const std::span<const std::string_view> kLineCredentialRoutes = kLineCredential;
const std::span<const std::string_view> kLineSettingsRoutes = kLineSettings;
const std::span<const std::string_view> kLineRunRoutes = kLineRun;
const std::span<const std::string_view> kLineAnswerCandidateRoutes = kLineAnswerCandidate;
const std::span<const std::string_view> kExecutionBillingRoutes = kExecutionBilling;
const std::span<const std::string_view> kQuoteAccessRoutes = kQuoteAccess;
const std::span<const std::string_view> kAIInquiryRoutes = kAIInquiry;
const std::span<const std::string_view> kAIMaterialRoutes = kAIMaterial;
const std::span<const std::string_view> kAIDiscountRoutes = kAIDiscount;
const std::span<const std::string_view> kAIItemNumberingRoutes = kAIItemNumbering;
const std::span<const std::string_view> kCompanyConnectionRoutes = kCompanyConnection;
const std::span<const std::string_view> kCredentialRestoreRoutes = kCredentialRestore;
const std::span<const std::string_view> kLocalAdminRoutes = kLocalAdmin;
const std::span<const std::string_view> kSoftwareUpdateRoutes = kSoftwareUpdate;

base::Error RegisterFamilies(base::http::ServeMux& mux, const std::vector<RouteFamily>& families) {
  for (const RouteFamily& family : families) {
    std::set<std::string_view> paths;
    for (std::string_view pattern : family.patterns) paths.insert(PathOf(pattern));
    for (std::string_view path : paths) {
      if (base::Error err = mux.Handle(path, family.handler)) {
        return base::Wrap(err, std::string(family.name));
      }
    }
  }
  return {};
}

}  // namespace varnestra_api
