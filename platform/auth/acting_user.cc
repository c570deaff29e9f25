/*
 * Keeps the acting user's id and the paired-agent mark in a request's context and reads them back
 * for handlers. The code that authenticates a request has to call WithActorID and pass on the
 * context it returns; without that, ActingUserID finds nobody and RequireActingUser answers 401.
 */
#include "platform/auth/acting_user.h"

#include "base/http/json_response.h"

namespace platform::auth {
namespace {

// Private keys: only this file can set the entries, so a handler cannot forge an actor.
const base::ContextKey<base::uuid::Uuid> kActorIDKey;
const base::ContextKey<bool> kPairedAgentKey;

}  // namespace

base::Context WithActorID(const base::Context& parent, const base::uuid::Uuid& user_id) {
  return base::WithValue(parent, kActorIDKey, user_id);
}

std::optional<base::uuid::Uuid> ActorID(const base::Context& ctx) {
  const base::uuid::Uuid* id = ctx.Value(kActorIDKey);
  if (id == nullptr || id->IsNil()) return std::nullopt;
  return *id;
}

base::Context WithPairedAgent(const base::Context& parent) {
  return base::WithValue(parent, kPairedAgentKey, true);
}

bool IsPairedAgent(const base::Context& ctx) {
  const bool* flag = ctx.Value(kPairedAgentKey);
  // A context without the mark reads as false.
  return flag != nullptr && *flag;
}

std::optional<base::uuid::Uuid> ActingUserID(const base::http::Request& req) {
  return ActorID(req.ctx);
}

bool IsPairedAgentRequest(const base::http::Request& req) { return IsPairedAgent(req.ctx); }

bool RequireActingUser(base::http::ResponseWriter& w, const base::http::Request& req) {
  if (ActingUserID(req)) return true;
  // The answer is complete here, so a handler that gets false must return without writing.
  base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
  return false;
}

}  // namespace platform::auth
