// varnestra-install-demo-data: installs the demonstration data into a fresh database, brings an
// older installation forward, or (each with a typed confirmation twice) wipes the business data
// and installs the demonstration again, or previews and removes the demonstration data.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/log/logger.h"
#include "base/proc/environment.h"
#include "base/proc/signals.h"
#include "cmd/varnestra-install-demo-data/commands.h"
#include "internal/initialdata/initialdata.h"
#include "internal/initialdata/operations.h"
#include "internal/releaseenvironment/releaseenvironment.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/runtimeconfig/runtimeconfig.h"

int main(int argc, char** argv) {
  varnestraproduct::ConfigureIdentity();
  if (releaseenvironment::PrintIfRequested(argc, argv)) return 0;

  auto signals = base::proc::SignalContext::Start(base::Context::Background(), {SIGINT, SIGTERM});
  if (!signals) {
    base::log::Info("{}", signals.error().Message());
    return 1;
  }
  const base::Context& ctx = (*signals)->ctx();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const installdemo::Operations ops{
      .install = initialdata::InstallDemoV1,
      .upgrade = initialdata::UpgradeDemoAnalysisV2,
      .reset = initialdata::ResetAndInstallDemoV1,
      .preview = initialdata::PreviewDemoRemoval,
      .remove = initialdata::RemoveDemoData,
  };
  const bool removal = installdemo::IsRemovalCommand(args);
  const base::Error err =
      removal ? installdemo::runRemovalCommand(ctx, args[0], base::proc::Getenv,
                                               platform::runtimeconfig::DatabaseURL, ops, std::cout)
              : installdemo::runCommand(ctx, args, base::proc::Getenv,
                                        platform::runtimeconfig::DatabaseURL, ops);
  if (err) {
    base::log::Info("{}", err.Message());
    return 1;
  }
  if (!removal) base::log::Info("{}", installdemo::SuccessLine(args));
  signals->reset();
  return 0;
}
