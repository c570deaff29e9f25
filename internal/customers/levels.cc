/*
 * Stores customer levels, their numbered rule texts and their assignment to customers in
 * PostgreSQL. Nothing is physically removed: a deleted level is marked, a changed rule becomes a
 * new version, and a replaced assignment is closed with an end time. Changes that fit in one
 * statement go straight to the pool, while AddRuleVersion and AssignLevel, which depend on what is
 * already stored, first lock the parent row in a transaction.
 */
#include <string>
#include <utility>

#include "internal/customers/customers.h"
#include "internal/customers/store_rows.h"

namespace customers {

using base::uuid::Uuid;
using internal::ConstraintError;
using internal::NotFoundUnlessChanged;
using internal::TimeParam;

namespace {

// Takes the row lock of select (a live row by id $1, FOR UPDATE) until tx ends; ErrNotFound
// when there is no such row.
base::Error LockLiveRow(const base::Context& ctx, base::pg::Tx& tx, std::string_view select,
                        const Uuid& id, std::string_view stage) {
  // No matching row is a successful query with an empty result, so it is told apart from a failed
  // one, which is wrapped with stage.
  base::Result<base::pg::Rows> locked = tx.Query(ctx, select, id);
  if (!locked) return base::Wrap(locked.error(), std::string(stage));
  return locked->empty() ? ErrNotFound : base::Error();
}

}  // namespace

// The lateral subquery picks each level's highest version, and the left join keeps levels that
// have none; those read as version 0 with an empty text and no effective time. The last column is
// true only if no assignment, current or ended, refers to the level, which is the same condition
// DeleteUnusedLevel applies.
base::Result<std::vector<Level>> Store::Levels(const base::Context& ctx) {
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT l.id, l.code, l.name, l.display_order, l.is_active, COALESCE(r.version_no, 0), "
      "COALESCE(r.rule_text, ''), r.effective_at, NOT EXISTS (SELECT 1 FROM "
      "enterprise_customer_level_assignments a WHERE a.customer_level_id = l.id) "
      "FROM customer_levels l LEFT JOIN LATERAL (SELECT v.version_no, v.rule_text, "
      "v.effective_at FROM customer_level_rule_versions v WHERE v.customer_level_id = l.id "
      "ORDER BY v.version_no DESC LIMIT 1) r ON true "
      "WHERE l.deleted_at IS NULL ORDER BY l.display_order, l.name, l.id");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list customer levels"));
  std::vector<Level> out;
  out.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner r(row);
    // The scanner reads columns by position and the braced initializers run from top to bottom, so
    // the fields here must stay in the order of the SELECT list.
    Level l{
        .id = r.Id(),
        .code = r.Get<std::string>(),
        .name = r.Get<std::string>(),
        .display_order = r.Get<std::int32_t>(),
        .is_active = r.Get<bool>(),
        .rule_version_no = r.Get<std::int32_t>(),
        .rule_text = r.Get<std::string>(),
        .rule_effective_at = r.OptionalTime(),
        .can_delete = r.Get<bool>(),
    };
    if (base::Error err = r.Finish("customer level")) return base::Fail(err);
    out.push_back(std::move(l));
  }
  return out;
}

// A new level starts active, as the literal true in the statement shows. Reusing $5 and $6 makes
// the created and updated stamps identical.
base::Result<Uuid> Store::CreateLevel(const base::Context& ctx, std::string_view code,
                                      std::string_view name, std::int32_t display_order,
                                      const Uuid& actor) {
  const Uuid id = base::uuid::NewV4();
  base::Result<std::int64_t> inserted = pool_.Exec(
      ctx,
      "INSERT INTO customer_levels (id, code, name, display_order, is_active, created_at, "
      "created_by, updated_at, updated_by) VALUES ($1, $2, $3, $4, true, $5, $6, $5, $6)",
      id, code, name, display_order, TimeParam(Now()), actor);
  if (!inserted) return base::Fail(ConstraintError(inserted.error()));
  return id;
}

// A deleted level matches no row, so it is handled like an unknown one through the count of
// changed rows. The error test has to come first, since there is a count only when the statement
// succeeded.
base::Error Store::UpdateLevel(const base::Context& ctx, const Uuid& level, std::string_view code,
                               std::string_view name, std::int32_t display_order, bool is_active,
                               const Uuid& actor) {
  base::Result<std::int64_t> changed = pool_.Exec(
      ctx,
      "UPDATE customer_levels SET code = $2, name = $3, display_order = $4, is_active = $5, "
      "updated_at = $6, updated_by = $7 WHERE id = $1 AND deleted_at IS NULL",
      level, code, name, display_order, is_active, TimeParam(Now()), actor);
  if (!changed) return ConstraintError(changed.error());
  return NotFoundUnlessChanged(changed);
}

