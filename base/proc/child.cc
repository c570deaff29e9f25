/*
 * Starts a program with fork and exec, feeds its stdin, gathers its output and collects its exit
 * status. Spawn turns the options into an ExecPlan, forks, and learns from a close-on-exec pipe
 * whether the exec worked: end of file means yes, bytes describe the failure. The parent's pipe
 * ends and a pidfd live in Child::State, where Wait runs one poll loop over them. The reaped flag
 * guards the signalling paths, because the pid number may be reused after the child is reaped.
 * Destroying or overwriting a Child that is not reaped kills it and blocks until it is gone.
 */
#include "base/proc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fsutil/unique_fd.h"
#include "base/proc/exec_lock.h"

// glibc 2.36's <sys/pidfd.h> declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace base::proc {

using fsutil::UniqueFd;

namespace {

Error ErrnoError(std::string_view stage, int err) {
  return Error(std::string(stage) + ": " + std::strerror(err));
}

// What the child reports through the exec-error pipe before it exits.
struct ExecFailure {
  // An ExecStage value; it crosses the pipe as raw bytes, which works because both ends are the
  // same program image.
  int stage;
  int err;
};
enum ExecStage : int { kStageFds = 1, kStageGroup, kStageChdir, kStageExec, kStageParentDeath };

const char* StageName(int stage) {
  switch (stage) {
    case kStageFds:
      return "set up descriptors";
    case kStageGroup:
      return "new process group";
    case kStageChdir:
      return "change to working folder";
    case kStageExec:
      return "exec";
    case kStageParentDeath:
      return "parent death signal";
    default:
      return "unknown stage";
  }
}

// Everything the child needs, prepared before fork so the child only makes system calls.
struct ExecPlan {
  // The pointers here and in argv and envp borrow the strings of SpawnOptions, so the options must
  // stay unchanged until the fork has copied them.
  const char* path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* working_dir;   // null: stay
  std::vector<int> sources;  // sources[i] becomes descriptor i
  int error_fd;
  bool new_process_group;
  int parent_death_signal;
  pid_t parent;
  int max_fd;  // for the close_range fallback
};

[[noreturn]] void Report(int fd, int stage) {
  // errno is saved before write can change it. The process leaves through _exit so that exit
  // handlers and stdio buffers copied from the parent do not run or flush twice.
  ExecFailure failure{stage, errno};
  // A short write here cannot be helped; the parent then sees an unknown failure.
  [[maybe_unused]] ssize_t n = ::write(fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only (no allocation, no locks).
[[noreturn]] void ExecChild(const ExecPlan& plan) {
  // Dispositions set to ignore survive exec (an ignored SIGPIPE would break the child's pipes),
  // and handlers copied from the parent must not run here; then unblock everything.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // The result of sigaction is ignored, since glibc refuses the real-time signals it keeps for
  // itself. SIGKILL and SIGSTOP cannot be changed at all.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int count = static_cast<int>(plan.sources.size());
  int error_fd = plan.error_fd;
  // Move every source above the targets first, so that placing one never overwrites another.
  int high[256];
  const int base = count + 1;
  // The error pipe moves first: its number may be one of the targets, and a dup2 onto it would cut
  // off every later report.
  int moved = ::fcntl(error_fd, F_DUPFD_CLOEXEC, base);
  if (moved < 0) ::_exit(127);
  error_fd = moved;
  // With sources {5, 0, 1}, placing 5 at 0 directly would destroy the old 0 before it reached slot
  // 1. Here count is 3, so the copies start at 4 and the three targets are free to be overwritten.
  for (int i = 0; i < count; ++i) {
    high[i] = ::fcntl(plan.sources[i], F_DUPFD_CLOEXEC, base);
    if (high[i] < 0) Report(error_fd, kStageFds);
  }
  // A copy made by dup2 does not carry close-on-exec, so the targets survive exec although their
  // high copies do not. This holds because high[i] never equals i; dup2 onto the same number would
  // leave the flag set.
  for (int i = 0; i < count; ++i) {
    if (::dup2(high[i], i) < 0) Report(error_fd, kStageFds);
  }
  // Everything above the targets closes at exec, including the error pipe, whose closing tells
  // the parent that exec worked.
  if (::close_range(static_cast<unsigned>(count), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Numbers that are not open just fail with EBADF, which is harmless here.
    for (int fd = count; fd <= plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Done before exec, and Spawn waits for the exec, so the group already exists when the caller
  // gets its Child.
  if (plan.new_process_group && ::setpgid(0, 0) != 0) Report(error_fd, kStageGroup);
  if (plan.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) {
      Report(error_fd, kStageParentDeath);
    }
    // The parent may have died between fork and prctl; nobody would send the signal then.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
    Report(error_fd, kStageChdir);
  }
  ::execve(plan.path, plan.argv.data(), plan.envp.data());
  // Reached only when execve failed, with its errno still in place.
  Report(error_fd, kStageExec);
}

// System calls take strings up to the first NUL, so "ab\0cd" would silently be passed as "ab".
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The flag belongs to the open file description. The two ends of a pipe have separate ones, so the
// child's end stays blocking, as ordinary programs expect.
Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return ErrnoError("set non-blocking", errno);
  }
  return {};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  UniqueFd pidfd;
  bool group_leader = false;
  // Once true, pid may name an unrelated process and must not be signalled.
  bool reaped = false;
  ExitStatus status;

  UniqueFd stdin_fd;
  std::string stdin_data;
  std::size_t stdin_sent = 0;

  // An empty fd means the stream has ended or was never captured. Bytes past cap are dropped and
  // recorded in overflow, which is never cleared.
  struct Capture {
    UniqueFd fd;
    std::string data;
    std::size_t cap = 0;
    bool overflow = false;
  };
  Capture out, err;
  // Limits the overflow kill to one, and makes later calls of Wait repeat kOutputTooLarge instead
  // of a plain status.
  bool killed_for_overflow = false;

  // Reads what is available; false when the cap was passed.
  void Drain(Capture& c) {
    char buf[65536];
    // Relies on the descriptor being non-blocking: EAGAIN ends the loop and keeps the pipe for the
    // next poll, while end of file or another error closes it.
    while (c.fd) {
      ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) c.fd.Reset();
        return;
      }
      if (n == 0) {
        c.fd.Reset();
        return;
      }
      // With cap 100, 90 bytes held and 30 read, room is 10: ten bytes are kept and overflow is
      // set. Had exactly 10 been read, the buffer would be full without counting as overflow.
      std::size_t room = c.data.size() < c.cap ? c.cap - c.data.size() : 0;
      std::size_t keep = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
      c.data.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) c.overflow = true;
    }
  }

