// The local administrator's HTTP face on the loopback listener: every path under /api/auth/
// (access status, first setup, sign-in, password change, terms acceptance, sign-out), and the two
// wrappers the loopback pipeline puts in front of the business routes: the session check
// (Middleware) and the terms gate (TermsMiddleware). Every answer carries Cache-Control
// no-store; error bodies are {"error":{"code":…}}.
// WithCloudState is called once, before serving; after that the handler and the handlers its
// wrappers return are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "platform/localadmin/account.h"
#include "platform/localadmin/session.h"
#include "platform/localadmin/store.h"

namespace platform::localadmin {

// Every path below this prefix belongs to the local administrator, known or not, so that an
// unknown one is answered in this handler's words; the loopback pipeline routes the prefix here.
inline constexpr std::string_view kRoutePrefix = "/api/auth/";
// The routes below the prefix, from the route table beside the handler.
extern const std::span<const std::string_view> kRoutes;

// At most this much of a request body is read.
inline constexpr std::size_t kMaxBodyBytes = 4096;

// The peer is 127.0.0.1 (also IPv4-mapped; ::1 is not) and the Host header, without its port,
// names 127.0.0.1 or localhost in any letter case.
bool IsLoopbackRequest(const base::http::Request& req);

class Handler {
 public:
  Handler(std::shared_ptr<AccountStore> store, std::shared_ptr<SessionManager> sessions,
          std::shared_ptr<FailureLimiter> limiter);

  // The company connector's cloud state, shown in the access status once it is non-empty.
  Handler& WithCloudState(std::function<std::string()> cloud_state);

  // Answers 403 LOCAL_ONLY off the loopback, 404 NOT_FOUND for a path not in kRoutes and 405
  // METHOD_NOT_ALLOWED with Allow for another method on one of them.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;

  // The session check of the loopback business routes: 403 LOCAL_ONLY off the loopback, 401
  // UNAUTHENTICATED without a valid session of the current session version, 500 INTERNAL_ERROR
  // when the store fails, 403 CSRF_REJECTED on a method other than GET, HEAD and OPTIONS without
  // the CSRF cookie and an equal X-CSRF-Token header; otherwise next runs with the administrator
  // as the acting user. The terms are not judged here.
  base::http::Handler Middleware(base::http::Handler next) const;

  // The terms gate: 500 INTERNAL_ERROR without an acting user or when the store fails, 403
  // TERMS_ACCEPTANCE_REQUIRED while the acting user has not accepted this build's terms.
  base::http::Handler TermsMiddleware(base::http::Handler next) const;

 private:
  void Status(base::http::ResponseWriter& w, base::http::Request& req) const;
  void Setup(base::http::ResponseWriter& w, base::http::Request& req) const;
  void SignIn(base::http::ResponseWriter& w, base::http::Request& req) const;
  void ChangePassword(base::http::ResponseWriter& w, base::http::Request& req) const;
  void AcceptTerms(base::http::ResponseWriter& w, base::http::Request& req) const;
  void SignOut(base::http::ResponseWriter& w, base::http::Request& req) const;
  // Records a wrong password and answers 429 when that closes the limiter, else 401.
  void CountFailure(base::http::ResponseWriter& w) const;
  friend struct HandlerRoutes;

  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<FailureLimiter> limiter_;
  std::function<std::string()> cloud_state_;
};

}  // namespace platform::localadmin
