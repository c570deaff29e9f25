/*
 * Copies the process environment into strings of its own, one variable or the whole list.
 */
#include "base/proc/environment.h"

#include <cstdlib>

extern char** environ;

namespace base::proc {

std::string Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

}  // namespace base::proc

namespace base::proc {

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  // environ itself may be null, for example after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace base::proc
