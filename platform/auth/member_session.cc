/*
 * Issues, checks and ends member sessions that live wholly in a signed cookie, so nothing is
 * stored per session on the server. Issue signs a JSON payload holding the user ID, a CSRF token
 * and the expiry, and hands the same token to the browser in a second cookie. Middleware and
 * LogoutHandler both start from CurrentSession, which opens the signature through Verify and then
 * judges the expiry; Middleware goes on to load the user, while sign-out does not. The signing key
 * comes from a secret reader chosen by runtime mode, and changing the key makes cookies signed
 * before unreadable.
 */
#include "platform/auth/member_session.h"

#include <utility>

#include "base/http/cookie.h"
#include "base/http/json_response.h"
#include "base/http/mux.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "platform/auth/acting_user.h"
#include "platform/auth/signed_value.h"
#include "platform/product/product.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace platform::auth {
namespace {

constexpr std::size_t kMinSecretBytes = 32;
constexpr std::size_t kMaxSecretBytes = 1024;

// Issue and LogoutHandler share these settings so that deletion names the same cookies that were
// set. Browsers accept a __Host- name only on a Secure cookie with Path=/ and no Domain, so secure
// must stay true.
SessionCookies MemberCookies() {
  return {.session_name = SessionCookieName(),
          .csrf_name = CSRFCookieName(),
          .secure = true,
          .same_site = base::http::SameSite::kLax};
}

std::string EncodeSessionData(const SessionData& data) {
  base::json::Writer out;
  out.BeginObject()
      .Key("userId")
      .String(data.user_id.ToString())
      .Key("csrf")
      .String(data.csrf)
      .Key("expiresAt")
      .Int(data.expires_at)
      .EndObject();
  return out.str();
}

// Members the payload does not know are ignored, as older or newer issuers may add some; a member
// it knows must have the right type.
std::optional<SessionData> DecodeSessionData(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::string user_id, csrf;
  std::int64_t expires_at = 0;
  for (const base::json::Member& m : doc->members()) {
    // Both sides are folded, so "USERID" fills user_id too, and of a repeated member the last one
    // counts.
    const std::string folded = base::json::FoldName(m.key);
    base::Error err;
    if (folded == base::json::FoldName("userId")) {
      err = base::json::DecodeInto(m.value, "/userId", user_id);
    } else if (folded == base::json::FoldName("csrf")) {
      err = base::json::DecodeInto(m.value, "/csrf", csrf);
    } else if (folded == base::json::FoldName("expiresAt")) {
      err = base::json::DecodeInto(m.value, "/expiresAt", expires_at);
    }
    if (err) return std::nullopt;
  }
  // An absent userId or csrf leaves its string empty and is refused here. An absent expiresAt
  // leaves 0 and passes, but CurrentSession then finds the session long expired.
  auto id = base::uuid::Parse(user_id);
  if (!id || id->IsNil() || csrf.empty()) return std::nullopt;
  return SessionData{.user_id = *id, .csrf = std::move(csrf), .expires_at = expires_at};
}

}  // namespace

std::string SessionCookieName() { return "__Host-" + product::Current().Slug + "_session"; }
std::string CSRFCookieName() { return "__Host-" + product::Current().Slug + "_csrf"; }

SessionManager::SessionManager(std::vector<std::uint8_t> key, base::Clock clock)
    : key_(std::move(key)), clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

base::Error SessionManager::Issue(base::http::ResponseWriter& w,
                                  const base::uuid::Uuid& user_id) const {
  if (user_id.IsNil()) return kLocalUserIDRequired;
  // One expiry goes into both the payload and the cookies: issued at 1,800,000,000, the session
  // ends at 1,800,028,800. CurrentSession judges the payload's copy, which the signature covers.
  const SessionData data{.user_id = user_id,
                         .csrf = NewCSRFToken(),
                         .expires_at = clock_().UnixSeconds() + kMemberSessionSeconds};
  SetSessionCookies(w, MemberCookies(), SignValue(key_, EncodeSessionData(data)), data.csrf,
                    data.expires_at, kMemberSessionSeconds);
  return {};
}

