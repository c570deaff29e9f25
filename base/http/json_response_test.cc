#include "base/http/json_response.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/http/httptest.h"

namespace base::http {
namespace {

TEST(WriteJsonError, WritesCodeWithApiHeaders) {
  ResponseRecorder rec;
  WriteJsonError(rec, 501, "NOT_IMPLEMENTED");
  EXPECT_EQ(rec.code(), 501);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n");
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
}

TEST(WriteJsonError, EscapesCodeAsJsonText) {
  ResponseRecorder rec;
  WriteJsonError(rec, 400, "A\"<B");
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"A\\\"\\u003cB\"}}\n");
}

TEST(WriteJsonError, WritesTheMembersOfEachShapeInOrder) {
  struct Case {
    std::string name;
    ErrorShape shape;
    std::string body;
  };
  const Case kCases[] = {
      {"code", {}, R"({"error":{"code":"DRAFT_LOCKED"}})"},
      {"status", {.status = true}, R"({"error":{"status":423,"code":"DRAFT_LOCKED"}})"},
      {"message", {.message = true}, R"({"error":{"code":"DRAFT_LOCKED","message":"Locked."}})"},
      {"draft",
       {.status = true, .message = true, .draft_members = true},
       R"({"error":{"status":423,"code":"DRAFT_LOCKED","message":"Locked.","fieldErrors":[],)"
       R"("retryable":false,"traceId":""}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    WriteJsonError(rec, 423, "DRAFT_LOCKED", c.shape, "Locked.");
    EXPECT_EQ(rec.code(), 423);
    EXPECT_EQ(rec.body(), c.body + "\n");
  }
}

TEST(HandleMethods, RoutesKnownMethodsAndAnswersOthersWithAllow) {
  ServeMux mux;
  constexpr std::array<std::string_view, 4> kPatterns = {
      "GET /api/v1/things", "POST /api/v1/things", "PUT /api/v1/things/{id}", "/api/v1/any"};
  Error err = HandleMethods(
      mux, kPatterns, [](ResponseWriter& w, Request& req) { (void)w.Write("ok " + req.pattern); },
      [](ResponseWriter& w, Request&) { WriteJsonError(w, 405, "METHOD_NOT_ALLOWED"); });
  ASSERT_FALSE(err) << err.Message();

  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  const Case kCases[] = {
      {"GET", "/api/v1/things", 200, "ok GET /api/v1/things", ""},
      {"HEAD", "/api/v1/things", 200, "", ""},
      {"POST", "/api/v1/things", 200, "ok POST /api/v1/things", ""},
      {"DELETE", "/api/v1/things", 405, "{\"error\":{\"code\":\"METHOD_NOT_ALLOWED\"}}\n",
       "GET, HEAD, POST"},
      {"PUT", "/api/v1/things/7", 200, "ok PUT /api/v1/things/{id}", ""},
      {"GET", "/api/v1/things/7", 405, "{\"error\":{\"code\":\"METHOD_NOT_ALLOWED\"}}\n", "PUT"},
      {"PATCH", "/api/v1/any", 200, "ok /api/v1/any", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    TestRequest req = NewRequest(c.method, c.target);
    ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    if (c.method != "HEAD") {
      EXPECT_EQ(rec.body(), c.body);
    }
    EXPECT_EQ(rec.header().Get("Allow"), c.allow);
  }
}

}  // namespace
}  // namespace base::http
