#include "internal/items/sql.h"

#include <string>

namespace items::sql {
namespace {

// Rows fetched per round trip: enough to keep the round trips cheap, few enough that a batch of
// management rows stays far below a megabyte.
constexpr std::size_t kBatchRows = 500;

}  // namespace

base::Error StreamRowsParams(const base::Context& ctx, base::pg::Pool& pool, std::string_view query,
                             std::span<const base::pg::Param> params,
                             const std::function<base::Error(const base::pg::Row&)>& each) {
  base::Result<base::pg::Tx> tx = pool.Begin(ctx, {.read_only = true, .one_process = true});
  if (!tx) return tx.error();
  // The query text is one of the store's constants; only params carry values.
  const std::string declare = "DECLARE item_list NO SCROLL CURSOR FOR " + std::string(query);
  if (auto declared = tx->ExecParams(ctx, declare, params); !declared) return declared.error();
  for (;;) {
    base::Result<base::pg::Rows> rows = tx->Query(ctx, "FETCH 500 FROM item_list");
    if (!rows) return rows.error();
    for (const base::pg::Row& row : *rows) {
      if (base::Error err = each(row)) return err;
    }
    if (rows->size() < kBatchRows) break;
  }
  return tx->Commit(ctx);
}

}  // namespace items::sql
