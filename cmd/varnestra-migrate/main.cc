// varnestra-migrate: brings the database up to the newest schema, then exits. No arguments.
#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/log/logger.h"
#include "base/proc/environment.h"
#include "base/proc/signals.h"
#include "internal/releaseenvironment/releaseenvironment.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/schema/migrations/migrations.h"

namespace {

using Migrator = std::function<base::Result<std::int64_t>(const base::Context&, std::string_view)>;

base::Result<std::int64_t> run(const base::Context& ctx,
                               const platform::runtimeconfig::EnvironmentReader& env,
                               const platform::runtimeconfig::DatabaseURLResolver& resolve,
                               const Migrator& up) {
  auto url = platform::runtimeconfig::ToolDatabaseURL(ctx, env, resolve);
  if (!url) return base::Fail(url.error());
  return up(ctx, *url);
}

}  // namespace

int main(int argc, char** argv) {
  varnestraproduct::ConfigureIdentity();
  if (releaseenvironment::PrintIfRequested(argc, argv)) return 0;

  auto signals = base::proc::SignalContext::Start(base::Context::Background(), {SIGINT, SIGTERM});
  if (!signals) {
    base::log::Info("{}", signals.error().Message());
    return 1;
  }
  auto version = run((*signals)->ctx(), base::proc::Getenv, platform::runtimeconfig::DatabaseURL,
                     [](const base::Context& ctx, std::string_view url) {
                       return platform::schema::migrations::Up(
                           ctx, url, [](std::string_view line) { base::log::Info("{}", line); });
                     });
  if (!version) {
    base::log::Info("{}", version.error().Message());
    return 1;
  }
  base::log::Info("varnestra database is at migration version {}", *version);
  signals->reset();
  return 0;
}
