/*
 * Joins spawning, waiting and collecting output into one call, with a kill and a second wait when
 * the context ends the first one.
 */
#include "base/proc/run.h"

#include <signal.h>

namespace base::proc {

Result<RunResult> Run(const Context& ctx, const SpawnOptions& options) {
  auto child = Spawn(options);
  if (!child) return Fail(child.error());
  auto status = child->Wait(ctx);
  if (!status && (Is(status.error(), kCanceled) || Is(status.error(), kDeadlineExceeded))) {
    // The kills come before the second Wait: until the child is reaped, its pid cannot pass to
    // another process.
    if (options.new_process_group) (void)child->KillGroup(SIGKILL);
    (void)child->Kill(SIGKILL);
    // SIGKILL cannot be caught, so this wait is short.
    (void)child->Wait(Context::Background());
    return Fail(Wrap(status.error(), "run " + options.path));
  }
  if (!status) return Fail(Wrap(status.error(), "run " + options.path));
  return RunResult{status->exit_code, status->signal, child->TakeStdout(), child->TakeStderr()};
}

}  // namespace base::proc