  void FeedStdin() {
    // A child that closes its stdin early must not kill us with SIGPIPE: block it on this thread
    // for the write and swallow the one the write raised.
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write belongs to someone else and must stay pending.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    while (stdin_fd && stdin_sent < stdin_data.size()) {
      ssize_t n =
          ::write(stdin_fd.get(), stdin_data.data() + stdin_sent, stdin_data.size() - stdin_sent);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The pipe is full; stdin_sent remembers the position and Wait calls again when poll
        // reports room.
        if (errno == EAGAIN) break;
        if (errno == EPIPE && !was_pending) {
          // The zero timeout means this never blocks, even when no signal was queued because
          // SIGPIPE is ignored.
          struct timespec zero = {0, 0};
          sigtimedwait(&pipe_set, nullptr, &zero);
        }
        stdin_fd.Reset();
        break;
      }
      stdin_sent += static_cast<std::size_t>(n);
    }
    // Must come after the pending SIGPIPE was consumed, or unblocking would deliver it.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Closing the write end is what gives the child end of file on its stdin.
    if (stdin_sent >= stdin_data.size()) stdin_fd.Reset();
  }

  // Blocks until the child has exited, so callers first see the pidfd become readable or send
  // SIGKILL.
  Error Reap() {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                    WEXITED) != 0) {
      if (errno != EINTR) return ErrnoError("wait for child", errno);
    }
    reaped = true;
    // For a signal death si_status holds the signal number: exit(3) gives {3, 0}, a SIGKILL gives
    // {-1, 9}.
    if (info.si_code == CLD_EXITED) {
      status = ExitStatus{info.si_status, 0};
    } else {
      status = ExitStatus{-1, info.si_status};
    }
    stdin_fd.Reset();
    out.fd.Reset();
    err.fd.Reset();
    return {};
  }

  void KillNow() {
    if (reaped) return;
    // The negative pid addresses the whole group. The pidfd signal that follows reaches the child
    // itself even if it has moved to another group.
    if (group_leader) ::kill(-pid, SIGKILL);
    ::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moved-from Child has a null state_; it may be destroyed or assigned to, but the other
// methods would dereference null.
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child being replaced gets the same treatment as in the destructor, otherwise it would be
    // left running with no owner.
    if (state_ && !state_->reaped) {
      state_->KillNow();
      (void)state_->Reap();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_ && !state_->reaped) {
    state_->KillNow();
    (void)state_->Reap();
  }
}

