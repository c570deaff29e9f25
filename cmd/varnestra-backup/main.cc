// varnestra-backup: creates, verifies and restores complete backups of an installation. Settings
// come from the environment; every outcome is one log line on standard error.
#include <signal.h>

#include <string>
#include <vector>

#include "base/log/logger.h"
#include "base/proc/environment.h"
#include "base/proc/signals.h"
#include "base/unicode/unicode.h"
#include "cmd/varnestra-backup/run.h"
#include "internal/releaseenvironment/releaseenvironment.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/backup/backup.h"
#include "platform/companyconnection/velmaris.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/runtimeconfig/secrets.h"

namespace {

// The installed machine secret "b2b-gateway" (the key that seals the B2B gateway's values).
class InstalledGatewaySecret final : public platform::backup::GatewaySecretStore {
 public:
  base::Result<std::optional<std::string>> Read(const base::Context& ctx) override {
    auto install = InstallFolder();
    if (!install) return base::Fail(install.error());
    if (platform::runtimeconfig::InstalledMachineSecretMissingIn(*install, kName)) {
      return std::optional<std::string>();
    }
    auto secret = platform::runtimeconfig::ReadInstalledMachineSecretIn(ctx, *install, kName);
    if (!secret) return base::Fail(secret.error());
    return std::optional<std::string>(std::move(*secret));
  }
  base::Error Install(const base::Context& ctx, std::string_view bytes) override {
    auto install = InstallFolder();
    if (!install) return install.error();
    return platform::runtimeconfig::ReplaceInstalledMachineSecretIn(ctx, *install, kName, bytes);
  }

 private:
  static constexpr std::string_view kName = "b2b-gateway";
  static base::Result<std::string> InstallFolder() {
    auto data = platform::runtimeconfig::ProgramDataDir();
    if (!data) return base::Fail(data.error());
    return platform::runtimeconfig::InstallDir(*data);
  }
};

}  // namespace

int main(int argc, char** argv) {
  varnestraproduct::ConfigureIdentity();
  if (releaseenvironment::PrintIfRequested(argc, argv)) return 0;
  // The transfer commands read and write the connector secret, whose forms carry the prefixes
  // of the tokens the connector service issues: the same settings as the server's.
  if (base::Error err = platform::companyconnection::ConfigureIssuedPrefixes(base::proc::Getenv)) {
    base::log::Info("{}", err.Message());
    return 1;
  }

  auto signals = base::proc::SignalContext::Start(base::Context::Background(), {SIGINT, SIGTERM});
  if (!signals) {
    base::log::Info("{}", signals.error().Message());
    return 1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Machine secrets live on disk only in installed mode; a development run has none to carry.
  InstalledGatewaySecret installed_secret;
  platform::backup::GatewaySecretStore* gateway_secret =
      base::unicode::TrimSpace(base::proc::Getenv("VARNESTRA_RUNTIME_MODE")) == "installed"
          ? &installed_secret
          : nullptr;
  auto create = [&](const base::Context& ctx, platform::backup::CreateOptions options) {
    options.GatewaySecret = gateway_secret;
    return platform::backup::Create(ctx, options);
  };
  auto restore = [&](const base::Context& ctx, platform::backup::RestoreOptions options) {
    options.GatewaySecret = gateway_secret;
    return platform::backup::Restore(ctx, options);
  };
  auto lines = varnestrabackup::Run((*signals)->ctx(), args, base::proc::Getenv,
                                    platform::runtimeconfig::DatabaseURL, create,
                                    platform::backup::Verify, restore);
  signals->reset();
  if (!lines) {
    base::log::Info("{}", lines.error().Message());
    return 1;
  }
  for (const std::string& text : *lines) base::log::Info("{}", text);
  return 0;
}
