/*
 * Turns an identity received from the login broker into a local user ID, adding or refreshing the
 * user's row in PostgreSQL. ClaimIdentity first trims and checks the input without touching the
 * database, then does the rest in one transaction: it compares the organization with the company
 * binding, upserts the user, and applies a member invite that matches the email. The order
 * matters, as the invite step updates the row that the upsert has just returned. The ID leaves the
 * transaction through a captured local and is returned only when no step failed.
 */
#include <string>
#include <utility>

#include "base/pg/pg.h"
#include "base/unicode/unicode.h"
#include "platform/auth/oauth.h"

namespace platform::auth {
namespace {

constexpr std::string_view kClaimSubjectPrefix = "tarnvik:";
constexpr std::string_view kDefaultDisplayName = "Tarnvik User";
constexpr std::string_view kUndefinedTable = "42P01";

// A new subject arrives as an inactive MEMBER; a known one keeps its role, its active flag and
// whatever contact details the broker left empty. The system administrator's row matches no
// update, so the statement returns nothing for it.
constexpr std::string_view kUpsertUser = R"sql(
INSERT INTO local_users (id, external_subject, display_name, phone, email, local_role, is_active,
                         is_system_administrator, tarnvik_organization_id, created_at, updated_at)
VALUES ($1, $2, $3, $4, $5, 'MEMBER', false, false, $6, $7, $7)
ON CONFLICT (external_subject) DO UPDATE SET
  display_name = EXCLUDED.display_name,
  phone = CASE WHEN EXCLUDED.phone <> '' THEN EXCLUDED.phone ELSE local_users.phone END,
  email = CASE WHEN EXCLUDED.email <> '' THEN EXCLUDED.email ELSE local_users.email END,
  tarnvik_organization_id = EXCLUDED.tarnvik_organization_id,
  updated_at = EXCLUDED.updated_at
WHERE NOT local_users.is_system_administrator
RETURNING id)sql";

}  // namespace

PostgresIdentityClaimer::PostgresIdentityClaimer(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

base::Result<base::uuid::Uuid> PostgresIdentityClaimer::ClaimIdentity(
    const base::Context& ctx, const TarnvikIdentity& identity) {
  const std::string subject(base::unicode::TrimSpace(identity.Subject));
  // The prefix is 8 bytes, so "tarnvik:" alone is refused and "tarnvik:a", at 9, passes.
  if (!subject.starts_with(kClaimSubjectPrefix) || subject.size() <= kClaimSubjectPrefix.size()) {
    return base::Fail(base::Error("Tarnvik subject is required"));
  }
  if (identity.OrganizationID.IsNil() ||
      base::unicode::TrimSpace(identity.OrganizationName).empty()) {
    return base::Fail(ErrTarnvikCompanyRequired);
  }
  std::string display_name(base::unicode::TrimSpace(identity.DisplayName));
  if (display_name.empty()) display_name = kDefaultDisplayName;
  const std::string phone(base::unicode::TrimSpace(identity.Phone));
  const std::string email(base::unicode::TrimSpace(identity.Email));
  // This text is compared with organization_id::text below, which PostgreSQL writes in lower case
  // with hyphens, so ToString must give that same form.
  const std::string organization = identity.OrganizationID.ToString();
  // Read once, so that created_at, updated_at and the later invite update carry the same instant.
  const base::pg::Param now = base::pg::Param::Timestamptz(clock_().UnixMicros());

  base::uuid::Uuid user_id;
  base::Error err = base::pg::InTx(ctx, pool_, {}, [&](base::pg::Tx& tx) -> base::Error {
    // The shared lock keeps the binding as it is until the member is in.
    base::Result<base::pg::Row> binding = tx.QueryRow(
        ctx, "SELECT organization_id::text FROM company_binding WHERE singleton FOR SHARE");
    if (!binding) {
      if (base::Is(binding.error(), base::pg::kNoRows)) return ErrCompanyNotActivated;
      return binding.error();
    }
    base::Result<std::string> bound = binding->Get<std::string>(0);
    if (!bound) return bound.error();
    if (*bound != organization) return ErrTarnvikCompanyMismatch;

    // The new UUID is used only for a new subject; a known one keeps its own, which is why the ID
    // is read back from RETURNING.
    base::Result<base::pg::Rows> rows =
        tx.Query(ctx, kUpsertUser, base::pg::Param::Uuid(base::uuid::NewV4().ToString()), subject,
                 display_name, phone, email, base::pg::Param::Uuid(organization), now);
    if (!rows) return rows.error();
    if (rows->empty()) return base::Error("Tarnvik identity cannot claim a system administrator");
    base::Result<std::string> id_text = (*rows)[0].Get<std::string>(0);
    if (!id_text) return id_text.error();
    base::Result<base::uuid::Uuid> id = base::uuid::Parse(*id_text);
    if (!id) return id.error();
    user_id = *id;

    if (email.empty()) return {};
    // PostgreSQL refuses further statements in a transaction after one fails. The savepoint
    // confines a failure of the invite query, so a database without member_invites can still
    // commit the user.
    if (base::Error e = tx.Savepoint(ctx, "invite_check")) return e;
    // Deleting and reading in one statement uses the invite up as it is applied.
    base::Result<base::pg::Rows> invite =
        tx.Query(ctx,
                 "DELETE FROM member_invites WHERE lower(email) = lower($1) "
                 "RETURNING local_role, is_active",
                 email);
    if (!invite) {
      if (base::pg::SqlState(invite.error()) != kUndefinedTable) return invite.error();
      if (base::Error e = tx.RollbackTo(ctx, "invite_check")) return e;
      // ROLLBACK TO leaves the savepoint in place, so it is still released here.
      return tx.Release(ctx, "invite_check");
    }
    if (base::Error e = tx.Release(ctx, "invite_check")) return e;
    if (invite->empty()) return {};
    base::Result<std::string> role = (*invite)[0].Get<std::string>(0);
    if (!role) return role.error();
    base::Result<bool> active = (*invite)[0].Get<bool>(1);
    if (!active) return active.error();
    // The invite's role and active flag replace those of the row, so an invited newcomer need not
    // stay an inactive MEMBER.
    base::Result<std::int64_t> updated =
        tx.Exec(ctx,
                "UPDATE local_users SET local_role = $2, is_active = $3, updated_at = $4 "
                "WHERE id = $1",
                base::pg::Param::Uuid(user_id.ToString()), *role, *active, now);
    if (!updated) return updated.error();
    return {};
  });
  if (err) return base::Fail(err);
  return user_id;
}

}  // namespace platform::auth
