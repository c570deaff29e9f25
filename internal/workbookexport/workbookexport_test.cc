#include "internal/workbookexport/workbookexport.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "platform/auth/acting_user.h"

namespace workbookexport {
namespace {

TEST(Handler, ChecksProfileAndIdentifierBeforeExporting) {
  const Handler handler = NewHandlerWithPCCES(nullptr, nullptr);
  base::http::ServeMux mux;
  for (std::string_view p : kRoutes) ASSERT_FALSE(mux.Handle(p, handler.serve));
  for (std::string_view p : kReadinessRoutes) ASSERT_FALSE(mux.Handle(p, handler.readiness));
  const std::string version = "/api/v1/quote-versions/6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";
  const std::string draft = "/api/v1/quote-drafts/6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";
  struct Case {
    std::string target;
    bool actor;
    int status;
    std::string code;
  };
  const Case kCases[] = {
      {version + "/workbook?profile=GENERAL", false, 401, "UNAUTHENTICATED"},
      {version + "/workbook?profile=GENERAL", true, 501, "NOT_IMPLEMENTED"},
      {draft + "/workbook?profile=PCCES", true, 501, "NOT_IMPLEMENTED"},
      {version + "/workbook?x=1&profile=PCCES_XML", true, 501, "NOT_IMPLEMENTED"},
      {version + "/workbook?profile=%50CCES", true, 501, "NOT_IMPLEMENTED"},
      {version + "/workbook", true, 400, "INVALID_REQUEST"},
      {version + "/workbook?profile=general", true, 400, "INVALID_REQUEST"},
      {version + "/workbook?profile=", true, 400, "INVALID_REQUEST"},
      {version + "/workbook?profile=PCCES%ZZ", true, 400, "INVALID_REQUEST"},
      {"/api/v1/quote-versions/12/workbook?profile=GENERAL", true, 400, "INVALID_REQUEST"},
      {version + "/workbook-readiness", false, 401, "UNAUTHENTICATED"},
      {version + "/workbook-readiness", true, 501, "NOT_IMPLEMENTED"},
      {"/api/v1/quote-versions/nope/workbook-readiness", true, 400, "INVALID_REQUEST"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    base::http::TestRequest req = base::http::NewRequest("GET", c.target);
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
}

}  // namespace
}  // namespace workbookexport
