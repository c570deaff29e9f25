// Errors of the database layer: the package's sentinels, PgError (the server's report of a
// failed statement, attached to the Error as a detail) and helpers that read it back.
//
// Error texts read "<stage>: <server message> (SQLSTATE xxxxx)". No text that reaches an Error
// contains the connection's password: libpq may quote the connection string, so every text is
// redacted first.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::pg {

inline const Error kNoRows = Sentinel("no rows in result set");
// Every connection stayed leased for as long as the pool's wait: kUnavailable.
inline const Error kPoolTimeout = Sentinel("acquire connection: pool exhausted", kUnavailable);
// A lane of a pool's share already had as many turns waiting as it may: kUnavailable.
inline const Error kShareQueueFull =
    Sentinel("acquire connection: too many waiting for a turn", kUnavailable);
inline const Error kPoolClosed = Sentinel("connection pool closed");
// A Tx used after Commit or Rollback, or a Conn that was moved from.
inline const Error kNotUsable = Sentinel("connection or transaction no longer usable");
// A COMMIT the server answered with ROLLBACK, since a statement of the transaction had failed.
inline const Error kRolledBack = Sentinel("transaction was rolled back after an earlier error");
// A table, column or savepoint name that is not a plain lower-case SQL identifier.
inline const Error kBadIdentifier = Sentinel("invalid sql identifier");

// The fields of the server's error report (PQresultErrorField); empty when the server left one
// out.
struct PgError {
  std::string sqlstate;
  std::string message;
  std::string detail;
  std::string hint;
  std::string constraint;
  std::string table;
  std::string column;
  std::string schema;
};

// The SQLSTATE of the server error in err's chain, or "" when there is none.
std::string_view SqlState(const Error& err);
// The constraint that the server named in err's chain, or "".
std::string_view ConstraintName(const Error& err);
// SQLSTATE 23505.
bool IsUniqueViolation(const Error& err);
// SQLSTATE 40001 (serialization failure) or 40P01 (deadlock detected): worth running again.
bool IsRetryable(const Error& err);

// The URL with its password (userinfo or a password= parameter) replaced by "xxxxx".
std::string RedactURL(std::string_view url);

}  // namespace base::pg
