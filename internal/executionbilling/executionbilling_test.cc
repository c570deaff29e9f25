#include "internal/executionbilling/executionbilling.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace executionbilling {
namespace {

Handler NewTestHandler() {
  return Handler(nullptr, std::make_shared<PairingState>(), std::make_shared<ProductListener>());
}

TEST(Handler, AnswersBehindTheLoopbackSubtrees) {
  const Handler handler = NewTestHandler();
  base::http::ServeMux mux;
  for (std::string_view p : kRoutes) {
    ASSERT_FALSE(mux.Handle(p, handler.AsHandler()));
  }
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string body;
  };
  const std::string not_implemented = "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n";
  const Case kCases[] = {
      {"GET", "/api/v1/execution-cases", false, 401,
       "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n"},
      {"POST", "/api/v1/execution-cases/" + base::uuid::NewV4().ToString() + "/pricing-preview",
       true, 422, "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n"},
      {"DELETE",
       "/api/v1/execution-cases/" + base::uuid::NewV4().ToString() + "/field-link/pairings/p1",
       true, 501, not_implemented},
      {"GET", "/api/v1/product-exchange/device", true, 501, not_implemented},
      {"PUT", "/api/v1/execution-cases", true, 405, ""},
      {"POST", "/api/v1/execution-cases/anything/else", true, 422,
       "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n"},
      {"GET", "/api/v1/product-exchange/unknown", true, 404, "404 page not found\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST(StartLAN, EmptyAddressDoesNothingAndBadSettingsAreRefused) {
  Handler handler = NewTestHandler();
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string address, state_dir, attachment_dir;
    bool refused;
  };
  const Case kCases[] = {
      {"10.0.0.5:9443", "state", "att", false},        {"172.16.0.1:1", "state", "att", false},
      {"172.31.255.255:65535", "state", "att", false}, {"192.168.1.20:9443", "state", "att", false},
      {"192.168.1.20:9443", "", "att", true},          {"192.168.1.20:9443", "state", "", true},
      {"172.32.0.1:9443", "state", "att", true},       {"8.8.8.8:9443", "state", "att", true},
      {"127.0.0.1:9443", "state", "att", true},        {"192.168.1.20", "state", "att", true},
      {"192.168.1.20:0", "state", "att", true},        {"192.168.1.20:65536", "state", "att", true},
      {"192.168.01.20:9443", "state", "att", true},    {"lan.local:9443", "state", "att", true},
  };
  EXPECT_FALSE(handler.StartLAN(ctx, "", "", "", ""));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address + " " + c.state_dir + " " + c.attachment_dir);
    const base::Error err = handler.StartLAN(ctx, c.address, c.state_dir, c.attachment_dir, "");
    ASSERT_TRUE(err);
    EXPECT_EQ(base::Is(err, kFieldLinkAddress), c.refused) << err.Message();
    if (!c.refused) {
      EXPECT_TRUE(base::Is(err, platform::standin::kNotImplemented));
    }
  }
}

TEST(RestoreProductListener, RecordsUnavailableInTheStatus) {
  auto listener = std::make_shared<ProductListener>();
  Handler handler(nullptr, std::make_shared<PairingState>(), listener);
  EXPECT_EQ(listener->Status().state, "STOPPED");
  handler.RestoreProductListener(base::Context::Background(), "data/attachments");
  EXPECT_EQ(listener->Status().state, "UNAVAILABLE");
  EXPECT_EQ(listener->Status().reason, "TRANSFER_UNAVAILABLE");
}

}  // namespace
}  // namespace executionbilling
