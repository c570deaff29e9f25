/*
 * Builds the loopback request handler by nesting closures from the route table outwards, so the
 * wrapper applied last in AssembleLoopbackPipeline is the first to see a request. A wrapper either
 * answers by itself or hands the same writer and request to the handler it captured. The freeze
 * check decides per request from the start-up flag and the transfer markers; the two path switches
 * after it choose a branch by comparing req.path alone. The closures hold their strings and
 * handlers by value and do not change them while serving.
 */
#include "cmd/varnestra-api/pipeline.h"

#include <string_view>
#include <utility>

#include "internal/credentialrestoreproof/credentialrestoreproof.h"
#include "platform/localadmin/handler.h"
#include "platform/machinetransfer/gates/transfergates.h"
#include "platform/machinetransfer/markers/transfer.h"
#include "platform/publicruntime/publicruntime.h"
#include "platform/softwareupdate/softwareupdate.h"

namespace {

constexpr std::string_view kApiPrefix = platform::publicruntime::kApiPrefix;
constexpr std::string_view kProtectedApiPrefix = platform::publicruntime::kBusinessApiPrefix;

base::http::Handler Through(const base::http::Middleware& gate, base::http::Handler next) {
  // An empty gate returns next unwrapped, so the chain has no extra layer at that place.
  return gate ? gate(std::move(next)) : next;
}

bool Unsafe(const base::http::Request& req) {
  // The three methods form an allow list compared by exact text, so an unknown method such as
  // PROPFIND under /api/ counts as unsafe too.
  return req.path.starts_with(kApiPrefix) && req.method != "GET" && req.method != "HEAD" &&
         req.method != "OPTIONS";
}

// Whether an unsafe request must wait for the transfer to end. A marker that cannot be read
// counts as present: refusing a write is safe, accepting one into a moving installation is not.
bool WritesFrozen(const base::Context& ctx, const std::string& attachment_dir, bool frozen_at_start,
                  std::string_view path) {
  // Decided before a marker is read: a process that started frozen refuses unsafe requests for as
  // long as it runs, whatever the markers say later.
  if (frozen_at_start) return true;
  auto frozen = platform::machinetransfer::markers::SourceFrozen(ctx, attachment_dir);
  if (!frozen || *frozen) return true;
  auto quarantined = platform::machinetransfer::markers::Active(ctx, attachment_dir);
  if (!quarantined) return true;
  // A quarantined installation whose target is not bound still takes ordinary writes: with
  // quarantined true and bound false this block falls through, and a path other than the update
  // check reaches the final return false.
  if (*quarantined) {
    auto bound = platform::machinetransfer::markers::TargetBound(ctx, attachment_dir);
    if (!bound || *bound) return true;
  }
  // The update check is held to a stricter rule than other writes. Quarantined true with bound
  // false refuses it here, and so does a retired source, which the tests above do not ask about.
  if (path == platform::softwareupdate::kCheckPath) {
    if (*quarantined) return true;
    auto retired = platform::machinetransfer::markers::SourceRetired(ctx, attachment_dir);
    if (!retired || *retired) return true;
  }
  return false;
}

}  // namespace

base::http::Handler freezeWriteHandler(std::string attachment_dir, bool source_frozen_at_start,
                                       base::http::Handler next) {
  return [attachment_dir = std::move(attachment_dir), source_frozen_at_start,
          next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& req) {
    // Unsafe stands first, so a GET costs no marker read.
    if (Unsafe(req) && WritesFrozen(req.ctx, attachment_dir, source_frozen_at_start, req.path)) {
      platform::machinetransfer::gates::WriteTransferAnswer(w, "TRANSFER_FROZEN");
      return;
    }
    next(w, req);
  };
}

base::http::Handler withSecurityHeaders(base::http::Handler next) {
  return [next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& req) {
    // The headers are set before next runs, so they are in place when an inner handler starts its
    // answer.
    if (req.path.starts_with(kApiPrefix) || req.path.starts_with("/health")) {
      w.header().Set("Cache-Control", "no-store");
      w.header().Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    }
    w.header().Set("X-Content-Type-Options", "nosniff");
    next(w, req);
  };
}

base::http::Handler withLocalCredentialRestore(base::http::Handler restore,
                                               base::http::Handler application) {
  return [restore = std::move(restore), application = std::move(application)](
             base::http::ResponseWriter& w, base::http::Request& req) {
    // This comparison must come before the runtime switch, because both paths lie under /api/v1/
    // and would otherwise meet the pairing and maintenance gates.
    if (req.path == credentialrestoreproof::kRestorePath ||
        req.path == credentialrestoreproof::kCollectPath) {
      return restore(w, req);
    }
    application(w, req);
  };
}

base::http::Handler newLocalRuntimeHandler(base::http::Handler local_auth,
                                           base::http::Handler protected_api,
                                           base::http::Handler application) {
  return [local_auth = std::move(local_auth), protected_api = std::move(protected_api),
          application = std::move(application)](base::http::ResponseWriter& w,
                                                base::http::Request& req) {
    if (req.path.starts_with(platform::localadmin::kRoutePrefix)) return local_auth(w, req);
    if (req.path.starts_with(kProtectedApiPrefix)) return protected_api(w, req);
    application(w, req);
  };
}

base::http::Handler AssembleLoopbackPipeline(LoopbackPipeline p) {
  // The reference stays usable to the end because the moves below take other members of p and
  // leave gates alone.
  const LoopbackGates& gates = p.gates;
  // The captured shared_ptr keeps the mux alive as long as a copy of this handler exists.
  const base::http::Handler route_table = [routes = p.routes](base::http::ResponseWriter& w,
                                                              base::http::Request& req) {
    routes->ServeHTTP(w, req);
  };
  const base::http::Handler terms_accepted_api =
      Through(gates.terms, Through(gates.maintenance, route_table));
  // A paired agent skips the session check but not the terms and maintenance gates.
  const base::http::Handler protected_api =
      gates.pairing ? gates.pairing(terms_accepted_api, Through(gates.session, terms_accepted_api))
                    : Through(gates.session, terms_accepted_api);
  base::http::Handler runtime =
      newLocalRuntimeHandler(std::move(p.local_admin), protected_api, route_table);
  // The restore paths meet neither the paired-agent check nor the maintenance gate.
  base::http::Handler restore =
      Through(gates.session, Through(gates.terms, std::move(p.credential_restore)));
  base::http::Handler application =
      withLocalCredentialRestore(std::move(restore), std::move(runtime));
  return freezeWriteHandler(
      std::move(p.attachment_dir), p.source_frozen_at_start,
      Through(gates.attribution, withSecurityHeaders(std::move(application))));
}
