// The local agent processes (the `agy` command-line tool) that the agent adapter starts, so that
// shutdown can end every one of them even when the code that started it is gone. The server owns
// one registry for its whole run and hands it to whatever starts agent processes. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace platform::ai {

class AgentProcesses {
 public:
  // Records how to end one running agent process; returns a ticket for Unregister.
  std::uint64_t Register(std::function<void()> stop);
  // Forgets a process that ended by itself.
  void Unregister(std::uint64_t ticket);

  // Ends every registered agent process and empties the registry. Any number of calls from any
  // thread; the start-up calls it when the application context ends, during shutdown and once
  // more on return.
  void ShutdownAGYProcesses();

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> stops_;
};

}  // namespace platform::ai
