/*
 * Tests how agent processes are admitted, given back and shut off, and which environment variables
 * reach the agent. The admission tests take admissions with Acquire, end them by release,
 * FailClosed or Close, and then ask again to see what is free. Refusals are told apart by error
 * identity, so a full or closed manager can't be mistaken for a caller whose own context ended. No
 * process is started here; an admission is handled purely through its context and its release
 * function.
 */
#include "platform/ai/agent_processes.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/ai/model.h"

namespace platform::ai {
namespace {

TEST(AGYProcessManager, AdmitsUpToItsLimitWithoutQueue) {
  struct Case {
    int max;
    size_t admitted;
  };
  // A limit of 0 still admits one, just as 1 does. The call after the last admitted one must fail
  // instead of waiting for a place.
  for (const Case c : {Case{4, 4}, Case{0, 1}, Case{1, 1}}) {
    SCOPED_TRACE(c.max);
    AGYProcessManager m(c.max);
    std::vector<AGYProcessManager::Admission> held;
    for (size_t i = 0; i < c.admitted; ++i) {
      auto a = m.Acquire(base::Context::Background());
      ASSERT_TRUE(a) << a.error().Message();
      held.push_back(*a);
    }
    auto refused = m.Acquire(base::Context::Background());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrModelUnavailable));
    held.front().release();
    EXPECT_TRUE(held.front().ctx.Done());
    EXPECT_TRUE(m.Acquire(base::Context::Background()));
  }
}

TEST(AGYProcessManager, ReleaseTwiceFreesOneAdmission) {
  AGYProcessManager m(2);
  auto first = m.Acquire(base::Context::Background());
  auto second = m.Acquire(base::Context::Background());
  ASSERT_TRUE(first && second);
  first->release();
  first->release();
  EXPECT_FALSE(second->ctx.Done());
  // With limit 2, the second admission and this one fill the manager again. The result is dropped
  // without a release and still counts, so the next Acquire fails; had the double release freed
  // two places, it would succeed.
  EXPECT_TRUE(m.Acquire(base::Context::Background()));
  EXPECT_FALSE(m.Acquire(base::Context::Background()));
}

TEST(AGYProcessManager, AnEndedContextIsItsOwnError) {
  AGYProcessManager m;
  auto [late, cancelLate] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(0));
  auto timedOut = m.Acquire(late);
  ASSERT_FALSE(timedOut);
  // A passed deadline matches both the provider timeout and the context's own error; the plain
  // cancel below must not match the timeout.
  EXPECT_TRUE(base::Is(timedOut.error(), ErrProviderTimeout));
  EXPECT_TRUE(base::Is(timedOut.error(), base::kDeadlineExceeded));
  EXPECT_FALSE(base::Is(timedOut.error(), ErrModelUnavailable));

  auto [gone, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = m.Acquire(gone);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled));
  EXPECT_FALSE(base::Is(cancelled.error(), ErrProviderTimeout));
}

TEST(AGYProcessManager, FailClosedRefusesForGoodAndCancelsTheHeld) {
  AGYProcessManager m;
  auto held = m.Acquire(base::Context::Background());
  ASSERT_TRUE(held);
  m.FailClosed();
  EXPECT_TRUE(held->ctx.Done());
  EXPECT_TRUE(m.AdmissionClosed());
  // Giving a place back after the failure must not open admission again.
  held->release();
  auto refused = m.Acquire(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrModelUnavailable));
  // Nothing is waited for once failed, even with an admission that is never released.
  auto never = AGYProcessManager(2);
  auto kept = never.Acquire(base::Context::Background());
  ASSERT_TRUE(kept);
  never.FailClosed();
  never.Close();
}

TEST(AGYProcessManager, CloseCancelsAndWaitsForRelease) {
  AGYProcessManager m;
  auto held = m.Acquire(base::Context::Background());
  ASSERT_TRUE(held);
  bool released = false;
  std::thread holder([&] {
    held->ctx.Wait();
    // Set before release, so a Close that didn't wait could still find it false at the check
    // below.
    released = true;
    held->release();
  });
  m.Close();
  EXPECT_TRUE(released);
  holder.join();
  EXPECT_TRUE(m.AdmissionClosed());
  EXPECT_FALSE(m.Acquire(base::Context::Background()));
}

TEST(AGYEnvironment, OnlyTheAgentsShareReachesIt) {
  // The near misses matter most: PATHX shows that PATH is matched as a whole name, LC that the LC_
  // prefix needs its underscore, and XDG_AGY_PATH that AGY_ counts only at the start.
  const std::vector<std::string> env = {
      "PATH=/usr/bin", "HOME=/home/svc",       "LANG=zh_TW.UTF-8",   "LC_ALL=C.UTF-8",
      "TMPDIR=/tmp",   "AGY_CONFIG=/etc/agy",  "DATABASE_URL=pg://", "PGPASSWORD=secret",
      "PGPASSFILE=/x", "VARNESTRA_KEY=k",      "XDG_AGY_PATH=/x",    "PATHX=1",
      "LC=1",          "NOTIFY_SOCKET=/run/n",
  };
  EXPECT_EQ(FilterAGYEnvironment(env),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/svc", "LANG=zh_TW.UTF-8",
                                      "LC_ALL=C.UTF-8", "TMPDIR=/tmp", "AGY_CONFIG=/etc/agy"}));
}

}  // namespace
}  // namespace platform::ai
