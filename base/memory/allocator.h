// How the process gives freed memory back to the system. glibc's malloc keeps what a thread
// frees in that thread's arena for reuse, and hands the free top of an arena back only above a
// trim threshold that grows, with every large block freed, to 64 MiB: a server that once ran a
// few large requests at once (budget imports of a few hundred megabytes each) would otherwise
// stay that much larger for good, once per thread that ran one.
//
// Both functions are safe to call from any thread; elsewhere than glibc they do nothing.
#pragma once

namespace base::memory {

// Fixes the thresholds at values that keep ordinary requests fast and let large ones go:
// blocks of 4 MiB and more are mapped on their own (and unmapped when freed), and an arena's
// free top beyond 1 MiB goes back at once. For a server's start, before it serves.
void FixAllocatorThresholds();

// Hands every arena's free pages back to the system (glibc's malloc_trim). For after a request
// that allocated and freed far more than usual; it takes a few milliseconds.
void ReturnFreedMemory();

}  // namespace base::memory
