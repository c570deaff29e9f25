// The commands of varnestra-install-demo-data, apart from the process around them: which
// argument runs which operation, the two typed confirmations of the destructive ones, and the
// removal report. The environment, the database-URL resolution, the operations and the output
// are parameters, so that a refused command can be shown to reach none of them.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "internal/initialdata/operations.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace installdemo {

inline const base::Error errUsage = base::Sentinel(
    "usage: varnestra-install-demo-data "
    "[--upgrade-analysis-fixtures|--remove-demo-data-preview|--remove-demo-data=DELETE-DEMO-DATA|"
    "--reset-business-data=DELETE-ALL-BUSINESS-DATA]");
inline const base::Error errResetRefused = base::Sentinel(
    "refusing to delete business data: use --reset-business-data=DELETE-ALL-BUSINESS-DATA and set "
    "VARNESTRA_CONFIRM_BUSINESS_DATA_DELETION=DELETE-ALL-BUSINESS-DATA");
inline const base::Error errRemoveRefused = base::Sentinel(
    "refusing to delete demo data: use --remove-demo-data=DELETE-DEMO-DATA and set "
    "VARNESTRA_CONFIRM_DEMO_DATA_DELETION=DELETE-DEMO-DATA");

using EnvReader = platform::runtimeconfig::EnvironmentReader;
using URLResolver = platform::runtimeconfig::DatabaseURLResolver;
using InstallOp = std::function<base::Error(const base::Context&, std::string_view url,
                                            std::string_view attachment_root)>;
using UpgradeOp = std::function<base::Error(const base::Context&, std::string_view url)>;
using ResetOp = InstallOp;
using PreviewOp = std::function<base::Result<initialdata::DemoRemovalReport>(const base::Context&,
                                                                             std::string_view url)>;
using RemoveOp = std::function<base::Result<initialdata::DemoRemovalReport>(
    const base::Context&, std::string_view url, std::string_view attachment_root)>;

struct Operations {
  InstallOp install;
  UpgradeOp upgrade;
  ResetOp reset;
  PreviewOp preview;
  RemoveOp remove;
};

// True for the arguments that runRemovalCommand serves.
bool IsRemovalCommand(const std::vector<std::string>& args);

// The install (no argument), the upgrade and the reset.
base::Error runCommand(const base::Context& ctx, const std::vector<std::string>& args,
                       const EnvReader& env, const URLResolver& resolve, const Operations& ops);
// The install alone.
base::Error run(const base::Context& ctx, const EnvReader& env, const URLResolver& resolve,
                const InstallOp& install);
// The preview and the removal, whose report goes to out: the rows of other owners that go with
// the demonstration, under a heading and one per line, then those that stay but lose their
// source quote version, likewise, then the table counts.
base::Error runRemovalCommand(const base::Context& ctx, std::string_view arg, const EnvReader& env,
                              const URLResolver& resolve, const Operations& ops, std::ostream& out);

// The log line of a successful runCommand with args.
std::string_view SuccessLine(const std::vector<std::string>& args);

}  // namespace installdemo
