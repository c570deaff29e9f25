/*
 * Lets a confirmation request be repeated under the same key without its work being done twice. A
 * claim tries to insert a PENDING row; when the row is already there, it reads that row and either
 * hands back the stored response or refuses. Completion later turns the claimed row to COMPLETED
 * and stores the response that a repeat will get. Both steps run in the caller's transaction, so
 * the row commits or rolls back together with the other work done in it.
 */
#include <string>
#include <string_view>

#include "base/crypto/sha2.h"
#include "base/pg/row_scanner.h"
#include "internal/publicworks/publicworks.h"

namespace publicworks {

// The import id is part of the path, so with this as the claim's endpoint, one key used for two
// imports makes two separate records.
std::string ConfirmationEndpoint(const base::uuid::Uuid& import_id) {
  return "/api/v1/pcces-workbook-imports/" + import_id.ToString() + "/confirm";
}

// Hashes the exact bytes: the same JSON with other spacing or member order counts as a different
// request.
std::string HashConfirmationRequest(std::string_view request_json) {
  return base::crypto::Sha256Hex(request_json);
}

// A fresh claim comes back with replayed false and the id to pass to
// CompleteConfirmationIdempotency once the work is done. With replayed true the response is
// already there and the work must not run again.
base::Result<ConfirmationIdempotencyClaim> ClaimConfirmationIdempotency(
    const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& actor,
    std::string_view endpoint, std::string_view key, std::string_view request_json,
    base::Time now) {
  const std::string hash = HashConfirmationRequest(request_json);
  const base::uuid::Uuid id = base::uuid::NewV4();
  // A concurrent claim of the same key waits here on the other's uncommitted row.
  base::Result<std::int64_t> inserted =
      tx.Exec(ctx,
              "INSERT INTO idempotency_records (id, actor_id, http_method, endpoint, "
              "idempotency_key, request_hash, status, created_at) VALUES ($1, $2, 'POST', $3, $4, "
              "$5, 'PENDING', $6) ON CONFLICT (actor_id, http_method, endpoint, idempotency_key) "
              "DO NOTHING",
              base::pg::Param::Uuid(id.ToString()), base::pg::Param::Uuid(actor.ToString()),
              std::string(endpoint), std::string(key), hash,
              base::pg::Param::Timestamptz(now.UnixMicros()));
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "claim confirmation key"));
  // The count is 1 for a new row and 0 when ON CONFLICT skipped the insert; the rest of the
  // function deals with the 0.
  if (*inserted == 1) return ConfirmationIdempotencyClaim{id, false, ""};
  base::Result<base::pg::Rows> rows =
      tx.Query(ctx,
               "SELECT id, request_hash, status, response_document::text FROM idempotency_records "
               "WHERE actor_id = $1 AND http_method = 'POST' AND endpoint = $2 AND "
               "idempotency_key = $3 FOR UPDATE",
               base::pg::Param::Uuid(actor.ToString()), std::string(endpoint), std::string(key));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read confirmation key"));
  // The insert met a row that this query no longer finds, for instance because it was deleted in
  // between.
  if (rows->empty()) return base::Fail(ErrConfirmationIdempotencyIncomplete);
  base::pg::RowScanner s((*rows)[0]);
  ConfirmationIdempotencyClaim claim;
  // The reads follow the column order of the SELECT, and the values are used only after Finish
  // reports no error.
  claim.id = s.Id();
  const std::string stored_hash = s.Get<std::string>();
  const std::string status = s.Get<std::string>();
  const auto response = s.Get<std::optional<std::string>>();
  if (base::Error err = s.Finish("confirmation key")) return base::Fail(err);
  // Checked before the status, so a different request under a used key is told of the reuse even
  // while the first is still PENDING.
  if (stored_hash != hash) return base::Fail(ErrConfirmationIdempotencyKeyReused);
  if (status != "COMPLETED" || !response) {
    return base::Fail(ErrConfirmationIdempotencyIncomplete);
  }
  claim.replayed = true;
  claim.response = *response;
  return claim;
}

base::Error CompleteConfirmationIdempotency(const base::Context& ctx, base::pg::Tx& tx,
                                            const base::uuid::Uuid& record,
                                            std::string_view response_json, int status,
                                            std::string_view resource_type,
                                            const base::uuid::Uuid& resource, base::Time now) {
  // The response must be valid JSON, or the jsonb cast fails the statement. A replay returns the
  // text of the stored document, whose spacing and member order may differ from what was passed
  // here.
  base::Result<std::int64_t> done =
      tx.Exec(ctx,
              "UPDATE idempotency_records SET status = 'COMPLETED', response_status = $2, "
              "response_document = $3::jsonb, resource_type = $4, resource_id = $5, "
              "completed_at = $6 WHERE id = $1",
              base::pg::Param::Uuid(record.ToString()), status, std::string(response_json),
              std::string(resource_type), base::pg::Param::Uuid(resource.ToString()),
              base::pg::Param::Timestamptz(now.UnixMicros()));
  return done ? base::Error() : base::Wrap(done.error(), "complete confirmation key");
}

}  // namespace publicworks
