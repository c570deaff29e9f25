// A program that this process writes and then executes races with every fork: a child forked
// while the file is still open for writing holds that descriptor until its own exec, and until
// then the kernel refuses to execute the file ("Text file busy"). Whoever writes such a file
// holds ExecutableWriteLock for as long as its descriptor is open; every spawn of this package
// holds the shared side from its fork until its child has executed, so no child ever carries such
// a descriptor across another one's exec.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace base::proc {

std::unique_lock<std::shared_mutex> ExecutableWriteLock();

// Held by the spawners of this package; others that fork must hold it the same way.
std::shared_lock<std::shared_mutex> SpawnLock();

}  // namespace base::proc
