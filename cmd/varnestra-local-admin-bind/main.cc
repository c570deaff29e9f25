// varnestra-local-admin-bind: makes an existing, active company administrator the installation's
// local system administrator while none is configured. One option: --user-id=ID.
#include <iostream>
#include <string>
#include <vector>

#include "base/log/logger.h"
#include "base/proc/environment.h"
#include "cmd/varnestra-local-admin-bind/bind_command.h"
#include "internal/releaseenvironment/releaseenvironment.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/runtimeconfig/runtimeconfig.h"

int main(int argc, char** argv) {
  varnestraproduct::ConfigureIdentity();
  if (releaseenvironment::PrintIfRequested(argc, argv)) return 0;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const base::Error err =
      localadminbind::run(base::Context::Background(), args, base::proc::Getenv, std::cout,
                          platform::runtimeconfig::DatabaseURL, localadminbind::bindExisting);
  if (err) {
    base::log::Info("{}", err.Message());
    return 1;
  }
  return 0;
}
