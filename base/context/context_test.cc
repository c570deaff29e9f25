/*
 * Checks the contract of Context from the outside: how cancellation, deadlines, callbacks and
 * values travel from parent to child. Cancellation runs callbacks on the cancelling thread, so
 * most tests need no sleeping or polling. Where threads or the timer take part, the tests
 * synchronise by joining, by Wait or by dropping a Registration.
 */
#include "base/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Finishing the child runs the callback that the grandchild registered on it, on this thread, so
  // both are done when this call returns.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(child.Err(), kCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), kCanceled));
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // AfterDone finds the parent already done and runs its callback inside WithCancel, so the child
  // is finished before it is returned.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(ContextTest, DeadlineFiresCallbacksAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<bool> fired = false;
  auto reg = child.AfterDone([&] { fired = true; });
  child.Wait();
  EXPECT_TRUE(Is(child.Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  // The callback runs on the timer thread; the registration's destructor waits for it.
  reg = Context::Registration();
  // Finish sets the error and takes out the child's one callback without letting go of the lock
  // between, so the reset above finds it running or over, not still queued.
  EXPECT_TRUE(fired);
  cancel();
  cancel_child();
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The hour asked for lies beyond the inherited second, so the child keeps the parent's time
  // point exactly.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_LE(*child.Remaining(), 1s);
  c1();
  c2();
}

TEST(ContextTest, AfterDoneRunsAtOnceWhenAlreadyDoneAndNotAfterUnregister) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int count = 0;
  {
    // The handle dies at the end of this block and takes the callback out before cancel() can run
    // it.
    auto reg = ctx.AfterDone([&] { ++count; });
  }
  cancel();
  EXPECT_EQ(count, 0) << "unregistered callback must not run";
  auto reg = ctx.AfterDone([&] { ++count; });
  EXPECT_EQ(count, 1);
}

// Keys are told apart by address, so these must stay two separate objects.
inline const ContextKey<std::string> kTraceKey;
inline const ContextKey<int> kOtherKey;

TEST(ContextTest, ValuesAreTypedAndShareCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A value node has no cancellation state of its own: Done() climbs to ctx. Lookup climbs too, so
  // ctx can't see a value stored below it.
  Context v = WithValue(ctx, kTraceKey, std::string("trace-1"));
  ASSERT_NE(v.Value(kTraceKey), nullptr);
  EXPECT_EQ(*v.Value(kTraceKey), "trace-1");
  EXPECT_EQ(v.Value(kOtherKey), nullptr);
  EXPECT_EQ(ctx.Value(kTraceKey), nullptr);
  cancel();
  EXPECT_TRUE(v.Done());
}

TEST(ContextTest, OneCancelCalledFromManyThreadsIsSafe) {
  // A cancelable parent matters here: under Background there would be no registration for the
  // racing cancels to release.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = WithCancel(parent);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&cancel] { cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ctx.Done());
  }
  cancel_parent();
}

TEST(ContextTest, ConcurrentCancelAndWaitIsSafe) {
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Either thread may get there first: Wait must return whether the cancel comes before or
    // during it.
    std::thread waiter([c = ctx] { c.Wait(); });
    std::thread canceller([cancel = cancel] { cancel(); });
    canceller.join();
    waiter.join();
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace base
