#include "base/proc/confined.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/fsutil/unique_fd.h"
#include "base/proc/confinement.h"
#include "base/proc/exec_lock.h"

namespace base::proc {
namespace {

using base::fsutil::UniqueFd;

// Newer than Debian 12's kernel headers; the kernel tells the version it speaks.
constexpr std::uint64_t kLandlockRefer = 1ULL << 13;
constexpr std::uint64_t kLandlockTruncate = 1ULL << 14;
constexpr std::uint64_t kLandlockIoctlDev = 1ULL << 15;
constexpr std::uint64_t kLandlockBindTcp = 1ULL << 0;
constexpr std::uint64_t kLandlockConnectTcp = 1ULL << 1;
constexpr std::uint64_t kLandlockScopeAbstractUnix = 1ULL << 0;
constexpr std::uint64_t kLandlockScopeSignal = 1ULL << 1;

struct LandlockRuleset {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

constexpr int kNamespaces = CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWIPC |
                            CLONE_NEWUTS | CLONE_NEWNS | CLONE_NEWCGROUP;

// Where the child failed, sent to the parent through the close-on-exec pipe.
enum Step : int {
  kStepDeathSignal = 1,
  kStepDescriptors,
  kStepCapabilities,
  kStepRlimits,
  kStepNoNewPrivs,
  kStepLandlock,
  kStepSeccomp,
  kStepExec,
};

const char* StepName(int step) {
  switch (step) {
    case kStepDeathSignal:
      return "parent death signal";
    case kStepDescriptors:
      return "descriptors";
    case kStepCapabilities:
      return "capabilities";
    case kStepRlimits:
      return "rlimits";
    case kStepNoNewPrivs:
      return "no_new_privs";
    case kStepLandlock:
      return "landlock";
    case kStepSeccomp:
      return "seccomp";
    case kStepExec:
      return "exec";
  }
  return "child setup";
}

Error Failed(const std::string& stage, int err) {
  return Wrap(kConfinementFailed, stage + ": " + std::strerror(err));
}

// Prepared before the clone, so that the child only makes system calls.
struct Prepared {
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  UniqueFd ruleset;
  sock_fprog filter{};
  std::vector<sock_filter> filter_code;
};

Result<UniqueFd> LandlockRules(const std::string& exec_dir) {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return Fail(Failed("landlock", errno));
  LandlockRuleset attr{};
  attr.handled_access_fs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // every right of version 1
  if (abi >= 2) attr.handled_access_fs |= kLandlockRefer;
  if (abi >= 3) attr.handled_access_fs |= kLandlockTruncate;
  if (abi >= 5) attr.handled_access_fs |= kLandlockIoctlDev;
  size_t size = sizeof(std::uint64_t);
  if (abi >= 4) {
    attr.handled_access_net = kLandlockBindTcp | kLandlockConnectTcp;
    size = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kLandlockScopeAbstractUnix | kLandlockScopeSignal;
    size = sizeof attr;
  }
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!ruleset) return Fail(Failed("landlock ruleset", errno));
  UniqueFd dir(::open(exec_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(Failed("open program folder", errno));
  landlock_path_beneath_attr rule{};
  rule.allowed_access =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  rule.parent_fd = dir.get();
  if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return Fail(Failed("landlock rule", errno));
  }
  return ruleset;
}

// The allow-list: what a static program needs to start, relay bytes between descriptors it
// already holds, keep time and threads, and prove its confinement. exec_path is the address of
// the one path string the child may execute, so execve works once and never again after the
// program has replaced the address space (Landlock would still only let it run its own copy).
Error BuildFilter(const char* exec_path, Prepared& prepared) {
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)),
                                                       seccomp_release);
  if (!ctx) return Wrap(kConfinementFailed, "seccomp init");
  const int allowed[] = {
      SCMP_SYS(read),
      SCMP_SYS(write),
      SCMP_SYS(readv),
      SCMP_SYS(writev),
      SCMP_SYS(close),
      SCMP_SYS(poll),
      SCMP_SYS(ppoll),
      SCMP_SYS(fcntl),
      SCMP_SYS(fstat),
      SCMP_SYS(newfstatat),
      SCMP_SYS(lseek),
      SCMP_SYS(openat),
      SCMP_SYS(recvfrom),
      SCMP_SYS(sendto),
      SCMP_SYS(recvmsg),
      SCMP_SYS(sendmsg),
      SCMP_SYS(shutdown),
      SCMP_SYS(getsockopt),
      SCMP_SYS(setsockopt),
      SCMP_SYS(getsockname),
      SCMP_SYS(getpeername),
      SCMP_SYS(brk),
      SCMP_SYS(mmap),
      SCMP_SYS(munmap),
      SCMP_SYS(mprotect),
      SCMP_SYS(mremap),
      SCMP_SYS(madvise),
      SCMP_SYS(futex),
      SCMP_SYS(set_robust_list),
      SCMP_SYS(rseq),
      SCMP_SYS(set_tid_address),
      SCMP_SYS(arch_prctl),
      SCMP_SYS(rt_sigaction),
      SCMP_SYS(rt_sigprocmask),
      SCMP_SYS(rt_sigreturn),
      SCMP_SYS(sigaltstack),
      SCMP_SYS(clock_gettime),
      SCMP_SYS(clock_nanosleep),
      SCMP_SYS(nanosleep),
      SCMP_SYS(gettimeofday),
      SCMP_SYS(getrandom),
      SCMP_SYS(getpid),
      SCMP_SYS(gettid),
      SCMP_SYS(sched_yield),
      SCMP_SYS(prctl),
      SCMP_SYS(capget),
      SCMP_SYS(exit),
      SCMP_SYS(exit_group),
      SCMP_SYS(restart_syscall),
  };
  for (int sys : allowed) {
    if (seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, sys, 0) != 0) {
      return Wrap(kConfinementFailed, "seccomp rule");
    }
  }
  int rc = 0;
  // Threads only: a clone without CLONE_THREAD would be a new process.
  rc |= seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  // clone3 passes its flags in memory a filter cannot read; ENOSYS makes the C library fall back
  // to clone, which the rule above judges.
  rc |= seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  rc |= seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(execve), 1,
                         SCMP_A0(SCMP_CMP_EQ, reinterpret_cast<scmp_datum_t>(exec_path)));
  rc |= seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(kSeccompCanaryErrno), SCMP_SYS(getpgid), 1,
                         SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(kSeccompCanaryPid)));
  if (rc != 0) return Wrap(kConfinementFailed, "seccomp rule");

  // libseccomp 2.5 exports only to a descriptor; the program is read back so that the child can
  // load it with one system call, without allocating between clone and exec.
  UniqueFd memfd(::memfd_create("seccomp-filter", MFD_CLOEXEC));
  if (!memfd) return Failed("seccomp export", errno);
  if (seccomp_export_bpf(ctx.get(), memfd.get()) != 0) {
    return Wrap(kConfinementFailed, "seccomp export");
  }
  off_t size = ::lseek(memfd.get(), 0, SEEK_END);
  if (size <= 0 || size % sizeof(sock_filter) != 0) {
    return Wrap(kConfinementFailed, "seccomp export size");
  }
  prepared.filter_code.resize(static_cast<size_t>(size) / sizeof(sock_filter));
  if (::pread(memfd.get(), prepared.filter_code.data(), static_cast<size_t>(size), 0) != size) {
    return Wrap(kConfinementFailed, "seccomp export read");
  }
  prepared.filter.len = static_cast<unsigned short>(prepared.filter_code.size());
  prepared.filter.filter = prepared.filter_code.data();
  return {};
}

