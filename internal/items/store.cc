/*
 * Writes items, their prices and their place in the primary classification tree, and reads the
 * price history. Each public writing method opens one transaction through InTransaction and hands
 * it to file-local functions, which work on that transaction and never commit it, so BulkSave can
 * chain the same steps into one all-or-nothing save. Changes to existing rows first lock the row
 * and, where an expected version is given, refuse if the stored one differs. Amounts pass through
 * normalizePrice before they reach SQL. Bulk creates try a few set statements first and fall back
 * to single rows behind a savepoint.
 */
#include "internal/items/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/pg/error.h"
#include "base/unicode/unicode.h"
#include "internal/items/sql.h"

namespace items {
namespace {

using base::uuid::Uuid;
namespace decimal = base::decimal;

// numeric(19,4) holds fifteen whole digits.
const decimal::Decimal kPriceLimit(1'000'000'000'000'000, 0);
// A coefficient and a power of ten: 105 with -2 is 1.05, the divisor that takes a tax-inclusive
// amount to its net.
const decimal::Decimal kTaxFactor(105, -2);
// This has to match the scale of numeric(19,4), and with it kPriceLimit: 19 digits less 4 decimals
// leave the 15 whole digits. The text comparison in updatePrice also relies on it.
constexpr int kPricePlaces = 4;

// The guard trigger's constraint name on items whose BOM use forbids the change.
constexpr std::string_view kBomMaterialGuard = "bom_referenced_material_item_purpose_check";

// Text made only of spaces becomes empty, which callers treat as not given: a blank code is drawn
// from the sequence and a blank change reason is stored as NULL.
std::string Trimmed(std::string_view s) { return std::string(base::unicode::TrimSpace(s)); }

// A new item version strictly after the stored one at the database's microsecond precision,
// even when two updates read the same clock.
base::Time NextVersion(base::Time stored, base::Time now) {
  // With a stored version of 1,000,005 microseconds and a clock that reads 1,000,000, the result
  // is 1,000,006. Without the step an update could leave the version unchanged or move it back,
  // and a stale editor would pass the check in updateItem.
  return now > stored ? now : base::Time::FromUnixMicros(stored.UnixMicros() + 1);
}

// Drops the row count, so it suits statements for which zero rows is a good outcome, such as
// deleting a placement that does not exist.
base::Error ErrorOf(const base::Result<std::int64_t>& r) { return r ? base::Error() : r.error(); }

base::Error replacePrimaryClassification(const base::Context& ctx, base::pg::Tx& tx,
                                         const Uuid& item_id, const Uuid& actor,
                                         const std::optional<Uuid>& node_id, base::Time now) {
  // No node means that the item leaves the primary tree; its placements in other trees stay. The
  // delete does not ask whether the tree is active, so an item can be taken out of an inactive
  // primary tree although it cannot be put into one.
  if (!node_id) {
    return ErrorOf(tx.Exec(ctx,
                           "DELETE FROM item_classifications WHERE item_id = $1"
                           " AND classification_tree_id IN (SELECT id FROM classification_trees"
                           " WHERE is_primary AND deleted_at IS NULL)",
                           item_id));
  }
  // The tree id is read from the node itself, so the row written below cannot pair a node with a
  // foreign tree. A node that is inactive, deleted or outside the active primary tree counts as
  // not found. primaryTrees repeats these conditions for bulk saves, and the two must stay alike.
  base::Result<base::pg::Row> tree =
      tx.QueryRow(ctx,
                  "SELECT n.classification_tree_id::text FROM classification_nodes n"
                  " JOIN classification_trees t ON t.id = n.classification_tree_id"
                  " WHERE n.id = $1 AND n.is_active AND n.deleted_at IS NULL"
                  " AND t.is_primary AND t.is_active AND t.deleted_at IS NULL",
                  *node_id);
  if (!tree) return base::Is(tree.error(), base::pg::kNoRows) ? ErrNotFound : tree.error();
  base::Result<std::string> tree_id = tree->Get<std::string>(0);
  if (!tree_id) return tree_id.error();
  // An item has at most one node per tree, so moving it overwrites the existing row. That row
  // keeps its own id and the freshly made one goes unused, while created_at and created_by then
  // tell of the latest move.
  return ErrorOf(tx.Exec(ctx,
                         "INSERT INTO item_classifications (id, item_id, classification_tree_id,"
                         " classification_node_id, created_at, created_by)"
                         " VALUES ($1, $2, $3::uuid, $4, $5, $6)"
                         " ON CONFLICT (item_id, classification_tree_id) DO UPDATE SET"
                         " classification_node_id = EXCLUDED.classification_node_id,"
                         " created_at = EXCLUDED.created_at, created_by = EXCLUDED.created_by",
                         base::uuid::NewV4(), item_id, *tree_id, *node_id, sql::At(now), actor));
}

// Inserts a price entry for a live item; ErrNotFound when there is none.
base::Result<Uuid> insertPrice(const base::Context& ctx, base::pg::Tx& tx, const Uuid& item_id,
                               const Uuid& actor, const PriceInput& input, base::Time now) {
  // The amount is checked before the item is looked up, so a bad price for a missing item is
  // reported as a bad price.
  base::Result<NormalizedPrice> price =
      normalizePrice(input.original_price, input.original_tax_basis);
  if (!price) return base::Fail(price.error());
  const Uuid id = base::uuid::NewV4();
  const std::string unit = Trimmed(input.unit);
  // Selecting from items makes the check for a live item part of the insert: a missing or deleted
  // item gives zero rows, tested below. The unit is sent once and fills both unit and
  // normalized_unit. Each new entry starts active.
  base::Result<std::int64_t> inserted = tx.Exec(
      ctx,
      "INSERT INTO item_price_entries (id, item_id, unit, normalized_unit, pricing_kind,"
      " original_tax_basis, original_price, normalized_net_price, price_updated_at, is_active,"
      " created_at, created_by, updated_at, updated_by)"
      " SELECT $1::uuid, i.id, $3::text, $3::text, 'FIXED', $4::text, $5::numeric, $6::numeric,"
      " $7::timestamptz, true, $7::timestamptz, $8::uuid, $7::timestamptz, $8::uuid"
      " FROM items i WHERE i.id = $2 AND i.deleted_at IS NULL",
      id, item_id, unit, input.original_tax_basis, price->entered, price->net, sql::At(now), actor);
  if (!inserted) return base::Fail(mapConstraintError(inserted.error()));
  if (*inserted == 0) return base::Fail(ErrNotFound);
  return id;
}

// drawn_code, when given, is the number already drawn for a blank code.
base::Result<Uuid> createItem(const base::Context& ctx, base::pg::Tx& tx, const Uuid& actor,
                              const CreateItemInput& input, base::Time now,
                              std::string_view drawn_code = {}) {
  // Tested before the first write, so no sequence number is used up. Having one initial price is
  // enough, since insertPrice makes every entry active.
  if (input.can_quote && input.initial_prices.empty()) return base::Fail(ErrPriceRequired);
  const Uuid id = base::uuid::NewV4();
  std::string code = Trimmed(input.code);
  // The caller's own code wins, then a number already drawn by drawCodes, then a fresh one. A bulk
  // save that runs again can thus keep the codes of its first attempt.
  if (code.empty() && !drawn_code.empty()) {
    code = std::string(drawn_code);
  } else if (code.empty()) {
    // Drawn outside the transaction's reach: a failed insert still uses the number up.
    base::Result<base::pg::Row> next = tx.QueryRow(ctx, "SELECT nextval('item_code_sequence')");
    if (!next) return base::Fail(next.error());
    base::Result<std::int64_t> n = next->Get<std::int64_t>(0);
    if (!n) return base::Fail(n.error());
    // The number is padded to six digits but not cut: 42 gives ITM-000042 and 1234567 gives
    // ITM-1234567. drawCodes uses the same format, and both must change together.
    code = fmt::format("ITM-{:06d}", *n);
  }
  base::Result<std::int64_t> inserted =
      tx.Exec(ctx,
              "INSERT INTO items (id, code, name, description, item_kind, can_quote,"
              " can_use_as_bom_material, is_floating_price, is_active, created_at, created_by,"
              " updated_at, updated_by)"
              " VALUES ($1, $2, $3, NULLIF($4::text, ''), $5, $6, $7, $8, true, $9, $10, $9, $10)",
              id, code, input.name, input.description, input.item_kind, input.can_quote,
              input.can_use_as_bom_material, input.is_floating_price, sql::At(now), actor);
  if (!inserted) return base::Fail(mapConstraintError(inserted.error()));
  // Prices and placement come after the item row, because insertPrice finds the item by selecting
  // it; the row is visible within its own transaction.
  for (const PriceInput& price : input.initial_prices) {
    if (auto added = insertPrice(ctx, tx, id, actor, price, now); !added) {
      return base::Fail(added.error());
    }
  }
  if (base::Error err =
          replacePrimaryClassification(ctx, tx, id, actor, input.classification_node_id, now)) {
    return base::Fail(err);
  }
  return id;
}

using TextArray = std::vector<std::optional<std::string>>;

// Elements travel as text whatever the column, and the SQL casts the whole array, as in $1::uuid[]
// or $6::bool[].
base::pg::Param ArrayOf(const TextArray& elements) { return base::pg::Param::Array(elements); }

// The codes of the creates in order, blank ones drawn from the sequence in one statement (in
// ascending order, as one create after another would draw them).
base::Result<std::vector<std::string>> drawCodes(const base::Context& ctx, base::pg::Tx& tx,
                                                 std::span<const CreateItemInput> creates) {
  std::vector<std::string> codes;
  codes.reserve(creates.size());
  std::size_t blanks = 0;
  for (const CreateItemInput& c : creates) {
    codes.push_back(Trimmed(c.code));
    if (codes.back().empty()) ++blanks;
  }
  // When every row brings its own code, the sequence is left alone and a round trip is saved.
  if (blanks == 0) return codes;
  base::Result<base::pg::Rows> drawn =
      tx.Query(ctx, "SELECT nextval('item_code_sequence') FROM generate_series(1, $1)",
               static_cast<std::int64_t>(blanks));
  if (!drawn) return base::Fail(drawn.error());
  std::vector<std::int64_t> numbers;
  numbers.reserve(blanks);
  for (const base::pg::Row& row : *drawn) {
    base::Result<std::int64_t> n = row.Get<std::int64_t>(0);
    if (!n) return base::Fail(n.error());
    numbers.push_back(*n);
  }
  // The loop below advances through numbers once for each blank without testing for the end, so
  // the counts have to agree first.
  if (numbers.size() != blanks) return base::Fail("item code sequence: short draw");
  // The query states no order for its rows, so the ascending order is made here.
  std::ranges::sort(numbers);
  auto next = numbers.begin();
  // With codes A, blank, B, blank and the numbers 7 and 8, the result is A, ITM-000007, B,
  // ITM-000008. Positions are kept, so codes[i] still belongs to creates[i].
  for (std::string& code : codes) {
    if (code.empty()) code = fmt::format("ITM-{:06d}", *next++);
  }
  return codes;
}

// The primary tree of each given node that is live and active in a live, active primary tree.
base::Result<std::map<Uuid, std::string>> primaryTrees(const base::Context& ctx, base::pg::Tx& tx,
                                                       const TextArray& node_ids) {
  // A node that does not qualify is simply missing from the map and is no error here; insertItems
  // takes the gap as its sign to give up. A node listed by several creates needs only one entry.
  std::map<Uuid, std::string> trees;
  if (node_ids.empty()) return trees;
  base::Result<base::pg::Rows> rows =
      tx.Query(ctx,
               "SELECT n.id::text, n.classification_tree_id::text FROM classification_nodes n"
               " JOIN classification_trees t ON t.id = n.classification_tree_id"
               " WHERE n.id = ANY($1::uuid[]) AND n.is_active AND n.deleted_at IS NULL"
               " AND t.is_primary AND t.is_active AND t.deleted_at IS NULL",
               ArrayOf(node_ids));
  if (!rows) return base::Fail(rows.error());
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    const Uuid node = s.Id();
    std::string tree = s.Get<std::string>();
    if (base::Error err = s.Finish("classification node")) return base::Fail(err);
    trees.emplace(node, std::move(tree));
  }
  return trees;
}

// The set-statement form of the creates of a bulk save, for batches where every create passes the
// checks made before writing; false when one does not, and nothing was written.
base::Result<bool> insertItems(const base::Context& ctx, base::pg::Tx& tx, const Uuid& actor,
                               std::span<const CreateItemInput> creates,
                               const std::vector<std::string>& codes,
                               const std::map<Uuid, std::string>& trees, base::Time now) {
  // Three groups of parallel arrays, one group for each table. Within a group, position i
  // describes one row, so each push has to be matched in all of the group's arrays: unnest fills a
  // shorter array with NULL rather than failing.
  TextArray ids, names, descriptions, kinds, quotes, materials, floating;
  TextArray price_ids, price_items, units, bases, entered, nets;
  TextArray placement_ids, placement_items, placement_trees, placement_nodes;
  // PostgreSQL reads t and f as the text form of a boolean.
  const auto flag = [](bool b) { return std::optional<std::string>(b ? "t" : "f"); };
  for (std::size_t i = 0; i < creates.size(); ++i) {
    const CreateItemInput& c = creates[i];
    // The id is made here and not by the database, so that prices and placements can name their
    // item before it is inserted.
    const std::string id = base::uuid::NewV4().ToString();
    ids.push_back(id);
    names.push_back(c.name);
    descriptions.push_back(c.description);
    kinds.push_back(c.item_kind);
    quotes.push_back(flag(c.can_quote));
    materials.push_back(flag(c.can_use_as_bom_material));
    floating.push_back(flag(c.is_floating_price));
    // Each price repeats the id of its item: a create A with two prices and a create B with one
    // give price_items of A, A, B.
    for (const PriceInput& p : c.initial_prices) {
      base::Result<NormalizedPrice> price = normalizePrice(p.original_price, p.original_tax_basis);
      // False instead of the error itself, because an earlier row might fail for another reason
      // when run alone; createItems then finds the error that comes first. This and the test of
      // the node below run before the first insert, which is why false means nothing was written.
      if (!price) return false;
      price_ids.push_back(base::uuid::NewV4().ToString());
      price_items.push_back(id);
      units.push_back(Trimmed(p.unit));
      bases.push_back(p.original_tax_basis);
      entered.push_back(price->entered);
      nets.push_back(price->net);
    }
    if (c.classification_node_id) {
      auto tree = trees.find(*c.classification_node_id);
      if (tree == trees.end()) return false;
      placement_ids.push_back(base::uuid::NewV4().ToString());
      placement_items.push_back(id);
      placement_trees.push_back(tree->second);
      placement_nodes.push_back(c.classification_node_id->ToString());
    }
  }
  TextArray code_texts(codes.begin(), codes.end());
  // WITH ORDINALITY numbers the array positions, and ordering by that number inserts the rows in
  // the order of the creates. An empty description is stored as NULL, as in createItem.
  base::Result<std::int64_t> items = tx.Exec(
      ctx,
      "INSERT INTO items (id, code, name, description, item_kind, can_quote,"
      " can_use_as_bom_material, is_floating_price, is_active, created_at, created_by,"
      " updated_at, updated_by)"
      " SELECT r.id, r.code, r.name, NULLIF(r.description, ''), r.kind, r.quote, r.material,"
      " r.floating, true, $9::timestamptz, $10::uuid, $9::timestamptz, $10::uuid"
      " FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[], $5::text[], $6::bool[],"
      " $7::bool[], $8::bool[]) WITH ORDINALITY"
      " AS r (id, code, name, description, kind, quote, material, floating, n) ORDER BY r.n",
      ArrayOf(ids), ArrayOf(code_texts), ArrayOf(names), ArrayOf(descriptions), ArrayOf(kinds),
      ArrayOf(quotes), ArrayOf(materials), ArrayOf(floating), sql::At(now), actor);
  // The error is left unmapped, as createItems does not pass it on: it rolls back and lets
  // createItem produce the mapped one.
  if (!items) return base::Fail(items.error());
  if (!price_ids.empty()) {
    base::Result<std::int64_t> prices = tx.Exec(
        ctx,
        "INSERT INTO item_price_entries (id, item_id, unit, normalized_unit, pricing_kind,"
        " original_tax_basis, original_price, normalized_net_price, price_updated_at, is_active,"
        " created_at, created_by, updated_at, updated_by)"
        " SELECT r.id, r.item_id, r.unit, r.unit, 'FIXED', r.basis, r.entered, r.net,"
        " $7::timestamptz, true, $7::timestamptz, $8::uuid, $7::timestamptz, $8::uuid"
        " FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::numeric[],"
        " $6::numeric[]) WITH ORDINALITY AS r (id, item_id, unit, basis, entered, net, n)"
        " ORDER BY r.n",
        ArrayOf(price_ids), ArrayOf(price_items), ArrayOf(units), ArrayOf(bases), ArrayOf(entered),
        ArrayOf(nets), sql::At(now), actor);
    if (!prices) return base::Fail(prices.error());
  }
  if (!placement_ids.empty()) {
    base::Result<std::int64_t> placed =
        tx.Exec(ctx,
                "INSERT INTO item_classifications (id, item_id, classification_tree_id,"
                " classification_node_id, created_at, created_by)"
                " SELECT r.id, r.item_id, r.tree_id, r.node_id, $5::timestamptz, $6::uuid"
                " FROM unnest($1::uuid[], $2::uuid[], $3::uuid[], $4::uuid[]) WITH ORDINALITY"
                " AS r (id, item_id, tree_id, node_id, n) ORDER BY r.n",
                ArrayOf(placement_ids), ArrayOf(placement_items), ArrayOf(placement_trees),
                ArrayOf(placement_nodes), sql::At(now), actor);
    if (!placed) return base::Fail(placed.error());
  }
  return true;
}

// The creates of a bulk save, in a handful of statements instead of several round trips a row.
// A batch that fails anywhere runs again through createItem one row at a time (with the codes
// already drawn), so that it ends with exactly the error the first failing row gives alone.
base::Error createItems(const base::Context& ctx, base::pg::Tx& tx, const Uuid& actor,
                        std::span<const CreateItemInput> creates, base::Time now) {
  if (creates.empty()) return {};
  const auto one_by_one = [&](const std::vector<std::string>& codes) -> base::Error {
    for (std::size_t i = 0; i < creates.size(); ++i) {
      // With no codes drawn yet, createItem gets an empty view and draws for itself. Otherwise
      // codes[i] counts only for a blank code, since createItem looks at the input's own code
      // first.
      auto created = createItem(ctx, tx, actor, creates[i], now,
                                codes.empty() ? std::string_view() : codes[i]);
      if (!created) return created.error();
    }
    return {};
  };
  TextArray node_ids;
  for (const CreateItemInput& c : creates) {
    // Single rows are used at once, rather than ErrPriceRequired returned, because an earlier row
    // may have its own error. If the first create has a code already taken and the second lacks a
    // price, the answer is the first one's conflict.
    if (c.can_quote && c.initial_prices.empty()) return one_by_one({});
    if (c.classification_node_id) node_ids.push_back(c.classification_node_id->ToString());
  }
  base::Result<std::map<Uuid, std::string>> trees = primaryTrees(ctx, tx, node_ids);
  if (!trees) return trees.error();
  base::Result<std::vector<std::string>> codes = drawCodes(ctx, tx, creates);
  if (!codes) return codes.error();
  constexpr std::string_view kSavepoint = "bulk_creates";
  // PostgreSQL refuses further statements in a transaction after one has failed, until it is
  // rolled back to a savepoint. Without this one, the second attempt below could not run.
  if (base::Error err = tx.Savepoint(ctx, kSavepoint)) return err;
  base::Result<bool> inserted = insertItems(ctx, tx, actor, creates, *codes, *trees, now);
  // Success needs both a result and the value true. An error and a plain false take the same way
  // back, though after false there is nothing to undo.
  if (inserted && *inserted) return tx.Release(ctx, kSavepoint);
  if (base::Error err = tx.RollbackTo(ctx, kSavepoint)) return err;
  // A rollback does not return sequence numbers, so the codes already drawn are handed on instead
  // of drawing a second set and leaving a gap.
  return one_by_one(*codes);
}

// The live (deleted false) or deleted item's version, its row locked; ErrNotFound otherwise.
base::Result<base::Time> lockItem(const base::Context& ctx, base::pg::Tx& tx, const Uuid& item_id,
                                  bool deleted) {
  // The lock lasts until the transaction ends. A second writer waits here, then reads the version
  // the first one committed, so its comparison with the expected version fails instead of
  // overwriting the change. If the first one deleted the item, the row no longer matches and the
  // second gets ErrNotFound.
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx,
                  "SELECT updated_at FROM items WHERE id = $1 AND (deleted_at IS NOT NULL) = $2"
                  " FOR UPDATE",
                  item_id, deleted);
  if (!row) return base::Fail(base::Is(row.error(), base::pg::kNoRows) ? ErrNotFound : row.error());
  base::pg::RowScanner s(*row);
  const base::Time at = s.Time();
  if (base::Error err = s.Finish("item version")) return base::Fail(err);
  return at;
}

base::Error updateItem(const base::Context& ctx, base::pg::Tx& tx, const Uuid& item_id,
                       const Uuid& actor, const UpdateItemInput& input, base::Time now) {
  base::Result<base::Time> stored = lockItem(ctx, tx, item_id, false);
  if (!stored) return stored.error();
  // The comparison is exact, so the caller has to send back the version just as it was read, down
  // to the microsecond.
  if (*stored != input.expected_item_updated_at) return ErrConflict;
  const base::Time version = NextVersion(*stored, now);
  // A quotable item needs at least one active, live price. Since the item row is locked here and
  // updatePrice locks it too, a price cannot be switched off through updatePrice between this
  // count and the commit.
  if (input.can_quote) {
    base::Result<base::pg::Row> prices =
        tx.QueryRow(ctx,
                    "SELECT count(*) FROM item_price_entries"
                    " WHERE item_id = $1 AND is_active AND deleted_at IS NULL",
                    item_id);
    if (!prices) return prices.error();
    base::Result<std::int64_t> count = prices->Get<std::int64_t>(0);
    if (!count) return count.error();
    if (*count == 0) return ErrPriceRequired;
  }
  base::Result<std::int64_t> updated = tx.Exec(
      ctx,
      "UPDATE items SET name = $2, description = NULLIF($3::text, ''), item_kind = $4,"
      " can_quote = $5, can_use_as_bom_material = $6, is_floating_price = $7, is_active = $8,"
      " updated_at = $9, updated_by = $10 WHERE id = $1 AND deleted_at IS NULL",
      item_id, input.name, input.description, input.item_kind, input.can_quote,
      input.can_use_as_bom_material, input.is_floating_price, input.is_active, sql::At(version),
      actor);
  // A trigger may refuse the change when the item is in use as BOM material; the mapping turns
  // that into ErrBOMMaterialInUse.
  if (!updated) return mapConstraintError(updated.error());
  if (*updated == 0) return ErrNotFound;
  // The input replaces the placement as well: an update without a node id takes the item out of
  // the primary tree rather than leaving it where it was.
  return replacePrimaryClassification(ctx, tx, item_id, actor, input.classification_node_id, now);
}

base::Error setItemDeleted(const base::Context& ctx, base::pg::Tx& tx, const Uuid& item_id,
                           const Uuid& actor, bool deleted, std::optional<base::Time> expected,
                           base::Time now) {
  // Deleting looks for a live item and restoring for a deleted one, so repeating either gives
  // ErrNotFound instead of changing the row again.
  base::Result<base::Time> stored = lockItem(ctx, tx, item_id, !deleted);
  if (!stored) return stored.error();
  // Only bulk deletes give an expected version; Store::SetItemDeleted passes none and acts on
  // whatever version is stored.
  if (expected && *stored != *expected) return ErrConflict;
  base::Result<std::int64_t> changed =
      deleted ? tx.Exec(ctx,
                        "UPDATE items SET deleted_at = $2, deleted_by = $3, updated_at = $2,"
                        " updated_by = $3 WHERE id = $1 AND deleted_at IS NULL",
                        item_id, sql::At(now), actor)
              : tx.Exec(ctx,
                        "UPDATE items SET deleted_at = NULL, deleted_by = NULL, updated_at = $2,"
                        " updated_by = $3 WHERE id = $1 AND deleted_at IS NOT NULL",
                        item_id, sql::At(now), actor);
  if (!changed) return mapConstraintError(changed.error());
  return *changed == 0 ? ErrNotFound : base::Error();
}

base::Error updatePrice(const base::Context& ctx, base::pg::Tx& tx, const Uuid& price_id,
                        const Uuid& actor, const UpdatePriceInput& input, base::Time now) {
  // The row is locked before its version is compared, so the values read here are still the
  // current ones when they are written to the history as the previous price.
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx,
                  "SELECT item_id::text, original_tax_basis, original_price::text,"
                  " normalized_net_price::text, price_updated_at, is_active FROM item_price_entries"
                  " WHERE id = $1 AND deleted_at IS NULL FOR UPDATE",
                  price_id);
  if (!row) return base::Is(row.error(), base::pg::kNoRows) ? ErrNotFound : row.error();
  base::pg::RowScanner s(*row);
  const Uuid item_id = s.Id();
  const std::string basis = s.Get<std::string>();
  const std::string entered = s.Get<std::string>();
  const std::string net = s.Get<std::string>();
  const base::Time version = s.Time();
  const bool was_active = s.Get<bool>();
  if (base::Error err = s.Finish("price entry")) return err;
  // A different error from updateItem's ErrConflict, so that the client can tell a stale price
  // from a stale item.
  if (version != input.expected_price_updated_at) return ErrPriceVersion;

