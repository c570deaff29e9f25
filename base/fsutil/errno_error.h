// Private to base::fsutil: an error from an errno value, ENOENT as kNotExist.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fsutil/errors.h"

namespace base::fsutil::internal {

inline Error ErrnoError(std::string_view stage, int err) {
  if (err == ENOENT) return Wrap(kNotExist, std::string(stage));
  return Error(std::string(stage) + ": " + std::strerror(err));
}

}  // namespace base::fsutil::internal
