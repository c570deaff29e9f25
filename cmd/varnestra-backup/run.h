// The command logic of varnestra-backup, apart from main so that it runs against substitutes of
// the environment, the database URL resolver and the three operations.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/backup/backup.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace varnestrabackup {

using EnvironmentLookup = platform::runtimeconfig::EnvironmentReader;
using DatabaseURLResolver = platform::runtimeconfig::DatabaseURLResolver;
using CreateFunc = std::function<base::Result<platform::backup::Created>(
    const base::Context&, const platform::backup::CreateOptions&)>;
using VerifyFunc = std::function<base::Result<platform::backup::Manifest>(std::string_view)>;
using RestoreFunc = std::function<base::Result<platform::backup::Manifest>(
    const base::Context&, const platform::backup::RestoreOptions&)>;

inline constexpr std::string_view kUsage =
    "usage: varnestra-backup create DESTINATION | verify BACKUP_DIRECTORY | restore "
    "BACKUP_DIRECTORY | freeze-source ATTACHMENT_DIRECTORY | abort-source ATTACHMENT_DIRECTORY | "
    "bind-source BACKUP_DIRECTORY TRANSFER_JSON | source-ai-export ENCRYPTED_FILE TRANSFER_JSON | "
    "finish-source | target-keys ATTACHMENT_DIRECTORY | target-proof BACKUP_DIRECTORY "
    "TRANSFER_JSON | target-ai-import BACKUP_DIRECTORY ENCRYPTED_FILE TRANSFER_JSON | "
    "target-import BACKUP_DIRECTORY TRANSFER_JSON";

// args are the arguments after the program name. Returns the lines to log on success, the
// success line first, or the error.
base::Result<std::vector<std::string>> Run(const base::Context& ctx,
                                           const std::vector<std::string>& args,
                                           const EnvironmentLookup& env,
                                           const DatabaseURLResolver& resolve,
                                           const CreateFunc& create, const VerifyFunc& verify,
                                           const RestoreFunc& restore);

}  // namespace varnestrabackup
