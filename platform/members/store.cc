/*
 * Runs the SQL behind member administration and the signed-in user's own profile. List and invite
 * methods first call RequireActiveCompanyAdmin and then issue a separate statement on the pool.
 * Changing or deleting a user opens a transaction instead, where LockAdministrators both tests the
 * actor and returns the locked administrators from which the last-administrator rule is counted.
 * The row scanners read columns in sequence, so a SELECT or RETURNING list has to keep the order
 * its scanner expects. Missing rows become the package's own errors, while other database failures
 * are wrapped with the step that failed.
 */
#include "platform/members/store.h"

#include <optional>
#include <string>
#include <utility>

#include "base/mail/address.h"
#include "base/pg/row_scanner.h"
#include "base/unicode/unicode.h"

namespace platform::members {
namespace {

using base::pg::Param;
using base::uuid::Uuid;

// The reserved subject of the local system administrator, protected even on a row that lost
// its flag.
constexpr std::string_view kSystemAdministratorSubject = "local:admin";

// Microseconds are the resolution of timestamptz, so anything finer in the clock's reading is not
// stored.
Param TimeParam(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }

// The match is exact and case-sensitive: "admin" and " ADMIN" both fail, so callers trim first and
// do not change the case.
bool ValidRole(std::string_view role) { return role == kRoleAdmin || role == kRoleMember; }

using base::pg::RowScanner;

// The order must match the reads in ScanLocalUser. ListLocalUsers spells out the same columns with
// a table prefix because it joins a second table, so a change here has to be made there and in the
// scanner too.
constexpr std::string_view kLocalUserColumns =
    "id::text, display_name, email, local_role, is_active, updated_at";

base::Result<LocalUser> ScanLocalUser(const base::pg::Row& row) {
  RowScanner s(row);
  LocalUser u;
  u.id = s.Id();
  u.display_name = s.Get<std::string>();
  u.email = s.Get<std::string>();
  u.role = s.Get<std::string>();
  u.is_active = s.Get<bool>();
  u.updated_at = s.Time();
  // The reads above are not checked one by one; Finish is the single place where a failed scan
  // shows, so u must not be used before it.
  if (base::Error err = s.Finish("local user")) return base::Fail(err);
  return u;
}

// Serves both the upsert's RETURNING list and the invite listing, so the two must select the same
// six columns in the same order.
base::Result<MemberInvite> ScanMemberInvite(const base::pg::Row& row) {
  RowScanner s(row);
  MemberInvite i;
  i.id = s.Id();
  i.email = s.Get<std::string>();
  i.role = s.Get<std::string>();
  i.is_active = s.Get<bool>();
  i.created_at = s.Time();
  i.created_by = s.Id();
  if (base::Error err = s.Finish("member invite")) return base::Fail(err);
  return i;
}

// Scans all rows or none: the first row that fails ends the loop and the values gathered so far
// are dropped. An empty result set gives an empty vector, not an error.
template <typename T>
base::Result<std::vector<T>> ScanAll(const base::pg::Rows& rows,
                                     base::Result<T> (*scan)(const base::pg::Row&)) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const base::pg::Row& row : rows) {
    base::Result<T> v = scan(row);
    if (!v) return base::Fail(v.error());
    out.push_back(*std::move(v));
  }
  return out;
}

// The active-company-administrator test of the lists and invite writes: the actor's active
// ADMIN row joined with the binding row in one read.
base::Error RequireActiveCompanyAdmin(const base::Context& ctx, base::pg::Pool& pool,
                                      const Uuid& actor) {
  // The WHERE clause decides whether there is a row at all (active, ADMIN, a binding exists), and
  // the selected expression decides the rest (stage, organisation, not the system administrator).
  // A refusal can therefore arrive as no row or as false, and both must end in ErrForbidden. The
  // IS NOT NULL test turns a missing user organisation into false where the comparison alone would
  // give NULL.
  base::Result<base::pg::Row> row =
      pool.QueryRow(ctx,
                    "SELECT NOT u.is_system_administrator AND b.stage = 'ACTIVE' "
                    "AND u.tarnvik_organization_id IS NOT NULL "
                    "AND u.tarnvik_organization_id = b.organization_id "
                    "FROM local_users u CROSS JOIN company_binding b "
                    "WHERE u.id = $1 AND u.is_active AND u.local_role = 'ADMIN' AND b.singleton",
                    actor);
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return ErrForbidden;
    return base::Wrap(row.error(), "check member administrator");
  }
  base::Result<bool> passes = row->Get<bool>(0);
  if (!passes) return base::Wrap(passes.error(), "check member administrator");
  return *passes ? base::Error() : ErrForbidden;
}

