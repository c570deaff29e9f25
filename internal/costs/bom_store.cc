// The BOM half of Store: links and material reference costs.
#include <string>
#include <utility>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/pg/error.h"
#include "base/pg/tx.h"
#include "internal/costs/costs.h"
#include "internal/costs/rows.h"

namespace costs {
namespace {

using base::decimal::Decimal;
using base::pg::Tx;
using base::uuid::Uuid;

// Writes of links and their commits. The deferred share total fails at COMMIT with the same
// SQLSTATE as the table's own checks; neither names a purpose constraint, so both read as a
// share that does not fit.
base::Error MapDatabaseError(const base::Error& err) {
  // A set error means failure, so the unset one returned here is success. That lets callers pass
  // the outcome of a whole transaction through, successful or not.
  if (!err) return {};
  const std::string_view state = base::pg::SqlState(err);
  // Errors without an SQLSTATE did not come from a statement the server refused. ErrNotFound or
  // ErrInvalidPurpose returned inside a transaction must reach the caller unchanged.
  if (state.empty()) return err;
  // Unique violation, for instance a second link between the same parent and material.
  if (state == "23505") return ErrConflict;
  if (state == "23514") {
    const std::string_view constraint = base::pg::ConstraintName(err);
    if (constraint == "bom_link_material_item_purpose_check" ||
        constraint == "bom_referenced_material_item_purpose_check") {
      return ErrInvalidPurpose;
    }
    return ErrCostShareExceeded;
  }
  return err;
}

// The comparison is exact, so an empty kind or one in another case is no parent kind.
bool IsParentKind(std::string_view kind) {
  return kind == "SHIPMENT" || kind == "MATERIAL_AND_LABOR";
}

// Every change of a parent's links takes this lock before its shares are summed, so that two
// writers of one parent cannot both pass the sum.
base::Error LockParent(const base::Context& ctx, Tx& tx, const Uuid& parent) {
  // Inactive and deleted parents are filtered out by the query, so they read as ErrNotFound, while
  // a live parent of the wrong kind gives ErrInvalidPurpose. The row lock lasts until the
  // transaction ends, which is what protects the later sum and write.
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx,
      "SELECT item_kind, can_quote FROM items WHERE id = $1 AND is_active AND deleted_at IS NULL "
      "FOR UPDATE",
      parent);
  if (!rows) return rows.error();
  if (rows->empty()) return ErrNotFound;
  rows::Reader r((*rows)[0]);
  const std::string kind = r.Text("item_kind");
  const bool can_quote = r.Bool("can_quote");
  // The reader's error is asked for after the columns are read; kind and can_quote mean nothing
  // until it is known to be unset.
  if (r.err()) return r.err();
  return can_quote && IsParentKind(kind) ? base::Error() : ErrInvalidPurpose;
}

// A new link's material must be usable now; an existing link's only needs to stay a usable kind,
// so that it remains editable after its material was deactivated.
base::Error LockMaterial(const base::Context& ctx, Tx& tx, const Uuid& material, bool new_link) {
  // Unlike the parent query, this one fetches inactive and deleted rows too. They are then refused
  // as ErrInvalidPurpose, and only an id without a row gives ErrNotFound.
  base::Result<base::pg::Rows> rows =
      tx.Query(ctx,
               "SELECT item_kind, can_use_as_bom_material, is_active, deleted_at IS NULL AS live "
               "FROM items WHERE id = $1 FOR UPDATE",
               material);
  if (!rows) return rows.error();
  if (rows->empty()) return ErrNotFound;
  rows::Reader r((*rows)[0]);
  bool eligible = r.Text("item_kind") == "SHIPMENT" && r.Bool("can_use_as_bom_material");
  // The flags are read only for a new link, so for an existing one neither deactivation nor
  // deletion of the material matters.
  if (new_link) eligible = eligible && r.Bool("is_active") && r.Bool("live");
  if (r.err()) return r.err();
  return eligible ? base::Error() : ErrInvalidPurpose;
}

// Adds the new share to the parent's stored shares, leaving out the link named by excluded. It
// must run after LockParent in the same transaction, or another writer could add a share between
// the sum and the write. Input without a share returns before any query.
base::Error ValidateShare(const base::Context& ctx, Tx& tx, const LinkInput& input,
                          const Uuid& excluded) {
  if (!input.cost_share) return {};
  // A sum over no rows is NULL in SQL, hence the coalesce to 0. The total travels as text so that
  // it is parsed into an exact decimal and never becomes a float.
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx,
                  "SELECT coalesce(sum(cost_share), 0)::text AS total FROM bom_links "
                  "WHERE parent_item_id = $1 AND mode = 'COST_SHARE' AND id <> $2",
                  input.parent_item_id, excluded);
  if (!row) return row.error();
  rows::Reader r(*row);
  base::Result<Decimal> total = base::decimal::Parse(r.Text("total"));
  // The read error is checked before the parse error, so that a failed read is not reported as a
  // malformed number.
  if (r.err()) return r.err();
  if (!total) return total.error();
  // Exactly one is allowed: 0.4 stored plus 0.6 gives 1 and passes, while 1 stored plus 0.1 gives
  // 1.1 and fails.
  return *total + *input.cost_share > Decimal(1, 0) ? ErrCostShareExceeded : base::Error();
}

