// Audit events: the append-only record of audited changes. A writer inserts one row per change
// in the transaction of the change, so an event exists exactly when its change was committed; the
// table refuses every update and delete, and no row ever expires.
//
// The event names its actor twice: by id and by the external subject that the actor's user row
// held at the time, so that the event still says who acted after the user row changes.
//
// Write is safe for concurrent use on different transactions.
#pragma once

#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/pg/tx.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace audit {

// The actor has no user row (or no active one, where the writer asks for that).
inline const base::Error kActorNotFound = base::Sentinel("audit actor not found");

// One audited change. The request and trace ids, the before summary and the detail are never
// written.
struct Event {
  base::uuid::Uuid actor{};
  std::string action{};         // upper snake case, "QUOTE_VERSION_SAVED" say
  std::string resource_type{};  // upper snake case
  std::optional<base::uuid::Uuid> resource_id{};
  base::Time occurred_at{};
  std::string idempotency_key{};  // the request's key where recorded; empty: none
  std::optional<base::json::Value> after_summary{};  // a small JSON object describing the result
};

// Where the actor's external subject comes from.
struct Subject {
  // The subject as the writer already read it from the actor's row in this transaction (while
  // locking it, say); empty: Write selects it from local_users by the actor's id.
  std::string external_subject{};
  // Selected from an active user only.
  bool active_only = false;
  // Returned when no user row is selected; the writers answer that with errors of their own.
  base::Error missing = kActorNotFound;
};

// Inserts event with a new random id in tx.
base::Error Write(const base::Context& ctx, base::pg::Tx& tx, const Event& event,
                  const Subject& subject = {});

}  // namespace audit
