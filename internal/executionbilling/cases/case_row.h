// The row of one case in execution_billing_cases as its three writers change it: the store's
// commands, the reports that the local field link receives, and the documents of the sibling
// intake. Each locks the row in its own transaction, changes the decoded document and writes it
// back through WriteCase, so that the revision rises by exactly one and document, revision and
// updated_at always change together.
//
// Functions only; the row lock serialises the writers of one case.
#pragma once

#include <cstdint>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/pg/tx.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace executionbilling::cases {

// A case read with SELECT … FOR UPDATE: locked until its transaction ends.
struct LockedCase {
  base::uuid::Uuid id;
  int64_t revision = 0;  // as read
  base::json::Value c = {};  // the decoded document, for the writer to change
};

// ledger::ErrNotFound without a row, ledger::ErrInvalid for a document that does not decode;
// database errors unchanged.
base::Result<LockedCase> LockCase(const base::Context& ctx, base::pg::Tx& tx,
                                  const base::uuid::Uuid& case_id);

// Writes locked.c back with the revision one above the one read (in the document too) and
// updated_at = now. ledger::ErrInvalid when the encoded case is over the case document bound;
// database errors unchanged.
base::Error WriteCase(const base::Context& ctx, base::pg::Tx& tx, LockedCase& locked,
                      base::Time now);

}  // namespace executionbilling::cases
