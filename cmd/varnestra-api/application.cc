/*
 * Runs the server as a straight line of stages, each fed by the ones before it. Settings, token
 * prefixes and print presets are checked first, so a fault in them ends the start before any
 * resource is opened. One Resources object, local to runApplication, is then filled and passed by
 * reference to every later stage, from the stores and handlers to the wait and the shutdown. The
 * first error ends the run and goes back to the host.
 */
#include "cmd/varnestra-api/application.h"

#include <memory>
#include <utility>

#include "base/http/mux.h"
#include "base/memory/allocator.h"
#include "base/proc/environment.h"
#include "cmd/varnestra-api/attribution.h"
#include "cmd/varnestra-api/configuration.h"
#include "cmd/varnestra-api/handlers.h"
#include "cmd/varnestra-api/pipeline.h"
#include "cmd/varnestra-api/resources.h"
#include "cmd/varnestra-api/routes.h"
#include "cmd/varnestra-api/serve.h"
#include "cmd/varnestra-api/shutdown.h"
#include "cmd/varnestra-api/stores.h"
#include "platform/companions/locations.h"

base::Result<LoopbackSide> AssembleLoopback(const Resources& res, const Configuration& config,
                                            Handlers& handlers) {
  auto routes = std::make_shared<base::http::ServeMux>();
  if (base::Error err = registerRoutes(*routes, handlers.routes)) {
    return base::Fail(base::Wrap(err, "build loopback route table"));
  }
  // Must be set before the gates are handed to the pipeline below, which is assembled from them.
  // It changes the caller's Handlers, hence the non-const parameter.
  handlers.gates.attribution = withProductAttribution;
  base::http::Handler pipeline = AssembleLoopbackPipeline({
      .attachment_dir = config.attachment_dir,
      .source_frozen_at_start = res.source_frozen,
      .local_admin = handlers.local_admin,
      .credential_restore = handlers.credential_restore,
      .routes = routes,
      .gates = handlers.gates,
  });
  return LoopbackSide{.routes = std::move(routes), .pipeline = std::move(pipeline)};
}

base::Error runApplication(const base::Context& host_ctx, std::function<void()> ready) {
  // Large requests (budget imports) must not leave the server their size larger.
  base::memory::FixAllocatorThresholds();
  const Configuration config = ReadConfiguration(base::proc::Getenv);
  if (base::Error err = ConfigureIssuedPrefixes(base::proc::Getenv)) {
    return base::Wrap(err, "configure issued token prefixes");
  }
  Resources res;
  // A preset that fails its checks is a defect of the build: nothing may be served with it.
  base::Result<printdesign::builtInDefaultRegistry> presets = printdesign::LoadBuiltInDefaults();
  if (!presets) return presets.error();
  // Goes into res before BuildStores, which gets the presets only through res.
  res.print_presets =
      std::make_shared<const printdesign::builtInDefaultRegistry>(std::move(*presets));
  if (base::Error err = OpenResources(host_ctx, config, res)) return err;
  const Stores stores = BuildStores(res, config);
  base::Result<Handlers> handlers = BuildHandlers(res, stores, config);
  if (!handlers) return handlers.error();

  base::Result<LoopbackSide> loopback = AssembleLoopback(res, config, *handlers);
  if (!loopback) return loopback.error();
  // The pipeline is moved out, while the route table is passed as a further shared reference
  // beside it.
  if (base::Error err =
          Serve(res, config, *handlers, std::move(loopback->pipeline), loopback->routes)) {
    return err;
  }

  ready();
  // The outcome is taken before Shutdown runs, so the host learns why serving ended and not how
  // the cleanup went.
  base::Error result = WaitForEnd(res);
  Shutdown(res);
  return result;
}