pid_t Child::pid() const { return state_->pid; }
// Stays open after reaping, until the State is destroyed.
int Child::pidfd() const { return state_->pidfd.get(); }

Result<ExitStatus> Child::Wait(const Context& ctx) {
  State& s = *state_;
  if (s.reaped) {
    if (s.killed_for_overflow) return Fail(kOutputTooLarge);
    return s.status;
  }
  // Turns the end of the context into something poll can wait for, next to the pidfd and the
  // pipes.
  UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done) return Fail(ErrnoError("eventfd", errno));
  const int done_fd = done.get();
  // Declared after done, so it is destroyed first, while the descriptor its callback writes to is
  // still open.
  Context::Registration registration = ctx.AfterDone([done_fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(done_fd, &one, sizeof one);
  });

  for (;;) {
    // The loop goes on after the kill: the pidfd becomes readable and the child is reaped below as
    // usual.
    if ((s.out.overflow || s.err.overflow) && !s.killed_for_overflow) {
      s.killed_for_overflow = true;
      s.KillNow();
    }
    // Slots 0 and 1 are fixed; the streams take the next free ones. With stdin already closed,
    // stdout is at 2 and stderr at 3.
    struct pollfd fds[5];
    int n = 0;
    fds[n++] = {s.pidfd.get(), POLLIN, 0};
    fds[n++] = {done_fd, POLLIN, 0};
    const int stdin_at = s.stdin_fd ? n : -1;
    if (s.stdin_fd) fds[n++] = {s.stdin_fd.get(), POLLOUT, 0};
    const int out_at = s.out.fd ? n : -1;
    if (s.out.fd) fds[n++] = {s.out.fd.get(), POLLIN, 0};
    const int err_at = s.err.fd ? n : -1;
    if (s.err.fd) fds[n++] = {s.err.fd.get(), POLLIN, 0};

    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll child", errno));
    }
    // Tests for any event, not just POLLOUT: on POLLERR the write fails with EPIPE and closes the
    // pipe, without which poll would return at once forever.
    if (stdin_at >= 0 && fds[stdin_at].revents) s.FeedStdin();
    if (out_at >= 0 && fds[out_at].revents) s.Drain(s.out);
    if (err_at >= 0 && fds[err_at].revents) s.Drain(s.err);
    if (fds[0].revents) {
      // Everything the child wrote before exiting is in the pipes now; output of descendants
      // that outlive it is not waited for.
      s.Drain(s.out);
      s.Drain(s.err);
      if (Error e = s.Reap()) return Fail(e);
      // The last drain may be what passes the cap, after the check at the top of the loop, so a
      // child that exited by itself can still yield kOutputTooLarge.
      if (s.out.overflow || s.err.overflow) {
        s.killed_for_overflow = true;
        return Fail(kOutputTooLarge);
      }
      return s.status;
    }
    // Tested last, so a child that has exited wins over a context that ended at the same moment.
    // Pipes and captured data are kept for another Wait.
    if (fds[1].revents) return Fail(ctx.Err());
  }
}

