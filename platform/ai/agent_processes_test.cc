#include "platform/ai/agent_processes.h"

#include <gtest/gtest.h>

namespace platform::ai {
namespace {

TEST(ShutdownAGYProcesses, EndsEachRegisteredProcessOnce) {
  int first = 0, second = 0, forgotten = 0;
  RegisterAGYProcess([&] { ++first; });
  RegisterAGYProcess([&] { ++second; });
  UnregisterAGYProcess(RegisterAGYProcess([&] { ++forgotten; }));

  ShutdownAGYProcesses();
  ShutdownAGYProcesses();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(forgotten, 0);
}

TEST(ShutdownAGYProcesses, EmptyRegistryReturnsAtOnce) {
  ShutdownAGYProcesses();
  int later = 0;
  RegisterAGYProcess([&] { ++later; });
  ShutdownAGYProcesses();
  EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace platform::ai