  // Locking the item makes price changes of one item take turns. Without it, two transactions
  // switching off two different prices could each count the other's as still active, and a
  // quotable item would end up with none.
  base::Result<base::pg::Row> item = tx.QueryRow(
      ctx, "SELECT can_quote FROM items WHERE id = $1 AND deleted_at IS NULL FOR UPDATE", item_id);
  if (!item) return base::Is(item.error(), base::pg::kNoRows) ? ErrNotFound : item.error();
  base::Result<bool> can_quote = item->Get<bool>(0);
  if (!can_quote) return can_quote.error();

  base::Result<NormalizedPrice> price =
      normalizePrice(input.original_price, input.original_tax_basis);
  if (!price) return price.error();
  // The last active price of a quotable item cannot be switched off. With two active entries,
  // switching off the first finds one other and passes; switching off the second then finds none
  // and is refused.
  if (!input.is_active && *can_quote) {
    base::Result<base::pg::Row> others =
        tx.QueryRow(ctx,
                    "SELECT count(*) FROM item_price_entries"
                    " WHERE item_id = $1 AND id <> $2 AND is_active AND deleted_at IS NULL",
                    item_id, price_id);
    if (!others) return others.error();
    base::Result<std::int64_t> count = others->Get<std::int64_t>(0);
    if (!count) return count.error();
    if (*count == 0) return ErrPriceRequired;
  }
  // The stored texts carry four decimals, as the normalised ones do, so text equality is value
  // equality.
  const bool price_changed =
      input.original_tax_basis != basis || price->entered != entered || price->net != net;
  // Switching the entry on or off moves its version although the price is the same. Saving
  // unchanged values does not: a stored 100.0000 and an entered 100 compare equal, so
  // price_updated_at stays and another editor's expected version remains valid. The row's
  // updated_at moves in each case.
  const bool version_changes = price_changed || input.is_active != was_active;
  base::Result<std::int64_t> updated =
      tx.Exec(ctx,
              "UPDATE item_price_entries SET original_tax_basis = $2, original_price = $3::numeric,"
              " normalized_net_price = $4::numeric,"
              " price_updated_at = CASE WHEN $5 THEN $6 ELSE price_updated_at END,"
              " is_active = $7, updated_at = $6, updated_by = $8 WHERE id = $1",
              price_id, input.original_tax_basis, price->entered, price->net, version_changes,
              sql::At(now), input.is_active, actor);
  if (!updated) return updated.error();
  // The history records price changes only, so a change of is_active alone leaves no event.
  if (!price_changed) return {};
  const std::string reason = Trimmed(input.change_reason);
  // Written in the same transaction as the new price, so the two stand or fall together. Old and
  // new values are both stored in full, and changed_at equals the entry's new price_updated_at.
  return ErrorOf(tx.Exec(
      ctx,
      "INSERT INTO item_price_change_events (id, item_price_entry_id, previous_original_tax_basis,"
      " previous_original_price, previous_normalized_net_price, new_original_tax_basis,"
      " new_original_price, new_normalized_net_price, change_reason, changed_at, changed_by)"
      " VALUES ($1, $2, $3, $4::numeric, $5::numeric, $6, $7::numeric, $8::numeric,"
      " NULLIF($9::text, ''), $10, $11)",
      base::uuid::NewV4(), price_id, basis, entered, net, input.original_tax_basis, price->entered,
      price->net, reason, sql::At(now), actor));
}

