/*
 * Lets the unique key of the records table decide whether a request runs or replays: the insert
 * either creates the row or reports zero rows, and then the existing row is read and compared.
 * Mutate opens a transaction and hands it to Run, which calls Claim, then the change, then
 * Complete on that same transaction. The record id from Claim ties the final update to the claimed
 * row. The functions keep no state of their own between calls; what they share lives in the row.
 */
#include "internal/idempotency/idempotency.h"

#include <limits>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/row_scanner.h"

namespace idempotency {
namespace {

using base::pg::Param;

// The two readings of an existing record: users that replay from the request itself lock the
// row and compare its hash without reading the stored answer.
constexpr std::string_view kReadRecord =
    "SELECT id::text, request_hash, status FROM idempotency_records WHERE actor_id = $1 AND "
    "http_method = $2 AND endpoint = $3 AND idempotency_key = $4 FOR UPDATE";
// The first three columns match kReadRecord in order, since Claim scans them the same way after
// either query. ReadAnswer then takes the last two from the same scanner, so a column added or
// moved here must be moved there too.
constexpr std::string_view kReadRecordWithAnswer =
    "SELECT id::text, request_hash, status, response_status, response_document::text "
    "FROM idempotency_records WHERE actor_id = $1 AND http_method = $2 AND endpoint = $3 AND "
    "idempotency_key = $4 FOR UPDATE";

// Separators go between parts, also around empty ones: {"a", "", "b"} with '\n' hashes a, \n, \n,
// b. Part boundaries count only while no part contains the separator, as {"a\nb"} and {"a", "b"}
// feed the same bytes. An empty list hashes empty input.
std::string HashJoined(std::initializer_list<std::string_view> parts, char separator) {
  base::crypto::Sha256Hasher hasher;
  bool first = true;
  for (std::string_view part : parts) {
    // The length is given explicitly because a single char has no terminator, and HashParts passes
    // NUL, which a C string would take as its end.
    if (!first) hasher.Update(std::string_view(&separator, 1));
    hasher.Update(part);
    first = false;
  }
  return base::encoding::HexEncode(hasher.Finish());
}

// The stored answer; the state check of the table makes both columns present on a completed
// record, so a missing one is a record this helper did not write.
base::Result<Answer> ReadAnswer(base::pg::RowScanner& s) {
  // Both columns are read as optional so that a NULL reaches the check below as an empty value.
  const std::optional<std::int32_t> status = s.Get<std::optional<std::int32_t>>();
  const std::optional<std::string> text = s.Get<std::optional<std::string>>();
  if (base::Error err = s.Finish("idempotency record")) return base::Fail(err);
  if (!status || !text) return base::Fail(base::Error("stored idempotent answer is missing"));
  // The document is our own earlier answer, so it gets no size or depth cap of a request body.
  base::Result<base::json::Value> document =
      base::json::Parse(*text, {.max_bytes = std::numeric_limits<std::size_t>::max(),
                                .max_depth = base::json::kMaxDepthLimit});
  if (!document) return base::Fail(base::Wrap(document.error(), "read stored idempotent answer"));
  return Answer{.status = *status, .document = std::move(*document)};
}

}  // namespace

std::string RequestHash(std::string_view hash_input) { return base::crypto::Sha256Hex(hash_input); }

std::string HashParts(std::initializer_list<std::string_view> parts) {
  return HashJoined(parts, '\0');
}

std::string HashLines(std::initializer_list<std::string_view> lines) {
  return HashJoined(lines, '\n');
}

base::Result<Claimed> Claim(const base::Context& ctx, base::pg::Tx& tx, const Policy& policy,
                            const Request& request, base::Time now) {
  const Param actor = Param::Uuid(request.actor.ToString());
  // Used only if the insert wins; on a conflict this id is dropped and the stored record's id is
  // returned.
  const base::uuid::Uuid id = base::uuid::NewV4();
  // A concurrent claim of the same key makes this insert wait until that transaction ends, so
  // the read below sees its outcome.
  base::Result<std::int64_t> inserted = tx.Exec(
      ctx,
      "INSERT INTO idempotency_records (id, actor_id, http_method, endpoint, idempotency_key, "
      "request_hash, status, created_at) VALUES ($1, $2, $3, $4, $5, $6, 'PENDING', $7) "
      "ON CONFLICT (actor_id, http_method, endpoint, idempotency_key) DO NOTHING",
      Param::Uuid(id.ToString()), actor, request.method, request.endpoint, request.key,
      request.hash, Param::Timestamptz(now.UnixMicros()));
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "claim idempotency record"));
  // One affected row means this transaction created the record; zero means the key was already
  // present.
  if (*inserted == 1) return Claimed{.record_id = id};

  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx, policy.replays_answer ? kReadRecordWithAnswer : kReadRecord, actor,
                  request.method, request.endpoint, request.key);
  if (!row) return base::Fail(base::Wrap(row.error(), "read idempotency record"));
  base::pg::RowScanner s(*row);
  Claimed claimed{.record_id = s.Id(), .replayed = true};
  const std::string stored_hash = s.Get<std::string>();
  const std::string status = s.Get<std::string>();
  // Scan errors surface here, so the hash and status must not be acted on earlier.
  if (base::Error err = s.Finish("idempotency record")) return base::Fail(err);
  // The hash is compared before the status, so a different request under a pending key gets
  // key_reused, not pending.
  if (stored_hash != request.hash) return base::Fail(policy.key_reused);
  if (status != "COMPLETED") return base::Fail(policy.pending);
  // The answer stays at its default, status 0, so such callers must build their reply themselves.
  if (!policy.replays_answer) return claimed;
  base::Result<Answer> answer = ReadAnswer(s);
  if (!answer) return base::Fail(answer.error());
  claimed.answer = std::move(*answer);
  return claimed;
}