// Both sides of a cost event are built here, so the old and new snapshots have the same keys and
// can be compared field by field.
base::json::Value CostSnapshot(std::string unit, std::string cost, std::string note) {
  return base::json::Value::Object()
      .Set("unit", base::json::Value::String(std::move(unit)))
      .Set("referenceCost", base::json::Value::String(std::move(cost)))
      .Set("note", base::json::Value::String(std::move(note)));
}

}  // namespace

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::Result<std::vector<Item>> Store::ListItems(const base::Context& ctx) {
  // The join repeats the test for a usable material, so a cost row left from before an item lost
  // that purpose is not shown. The left join keeps items without a cost, with nulls in the cost
  // columns. The coalesce makes usable false when the kind or flag is null.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT i.id::text AS id, i.code, i.name, i.item_kind, i.can_quote, "
      "coalesce(i.item_kind = 'SHIPMENT' AND i.can_use_as_bom_material, false) AS usable, "
      "r.unit, r.reference_cost::text AS reference_cost, r.note, r.cost_updated_at "
      "FROM items i LEFT JOIN material_reference_costs r ON r.material_item_id = i.id "
      "AND i.item_kind = 'SHIPMENT' AND i.can_use_as_bom_material "
      "WHERE i.is_active AND i.deleted_at IS NULL "
      "AND (i.can_quote OR (i.item_kind = 'SHIPMENT' AND i.can_use_as_bom_material)) "
      "ORDER BY i.code");
  if (!rows) return base::Fail(rows.error());
  std::vector<Item> items;
  items.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    rows::Reader r(row);
    items.push_back(Item{.id = r.Id("id"),
                         .code = r.Text("code"),
                         .name = r.Text("name"),
                         .item_kind = r.Text("item_kind"),
                         .can_quote = r.Bool("can_quote"),
                         .can_use_as_bom_material = r.Bool("usable"),
                         .reference_cost_unit = r.Text("unit"),
                         .reference_cost = r.Text("reference_cost"),
                         .reference_cost_note = r.Text("note"),
                         .cost_updated_at = r.OptionalAt("cost_updated_at")});
    // One unreadable row fails the whole list, so callers never get a partial one.
    if (r.err()) return base::Fail(r.err());
  }
  return items;
}

base::Result<std::vector<Link>> Store::ListLinks(const base::Context& ctx, const Uuid& parent) {
  // The parent itself is not looked up, so an unknown parent yields an empty list and no error.
  // The material's state is not filtered either, which keeps links to deactivated materials
  // visible and editable.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT l.id::text AS id, l.parent_item_id::text AS parent, "
      "l.material_item_id::text AS material, m.code, m.name, l.mode, l.quantity::text AS quantity, "
      "l.unit, l.cost_share::text AS cost_share, l.note, l.updated_at "
      "FROM bom_links l JOIN items m ON m.id = l.material_item_id "
      "WHERE l.parent_item_id = $1 ORDER BY m.code",
      parent);
  if (!rows) return base::Fail(rows.error());
  std::vector<Link> links;
  links.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    rows::Reader r(row);
    links.push_back(Link{.id = r.Id("id"),
                         .parent_item_id = r.Id("parent"),
                         .material_item_id = r.Id("material"),
                         .material_code = r.Text("code"),
                         .material_name = r.Text("name"),
                         .mode = r.Text("mode"),
                         .quantity = r.Text("quantity"),
                         .unit = r.Text("unit"),
                         .cost_share = r.Text("cost_share"),
                         .note = r.Text("note"),
                         .updated_at = r.At("updated_at")});
    if (r.err()) return base::Fail(r.err());
  }
  return links;
}

