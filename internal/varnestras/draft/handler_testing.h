// Test support shared by the draft and save handler tests: one request case served through a
// mux, checked against the draft error shape both handlers answer in.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "platform/auth/acting_user.h"

namespace varnestras::draft::handlertest {

inline std::string DraftError(int status, std::string_view code, std::string_view message) {
  return "{\"error\":{\"status\":" + std::to_string(status) + ",\"code\":\"" + std::string(code) +
         "\",\"message\":\"" + std::string(message) +
         "\",\"fieldErrors\":[],\"retryable\":false,\"traceId\":\"\"}}\n";
}

struct Case {
  std::string name, method, target;
  bool actor;
  std::string idempotency_key;
  int status;
  std::string body;
};

inline void Serve(const base::http::ServeMux& mux, const Case& c) {
  SCOPED_TRACE(c.name);
  base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
  if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
  if (!c.idempotency_key.empty()) req.header.Set("Idempotency-Key", c.idempotency_key);
  base::http::ResponseRecorder rec;
  mux.ServeHTTP(rec, req);
  EXPECT_EQ(rec.code(), c.status);
  EXPECT_EQ(rec.body(), c.body);
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
}

constexpr std::string_view kDraft = "/api/v1/quote-drafts/6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";
inline const std::string kNotImplementedBody = "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n";

}  // namespace varnestras::draft::handlertest