// The child fills 0 to 3 with its given descriptors; anything it still needs after that must
// live above them, or the move would close or overwrite it.
Error AboveChildSlots(UniqueFd& fd) {
  if (fd.get() > 3) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 4);
  if (moved < 0) return Failed("move descriptor", errno);
  fd.Reset(moved);
  return {};
}

// The child runs on a stack of its own in the launcher's memory until exec, where the address
// sanitizer's bookkeeping of the launcher's stack does not apply.
#define VARNESTRA_CHILD_CODE __attribute__((no_sanitize("address")))

[[noreturn]] VARNESTRA_CHILD_CODE void ChildFail(int report_fd, int step) {
  int message[2] = {step, errno};
  (void)!::write(report_fd, message, sizeof message);
  ::_exit(127);
}

struct ChildArgs {
  const ConfinedOptions* options;
  const Prepared* prepared;
  int report_fd;
  // The launching thread's signal mask, which the program starts with.
  sigset_t mask;
};

// Runs in the child between clone and exec, in the launcher's memory (the launching thread waits
// until the exec): system calls only, nothing that allocates, locks or writes what the launcher
// reads.
[[noreturn]] VARNESTRA_CHILD_CODE void ChildSetup(const ChildArgs& args) {
  const ConfinedOptions& options = *args.options;
  const Prepared& prepared = *args.prepared;
  const int report_fd = args.report_fd;
  // Signals arrive blocked. A handler of the launcher must never run here, where it would work
  // on the launcher's memory, so every caught signal goes back to its default before they are
  // let through at exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &fallback, nullptr);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report_fd, kStepDeathSignal);

  // Lift every source out of the way of 0 to 3 first, so that a source that is itself one of
  // those numbers is not overwritten before it is moved.
  const int sources[4] = {options.stdin_fd, options.stdout_fd, options.stderr_fd, options.fd3};
  int lifted[4];
  for (int i = 0; i < 4; ++i) {
    lifted[i] = -1;
    if (sources[i] < 0) continue;
    lifted[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 16);
    if (lifted[i] < 0) ChildFail(report_fd, kStepDescriptors);
  }
  for (int i = 0; i < 4; ++i) {
    if (lifted[i] < 0) {
      ::close(i);
      continue;
    }
    if (::dup2(lifted[i], i) != i) ChildFail(report_fd, kStepDescriptors);
  }
  // Everything above 3 goes at exec, the report pipe included, which is how the parent learns
  // that the exec happened.
  if (::syscall(SYS_close_range, 4U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    ChildFail(report_fd, kStepDescriptors);
  }
  if (::chdir(options.exec_dir.c_str()) != 0) ChildFail(report_fd, kStepDescriptors);

  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      ChildFail(report_fd, kStepCapabilities);
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    ChildFail(report_fd, kStepCapabilities);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) ChildFail(report_fd, kStepCapabilities);

  struct Limit {
    int resource;
    rlim_t value;
  };
  const Limit limits[] = {{RLIMIT_NOFILE, 16},
                          {RLIMIT_NPROC, 1},
                          {RLIMIT_FSIZE, 0},
                          {RLIMIT_CORE, 0},
                          {RLIMIT_AS, rlim_t{256} << 20}};
  for (const auto& limit : limits) {
    rlimit value{limit.value, limit.value};
    if (::setrlimit(limit.resource, &value) != 0) ChildFail(report_fd, kStepRlimits);
  }

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(report_fd, kStepNoNewPrivs);
  if (::syscall(SYS_landlock_restrict_self, prepared.ruleset.get(), 0) != 0) {
    ChildFail(report_fd, kStepLandlock);
  }
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prepared.filter) != 0) {
    ChildFail(report_fd, kStepSeccomp);
  }
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &args.mask, nullptr, _NSIG / 8);
  ::execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
  ChildFail(report_fd, kStepExec);
}

