// Start-up stage 5: the loopback request pipeline, the fixed chain every request on the loopback
// listener passes before a route handler sees it. Outer to inner: write freeze, product
// attribution, security headers, then either the credential-restore branch (two exact paths) or
// the runtime switch: /api/auth/ to the local administrator, /api/v1/ through caller
// authentication, terms and system maintenance to the route table, anything else straight to the
// route table (health and the web application). Assembled once; the handler it returns is safe
// for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/http/mux.h"
#include "base/http/response.h"

// The checks of the caller, each in its place in the chain. An empty one lets every request pass
// until the subsystem that owns it is built.
struct LoopbackGates {
  base::http::Middleware attribution;  // withProductAttribution
  base::http::Middleware session;      // the local administrator's session check
  base::http::Middleware terms;        // the terms-acceptance gate
  base::http::Middleware maintenance;  // the system-maintenance gate
  // The paired-agent check: requests with an agent token go to agent, all others to other.
  std::function<base::http::Handler(base::http::Handler agent, base::http::Handler other)> pairing;
};

struct LoopbackPipeline {
  std::string attachment_dir;
  bool source_frozen_at_start = false;
  base::http::Handler local_admin;         // every path under /api/auth/
  base::http::Handler credential_restore;  // already behind its source gate (or the quarantine)
  std::shared_ptr<const base::http::ServeMux> routes;
  LoopbackGates gates;
};

// The served handler, assembled from the inside out.
base::http::Handler AssembleLoopbackPipeline(LoopbackPipeline pipeline);

// Stage 1: an unsafe request under /api/ (a method other than GET, HEAD and OPTIONS) answers 503
// "TRANSFER_FROZEN" while the source was frozen at start or the markers beside attachment_dir say
// a transfer is under way. Read per request; outside every other stage, so its answer carries
// none of their headers.
base::http::Handler freezeWriteHandler(std::string attachment_dir, bool source_frozen_at_start,
                                       base::http::Handler next);
// Stage 3: no-store and the restrictive content security policy for /api/ and /health (a prefix
// test, so /healthz counts too), nosniff everywhere.
base::http::Handler withSecurityHeaders(base::http::Handler next);
// Stage 4: the two credential-restore paths, exactly and for every method, to restore; every
// other path to application.
base::http::Handler withLocalCredentialRestore(base::http::Handler restore,
                                               base::http::Handler application);
// Stage 5: "/api/auth/" to local_auth, "/api/v1/" to protected_api, anything else to
// application.
base::http::Handler newLocalRuntimeHandler(base::http::Handler local_auth,
                                           base::http::Handler protected_api,
                                           base::http::Handler application);
