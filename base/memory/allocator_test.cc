#include "base/memory/allocator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace base::memory {
namespace {

TEST(RunAndReturnFreedMemory, RunsTheWorkOnceOnAnotherThreadAndWaitsForIt) {
  const std::thread::id caller = std::this_thread::get_id();
  int runs = 0;
  std::thread::id ran_on;
  RunAndReturnFreedMemory([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ran_on, caller);
}

// Thrown on a thread of its own, an exception would end the process instead of reaching the
// caller that the work runs for.
TEST(RunAndReturnFreedMemory, WhatTheWorkThrowsReachesTheCaller) {
  int runs = 0;
  EXPECT_THROW(RunAndReturnFreedMemory([&] {
                 ++runs;
                 throw std::runtime_error("list cut short");
               }),
               std::runtime_error);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base::memory
