// A child program for the process tests: argv[1] picks one behaviour.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// write may take only part of the data, so the loop goes on from the first unwritten byte: 1000
// taken of 4096 leaves 3096 for the next call. Zero or an error, an interrupted call included,
// ends it with false.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteString(int fd, const std::string& s) { return WriteAll(fd, s.data(), s.size()); }

}  // namespace

// Codes from 100 up report the child's own trouble, apart from the code that "exit" is told to
// return: 100 for a missing or unknown verb, the others for one failed step each.
int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string verb = argv[1];
  const char* arg = argc > 2 ? argv[2] : "";
  if (verb == "exit") return std::atoi(arg);
  if (verb == "signal") {
    // Execution goes on past this line only when the signal did not end the process, for instance
    // because it is ignored or blocked; 101 then tells the parent so.
    raise(std::atoi(arg));
    return 101;
  }
  if (verb == "env") {
    for (char** e = environ; *e != nullptr; ++e) WriteString(1, std::string(*e) + "\n");
    return 0;
  }
  if (verb == "args") {
    for (int i = 0; i < argc; ++i) WriteString(1, std::string(argv[i]) + "\n");
    return 0;
  }
  if (verb == "cat") {
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
      if (!WriteAll(1, buf, static_cast<std::size_t>(n))) return 102;
    }
    // The loop stops on 0 at the end of input or on -1 for a failed read, and the exit code keeps
    // the two apart.
    return n == 0 ? 0 : 103;
  }
  if (verb == "flood") {
    // Alternates between stdout and stderr so that a parent reading only one of them stalls.
    const std::size_t total = std::strtoul(arg, nullptr, 10);
    const std::string out(4096, 'o'), err(4096, 'e');
    // The total counts for each stream: 10000 gives chunks of 4096, 4096 and 1808 bytes on both,
    // 20000 bytes together.
    for (std::size_t done = 0; done < total; done += 4096) {
      std::size_t n = total - done < 4096 ? total - done : 4096;
      if (!WriteAll(1, out.data(), n) || !WriteAll(2, err.data(), n)) return 104;
    }
    return 0;
  }
  if (verb == "fds") {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 105;
    std::string list;
    while (dirent* e = readdir(dir)) {
      // Skips "." and ".." and the descriptor that this listing itself opened, which the parent
      // did not pass on.
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
      list += std::string(e->d_name) + "\n";
    }
    closedir(dir);
    WriteString(1, list);
    return 0;
  }
  // A descriptor that is not open makes write fail and gives 106. Empty text makes no write call,
  // so it returns 0 whatever the descriptor.
  if (verb == "writefd") return WriteString(std::atoi(arg), argc > 3 ? argv[3] : "") ? 0 : 106;
  if (verb == "pwd") {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return 107;
    WriteString(1, buf);
    return 0;
  }
  if (verb == "pgid") {
    // A process leads its group exactly when the group id equals its own pid.
    WriteString(1, getpgid(0) == getpid() ? "leader" : "member");
    return 0;
  }
  if (verb == "sigpipe") {
    struct sigaction current;
    // A null new action only queries. Ignored signals and the signal mask both survive exec, so
    // the output shows what the parent handed down.
    sigaction(SIGPIPE, nullptr, &current);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    WriteString(1, current.sa_handler == SIG_IGN ? "ignored" : "default");
    WriteString(1, sigismember(&mask, SIGTERM) ? " blocked" : " open");
    return 0;
  }
  if (verb == "sleep") {
    sleep(static_cast<unsigned>(std::atoi(arg)));
    return 0;
  }
  if (verb == "close-stdin") {
    // Closes before it reports, so a parent that reads "closed" knows this end of its stdin is
    // already gone.
    close(0);
    WriteString(1, "closed");
    return 0;
  }
  return 100;
}
