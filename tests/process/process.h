// Running a program as a child process from a test: one call, a plain struct back, and a time-out
// so that a hung program fails its test instead of hanging the suite.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace vtest {

struct ProgramResult {
  int exit_code = -1;  // -1 when killed by a signal or not run
  int signal = 0;
  std::string stdout_data;
  std::string stderr_data;
  bool timed_out = false;
  base::Error error;  // set when the program could not be run to its end

  // Everything above in a few lines, for failure messages: EXPECT_EQ(r.exit_code, 0) <<
  // r.Describe().
  std::string Describe() const;
};

inline constexpr std::chrono::milliseconds kDefaultProgramTimeout = std::chrono::seconds(60);

// Runs the program at path (absolute) with args and exactly the environment env, feeding it
// stdin_data, and kills it after timeout.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args = {},
                         const std::map<std::string, std::string>& env = {},
                         const std::string& stdin_data = {},
                         std::chrono::milliseconds timeout = kDefaultProgramTimeout);

// The path of one of our programs in the build tree, as "<build>/bin/varnestra-migrate".
std::string ProgramPath(std::string_view name);

}  // namespace vtest
