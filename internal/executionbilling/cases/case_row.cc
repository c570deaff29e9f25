/*
 * Reads one case row under a row lock and writes its changed document back. Both functions run in
 * the caller's transaction, which alone ends the lock, and LockCase must come first, because
 * WriteCase takes the row id and the old revision from what it returned.
 */
#include "internal/executionbilling/cases/case_row.h"

#include <string>
#include <utility>

#include "base/pg/param.h"
#include "base/pg/row.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/tree.h"

namespace executionbilling::cases {

base::Result<LockedCase> LockCase(const base::Context& ctx, base::pg::Tx& tx,
                                  const base::uuid::Uuid& case_id) {
  base::Result<base::pg::Rows> rows =
      tx.Query(ctx, "SELECT document::text FROM execution_billing_cases WHERE id = $1 FOR UPDATE",
               base::pg::Param::Uuid(case_id.ToString()));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ledger::ErrNotFound);
  base::Result<base::json::Value> c = ledger::DecodeKeptCase((*rows)[0].TakeText(0).value_or(""));
  if (!c) return base::Fail(c.error());
  // The revision is read from the document, not from the revision column, so every write must keep
  // the two equal.
  LockedCase locked{.id = case_id, .revision = ledger::tree::Integer(*c, "revision")};
  locked.c = std::move(*c);
  return locked;
}

base::Error WriteCase(const base::Context& ctx, base::pg::Tx& tx, LockedCase& locked,
                      base::Time now) {
  const int64_t revision = locked.revision + 1;
  // Set before encoding, so that document and column agree: read as 4, both become 5.
  // locked.revision stays 4, so one LockedCase serves one write.
  locked.c.Set("revision", base::json::Value::Number(revision));
  const std::string encoded = ledger::EncodeCase(locked.c);
  // The whole case is one jsonb value: a document past the case bound is refused here rather
  // than failing at the database's own limit.
  if (encoded.size() > ledger::kMaxCaseDocumentBytes) return ledger::ErrInvalid;
  base::Result<int64_t> done = tx.Exec(
      ctx,
      "UPDATE execution_billing_cases SET document = $2::jsonb, revision = $3, updated_at = $4 "
      "WHERE id = $1",
      base::pg::Param::Uuid(locked.id.ToString()), encoded, revision,
      base::pg::Param::Timestamptz(now.UnixMicros()));
  return done ? base::Error() : done.error();
}

}  // namespace executionbilling::cases
