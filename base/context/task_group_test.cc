/*
 * Checks that WaitUntil follows the count of running tasks and that JoinAll and the destructor
 * outlast the tasks themselves.
 */
#include "base/context/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/context/context.h"

namespace base {
namespace {

TEST(TaskGroupTest, WaitUntilSeesEveryTaskReturn) {
  TaskGroup tasks;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 8; ++i) tasks.Go([&] { ++ran; });
  // A far deadline: the wait ends when the tasks do, not when it passes.
  EXPECT_TRUE(tasks.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(ran, 8);
  tasks.JoinAll();
}

TEST(TaskGroupTest, ATaskStillRunningAtTheDeadlineIsReportedAndJoinedLater) {
  TaskGroup tasks;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ended = false;
  // The task gets its own copy of the context, while ended is shared by reference and must outlive
  // the join.
  tasks.Go([&, ctx = ctx] {
    ctx.Wait();
    ended = true;
  });
  // The deadline has already come, so this reports the count without waiting for the task, which
  // is held until cancel().
  EXPECT_FALSE(tasks.WaitUntil(std::chrono::steady_clock::now()));
  EXPECT_FALSE(ended);
  cancel();
  tasks.JoinAll();
  EXPECT_TRUE(ended);
}

TEST(TaskGroupTest, DestructionJoinsTheTasks) {
  std::atomic<bool> ended = false;
  {
    TaskGroup tasks;
    tasks.Go([&] { ended = true; });
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace base
