// Who may see and edit quotes. A quote is a quote case; its owner is the case's created_by, and
// its versions, its draft and the attachments linked to its versions belong to that owner. An
// ADMIN (an active user whose local_role is ADMIN, the system administrator included) sees and
// edits every quote; a member edits only own quotes and sees others' only while the company's
// quote-visibility setting is off. A missing setting row restricts.
//
// The store reads everything fresh on each call (no caches) and takes no locks: a caller that
// must be sure of what it changes re-reads its rows under row locks in its own transaction. Its
// checks read on the pool, so a caller asks them before it opens a transaction; one that must
// ask while it holds one uses the form that reads in that transaction. It also serves the current
// user, the visibility setting and the member operations (forwarded unchanged to the members
// store), which the handler below answers over HTTP.
//
// The store, the handler and every implementation of the interfaces below are safe for
// concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "platform/members/members.h"
#include "platform/members/store.h"

namespace quoteaccess {

// The current-user and quote-visibility routes this family answers itself, from the route table
// beside the handler.
extern const std::span<const std::string_view> kRoutes;
// The local-user and member-invite routes, mounted with this family and handed to the members
// handler.
inline constexpr const auto& kMemberRoutes = platform::members::kRoutes;
// Those of them the public origin mounts.
inline constexpr const auto& kPublicMemberRoutes = platform::members::kPublicRoutes;

// A case, version, draft or attachment version that does not exist or that the actor may not
// see or change: callers cannot tell the two apart.
inline const base::Error ErrNotFound = base::Sentinel("varnestra not found");
inline const base::Error ErrInvalidScope = base::Sentinel("invalid quote scope");
// The very errors of the members store, so that either name matches one failure.
inline const base::Error& ErrUnauthenticated = platform::members::ErrUnauthenticated;
inline const base::Error& ErrForbidden = platform::members::ErrForbidden;
inline const base::Error& ErrInvalidInput = platform::members::ErrInvalidInput;
inline const base::Error& ErrLocalUserInput = platform::members::ErrLocalUserInput;
inline const base::Error& ErrLocalUser = platform::members::ErrLocalUser;
inline const base::Error& ErrLastActiveAdmin = platform::members::ErrLastActiveAdmin;
inline const base::Error& ErrCannotDeleteSelf = platform::members::ErrCannotDeleteSelf;
inline const base::Error& ErrCannotDeleteSystemAdmin =
    platform::members::ErrCannotDeleteSystemAdmin;
inline const base::Error& ErrMemberHasRecords = platform::members::ErrMemberHasRecords;

// A list request's scope: exactly "mine" (own cases only, for ADMINs too) or "all".
using Scope = std::string_view;
inline constexpr Scope ScopeMine = "mine";
inline constexpr Scope ScopeAll = "all";

// One actor's quote rights, as Resolve read them.
struct Access {
  base::uuid::Uuid actor_id = {};
  bool is_admin = false;
  // True when the company's visibility setting row is absent.
  bool restrict_non_admin_to_owner = true;

  bool CanViewAllQuotes() const { return is_admin || !restrict_non_admin_to_owner; }
  // The visibility setting never widens edit rights.
  bool CanEdit(const base::uuid::Uuid& owner) const { return is_admin || actor_id == owner; }
  // Whether a list in scope holds only the actor's own cases; ErrForbidden for "all" without the
  // right to see every quote, ErrInvalidScope for anything but the two exact words.
  base::Result<bool> OwnerOnly(Scope scope) const;
};

struct Permissions {
  bool can_view_all_quotes = false;
  // Not the system administrator, role ADMIN and an ACTIVE company binding, as the members
  // store says.
  bool can_manage_company_settings = false;
};

// The acting user as the business handlers see it.
struct CurrentUser {
  base::uuid::Uuid id;
  std::string display_name;
  std::string phone;
  std::string email;
  bool is_system_administrator = false;
  Permissions permissions;
  bool restrict_non_admin_to_own_quotes = true;
  std::string company_access_stage;  // "LOCAL" without a binding, else the binding's stage
};

// The single row of company_quote_visibility_settings.
struct CompanyVisibility {
  bool restrict_non_admin_to_own_quotes = true;
  base::Time updated_at;
  std::optional<base::uuid::Uuid> updated_by;  // none until an administrator first chose
};

class CurrentUserReader {
 public:
  virtual ~CurrentUserReader() = default;
  // ErrUnauthenticated when no active local user has the id.
  virtual base::Result<CurrentUser> CurrentUserOf(const base::Context& ctx,
                                                  const base::uuid::Uuid& user_id) = 0;
};

class AccessResolver {
 public:
  virtual ~AccessResolver() = default;
  // ErrUnauthenticated when the actor is not an active local user.
  virtual base::Result<Access> Resolve(const base::Context& ctx,
                                       const base::uuid::Uuid& actor_id) = 0;
};

// What the handler needs: the current user, the visibility setting and the member operations.
class Repository : public CurrentUserReader, public platform::members::Repository {
 public:
  virtual base::Result<CurrentUser> UpdateCurrentUser(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const platform::members::ProfileInput& input) = 0;
  virtual base::Result<quoteaccess::CompanyVisibility> CompanyVisibility(
      const base::Context& ctx, const base::uuid::Uuid& actor) = 0;
  virtual base::Result<quoteaccess::CompanyVisibility> UpdateCompanyVisibility(
      const base::Context& ctx, const base::uuid::Uuid& actor, bool restrict) = 0;
};

// The quote access rules over PostgreSQL. Each Require… check returns success when allowed,
// ErrUnauthenticated when the actor is no active local user, ErrNotFound when the object is
// missing or refused, and other database errors unchanged.
class Store : public Repository, public AccessResolver {
 public:
  // members holds the same pool and clock.
  Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<platform::members::Store> members);

