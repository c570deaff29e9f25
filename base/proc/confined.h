// SpawnConfined starts a program that must not be able to do anything but use the descriptors it
// is given: the Linux layer for a disposable sandbox with no capabilities, a one-process job and
// an inherited-handle list.
//
// The child gets, in this order: new user, network, PID, IPC, UTS, mount and cgroup namespaces
// (when the kernel refuses them, the launch goes on without and says so once in the log);
// PR_SET_PDEATHSIG; exactly the given descriptors as 0 to 3; no capability in any set; rlimits
// NOFILE 16, NPROC 1, FSIZE 0, CORE 0, AS 256 MiB; no_new_privs; a Landlock ruleset that allows
// only reading and executing inside exec_dir (and no TCP bind or connect where the kernel knows
// them); and a seccomp allow-list (confinement.h names its canary). Every other system call,
// among them socket, connect, fork, clone without CLONE_THREAD, a second execve, ptrace, mount,
// unshare and kill, fails with EPERM. Any of these steps that fails makes the spawn fail: there
// is never an unconfined child.
//
// Safe for concurrent use. The caller waits for and stops the child through its pidfd.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/proc/child.h"

namespace base::proc {

// One layer of the confinement could not be set up; the message names it.
inline const Error kConfinementFailed = Sentinel("confined launch failed");

struct ConfinedOptions {
  // Absolute path of the program, inside exec_dir.
  std::string path = {};
  // argv[1..]; argv[0] is path.
  std::vector<std::string> args = {};
  // The complete environment as "NAME=value".
  std::vector<std::string> env = {};
  // The one folder the child may read and execute from; also its working folder.
  std::string exec_dir = {};
  // Become the child's 0, 1, 2 and 3; they stay the caller's. -1 for 3 leaves it closed.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int fd3 = -1;
};

// A started confined child. The pidfd is the caller's to close after WaitPidfd.
struct ConfinedChild {
  pid_t pid = -1;
  int pidfd = -1;
  // Whether the namespaces were granted.
  bool namespaces = false;
};

Result<ConfinedChild> SpawnConfined(const ConfinedOptions& options);

// Waits for the child behind pidfd to end and reaps it.
Result<ExitStatus> WaitPidfd(int pidfd);

}  // namespace base::proc
