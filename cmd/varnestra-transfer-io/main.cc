// varnestra-transfer-io: carries the bytes of one transfer connection for the server, confined,
// so that the server never reads or writes that socket itself. Everything it does is in Pump;
// like every program of ours it first answers the release-environment request.
#include "internal/releaseenvironment/releaseenvironment.h"
#include "platform/localtransfer/isolatedio/pump.h"

int main(int argc, char** argv) {
  if (releaseenvironment::PrintIfRequested(argc, argv)) return 0;
  return platform::localtransfer::isolatedio::PumpMain(argc - 1, argv + 1);
}
