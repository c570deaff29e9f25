// How the process gives freed memory back to the system. glibc's malloc keeps what a thread
// frees in that thread's arena for reuse. malloc_trim hands back the free pages inside every
// arena, but the free top of a thread's arena goes back only when it exceeds the trim threshold,
// and that threshold grows with every large block freed, up to 64 MiB. A server that once ran a
// few large requests at once (budget imports of a hundred megabytes and more each) would stay
// hundreds of megabytes larger for good, by as much again for every thread that ran one.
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