// Runs fn in one read-committed transaction, committing when it succeeds.
base::Error InTransaction(const base::Context& ctx, base::pg::Pool& pool,
                          const std::function<base::Error(base::pg::Tx&)>& fn) {
  return base::pg::InTx(ctx, pool, {}, fn);
}

}  // namespace

base::Result<NormalizedPrice> normalizePrice(std::string_view amount, std::string_view basis) {
  base::Result<decimal::Decimal> value = decimal::Parse(base::unicode::TrimSpace(amount));
  // The failed parse has to be tested first, as the other tests read the value. Zero is allowed, a
  // negative amount is not. Too many decimals are refused, not rounded: 1.23456 fails while 1.2
  // becomes 1.2000. The limit itself is out of range, so 999999999999999.9999 is the largest
  // amount accepted.
  if (!value || value->Sign() < 0 || value->Scale() > kPricePlaces || *value >= kPriceLimit) {
    return base::Fail(kInvalidPrice);
  }
  if (basis != kTaxExclusive && basis != kTaxInclusive) return base::Fail(kInvalidTaxBasis);
  NormalizedPrice out;
  out.entered = value->ToFixed(kPricePlaces);
  if (basis == kTaxExclusive) {
    out.net = out.entered;
    return out;
  }
  // An inclusive 105 gives a net of 100.0000, and 100 gives 95.238095…, rounded to 95.2381. The
  // entered amount is kept beside it, so the rounding loses nothing the user typed. The net is
  // never above the entered amount and needs no limit test of its own.
  base::Result<decimal::Decimal> net = decimal::Divide(*value, kTaxFactor);
  if (!net) return base::Fail(net.error());
  out.net = net->Round(kPricePlaces).ToFixed(kPricePlaces);
  return out;
}

