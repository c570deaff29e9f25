// The public origin: what company members reach through the company tunnel. The connector's
// listener hands every request to Router::ServePublicHTTP with the host name the tunnel serves;
// the router checks the host, answers the tunnel's health probe, member sign-in and sign-out, the
// signed machine-to-machine calls, the web application's files, and admits business calls only
// with a member session of an active company.
// The router holds no mutable state: the binding, the session secret and the sign-in handler are
// read or built again for every request, so it is safe for concurrent use and a change of the
// binding or the secret takes effect at the next request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/header.h"
#include "base/http/mux.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "platform/auth/member_session.h"
#include "platform/auth/oauth.h"
#include "platform/companyconnection/binding.h"
#include "platform/companyconnection/connector.h"
#include "platform/members/members.h"

namespace platform::publicruntime {

using companyconnection::PublicOriginState;

struct Dependencies {
  std::string ActivationEndpoint;
  std::shared_ptr<companyconnection::ConnectorSecretStore> ConnectorSecrets;
  std::shared_ptr<companyconnection::BindingLoader> Bindings;
  std::shared_ptr<auth::OAuthSessionSecretReader> SessionSecrets;
  std::shared_ptr<auth::IdentityClaimer> Claimer;
  std::shared_ptr<auth::LocalUserLoader> LocalUsers;
  std::shared_ptr<members::CurrentUserReader> CurrentUsers;
  std::shared_ptr<const base::http::ServeMux> PreAuth;                   // may be null
  std::shared_ptr<const base::http::ServeMux> Business;                  // null: an empty table
  base::http::Handler WebApp;                                            // may be empty
  std::function<void(base::http::Header&)> Headers;                      // may be empty
  std::function<base::http::Handler(base::http::Handler)> WrapBusiness;  // may be empty
  // The clock of the sessions and sign-in transactions; empty: the system clock.
  base::Clock Clock = {};
};

class Router final : public companyconnection::PublicOriginRouter {
 public:
  explicit Router(Dependencies deps);

  void ServePublicHTTP(base::http::ResponseWriter& w, base::http::Request& req,
                       const PublicOriginState& state) override;

  // The patterns of the signed pre-authentication routes, then those of the business routes, each
  // in the order registered.
  std::vector<std::string> RegisteredPatterns() const;

 private:
  // The binding when it loads with a stage the public origin serves.
  std::optional<companyconnection::CompanyBinding> LoadBinding(const base::Context& ctx) const;
  // The sign-in handler for this request, or the error code that refuses to build it.
  struct SignIn {
    std::shared_ptr<const auth::OAuthHandler> handler;
    std::string_view refusal;  // "OAUTH_SECRET_UNAVAILABLE" or "OAUTH_CONFIGURATION_INVALID"
  };
  SignIn BuildSignIn(const base::Context& ctx,
                     const companyconnection::CompanyBinding& binding) const;
  void ServeHealth(base::http::ResponseWriter& w, base::http::Request& req,
                   const PublicOriginState& state) const;
  bool IsAllowedStatic(const base::http::Request& req, std::string_view stage) const;

  std::string broker_base_;  // empty when the setting names no connector origin
  std::shared_ptr<companyconnection::ConnectorSecretStore> connector_secrets_;
  std::shared_ptr<companyconnection::BindingLoader> bindings_;
  std::shared_ptr<auth::OAuthSessionSecretReader> session_secrets_;
  std::shared_ptr<auth::IdentityClaimer> claimer_;
  std::shared_ptr<auth::LocalUserLoader> local_users_;
  std::shared_ptr<members::CurrentUserReader> current_users_;
  std::shared_ptr<const base::http::ServeMux> pre_auth_;
  std::shared_ptr<const base::http::ServeMux> business_;
  base::http::Handler business_handler_;
  base::http::Handler company_gate_;  // companyAccessGate over business_handler_
  std::function<void(base::http::Header&)> headers_;
  base::http::Handler web_app_;
  base::Clock clock_;
};

// Admits a member whose company access stage is exactly ACTIVE and who is not the system
// administrator (403 ACCESS_NOT_GRANTED); a missing actor or an unreadable user answers 500
// INTERNAL_ERROR.
base::http::Handler NewCompanyAccessGate(std::shared_ptr<members::CurrentUserReader> users,
                                         base::http::Handler next);

// The members the session check admits: a user of the bound organisation while the binding is
// ACTIVE, never the system administrator; everyone else is auth::ErrLocalUserNotFound.
class PostgresLocalUserLoader final : public auth::LocalUserLoader {
 public:
  explicit PostgresLocalUserLoader(base::pg::Pool pool);
  base::Result<auth::LocalUser> LoadLocalUser(const base::Context& ctx,
                                              const base::uuid::Uuid& user_id) override;

 private:
  base::pg::Pool pool_;
};

}  // namespace platform::publicruntime
