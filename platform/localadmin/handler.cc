/*
 * Serves the local administrator's routes and supplies two middlewares for other routes. A request
 * first has to come over loopback; routes that change state then check its origin and, where they
 * take one, the JSON body type, and those that need a session validate it against the store along
 * with its CSRF proof. Each helper that refuses a request has already written the answer, so its
 * caller must return at once. Sign-in and password change share one failure limiter, and a success
 * in either resets it.
 */
#include "platform/localadmin/handler.h"

#include <initializer_list>
#include <optional>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/media_type.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/strings/strings.h"
#include "base/unicode/unicode.h"
#include "platform/auth/acting_user.h"
#include "platform/auth/signed_value.h"

namespace platform::localadmin {
namespace {

// Set by the session check for the same actor it admits: whether that session's terms are still
// to be accepted.
const base::ContextKey<bool> kTermsRequiredKey;

using base::http::Request;
using base::http::ResponseWriter;

// Refers to the namespace-level sentinels, which outlive the table; a temporary error must not be
// put here.
struct Failure {
  const base::Error& err;
  int status;
  std::string_view code;
};

// The one mapping of the store's errors to answers; a route lists the errors it expects, and
// anything else is a 500.
const Failure kFailures[] = {
    {ErrAlreadyConfigured, 409, "LOCAL_ADMIN_ALREADY_CONFIGURED"},
    {ErrSetupNotAllowed, 409, "LOCAL_ADMIN_SETUP_NOT_ALLOWED"},
    {ErrSetupRequired, 409, "LOCAL_ADMIN_SETUP_REQUIRED"},
    {ErrInvalidPassword, 422, "PASSWORD_POLICY_VIOLATION"},
    {ErrUnauthenticated, 401, "UNAUTHENTICATED"},
};

void WriteFailure(ResponseWriter& w, const base::Error& err,
                  std::initializer_list<base::Error> expected) {
  // Both steps must match: the route has to expect the error and the table has to hold it. An
  // ErrSetupRequired out of Setup, for example, is not in that route's list and ends as an
  // unmapped error although the table knows it.
  for (const base::Error& e : expected) {
    if (!base::Is(err, e)) continue;
    for (const Failure& f : kFailures) {
      if (base::Is(e, f.err)) return base::http::WriteJsonError(w, f.status, f.code);
    }
  }
  base::http::WriteUnmappedError(w, err);
}

// host without its port; a bracketed IPv6 literal keeps its brackets off.
std::string_view WithoutPort(std::string_view host) {
  // "[::1]:8080" gives "::1". Without a closing bracket the text comes back whole and then matches
  // none of the accepted hosts.
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(1, end - 1);
  }
  const std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool ValidScheme(std::string_view scheme) {
  // The casts matter: the character functions are undefined for negative values, which a plain
  // char can hold for bytes above 127.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// An Origin of this very listener: a scheme and a host (with its port) equal to Host, without
// user information, query or fragment.
bool SameOrigin(std::string_view origin, std::string_view host, bool tls) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || !ValidScheme(origin.substr(0, sep))) return false;
  const std::string_view rest = origin.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  // With no slash, find returns npos and substr takes the whole rest. A path after the slash is
  // ignored.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // The authority is compared as text, ignoring ASCII case. No default port is filled in, so
  // "localhost" and "localhost:80" differ.
  return base::strings::EqualFoldAscii(origin.substr(0, sep), tls ? "https" : "http") &&
         base::strings::EqualFoldAscii(authority, host);
}

// The checks of every route that changes state, before anything else of the route. The loopback
// listener serves plain HTTP only, so an Origin must name the http scheme.
bool StateChangeAllowed(ResponseWriter& w, const Request& req, bool needs_json) {
  // Has, not the value, decides whether the Origin is checked, so one that is present but empty is
  // refused. A request without an Origin is judged by Sec-Fetch-Site alone.
  if (req.header.Get("Sec-Fetch-Site") == "cross-site" ||
      (req.header.Has("Origin") && !SameOrigin(req.header.Get("Origin"), req.host, false))) {
    base::http::WriteJsonError(w, 403, "CSRF_REJECTED");
    return false;
  }
  if (needs_json) {
    // Only the type is compared, so a parameter such as charset does not matter.
    auto media = base::http::ParseMediaType(req.header.Get("Content-Type"));
    if (!media || media->type != "application/json") {
      base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
      return false;
    }
  }
  return true;
}

// Reads the body into the route's members; false after answering 400.
bool ReadBody(ResponseWriter& w, Request& req,
              const std::function<void(base::json::ObjectDecoder&)>& declare) {
  base::Result<std::string> body = req.ReadBody(kMaxBodyBytes);
  base::Error err;
  // The size limit and UTF-8 are checked before any JSON is decoded. Every failure leads to the
  // same 400, so the answer does not tell which check refused the body.
  if (!body || !base::unicode::ValidUtf8(*body)) {
    err = base::Error("invalid body");
  } else {
    // declare binds the route's own variables to member names, and Finish yields the verdict on
    // the whole object. The variables may be used only when this function returns true.
    err = base::json::DecodeStrict(*body, kMaxBodyBytes, [&](const base::json::Value& v) {
      base::json::ObjectDecoder d(v, "");
      declare(d);
      return d.Finish();
    });
  }
  if (err) base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
  return !err;
}

bool ReadPassword(ResponseWriter& w, Request& req, std::string& password) {
  return ReadBody(w, req, [&](base::json::ObjectDecoder& d) { d.Required("password", password); });
}

// The request's session, validated against the store, and its CSRF proof when asked for; the
// principal, or nullopt after answering.
std::optional<Principal> CheckSession(ResponseWriter& w, const Request& req, AccountStore& store,
                                      const SessionManager& sessions, bool require_csrf) {
  base::Result<Session> session = sessions.Parse(req);
  if (!session) {
    base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
    return std::nullopt;
  }
  // The parsed session only names a user and a version; the store decides whether they still hold.
  // As a password change raises the version, sessions from before it end here.
  base::Result<Principal> principal = store.ValidateSession(
      req.ctx, session->principal.session_version, session->principal.user_id);
  if (!principal) {
    WriteFailure(w, principal.error(), {ErrUnauthenticated});
    return std::nullopt;
  }
  // Comes after validation because the proof is checked against the session.
  if (require_csrf && !sessions.ValidateCSRF(req, *session)) {
    base::http::WriteJsonError(w, 403, "CSRF_REJECTED");
    return std::nullopt;
  }
  // Returns the store's principal and not the one parsed from the request, so the terms flag is
  // the store's current answer.
  return *principal;
}

void Issue(ResponseWriter& w, const SessionManager& sessions, const Principal& principal,
           int status) {
  // A true result is an error. Any cookie already put in the header is removed, so the 500 cannot
  // hand out a session.
  if (sessions.Issue(w, principal)) {
    w.header().Del("Set-Cookie");
    return base::http::WriteJsonError(w, 500, "INTERNAL_ERROR");
  }
  // A 201 carries an empty data object; the other status in use, 204, has no body.
  if (status == 201) return base::http::WriteJsonBody(w, 201, R"({"data":{}})");
  w.WriteHeader(status);
}

}  // namespace

