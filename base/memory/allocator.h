// How the process gives freed memory back to the system. glibc's malloc keeps what a thread
// frees in that thread's arena for reuse. malloc_trim hands back the free pages inside every
// arena, but the free top of a thread's arena goes back only when it exceeds the trim threshold,
// and that threshold grows with every large block freed, up to 64 MiB. A server that once ran a
// few large requests at once (budget imports of a hundred megabytes and more each) would stay
// hundreds of megabytes larger for good, by as much again for every thread that ran one.
//
// glibc also gives threads arenas of their own, up to eight for every processor of the machine,
// so that they seldom wait for one another's allocations. What a thread frees stays in its arena
// for that thread: a server whose heavy requests run one at a time, each on whichever handler
// thread takes the turn, would keep a request's worth in the arena of every thread that ever ran
// one, and handler threads come and go with the requests that wait.
//
// The functions are safe to call from any thread; elsewhere than glibc they tune and trim
// nothing.
#pragma once

#include <functional>

namespace base::memory {

// Fixes the thresholds at values that keep ordinary requests fast and let large ones go:
// blocks of 4 MiB and more are mapped on their own (and unmapped when freed), and an arena's
// free top beyond 1 MiB goes back at once. Caps the arenas at the processors the process may
// run on, so that threads share them and what one frees the next can reuse. For a server's
// start, before it serves.
void FixAllocatorThresholds();

// Hands every arena's free pages back to the system (glibc's malloc_trim). For after a request
// that allocated and freed far more than usual; it takes a few milliseconds.
void ReturnFreedMemory();

// Runs work on a thread of its own and waits for it, then ReturnFreedMemory(). Each thread also
// keeps small blocks it freed in a cache of its own, which no trim reaches and which goes back
// only when the thread ends: heavy work that runs one at a time on whichever long-lived thread
// takes the turn would leave such a cache behind in each of them. Where no thread can be started,
// work runs on the caller's.
void RunAndReturnFreedMemory(const std::function<void()>& work);

}  // namespace base::memory
