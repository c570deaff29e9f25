// varnestra-backup: creates, verifies and restores complete backups of an installation. Settings
// come from the environment; every outcome is one log line on standard error.
#include <signal.h>

#include <string>
#include <vector>

#include "base/log/logger.h"
#include "base/proc/environment.h"
#include "base/proc/signals.h"
#include "cmd/varnestra-backup/run.h"
#include "internal/releaseenvironment/releaseenvironment.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/backup/backup.h"
#include "platform/runtimeconfig/runtimeconfig.h"

int main(int argc, char** argv) {
  varnestraproduct::ConfigureIdentity();
  if (releaseenvironment::PrintIfRequested(argc, argv)) return 0;

  auto signals = base::proc::SignalContext::Start(base::Context::Background(), {SIGINT, SIGTERM});
  if (!signals) {
    base::log::Info("{}", signals.error().Message());
    return 1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto line = varnestrabackup::Run((*signals)->ctx(), args, base::proc::Getenv,
                                   platform::runtimeconfig::DatabaseURL, platform::backup::Create,
                                   platform::backup::Verify, platform::backup::Restore);
  signals->reset();
  if (!line) {
    base::log::Info("{}", line.error().Message());
    return 1;
  }
  base::log::Info("{}", *line);
  return 0;
}
