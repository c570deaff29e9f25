// Small whole-file operations: reading a file of bounded size and making sure a folder exists.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/errors/errors.h"
#include "base/fsutil/errors.h"

namespace base::fsutil {

// The content of the file at path, or kFileTooLarge when it holds more than max bytes (also when
// it grows past max while being read).
Result<std::string> ReadFileCapped(const std::string& path, std::size_t max);

// Creates the folder at path, and missing parents, with mode (subject to the umask), as mkdir -p.
// Success when it already exists as a folder; an error when something else is there.
Error EnsureDir(const std::string& path, mode_t mode);

}  // namespace base::fsutil
