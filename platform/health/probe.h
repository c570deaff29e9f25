// Private to platform::health: the attachment-directory probe with its close call injectable, so
// that a test can make closing fail and see that the probe file is still removed.
#pragma once

#include <string_view>

#include "base/errors/errors.h"

namespace platform::health::internal {

base::Error ProbeDirectory(std::string_view dir, int (*close_fn)(int));

}  // namespace platform::health::internal
