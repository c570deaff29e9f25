#include "internal/audit/audit.h"

#include <string_view>

#include "base/json/writer.h"

namespace audit {
namespace {

using base::pg::Param;

// Both forms take the same parameters in the same order: $1 id, $2 actor, $3 action, $4
// resource type, $5 resource id, $6 time, $7 key, $8 summary, $9 the subject or the active-only
// flag.
constexpr std::string_view kInsertGiven =
    "INSERT INTO audit_events (id, actor_id, external_subject, action, resource_type, "
    "resource_id, occurred_at, idempotency_key, after_summary) "
    "VALUES ($1, $2, $9, $3, $4, $5, $6, $7, $8::jsonb)";
// The subject is copied at the time of the event; a user row that changes later leaves the
// event as it was.
constexpr std::string_view kInsertSelected =
    "INSERT INTO audit_events (id, actor_id, external_subject, action, resource_type, "
    "resource_id, occurred_at, idempotency_key, after_summary) "
    "SELECT $1, u.id, u.external_subject, $3, $4, $5, $6, $7, $8::jsonb "
    "FROM local_users u WHERE u.id = $2 AND (u.is_active OR NOT $9::boolean)";

std::optional<std::string> OptionalText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

base::Error Write(const base::Context& ctx, base::pg::Tx& tx, const Event& event,
                  const Subject& subject) {
  const bool given = !subject.external_subject.empty();
  const std::optional<std::string> summary =
      event.after_summary ? std::optional(base::json::Write(*event.after_summary)) : std::nullopt;
  base::Result<std::int64_t> inserted = tx.Exec(
      ctx, given ? kInsertGiven : kInsertSelected, Param::Uuid(base::uuid::NewV4().ToString()),
      Param::Uuid(event.actor.ToString()), event.action, event.resource_type,
      event.resource_id ? Param::Uuid(event.resource_id->ToString()) : Param(),
      Param::Timestamptz(event.occurred_at.UnixMicros()), OptionalText(event.idempotency_key),
      summary, given ? Param(subject.external_subject) : Param(subject.active_only));
  if (!inserted) return base::Wrap(inserted.error(), "write audit event");
  if (*inserted != 1) return subject.missing;
  return {};
}

}  // namespace audit
