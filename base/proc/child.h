// Child processes started without a shell: an exact argument list and environment, chosen file
// descriptors, and output captured through pipes with a size cap.
//
// Spawn starts the program and returns a Child; Child::Wait pumps stdin and the captured output
// while it waits, so a child that writes more than a pipe holds never deadlocks. Run (run.h) does
// both and kills the child when its context is done.
//
// The child is set up in one place (between fork and exec) so that a confined variant
// (namespaces, seccomp) can add its steps there later.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace base::proc {

// Captured output went past its cap; the child was killed.
inline const Error kOutputTooLarge = Sentinel("child output too large");
// The program could not be started (missing, not executable, bad working folder).
inline const Error kStartFailed = Sentinel("program not started");

inline constexpr std::size_t kDefaultOutputCap = std::size_t{16} << 20;

// Where a child's stdout or stderr goes.
enum class Stream {
  kCapture,     // a pipe read by Wait, kept up to the cap
  kNull,        // /dev/null
  kInherit,     // the parent's own descriptor
  kDescriptor,  // SpawnOptions::stdout_fd or stderr_fd, which stay the caller's
};

struct SpawnOptions {
  // Absolute path of the program; there is no PATH search and no shell.
  std::string path = {};
  // argv[1..]; argv[0] is path.
  std::vector<std::string> args = {};
  // The complete environment as "NAME=value"; empty means an empty environment.
  std::vector<std::string> env = {};
  // Empty: the parent's working folder.
  std::string working_dir = {};
  // Written to the child's stdin, which is then closed; nullopt gives /dev/null.
  std::optional<std::string> stdin_data = {};
  // Without stdin_data: a descriptor (a pipe's read end, say) that becomes the child's stdin and
  // stays the caller's; -1 gives /dev/null.
  int stdin_fd = -1;
  Stream stdout_mode = Stream::kCapture;
  Stream stderr_mode = Stream::kCapture;
  std::size_t stdout_cap = kDefaultOutputCap;
  std::size_t stderr_cap = kDefaultOutputCap;
  // For Stream::kDescriptor: a pipe's write end, say, whose reader streams what the child writes.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Descriptors that become 3, 4, … in the child; every other descriptor is closed. The parent's
  // copies stay open and remain the caller's.
  std::vector<int> extra_fds = {};
  // Makes the child the leader of a new process group, so KillGroup reaches its descendants.
  bool new_process_group = false;
  // Sent to the child when the thread that spawned it ends (PR_SET_PDEATHSIG), so a child never
  // outlives a server that died without stopping it; 0 leaves it unset. The child exits at once
  // when its parent is already gone by the time this takes effect.
  int parent_death_signal = 0;
};

// How a child ended: exit_code for a normal exit (signal 0), or the signal that killed it
// (exit_code -1).
struct ExitStatus {
  int exit_code = -1;
  int signal = 0;
  bool Success() const { return signal == 0 && exit_code == 0; }
};

// A Child is not safe for concurrent use: one owner feeds it and waits for it.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  // A child not yet waited for is killed with SIGKILL and reaped, so none is left behind.
  ~Child();

  pid_t pid() const;
  // A pidfd for the child (readable once it has exited); owned by the Child.
  int pidfd() const;

  // Feeds stdin and collects output until the child exits, then reaps it. When ctx is done first,
  // returns ctx's error and leaves the child running (Kill, then Wait again). When captured
  // output passes its cap, kills the child and returns kOutputTooLarge. After the child is
  // reaped, returns the same status again.
  Result<ExitStatus> Wait(const Context& ctx);

  // Reaps the child when it has exited, without waiting: its status, or nullopt while it runs.
  // Output still in capture pipes is not read.
  Result<std::optional<ExitStatus>> TryReap();
  bool reaped() const;

  // Sends signal to the child through its pidfd (never to a recycled pid).
  Error Kill(int signal);
  // Sends signal to the child's process group; only for new_process_group children.
  Error KillGroup(int signal);

  // The output captured so far (all of it once Wait has returned a status).
  std::string TakeStdout();
  std::string TakeStderr();

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  friend Result<Child> Spawn(const SpawnOptions& options);
  std::unique_ptr<State> state_;
};

// Sends signal through a pidfd (Child::pidfd) without touching the Child, so that another thread
// may stop a child while its owner waits for it; the pidfd must stay open meanwhile.
Error SignalPidfd(int pidfd, int signal);

// Starts the program. A program that cannot be executed is an error here (kStartFailed), not an
// exit status.
Result<Child> Spawn(const SpawnOptions& options);

}  // namespace base::proc
