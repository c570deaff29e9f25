// The loopback route table: every path of every family reaches that family and no other, and a
// path claimed by two families is refused with the name of the one that came second.
#include "cmd/varnestra-api/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/httptest.h"

namespace {

using varnestra_api::RouteFamily;

// "/api/v1/x/{id}/y" with every wildcard segment filled, as a client would send it.
std::string Concrete(std::string_view pattern) {
  std::string path(pattern.substr(pattern.find(' ') + 1));
  for (size_t open; (open = path.find('{')) != std::string::npos;) {
    path.replace(open, path.find('}', open) - open + 1, "w1");
  }
  if (path.ends_with('/')) path += "w1";
  return path;
}

base::http::Handler Answering(std::string name) {
  return [name](base::http::ResponseWriter& w, base::http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(name);
  };
}

TEST(RouteTable, EveryFamilyPathReachesItsFamily) {
  const std::vector<RouteFamily> families = {
      {"inquiries", varnestra_api::kInquiryRoutes, Answering("inquiries")},
      {"case flow", varnestra_api::kCaseFlowRoutes, Answering("case flow")},
      {"attachments", varnestra_api::kAttachmentRoutes, Answering("attachments")},
      {"print layout", varnestra_api::kPrintLayoutRoutes, Answering("print layout")},
      {"diagnostics", varnestra_api::kPCCESDiagnosticsRoutes, Answering("diagnostics")},
      {"knowledge", varnestra_api::kKnowledgeRoutes, Answering("knowledge")},
      {"rfq", varnestra_api::kRFQExchangeRoutes, Answering("rfq")},
      {"line credential", varnestra_api::kLineCredentialRoutes, Answering("line credential")},
      {"line settings", varnestra_api::kLineSettingsRoutes, Answering("line settings")},
      {"line run", varnestra_api::kLineRunRoutes, Answering("line run")},
      {"line answers", varnestra_api::kLineAnswerCandidateRoutes, Answering("line answers")},
      {"billing", varnestra_api::kExecutionBillingRoutes, Answering("billing")},
      {"quote access", varnestra_api::kQuoteAccessRoutes, Answering("quote access")},
      {"ai inquiry", varnestra_api::kAIInquiryRoutes, Answering("ai inquiry")},
      {"ai material", varnestra_api::kAIMaterialRoutes, Answering("ai material")},
      {"ai discount", varnestra_api::kAIDiscountRoutes, Answering("ai discount")},
      {"ai numbering", varnestra_api::kAIItemNumberingRoutes, Answering("ai numbering")},
      {"connection", varnestra_api::kCompanyConnectionRoutes, Answering("connection")},
      {"restore", varnestra_api::kCredentialRestoreRoutes, Answering("restore")},
      {"local admin", varnestra_api::kLocalAdminRoutes, Answering("local admin")},
      {"software update", varnestra_api::kSoftwareUpdateRoutes, Answering("software update")},
  };
  base::http::ServeMux mux;
  ASSERT_FALSE(varnestra_api::RegisterFamilies(mux, families));
  for (const RouteFamily& family : families) {
    for (std::string_view pattern : family.patterns) {
      SCOPED_TRACE(std::string(family.name) + ": " + std::string(pattern));
      const std::string method(pattern.substr(0, pattern.find(' ')));
      auto req = base::http::NewRequest(method, Concrete(pattern));
      base::http::ResponseRecorder w;
      mux.ServeHTTP(w, req);
      EXPECT_EQ(w.code(), 200);
      EXPECT_EQ(w.body(), family.name);
    }
  }
  // A family answers the methods it does not serve itself.
  auto req = base::http::NewRequest("DELETE", "/api/v1/line-sync/run");
  base::http::ResponseRecorder w;
  mux.ServeHTTP(w, req);
  EXPECT_EQ(w.body(), "line run");
}

TEST(RouteTable, PathClaimedTwiceNamesTheSecondFamily) {
  constexpr std::string_view kFirst[] = {"GET /api/v1/things/{id}"};
  constexpr std::string_view kSecond[] = {"POST /api/v1/things/{thingId}"};
  base::http::ServeMux mux;
  base::Error err = varnestra_api::RegisterFamilies(
      mux, {{"first", kFirst, Answering("first")}, {"second", kSecond, Answering("second")}});
  EXPECT_TRUE(base::Is(err, base::http::kPatternConflict)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("second: ")) << err.Message();
}

}  // namespace
