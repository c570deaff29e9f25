// Private to platform/backup: starting pg_dump and pg_restore.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/proc/run.h"
#include "platform/backup/manifest.h"

namespace platform::backup {

// How often the server looks, while a statement of this program's sessions works (its own, the
// fingerprint readers' and the database tools'), whether the program is still there. A backup
// killed outright must not leave its sorts, lock waits and index builds going on for nobody.
inline constexpr std::chrono::milliseconds kVanishedClientCheck{1000};

// A pool of one connection for the program's own session, named so in pg_stat_activity.
base::pg::PoolOptions SessionPoolOptions();

// program itself when it holds a "/", else the first executable of that name on PATH.
base::Result<std::string> LookPath(std::string_view program);

// Starts the tool (see RunDatabaseTool); WaitDatabaseTool waits for it, killing it when ctx
// ends first. The tool is killed when the calling thread ends, so it is started from the thread
// that waits for it.
base::Result<base::proc::Child> StartDatabaseTool(std::string_view program,
                                                  std::vector<std::string> args,
                                                  std::string_view password, int stdin_fd,
                                                  int stdout_fd);
base::Error WaitDatabaseTool(const base::Context& ctx, base::proc::Child& child);

// Runs the tool to its end with the password only in its environment, stdin from stdin_fd (-1:
// none), stdout to stdout_fd (-1: discarded), stderr to ours; killed when ctx ends. A non-zero
// exit is an error ("exit status N").
base::Error RunDatabaseTool(const base::Context& ctx, std::string_view program,
                            std::vector<std::string> args, std::string_view password, int stdin_fd,
                            int stdout_fd);

// CopyAttachments that stops with ctx's error between files once ctx is done.
base::Result<std::vector<FileRecord>> CopyAttachmentsUntilDone(const base::Context& ctx,
                                                               const std::string& source_root,
                                                               const std::string& target_root);
// CopyAttachmentFile from an open source (source names it in messages).
base::Result<FileRecord> CopyAttachmentFd(int in, const std::string& source,
                                          const std::string& target);
// The same copy without the digest, for a restore, which hashes the copies afterwards against
// the restored rows. The source is read from its current offset.
base::Error CopyFileFd(int in, const std::string& source, const std::string& target);

}  // namespace platform::backup
