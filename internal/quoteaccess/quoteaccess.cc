#include "internal/quoteaccess/quoteaccess.h"

#include <string_view>
#include <utility>

#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace quoteaccess {
namespace {

bool IsMembersPath(std::string_view path) {
  for (std::string_view root :
       {platform::members::kLocalUsersPath, platform::members::kMemberInvitesPath}) {
    if (path == root) return true;
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
      return true;
    }
  }
  return false;
}

// The company's quote-visibility setting; a missing row restricts, as it did before any
// administrator chose.
base::Result<bool> RestrictsNonAdmins(const base::Context& ctx, base::pg::Pool& pool) {
  base::Result<base::pg::Rows> rows =
      pool.Query(ctx,
                 "SELECT restrict_non_admin_to_owner FROM company_quote_visibility_settings "
                 "WHERE singleton");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read quote visibility"));
  if (rows->empty()) return true;
  base::Result<bool> restrict = (*rows)[0].Get<bool>(0);
  if (!restrict) return base::Fail(base::Wrap(restrict.error(), "scan quote visibility"));
  return * restrict;
}

}  // namespace

Store::Store(base::pg::Pool pool, base::Clock clock,
             std::shared_ptr<platform::members::Store> members)
    : pool_(std::move(pool)), clock_(std::move(clock)), members_(std::move(members)) {}

base::Result<CurrentUser> Store::CurrentUserOf(const base::Context& ctx,
                                               const base::uuid::Uuid& user_id) {
  base::Result<platform::members::CurrentUser> member = members_->CurrentUserOf(ctx, user_id);
  if (!member) return base::Fail(member.error());
  base::Result<bool> restrict = RestrictsNonAdmins(ctx, pool_);
  if (!restrict) return base::Fail(restrict.error());
  return CurrentUser{
      .id = member->id,
      .display_name = std::move(member->display_name),
      .phone = std::move(member->phone),
      .email = std::move(member->email),
      .is_system_administrator = member->is_system_administrator,
      .permissions =
          {
              .can_manage_company_settings = member->permissions.can_manage_company_settings,
              .restrict_non_admin_to_own_quotes = * restrict,
              .can_view_all_quotes = member->is_admin || !* restrict,
          },
      .company_access_stage = std::move(member->company_access_stage),
  };
}

base::Result<Access> Store::Resolve(const base::Context& ctx, const base::uuid::Uuid& actor_id) {
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx,
      "SELECT u.local_role = 'ADMIN', COALESCE(v.restrict_non_admin_to_owner, true) "
      "FROM local_users u LEFT JOIN company_quote_visibility_settings v ON v.singleton "
      "WHERE u.id = $1 AND u.is_active",
      base::pg::Param::Uuid(actor_id.ToString()));
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrUnauthenticated);
    return base::Fail(base::Wrap(row.error(), "resolve quote access"));
  }
  base::Result<bool> is_admin = row->Get<bool>(0);
  base::Result<bool> restrict = row->Get<bool>(1);
  if (!is_admin || !restrict) {
    return base::Fail(
        base::Wrap(!is_admin ? is_admin.error() : restrict.error(), "scan quote access"));
  }
  return Access{
      .actor_id = actor_id, .is_admin = *is_admin, .restrict_non_admin_to_owner = * restrict};
}

base::Result<std::vector<platform::members::LocalUser>> Store::ListLocalUsers(
    const base::Context& ctx, const base::uuid::Uuid& actor) {
  return members_->ListLocalUsers(ctx, actor);
}

base::Result<platform::members::LocalUser> Store::UpdateLocalUserAccess(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& target,
    const platform::members::LocalUserAccessInput& input) {
  return members_->UpdateLocalUserAccess(ctx, actor, target, input);
}

base::Error Store::DeleteLocalUser(const base::Context& ctx, const base::uuid::Uuid& actor,
                                   const base::uuid::Uuid& target) {
  return members_->DeleteLocalUser(ctx, actor, target);
}

base::Result<platform::members::MemberInvite> Store::CreateOrUpdateMemberInvite(
    const base::Context& ctx, const base::uuid::Uuid& actor, std::string_view email,
    std::string_view role) {
  return members_->CreateOrUpdateMemberInvite(ctx, actor, email, role);
}

base::Result<std::vector<platform::members::MemberInvite>> Store::ListMemberInvites(
    const base::Context& ctx, const base::uuid::Uuid& actor) {
  return members_->ListMemberInvites(ctx, actor);
}

base::Error Store::DeleteMemberInvite(const base::Context& ctx, const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& invite) {
  return members_->DeleteMemberInvite(ctx, actor, invite);
}

base::http::Handler NewHandler(std::shared_ptr<Store> store, base::http::Handler members_handler) {
  base::http::Handler own = platform::standin::NotImplementedRoutes(kRoutes);
  if (!members_handler && store) members_handler = platform::members::NewHandler(store);
  return [own = std::move(own), members = std::move(members_handler)](base::http::ResponseWriter& w,
                                                                      base::http::Request& req) {
    if (!platform::auth::RequireActingUser(w, req)) return;
    if (!IsMembersPath(req.path)) return own(w, req);
    if (members) return members(w, req);
    platform::standin::WriteNotImplemented(w);
  };
}

}  // namespace quoteaccess
