/*
 * Hands out both sides of one process-wide mutex: exclusive to writers of executables, shared
 * among spawns.
 */
#include "base/proc/exec_lock.h"

namespace base::proc {
namespace {

std::shared_mutex& ExecutableWrites() {
  static std::shared_mutex mu;
  return mu;
}

}  // namespace

std::unique_lock<std::shared_mutex> ExecutableWriteLock() {
  return std::unique_lock(ExecutableWrites());
}

std::shared_lock<std::shared_mutex> SpawnLock() { return std::shared_lock(ExecutableWrites()); }

}  // namespace base::proc