Result<std::optional<ExitStatus>> Child::TryReap() {
  State& s = *state_;
  if (s.reaped) return std::optional<ExitStatus>(s.status);
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd.get()), &info,
                  WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("wait for child", errno));
  }
  // WNOHANG leaves si_pid zero while the child runs.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  s.reaped = true;
  s.status =
      info.si_code == CLD_EXITED ? ExitStatus{info.si_status, 0} : ExitStatus{-1, info.si_status};
  // Closes the capture pipes too, so unread output is lost; what Wait gathered earlier stays
  // available.
  s.stdin_fd.Reset();
  s.out.fd.Reset();
  s.err.fd.Reset();
  return std::optional<ExitStatus>(s.status);
}

bool Child::reaped() const { return state_->reaped; }

Error Child::Kill(int signal) {
  if (state_->reaped) return Error("kill child: already reaped");
  if (::pidfd_send_signal(state_->pidfd.get(), signal, nullptr, 0) != 0) {
    return ErrnoError("kill child", errno);
  }
  return {};
}

Error SignalPidfd(int pidfd, int signal) {
  if (::pidfd_send_signal(pidfd, signal, nullptr, 0) != 0) return ErrnoError("kill child", errno);
  return {};
}

Error Child::KillGroup(int signal) {
  if (!state_->group_leader) return Error("kill child group: not a process group leader");
  if (state_->reaped) return Error("kill child group: already reaped");
  // The group id equals the child's pid because the child made itself leader with setpgid(0, 0).
  // Until it is reaped, even a dead child keeps that number from being reused.
  if (::kill(-state_->pid, signal) != 0) return ErrnoError("kill child group", errno);
  return {};
}

// Moves the buffer out instead of copying it, so take it once, after Wait has finished.
std::string Child::TakeStdout() { return std::move(state_->out.data); }
std::string Child::TakeStderr() { return std::move(state_->err.data); }

