#include <array>
#include <string>
#include <string_view>

#include "base/pg/row_scanner.h"
#include "internal/lineinquirysync/lineinquirysync.h"

namespace lineinquirysync {
namespace {

constexpr std::array<std::string_view, 4> kIntents = {"NONE", "EMAIL", "MANUAL", "LINE_PUSH"};

bool KnownIntent(std::string_view intent) {
  for (std::string_view known : kIntents) {
    if (intent == known) return true;
  }
  return false;
}

}  // namespace

base::Error ResultOutboxStore::EnqueueResult(const base::Context& ctx, base::pg::Tx& tx,
                                             const base::uuid::Uuid& source_inquiry_todo_id,
                                             std::string_view quote_number,
                                             std::string_view notification_intent,
                                             base::Time saved_at) {
  if (source_inquiry_todo_id.IsNil() || quote_number.empty() || !KnownIntent(notification_intent)) {
    return ErrInvalidResultIntent;
  }
  // The import row stays locked to the commit, so two results of one import cannot take the
  // same revision, and an acknowledgement of new content cannot slip in under this one.
  auto rows = tx.Query(
      ctx,
      "SELECT i.id::text, i.gateway_rfq_id::text, i.source_hash, "
      "(SELECT COALESCE(max(o.result_revision), 0) + 1 FROM line_gateway_result_outbox o "
      "WHERE o.line_gateway_import_id = i.id) "
      "FROM line_gateway_imports i "
      "WHERE i.local_inquiry_todo_id = $1 AND EXISTS (SELECT 1 FROM line_gateway_ack_attempts a "
      "WHERE a.line_gateway_import_id = i.id AND a.source_hash = i.source_hash "
      "AND a.acked_at IS NOT NULL) "
      "FOR UPDATE OF i",
      base::pg::Param::Uuid(source_inquiry_todo_id.ToString()));
  if (!rows) return base::Wrap(rows.error(), "read LINE import");
  if (rows->empty()) return ErrResultSourceNotAcked;
  base::pg::RowScanner s((*rows)[0]);
  const base::uuid::Uuid import_id = s.Id();
  const base::uuid::Uuid rfq_id = s.Id();
  const auto source_hash = s.Get<std::string>();
  const auto revision = s.Get<std::int64_t>();
  if (base::Error err = s.Finish("LINE import")) return err;
  auto inserted =
      tx.Exec(ctx,
              "INSERT INTO line_gateway_result_outbox (id, line_gateway_import_id, gateway_rfq_id, "
              "source_hash, local_inquiry_todo_id, result_revision, state, quote_number, "
              "notification_intent, idempotency_key, status, created_at) "
              "VALUES ($1, $2, $3, $4, $5, $6, 'QUOTE_READY', $7, $8, $9, 'PENDING', $10)",
              base::pg::Param::Uuid(base::uuid::NewV4().ToString()),
              base::pg::Param::Uuid(import_id.ToString()), base::pg::Param::Uuid(rfq_id.ToString()),
              source_hash, base::pg::Param::Uuid(source_inquiry_todo_id.ToString()), revision,
              std::string(quote_number), std::string(notification_intent),
              base::uuid::NewV4().ToString(), base::pg::Param::Timestamptz(saved_at.UnixMicros()));
  return inserted ? base::Error() : base::Wrap(inserted.error(), "insert LINE result");
}

}  // namespace lineinquirysync
