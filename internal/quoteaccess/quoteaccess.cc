#include "internal/quoteaccess/quoteaccess.h"

#include <string_view>
#include <utility>

#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace quoteaccess {
namespace {

bool IsMembersPath(std::string_view path) {
  for (std::string_view root : {"/api/v1/local-users", "/api/v1/member-invites"}) {
    if (path == root) return true;
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

Store::Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<MemberUsers> members)
    : pool_(std::move(pool)), clock_(std::move(clock)), members_(std::move(members)) {}

base::Result<CurrentUser> Store::CurrentUserOf(const base::Context&, const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}

base::Result<Access> Store::Resolve(const base::Context&, const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}

base::http::Handler NewHandler(std::shared_ptr<Store>, base::http::Handler members_handler) {
  base::http::Handler own = platform::standin::NotImplementedRoutes(kRoutes);
  return [own = std::move(own), members = std::move(members_handler)](base::http::ResponseWriter& w,
                                                                      base::http::Request& req) {
    if (!platform::auth::RequireActingUser(w, req)) return;
    if (!IsMembersPath(req.path)) return own(w, req);
    if (members) return members(w, req);
    platform::standin::WriteNotImplemented(w);
  };
}

}  // namespace quoteaccess
