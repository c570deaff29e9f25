// The local administrator's signed session cookies on the loopback listener. The key is drawn
// fresh at every start and lives only in this process, so a restart ends every session; the
// session version inside each cookie is checked against the database afterwards, so a password
// change ends every older one.
// The session manager is safe for concurrent use: it is only read after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/timeutil/clock.h"
#include "platform/localadmin/account.h"

namespace platform::localadmin {

inline constexpr int kSessionSeconds = 24 * 60 * 60;

// A parsed session cookie; its principal never asks for the terms (the store decides that).
struct Session {
  Principal principal;
  std::string csrf;
};

// Product slug + "_local_session" and "_local_csrf".
std::string SessionCookieName();
std::string CSRFCookieName();

class SessionManager {
 public:
  // An empty clock means the system clock.
  SessionManager(std::vector<std::uint8_t> key, base::Clock clock);

  // Sets the session cookie and its CSRF cookie for 24 hours; ErrUnauthenticated for a nil user or
  // a session version below 1.
  base::Error Issue(base::http::ResponseWriter& w, const Principal& principal) const;

  // The request's session; ErrUnauthenticated for a missing cookie or any flaw in it: not exactly
  // two parts, a MAC other than this key's 32 bytes, a payload other than exactly userId (the
  // canonical text of a non-nil UUID), csrf (at least 32 bytes of canonical unpadded base64url),
  // expiresAt (still ahead) and sessionVersion (at least 1).
  base::Result<Session> Parse(const base::http::Request& req) const;

  // The CSRF cookie and the X-CSRF-Token header are both present and equal the session's token.
  bool ValidateCSRF(const base::http::Request& req, const Session& session) const;

  // Deletes both cookies.
  void Clear(base::http::ResponseWriter& w) const;

 private:
  std::vector<std::uint8_t> key_;
  base::Clock clock_;
};

// A manager with a fresh random 32-byte key; an empty clock means the system clock.
base::Result<std::shared_ptr<SessionManager>> NewRandomSessionManager(base::Clock clock);

}  // namespace platform::localadmin
