#include "base/proc/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace base::proc {
namespace {

// Runs in a forked child with a single thread, as a program's main would: a thread that existed
// before Start (the test runner's) would still take the signal with its default action.
TEST(SignalContextDeathTest, SignalCancelsInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        auto sc = SignalContext::Start(Context::Background(), {SIGUSR1, SIGTERM});
        if (!sc.has_value() || (*sc)->ctx().Done()) std::_Exit(3);
        kill(getpid(), SIGTERM);
        (*sc)->ctx().Wait();
        std::_Exit(Is((*sc)->ctx().Err(), kCanceled) && (*sc)->received() == SIGTERM ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SignalContextTest, ParentCancellationReachesIt) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto sc = SignalContext::Start(parent, {SIGUSR2});
  ASSERT_TRUE(sc.has_value());
  cancel();
  EXPECT_TRUE((*sc)->ctx().Done());
  EXPECT_EQ((*sc)->received(), 0);
}

}  // namespace
}  // namespace base::proc
