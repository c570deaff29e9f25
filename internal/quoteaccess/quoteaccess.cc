/*
 * Decides quote access with SQL and serves the current user and the visibility setting. A check on
 * a version or draft first finds its case, then RequireCaseOn reads the actor's rights and the
 * case's owner and compares them. The templates take the pool or a transaction, so both forms of a
 * check share one rule. The visibility setting is guarded inside its own statements instead, and
 * user data from the members store passes through WithVisibility. Nothing is kept between calls,
 * so a changed role or setting counts from the next call.
 */
#include "internal/quoteaccess/quoteaccess.h"

#include <string>
#include <utility>

#include "base/pg/row_scanner.h"

namespace quoteaccess {
namespace {

using base::pg::Param;
using base::uuid::Uuid;

// One id column of the single row sql finds, on the pool or in a caller's transaction;
// ErrNotFound without a row.
template <typename Q, typename... Ps>
base::Result<Uuid> ReadID(const base::Context& ctx, Q& q, std::string_view sql,
                          std::string_view what, const Ps&... params) {
  base::Result<base::pg::Row> row = q.QueryRow(ctx, sql, params...);
  if (!row) {
    // Only the absence of a row means "not found"; a lost connection or a failed query keeps its
    // own error, with what added to tell which lookup failed.
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "read " + std::string(what)));
  }
  base::pg::RowScanner s(*row);
  const Uuid id = s.Id();
  // Finish reports whether reading the row succeeded, so id must not be used before this check.
  if (base::Error err = s.Finish(what)) return base::Fail(err);
  return id;
}

// The actor of the visibility setting: an active ADMIN of the bound organisation while the
// binding is ACTIVE, never the system administrator, who holds the installation rather than the
// company. Both statements carry it, so the check and the read or write are one statement and
// a setting row that is gone refuses like a refused actor. $1 is the actor.
const std::string kCompanyAdministrator =
    "company_binding b JOIN local_users u ON u.tarnvik_organization_id = b.organization_id "
    "WHERE s.singleton AND b.singleton AND b.stage = 'ACTIVE' AND u.id = $1 AND u.is_active "
    "AND u.local_role = 'ADMIN' AND NOT u.is_system_administrator";
// The conditions on s stand in the shared WHERE and not in the ON clause, because a JOIN binds
// tighter than the comma and its ON could not name s. The string is joined at start-up, so
// kCompanyAdministrator has to be defined above it in this file.
const std::string kSelectVisibility =
    "SELECT s.restrict_non_admin_to_owner, s.updated_at, s.updated_by::text "
    "FROM company_quote_visibility_settings s, " +
    kCompanyAdministrator;
// $1 serves twice, as the actor to check and as the updated_by to store; $2 is the flag and $3 the
// time. RETURNING lists the same columns in the same order as the SELECT, so one function can read
// either result. If the actor is refused, the UPDATE matches no row and changes nothing.
const std::string kUpdateVisibility =
    "UPDATE company_quote_visibility_settings s SET restrict_non_admin_to_owner = $2, "
    "updated_at = $3, updated_by = $1 FROM " +
    kCompanyAdministrator +
    " RETURNING s.restrict_non_admin_to_owner, s.updated_at, s.updated_by::text";

template <typename... Ps>
base::Result<CompanyVisibility> QueryVisibility(const base::Context& ctx, base::pg::Pool& pool,
                                                std::string_view sql, const Ps&... params) {
  base::Result<base::pg::Row> row = pool.QueryRow(ctx, sql, params...);
  if (!row) {
    // No row can mean a refused actor, a binding that is not ACTIVE or a missing setting row. The
    // statement does not tell them apart, so all of them become ErrForbidden.
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrForbidden);
    return base::Fail(base::Wrap(row.error(), "company quote visibility"));
  }
  base::pg::RowScanner s(*row);
  CompanyVisibility v;
  // The values are read by position, so these three lines must keep the order of the columns in
  // both statements. The last is optional because updated_by may be NULL.
  v.restrict_non_admin_to_own_quotes = s.Get<bool>();
  v.updated_at = s.Time();
  v.updated_by = s.OptionalId();
  if (base::Error err = s.Finish("company quote visibility")) return base::Fail(err);
  return v;
}

