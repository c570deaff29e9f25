// The store's side of contract pricing: the source of a supplement segment and the two previews,
// which read the case without a lock and save nothing.
#include <string>
#include <utility>

#include "base/pg/row.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/pricing.h"
#include "internal/executionbilling/ledger/tree.h"

namespace executionbilling {

using base::json::Value;
namespace tree = ledger::tree;

// Returns the stored document text of a winning version. The view right is tested before the
// query, so an actor without it does not learn whether the version was won.
base::Result<std::string> Store::SegmentSource(const base::Context& ctx,
                                               const base::uuid::Uuid& actor,
                                               std::string_view version_id) {
  base::Result<base::uuid::Uuid> version = base::uuid::ParseAnyForm(version_id);
  if (!version || version->IsNil()) return base::Fail(ledger::ErrInvalid);
  if (base::Error err = access_->RequireVersionView(ctx, actor, *version)) return base::Fail(err);
  // The left join keeps a version that has no state row: its voided_at and deleted_at read as null
  // and pass both tests. The join on winning_version_id drops the losing versions of a won quote.
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT v.document::text FROM quote_versions v "
                  "JOIN quote_cases c ON c.id = v.quote_case_id AND c.winning_version_id = v.id "
                  "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
                  "WHERE v.id = $1 AND c.outcome = 'WON' AND c.deleted_at IS NULL "
                  "AND s.voided_at IS NULL AND s.deleted_at IS NULL",
                  base::pg::Param::Uuid(version->ToString()));
  if (!rows) return base::Fail(rows.error());
  // Not won, voided and deleted all end here with the same ErrInvalid.
  if (rows->empty()) return base::Fail(ledger::ErrInvalid);
  return (*rows)[0].Get<std::string>(0).value_or("");
}

base::Result<Value> Store::PreviewSegment(const base::Context& ctx, const base::uuid::Uuid& actor,
                                          const base::uuid::Uuid& case_id, const Value& input) {
  base::Result<Value> c = Get(ctx, actor, case_id);
  if (!c) return c;
  // Both capabilities are needed, and they are tested before the quote is read.
  if (!ledger::Has(*c, ledger::kManage, actor) || !ledger::Has(*c, ledger::kFinance, actor)) {
    return base::Fail(ledger::ErrForbidden);
  }
  base::Result<std::string> document =
      SegmentSource(ctx, actor, tree::Text(input, "sourceVersionId"));
  if (!document) return base::Fail(document.error());
  base::Result<Value> preview = ledger::SegmentPreview(*c, *document, input);
  if (!preview) return preview;
  // The document stays out of the answer; the hash was taken with it and is not recomputed.
  if (Value* segment = preview->Find("segment"); segment != nullptr && segment->is_object()) {
    // The key stays in the segment with a null value; it is not removed.
    segment->Set("sourceDocument", Value());
  }
  return preview;
}

// FINANCE alone is enough, because the price comes from the case itself and no quote version is
// read.
base::Result<Value> Store::PreviewPricing(const base::Context& ctx, const base::uuid::Uuid& actor,
                                          const base::uuid::Uuid& case_id, const Value& input) {
  base::Result<Value> c = Get(ctx, actor, case_id);
  if (!c) return c;
  if (!ledger::Has(*c, ledger::kFinance, actor)) return base::Fail(ledger::ErrForbidden);
  return ledger::Pricing(*c, tree::Text(input, "stageId"), tree::List(input, "allocations"));
}

}  // namespace executionbilling
