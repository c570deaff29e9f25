#include "platform/ai/agent_processes.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform::ai {
namespace {

struct Registry {
  std::mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> stops;
};

// Agent processes outlive the adapter objects that start them, so the registry is process-wide.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

std::uint64_t RegisterAGYProcess(std::function<void()> stop) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  const std::uint64_t ticket = r.next++;
  r.stops.emplace(ticket, std::move(stop));
  return ticket;
}

void UnregisterAGYProcess(std::uint64_t ticket) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.stops.erase(ticket);
}

void ShutdownAGYProcesses() {
  std::map<std::uint64_t, std::function<void()>> stops;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    stops.swap(r.stops);
  }
  // Outside the lock: a stop function may wait for its process and must not block registration.
  for (auto& [ticket, stop] : stops) {
    if (stop) stop();
  }
}

}  // namespace platform::ai
