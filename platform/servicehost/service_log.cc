/*
 * Finds and opens the log file, and turns a run's error into the one line written about it.
 * Opening goes from ProgramDataDir through ServiceLogPath to OpenRotatingServiceLog, which
 * inspects the name, moves a large log aside, opens the file and inspects it again through the
 * descriptor. Each step that fails ends the call with an error naming that step. The summary is
 * separate: it compares the text before the error's first colon with a fixed list.
 */
#include "platform/servicehost/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log/logger.h"
#include "base/strings/strings.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace platform::servicehost {

namespace {

base::Error ErrnoError(std::string stage, int err) {
  return base::Wrap(base::Error(std::strerror(err)), std::move(stage));
}

// Entries are compared whole and case-sensitively with the text before the first colon, so a stage
// wrapped under a changed wording falls back to the generic line, and an entry containing a colon
// could not match. Keep the array size equal to the number of entries: a spare slot is an empty
// view and would match a message that starts with a colon.
constexpr std::array<std::string_view, 11> kKnownStages = {
    "connect to database",
    "create database pool",
    "load web application",
    "load application timezone",
    "load database configuration",
    "recover interrupted AI jobs",
    "configure company connector",
    "create attachment directory",
    "load latest migration version",
    "resolve cloudflared executable",
    "create local administrator session manager",
};

constexpr std::string_view kGenericFailure = "application runtime failed";

}  // namespace

std::string ServiceLogPath(std::string_view program_data_dir) {
  return runtimeconfig::InstallDir(program_data_dir) + "/data/logs/api.log";
}

base::Result<base::fsutil::UniqueFd> OpenServiceLog() {
  auto dir = runtimeconfig::ProgramDataDir();
  if (!dir) return base::Fail(base::Wrap(dir.error(), "resolve ProgramData service log directory"));
  // A relative folder would make the log's place depend on the working directory of the process.
  if (dir->empty() || dir->front() != '/') {
    return base::Fail("resolve ProgramData service log directory: path is not absolute");
  }
  return OpenRotatingServiceLog(ServiceLogPath(*dir));
}

base::Result<base::fsutil::UniqueFd> OpenRotatingServiceLog(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // lstat: a symbolic link is refused like any other non-regular file, so the log can never
    // be pointed at a file the service account should not append to.
    if (!S_ISREG(st.st_mode)) return base::Fail("service log is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kServiceLogRotateBytes) {
      const std::string previous = path + ".1";
      // ENOENT is the ordinary first rotation, with no older log to remove. Other failures return
      // before the rename, so the current log keeps its name and content.
      if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
        return base::Fail(ErrnoError("remove previous service log", errno));
      }
      if (::rename(path.c_str(), previous.c_str()) != 0) {
        return base::Fail(ErrnoError("rotate service log", errno));
      }
    }
  } else if (errno != ENOENT) {
    // ENOENT falls through to the open, which creates the log. Other errors end here, such as
    // ENOTDIR when the parent is a plain file.
    return base::Fail(ErrnoError("inspect service log", errno));
  }

  // O_NONBLOCK so that a FIFO slipped in after the look-up cannot block the start; the type is
  // checked again on the opened file.
  base::fsutil::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return base::Fail(ErrnoError("open service log", errno));
  if (::fstat(fd.get(), &st) != 0) return base::Fail(ErrnoError("open service log", errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("service log is not a regular file");
  // Non-blocking mode was needed for the open alone. F_SETFL replaces the status flags as a set,
  // so they are read first and written back without that one bit, which keeps O_APPEND.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(ErrnoError("open service log", errno));
  }
  return fd;
}

std::string ServiceRuntimeFailureSummary(const base::Error& err) {
  if (!err) return std::string(kGenericFailure);
  // The stage below is a view into this string, so it has to outlive the loop.
  const std::string text = err.Message();
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::string(kGenericFailure);
  const std::string_view stage =
      base::strings::Trim(std::string_view(text).substr(0, colon), base::strings::kAsciiSpace);
  for (std::string_view known : kKnownStages) {
    if (stage == known) return std::string(known);
  }
  return std::string(kGenericFailure);
}

void LogServiceRuntimeFailure(const base::Error& err) {
  base::log::Info("varnestra service stopped with an error: {}", ServiceRuntimeFailureSummary(err));
}

}  // namespace platform::servicehost
