/*
 * Sends the confirmation handler requests that it must refuse on its own, and checks the status
 * and the exact JSON body of each answer.
 */
#include "internal/publicworks/workbook/workbook.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"

namespace publicworks::workbook {
namespace {

TEST(ConfirmationHandler, PostOnlyWithAnIdempotencyKey) {
  // The service is null on purpose: each case must be answered before a confirmation would be run
  // on it.
  const base::http::Handler handler = NewConfirmationHandler(nullptr);
  struct Case {
    std::string method;
    bool actor;
    std::string key;
    int status;
    std::string code;
  };
  // No case sends a body, so the rows also fix the order of the checks: a missing user, a wrong
  // method and a blank key each win over the 422.
  const Case kCases[] = {
      {"POST", false, "k", 401, "UNAUTHENTICATED"},
      {"GET", true, "k", 405, "METHOD_NOT_ALLOWED"},
      {"POST", true, "", 400, "IDEMPOTENCY_KEY_REQUIRED"},
      {"POST", true, " \t", 400, "IDEMPOTENCY_KEY_REQUIRED"},
      {"POST", true, "k", 422, "VALIDATION_ERROR"},  // no body
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " key=" + c.key);
    base::http::TestRequest req = base::http::NewRequest(
        c.method, "/api/v1/pcces-workbook-imports/5b3f0d6e-8d1c-4a58-9a55-0f6c2b1e7a10/confirm");
    req.SetPathValue("importId", "5b3f0d6e-8d1c-4a58-9a55-0f6c2b1e7a10");
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    // An empty key leaves the header out altogether, while " \t" is sent as whitespace; both must
    // count as missing.
    if (!c.key.empty()) req.header.Set("Idempotency-Key", c.key);
    base::http::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
}

}  // namespace
}  // namespace publicworks::workbook
