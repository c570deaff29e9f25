/*
 * Runs a child process to its end or to a deadline and flattens the outcome into one plain struct.
 * When the run itself fails, only error and perhaps timed_out are filled in, so exit_code stays -1
 * and both outputs stay empty. A child that runs and exits nonzero is not an error here.
 */
#include "tests/process/process.h"

#include "base/context/context.h"
#include "base/proc/run.h"

namespace vtest {

std::string ProgramResult::Describe() const {
  std::string out = "exit code " + std::to_string(exit_code);
  if (signal != 0) out += ", signal " + std::to_string(signal);
  if (timed_out) out += ", timed out";
  if (error) out += ", error: " + error.Message();
  // Each stream is cut to its first 4000 bytes; shorter or empty output passes through whole.
  out += "\nstdout: " + stdout_data.substr(0, 4000);
  out += "\nstderr: " + stderr_data.substr(0, 4000);
  return out;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& stdin_data, std::chrono::milliseconds timeout) {
  base::proc::SpawnOptions options;
  options.path = path;
  options.args = args;
  // The map iterates in key order, so A=... precedes TZ=... whatever order the caller wrote.
  for (const auto& [name, value] : env) options.env.push_back(name + "=" + value);
  options.stdin_data = stdin_data;
  // A program's stray children go with it when the time is up.
  options.new_process_group = true;

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto run = base::proc::Run(ctx, options);
  cancel();
  ProgramResult result;
  if (!run) {
    result.error = run.error();
    result.timed_out = base::Is(run.error(), base::kDeadlineExceeded);
    return result;
  }
  result.exit_code = run->exit_code;
  result.signal = run->signal;
  result.stdout_data = std::move(run->stdout_data);
  result.stderr_data = std::move(run->stderr_data);
  return result;
}

std::string ProgramPath(std::string_view name) {
  return std::string(VARNESTRA_BINARY_DIR "/bin/") + std::string(name);
}

}  // namespace vtest
