#include "internal/idempotency/idempotency.h"

#include <optional>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace idempotency {
namespace {

using base::pg::Param;

// The stored answer of an earlier request with the same key and hash, or nullopt when this
// request is new and now holds the key.
base::Result<std::optional<Response>> Claim(const base::Context& ctx, base::pg::Tx& tx,
                                            const Endpoint& endpoint, const base::uuid::Uuid& actor,
                                            std::string_view key, const std::string& hash,
                                            base::Time now) {
  const Param actor_id = Param::Uuid(actor.ToString());
  // A concurrent claim of the same key makes this insert wait until that transaction ends, so
  // the read below sees its outcome.
  base::Result<std::int64_t> inserted = tx.Exec(
      ctx,
      "INSERT INTO idempotency_records (id, actor_id, http_method, endpoint, idempotency_key, "
      "request_hash, status, created_at) VALUES ($1, $2, $3, $4, $5, $6, 'PENDING', $7) "
      "ON CONFLICT (actor_id, http_method, endpoint, idempotency_key) DO NOTHING",
      Param::Uuid(base::uuid::NewV4().ToString()), actor_id, endpoint.method, endpoint.endpoint,
      key, hash, Param::Timestamptz(now.UnixMicros()));
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "claim idempotency record"));
  if (*inserted == 1) return std::nullopt;

  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx,
      "SELECT request_hash, status, response_status, response_document::text AS document, "
      "resource_id::text AS resource_id FROM idempotency_records WHERE actor_id = $1 AND "
      "http_method = $2 AND endpoint = $3 AND idempotency_key = $4 FOR UPDATE",
      actor_id, endpoint.method, endpoint.endpoint, key);
  if (!row) return base::Fail(base::Wrap(row.error(), "read idempotency record"));
  base::Result<std::string> stored_hash = row->Get<std::string>("request_hash");
  base::Result<std::string> status = row->Get<std::string>("status");
  if (!stored_hash || !status) return base::Fail(base::Error("read idempotency record"));
  if (*stored_hash != hash) return base::Fail(kKeyReused);
  base::Result<std::optional<std::string>> resource =
      row->Get<std::optional<std::string>>("resource_id");
  if (*status != "COMPLETED" || !resource || !*resource) return base::Fail(kIncomplete);

  Response replay;
  base::Result<std::int32_t> response_status = row->Get<std::int32_t>("response_status");
  base::Result<std::string> document_text = row->Get<std::string>("document");
  if (!response_status || !document_text) return base::Fail(kIncomplete);
  base::Result<base::json::Value> document = base::json::Parse(*document_text);
  base::Result<base::uuid::Uuid> resource_id = base::uuid::Parse(**resource);
  if (!document || !resource_id) return base::Fail(base::Error("read stored idempotent response"));
  replay.status = *response_status;
  replay.document = std::move(*document);
  replay.resource_id = *resource_id;
  return std::optional<Response>(std::move(replay));
}

base::Error Complete(const base::Context& ctx, base::pg::Tx& tx, const Endpoint& endpoint,
                     const base::uuid::Uuid& actor, std::string_view key, const Response& response,
                     base::Time now) {
  base::Result<std::int64_t> updated = tx.Exec(
      ctx,
      "UPDATE idempotency_records SET status = 'COMPLETED', response_status = $5, "
      "response_document = $6::jsonb, resource_type = $7, resource_id = $8, completed_at = $9 "
      "WHERE actor_id = $1 AND http_method = $2 AND endpoint = $3 AND idempotency_key = $4 "
      "AND status = 'PENDING'",
      Param::Uuid(actor.ToString()), endpoint.method, endpoint.endpoint, key, response.status,
      base::json::Write(response.document), endpoint.resource_type,
      Param::Uuid(response.resource_id.ToString()), Param::Timestamptz(now.UnixMicros()));
  if (!updated) return base::Wrap(updated.error(), "complete idempotency record");
  if (*updated != 1) return base::Error("complete idempotency record: no pending record");
  return {};
}

}  // namespace

std::string RequestHash(std::string_view request_bytes) {
  return base::crypto::Sha256Hex(request_bytes);
}

base::Result<Outcome> Run(const base::Context& ctx, base::pg::Tx& tx, const Endpoint& endpoint,
                          const base::uuid::Uuid& actor, std::string_view key,
                          std::string_view request_bytes, base::Time now, const Mutation& mutate) {
  base::Result<std::optional<Response>> earlier =
      Claim(ctx, tx, endpoint, actor, key, RequestHash(request_bytes), now);
  if (!earlier) return base::Fail(earlier.error());
  if (*earlier) return Outcome{.response = std::move(**earlier), .replayed = true};

  base::Result<Response> response = mutate(tx);
  if (!response) return base::Fail(response.error());
  if (base::Error err = Complete(ctx, tx, endpoint, actor, key, *response, now)) {
    return base::Fail(err);
  }
  return Outcome{.response = std::move(*response)};
}

}  // namespace idempotency
