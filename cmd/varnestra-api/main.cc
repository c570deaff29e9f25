// varnestra-api: the quoting and project-billing server, hosted in the console or under systemd.
#include "cmd/varnestra-api/application.h"
#include "internal/releaseenvironment/releaseenvironment.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/servicehost/servicehost.h"

int main(int argc, char** argv) {
  varnestraproduct::ConfigureIdentity();
  if (releaseenvironment::PrintIfRequested(argc, argv)) return 0;
  return platform::servicehost::Main(runApplication);
}
