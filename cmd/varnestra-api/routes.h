// The loopback route table as far as the subsystems behind it exist: every route family's paths
// go to the family's own handler, which answers its methods and its frame edges itself, so each
// family is registered exactly once and a path belongs to one family only.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/mux.h"
#include "base/http/response.h"

namespace varnestra_api {

struct RouteFamily {
  std::string_view name;
  std::span<const std::string_view> patterns;  // "METHOD /path"; the method is the family's
  base::http::Handler handler;
};

// The family paths of each subsystem on the loopback side.
extern const std::span<const std::string_view> kInquiryRoutes;
extern const std::span<const std::string_view> kCaseFlowRoutes;
extern const std::span<const std::string_view> kAttachmentRoutes;
extern const std::span<const std::string_view> kPrintLayoutRoutes;
extern const std::span<const std::string_view> kPCCESDiagnosticsRoutes;
extern const std::span<const std::string_view> kKnowledgeRoutes;
extern const std::span<const std::string_view> kRFQExchangeRoutes;
extern const std::span<const std::string_view> kLineCredentialRoutes;
extern const std::span<const std::string_view> kLineSettingsRoutes;
extern const std::span<const std::string_view> kLineRunRoutes;
extern const std::span<const std::string_view> kLineAnswerCandidateRoutes;
extern const std::span<const std::string_view> kExecutionBillingRoutes;
extern const std::span<const std::string_view> kQuoteAccessRoutes;
extern const std::span<const std::string_view> kAIInquiryRoutes;
extern const std::span<const std::string_view> kAIMaterialRoutes;
extern const std::span<const std::string_view> kAIDiscountRoutes;
extern const std::span<const std::string_view> kAIItemNumberingRoutes;
extern const std::span<const std::string_view> kCompanyConnectionRoutes;
extern const std::span<const std::string_view> kCredentialRestoreRoutes;
extern const std::span<const std::string_view> kLocalAdminRoutes;
extern const std::span<const std::string_view> kSoftwareUpdateRoutes;

// Registers each family's distinct paths without a method, so that the family answers a wrong
// method in its own words; a path claimed twice is a kPatternConflict naming the family.
base::Error RegisterFamilies(base::http::ServeMux& mux, const std::vector<RouteFamily>& families);

}  // namespace varnestra_api
