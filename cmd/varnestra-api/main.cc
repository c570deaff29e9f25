// varnestra-api: the quoting and project-billing server, hosted in the console or under systemd.
#include <csignal>

#include "cmd/varnestra-api/application.h"
#include "internal/releaseenvironment/releaseenvironment.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/servicehost/servicehost.h"

int main(int argc, char** argv) {
  // A provider, peer or child that closes its end early must end that exchange, not the server;
  // children get the default back before exec.
  std::signal(SIGPIPE, SIG_IGN);
  varnestraproduct::ConfigureIdentity();
  if (releaseenvironment::PrintIfRequested(argc, argv)) return 0;
  return platform::servicehost::Main(runApplication);
}
