// Start-up stage 4: every handler of the loopback side, built once from the stores, together with
// the start-up work that belongs to them (the field link, the local administrator's session key,
// the saved update state, the recovery of interrupted AI jobs, the web application, the clients
// of the maker's services and the company connector). When the run is offline the network-facing
// handlers are the quarantine answer; in both modes they sit behind the per-request source gate.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "cmd/varnestra-api/configuration.h"
#include "cmd/varnestra-api/pipeline.h"
#include "cmd/varnestra-api/public_routes.h"
#include "cmd/varnestra-api/resources.h"
#include "cmd/varnestra-api/routes.h"
#include "cmd/varnestra-api/stores.h"

namespace executionbilling {
class Handler;
}
namespace lineinquirysync {
class TriggerQueueWorker;
}
namespace platform::b2b::gateway {
class Client;
}
namespace platform::softwareupdate {
class Handler;
}

// What the pipeline and the serve stage take from here. The handlers are safe for concurrent
// use; the background objects are started once by the serve stage.
struct Handlers {
  routeHandlers routes;
  base::http::Handler local_admin;         // every path under /api/auth/
  base::http::Handler credential_restore;  // behind its source gate, or the quarantine answer
  LoopbackGates gates;                     // the caller checks of the pipeline

  // What the public-origin router the connector serves was built from (the public side's record
  // among it), for a check that builds that router again around a session secret of its own.
  publicRuntimeDependencies public_origin;

  std::shared_ptr<executionbilling::Handler> billing;
  std::shared_ptr<platform::softwareupdate::Handler> software_update;
  std::shared_ptr<lineinquirysync::TriggerQueueWorker> trigger_worker;
  std::shared_ptr<platform::b2b::gateway::Client> b2b;
};

// Fails with the first failing stage: start local field link, create local administrator
// session manager, recover interrupted AI jobs, load web application, configure product exchange
// authority, configure B2B gateway, configure company connector. Leaves the connector in
// res.connector so that shutdown stops it.
base::Result<Handlers> BuildHandlers(Resources& res, const Stores& stores,
                                     const Configuration& config);