// Reads role and setting in one statement, so both come from the same snapshot. The LEFT JOIN
// keeps the user when the setting row is missing, and COALESCE then gives true: a member without
// that row gets is_admin false and restrict true, and so sees only own cases.
template <typename Q>
base::Result<Access> ResolveOn(const base::Context& ctx, Q& q, const Uuid& actor_id) {
  base::Result<base::pg::Row> row =
      q.QueryRow(ctx,
                 "SELECT u.local_role = 'ADMIN', COALESCE(v.restrict_non_admin_to_owner, true) "
                 "FROM local_users u LEFT JOIN company_quote_visibility_settings v ON v.singleton "
                 "WHERE u.id = $1 AND u.is_active",
                 actor_id);
  if (!row) {
    // The query asks for an active user, so an unknown id and a deactivated user both end here.
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrUnauthenticated);
    return base::Fail(base::Wrap(row.error(), "resolve quote access"));
  }
  base::pg::RowScanner s(*row);
  Access access{.actor_id = actor_id};
  access.is_admin = s.Get<bool>();
  access.restrict_non_admin_to_owner = s.Get<bool>();
  if (base::Error err = s.Finish("quote access")) return base::Fail(err);
  return access;
}

// The actor is resolved before the case is read, so an inactive actor gets ErrUnauthenticated even
// for a case that does not exist. The query for the owner does not look at whether the case is
// deleted.
template <typename Q>
base::Error RequireCaseOn(const base::Context& ctx, Q& q, const Uuid& actor, const Uuid& case_id,
                          bool view_only) {
  base::Result<Access> access = ResolveOn(ctx, q, actor);
  if (!access) return access.error();
  base::Result<Uuid> owner =
      ReadID(ctx, q, "SELECT created_by::text FROM quote_cases WHERE id = $1", "quote case owner",
             case_id);
  if (!owner) return owner.error();
  // Whoever may edit may also view; the company setting is considered only for a view. With the
  // restriction off, a member asking for another's case passes with view_only true and gets
  // ErrNotFound with it false.
  const bool allowed = access->CanEdit(*owner) || (view_only && access->CanViewAllQuotes());
  return allowed ? base::Error() : ErrNotFound;
}

// Shared by the pool and the transaction lookups, so that both forms of the draft check find the
// case in the same way.
constexpr std::string_view kDraftCaseSql =
    "SELECT quote_case_id::text FROM quote_drafts WHERE id = $1";

}  // namespace

// The word is checked before the right, so "All" is ErrInvalidScope for everyone, since the
// comparison is exact. A restricted member gets true for "mine" and ErrForbidden for "all"; an
// ADMIN gets true for "mine" and false for "all".
base::Result<bool> Access::OwnerOnly(Scope scope) const {
  if (scope == ScopeMine) return true;
  if (scope != ScopeAll) return base::Fail(ErrInvalidScope);
  if (!CanViewAllQuotes()) return base::Fail(ErrForbidden);
  return false;
}

Store::Store(base::pg::Pool pool, base::Clock clock,
             std::shared_ptr<platform::members::Store> members)
    : pool_(std::move(pool)), clock_(std::move(clock)), members_(std::move(members)) {}

base::Result<Access> Store::Resolve(const base::Context& ctx, const Uuid& actor_id) {
  return ResolveOn(ctx, pool_, actor_id);
}

base::Result<Access> Store::Resolve(const base::Context& ctx, base::pg::Tx& tx,
                                    const Uuid& actor_id) {
  // Reading through tx lets the check see what the transaction itself has already changed, which a
  // read on the pool would not.
  return ResolveOn(ctx, tx, actor_id);
}

base::Error Store::RequireCase(const base::Context& ctx, const Uuid& actor, const Uuid& case_id,
                               Right right) {
  // This is where the right becomes the view_only flag; kEdit gives false and so leaves the
  // company setting out of the decision.
  return RequireCaseOn(ctx, pool_, actor, case_id, right == Right::kView);
}

base::Error Store::RequireCaseView(const base::Context& ctx, const Uuid& actor,
                                   const Uuid& case_id) {
  return RequireCase(ctx, actor, case_id, Right::kView);
}

base::Error Store::RequireCaseEdit(const base::Context& ctx, const Uuid& actor,
                                   const Uuid& case_id) {
  return RequireCase(ctx, actor, case_id, Right::kEdit);
}

base::Result<Uuid> Store::caseIDForVersion(const base::Context& ctx, const Uuid& version_id) {
  // Only the id is matched, so a voided version still leads to its case.
  return ReadID(ctx, pool_, "SELECT quote_case_id::text FROM quote_versions WHERE id = $1",
                "quote version case", version_id);
}

base::Result<Uuid> Store::caseIDForDraft(const base::Context& ctx, const Uuid& draft_id) {
  return ReadID(ctx, pool_, kDraftCaseSql, "quote draft case", draft_id);
}

