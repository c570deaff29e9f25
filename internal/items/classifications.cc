// Classification trees and nodes.
#include <fmt/format.h>

#include <map>
#include <string>

#include "internal/items/sql.h"
#include "internal/items/store.h"

namespace items {
namespace {

using base::uuid::Uuid;

// Only a conflict is renamed. Otherwise the original err goes back, not the mapped one, so
// whatever else mapConstraintError makes of an error is dropped here.
base::Error mapClassificationError(const base::Error& err) {
  const base::Error mapped = mapConstraintError(err);
  return base::Is(mapped, ErrConflict) ? ErrClassificationConflict : err;
}

// Order: primary tree first, then tree name, then the display orders from the root (a parent
// before its children), then node name. A tree without nodes has one row of nulls.
const std::string& TreesQuery() {
  // Built on the first call and then reused. The left joins keep a tree that has no nodes; a
  // condition on n in the WHERE clause would drop it again.
  static const std::string query =
      "WITH RECURSIVE " + std::string(sql::kNodePaths) +
      "SELECT t.id::text, t.code, t.name, t.is_primary, t.is_active, n.id::text,"
      " n.parent_id::text, n.code, n.name, np.path, n.display_order, n.is_active"
      " FROM classification_trees t"
      " LEFT JOIN node_paths np ON np.classification_tree_id = t.id"
      " LEFT JOIN classification_nodes n ON n.id = np.id"
      " WHERE t.deleted_at IS NULL"
      " ORDER BY t.is_primary DESC, t.name, np.order_path NULLS FIRST, n.name";
  return query;
}

}  // namespace

base::Result<std::vector<ClassificationTree>> Store::ListClassificationTrees(
    const base::Context& ctx) {
  base::Result<base::pg::Rows> rows = pool_.Query(ctx, TreesQuery());
  if (!rows) return base::Fail(rows.error());
  std::vector<ClassificationTree> trees;
  // Positions, not pointers, since the vector moves its elements as it grows. The query does not
  // order by tree id, so two trees of the same name can mix their rows: A1, B1, A2 still gives
  // trees[0] the nodes A1 and A2.
  std::map<Uuid, std::size_t> index;  // tree id → position, in the order of first rows
  for (const base::pg::Row& row : *rows) {
    // The reads below go column by column, so their order must match the select list.
    base::pg::RowScanner s(row);
    ClassificationTree tree;
    tree.id = s.Id();
    tree.code = s.Get<std::string>();
    tree.name = s.Get<std::string>();
    tree.is_primary = s.Get<bool>();
    tree.is_active = s.Get<bool>();
    const std::optional<Uuid> node_id = s.OptionalId();
    ClassificationNode node;
    node.parent_id = s.OptionalId();
    // The node columns are null in the row of a tree without nodes. Reading them as optionals lets
    // that row pass, and its defaults are then thrown away with node.
    node.code = s.Get<std::optional<std::string>>().value_or("");
    node.name = s.Get<std::optional<std::string>>().value_or("");
    node.path = s.Get<std::optional<std::string>>().value_or("");
    node.display_order = s.Get<std::optional<std::int32_t>>().value_or(0);
    node.is_active = s.Get<std::optional<bool>>().value_or(false);
    if (base::Error err = s.Finish("classification node")) return base::Fail(err);
    // size() is taken before the push, so it is the position a new tree is about to get; for a
    // known tree the stored position stays.
    auto [at, added] = index.try_emplace(tree.id, trees.size());
    if (added) trees.push_back(std::move(tree));
    // This comes after the push, so a tree without nodes is still listed.
    if (!node_id) continue;
    node.id = *node_id;
    trees[at->second].nodes.push_back(std::move(node));
  }
  return trees;
}

base::Result<Uuid> Store::CreateClassificationTree(const base::Context& ctx, const Uuid& actor,
                                                   std::string_view code, std::string_view name,
                                                   bool is_primary, base::Time now) {
  const Uuid id = base::uuid::NewV4();
  // No query looks for a rival tree first. A refusal by the database, as for a second primary
  // tree, comes back as the insert's error and is mapped below.
  base::Result<std::int64_t> inserted = pool_.Exec(
      ctx,
      "INSERT INTO classification_trees (id, code, name, is_primary, is_active, created_at,"
      " created_by, updated_at, updated_by) VALUES ($1, $2, $3, $4, true, $5, $6, $5, $6)",
      id, code, name, is_primary, sql::At(now), actor);
  if (!inserted) return base::Fail(mapClassificationError(inserted.error()));
  return id;
}

base::Result<Uuid> Store::CreateClassificationNode(const base::Context& ctx, const Uuid& actor,
                                                   const Uuid& tree_id,
                                                   const std::optional<Uuid>& parent_id,
                                                   std::string_view code, std::string_view name,
                                                   std::int32_t display_order, base::Time now) {
  // The parent must be live and in the same tree; otherwise a node could hang below a node of
  // another tree.
  if (parent_id) {
    base::Result<base::pg::Rows> parent =
        pool_.Query(ctx,
                    "SELECT 1 FROM classification_nodes"
                    " WHERE id = $1 AND classification_tree_id = $2 AND deleted_at IS NULL",
                    *parent_id, tree_id);
    if (!parent) return base::Fail(parent.error());
    if (parent->empty()) return base::Fail(ErrNotFound);
  }
  const Uuid id = base::uuid::NewV4();
  std::string node_code(code);
  if (node_code.empty()) {
    base::Result<base::pg::Row> next =
        pool_.QueryRow(ctx, "SELECT nextval('classification_node_code_sequence')");
    if (!next) return base::Fail(next.error());
    base::Result<std::int64_t> n = next->Get<std::int64_t>(0);
    if (!n) return base::Fail(n.error());
    // Six digits are a minimum: 1 gives CAT-000001 and 1234567 gives CAT-1234567. A number drawn
    // for an insert that then fails is not given back.
    node_code = fmt::format("CAT-{:06d}", *n);
  }
  // Selecting from the tree's own row makes the check and the insert one statement: an unknown,
  // inactive or deleted tree yields no row, and the count of 0 becomes ErrNotFound. The casts
  // state the parameter types, which the select list would not take from the target columns.
  base::Result<std::int64_t> inserted = pool_.Exec(
      ctx,
      "INSERT INTO classification_nodes (id, classification_tree_id, parent_id, code, name,"
      " display_order, is_active, created_at, created_by, updated_at, updated_by)"
      " SELECT $1::uuid, t.id, $3::uuid, $4::text, $5::text, $6::integer, true, $7::timestamptz,"
      " $8::uuid, $7::timestamptz, $8::uuid FROM classification_trees t"
      " WHERE t.id = $2 AND t.is_active AND t.deleted_at IS NULL",
      id, tree_id, parent_id, node_code, name, display_order, sql::At(now), actor);
  if (!inserted) return base::Fail(mapClassificationError(inserted.error()));
  if (*inserted == 0) return base::Fail(ErrNotFound);
  return id;
}

base::Error Store::UpdateClassificationNode(const base::Context& ctx, const Uuid& actor,
                                            const Uuid& node_id, std::string_view name,
                                            std::int32_t display_order, bool is_active,
                                            base::Time now) {
  // Matching no row is no error to the database, so the count has to tell a missing or deleted
  // node from a changed one.
  base::Result<std::int64_t> updated =
      pool_.Exec(ctx,
                 "UPDATE classification_nodes SET name = $2, display_order = $3, is_active = $4,"
                 " updated_at = $5, updated_by = $6 WHERE id = $1 AND deleted_at IS NULL",
                 node_id, name, display_order, is_active, sql::At(now), actor);
  if (!updated) return mapClassificationError(updated.error());
  return *updated == 0 ? ErrNotFound : base::Error();
}

}  // namespace items
