// Start-up stage 6 and the wait: the loopback listener opened on the configured address and
// served by its own task, the background work of an online run started, then the wait for the
// end of the run.
// Called from the start-up thread only; the tasks it starts share only what is safe for
// concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "cmd/varnestra-api/configuration.h"
#include "cmd/varnestra-api/handlers.h"
#include "cmd/varnestra-api/resources.h"

namespace base::http {
class Server;
class ServeMux;
struct ServerOptions;
}  // namespace base::http

// Unless offline starts the LINE trigger-queue worker; then opens the listener ("listen on
// <address>: <cause>"; an address refused as such is returned unchanged), starts the serving task
// and, unless offline, the software-update scheduler, the company connection's restore and the B2B
// inbox loop. Every task is bound to res.ctx and joined by the shutdown. routes is the route table
// behind pipeline, which gives the listener its routes' own body caps.
base::Error Serve(Resources& res, const Configuration& config, const Handlers& handlers,
                  base::http::Handler pipeline, std::shared_ptr<const base::http::ServeMux> routes);

// Until the serving task reports or the application context ends: the serving task's error, the
// error "HTTP server stopped unexpectedly" when it ended without one, success when the context
// ended first.
base::Error WaitForEnd(Resources& res);

// The one place where the loopback server's options are set (also read by the benchmarks that
// serve the loopback pipeline on a socket of their own).
base::http::ServerOptions LoopbackServerOptions(std::shared_ptr<const base::http::ServeMux> routes);

// Serves on the listening server until closed ends; an orderly close is success.
base::Error serveHTTP(base::http::Server& server, const base::Context& closed);
