/*
 * Writes each message as one stamped line to a file descriptor, under a mutex that also guards
 * changes of output and clock. The descriptor is either borrowed from the caller or opened by the
 * logger, which then owns it as well. Default() hands out one logger shared by the whole process.
 */
#include "base/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/fsutil/files.h"
#include "base/fsutil/unique_fd.h"

namespace base::log {

struct Logger::State {
  std::mutex mu;
  // The descriptor Print writes to; it equals owned's while the logger has its own file, so the
  // two are changed together under mu.
  int fd = STDERR_FILENO;
  fsutil::UniqueFd owned;  // set when the logger opened its file itself
  Clock clock;
};

namespace {

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

void AppendStamp(std::string& line, std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(when);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm local = {};
  if (::localtime_r(&t, &local) == nullptr) {
    // As wide as a normal stamp, so the message starts in the same column.
    line += "0000/00/00 00:00:00 ";
    return;
  }
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  line.append(buf, n);
}

}  // namespace

Logger::Logger() : state_(std::make_unique<State>()) {}

Logger::Logger(int fd, Clock clock) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->clock = std::move(clock);
}

Logger::~Logger() = default;

void Logger::SetOutput(int fd) {
  std::lock_guard lock(state_->mu);
  state_->fd = fd;
  state_->owned.Reset();
}

Error Logger::SetOutputFile(const std::string& path, mode_t mode) {
  fsutil::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode));
  // The open happens before the lock and before any change, so on failure the logger keeps its
  // present output.
  if (!fd) return Error("open log file " + path + ": " + std::strerror(errno));
  std::lock_guard lock(state_->mu);
  // Read before the move below, after which fd no longer holds the descriptor.
  state_->fd = fd.get();
  state_->owned = std::move(fd);
  return {};
}

void Logger::SetClock(Clock clock) {
  std::lock_guard lock(state_->mu);
  state_->clock = std::move(clock);
}

void Logger::Print(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line;
  // The stamp takes 20 characters, "YYYY/MM/DD HH:MM:SS" and a space, and the newline one more.
  line.reserve(text.size() + 21);
  std::lock_guard lock(state_->mu);
  // The clock runs with mu held, so it must not log to this same logger. An empty clock means
  // system time.
  AppendStamp(line, state_->clock ? state_->clock() : SystemNow());
  line.append(text);
  line.push_back('\n');
  // Nowhere is left to report a failing log.
  (void)fsutil::WriteAll(state_->fd, line);
}

Logger& Default() {
  // Never destroyed, so that logging from other static destructors stays safe.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace base::log
