#include "base/memory/allocator.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base::memory {
namespace {

constexpr int kMmapThreshold = 4 << 20;
constexpr int kTrimThreshold = 1 << 20;

}  // namespace

void FixAllocatorThresholds() {
#if defined(__GLIBC__)
  // Setting either one turns off the growth of both.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace base::memory
