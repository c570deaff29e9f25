// The service log: the file that receives the process log while the server runs under systemd,
// below the program-data folder, rotated once at start when it has grown past 5 MiB. Also the
// one-line summary the host writes there when the service stops with an error; it names only the
// start-up stage, never the cause, so no path, address or secret of a cause reaches the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fsutil/unique_fd.h"

namespace platform::servicehost {

// A log larger than this is moved aside at start; one of exactly this size is appended to.
inline constexpr std::uint64_t kServiceLogRotateBytes = 5242880;

// <program data>/Velmaris/<install name>/data/logs/api.log.
std::string ServiceLogPath(std::string_view program_data_dir);

// Opens the service log below the program-data folder of runtimeconfig::ProgramDataDir(). The
// folder must exist.
base::Result<base::fsutil::UniqueFd> OpenServiceLog();

// Opens path for appending (created 0600 when missing, never through a symbolic link) after
// moving a log larger than kServiceLogRotateBytes to path + ".1", replacing an older one.
base::Result<base::fsutil::UniqueFd> OpenRotatingServiceLog(const std::string& path);

// The start-up stage that err names before its first colon when it is one of the known stages,
// else "application runtime failed".
std::string ServiceRuntimeFailureSummary(const base::Error& err);

// Writes "varnestra service stopped with an error: <summary>" to the process log.
void LogServiceRuntimeFailure(const base::Error& err);

}  // namespace platform::servicehost