  // One read of the active user's role and the setting.
  base::Result<Access> Resolve(const base::Context& ctx, const base::uuid::Uuid& actor_id) override;
  // The same read in tx, for a caller inside its transaction.
  base::Result<Access> Resolve(const base::Context& ctx, base::pg::Tx& tx,
                               const base::uuid::Uuid& actor_id);

  // A soft-deleted case is judged like any other; callers hide deleted cases themselves.
  base::Error RequireCaseView(const base::Context& ctx, const base::uuid::Uuid& actor,
                              const base::uuid::Uuid& case_id);
  base::Error RequireCaseEdit(const base::Context& ctx, const base::uuid::Uuid& actor,
                              const base::uuid::Uuid& case_id);
  // The version's case decides, whatever the version's void state. An unknown version is
  // ErrNotFound before the actor is looked at.
  base::Error RequireVersionView(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& version_id);
  base::Error RequireVersionEdit(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& version_id);
  // The draft's case decides; its edit lock is the drafts' own business. An unknown draft is
  // ErrNotFound before the actor is looked at.
  base::Error RequireDraftView(const base::Context& ctx, const base::uuid::Uuid& actor,
                               const base::uuid::Uuid& draft_id);
  base::Error RequireDraftEdit(const base::Context& ctx, const base::uuid::Uuid& actor,
                               const base::uuid::Uuid& draft_id);
  // The same check read in tx, for a caller inside its transaction.
  base::Error RequireDraftEdit(const base::Context& ctx, base::pg::Tx& tx,
                               const base::uuid::Uuid& actor, const base::uuid::Uuid& draft_id);
  // Allowed while any attached link of the attachment sits on a version of a case the actor may
  // see: one link makes every version of that attachment downloadable.
  base::Error RequireAttachmentVersionView(const base::Context& ctx, const base::uuid::Uuid& actor,
                                           const base::uuid::Uuid& attachment_version_id);

  // The members' current user with the visibility setting; the row a gate handed on in ctx
  // (platform::members::WithCurrentUser) when it is the user's, else read.
  base::Result<CurrentUser> CurrentUserOf(const base::Context& ctx,
                                          const base::uuid::Uuid& user_id) override;
  // The members store's profile update (ErrInvalidInput, ErrUnauthenticated), answered as
  // CurrentUserOf.
  base::Result<CurrentUser> UpdateCurrentUser(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const platform::members::ProfileInput& input) override;
  // Only an active company administrator (role ADMIN, not the system administrator, of the
  // organisation of an ACTIVE binding) reads or writes the setting; ErrForbidden for everyone
  // else, and also when the setting row is missing.
  base::Result<quoteaccess::CompanyVisibility> CompanyVisibility(
      const base::Context& ctx, const base::uuid::Uuid& actor) override;
  // One statement; writing the stored value again still stamps the time and the actor.
  base::Result<quoteaccess::CompanyVisibility> UpdateCompanyVisibility(
      const base::Context& ctx, const base::uuid::Uuid& actor, bool restrict) override;

  // Forwarded unchanged to the members store.
  base::Result<std::vector<platform::members::LocalUser>> ListLocalUsers(
      const base::Context& ctx, const base::uuid::Uuid& actor) override;
  base::Result<platform::members::LocalUser> UpdateLocalUserAccess(
      const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& target,
      const platform::members::LocalUserAccessInput& input) override;
  base::Error DeleteLocalUser(const base::Context& ctx, const base::uuid::Uuid& actor,
                              const base::uuid::Uuid& target) override;
  base::Result<platform::members::MemberInvite> CreateOrUpdateMemberInvite(
      const base::Context& ctx, const base::uuid::Uuid& actor, std::string_view email,
      std::string_view role) override;
  base::Result<std::vector<platform::members::MemberInvite>> ListMemberInvites(
      const base::Context& ctx, const base::uuid::Uuid& actor) override;
  base::Error DeleteMemberInvite(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& invite) override;

 private:
  enum class Right { kView, kEdit };
  base::Error RequireCase(const base::Context& ctx, const base::uuid::Uuid& actor,
                          const base::uuid::Uuid& case_id, Right right);
  // RequireCase on the case an object's lookup found, or the lookup's error.
  base::Error RequireCaseOf(const base::Context& ctx, const base::uuid::Uuid& actor,
                            const base::Result<base::uuid::Uuid>& case_id, Right right);
  base::Result<base::uuid::Uuid> caseIDForVersion(const base::Context& ctx,
                                                  const base::uuid::Uuid& version_id);
  base::Result<base::uuid::Uuid> caseIDForDraft(const base::Context& ctx,
                                                const base::uuid::Uuid& draft_id);
  // The company setting, restricting when its row is missing.
  base::Result<bool> RestrictsNonAdmins(const base::Context& ctx);
  // member with the setting's consequences, or member's error.
  base::Result<CurrentUser> WithVisibility(const base::Context& ctx,
                                           base::Result<platform::members::CurrentUser> member);

  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<platform::members::Store> members_;
};

// Serves kRoutes over repository (bodies of at most 4096 bytes, strictly decoded) and hands every
// other request (the local-user and member-invite paths, whatever their method) to the members
// handler over the same repository. Errors carry only a code.
base::http::Handler NewHandler(std::shared_ptr<Repository> repository);

}  // namespace quoteaccess
