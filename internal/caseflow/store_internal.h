// Pieces the store's files share: parameter and error helpers and the transaction-level routines
// of the case lifecycle. Private to the package.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/param.h"
#include "base/pg/tx.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "internal/caseflow/caseflow.h"

namespace caseflow::internal {

// The resource types the idempotency records and audit events name.
inline constexpr std::string_view kCaseResource = "QUOTE_CASE";
inline constexpr std::string_view kVersionResource = "QUOTE_VERSION";
inline constexpr std::string_view kFollowUpResource = "QUOTE_FOLLOW_UP";

inline base::pg::Param TimeParam(base::Time t) {
  return base::pg::Param::Timestamptz(t.UnixMicros());
}
// NULL for the empty text.
inline base::pg::Param TextOrNull(std::string_view text) {
  return text.empty() ? base::pg::Param() : base::pg::Param(text);
}

// The id's canonical text, or "" when absent: how case events write a missing version.
std::string UuidText(const std::optional<base::uuid::Uuid>& id);

// A unique violation is a duplicate reason option, a CHECK violation (the case triggers raise
// those too) a state the case may not take; other errors pass unchanged.
base::Error MapDatabaseError(const base::Error& err);

// ErrForbidden unless the actor is an active ADMIN.
base::Error RequireAdmin(const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& actor);

// The label of the active option of category with that id, "" without an id; ErrInvalidReason
// when there is no such option.
base::Result<std::string> ValidateReason(const base::Context& ctx, base::pg::Tx& tx,
                                         const std::optional<base::uuid::Uuid>& reason_option_id,
                                         std::string_view category);

// One audit event of the package; ErrForbidden when the actor has no user row.
base::Error InsertAudit(const base::Context& ctx, base::pg::Tx& tx, std::string_view action,
                        std::string_view resource_type, const base::uuid::Uuid& actor,
                        const base::uuid::Uuid& resource_id, base::Time now);

// Moves the case's activity and update columns to now and actor.
base::Error TouchCase(const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& case_id,
                      const base::uuid::Uuid& actor, base::Time now);

}  // namespace caseflow::internal

namespace caseflow {

// One idempotent change: the record's method and endpoint, the id of the path (hashed with the
// fingerprint and stored as the resource) and the change itself, stamped with one clock reading
// taken after the claim.
struct Store::Frame {
  std::string_view method;
  std::string endpoint;
  base::uuid::Uuid path_id;
  std::string_view resource_type;
  std::function<base::Error(base::pg::Tx& tx, base::Time now)> change;
};

}  // namespace caseflow
