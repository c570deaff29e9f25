#include "internal/credentialrestoreproof/credentialrestoreproof.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"

namespace credentialrestoreproof {
namespace {

TEST(Handler, RefusesForeignPeersQueriesAndOtherMethods) {
  const base::http::Handler handler = NewHandler(nullptr, nullptr, nullptr);
  const std::string restore = "/api/v1/company-connection/credential-restore";
  struct Case {
    std::string method, target, peer;
    int status;
    std::string code;
  };
  const Case kCases[] = {
      {"POST", restore, "127.0.0.1:50000", 501, "NOT_IMPLEMENTED"},
      {"DELETE", restore, "127.0.0.1:50000", 501, "NOT_IMPLEMENTED"},
      {"POST", restore + "/collect", "[::1]:50000", 501, "NOT_IMPLEMENTED"},
      {"POST", restore, "192.168.1.20:50000", 403, "RESTORE_NOT_AVAILABLE"},
      {"POST", restore, "127.0.0.2:50000", 403, "RESTORE_NOT_AVAILABLE"},
      {"POST", restore + "?x=1", "127.0.0.1:50000", 400, "RESTORE_NOT_AVAILABLE"},
      {"POST", restore + "?", "127.0.0.1:50000", 400, "RESTORE_NOT_AVAILABLE"},
      {"GET", restore, "127.0.0.1:50000", 405, "RESTORE_NOT_AVAILABLE"},
      {"DELETE", restore + "/collect", "127.0.0.1:50000", 405, "RESTORE_NOT_AVAILABLE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target + " from " + c.peer);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    req.remote_addr = c.peer;
    base::http::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
}

TEST(ProofHandler, HidesItselfFromQueriesAndBrowsers) {
  const base::http::Handler handler = NewProofHandler(nullptr, nullptr);
  struct Case {
    std::string target, origin;
    int status;
  };
  const Case kCases[] = {
      {"/api/v1/connector/restore-proof", "", 501},
      {"/api/v1/connector/restore-proof?a=b", "", 404},
      {"/api/v1/connector/restore-proof", "https://acme.example.com", 404},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target + " origin=" + c.origin);
    base::http::TestRequest req = base::http::NewRequest("POST", c.target);
    if (!c.origin.empty()) req.header.Set("Origin", c.origin);
    base::http::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    if (c.status == 404) {
      EXPECT_EQ(rec.body(), "");
    }
  }
}

}  // namespace
}  // namespace credentialrestoreproof
