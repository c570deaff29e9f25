#include "base/memory/allocator.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>  // defines __GLIBC__ on glibc
#include <exception>
#include <system_error>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base::memory {
namespace {

constexpr int kMmapThreshold = 4 << 20;
constexpr int kTrimThreshold = 1 << 20;

#if defined(__GLIBC__)
// The processors this process may run on (its affinity, at least 1): more threads than that
// never allocate at the same instant, so more arenas would only keep memory apart.
int ArenaLimit() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}
#endif

}  // namespace

void FixAllocatorThresholds() {
#if defined(__GLIBC__)
  // Setting either one turns off the growth of both.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, ArenaLimit());
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void RunAndReturnFreedMemory(const std::function<void()>& work) {
  bool ran = false;
  std::exception_ptr thrown;
  try {
    std::thread([&] {
      ran = true;
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
    }).join();
  } catch (const std::system_error&) {
    // The thread could not start: work has not run yet.
  }
  if (!ran) work();
  ReturnFreedMemory();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace base::memory
