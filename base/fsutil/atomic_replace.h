// AtomicReplace writes a file so that readers see either the old content or the new, never a
// part: configuration, keys and exported documents that must survive a crash mid-write.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::fsutil {

// Writes bytes to a new temporary file beside path (created exclusively, never through a
// symlink), with exactly `mode` (the umask does not apply), syncs it, renames it over path and
// syncs the folder. A symlink at path is replaced, not followed. On any failure the temporary file
// is removed and path keeps its old content.
Error AtomicReplace(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace base::fsutil
