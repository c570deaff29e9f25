#include "platform/ai/agent_processes.h"

#include <utility>

namespace platform::ai {

std::uint64_t AgentProcesses::Register(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  const std::uint64_t ticket = next_++;
  stops_.emplace(ticket, std::move(stop));
  return ticket;
}

void AgentProcesses::Unregister(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  stops_.erase(ticket);
}

void AgentProcesses::ShutdownAGYProcesses() {
  std::map<std::uint64_t, std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    stops.swap(stops_);
  }
  // Outside the lock: a stop function may wait for its process and must not block registration.
  for (auto& [ticket, stop] : stops) {
    if (stop) stop();
  }
}

}  // namespace platform::ai
