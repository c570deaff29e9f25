// The process log: plain-text lines "YYYY/MM/DD HH:MM:SS <text>" in local time, as Go's log
// package writes them with LstdFlags, to stderr (console mode) or the service log file.
//
// A Logger is safe for use from many threads; each line goes out in one write() under a lock, so
// lines never interleave within the process, and O_APPEND keeps them whole across processes.
// Formatting uses fmt's "{}" syntax. Never log secrets, tokens, passwords or personal data.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"

namespace base::log {

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to stderr, stamped by the system clock.
  Logger();
  // Writes to fd, which the caller keeps open; a null clock means the system clock.
  explicit Logger(int fd, Clock clock = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes to fd from now on; the caller keeps it open.
  void SetOutput(int fd);
  // Appends to the file at path (created with mode when missing, never through a symlink); the
  // logger owns it. On failure the output is unchanged.
  Error SetOutputFile(const std::string& path, mode_t mode = 0640);
  // Stamps lines with clock from now on (null: the system clock).
  void SetClock(Clock clock);

  // One line: the time stamp, a space, text as given (embedded newlines included), and exactly one
  // trailing newline however many text ends with.
  void Print(std::string_view text);

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide logger, writing to stderr until told otherwise.
Logger& Default();

// Default().Printf(format, args...).
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  Default().Printf(format, std::forward<Args>(args)...);
}

}  // namespace base::log
