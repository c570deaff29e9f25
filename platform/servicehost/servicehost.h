// The entry point's host for the server application: it decides whether the process runs under
// systemd (NOTIFY_SOCKET is set) or from a console, runs the application accordingly and turns
// the outcome into the process's exit status.
//
// Under systemd the service log receives stderr and the process log, the service manager hears
// the application's states (a report that cannot reach it is logged, never a failure), and
// SIGTERM asks the application to stop. From a console SIGINT and
// SIGTERM cancel the run and a failure's whole text reaches stderr.
#pragma once

#include <functional>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::servicehost {

// The hosted application: it runs until ctx ends or it fails, and calls ready exactly once when
// it serves (never when start-up fails). Success means an orderly stop.
using applicationRunner =
    std::function<base::Error(const base::Context& ctx, std::function<void()> ready)>;

// Hosts run as a service or in the console and returns the process's exit status: 0 after an
// orderly stop, 1 after a failure. Call it from main before any other thread is started, since
// the stop signals are blocked for every thread started afterwards.
int Main(const applicationRunner& run);

// Runs the application until SIGINT or SIGTERM, with a ready callback that does nothing; returns
// the application's result.
base::Error RunConsole(const applicationRunner& run);

}  // namespace platform::servicehost