std::optional<SessionData> SessionManager::Verify(std::string_view value) const {
  std::optional<std::string> json = OpenSignedValue(key_, value);
  if (!json) return std::nullopt;
  return DecodeSessionData(*json);
}

std::optional<SessionData> SessionManager::CurrentSession(const base::http::Request& req) const {
  std::optional<std::string> cookie = base::http::RequestCookie(req, SessionCookieName());
  if (!cookie) return std::nullopt;
  std::optional<SessionData> data = Verify(*cookie);
  // With >= the session is already over in its expiry second.
  if (!data || clock_().UnixSeconds() >= data->expires_at) return std::nullopt;
  return data;
}

base::http::Handler SessionManager::Middleware(std::shared_ptr<LocalUserLoader> loader,
                                               base::http::Handler next) const {
  // The handler captures a copy of the manager and shares the loader, so it stays valid after the
  // manager is gone.
  return [self = *this, loader = std::move(loader), next = std::move(next)](
             base::http::ResponseWriter& w, base::http::Request& req) {
    std::optional<SessionData> session = self.CurrentSession(req);
    if (!session) return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
    // The user is looked up on each request instead of being taken from the cookie, so a
    // deactivation counts as soon as the loader reports it.
    base::Result<LocalUser> user = loader->LoadLocalUser(req.ctx, session->user_id);
    if (!user) {
      if (base::Is(user.error(), ErrLocalUserNotFound)) {
        return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
      }
      return base::http::WriteUnmappedError(w, user.error());
    }
    if (user->id != session->user_id || !user->is_active) {
      return base::http::WriteJsonError(w, 403, "ACCESS_NOT_GRANTED");
    }
    // The proof is checked against the token inside the signed payload, so a cookie and a header
    // that merely agree with each other do not pass.
    if (!IsSafeMethod(req.method) && !CSRFMatches(req, CSRFCookieName(), session->csrf)) {
      return base::http::WriteJsonError(w, 403, "CSRF_REJECTED");
    }
    req.ctx = WithActorID(req.ctx, session->user_id);
    next(w, req);
  };
}

base::http::Handler SessionManager::LogoutHandler() const {
  return [self = *this](base::http::ResponseWriter& w, base::http::Request& req) {
    if (req.method != "DELETE" || req.path != kMemberLogoutPath) {
      return base::http::WriteError(w, "method not allowed", 405);
    }
    std::optional<SessionData> session = self.CurrentSession(req);
    if (!session) return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
    if (!CSRFMatches(req, CSRFCookieName(), session->csrf)) {
      return base::http::WriteJsonError(w, 403, "CSRF_REJECTED");
    }
    ClearSessionCookies(w, MemberCookies());
    w.WriteHeader(204);
  };
}

MachineOAuthSessionSecretReader::MachineOAuthSessionSecretReader(
    std::shared_ptr<runtimeconfig::SecretStore> secret)
    : secret_(std::move(secret)) {}

base::Result<std::vector<std::uint8_t>> MachineOAuthSessionSecretReader::ReadOAuthSessionSecret(
    const base::Context& ctx) {
  base::Result<std::string> secret = secret_->Read(ctx);
  // The length 3 is explicit because the literal starts with NUL and would otherwise count as
  // empty. A failed read and an unfit secret give the same sentinel.
  if (!secret || secret->size() < kMinSecretBytes || secret->size() > kMaxSecretBytes ||
      secret->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return base::Fail(ErrOAuthSessionSecretUnavailable);
  }
  return std::vector<std::uint8_t>(secret->begin(), secret->end());
}

std::unique_ptr<OAuthSessionSecretReader> NewOAuthSessionSecretReader(
    std::string_view runtime_mode) {
  if (!runtimeconfig::IsInstalledMode(runtime_mode)) {
    // This reader fails on each call, which NewOAuthHandlerIfSessionSecretAvailable turns into a
    // result without a handler.
    return std::make_unique<UnavailableOAuthSessionSecretReader>();
  }
  return std::make_unique<MachineOAuthSessionSecretReader>(
      std::make_shared<runtimeconfig::InstalledSecretStore>(
          std::string(runtimeconfig::kOAuthSessionSecret)));
}

}  // namespace platform::auth