// The row is matched by id alone, without regard to its status, so a second call would overwrite
// the stored answer. Run calls it once, and only for a fresh claim.
base::Error Complete(const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& record_id,
                     const Completion& completion, base::Time now) {
  base::Result<std::int64_t> updated = tx.Exec(
      ctx,
      "UPDATE idempotency_records SET status = 'COMPLETED', response_status = $2, "
      "response_document = $3::jsonb, resource_type = $4, resource_id = $5, completed_at = $6 "
      "WHERE id = $1",
      Param::Uuid(record_id.ToString()), completion.status, base::json::Write(completion.document),
      completion.resource_type, Param::Uuid(completion.resource_id.ToString()),
      Param::Timestamptz(now.UnixMicros()));
  if (!updated) return base::Wrap(updated.error(), "complete idempotency record");
  // No updated row is an error, so the caller rolls back instead of committing a change whose
  // answer was not stored.
  if (*updated != 1) return base::Error("complete idempotency record: no such record");
  return {};
}

base::Result<Outcome> Run(const base::Context& ctx, base::pg::Tx& tx, const Policy& policy,
                          const Request& request, base::Time now, const Change& change) {
  base::Result<Claimed> claimed = Claim(ctx, tx, policy, request, now);
  if (!claimed) return base::Fail(claimed.error());
  // Returning here keeps the change from running a second time.
  if (claimed->replayed) {
    return Outcome{
        .record_id = claimed->record_id, .replayed = true, .answer = std::move(claimed->answer)};
  }
  base::Result<Completion> completion = change(tx);
  if (!completion) return base::Fail(completion.error());
  // With a claim at 10:00:00 and a change stamped 10:00:02, created_at stays 10:00:00 and
  // completed_at becomes 10:00:02; without a stamp both are 10:00:00.
  if (base::Error err = Complete(ctx, tx, claimed->record_id, *completion,
                                 completion->completed_at.value_or(now))) {
    return base::Fail(err);
  }
  // The document is moved out only now, after Complete has written it.
  return Outcome{
      .record_id = claimed->record_id,
      .answer = Answer{.status = completion->status, .document = std::move(completion->document)}};
}

base::Result<Outcome> Mutate(const base::Context& ctx, base::pg::Pool& pool, const Policy& policy,
                             const Request& request, base::Time now, const Change& change) {
  base::Result<base::pg::Tx> tx = pool.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin idempotent mutation"));
  base::Result<Outcome> outcome = Run(ctx, *tx, policy, request, now, change);
  if (!outcome) {
    (void)tx->Rollback(ctx);
    // The rollback's own result is dropped so that the caller sees the error that caused it.
    return outcome;
  }
  // After a failed commit the outcome is withheld, since its answer is not known to be stored.
  if (base::Error err = tx->Commit(ctx)) {
    return base::Fail(base::Wrap(err, "commit idempotent mutation"));
  }
  return outcome;
}

}  // namespace idempotency
