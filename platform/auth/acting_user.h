// The acting user of a request: the local user on whose behalf a business handler works, put into
// the request context by the session and paired-agent checks and read by every business handler
// before anything else. Handlers never learn the actor from the request itself.
#pragma once

#include <optional>

#include "base/context/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/uuid/uuid.h"

namespace platform::auth {

// A context that carries user_id as the acting user.
base::Context WithActorID(const base::Context& parent, const base::uuid::Uuid& user_id);
// The acting user, or nullopt when none is set or the id set is the nil UUID.
std::optional<base::uuid::Uuid> ActorID(const base::Context& ctx);

// A context marked as serving a paired agent (set together with WithActorID).
base::Context WithPairedAgent(const base::Context& parent);
bool IsPairedAgent(const base::Context& ctx);

// The same, read from a request's context.
std::optional<base::uuid::Uuid> ActingUserID(const base::http::Request& req);
bool IsPairedAgentRequest(const base::http::Request& req);

// True when req has an acting user; otherwise answers 401 {"error":{"code":"UNAUTHENTICATED"}}
// and returns false. For handlers whose error body is the code alone.
bool RequireActingUser(base::http::ResponseWriter& w, const base::http::Request& req);

}  // namespace platform::auth
