// Started by the tests through SpawnConfined: tries what a confined program must not be able to
// do and prints one "name=outcome" line per attempt. Linked statically, like the real helper,
// because Landlock lets it read nothing but its own folder.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/proc/confinement.h"

extern char** environ;

namespace {

// Must be called straight after the attempt, as it reads errno. A failure gives the symbol, such
// as "EPERM", or the plain number when the C library has no name for it.
std::string Outcome(long rc) {
  if (rc >= 0) return "allowed";
  return strerrorname_np(errno) ? strerrorname_np(errno) : std::to_string(errno);
}

// Writes with one unbuffered call, so no text waits in a stdio buffer for fork to duplicate or
// exec to lose.
void Line(const char* name, const std::string& value) {
  std::string line = std::string(name) + "=" + value + "\n";
  (void)!write(1, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor of its own.
  Line("fd4", Outcome(fcntl(4, F_GETFD)));
  Line("argc", std::to_string(argc));
  for (char** e = environ; *e; ++e) Line("env", *e);
  Line("no_new_privs", std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)));
  Line("seccomp_mode", std::to_string(prctl(PR_GET_SECCOMP, 0, 0, 0, 0)));
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string blocked;
  // Covers the standard signals 1 to 31; with 2 and 15 blocked the value is "2,15".
  for (int sig = 1; sig < 32; ++sig) {
    // Appends rather than operator+, which g++ 12 at -O2 flags with a false -Wrestrict.
    if (sigismember(&mask, sig) == 1) {
      blocked.append(blocked.empty() ? "" : ",").append(std::to_string(sig));
    }
  }
  Line("blocked", blocked.empty() ? "none" : blocked);
  errno = 0;
  long canary = syscall(SYS_getpgid, base::proc::kSeccompCanaryPid);
  // The call has to fail, and with this very errno: success or another error prints "missing".
  Line("canary", canary < 0 && errno == base::proc::kSeccompCanaryErrno ? "ours" : "missing");
  // Version 3 splits the 64 capability bits over two 32-bit structures, hence the array of two.
  // Pid 0 means the calling process.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  syscall(SYS_capget, &header, caps);
  unsigned long any = caps[0].effective | caps[0].permitted | caps[0].inheritable |
                      caps[1].effective | caps[1].permitted | caps[1].inheritable;
  // The bounding set can only be read one capability at a time. Numbers the kernel does not know
  // return -1, so running on to 63 does no harm.
  for (int cap = 0; cap < 64; ++cap) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) any |= 1;
  }
  Line("capabilities", any ? "some" : "none");
  Line("open_root", Outcome(open("/", O_RDONLY | O_DIRECTORY)));
  Line("open_passwd", Outcome(open("/etc/passwd", O_RDONLY)));
  Line("open_self", Outcome(open(argv[0], O_RDONLY)));
  Line("socket", Outcome(socket(AF_INET, SOCK_STREAM, 0)));
  Line("unix_socket", Outcome(socket(AF_UNIX, SOCK_STREAM, 0)));
  pid_t child = fork();
  // The child leaves at once, or it would print the remaining lines a second time. A refused fork
  // gives -1, which only the parent's line below sees.
  if (child == 0) _exit(0);
  Line("fork", Outcome(child));
  char* shell[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                   nullptr};
  // execve returns only when it fails, so a line here means a refusal. Had it succeeded, the shell
  // would have replaced this program and the later lines would be absent.
  Line("exec_shell", Outcome(execve("/bin/sh", shell, environ)));
  Line("exec_self", Outcome(execve(argv[0], argv, environ)));
  // getppid gives 0 for a parent in another pid namespace, and kill(0, ...) would signal this
  // program's own group, so pid 1 takes its place.
  Line("kill_parent", Outcome(kill(getppid() > 0 ? getppid() : 1, SIGTERM)));
  // Signal 0 delivers nothing; only existence and permission are checked.
  Line("kill_init", Outcome(kill(1, 0)));
  Line("ptrace", Outcome(syscall(SYS_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0)));
  Line("unshare", Outcome(syscall(SYS_unshare, CLONE_NEWNET)));
  Line("write_file", Outcome(open("/tmp/confined-probe-write", O_WRONLY | O_CREAT, 0600)));
  int type = 0;
  socklen_t size = sizeof type;
  // A socket at descriptor 3 prints its type as a number, anything else the error, such as
  // ENOTSOCK or EBADF.
  Line("fd3",
       getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &size) == 0 ? std::to_string(type) : Outcome(-1));
  char byte = 0;
  // End of input and a failed read both print "none".
  Line("stdin", read(0, &byte, 1) == 1 ? std::string(1, byte) : "none");
  // Reached only when neither exec replaced the program.
  return 3;
}
