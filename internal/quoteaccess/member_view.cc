/*
 * Narrows the inner reader's quote-access user to the members' type, one field at a time, and
 * passes errors on as they are.
 */
#include "internal/quoteaccess/member_view.h"

#include <utility>

namespace quoteaccess {

base::Result<platform::members::CurrentUser> memberView::CurrentUserOf(
    const base::Context& ctx, const base::uuid::Uuid& user_id) {
  base::Result<CurrentUser> user = users_->CurrentUserOf(ctx, user_id);
  if (!user) return base::Fail(user.error());
  // The strings are moved, since user is a local result that is not read again afterwards.
  return platform::members::CurrentUser{
      .id = user->id,
      .display_name = std::move(user->display_name),
      .phone = std::move(user->phone),
      .email = std::move(user->email),
      .is_system_administrator = user->is_system_administrator,
      .permissions = {.can_manage_company_settings = user->permissions.can_manage_company_settings},
      .company_access_stage = std::move(user->company_access_stage),
  };
}

}  // namespace quoteaccess
