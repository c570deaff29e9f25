#include "platform/softwareupdate/softwareupdate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/http/httptest.h"
#include "platform/standin/standin.h"

namespace platform::softwareupdate {
namespace {

Handler NewTestHandler() {
  return Handler("installed", std::make_shared<PostgresStateStore>(base::pg::Pool(), base::Clock{}),
                 base::Clock{});
}

TEST(Handler, AnswersItsRoutesAndTheirEdges) {
  const Handler handler = NewTestHandler();
  struct Case {
    std::string method, target;
    int status;
    std::string code, allow;
  };
  const Case kCases[] = {
      {"GET", "/api/v1/software-update", 501, "NOT_IMPLEMENTED", ""},
      {"POST", "/api/v1/software-update/check", 501, "NOT_IMPLEMENTED", ""},
      {"DELETE", "/api/v1/software-update", 405, "METHOD_NOT_ALLOWED", "GET, HEAD"},
      {"GET", "/api/v1/software-update/check", 405, "METHOD_NOT_ALLOWED", "POST"},
      {"GET", "/api/v1/software-update/other", 404, "NOT_FOUND", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    base::http::ResponseRecorder rec;
    handler.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    if (!c.allow.empty()) {
      EXPECT_EQ(rec.header().Get("Allow"), c.allow);
    }
  }
}

TEST(Handler, RestoreReportsNotImplemented) {
  Handler handler = NewTestHandler();
  EXPECT_TRUE(
      base::Is(handler.Restore(base::Context::Background()), platform::standin::kNotImplemented));
}

TEST(Handler, SchedulerReturnsWhenItsContextEnds) {
  Handler handler = NewTestHandler();
  int failures = 0;
  const auto on_failure = [&](const base::Error&) { ++failures; };

  auto [ended, cancel_ended] = base::WithCancel(base::Context::Background());
  cancel_ended();
  handler.RunScheduler(ended, on_failure);

  auto [running, cancel_running] = base::WithCancel(base::Context::Background());
  std::thread scheduler([&, ctx = running] { handler.RunScheduler(ctx, on_failure); });
  cancel_running();
  scheduler.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace platform::softwareupdate
