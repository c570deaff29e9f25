#include "platform/ai/agent_processes.h"

#include <gtest/gtest.h>

namespace platform::ai {
namespace {

TEST(ShutdownAGYProcesses, EndsEachRegisteredProcessOnce) {
  AgentProcesses agents;
  int first = 0, second = 0, forgotten = 0;
  agents.Register([&] { ++first; });
  agents.Register([&] { ++second; });
  agents.Unregister(agents.Register([&] { ++forgotten; }));

  agents.ShutdownAGYProcesses();
  agents.ShutdownAGYProcesses();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(forgotten, 0);
}

TEST(ShutdownAGYProcesses, EmptyRegistryReturnsAtOnce) {
  AgentProcesses agents;
  agents.ShutdownAGYProcesses();
  int later = 0;
  agents.Register([&] { ++later; });
  agents.ShutdownAGYProcesses();
  EXPECT_EQ(later, 1);
}

// A stop function that registers a new process (a restart racing the shutdown) does not
// deadlock, and the newcomer is ended by the next shutdown.
TEST(ShutdownAGYProcesses, AStopMayRegisterAgain) {
  AgentProcesses agents;
  int restarted = 0;
  agents.Register([&] { agents.Register([&] { ++restarted; }); });
  agents.ShutdownAGYProcesses();
  EXPECT_EQ(restarted, 0);
  agents.ShutdownAGYProcesses();
  EXPECT_EQ(restarted, 1);
}

}  // namespace
}  // namespace platform::ai
