// The process environment, read where a program gathers its configuration at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::proc {

// The value of the environment variable name, empty when unset. Safe for concurrent use as long
// as nothing changes the environment meanwhile (setenv is not thread-safe; we never call it
// after start).
std::string Getenv(std::string_view name);

// Every "NAME=value" entry of the process environment, in its order; the same caveat applies.
std::vector<std::string> Environ();

}  // namespace base::proc
