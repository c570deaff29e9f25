#include "cmd/varnestra-api/routes.h"

#include <set>
#include <string>

namespace varnestra_api {
namespace {

constexpr std::string_view kInquiry[] = {
    "GET /api/v1/inquiry-todos",
    "POST /api/v1/inquiry-todos",
    "GET /api/v1/inquiry-todos/{inquiryId}",
    "PATCH /api/v1/inquiry-todos/{inquiryId}",
    "DELETE /api/v1/inquiry-todos/{inquiryId}",
    "POST /api/v1/inquiry-todos/{inquiryId}/customer-assignment",
    "POST /api/v1/inquiry-todos/{inquiryId}/restore",
    "POST /api/v1/inquiry-todos/{inquiryId}/entries",
    "DELETE /api/v1/inquiry-todos/{inquiryId}/entries/{entryId}",
    "POST /api/v1/inquiry-todos/{inquiryId}/status-changes",
    "POST /api/v1/inquiry-todos/{inquiryId}/status-changes/{statusEventId}/reversal",
    "PUT /api/v1/inquiry-todos/{inquiryId}/accepted-result",
};
constexpr std::string_view kCaseFlow[] = {
    "GET /api/v1/quote-cases",
    "GET /api/v1/quote-project-name-suggestions",
    "GET /api/v1/reason-options",
    "POST /api/v1/reason-options",
    "PATCH /api/v1/reason-options/{reasonId}",
    "POST /api/v1/quote-cases/{caseId}/outcome",
    "POST /api/v1/quote-cases/{caseId}/reopen",
    "POST /api/v1/quote-cases/{caseId}/follow-ups",
    "POST /api/v1/quote-cases/{caseId}/follow-ups/{followUpId}/revoke",
    "DELETE /api/v1/quote-cases/{caseId}",
    "POST /api/v1/quote-cases/{caseId}/restore",
    "POST /api/v1/quote-versions/{versionId}/void",
    "POST /api/v1/quote-cases/{caseId}/post-win-status",
    "PUT /api/v1/quote-cases/{caseId}/payment-reminder",
    "DELETE /api/v1/quote-cases/{caseId}/payment-reminders/{reminderId}",
};
constexpr std::string_view kAttachment[] = {
    "GET /api/v1/quote-versions/{versionId}/attachments",
    "POST /api/v1/quote-versions/{versionId}/attachments",
    "POST /api/v1/quote-versions/{versionId}/attachments/{attachmentId}/versions",
    "GET /api/v1/quote-versions/{versionId}/attachment-candidates",
    "POST /api/v1/quote-versions/{versionId}/attachment-links",
    "POST /api/v1/quote-versions/{versionId}/attachment-copies",
    "GET /api/v1/attachment-versions/{attachmentVersionId}/content",
};
constexpr std::string_view kPrintLayout[] = {
    "GET /api/v1/web-print-templates",
    "GET /api/v1/company-print-profile",
    "PUT /api/v1/company-print-profile",
    "GET /api/v1/company-print-default",
    "PUT /api/v1/company-print-default",
    "GET /api/v1/print-image-assets",
    "PUT /api/v1/print-image-assets/{assetId}",
    "POST /api/v1/print-spec-validations",
    "POST /api/v1/print-spec-templates",
    "GET /api/v1/print-spec-defaults",
    "GET /api/v1/print-spec-defaults/{defaultName}",
};
constexpr std::string_view kPCCESDiagnostics[] = {
    "POST /api/v1/pcces-diagnostics",
    "GET /api/v1/pcces-diagnostics",
    "GET /api/v1/pcces-diagnostics/{jobId}",
    "PUT /api/v1/pcces-diagnostics/{jobId}/decisions",
    "GET /api/v1/pcces-diagnostics/{jobId}/report",
    "GET /api/v1/pcces-diagnostics/{jobId}/corrections",
};
constexpr std::string_view kKnowledge[] = {
    "GET /api/v1/smart-varnestra/ai-context",
    "GET /api/v1/smart-varnestra/item-references/{itemId}",
    "PUT /api/v1/smart-varnestra/item-references/{itemId}",
    "DELETE /api/v1/smart-varnestra/item-references/{itemId}",
    "POST /api/v1/smart-varnestra/item-references/{itemId}/publish",
    "POST /api/v1/smart-varnestra/item-references/{itemId}/unpublish",
    "GET /api/v1/smart-varnestra/knowledge-articles",
    "POST /api/v1/smart-varnestra/knowledge-articles",
    "GET /api/v1/smart-varnestra/knowledge-articles/{articleId}",
    "PATCH /api/v1/smart-varnestra/knowledge-articles/{articleId}",
    "DELETE /api/v1/smart-varnestra/knowledge-articles/{articleId}",
    "POST /api/v1/smart-varnestra/knowledge-articles/{articleId}/publish",
    "POST /api/v1/smart-varnestra/knowledge-articles/{articleId}/unpublish",
};
constexpr std::string_view kRFQExchange[] = {
    "POST /api/v1/rfq-exchange/imports",
    "GET /api/v1/rfq-exchange/inquiries/{inquiryId}",
    "GET /api/v1/rfq-exchange/inquiries/{inquiryId}/attachments/{index}",
    "POST /api/v1/quote-versions/{versionId}/rfq-reply",
    "POST /api/v1/quote-versions/{versionId}/rfq-reply.csv",
};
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

const std::span<const std::string_view> kInquiryRoutes = kInquiry;
const std::span<const std::string_view> kCaseFlowRoutes = kCaseFlow;
const std::span<const std::string_view> kAttachmentRoutes = kAttachment;
const std::span<const std::string_view> kPrintLayoutRoutes = kPrintLayout;
const std::span<const std::string_view> kPCCESDiagnosticsRoutes = kPCCESDiagnostics;
const std::span<const std::string_view> kKnowledgeRoutes = kKnowledge;
const std::span<const std::string_view> kRFQExchangeRoutes = kRFQExchange;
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