// One locked ADMIN row with the two facts needed to decide whether it counts as a company
// administrator.
struct LockedAdmin {
  Uuid id;
  bool is_system_administrator = false;
  bool of_bound_organization = false;
};

// What an administrator-changing transaction holds once its locks are taken.
struct AdminLocks {
  // Stays empty when no row carries the flag; an empty optional equals no id, so comparing it with
  // a target is then simply false.
  std::optional<Uuid> system_administrator;
  std::vector<LockedAdmin> admins;  // every active ADMIN, by id
  std::string organization_id;      // the bound organisation
  // The company's active administrators: the locked ADMINs of the bound organisation but the
  // system administrator, optionally leaving one out.
  int ActiveCompanyAdmins(const std::optional<Uuid>& except = std::nullopt) const {
    // With the system administrator and company admins A and B locked, the count is 2, and 1 when
    // A is left out. When except is empty, a.id != except holds for every id, so nobody is
    // skipped.
    int n = 0;
    for (const LockedAdmin& a : admins) {
      if (!a.is_system_administrator && a.of_bound_organization && a.id != except) ++n;
    }
    return n;
  }
};

// Takes the locks in their fixed order (system administrator, active ADMINs by id, binding in
// share mode) and checks that the actor is an active company administrator; ErrForbidden
// otherwise.
base::Result<AdminLocks> LockAdministrators(const base::Context& ctx, base::pg::Tx& tx,
                                            const Uuid& actor) {
  AdminLocks locks;
  // Locked separately and first because this row need not be an active ADMIN, in which case the
  // next query would not lock it.
  base::Result<base::pg::Rows> system =
      tx.Query(ctx, "SELECT id::text FROM local_users WHERE is_system_administrator FOR UPDATE");
  if (!system) return base::Fail(base::Wrap(system.error(), "lock system administrator"));
  if (!system->empty()) {
    RowScanner s((*system)[0]);
    locks.system_administrator = s.Id();
    if (base::Error err = s.Finish("system administrator")) return base::Fail(err);
  }

  // Ordering by id makes concurrent transactions queue for these rows in the same sequence instead
  // of deadlocking. The comparison is NULL for a user without an organisation or when there is no
  // binding; COALESCE makes it false so that it scans as a bool. Only u is locked here, as the
  // binding's turn comes later.
  base::Result<base::pg::Rows> admins =
      tx.Query(ctx,
               "SELECT u.id::text, u.is_system_administrator, "
               "COALESCE(u.tarnvik_organization_id = "
               "(SELECT b.organization_id FROM company_binding b WHERE b.singleton), false) "
               "FROM local_users u WHERE u.is_active AND u.local_role = 'ADMIN' "
               "ORDER BY u.id FOR UPDATE OF u");
  if (!admins) return base::Fail(base::Wrap(admins.error(), "lock administrators"));
  bool actor_locked = false;
  for (const base::pg::Row& row : *admins) {
    RowScanner s(row);
    // Members of a braced initialiser are evaluated left to right, so these three reads follow the
    // column order of the query. Reordering the fields means reordering the columns.
    LockedAdmin a{.id = s.Id(),
                  .is_system_administrator = s.Get<bool>(),
                  .of_bound_organization = s.Get<bool>()};
    if (base::Error err = s.Finish("administrator")) return base::Fail(err);
    actor_locked = actor_locked || a.id == actor;
    locks.admins.push_back(a);
  }
  // An actor outside the locked set is no active ADMIN. Checking membership here, not in a read
  // before the locks, means that a demotion committed while this transaction waited is taken into
  // account.
  if (!actor_locked) return base::Fail(ErrForbidden);

  // The share lock keeps the stage and organisation from changing until the transaction ends, yet
  // lets other administrator changes hold it too. The actor's row needs no lock here, having been
  // locked with the ADMIN rows. Without a binding the cross join yields no row, which counts as
  // forbidden.
  base::Result<base::pg::Row> binding =
      tx.QueryRow(ctx,
                  "SELECT b.stage = 'ACTIVE' AND NOT u.is_system_administrator "
                  "AND u.tarnvik_organization_id IS NOT NULL "
                  "AND u.tarnvik_organization_id = b.organization_id, b.organization_id::text "
                  "FROM company_binding b CROSS JOIN local_users u "
                  "WHERE b.singleton AND u.id = $1 FOR SHARE OF b",
                  actor);
  if (!binding) {
    if (base::Is(binding.error(), base::pg::kNoRows)) return base::Fail(ErrForbidden);
    return base::Fail(base::Wrap(binding.error(), "lock company binding"));
  }
  RowScanner s(*binding);
  const bool passes = s.Get<bool>();
  locks.organization_id = s.Get<std::string>();
  if (base::Error err = s.Finish("company binding")) return base::Fail(err);
  // Tested only after Finish, since passes means nothing if the scan failed.
  if (!passes) return base::Fail(ErrForbidden);
  return locks;
}

