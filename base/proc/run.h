// Run starts a child program, feeds it, collects its output and waits for it, killing it when the
// context is done: the one call most callers need.
#pragma once

#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/proc/child.h"

namespace base::proc {

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the killing signal, 0 for a normal exit
  std::string stdout_data;
  std::string stderr_data;
};

// Runs the program to its end. A non-zero exit or a signal is a result, not an error. When ctx
// is done first, the child (its whole group with new_process_group) gets SIGKILL, is reaped, and
// ctx's error is returned. Output past a cap is kOutputTooLarge.
Result<RunResult> Run(const Context& ctx, const SpawnOptions& options);

}  // namespace base::proc