base::Error mapConstraintError(const base::Error& err) {
  if (base::pg::IsUniqueViolation(err)) return ErrConflict;
  // 23514 is PostgreSQL's code for a violated check constraint. The name is compared too, so that
  // other check constraints do not pass for BOM use; they come back unchanged, like every error
  // not matched here.
  if (base::pg::SqlState(err) == "23514" && base::pg::ConstraintName(err) == kBomMaterialGuard) {
    return ErrBOMMaterialInUse;
  }
  return err;
}

Store::Store(base::pg::Pool pool, base::pg::Pool history_reads, base::Clock clock,
             std::shared_ptr<PhotoDecodeSlots> decode_slots)
    : pool_(std::move(pool)),
      item_reads_(history_reads.Lane()),
      price_reads_(history_reads.Lane()),
      clock_(std::move(clock)),
      decode_slots_(decode_slots ? std::move(decode_slots) : std::make_shared<PhotoDecodeSlots>()) {
}

base::Result<Uuid> Store::CreateItem(const base::Context& ctx, const Uuid& actor,
                                     const CreateItemInput& input, base::Time now) {
  // Filled inside the transaction but returned only after it has ended without error, so a caller
  // does not get the id of an item whose commit failed.
  Uuid id;
  base::Error err = InTransaction(ctx, pool_, [&](base::pg::Tx& tx) -> base::Error {
    base::Result<Uuid> created = createItem(ctx, tx, actor, input, now);
    if (!created) return created.error();
    id = *created;
    return {};
  });
  if (err) return base::Fail(err);
  return id;
}