base::Result<base::pg::Tx> Begin(const base::Context& ctx, base::pg::Pool& pool) {
  base::Result<base::pg::Tx> tx = pool.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin"));
  return tx;
}

// Passes the commit's outcome through Wrap even on success, so callers can test the returned error
// directly.
base::Error Commit(const base::Context& ctx, base::pg::Tx& tx) {
  return base::Wrap(tx.Commit(ctx), "commit");
}

// The profile rules, on trimmed values. Characters are code points; the e-mail's bound is in
// bytes, as the column's.
bool ValidProfile(const ProfileInput& p) {
  // Counting code points lets 200 three-byte characters through although they take 600 bytes.
  const std::size_t name_length = base::unicode::RuneCount(p.display_name);
  if (name_length == 0 || name_length > 200) return false;
  if (base::unicode::RuneCount(p.phone) > 100) return false;
  if (p.email.size() > 254) return false;
  // An empty e-mail is a valid profile value, so it has to return before the parser sees it.
  if (p.email.empty()) return true;
  // Only a bare address: "Ann <ann@example.com>" or "<ann@example.com>" parse, but are not one.
  base::Result<base::mail::Address> address = base::mail::ParseAddress(p.email);
  return address && address->address == p.email;
}

}  // namespace

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::Result<std::vector<LocalUser>> Store::ListLocalUsers(const base::Context& ctx,
                                                           const Uuid& actor) {
  // The permission test is a statement of its own, so the list below reads whatever is committed
  // by the time it runs.
  if (base::Error err = RequireActiveCompanyAdmin(ctx, pool_, actor)) return base::Fail(err);
  // The left join keeps the query to one row per user and leaves b's columns NULL without a
  // binding. When there is one, a user with a NULL organisation is dropped, because the comparison
  // is then not true. The id breaks ties between equal creation times, which keeps the order
  // stable.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT u.id::text, u.display_name, u.email, u.local_role, u.is_active, u.updated_at "
      "FROM local_users u LEFT JOIN company_binding b ON b.singleton "
      "WHERE u.local_role <> 'SYSTEM' AND NOT u.is_system_administrator "
      "AND (b.singleton IS NULL OR u.tarnvik_organization_id = b.organization_id) "
      "ORDER BY u.created_at, u.id");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list local users"));
  return ScanAll<LocalUser>(*rows, &ScanLocalUser);
}

base::Result<LocalUser> Store::UpdateLocalUserAccess(const base::Context& ctx, const Uuid& actor,
                                                     const Uuid& target,
                                                     const LocalUserAccessInput& input) {
  const std::string role(base::unicode::TrimSpace(input.role));
  if (!ValidRole(role) || actor.IsNil() || target.IsNil()) return base::Fail(ErrLocalUserInput);

  base::Result<base::pg::Tx> tx = Begin(ctx, pool_);
  if (!tx) return base::Fail(tx.error());
  base::Result<AdminLocks> locks = LockAdministrators(ctx, *tx, actor);
  if (!locks) return base::Fail(locks.error());

  // The filters repeat those of the listing, so a user who exists but is not listed gives no row
  // and the same ErrLocalUser as an unknown id. The organisation comes from the locked binding and
  // cannot change before the update.
  base::Result<base::pg::Row> current =
      tx->QueryRow(ctx,
                   "SELECT local_role = 'ADMIN' AND is_active FROM local_users "
                   "WHERE id = $1 AND local_role <> 'SYSTEM' AND NOT is_system_administrator "
                   "AND tarnvik_organization_id = $2 FOR UPDATE",
                   target, Param::Uuid(locks->organization_id));
  if (!current) {
    if (base::Is(current.error(), base::pg::kNoRows)) return base::Fail(ErrLocalUser);
    return base::Fail(base::Wrap(current.error(), "lock local user"));
  }
  base::Result<bool> active_admin = current->Get<bool>(0);
  if (!active_admin) return base::Fail(base::Wrap(active_admin.error(), "scan local user"));
  // A change threatens the rule if it alters the role or the activity: ADMIN with is_active false
  // takes an administrator away just as MEMBER does.
  const bool takes_admin_away = role != kRoleAdmin || !input.is_active;
  // The target passed the organisation filter and is an active ADMIN, so it is itself among those
  // counted; a count of 1 means that it is the only one. With two, demoting one is allowed and
  // leaves the other.
  if (*active_admin && takes_admin_away && locks->ActiveCompanyAdmins() == 1) {
    return base::Fail(ErrLastActiveAdmin);
  }

  // The id alone suffices in the WHERE clause, since the row was checked and locked just above.
  // RETURNING hands back the stored values without another read.
  base::Result<base::pg::Row> updated = tx->QueryRow(
      ctx,
      "UPDATE local_users SET local_role = $2, is_active = $3, updated_at = $4 WHERE id = $1 "
      "RETURNING " +
          std::string(kLocalUserColumns),
      target, role, input.is_active, TimeParam(clock_()));
  if (!updated) return base::Fail(base::Wrap(updated.error(), "update local user access"));
  base::Result<LocalUser> user = ScanLocalUser(*updated);
  if (!user) return base::Fail(user.error());
  // The commit comes after the scan, so a row that cannot be read back is reported before the
  // change is made permanent.
  if (base::Error err = Commit(ctx, *tx)) return base::Fail(err);
  return user;
}

