#include "internal/agentpairing/pairing_middleware.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/http/json_response.h"
#include "platform/auth/acting_user.h"

namespace agentpairing {
namespace {

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

ScopeGate::ScopeGate() : mux_(std::make_unique<base::http::ServeMux>()) {
  // The mux only answers whether a pattern matches; nothing is ever served through it.
  const base::http::Handler unused = [](base::http::ResponseWriter&, base::http::Request&) {};
  for (std::string_view pattern : kAgentScopeRoutes) {
    if (base::Error err = mux_->Handle(pattern, unused)) {
      std::fprintf(stderr, "agent scope gate: %s\n", err.Message().c_str());
      std::abort();
    }
  }
}

ScopeGate::~ScopeGate() = default;
ScopeGate::ScopeGate(ScopeGate&&) noexcept = default;
ScopeGate& ScopeGate::operator=(ScopeGate&&) noexcept = default;

bool ScopeGate::Allowed(const base::http::Request& req) const {
  // The same path the route table's mux matches, so that the gate and the table never disagree
  // about which pattern a request reaches.
  const std::string& path = req.raw_path.empty() ? req.path : req.raw_path;
  return mux_->Matches(req.method, path);
}

std::optional<std::string_view> PairingToken(const base::http::Request& req) {
  const std::string_view value = req.header.Get("Authorization");
  if (!value.starts_with(kBearer)) return std::nullopt;
  const std::string_view token = value.substr(kBearer.size());
  if (!token.starts_with(kTokenPrefix)) return std::nullopt;
  return token;
}

PairingMiddleware::PairingMiddleware(std::shared_ptr<Resolver> resolver,
                                     std::shared_ptr<const ScopeGate> gate)
    : resolver_(std::move(resolver)), gate_(std::move(gate)) {}

PairingMiddleware::Verdict PairingMiddleware::Check(base::http::Request& req) const {
  const std::optional<std::string_view> token = PairingToken(req);
  if (!token) return Verdict::kNotPaired;
  // A database failure refuses the agent like an unknown token: it must never fall through to
  // the session check, and telling the two apart would only help someone guessing tokens.
  base::Result<Principal> principal = resolver_->ResolveActive(req.ctx, *token);
  if (!principal) return Verdict::kInvalidPairing;
  if (!gate_->Allowed(req)) return Verdict::kForbidden;
  if (!principal->id || principal->id->IsNil()) return Verdict::kInvalidPairing;
  req.ctx = platform::auth::WithPairedAgent(platform::auth::WithActorID(req.ctx, *principal->id));
  return Verdict::kAdmitted;
}

base::http::Handler PairingMiddleware::Route(base::http::Handler next,
                                             base::http::Handler authenticated) const {
  return [self = *this, next = std::move(next), authenticated = std::move(authenticated)](
             base::http::ResponseWriter& w, base::http::Request& req) {
    switch (self.Check(req)) {
      case Verdict::kNotPaired:
        return next(w, req);
      case Verdict::kAdmitted:
        return authenticated(w, req);
      case Verdict::kInvalidPairing:
        return base::http::WriteJsonError(w, 401, "INVALID_PAIRING");
      case Verdict::kForbidden:
        return base::http::WriteJsonError(w, 403, "PAIRED_AGENT_FORBIDDEN");
    }
  };
}

}  // namespace agentpairing