VARNESTRA_CHILD_CODE int ChildEntry(void* args) { ChildSetup(*static_cast<ChildArgs*>(args)); }

// Sources of a library are compiled together: the attribute stays with the child's code.
#undef VARNESTRA_CHILD_CODE

std::atomic<bool> namespaces_refused_logged{false};

constexpr std::size_t kChildStack = std::size_t{256} << 10;

// A vfork-style start: the child shares the launcher's memory until its exec, so nothing of a
// large launcher is copied, and the launching thread sleeps until then, so the child's stack and
// arguments can be freed as soon as this returns. All signals are blocked around it.
long CloneChild(int namespaces, ChildArgs& args, int* pidfd) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // The raw call, because the C library's own wrappers leave its internal signals open.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &args.mask, _NSIG / 8);
  // The launching thread sleeps until the child's exec, so the lock covers the whole window.
  std::shared_lock spawning = SpawnLock();
  long pid = ::clone(ChildEntry, static_cast<char*>(stack) + kChildStack,
                     namespaces | CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, pidfd);
  const int clone_errno = errno;
  spawning.unlock();
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &args.mask, nullptr, _NSIG / 8);
  ::munmap(stack, kChildStack);
  errno = clone_errno;
  return pid;
}

}  // namespace

Result<ConfinedChild> SpawnConfined(const ConfinedOptions& options) {
  if (options.path.empty() || options.path[0] != '/' || options.exec_dir.empty()) {
    return Fail(Wrap(kConfinementFailed, "program path and folder must be absolute"));
  }
  Prepared prepared;
  prepared.strings.reserve(1 + options.args.size() + options.env.size());
  prepared.strings.push_back(options.path);
  for (const auto& arg : options.args) prepared.strings.push_back(arg);
  for (const auto& entry : options.env) prepared.strings.push_back(entry);
  for (size_t i = 0; i < prepared.strings.size(); ++i) {
    (i <= options.args.size() ? prepared.argv : prepared.envp)
        .push_back(prepared.strings[i].data());
  }
  prepared.argv.push_back(nullptr);
  prepared.envp.push_back(nullptr);

  auto ruleset = LandlockRules(options.exec_dir);
  if (!ruleset) return Fail(ruleset.error());
  prepared.ruleset = std::move(*ruleset);
  if (Error err = AboveChildSlots(prepared.ruleset)) return Fail(err);
  if (Error err = BuildFilter(prepared.argv[0], prepared)) return Fail(err);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Failed("report pipe", errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  if (Error err = AboveChildSlots(report_write)) return Fail(err);

  ConfinedChild child;
  child.namespaces = true;
  ChildArgs args{&options, &prepared, report_write.get(), {}};
  long pid = CloneChild(kNamespaces, args, &child.pidfd);
  if (pid < 0 && (errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS)) {
    if (!namespaces_refused_logged.exchange(true)) {
      std::fprintf(stderr,
                   "confined launch: the kernel refuses new namespaces (%s); children run in "
                   "the server's namespaces, still under seccomp, Landlock and rlimits\n",
                   std::strerror(errno));
    }
    child.namespaces = false;
    pid = CloneChild(0, args, &child.pidfd);
  }
  if (pid < 0) return Fail(Failed("clone", errno));
  child.pid = static_cast<pid_t>(pid);
  report_write.Reset();

  int message[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report_read.get(), message, sizeof message);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return child;
  // The child failed before exec and has exited; reap it before reporting.
  (void)WaitPidfd(child.pidfd);
  ::close(child.pidfd);
  if (got != sizeof message) return Fail(Wrap(kConfinementFailed, "child setup"));
  return Fail(Failed(StepName(message[0]), message[1]));
}

Result<ExitStatus> WaitPidfd(int pidfd) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
    if (errno != EINTR) return Fail(Error(std::string("wait for child: ") + std::strerror(errno)));
  }
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exit_code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace base::proc
