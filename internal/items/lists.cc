// The two item lists, streamed from a cursor: the management list and the quotable item list.
#include <string>

#include "base/unicode/unicode.h"
#include "internal/items/sql.h"
#include "internal/items/store.h"

namespace items {
namespace {

// The search text is a pattern fragment bound as $1 (its % and _ act as wildcards, as the
// catalogue screens expect); it is never part of the SQL text.
const std::string& ManagementQuery() {
  // Built once, on the first call. The price's deleted_at test sits in the join, not in WHERE, so
  // an item whose prices are all deleted still gives one row, with a null price id. An analysis at
  // 10:00 marks a price from 09:00 for review but not one from 10:00 or 11:00; an item without a
  // price is marked as soon as it has an analysis. The search is tested per joined row: a match on
  // unit alone returns just the prices with that unit, while a match on code, name or path returns
  // them all.
  static const std::string query =
      "WITH RECURSIVE " + std::string(sql::kNodePaths) +
      // An analysis newer than a price marks it for review: the newest one per item decides.
      ", latest_analysis AS (SELECT r.affected_item_id AS item_id, max(a.created_at) AS at"
      " FROM cost_analysis_results r JOIN cost_analyses a ON a.id = r.cost_analysis_id"
      " GROUP BY r.affected_item_id) "
      "SELECT i.id::text, i.updated_at, i.code, i.name, COALESCE(i.description, ''),"
      " COALESCE(i.item_kind, ''), i.can_quote, i.can_use_as_bom_material, i.is_floating_price,"
      " i.is_active, p.id::text, COALESCE(p.unit, ''), COALESCE(p.original_tax_basis, ''),"
      " COALESCE(p.original_price::text, ''), COALESCE(p.normalized_net_price::text, ''),"
      " p.price_updated_at, COALESCE(p.is_active, false),"
      " (la.at IS NOT NULL AND (p.id IS NULL OR la.at > p.price_updated_at)),"
      " i.deleted_at, pp.node_id::text, COALESCE(pp.path, '')"
      " FROM items i"
      " LEFT JOIN item_price_entries p ON p.item_id = i.id AND p.deleted_at IS NULL"
      " LEFT JOIN primary_placement pp ON pp.item_id = i.id"
      " LEFT JOIN latest_analysis la ON la.item_id = i.id"
      " WHERE ($2::boolean OR i.deleted_at IS NULL)"
      " AND ($1::text = '' OR i.code ILIKE '%' || $1::text || '%'"
      " OR i.name ILIKE '%' || $1::text || '%' OR p.unit ILIKE '%' || $1::text || '%'"
      " OR pp.path ILIKE '%' || $1::text || '%')"
      " ORDER BY i.code, p.normalized_unit NULLS FIRST";
  return query;
}

// The inner join drops items without an active, undeleted price and gives one row for each such
// price. Unlike the management list, the search covers the description and not the unit. A null
// description or path makes its ILIKE null, which cannot match but does not stop the other
// conditions from matching.
const std::string& QuotableQuery() {
  static const std::string query =
      "WITH RECURSIVE " + std::string(sql::kNodePaths) +
      "SELECT i.id::text, i.code, i.name, COALESCE(i.description, ''),"
      " COALESCE(i.item_kind, ''), i.is_floating_price, p.id::text, p.unit,"
      " p.original_tax_basis, p.original_price::text, p.normalized_net_price::text,"
      " p.price_updated_at, pp.node_id::text, COALESCE(pp.path, '')"
      " FROM items i"
      " JOIN item_price_entries p ON p.item_id = i.id AND p.is_active AND p.deleted_at IS NULL"
      " LEFT JOIN primary_placement pp ON pp.item_id = i.id"
      " WHERE i.can_quote AND i.is_active AND i.deleted_at IS NULL"
      " AND ($1::text = '' OR i.code ILIKE '%' || $1::text || '%'"
      " OR i.name ILIKE '%' || $1::text || '%' OR i.description ILIKE '%' || $1::text || '%'"
      " OR pp.path ILIKE '%' || $1::text || '%')"
      " ORDER BY i.code, p.normalized_unit";
  return query;
}

// The scanner takes columns by position, so these 21 reads must stay in the order of
// ManagementQuery's SELECT list. Add, move or remove a column in both places together.
base::Result<ManagementRow> ScanManagementRow(const base::pg::Row& row) {
  base::pg::RowScanner s(row);
  ManagementRow m;
  m.item_id = s.Id();
  m.item_updated_at = s.Time();
  m.code = s.Get<std::string>();
  m.name = s.Get<std::string>();
  m.description = s.Get<std::string>();
  m.item_kind = s.Get<std::string>();
  m.can_quote = s.Get<bool>();
  m.can_use_as_bom_material = s.Get<bool>();
  m.is_floating_price = s.Get<bool>();
  m.item_is_active = s.Get<bool>();
  // Null when the left join found no price. The price's text columns and flags are coalesced in
  // the SQL to '' and false, so they can be read as plain values; the id and price_updated_at stay
  // optional.
  m.price_entry_id = s.OptionalId();
  m.unit = s.Get<std::string>();
  m.original_tax_basis = s.Get<std::string>();
  m.original_price = s.Get<std::string>();
  m.normalized_net_price = s.Get<std::string>();
  m.price_updated_at = s.OptionalTime();
  m.price_is_active = s.Get<bool>();
  m.price_needs_review = s.Get<bool>();
  m.item_deleted_at = s.OptionalTime();
  m.classification_node_id = s.OptionalId();
  m.classification_path = s.Get<std::string>();
  // The reads above are not checked one by one; a failure surfaces here, so the row must not be
  // returned before this test.
  if (base::Error err = s.Finish("management row")) return base::Fail(err);
  return m;
}

// Reads the 14 columns of QuotableQuery in SELECT order. The price id and time are required here
// because the inner join guarantees a price, while the classification node stays optional because
// its join is a left one.
base::Result<Item> ScanItem(const base::pg::Row& row) {
  base::pg::RowScanner s(row);
  Item item;
  item.id = s.Id();
  item.code = s.Get<std::string>();
  item.name = s.Get<std::string>();
  item.description = s.Get<std::string>();
  item.item_kind = s.Get<std::string>();
  item.is_floating_price = s.Get<bool>();
  item.price_entry_id = s.Id();
  item.unit = s.Get<std::string>();
  item.original_tax_basis = s.Get<std::string>();
  item.original_price = s.Get<std::string>();
  item.normalized_net_price = s.Get<std::string>();
  item.price_updated_at = s.Time();
  item.classification_node_id = s.OptionalId();
  item.classification_path = s.Get<std::string>();
  if (base::Error err = s.Finish("quotable item")) return base::Fail(err);
  return item;
}

// Joins a row scanner and a typed sink into the row callback that StreamRows takes. The sink is
// captured by reference, so the callback must not outlive it; both callers use it up within their
// own call.
template <typename T>
std::function<base::Error(const base::pg::Row&)> Scanned(
    base::Result<T> (*scan)(const base::pg::Row&), const RowSink<T>& sink) {
  return [scan, &sink](const base::pg::Row& row) -> base::Error {
    base::Result<T> value = scan(row);
    // A row that cannot be scanned returns its error without reaching the sink.
    if (!value) return value.error();
    return sink(*value);
  };
}

}  // namespace

// Trimming turns a search of nothing but spaces into '', which the query treats as no filter. The
// text binds as $1 and include_deleted as $2; with false, deleted items are left out, and deleted
// prices are left out either way.
base::Error Store::ListManagement(const base::Context& ctx, std::string_view search,
                                  bool include_deleted, const RowSink<ManagementRow>& sink) {
  const std::string text(base::unicode::TrimSpace(search));
  return sql::StreamRows(ctx, price_reads_, ManagementQuery(), Scanned(&ScanManagementRow, sink),
                         text, include_deleted);
}

base::Error Store::List(const base::Context& ctx, std::string_view search,
                        const RowSink<Item>& sink) {
  // Copied into a string that lives until streaming ends. Reads go through item_reads_, while the
  // management list uses price_reads_.
  const std::string text(base::unicode::TrimSpace(search));
  return sql::StreamRows(ctx, item_reads_, QuotableQuery(), Scanned(&ScanItem, sink), text);
}

}  // namespace items
