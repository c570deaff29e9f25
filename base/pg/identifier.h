// Strict SQL identifiers for the few names that cannot travel as parameters (COPY tables and
// columns, savepoints): they come from the caller's code, and anything else is refused rather
// than escaped.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/pg/error.h"

namespace base::pg {

// True for [a-z_][a-z0-9_]* of at most 63 bytes (the server's limit, beyond which it truncates).
bool IsIdentifier(std::string_view name) noexcept;

// The name double-quoted, or kBadIdentifier. With allow_schema, "schema.table" is accepted and
// each part checked and quoted.
Result<std::string> QuoteIdentifier(std::string_view name, bool allow_schema = false);

}  // namespace base::pg