base::Error Store::RequireCaseOf(const base::Context& ctx, const Uuid& actor,
                                 const base::Result<Uuid>& case_id, Right right) {
  // The lookup has already run by the time this is called, as it is an argument. Its error must be
  // returned first, because case_id holds no value to read in that case.
  if (!case_id) return case_id.error();
  return RequireCase(ctx, actor, *case_id, right);
}

// The object's case is looked up before the call resolves the actor, so an unknown id is
// ErrNotFound for anyone.
base::Error Store::RequireVersionView(const base::Context& ctx, const Uuid& actor,
                                      const Uuid& version_id) {
  // For example, an inactive actor gets ErrNotFound for an unknown version but ErrUnauthenticated
  // for an existing one.
  return RequireCaseOf(ctx, actor, caseIDForVersion(ctx, version_id), Right::kView);
}

base::Error Store::RequireVersionEdit(const base::Context& ctx, const Uuid& actor,
                                      const Uuid& version_id) {
  return RequireCaseOf(ctx, actor, caseIDForVersion(ctx, version_id), Right::kEdit);
}

base::Error Store::RequireDraftView(const base::Context& ctx, const Uuid& actor,
                                    const Uuid& draft_id) {
  return RequireCaseOf(ctx, actor, caseIDForDraft(ctx, draft_id), Right::kView);
}

base::Error Store::RequireDraftEdit(const base::Context& ctx, const Uuid& actor,
                                    const Uuid& draft_id) {
  return RequireCaseOf(ctx, actor, caseIDForDraft(ctx, draft_id), Right::kEdit);
}

base::Error Store::RequireDraftEdit(const base::Context& ctx, base::pg::Tx& tx, const Uuid& actor,
                                    const Uuid& draft_id) {
  // Both steps use tx and RequireCaseOn directly, because RequireCase always reads on the pool.
  // The order matches the pool form: first the draft, then the actor.
  base::Result<Uuid> case_id = ReadID(ctx, tx, kDraftCaseSql, "quote draft case", draft_id);
  if (!case_id) return case_id.error();
  return RequireCaseOn(ctx, tx, actor, *case_id, /*view_only=*/false);
}

base::Error Store::RequireAttachmentVersionView(const base::Context& ctx, const Uuid& actor,
                                                const Uuid& attachment_version_id) {
  // Here the actor comes first, unlike in the version and draft checks, because the query below
  // needs the actor's rights. An inactive actor therefore gets ErrUnauthenticated even for an
  // unknown attachment version.
  base::Result<Access> access = Resolve(ctx, actor);
  if (!access) return access.error();
  // Joined on the attachment rather than on the link's own version: a link says the attachment
  // belongs to the quote, whichever of its versions the link shows. Neither the case's deletion
  // nor the version's void state hides a file that the quote still carries.
  base::Result<base::pg::Row> row =
      pool_.QueryRow(ctx,
                     "SELECT EXISTS (SELECT 1 FROM attachment_versions av "
                     "JOIN quote_version_attachments l ON l.attachment_id = av.attachment_id "
                     "JOIN quote_versions v ON v.id = l.quote_version_id "
                     "JOIN quote_cases c ON c.id = v.quote_case_id "
                     "WHERE av.id = $1 AND l.detached_at IS NULL AND ($2 OR c.created_by = $3))",
                     attachment_version_id, access->CanViewAllQuotes(), actor);
  // SELECT EXISTS returns a row even when nothing matches, so a missing row is no special case
  // here. With $2 true, any link not detached is enough; otherwise it must lead to a case the
  // actor created.
  if (!row) return base::Wrap(row.error(), "check attachment version access");
  base::Result<bool> visible = row->Get<bool>(0);
  if (!visible) return base::Wrap(visible.error(), "check attachment version access");
  return *visible ? base::Error() : ErrNotFound;
}

// The inner SELECT is a scalar subquery, so a missing setting row yields NULL, which COALESCE
// turns into true. An error here is thus a failed read and never stands for a missing setting.
base::Result<bool> Store::RestrictsNonAdmins(const base::Context& ctx) {
  base::Result<base::pg::Row> row =
      pool_.QueryRow(ctx,
                     "SELECT COALESCE((SELECT restrict_non_admin_to_owner FROM "
                     "company_quote_visibility_settings WHERE singleton), true)");
  if (!row) return base::Fail(base::Wrap(row.error(), "read quote visibility"));
  base::Result<bool> restrict = row->Get<bool>(0);
  if (!restrict) return base::Fail(base::Wrap(restrict.error(), "read quote visibility"));
  return * restrict;
}

