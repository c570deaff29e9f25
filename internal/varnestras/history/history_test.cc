/*
 * Exercises the history handlers' early answers without a database. All four are mounted on a mux
 * with a null store, and each table row sends one request and compares the status and the whole
 * body, trailing newline included. A request without an actor expects 401 and a malformed version
 * ID 400; one that passes these checks expects 501 because there is no store.
 */
#include "internal/varnestras/history/history.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "platform/auth/acting_user.h"

namespace varnestras::history {
namespace {

TEST(Handlers, CheckActorThenVersionId) {
  base::http::ServeMux mux;
  ASSERT_FALSE(mux.Handle(kListRoutes[0], NewListHandler(nullptr)));
  ASSERT_FALSE(mux.Handle(kDetailRoutes[0], NewDetailHandler(nullptr)));
  ASSERT_FALSE(mux.Handle(kDraftRoutes[0], NewDraftHandler(nullptr)));
  ASSERT_FALSE(mux.Handle(kDraftListRoutes[0], NewDraftListHandler(nullptr)));

  const std::string unauthenticated =
      "{\"error\":{\"code\":\"UNAUTHENTICATED\",\"message\":\"Authentication is required.\"}}\n";
  const std::string bad_version =
      "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"The version ID is invalid.\"}}\n";
  const std::string not_implemented = "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n";
  const std::string version = "/api/v1/quote-versions/6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string body;
  };
  // The rows with a bad ID and an actor expect 400 although the store is null, so the ID has to be
  // parsed before the store is looked at; the other order would give 501.
  const Case kCases[] = {
      {"GET", "/api/v1/quotes", false, 401, unauthenticated},
      {"GET", version, false, 401, unauthenticated},
      {"GET", "/api/v1/quotes", true, 501, not_implemented},
      {"GET", "/api/v1/quote-drafts", true, 501, not_implemented},
      {"GET", version, true, 501, not_implemented},
      {"GET", "/api/v1/quote-versions/12345", true, 400, bad_version},
      {"POST", version + "/draft", true, 501, not_implemented},
      {"POST", "/api/v1/quote-versions/x/draft", true, 400, bad_version},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    // A random ID is enough, as no request gets far enough to look the user up.
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

}  // namespace
}  // namespace varnestras::history