// The check for use and the marking are one statement. Ended assignments count too, so a level
// that was ever assigned stays.
base::Error Store::DeleteUnusedLevel(const base::Context& ctx, const Uuid& level,
                                     const Uuid& actor) {
  const base::Time now = Now();
  base::Result<std::int64_t> changed = pool_.Exec(
      ctx,
      "UPDATE customer_levels l SET deleted_at = $2, deleted_by = $3, updated_at = $2, "
      "updated_by = $3 WHERE l.id = $1 AND l.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
      "enterprise_customer_level_assignments a WHERE a.customer_level_id = l.id)",
      level, TimeParam(now), actor);
  if (!changed) return ConstraintError(changed.error());
  if (*changed > 0) return {};
  // Zero changed rows can mean a missing level or one in use. This read only picks the error: no
  // live row gives ErrNotFound, a live one ErrLevelInUse.
  base::Result<base::pg::Rows> live =
      pool_.Query(ctx, "SELECT 1 FROM customer_levels WHERE id = $1 AND deleted_at IS NULL", level);
  if (!live) return base::Wrap(live.error(), "read customer level");
  return live->empty() ? ErrNotFound : ErrLevelInUse;
}

// Locking the level row makes concurrent additions to the same level take turns, so that two of
// them do not compute the same version number.
base::Error Store::AddRuleVersion(const base::Context& ctx, const Uuid& level,
                                  std::string_view rule_text, const Uuid& actor) {
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return tx.error();
  if (base::Error err = LockLiveRow(
          ctx, *tx, "SELECT 1 FROM customer_levels WHERE id = $1 AND deleted_at IS NULL FOR UPDATE",
          level, "lock customer level")) {
    return err;
  }
  // A statement of its own after the lock, so that it sees every version committed by an
  // addition that held the lock before.
  const base::Time now = Now();
  // The aggregate yields one row even when the level has no versions: max is then null and the
  // number becomes 0 + 1 = 1. With versions 1 and 2 stored, the next is 3.
  base::Result<std::int64_t> inserted = tx->Exec(
      ctx,
      "INSERT INTO customer_level_rule_versions (id, customer_level_id, version_no, rule_text, "
      "effective_at, created_at, created_by) "
      "SELECT $1, $2, COALESCE(max(version_no), 0) + 1, $3, $4, $4, $5 "
      "FROM customer_level_rule_versions WHERE customer_level_id = $2",
      base::uuid::NewV4(), level, rule_text, TimeParam(now), actor);
  if (!inserted) return ConstraintError(inserted.error());
  return tx->Commit(ctx);
}

// Sets, replaces or, when level is empty, removes the customer's level. The customer row is what
// gets locked, so reassignments of one customer run one after another.
base::Error Store::AssignLevel(const base::Context& ctx, const Uuid& customer,
                               const std::optional<Uuid>& level, const Uuid& actor) {
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return tx.error();
  if (base::Error err = LockLiveRow(
          ctx, *tx,
          "SELECT 1 FROM enterprise_customers WHERE id = $1 AND deleted_at IS NULL FOR UPDATE",
          customer, "lock customer")) {
    return err;
  }
  // The current assignment is read after the lock, in a statement of its own: read together
  // with the locking select it would be the version from before a concurrent reassignment that
  // held the lock, and this one would then decide on a level the customer no longer has.
  base::Result<base::pg::Rows> current =
      tx->Query(ctx,
                "SELECT customer_level_id FROM enterprise_customer_level_assignments "
                "WHERE enterprise_customer_id = $1 AND ended_at IS NULL",
                customer);
  if (!current) return base::Wrap(current.error(), "read current level");
  std::optional<Uuid> current_level;
  if (!current->empty()) {
    // Only the first row is read, which relies on a customer having at most one assignment without
    // an end time.
    base::pg::RowScanner r((*current)[0]);
    current_level = r.Id();
    if (base::Error err = r.Finish("current level")) return err;
  }
  // Also true when both are empty. Asking for the level already held writes nothing, so the
  // assignment keeps its original assigned_at.
  if (current_level == level) return tx->Commit(ctx);

  const base::Time now = Now();
  // The old assignment is closed before a new one is opened, so two are not open at once. Closing
  // zero rows is normal for a customer without a level, so the count is not checked. Moving from
  // one level to another stamps the same now as the end of the first and the start of the second,
  // leaving no gap.
  base::Result<std::int64_t> ended =
      tx->Exec(ctx,
               "UPDATE enterprise_customer_level_assignments SET ended_at = $2, ended_by = $3 "
               "WHERE enterprise_customer_id = $1 AND ended_at IS NULL",
               customer, TimeParam(now), actor);
  if (!ended) return ended.error();
  if (level) {
    base::Result<std::int64_t> inserted =
        tx->Exec(ctx,
                 "INSERT INTO enterprise_customer_level_assignments (id, enterprise_customer_id, "
                 "customer_level_id, assigned_at, assigned_by) VALUES ($1, $2, $3, $4, $5)",
                 base::uuid::NewV4(), customer, *level, TimeParam(now), actor);
    if (!inserted) return ConstraintError(inserted.error());
  }
  return tx->Commit(ctx);
}

}  // namespace customers