base::Result<CurrentUser> Store::CurrentUserOf(const base::Context& ctx, const Uuid& user_id) {
  // A gate of the same request read the row a moment ago.
  if (const platform::members::CurrentUser* read = platform::members::CurrentUserIn(ctx, user_id)) {
    // Only the member's part is reused from the context; WithVisibility still reads the company
    // setting anew.
    return WithVisibility(ctx, *read);
  }
  return WithVisibility(ctx, members_->CurrentUserOf(ctx, user_id));
}

base::Result<CurrentUser> Store::UpdateCurrentUser(const base::Context& ctx, const Uuid& actor,
                                                   const platform::members::ProfileInput& input) {
  // The result of the update goes the same way as a plain read, so the answer to a profile change
  // has the same form as the current user.
  return WithVisibility(ctx, members_->UpdateCurrentUser(ctx, actor, input));
}

base::Result<CurrentUser> Store::WithVisibility(
    const base::Context& ctx, base::Result<platform::members::CurrentUser> member) {
  // Taking the result by value lets callers pass the members store's answer straight in. A failed
  // one returns here, before the setting is queried.
  if (!member) return base::Fail(member.error());
  base::Result<bool> restrict = RestrictsNonAdmins(ctx);
  if (!restrict) return base::Fail(restrict.error());
  // can_view_all_quotes repeats the rule of Access::CanViewAllQuotes, so the two must change
  // together, or the user would be told something other than what the checks enforce. With
  // restrict true, an administrator gets true and a member false. The right to manage settings is
  // taken over as the members store decided it.
  return CurrentUser{
      .id = member->id,
      .display_name = std::move(member->display_name),
      .phone = std::move(member->phone),
      .email = std::move(member->email),
      .is_system_administrator = member->is_system_administrator,
      .permissions =
          {
              .can_view_all_quotes = member->is_admin || !* restrict,
              .can_manage_company_settings = member->permissions.can_manage_company_settings,
          },
      .restrict_non_admin_to_own_quotes = * restrict,
      .company_access_stage = std::move(member->company_access_stage),
  };
}

base::Result<CompanyVisibility> Store::CompanyVisibility(const base::Context& ctx,
                                                         const Uuid& actor) {
  return QueryVisibility(ctx, pool_, kSelectVisibility, actor);
}

base::Result<CompanyVisibility> Store::UpdateCompanyVisibility(const base::Context& ctx,
                                                               const Uuid& actor, bool restrict) {
  // The arguments fill $1, $2 and $3 in this order. The time comes from the store's clock and not
  // from the database, which lets a test predict it, and it is passed in microseconds, the
  // precision of timestamptz.
  return QueryVisibility(ctx, pool_, kUpdateVisibility, actor, restrict,
                         Param::Timestamptz(clock_().UnixMicros()));
}

base::Result<std::vector<platform::members::LocalUser>> Store::ListLocalUsers(
    const base::Context& ctx, const Uuid& actor) {
  // Nothing about the actor is checked here or in the forwarding methods below, so a refusal comes
  // from the members store, with its own errors.
  return members_->ListLocalUsers(ctx, actor);
}

base::Result<platform::members::LocalUser> Store::UpdateLocalUserAccess(
    const base::Context& ctx, const Uuid& actor, const Uuid& target,
    const platform::members::LocalUserAccessInput& input) {
  return members_->UpdateLocalUserAccess(ctx, actor, target, input);
}

base::Error Store::DeleteLocalUser(const base::Context& ctx, const Uuid& actor,
                                   const Uuid& target) {
  return members_->DeleteLocalUser(ctx, actor, target);
}

base::Result<platform::members::MemberInvite> Store::CreateOrUpdateMemberInvite(
    const base::Context& ctx, const Uuid& actor, std::string_view email, std::string_view role) {
  // Email and role go on exactly as received, without trimming or validation at this level.
  return members_->CreateOrUpdateMemberInvite(ctx, actor, email, role);
}

base::Result<std::vector<platform::members::MemberInvite>> Store::ListMemberInvites(
    const base::Context& ctx, const Uuid& actor) {
  return members_->ListMemberInvites(ctx, actor);
}

base::Error Store::DeleteMemberInvite(const base::Context& ctx, const Uuid& actor,
                                      const Uuid& invite) {
  return members_->DeleteMemberInvite(ctx, actor, invite);
}

}  // namespace quoteaccess
