// The case workbooks and the source history as the store hands them out: the case read for the
// actor, the capability each needs, then the projection.
#include <string>

#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/workbooks.h"

namespace executionbilling {

// Either FINANCE or REVIEW is enough. Get runs first, so a case that cannot be read gives its own
// error and not ErrForbidden; the capabilities are then looked up in the case just read.
base::Result<std::string> Store::ExportEstimateWorkbook(const base::Context& ctx,
                                                        const base::uuid::Uuid& actor,
                                                        const base::uuid::Uuid& case_id) {
  base::Result<base::json::Value> c = Get(ctx, actor, case_id);
  if (!c) return base::Fail(c.error());
  if (!ledger::Has(*c, ledger::kFinance, actor) && !ledger::Has(*c, ledger::kReview, actor)) {
    return base::Fail(ledger::ErrForbidden);
  }
  return ledger::BuildEstimateWorkbook(*c);
}

// Narrower than the estimate: a reviewer without FINANCE is refused.
base::Result<std::string> Store::ExportCostWorkbook(const base::Context& ctx,
                                                    const base::uuid::Uuid& actor,
                                                    const base::uuid::Uuid& case_id) {
  base::Result<base::json::Value> c = Get(ctx, actor, case_id);
  if (!c) return base::Fail(c.error());
  if (!ledger::Has(*c, ledger::kFinance, actor)) return base::Fail(ledger::ErrForbidden);
  return ledger::BuildCostWorkbook(*c);
}

// Adds no capability check of its own, so whatever Get lets the actor read decides the access. The
// filter takes no part in the read; it is applied to the loaded case, and an error from Get is
// passed on unchanged.
base::Result<base::json::Value> Store::SourceHistory(const base::Context& ctx,
                                                     const ledger::SourceHistoryFilter& filter,
                                                     const base::uuid::Uuid& actor,
                                                     const base::uuid::Uuid& case_id) {
  base::Result<base::json::Value> c = Get(ctx, actor, case_id);
  if (!c) return c;
  return ledger::ProjectSourceHistory(filter, *c);
}

}  // namespace executionbilling
