#include "base/proc/environment.h"

#include <cstdlib>

namespace base::proc {

std::string Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

}  // namespace base::proc
