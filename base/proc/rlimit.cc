#include "base/proc/rlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace base::proc {

Result<FileLimit> RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail(std::string("read open file limit: ") + std::strerror(errno));
  }
  // Each client connection, pooled database connection and child pipe holds a descriptor, and
  // the soft default of 1024 is a relic of select(); nothing here uses select, so the hard limit
  // is the one that matters (Go's runtime raises it the same way at start).
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Fail(std::string("raise open file limit: ") + std::strerror(errno));
    }
    limit = raised;
  }
  return FileLimit{static_cast<std::uint64_t>(limit.rlim_cur),
                   static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace base::proc