Result<Child> Spawn(const SpawnOptions& options) {
  // Marks failures tied to the requested program or options with kStartFailed; shortages such as a
  // failed pipe or fork are wrapped as "spawn" instead.
  auto start_error = [&](const std::string& why) {
    return Wrap(kStartFailed, options.path + ": " + why);
  };
  if (options.path.empty() || options.path.front() != '/') {
    return Fail(start_error("program path must be absolute"));
  }
  // Together with the three standard streams this gives at most 203 sources, which fit the fixed
  // array of 256 in ExecChild.
  if (options.extra_fds.size() > 200) return Fail(start_error("too many descriptors"));
  bool nul = HasNul(options.path) || HasNul(options.working_dir);
  for (const auto& a : options.args) nul = nul || HasNul(a);
  for (const auto& e : options.env) nul = nul || HasNul(e) || e.find('=') == std::string::npos;
  if (nul) return Fail(start_error("nul byte or malformed environment entry"));

  ExecPlan plan;
  plan.path = options.path.c_str();
  plan.argv.push_back(const_cast<char*>(options.path.c_str()));
  for (const auto& a : options.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  for (const auto& e : options.env) plan.envp.push_back(const_cast<char*>(e.c_str()));
  plan.envp.push_back(nullptr);
  plan.working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  plan.new_process_group = options.new_process_group;
  plan.parent_death_signal = options.parent_death_signal;
  plan.parent = ::getpid();
  struct rlimit nofile;
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 65536
                    ? static_cast<int>(nofile.rlim_cur)
                    : 65536;

  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!dev_null) return Fail(Wrap(ErrnoError("open /dev/null", errno), "spawn"));

  auto state = std::make_unique<Child::State>();
  state->group_leader = options.new_process_group;
  // Descriptors the child gets and the parent closes after fork.
  std::vector<UniqueFd> child_ends;
  // The three standard slots start as /dev/null, and the code below replaces those that have
  // another source.
  std::vector<int> sources(3, dev_null.get());

  if (options.stdin_data) {
    auto p = MakePipe();
    if (!p) return Fail(Wrap(p.error(), "spawn"));
    sources[0] = p->read.get();
    child_ends.push_back(std::move(p->read));
    state->stdin_fd = std::move(p->write);
    state->stdin_data = *options.stdin_data;
  } else if (options.stdin_fd >= 0) {
    sources[0] = options.stdin_fd;
  }
  const Stream modes[2] = {options.stdout_mode, options.stderr_mode};
  Child::State::Capture* captures[2] = {&state->out, &state->err};
  const std::size_t caps[2] = {options.stdout_cap, options.stderr_cap};
  for (int i = 0; i < 2; ++i) {
    // Source and target are the same number here; ExecChild still copies it up and back.
    if (modes[i] == Stream::kInherit) sources[1 + i] = 1 + i;
    if (modes[i] == Stream::kDescriptor) {
      const int fd = i == 0 ? options.stdout_fd : options.stderr_fd;
      if (fd < 0) return Fail(start_error("no descriptor for the output stream"));
      sources[1 + i] = fd;
    }
    if (modes[i] != Stream::kCapture) continue;
    auto p = MakePipe();
    if (!p) return Fail(Wrap(p.error(), "spawn"));
    sources[1 + i] = p->write.get();
    child_ends.push_back(std::move(p->write));
    captures[i]->fd = std::move(p->read);
    captures[i]->cap = caps[i];
  }
  // Appended after the three standard slots, so extra_fds {7, 9} become 3 and 4.
  for (int fd : options.extra_fds) sources.push_back(fd);
  plan.sources = sources;

  auto errors = MakePipe();
  if (!errors) return Fail(Wrap(errors.error(), "spawn"));
  plan.error_fd = errors->write.get();

  // Held until the error pipe ends, which is at the child's exec.
  std::shared_lock spawning = SpawnLock();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Wrap(ErrnoError("fork", errno), "spawn"));
  if (pid == 0) ExecChild(plan);

  // The parent must drop its copies: a write end kept here would hide end of file from Drain, and
  // a kept stdin read end would hide that the child closed its own.
  child_ends.clear();
  dev_null.Reset();
  // Without this the read below would never see end of file, since the parent itself would still
  // hold a write end.
  errors->write.Reset();
  state->pid = pid;

  ExecFailure failure{0, 0};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n =
        ::read(errors->read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  spawning.unlock();
  // The child is exiting and no Child will own it, so it is reaped here. Stage 4 with ENOENT reads
  // as the path, then "exec: No such file or directory".
  if (got > 0) {
    int wstatus;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof failure) return Fail(start_error("child failed before exec"));
    return Fail(
        start_error(std::string(StageName(failure.stage)) + ": " + std::strerror(failure.err)));
  }

  // The child is not yet reaped, so its pid still names it when the pidfd is opened.
  state->pidfd.Reset(::pidfd_open(pid, 0));
  if (!state->pidfd) {
    // Saved because kill and waitpid may overwrite errno.
    const int err = errno;
    ::kill(pid, SIGKILL);
    int wstatus;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return Fail(Wrap(ErrnoError("pidfd_open", err), "spawn"));
  }
  for (UniqueFd* fd : {&state->stdin_fd, &state->out.fd, &state->err.fd}) {
    if (*fd) {
      if (Error e = SetNonBlocking(fd->get())) {
        // Its destructor kills and reaps the running program as this returns.
        Child doomed(std::move(state));
        return Fail(Wrap(e, "spawn"));
      }
    }
  }
  // With nothing to send, the child sees end of file at once, even before Wait is called.
  if (state->stdin_fd && state->stdin_data.empty()) state->stdin_fd.Reset();
  return Child(std::move(state));
}

}  // namespace base::proc
