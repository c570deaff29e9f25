// The whole life of the varnestra-api server between its host's start and the process's end, as
// stages each in a file of its own: configuration (read once), resources (opened, released on
// every way out), stores (built once), handlers, the loopback pipeline, serving, shutdown.
#pragma once

#include <functional>
#include <memory>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"

namespace base::http {
class ServeMux;
}
struct Configuration;
struct Handlers;
struct Resources;

// The server's run as platform::servicehost hosts it: success after an orderly stop that began
// with the end of ctx; otherwise the first start-up failure or the serving failure. ready is called
// once, after the listener is open and the background work has started; never when start-up
// fails.
base::Error runApplication(const base::Context& ctx, std::function<void()> ready);

// What the loopback listener serves: the route table registered from the loopback record, and the
// pipeline in front of it.
struct LoopbackSide {
  std::shared_ptr<base::http::ServeMux> routes;
  base::http::Handler pipeline;
};

// Registers handlers' loopback record ("build loopback route table: <cause>" when that fails),
// gives its gates the product attribution and assembles the pipeline.
base::Result<LoopbackSide> AssembleLoopback(const Resources& res, const Configuration& config,
                                            Handlers& handlers);