base::Error Store::UpdateItem(const base::Context& ctx, const Uuid& item_id, const Uuid& actor,
                              const UpdateItemInput& input, base::Time now) {
  return InTransaction(ctx, pool_, [&](base::pg::Tx& tx) {
    return updateItem(ctx, tx, item_id, actor, input, now);
  });
}

base::Error Store::SetItemDeleted(const base::Context& ctx, const Uuid& item_id, const Uuid& actor,
                                  bool deleted, base::Time now) {
  return InTransaction(ctx, pool_, [&](base::pg::Tx& tx) {
    // No expected version is passed, so this deletes or restores the item even if it was edited
    // since the caller last read it.
    return setItemDeleted(ctx, tx, item_id, actor, deleted, std::nullopt, now);
  });
}

base::Result<Uuid> Store::AddPrice(const base::Context& ctx, const Uuid& item_id, const Uuid& actor,
                                   const PriceInput& input, base::Time now) {
  Uuid id;
  base::Error err = InTransaction(ctx, pool_, [&](base::pg::Tx& tx) -> base::Error {
    base::Result<Uuid> added = insertPrice(ctx, tx, item_id, actor, input, now);
    if (!added) return added.error();
    id = *added;
    return {};
  });
  if (err) return base::Fail(err);
  return id;
}

