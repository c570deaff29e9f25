#include <utility>

#include "platform/members/members.h"

namespace platform::members {
namespace {

// Private: only this file sets the entry, so a handler cannot forge the row it reads.
const base::ContextKey<CurrentUser> kCurrentUserKey;

}  // namespace

base::Context WithCurrentUser(const base::Context& parent, CurrentUser user) {
  return base::WithValue(parent, kCurrentUserKey, std::move(user));
}

const CurrentUser* CurrentUserIn(const base::Context& ctx, const base::uuid::Uuid& user_id) {
  const CurrentUser* user = ctx.Value(kCurrentUserKey);
  return user != nullptr && user->id == user_id ? user : nullptr;
}

}  // namespace platform::members
