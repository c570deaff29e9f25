#include "base/fsutil/unique_fd.h"

#include <unistd.h>

namespace base::fsutil {

void UniqueFd::Reset(int fd) noexcept {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way, and a retry could
  // close a descriptor another thread has just been given.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace base::fsutil
