// The process's limit on open file descriptors. It lives with the other process-wide settings
// (signals, children) rather than in fsutil: it is a property of the process, not of any file.
#pragma once

#include <cstdint>

#include "base/errors/errors.h"

namespace base::proc {

// RLIMIT_NOFILE's two figures; RLIM_INFINITY reads as UINT64_MAX.
struct FileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard one and returns the limits in force afterwards.
// Safe to call more than once and from any thread; an error leaves the limits unchanged.
Result<FileLimit> RaiseFileLimit();

}  // namespace base::proc