bool IsLoopbackRequest(const Request& req) {
  const std::string_view peer = WithoutPort(req.remote_addr);
  if (peer != "127.0.0.1" && peer != "::ffff:127.0.0.1") return false;
  const std::string_view host = WithoutPort(req.host);
  return host == "127.0.0.1" || base::strings::EqualFoldAscii(host, "localhost");
}

Handler::Handler(std::shared_ptr<AccountStore> store, std::shared_ptr<SessionManager> sessions,
                 std::shared_ptr<FailureLimiter> limiter)
    : store_(std::move(store)), sessions_(std::move(sessions)), limiter_(std::move(limiter)) {}

// Assigned without a lock while Status reads it, so it must be set before requests are served.
// Returns the handler itself for chaining.
Handler& Handler::WithCloudState(std::function<std::string()> cloud_state) {
  cloud_state_ = std::move(cloud_state);
  return *this;
}

namespace {

void WriteMethodNotAllowed(ResponseWriter& w, std::string_view allow) {
  w.header().Set("Allow", allow);
  base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED");
}

void WriteNotFound(ResponseWriter& w) { base::http::WriteJsonError(w, 404, "NOT_FOUND"); }

}  // namespace

// The routes of ServeHTTP, beside the functions that serve them. The pipeline hands every path
// under kRoutePrefix here without a mux, so the table matches the request itself; HEAD of the
// status is another method.
struct HandlerRoutes {
  using Serve = void (Handler::*)(ResponseWriter&, Request&) const;
  // A new route needs a row here and a member function of this signature. The two callbacks give
  // unknown paths and wrong methods the same JSON error form as the handlers.
  static constexpr auto kTable = base::http::MakeRouteTable<Serve>(
      {
          {"GET /api/auth/local-admin/status", &Handler::Status},
          {"POST /api/auth/local-admin/setup", &Handler::Setup},
          {"POST /api/auth/local-admin/session", &Handler::SignIn},
          {"PUT /api/auth/local-admin/password", &Handler::ChangePassword},
          {"POST /api/auth/local-admin/terms-acceptance", &Handler::AcceptTerms},
          {"DELETE /api/auth/session", &Handler::SignOut},
      },
      {.method_not_allowed = &WriteMethodNotAllowed, .not_found = &WriteNotFound});
};