base::Error Store::UpdatePrice(const base::Context& ctx, const Uuid& price_entry_id,
                               const Uuid& actor, const UpdatePriceInput& input, base::Time now) {
  return InTransaction(ctx, pool_, [&](base::pg::Tx& tx) {
    return updatePrice(ctx, tx, price_entry_id, actor, input, now);
  });
}

base::Result<std::vector<PriceChange>> Store::PriceChanges(const base::Context& ctx,
                                                           const Uuid& price_entry_id) {
  // An unknown price entry gives an empty list, not ErrNotFound. Newest changes come first, and
  // the id settles the order of changes made at the same time. A reason stored as NULL comes back
  // as an empty string.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT e.id::text, e.previous_original_tax_basis, e.previous_original_price::text,"
      " e.previous_normalized_net_price::text, e.new_original_tax_basis,"
      " e.new_original_price::text, e.new_normalized_net_price::text,"
      " COALESCE(e.change_reason, ''), e.changed_at, u.display_name"
      " FROM item_price_change_events e JOIN local_users u ON u.id = e.changed_by"
      " WHERE e.item_price_entry_id = $1 ORDER BY e.changed_at DESC, e.id",
      price_entry_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<PriceChange> changes;
  changes.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    PriceChange& c = changes.emplace_back();
    // The reads follow the SELECT's columns one by one. Six neighbouring ones are read as the same
    // type, so a swapped pair would not be noticed by the scanner.
    c.id = s.Id();
    c.previous_original_tax_basis = s.Get<std::string>();
    c.previous_original_price = s.Get<std::string>();
    c.previous_normalized_net_price = s.Get<std::string>();
    c.new_original_tax_basis = s.Get<std::string>();
    c.new_original_price = s.Get<std::string>();
    c.new_normalized_net_price = s.Get<std::string>();
    c.change_reason = s.Get<std::string>();
    c.changed_at = s.Time();
    c.changed_by = s.Get<std::string>();
    if (base::Error err = s.Finish("price change")) return base::Fail(err);
  }
  return changes;
}