base::Error Store::DeleteLocalUser(const base::Context& ctx, const Uuid& actor,
                                   const Uuid& target) {
  // Comes before the transaction starts, so this refusal takes no locks and needs no rights.
  if (target == actor) return ErrCannotDeleteSelf;

  base::Result<base::pg::Tx> tx = Begin(ctx, pool_);
  if (!tx) return tx.error();
  base::Result<AdminLocks> locks = LockAdministrators(ctx, *tx, actor);
  if (!locks) return locks.error();
  if (locks->system_administrator == target) return ErrCannotDeleteSystemAdmin;

  // Looked up by id alone, unlike in UpdateLocalUserAccess, so the target may belong to another
  // organisation or to none.
  base::Result<base::pg::Row> row = tx->QueryRow(
      ctx,
      "SELECT external_subject, is_system_administrator, local_role = 'ADMIN' AND is_active "
      "FROM local_users WHERE id = $1 FOR UPDATE",
      target);
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return ErrLocalUser;
    return base::Wrap(row.error(), "lock local user");
  }
  RowScanner s(*row);
  const std::string subject = s.Get<std::string>();
  const bool system_administrator = s.Get<bool>();
  const bool active_admin = s.Get<bool>();
  if (base::Error err = s.Finish("local user")) return err;
  if (system_administrator || subject == kSystemAdministratorSubject) {
    return ErrCannotDeleteSystemAdmin;
  }
  // Leaving the target out counts who would remain: with A and B active, deleting B leaves 1 and
  // may go on, while 0 would refuse.
  if (active_admin && locks->ActiveCompanyAdmins(target) == 0) return ErrLastActiveAdmin;

  base::Result<std::int64_t> deleted =
      tx->Exec(ctx, "DELETE FROM local_users WHERE id = $1", target);
  if (!deleted) {
    // Business tables reference local users ON DELETE RESTRICT.
    const std::string_view state = base::pg::SqlState(deleted.error());
    // PostgreSQL's codes for a foreign key violation and a restrict violation. Either means that a
    // row elsewhere still points at the user, so it is reported as a member with records and not
    // as a database failure.
    if (state == "23503" || state == "23001") return ErrMemberHasRecords;
    return base::Wrap(deleted.error(), "delete local user");
  }
  if (*deleted == 0) return ErrLocalUser;
  return Commit(ctx, *tx);
}

base::Result<MemberInvite> Store::CreateOrUpdateMemberInvite(const base::Context& ctx,
                                                             const Uuid& actor,
                                                             std::string_view email,
                                                             std::string_view role) {
  const std::string trimmed_role(base::unicode::TrimSpace(role));
  const std::string address = base::unicode::ToLower(base::unicode::TrimSpace(email));
  if (!ValidRole(trimmed_role) || address.empty() || !base::mail::ParseAddress(address)) {
    return base::Fail(ErrLocalUserInput);
  }
  if (base::Error err = RequireActiveCompanyAdmin(ctx, pool_, actor)) return base::Fail(err);

  // The new id is used only when the address is not yet invited. On conflict the SET list leaves
  // the id out, so the existing row keeps its own and the generated one is discarded. Setting
  // is_active to true also revives an invite that had been switched off.
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx,
      "INSERT INTO member_invites (id, email, local_role, is_active, created_at, created_by) "
      "VALUES ($1, $2, $3, true, $4, $5) "
      "ON CONFLICT (email) DO UPDATE SET local_role = EXCLUDED.local_role, is_active = true, "
      "created_at = EXCLUDED.created_at, created_by = EXCLUDED.created_by "
      "RETURNING id::text, email, local_role, is_active, created_at, created_by::text",
      base::uuid::NewV4(), address, trimmed_role, TimeParam(clock_()), actor);
  if (!row) return base::Fail(base::Wrap(row.error(), "store member invite"));
  return ScanMemberInvite(*row);
}