base::Result<Uuid> Store::CreateLink(const base::Context& ctx, const Uuid& actor,
                                     const LinkInput& input, base::Time now) {
  // Decided from the input alone, before any lookup, so an unknown id linked to itself is also
  // ErrInvalidPurpose and not ErrNotFound.
  if (input.parent_item_id == input.material_item_id) return base::Fail(ErrInvalidPurpose);
  const Uuid id = base::uuid::NewV4();
  const base::Error err = base::pg::InTx(ctx, pool_, {}, [&](Tx& tx) -> base::Error {
    // The parent lock comes first because the sum in ValidateShare relies on it. The order also
    // decides which error wins: a missing parent is reported before a missing material, and both
    // before an excessive share.
    if (base::Error e = LockParent(ctx, tx, input.parent_item_id)) return e;
    if (base::Error e = LockMaterial(ctx, tx, input.material_item_id, true)) return e;
    // A new link has no stored share to leave out. The nil id matches no link made here, since
    // those get random version 4 ids.
    if (base::Error e = ValidateShare(ctx, tx, input, Uuid())) return e;
    return rows::ErrorOf(tx.Exec(
        ctx,
        "INSERT INTO bom_links (id, parent_item_id, material_item_id, mode, quantity, "
        "unit, cost_share, note, updated_at, updated_by) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        id, input.parent_item_id, input.material_item_id, input.mode,
        rows::DecimalOrNull(input.quantity), rows::TextOrNull(input.unit),
        rows::DecimalOrNull(input.cost_share), rows::TextOrNull(input.note), rows::At(now), actor));
  });
  // Mapped outside the transaction call, because the deferred share total fails only at the
  // commit, after the body has returned success.
  if (err) return base::Fail(MapDatabaseError(err));
  return id;
}

base::Error Store::UpdateLink(const base::Context& ctx, const Uuid& actor, const Uuid& link_id,
                              const LinkInput& input, base::Time now) {
  return MapDatabaseError(base::pg::InTx(ctx, pool_, {}, [&](Tx& tx) -> base::Error {
    // Locking the link first keeps its parent and material fixed while they are compared and their
    // items locked, and makes a concurrent delete of the same link wait.
    base::Result<base::pg::Rows> stored =
        tx.Query(ctx,
                 "SELECT parent_item_id::text AS parent, material_item_id::text AS material "
                 "FROM bom_links WHERE id = $1 FOR UPDATE",
                 link_id);
    if (!stored) return stored.error();
    if (stored->empty()) return ErrNotFound;
    rows::Reader r((*stored)[0]);
    const Uuid parent = r.Id("parent");
    const Uuid material = r.Id("material");
    if (r.err()) return r.err();
    // A link cannot be moved to another pair. The input has to repeat the stored parent and
    // material, and a difference is refused before any item is locked.
    if (parent != input.parent_item_id || material != input.material_item_id) {
      return ErrInvalidPurpose;
    }
    if (base::Error e = LockParent(ctx, tx, parent)) return e;
    if (base::Error e = LockMaterial(ctx, tx, material, false)) return e;
    // The link's own stored share is left out, since the new one replaces it. A sole link going
    // from 1 to 0.6 is checked as 0 + 0.6, not 1.6.
    if (base::Error e = ValidateShare(ctx, tx, input, link_id)) return e;
    // Every editable column is overwritten, so this is a full replacement: a value absent from the
    // input does not keep the stored one.
    return rows::ErrorOf(tx.Exec(
        ctx,
        "UPDATE bom_links SET mode = $2, quantity = $3, unit = $4, cost_share = $5, "
        "note = $6, updated_at = $7, updated_by = $8 WHERE id = $1",
        link_id, input.mode, rows::DecimalOrNull(input.quantity), rows::TextOrNull(input.unit),
        rows::DecimalOrNull(input.cost_share), rows::TextOrNull(input.note), rows::At(now), actor));
  }));
}

