// The registry of local agent processes (the `agy` command-line tool) that the agent adapter
// starts, so that shutdown can end every one of them even when the code that started it is gone.
//
// The registry is one process-wide object behind a mutex; every function is thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::ai {

// Records how to end one running agent process; returns a ticket for UnregisterAGYProcess.
std::uint64_t RegisterAGYProcess(std::function<void()> stop);
// Forgets a process that ended by itself.
void UnregisterAGYProcess(std::uint64_t ticket);

// Ends every registered agent process and empties the registry. Safe to call any number of
// times and from any thread; the start-up calls it when the application context ends, during
// shutdown and once more on return.
void ShutdownAGYProcesses();

}  // namespace platform::ai
