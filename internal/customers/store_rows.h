// Private to the customers store: parameters and row reading shared by its source files, and
// the one mapping of constraint violations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "base/pg/error.h"
#include "base/pg/param.h"
#include "base/pg/row.h"
#include "base/pg/row_scanner.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "internal/customers/customers.h"

namespace customers::internal {

inline base::pg::Param TimeParam(base::Time t) {
  return base::pg::Param::Timestamptz(t.UnixMicros());
}

// Unique and foreign-key violations are the caller's conflict; every other failure, check
// violations included, stays what it was.
inline base::Error ConstraintError(const base::Error& err) {
  const std::string_view state = base::pg::SqlState(err);
  if (state == "23505" || state == "23503") return ErrConflict;
  return err;
}

// How many rows a write changed: zero is the only "not found" signal of the writes.
inline base::Error NotFoundUnlessChanged(const base::Result<std::int64_t>& changed) {
  if (!changed) return changed.error();
  return *changed == 0 ? ErrNotFound : base::Error();
}

// The seven contact columns, id first, optional texts already read as empty when NULL.
base::Result<Contact> ScanContact(base::pg::RowScanner& r);

}  // namespace customers::internal
