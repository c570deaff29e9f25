/*
 * Keeps a login in a signed cookie instead of in server memory. Issue writes the user id, a new
 * CSRF token, the expiry and the session version as JSON, signs it with the manager's key and sets
 * it beside a second cookie that holds the bare token. Parse undoes this in order: signature,
 * strict JSON, expiry, then the form of each value, and answers ErrUnauthenticated whichever step
 * fails. ValidateCSRF needs the Session that Parse returned, because it compares the request with
 * the token from the signed payload.
 */
#include "platform/localadmin/session.h"

#include <utility>

#include "base/crypto/random.h"
#include "base/encoding/base64.h"
#include "base/http/cookie.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "platform/auth/signed_value.h"
#include "platform/product/product.h"

namespace platform::localadmin {
namespace {

constexpr std::size_t kSessionKeyBytes = 32;
constexpr std::size_t kMinCSRFBytes = 32;
// The payload is four short members; anything longer is not one of ours.
constexpr std::size_t kMaxPayloadBytes = 1024;

// Issue and Clear both take names and attributes from here, so a deletion names the same cookies
// that were set. With secure off the cookies also travel over plain HTTP.
auth::SessionCookies LocalCookies() {
  return {.session_name = SessionCookieName(),
          .csrf_name = CSRFCookieName(),
          .secure = false,
          .same_site = base::http::SameSite::kStrict};
}

struct Payload {
  std::string user_id;
  std::string csrf;
  std::int64_t expires_at = 0;
  std::int64_t session_version = 0;
};

// A missing member, an extra one or data after the object is an error, so a payload that decodes
// has exactly these four members.
base::Result<Payload> DecodePayload(std::string_view json) {
  Payload p;
  base::Error err =
      base::json::DecodeStrict(json, kMaxPayloadBytes, [&](const base::json::Value& v) {
        base::json::ObjectDecoder d(v, "");
        d.Required("userId", p.user_id);
        d.Required("csrf", p.csrf);
        d.Required("expiresAt", p.expires_at);
        d.Required("sessionVersion", p.session_version);
        return d.Finish();
      });
  if (err) return base::Fail(err);
  return p;
}

}  // namespace

std::string SessionCookieName() { return product::Current().Slug + "_local_session"; }
std::string CSRFCookieName() { return product::Current().Slug + "_local_csrf"; }

SessionManager::SessionManager(std::vector<std::uint8_t> key, base::Clock clock)
    : key_(std::move(key)), clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

base::Error SessionManager::Issue(base::http::ResponseWriter& w, const Principal& principal) const {
  // Parse would refuse a cookie with either value, so none is made; the check comes before
  // anything is written to the response.
  if (principal.user_id.IsNil() || principal.session_version <= 0) return ErrUnauthenticated;
  const std::string csrf = auth::NewCSRFToken();
  // The same moment goes into the signed payload and the cookie's Expires. Issued at 1800000000, a
  // session ends at 1800086400. Parse relies on the payload's value, not on the browser dropping
  // the cookie.
  const std::int64_t expires_at = clock_().UnixSeconds() + kSessionSeconds;
  base::json::Writer out;
  out.BeginObject()
      .Key("userId")
      .String(principal.user_id.ToString())
      .Key("csrf")
      .String(csrf)
      .Key("expiresAt")
      .Int(expires_at)
      .Key("sessionVersion")
      .Int(principal.session_version)
      .EndObject();
  auth::SetSessionCookies(w, LocalCookies(), auth::SignValue(key_, out.str()), csrf, expires_at,
                          kSessionSeconds);
  return {};
}

base::Result<Session> SessionManager::Parse(const base::http::Request& req) const {
  const std::optional<std::string> cookie = base::http::RequestCookie(req, SessionCookieName());
  if (!cookie) return base::Fail(ErrUnauthenticated);
  // The signature is checked before the JSON is read, so the decoder only meets text signed with
  // this key.
  const std::optional<std::string> json = auth::OpenSignedValue(key_, *cookie);
  if (!json) return base::Fail(ErrUnauthenticated);
  base::Result<Payload> p = DecodePayload(*json);
  // The expiry second itself is already too late: with expires_at 1800086400, a request at
  // 1800086399 passes and one at 1800086400 does not.
  if (!p || clock_().UnixSeconds() >= p->expires_at || p->session_version <= 0) {
    return base::Fail(ErrUnauthenticated);
  }
  // Only the canonical spelling counts, so one session has one cookie text.
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(p->user_id);
  if (!id || id->IsNil() || id->ToString() != p->user_id) return base::Fail(ErrUnauthenticated);
  // The strict decoder accepts only the canonical text of the bytes it returns.
  auto csrf = base::encoding::Base64RawUrlDecode(p->csrf);
  // 32 bytes take 43 base64url characters; a 42-character token decodes to 31 bytes and is
  // refused.
  if (!csrf || csrf->size() < kMinCSRFBytes) return base::Fail(ErrUnauthenticated);
  // The version is only what the cookie claims. Whether it is still current is decided by
  // Store::ValidateSession, which compares it with the credential row.
  return Session{.principal = {.user_id = *id, .session_version = p->session_version},
                 .csrf = std::move(p->csrf)};
}

bool SessionManager::ValidateCSRF(const base::http::Request& req, const Session& session) const {
  return auth::CSRFMatches(req, CSRFCookieName(), session.csrf);
}

void SessionManager::Clear(base::http::ResponseWriter& w) const {
  auth::ClearSessionCookies(w, LocalCookies());
}

base::Result<std::shared_ptr<SessionManager>> NewRandomSessionManager(base::Clock clock) {
  // The random source aborts the process rather than fail, so there is no error to report.
  return std::make_shared<SessionManager>(base::crypto::RandomBytes(kSessionKeyBytes),
                                          std::move(clock));
}

}  // namespace platform::localadmin
