// The errors of base::fsutil that callers test with base::Is.
#pragma once

#include "base/errors/errors.h"

namespace base::fsutil {

// A path that would leave its root, or is malformed (absolute, "..", NUL, empty).
inline const Error kUnsafePath = Sentinel("unsafe path");
// A file larger than the caller's cap.
inline const Error kFileTooLarge = Sentinel("file too large");
// ENOENT, so that a caller can answer "not found" without looking at errno.
inline const Error kNotExist = Sentinel("file does not exist");
// A FIFO, socket, device or folder where a regular file was expected.
inline const Error kNotRegular = Sentinel("not a regular file");

}  // namespace base::fsutil
