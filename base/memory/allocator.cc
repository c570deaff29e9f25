#include "base/memory/allocator.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base::memory {
namespace {

constexpr int kMmapThreshold = 4 << 20;
constexpr int kTrimThreshold = 1 << 20;

}  // namespace

int ArenaLimit() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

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

}  // namespace base::memory