base::Error Store::DeleteLink(const base::Context& ctx, const Uuid& link_id) {
  // The parent is locked like every other write of its links, in the same order as an update
  // (link, then parent), so that a delete racing an update of one link cannot deadlock.
  return base::pg::InTx(ctx, pool_, {}, [&](Tx& tx) -> base::Error {
    base::Result<base::pg::Rows> link = tx.Query(
        ctx, "SELECT parent_item_id::text AS parent FROM bom_links WHERE id = $1 FOR UPDATE",
        link_id);
    if (!link) return link.error();
    if (link->empty()) return ErrNotFound;
    rows::Reader r((*link)[0]);
    const Uuid parent = r.Id("parent");
    if (r.err()) return r.err();
    // Only the lock is wanted here. The parent's state and kind are not checked, so links of a
    // parent that was deactivated or may no longer be quoted can still be deleted.
    base::Result<std::int64_t> locked =
        tx.Exec(ctx, "SELECT 1 FROM items WHERE id = $1 FOR UPDATE", parent);
    if (!locked) return locked.error();
    base::Result<std::int64_t> deleted =
        tx.Exec(ctx, "DELETE FROM bom_links WHERE id = $1", link_id);
    if (!deleted) return deleted.error();
    return *deleted == 0 ? ErrNotFound : base::Error();
  });
}

base::Error Store::UpsertReferenceCost(const base::Context& ctx, const Uuid& actor,
                                       const Uuid& material, const ReferenceCostInput& input,
                                       base::Time now) {
  // Rendered with four decimals so that it compares as text with the stored cost: an input of 80
  // becomes "80.0000" and is recognized as a repetition below.
  const std::string cost = input.reference_cost.ToFixed(4);
  return base::pg::InTx(ctx, pool_, {}, [&](Tx& tx) -> base::Error {
    // The item row exists even before the first cost does, so locking it makes two first writers
    // of one material take turns, which a lock on the cost row could not do.
    base::Result<base::pg::Rows> item =
        tx.Query(ctx,
                 "SELECT item_kind, can_use_as_bom_material, deleted_at IS NULL AS live FROM items "
                 "WHERE id = $1 FOR UPDATE",
                 material);
    if (!item) return item.error();
    if (item->empty()) return ErrNotFound;
    rows::Reader r((*item)[0]);
    // is_active is deliberately not part of the test: an inactive material may carry a cost, a
    // deleted one may not.
    const bool eligible =
        r.Text("item_kind") == "SHIPMENT" && r.Bool("can_use_as_bom_material") && r.Bool("live");
    if (r.err()) return r.err();
    if (!eligible) return ErrInvalidPurpose;

    // A null note is read as an empty string, the form in which the input carries a missing note,
    // so the two compare equal.
    base::Result<base::pg::Rows> existing =
        tx.Query(ctx,
                 "SELECT unit, reference_cost::text AS cost, coalesce(note, '') AS note "
                 "FROM material_reference_costs WHERE material_item_id = $1 FOR UPDATE",
                 material);
    if (!existing) return existing.error();
    std::optional<base::json::Value> previous;
    if (!existing->empty()) {
      rows::Reader old((*existing)[0]);
      std::string unit = old.Text("unit");
      std::string old_cost = old.Text("cost");
      std::string note = old.Text("note");
      if (old.err()) return old.err();
      // A repetition changes nothing, so that cost_updated_at keeps saying when the cost last
      // really changed.
      if (unit == input.unit && old_cost == cost && note == input.note) return {};
      previous = CostSnapshot(std::move(unit), std::move(old_cost), std::move(note));
    }

    // The same time goes into cost_updated_at and updated_at. A change of the unit or the note
    // alone therefore moves cost_updated_at as well.
    base::Result<std::int64_t> written = tx.Exec(
        ctx,
        "INSERT INTO material_reference_costs (material_item_id, unit, reference_cost, "
        "cost_updated_at, note, updated_at, updated_by) VALUES ($1, $2, $3, $4, $5, $4, $6) "
        "ON CONFLICT (material_item_id) DO UPDATE SET unit = EXCLUDED.unit, "
        "reference_cost = EXCLUDED.reference_cost, cost_updated_at = EXCLUDED.cost_updated_at, "
        "note = EXCLUDED.note, updated_at = EXCLUDED.updated_at, updated_by = EXCLUDED.updated_by",
        material, input.unit, cost, rows::At(now), rows::TextOrNull(input.note), actor);
    if (!written) return written.error();
    // The first cost of a material replaces nothing, so it leaves no event.
    if (!previous) return {};
    // Written in the same transaction as the cost, so a change and its event are stored together
    // or not at all.
    return rows::ErrorOf(tx.Exec(
        ctx,
        "INSERT INTO material_reference_cost_events (id, material_item_id, "
        "previous_snapshot, new_snapshot, changed_at, changed_by) "
        "VALUES ($1, $2, $3::jsonb, $4::jsonb, $5, $6)",
        base::uuid::NewV4(), material, base::json::Write(*previous),
        base::json::Write(CostSnapshot(input.unit, cost, input.note)), rows::At(now), actor));
  });
}

}  // namespace costs
