// Paths below a root that come from outside (an uploaded file's name, a key in a ZIP, a request
// path): joined or opened so that they can never name a file outside the root.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fsutil/errors.h"
#include "base/fsutil/unique_fd.h"

namespace base::fsutil {

// root joined with relative, lexically, with "." and empty components dropped. Refuses (with
// kUnsafePath) an empty or absolute relative, any ".." component, NUL bytes, and a relative that
// names root itself.
Result<std::string> SafeJoin(std::string_view root, std::string_view relative);

// How OpenBeneath keeps to the root. kAuto uses openat2 where the kernel has it and the walk
// otherwise; the other two force one way (for tests, and for a caller that needs one).
enum class BeneathResolver {
  kAuto,
  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: symlinks that stay inside root work.
  kOpenat2,
  // One openat per component with O_NOFOLLOW: stricter, any symlink on the way is refused.
  kWalk,
};

// Opens relative below the folder root_fd without ever resolving outside it. relative is checked
// as SafeJoin checks it; flags are open(2) flags (O_CLOEXEC is always added), mode is for O_CREAT.
Result<UniqueFd> OpenBeneath(int root_fd, std::string_view relative, int flags, mode_t mode = 0,
                             BeneathResolver resolver = BeneathResolver::kAuto);
// The same below the folder at root_path.
Result<UniqueFd> OpenBeneath(const std::string& root_path, std::string_view relative, int flags,
                             mode_t mode = 0, BeneathResolver resolver = BeneathResolver::kAuto);

}  // namespace base::fsutil
