// varnestra-migrate: brings the database up to the newest schema, then exits. No arguments.
#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/log/logger.h"
#include "base/proc/environment.h"
#include "base/proc/signals.h"
#include "base/unicode/unicode.h"
#include "internal/releaseenvironment/releaseenvironment.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/schema/migrations/migrations.h"

namespace {

using EnvReader = std::function<std::string(std::string_view)>;
using URLResolver = std::function<base::Result<std::string>(const base::Context&, std::string_view,
                                                            std::string_view)>;
using Migrator = std::function<base::Result<std::int64_t>(const base::Context&, std::string_view)>;

base::Result<std::int64_t> run(const base::Context& ctx, const EnvReader& env,
                               const URLResolver& resolve, const Migrator& up) {
  const std::string mode(base::unicode::TrimSpace(env("VARNESTRA_RUNTIME_MODE")));
  const std::string dev_url(base::unicode::TrimSpace(env("DATABASE_URL")));
  auto url = resolve(ctx, mode, dev_url);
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
