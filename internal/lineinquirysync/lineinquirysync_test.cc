#include "internal/lineinquirysync/lineinquirysync.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/http/httptest.h"
#include "platform/auth/acting_user.h"

namespace lineinquirysync {
namespace {

TEST(Handlers, ServeOnlyTheirExactRoutes) {
  const base::http::Handler trigger = NewTriggerHandler(nullptr, nullptr, nullptr, {});
  struct Case {
    std::string name;
    const base::http::Handler* handler;
    std::string method, target;
    bool actor;
    int status;
    std::string code;
  };
  const Case kCases[] = {
      {"trigger without actor", &trigger, "POST", "/api/v1/line-sync/trigger", false, 501,
       "NOT_IMPLEMENTED"},
      {"trigger by GET", &trigger, "GET", "/api/v1/line-sync/trigger", false, 404, "NOT_FOUND"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    (*c.handler)(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
}

TEST(TriggerQueueWorker, RunSchedulerReturnsWhenTheContextEnds) {
  TriggerQueueWorker worker(base::pg::Pool(), nullptr, base::timeutil::SystemClock());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::future<void> done = std::async(std::launch::async, [&] { worker.RunScheduler(ctx); });
  cancel();
  done.get();
}

TEST(UnavailableCredentialStore, NeverHoldsACredential) {
  UnavailableCredentialStore store;
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(base::Is(store.Read(ctx).error(), ErrCredentialUnavailable));
  EXPECT_TRUE(base::Is(store.Replace(ctx, "token"), ErrCredentialUnavailable));
  EXPECT_TRUE(base::Is(store.Delete(ctx), ErrCredentialUnavailable));
}

}  // namespace
}  // namespace lineinquirysync
