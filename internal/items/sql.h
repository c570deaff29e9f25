// Package-private helpers of the item store's SQL: typed parameters, the node-path walk the
// lists share, and list streaming through a cursor.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/pg/row_scanner.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace items::sql {

inline base::pg::Param At(base::Time t) { return base::pg::Param::Timestamptz(t.UnixMicros()); }

// node_paths(id, classification_tree_id, path, order_path): every node reached from a live root
// through live nodes, with its names and display orders from the root. primary_placement(item_id,
// node_id, path): each item's node in the live primary tree, where that node has a path. To be
// put after WITH RECURSIVE.
inline constexpr std::string_view kNodePaths =
    "node_paths AS ("
    " SELECT n.id, n.classification_tree_id, n.name AS path, ARRAY[n.display_order] AS order_path"
    " FROM classification_nodes n WHERE n.parent_id IS NULL AND n.deleted_at IS NULL"
    " UNION ALL"
    " SELECT c.id, c.classification_tree_id, p.path || ' / ' || c.name,"
    " p.order_path || c.display_order"
    " FROM classification_nodes c JOIN node_paths p ON c.parent_id = p.id"
    " WHERE c.deleted_at IS NULL), "
    "primary_placement AS ("
    " SELECT ic.item_id, np.id AS node_id, np.path FROM item_classifications ic"
    " JOIN classification_trees t ON t.id = ic.classification_tree_id"
    " AND t.is_primary AND t.deleted_at IS NULL"
    " JOIN node_paths np ON np.id = ic.classification_node_id) ";

// Runs query (a SELECT taking params) as a cursor inside one read-only transaction without
// parallel workers and hands each row to each, a batch at a time, so that only one batch is ever
// held; each's error stops it.
base::Error StreamRowsParams(const base::Context& ctx, base::pg::Pool& pool, std::string_view query,
                             std::span<const base::pg::Param> params,
                             const std::function<base::Error(const base::pg::Row&)>& each);

template <typename... Ps>
base::Error StreamRows(const base::Context& ctx, base::pg::Pool& pool, std::string_view query,
                       const std::function<base::Error(const base::pg::Row&)>& each,
                       const Ps&... params) {
  const std::array<base::pg::Param, sizeof...(Ps)> list{base::pg::Param(params)...};
  return StreamRowsParams(ctx, pool, query, list, each);
}

}  // namespace items::sql