// Taken from the table itself, so the published list cannot drift from the routes served.
const std::span<const std::string_view> kRoutes = HandlerRoutes::kTable.Patterns();

void Handler::ServeHTTP(ResponseWriter& w, Request& req) const {
  // Set before the first check, so refusals are not cached either.
  w.header().Set("Cache-Control", "no-store");
  if (!IsLoopbackRequest(req)) return base::http::WriteJsonError(w, 403, "LOCAL_ONLY");
  // On a null result nothing more is written here; the lookup has w and the two callbacks for
  // that.
  if (const HandlerRoutes::Serve* serve = HandlerRoutes::kTable.Find(w, req)) {
    (this->**serve)(w, req);
  }
}

void Handler::Status(ResponseWriter& w, Request& req) const {
  base::Result<AccessStatus> status = store_->Status(req.ctx);
  if (!status) return base::http::WriteJsonError(w, 500, "INTERNAL_ERROR");
  if (cloud_state_) {
    // A non-empty answer replaces the store's cloud state; an empty one leaves it as it was.
    if (std::string cloud = cloud_state_(); !cloud.empty()) status->cloud_state = std::move(cloud);
  }
  base::http::WriteJsonData(
      w, 200, [&status](base::json::Writer& out) { WriteAccessStatus(out, *status); });
}

void Handler::Setup(ResponseWriter& w, Request& req) const {
  std::string password;
  // Short-circuiting matters: each check answers for itself, so the second must not run after the
  // first has refused.
  if (!StateChangeAllowed(w, req, true) || !ReadPassword(w, req, password)) return;
  base::Result<Principal> principal = store_->Setup(req.ctx, password);
  if (!principal) {
    return WriteFailure(w, principal.error(),
                        {ErrAlreadyConfigured, ErrSetupNotAllowed, ErrInvalidPassword});
  }
  Issue(w, *sessions_, *principal, 201);
}

void Handler::CountFailure(ResponseWriter& w) const {
  // The failure that makes RecordFailure return true is itself answered with 429 in place of 401.
  if (limiter_->RecordFailure()) return base::http::WriteJsonError(w, 429, "RATE_LIMITED");
  base::http::WriteJsonError(w, 401, "INVALID_CREDENTIALS");
}

void Handler::SignIn(ResponseWriter& w, Request& req) const {
  std::string password;
  if (!StateChangeAllowed(w, req, true) || !ReadPassword(w, req, password)) return;
  // Before any hashing, so a closed limiter costs the guesser nothing and the server little.
  if (limiter_->Limited()) return base::http::WriteJsonError(w, 429, "RATE_LIMITED");
  base::Result<Principal> principal = store_->Authenticate(req.ctx, password);
  if (!principal) {
    // Only a wrong password counts towards the limit. A missing setup or a store fault does not.
    if (base::Is(principal.error(), ErrInvalidCredentials)) return CountFailure(w);
    return WriteFailure(w, principal.error(), {ErrSetupRequired});
  }
  limiter_->Reset();
  Issue(w, *sessions_, *principal, 204);
}

