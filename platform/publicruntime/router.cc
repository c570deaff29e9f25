/*
 * Runs a public request down a fixed ladder of checks, where the first that refuses or matches
 * writes the answer. Host, health probe, readiness and stored binding come first; the signed
 * routes branch off before the sign-in handler is built, so they still answer when the session
 * secret can't be read. What remains is sign-in, sign-out, web files or a business call. A
 * business call passes the session middleware, then the company gate, then the business table, and
 * the gate must stay inside that middleware because it takes the actor from the request. The
 * PostgreSQL loader at the end can supply the local users the middleware is given.
 */
#include "platform/publicruntime/router.h"

#include <utility>

#include "base/http/json_response.h"
#include "platform/auth/acting_user.h"
#include "platform/publicruntime/publicruntime.h"

namespace platform::publicruntime {
namespace {

constexpr std::string_view kActive = "ACTIVE";
constexpr std::string_view kPending = "COMPANY_PENDING";
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

// The public origin never tells a stranger what exists: a bare status, no body.
void Empty(base::http::ResponseWriter& w, int status) { w.WriteHeader(status); }

// Already in the form that removing "." and ".." segments and doubled slashes gives.
bool IsCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  // The bound is "<=" so that the empty segment after a trailing slash is seen too. "/a/" has size
  // 3: start goes 1, then 3, where the segment is empty but ends at the size, so the path passes.
  // "/a//b" has size 5: at start 3 the segment is empty and ends at 3, so it fails.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Router::Router(Dependencies deps)
    : connector_secrets_(std::move(deps.ConnectorSecrets)),
      bindings_(std::move(deps.Bindings)),
      session_secrets_(std::move(deps.SessionSecrets)),
      claimer_(std::move(deps.Claimer)),
      local_users_(std::move(deps.LocalUsers)),
      current_users_(std::move(deps.CurrentUsers)),
      pre_auth_(std::move(deps.PreAuth)),
      business_(deps.Business ? std::move(deps.Business)
                              : std::make_shared<const base::http::ServeMux>()),
      headers_(std::move(deps.Headers)),
      web_app_(std::move(deps.WebApp)),
      clock_(deps.Clock ? std::move(deps.Clock) : base::timeutil::SystemClock()) {
  // An endpoint that yields no origin doesn't stop construction; the fault shows only when a
  // request builds the sign-in handler.
  if (base::Result<std::string> origin =
          companyconnection::VelmarisConnectorOrigin(deps.ActivationEndpoint)) {
    broker_base_ = std::move(*origin);
  }
  base::http::Handler business = business_->AsHandler();
  business_handler_ = deps.WrapBusiness ? deps.WrapBusiness(std::move(business)) : business;
  // The gate goes around the wrapped handler, so what WrapBusiness adds runs only for requests the
  // gate has let through.
  company_gate_ = NewCompanyAccessGate(current_users_, business_handler_);
}

std::optional<companyconnection::CompanyBinding> Router::LoadBinding(
    const base::Context& ctx) const {
  if (!bindings_) return std::nullopt;
  base::Result<companyconnection::CompanyBinding> binding = bindings_->Load(ctx);
  // A failed load and a stage outside these two look the same to the callers, which answer 503 for
  // both.
  if (!binding || (binding->stage != kPending && binding->stage != kActive)) return std::nullopt;
  return std::move(*binding);
}

Router::SignIn Router::BuildSignIn(const base::Context& ctx,
                                   const companyconnection::CompanyBinding& binding) const {
  // The refusals are string literals, so the view in SignIn stays valid after the return.
  if (!connector_secrets_) return {.handler = nullptr, .refusal = "OAUTH_CONFIGURATION_INVALID"};
  if (!session_secrets_) return {.handler = nullptr, .refusal = "OAUTH_SECRET_UNAVAILABLE"};
  auth::OAuthConfig config{
      .BrokerBase = broker_base_,
      .InstallationID = binding.installation_id,
      .OrganizationName = binding.organization_name,
      .InstallationCredential =
          [secrets = connector_secrets_](const base::Context& c) {
            return companyconnection::InstallationCredential(c, *secrets);
          },
  };
  // Two kinds of failure come back. An error means the configuration or the secret was rejected,
  // as with a secret of 31 bytes; a result that isn't available means the secret couldn't be read.
  base::Result<auth::OAuthHandlerResult> built = auth::NewOAuthHandlerIfSessionSecretAvailable(
      ctx, std::move(config), *session_secrets_, clock_, claimer_);
  if (!built) return {.handler = nullptr, .refusal = "OAUTH_CONFIGURATION_INVALID"};
  if (!built->available) return {.handler = nullptr, .refusal = "OAUTH_SECRET_UNAVAILABLE"};
  return {.handler = std::move(built->handler), .refusal = {}};
}

// Builds a sign-in handler and throws it away, so 204 means a sign-in could be started now. A
// pending company is healthy as well, since LoadBinding accepts both stages. The failures share a
// bare 503 that doesn't tell the cause.
void Router::ServeHealth(base::http::ResponseWriter& w, base::http::Request& req,
                         const PublicOriginState& state) const {
  if (!state.ready) return Empty(w, 503);
  std::optional<companyconnection::CompanyBinding> binding = LoadBinding(req.ctx);
  if (!binding || binding->hostname != state.hostname) return Empty(w, 503);
  if (!BuildSignIn(req.ctx, *binding).handler) return Empty(w, 503);
  Empty(w, 204);
}

bool Router::IsAllowedStatic(const base::http::Request& req, std::string_view stage) const {
  // The path must be clean before its prefix counts: "/assets/../settings" begins like an asset
  // and would otherwise get past the stage test below.
  if (!web_app_ || (req.method != "GET" && req.method != "HEAD") || !IsCleanPath(req.path)) {
    return false;
  }
  const std::string_view path = req.path;
  // Keeps unknown API and health paths from falling through to the web application, even for an
  // active company: "/health?x=1" misses the probe, has the path "/health" and ends as a 404.
  if (path.starts_with(kApiPrefix) || path == "/health" || path.starts_with("/health/"))
    return false;
  // The sign-in's landing page and the assets it needs come before the company is active.
  if (path == auth::kSignInCompletePath || path.starts_with("/assets/")) return true;
  return stage == kActive;
}

void Router::ServePublicHTTP(base::http::ResponseWriter& w, base::http::Request& req,
                             const PublicOriginState& state) {
  base::http::Header& h = w.header();
  // The hook runs before the three fixed headers, so these have the last word, and all of them are
  // set before the first return so that refusals carry them too.
  if (headers_) headers_(h);
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Security-Policy", kContentSecurityPolicy);
  h.Set("X-Content-Type-Options", "nosniff");

  // Byte for byte: a port or another letter case is another origin.
  if (req.host.empty() || state.hostname.empty() || req.host != state.hostname) {
    return Empty(w, 404);
  }
  // Stands before the readiness check so that a probe of an origin that isn't ready gets 503, not
  // the 404 other requests get.
  if (req.method == "GET" && req.path == "/health" && req.raw_query.empty()) {
    return ServeHealth(w, req, state);
  }
  if (!state.ready) return Empty(w, 404);

  std::optional<companyconnection::CompanyBinding> binding = LoadBinding(req.ctx);
  if (!binding) return writeError(w, 503, "OAUTH_CONFIGURATION_INVALID");
  if (binding->hostname != state.hostname) return Empty(w, 404);

  // The signed machine-to-machine calls check their own signatures.
  if (pre_auth_ && pre_auth_->Matches(req.method, req.raw_path)) {
    return pre_auth_->ServeHTTP(w, req);
  }

  // From here on a sign-in handler is required even for web files, so a missing secret turns an
  // asset request into a 503.
  const SignIn sign_in = BuildSignIn(req.ctx, *binding);
  if (!sign_in.handler) return writeError(w, 503, sign_in.refusal);
  const auth::OAuthHandler& oauth = *sign_in.handler;

  if (req.method == "GET" && req.path == auth::kLoginPath && req.raw_query.empty()) {
    return oauth.ServeHTTP(w, req);
  }
  // No check for an empty query here: the sign-in answer arrives in it, as code and state.
  if (req.method == "GET" && req.path == auth::kCallbackPath) return oauth.ServeHTTP(w, req);
  if (req.method == "DELETE" && req.path == auth::kMemberLogoutPath && req.raw_query.empty()) {
    return oauth.LogoutHandler()(w, req);
  }

  if (!req.path.starts_with(kBusinessApiPrefix)) {
    if (IsAllowedStatic(req, binding->stage)) return web_app_(w, req);
    // Mostly for a pending company: once it is active, a configured web application has already
    // taken "/" above.
    if (req.method == "GET" && req.path == "/" && req.raw_query.empty()) {
      w.header().Set("Location", auth::kLoginPath);
      return Empty(w, 303);
    }
    return Empty(w, 404);
  }

  // A known path with another method is as unknown as any other path here.
  if (!business_->Matches(req.method, req.raw_path)) return Empty(w, 404);
  // Decided before the session is read, so a signed-in member of a pending company gets the same
  // 403 as a stranger.
  if (binding->stage != kActive) return writeError(w, 403, "COMPANY_NOT_ACTIVE");
  oauth.Middleware(local_users_, company_gate_)(w, req);
}

std::vector<std::string> Router::RegisteredPatterns() const {
  std::vector<std::string> out =
      pre_auth_ ? pre_auth_->RegisteredPatterns() : std::vector<std::string>();
  for (std::string& pattern : business_->RegisteredPatterns()) out.push_back(std::move(pattern));
  return out;
}

base::http::Handler NewCompanyAccessGate(std::shared_ptr<members::CurrentUserReader> users,
                                         base::http::Handler next) {
  return [users = std::move(users), next = std::move(next)](base::http::ResponseWriter& w,
                                                            base::http::Request& req) {
    std::optional<base::uuid::Uuid> actor = auth::ActingUserID(req);
    if (!actor || !users) return writeError(w, 500, "INTERNAL_ERROR");
    base::Result<members::CurrentUser> user = users->CurrentUserOf(req.ctx, *actor);
    if (!user) return base::http::WriteUnmappedError(w, user.error());
    // A deactivated member can hold a session and be stopped only here, because the PostgreSQL
    // loader returns is_active instead of filtering on it.
    if (user->is_system_administrator || user->company_access_stage != kActive) {
      return writeError(w, 403, "ACCESS_NOT_GRANTED");
    }
    next(w, req);
  };
}

PostgresLocalUserLoader::PostgresLocalUserLoader(base::pg::Pool pool) : pool_(std::move(pool)) {}

base::Result<auth::LocalUser> PostgresLocalUserLoader::LoadLocalUser(
    const base::Context& ctx, const base::uuid::Uuid& user_id) {
  // The join gives no row once the binding leaves ACTIVE or names another organisation, so
  // existing sessions stop being admitted without being revoked one by one.
  base::Result<base::pg::Row> row = pool_.QueryRow(ctx,
                                                   R"sql(
SELECT u.id::text, u.local_role, u.is_active
FROM local_users u
JOIN company_binding b
  ON b.singleton AND b.stage = 'ACTIVE' AND b.organization_id = u.tarnvik_organization_id
WHERE u.id = $1 AND NOT u.is_system_administrator)sql",
                                                   base::pg::Param::Uuid(user_id.ToString()));
  if (!row) {
    // Only a missing row counts as an unknown user; other database errors are passed on, so an
    // outage isn't taken for one.
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(auth::ErrLocalUserNotFound);
    return base::Fail(row.error());
  }
  base::Result<std::string> id = row->Get<std::string>(0);
  base::Result<std::string> role = row->Get<std::string>(1);
  base::Result<bool> active = row->Get<bool>(2);
  if (!id) return base::Fail(id.error());
  if (!role) return base::Fail(role.error());
  if (!active) return base::Fail(active.error());
  base::Result<base::uuid::Uuid> parsed = base::uuid::Parse(*id);
  if (!parsed) return base::Fail(parsed.error());
  return auth::LocalUser{.id = *parsed, .role = std::move(*role), .is_active = *active};
}

}  // namespace platform::publicruntime
