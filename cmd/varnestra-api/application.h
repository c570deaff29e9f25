// The whole life of the varnestra-api server between its host's start and the process's end:
// configuration, the database pool, the stores and handlers built once, the offline decision of a
// machine transfer, the loopback listener, background tasks and the ordered shutdown.
#pragma once

#include <functional>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace base::http {
class Server;
}

// The server's run as platform::servicehost hosts it: success after an orderly stop that began
// with the end of ctx; otherwise the first start-up failure or the serving failure. ready is called
// once, after the listener is open and the background work has started.
base::Error runApplication(const base::Context& ctx, std::function<void()> ready);

// VARNESTRA_HTTP_ADDR trimmed ("127.0.0.1:18088" when empty); only 127.0.0.1 with a port in
// 1..65535 is accepted, because the loopback side trusts its peer.
base::Result<std::string> configuredVarnestraServerAddress();

// Serves on the listening server until closed ends; an orderly close is success.
base::Error serveHTTP(base::http::Server& server, const base::Context& closed);