base::Result<std::vector<MemberInvite>> Store::ListMemberInvites(const base::Context& ctx,
                                                                 const Uuid& actor) {
  if (base::Error err = RequireActiveCompanyAdmin(ctx, pool_, actor)) return base::Fail(err);
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT id::text, email, local_role, is_active, created_at, created_by::text "
                  "FROM member_invites ORDER BY created_at DESC, id");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list member invites"));
  return ScanAll<MemberInvite>(*rows, &ScanMemberInvite);
}

base::Error Store::DeleteMemberInvite(const base::Context& ctx, const Uuid& actor,
                                      const Uuid& invite) {
  if (base::Error err = RequireActiveCompanyAdmin(ctx, pool_, actor)) return err;
  base::Result<std::int64_t> deleted =
      pool_.Exec(ctx, "DELETE FROM member_invites WHERE id = $1", invite);
  if (!deleted) return base::Wrap(deleted.error(), "delete member invite");
  // No deleted row means an unknown or already removed invite, so repeating a deletion reports
  // ErrLocalUser.
  return *deleted == 0 ? ErrLocalUser : base::Error();
}

base::Result<CurrentUser> Store::CurrentUserOf(const base::Context& ctx, const Uuid& user_id) {
  // The left join keeps the user when there is no binding, and COALESCE then reports the stage as
  // LOCAL. An inactive user gives no row, just like an unknown id.
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx,
      "SELECT u.id::text, u.display_name, u.phone, u.email, u.is_system_administrator, "
      "u.local_role = 'ADMIN', COALESCE(b.stage, 'LOCAL') "
      "FROM local_users u LEFT JOIN company_binding b ON b.singleton "
      "WHERE u.id = $1 AND u.is_active",
      user_id);
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrUnauthenticated);
    return base::Fail(base::Wrap(row.error(), "read current user"));
  }
  RowScanner s(*row);
  CurrentUser u;
  u.id = s.Id();
  u.display_name = s.Get<std::string>();
  u.phone = s.Get<std::string>();
  u.email = s.Get<std::string>();
  u.is_system_administrator = s.Get<bool>();
  u.is_admin = s.Get<bool>();
  u.company_access_stage = s.Get<std::string>();
  if (base::Error err = s.Finish("current user")) return base::Fail(err);
  // The organisation is not compared here: this says what the role allows in an active company.
  u.permissions.can_manage_company_settings =
      !u.is_system_administrator && u.is_admin && u.company_access_stage == "ACTIVE";
  return u;
}

base::Result<CurrentUser> Store::UpdateCurrentUser(const base::Context& ctx, const Uuid& user_id,
                                                   const ProfileInput& input) {
  // Validation and the update both use this trimmed copy, so a display name of blanks counts as
  // empty and is refused.
  const ProfileInput p{
      .display_name = std::string(base::unicode::TrimSpace(input.display_name)),
      .phone = std::string(base::unicode::TrimSpace(input.phone)),
      .email = std::string(base::unicode::TrimSpace(input.email)),
  };
  if (!ValidProfile(p)) return base::Fail(ErrInvalidInput);
  // The is_active condition sits in the update itself, so a user deactivated a moment earlier is
  // not written; zero rows then means unknown or inactive.
  base::Result<std::int64_t> updated = pool_.Exec(
      ctx,
      "UPDATE local_users SET display_name = $2, phone = $3, email = $4, updated_at = $5 "
      "WHERE id = $1 AND is_active",
      user_id, p.display_name, p.phone, p.email, TimeParam(clock_()));
  if (!updated) return base::Fail(base::Wrap(updated.error(), "update current user"));
  if (*updated == 0) return base::Fail(ErrUnauthenticated);
  // Reads the row again, so the answer also carries the role, stage and permissions that the
  // update does not touch. It is a separate statement and can fail although the profile has been
  // saved.
  return CurrentUserOf(ctx, user_id);
}

}  // namespace platform::members