base::Result<BulkSaveResult> Store::BulkSave(const base::Context& ctx, const Uuid& actor,
                                             const BulkSaveInput& input, base::Time now) {
  base::Error err = InTransaction(ctx, pool_, [&](base::pg::Tx& tx) -> base::Error {
    // The first error ends the callback and undoes the whole save, the creates included. The order
    // of the steps decides what later checks see: an item update that turns on can_quote counts
    // only prices that are already stored, not those this save adds afterwards.
    if (base::Error e = createItems(ctx, tx, actor, input.creates, now)) return e;
    for (const BulkItemUpdateInput& u : input.item_updates) {
      if (base::Error e = updateItem(ctx, tx, u.item_id, actor, u.input, now)) return e;
    }
    // New prices go in before price updates, so one save can add a price to a quotable item and
    // switch off its old one: the new entry is already counted as another active price.
    for (const BulkPriceCreateInput& p : input.price_creates) {
      if (auto added = insertPrice(ctx, tx, p.item_id, actor, p.input, now); !added) {
        return added.error();
      }
    }
    for (const BulkPriceUpdateInput& p : input.price_updates) {
      if (base::Error e = updatePrice(ctx, tx, p.price_entry_id, actor, p.input, now)) return e;
    }
    // Deletes come last and compare versions after the updates. An item both updated and deleted
    // in one save therefore ends in ErrConflict, because the update has moved its version past the
    // expected one.
    for (const BulkItemDeleteInput& d : input.deletes) {
      if (base::Error e =
              setItemDeleted(ctx, tx, d.item_id, actor, true, d.expected_item_updated_at, now)) {
        return e;
      }
    }
    return {};
  });
  if (err) return base::Fail(err);
  // The counts are those of the input, which holds because the save is all or nothing. Three
  // creates, one price update and two deletes give 4 saved and 2 deleted, even if the price update
  // changed no value.
  return BulkSaveResult{
      .saved = static_cast<std::int64_t>(input.creates.size() + input.item_updates.size() +
                                         input.price_creates.size() + input.price_updates.size()),
      .deleted = static_cast<std::int64_t>(input.deletes.size()),
  };
}

}  // namespace items