void Handler::ChangePassword(ResponseWriter& w, Request& req) const {
  if (!StateChangeAllowed(w, req, true)) return;
  std::optional<Principal> principal = CheckSession(w, req, *store_, *sessions_, true);
  if (!principal) return;
  // ServeHTTP calls this method without TermsMiddleware, so the gate is applied here.
  if (principal->terms_acceptance_required) {
    return base::http::WriteJsonError(w, 403, "TERMS_ACCEPTANCE_REQUIRED");
  }
  std::string current, next;
  if (!ReadBody(w, req, [&](base::json::ObjectDecoder& d) {
        d.Required("currentPassword", current);
        d.Required("newPassword", next);
      })) {
    return;
  }
  if (limiter_->Limited()) return base::http::WriteJsonError(w, 429, "RATE_LIMITED");
  // The session version goes along, so the store can still answer ErrUnauthenticated if the
  // session has ended since CheckSession.
  base::Result<Principal> changed = store_->ChangePassword(req.ctx, principal->session_version,
                                                           current, next, principal->user_id);
  if (!changed) {
    if (base::Is(changed.error(), ErrInvalidCredentials)) return CountFailure(w);
    return WriteFailure(w, changed.error(), {ErrInvalidPassword, ErrUnauthenticated});
  }
  limiter_->Reset();
  // The change raised the session version, which ends the caller's present session too; a new one
  // is issued from the returned principal.
  Issue(w, *sessions_, *changed, 204);
}

void Handler::AcceptTerms(ResponseWriter& w, Request& req) const {
  if (!StateChangeAllowed(w, req, true)) return;
  // The terms flag is deliberately not tested, since this route is the way to clear it.
  std::optional<Principal> principal = CheckSession(w, req, *store_, *sessions_, true);
  if (!principal) return;
  bool accepted = false;
  if (!ReadBody(w, req, [&](base::json::ObjectDecoder& d) { d.Required("accepted", accepted); })) {
    return;
  }
  // A false value is well-formed JSON but no acceptance, so the store is not called.
  if (!accepted) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
  if (base::Error err =
          store_->AcceptTerms(req.ctx, principal->session_version, principal->user_id)) {
    return WriteFailure(w, err, {ErrUnauthenticated});
  }
  w.WriteHeader(204);
}

void Handler::SignOut(ResponseWriter& w, Request& req) const {
  // This route reads no body, so no JSON content type is asked for.
  if (!StateChangeAllowed(w, req, false)) return;
  if (!CheckSession(w, req, *store_, *sessions_, true)) return;
  // The store is not told: no session version is raised, so the administrator's other sessions go
  // on.
  sessions_->Clear(w);
  w.WriteHeader(204);
}

base::http::Handler Handler::Middleware(base::http::Handler next) const {
  // The lambda holds its own shared pointers and does not capture this, so it may outlive the
  // Handler.
  return [store = store_, sessions = sessions_, next = std::move(next)](ResponseWriter& w,
                                                                        Request& req) {
    w.header().Set("Cache-Control", "no-store");
    if (!IsLoopbackRequest(req)) return base::http::WriteJsonError(w, 403, "LOCAL_ONLY");
    std::optional<Principal> principal =
        CheckSession(w, req, *store, *sessions, !auth::IsSafeMethod(req.method));
    if (!principal) return;
    // TermsMiddleware reads this actor, so for session requests it must run inside this
    // middleware.
    req.ctx = auth::WithActorID(req.ctx, principal->user_id);
    // The session's own row already told whether the terms are accepted; the terms gate takes
    // it from here instead of asking the database again.
    req.ctx = base::WithValue(req.ctx, kTermsRequiredKey, principal->terms_acceptance_required);
    next(w, req);
  };
}

base::http::Handler Handler::TermsMiddleware(base::http::Handler next) const {
  return [store = store_, next = std::move(next)](ResponseWriter& w, Request& req) {
    w.header().Set("Cache-Control", "no-store");
    std::optional<base::uuid::Uuid> actor = auth::ActorID(req.ctx);
    // No actor means the middlewares are chained in the wrong order, a server fault and not the
    // client's, hence 500.
    if (!actor) return base::http::WriteJsonError(w, 500, "INTERNAL_ERROR");
    // A paired agent's request carries no session answer: only then is the store asked.
    base::Result<bool> required = false;
    // A null pointer means that no session check ran. A stored false is a real answer and spares
    // the store call.
    if (const bool* known = req.ctx.Value(kTermsRequiredKey)) {
      required = *known;
    } else {
      required = store->TermsAcceptanceRequired(req.ctx, *actor);
    }
    // The two tests differ: the first asks whether the lookup failed, the second what it answered.
    if (!required) return base::http::WriteUnmappedError(w, required.error());
    if (*required) return base::http::WriteJsonError(w, 403, "TERMS_ACCEPTANCE_REQUIRED");
    next(w, req);
  };
}

}  // namespace platform::localadmin
