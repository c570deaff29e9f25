// The paired-agent check of the loopback pipeline, which sits in front of the local
// administrator's session check on /api/v1/: a request that presents a pairing token is decided
// here alone (admitted as the user who made the pairing, with the paired-agent mark, or refused),
// and every other request goes on to the session check untouched.
//
// Wiring: protected = middleware.Route(session_check(after), after), where `after` is the chain
// that follows the session check (terms gate, maintenance gate, route table).
#pragma once

#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "internal/agentpairing/store.h"

namespace agentpairing {

// The only routes a paired agent may call; everything else is refused. Each is matched as the
// route table matches it (so HEAD of a GET route is on the list), whether or not the server
// registers the route. The patterns are written out rather than taken from the families'
// headers: a family that adds or renames a route must not change what an agent may do.
// check-route-patterns: policy list
inline constexpr std::string_view kAgentScopeRoutes[] = {
    "GET /api/v1/current-user",
    "GET /api/v1/ai-availability",
    "GET /api/v1/ai-provider-configuration",
    "PUT /api/v1/ai-provider-configuration",
    "POST /api/v1/ai-provider-tests",
    "GET /api/v1/ai-provider-schemas",
    "GET /api/v1/ai-provider-models",
    "GET /api/v1/ai-jobs/{jobId}",
    "GET /api/v1/inquiry-todos",
    "GET /api/v1/inquiry-todos/{inquiryId}",
    "GET /api/v1/inquiry-todos/{inquiryId}/ai-analysis",
    "POST /api/v1/inquiry-todos/{inquiryId}/ai-analysis",
    "PUT /api/v1/inquiry-todos/{inquiryId}/accepted-result",
    "GET /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate",
    "PATCH /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate",
    "POST /api/v1/inquiry-todos/{inquiryId}/line-answer-candidate/discard",
    "POST /api/v1/material-impact-ai-jobs",
    "POST /api/v1/discount-ai-jobs",
    "GET /api/v1/quote-drafts",
    "GET /api/v1/quote-drafts/{draftId}",
    "PUT /api/v1/quote-drafts/{draftId}",
    "POST /api/v1/quote-drafts/{draftId}/item-numbering-ai-jobs",
    "POST /api/v1/print-spec-validations",
    "POST /api/v1/print-spec-templates",
    "GET /api/v1/print-spec-defaults",
    "GET /api/v1/print-spec-defaults/{defaultName}",
    "GET /api/v1/bom-items",
    "GET /api/v1/smart-varnestra/ai-context",
    "GET /api/v1/smart-varnestra/item-references/{itemId}",
    "PUT /api/v1/smart-varnestra/item-references/{itemId}",
    "DELETE /api/v1/smart-varnestra/item-references/{itemId}",
    "POST /api/v1/smart-varnestra/item-references/{itemId}/publish",
    "POST /api/v1/smart-varnestra/item-references/{itemId}/unpublish",
    "GET /api/v1/smart-varnestra/knowledge-articles",
    "POST /api/v1/smart-varnestra/knowledge-articles",
    "GET /api/v1/smart-varnestra/knowledge-articles/{articleId}",
    "PATCH /api/v1/smart-varnestra/knowledge-articles/{articleId}",
    "DELETE /api/v1/smart-varnestra/knowledge-articles/{articleId}",
    "POST /api/v1/smart-varnestra/knowledge-articles/{articleId}/publish",
    "POST /api/v1/smart-varnestra/knowledge-articles/{articleId}/unpublish",
};
static_assert(std::size(kAgentScopeRoutes) == 40);

// Tells whether a paired agent may make a request. Built once at start, then only read: safe for
// concurrent use.
class ScopeGate {
 public:
  // Aborts on a pattern the route table's mux refuses, which only a change of the list can cause.
  ScopeGate();
  ~ScopeGate();
  ScopeGate(ScopeGate&&) noexcept;
  ScopeGate& operator=(ScopeGate&&) noexcept;

  // True when the request's method and (escaped, uncleaned) path reach one of kAgentScopeRoutes
  // without the redirect to a clean path.
  bool Allowed(const base::http::Request& req) const;

 private:
  std::unique_ptr<base::http::ServeMux> mux_;
};

inline ScopeGate NewScopeGate() { return ScopeGate(); }

// The token when the request presents a pairing token: an Authorization value of exactly
// "Bearer " (that case, one space) and then a token that begins with kTokenPrefix. Anything else
// (no header, "bearer …", "Bearer " alone, a bearer value of another form) is not a pairing
// attempt and is left to the session check.
std::optional<std::string_view> PairingToken(const base::http::Request& req);

// The check itself. Copyable; copies share the resolver and the gate. Safe for concurrent use.
class PairingMiddleware {
 public:
  enum class Verdict {
    kNotPaired,       // no pairing token: the request goes on to the session check unchanged
    kAdmitted,        // req.ctx now carries the acting user and the paired-agent mark
    kInvalidPairing,  // 401 INVALID_PAIRING: no active pairing, a principal without an id, or
                      // the resolver failed (unknown, revoked and expired look the same)
    kForbidden,       // 403 PAIRED_AGENT_FORBIDDEN: an active token on a route off the list
  };

  PairingMiddleware(std::shared_ptr<Resolver> resolver, std::shared_ptr<const ScopeGate> gate);

  // Decides req. The token is resolved (and its last use stamped) before the scope is looked at,
  // so a refused request is recorded as a use too.
  Verdict Check(base::http::Request& req) const;

  // A handler that answers the two refusals with {"error":{"code":…}}, hands admitted requests
  // to authenticated (skipping the session and CSRF checks) and all others to next.
  base::http::Handler Route(base::http::Handler next, base::http::Handler authenticated) const;

 private:
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<const ScopeGate> gate_;
};

}  // namespace agentpairing
