/*
 * Moves quote results from a saved quote to the gateway through the table
 * line_gateway_result_outbox. EnqueueResult adds a PENDING row in the caller's transaction, so the
 * row exists only if that transaction commits. RunOnce then claims one row as IN_FLIGHT with a
 * lease token, sends the report, and writes DELIVERED, RETRY or FAILED through Mark, which demands
 * the same token. A worker that stops between claim and Mark leaves the row IN_FLIGHT until its
 * lease lapses, when a later Claim takes it again with the same idempotency key.
 */
#include "internal/lineinquirysync/result_outbox.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/pg/row_scanner.h"

namespace lineinquirysync {
namespace {

constexpr std::array<std::string_view, 4> kIntents = {"NONE", "EMAIL", "MANUAL", "LINE_PUSH"};

// The comparison is exact and case-sensitive, so "none" is refused although "NONE" is known.
bool KnownIntent(std::string_view intent) {
  for (std::string_view known : kIntents) {
    if (intent == known) return true;
  }
  return false;
}

using base::pg::Param;

// Counted from the time read before the claim, so it has to cover the report and the recording of
// its outcome. Once it has passed, another run may take the row and send the result again.
constexpr std::chrono::seconds kResultLease{300};
constexpr std::chrono::seconds kOutcomeRecordLimit{5};
constexpr std::chrono::seconds kFirstRetryDelay{60};
constexpr std::chrono::seconds kLongestDoubledDelay{1800};
constexpr std::chrono::seconds kLongRetryDelay{3600};

// Being listed here only decides which code is stored: a listed code is kept by name, while an
// unlisted one is stored as GATEWAY_ERROR. Neither is tried again, unless the status is 429 or
// 5xx.
constexpr std::array<std::string_view, 10> kFinalResultCodes = {
    "RFQ_NOT_FOUND",
    "RFQ_SOURCE_STALE",
    "VALIDATION_ERROR",
    "IDEMPOTENCY_CONFLICT",
    "RFQ_SOURCE_NOT_ACKED",
    "INSTALLATION_MISMATCH",
    "SYNC_CREDENTIAL_INVALID",
    "PUSH_RECIPIENT_UNAVAILABLE",
    "RFQ_LOCAL_IDENTITY_CONFLICT",
    "RFQ_RESULT_REVISION_CONFLICT",
};

Param OutboxTimeParam(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }

// A claimed row as the worker holds it.
struct resultOutboxItem {
  base::uuid::Uuid id;
  base::uuid::Uuid leaseToken;
  std::string gatewayRFQID, sourceHash, localInquiryID;
  std::int64_t resultRevision = 0;
  std::string state, quoteNumber, notificationIntent, idempotencyKey;
  // Includes the claim that read the row, so it is 1 during the first try.
  int attemptCount = 0;
};

// The first due row, or an abandoned lease, under a new lease. Due rows and lapsed leases are
// found through their partial indexes, so however many finished rows the table holds they are
// never read; the outer statement locks (skipping what others hold) and checks the row again as
// it stands then.
base::Result<std::optional<resultOutboxItem>> Claim(const base::Context& ctx, base::pg::Pool& pool,
                                                    base::Time now) {
  // Each claim gets a new token. When a lapsed lease is taken over, the token in the row changes
  // and the former holder's Mark no longer matches.
  const base::uuid::Uuid token = base::uuid::NewV4();
  // Choosing and leasing happen in one statement, so no other worker can get between them. The
  // claim leaves next_attempt_at alone, so an abandoned row keeps its place in the order. Attempts
  // are counted here and not after the report, so a try that never recorded an outcome counts as
  // well.
  auto rows = pool.Query(
      ctx,
      "WITH candidate AS (SELECT id FROM line_gateway_result_outbox WHERE id = ANY(ARRAY("
      "SELECT id FROM line_gateway_result_outbox WHERE status IN ('PENDING', 'RETRY') "
      "AND next_attempt_at <= $1) || ARRAY(SELECT id FROM line_gateway_result_outbox "
      "WHERE status = 'IN_FLIGHT' AND lease_until <= $1)) "
      "AND ((status IN ('PENDING', 'RETRY') AND next_attempt_at <= $1) "
      "OR (status = 'IN_FLIGHT' AND lease_until <= $1)) "
      "ORDER BY next_attempt_at, id LIMIT 1 FOR UPDATE SKIP LOCKED) "
      "UPDATE line_gateway_result_outbox o SET status = 'IN_FLIGHT', lease_token = $2, "
      "lease_until = $3, attempt_count = o.attempt_count + 1 FROM candidate WHERE o.id = "
      "candidate.id RETURNING o.id::text, o.gateway_rfq_id::text, o.source_hash, "
      "o.local_inquiry_todo_id::text, o.result_revision, o.state, o.quote_number, "
      "o.notification_intent, o.idempotency_key, o.attempt_count",
      OutboxTimeParam(now), Param::Uuid(token.ToString()), OutboxTimeParam(now + kResultLease));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "claim line result"));
  // Also the result when rows are due but others hold the locks on all of them; SKIP LOCKED passes
  // over such rows without waiting.
  if (rows->empty()) return std::optional<resultOutboxItem>();
  // The scanner is read column by column, so the reads below must keep the order of the RETURNING
  // list. A column that fails to read is reported by Finish, before the item is used.
  base::pg::RowScanner s((*rows)[0]);
  resultOutboxItem item;
  item.id = s.Id();
  item.leaseToken = token;
  item.gatewayRFQID = s.Get<std::string>();
  item.sourceHash = s.Get<std::string>();
  item.localInquiryID = s.Get<std::string>();
  item.resultRevision = s.Get<std::int64_t>();
  item.state = s.Get<std::string>();
  item.quoteNumber = s.Get<std::string>();
  item.notificationIntent = s.Get<std::string>();
  item.idempotencyKey = s.Get<std::string>();
  item.attemptCount = s.Get<std::int32_t>();
  if (base::Error err = s.Finish("claimed line result")) return base::Fail(err);
  return std::optional<resultOutboxItem>(std::move(item));
}

// Compares the gateway's echo with the claimed row field by field. A missing delivery is accepted,
// but one that is present must be a pending quote-ready push for the same revision: for a row with
// revision 2, a delivery with revision 1 makes the whole answer a mismatch.
bool Matches(const resultOutboxItem& item, const ResultResponse& r) {
  const bool delivery_ok = !r.Delivery || (r.Delivery->MessageKind == "QUOTE_READY_PUSH" &&
                                           r.Delivery->State == "PENDING" &&
                                           r.Delivery->ResultRevision == item.resultRevision);
  return r.RFQID == item.gatewayRFQID && r.SourceHash == item.sourceHash &&
         r.LocalInquiryID == item.localInquiryID && r.ResultRevision == item.resultRevision &&
         r.State == item.state && r.QuoteNumber == item.quoteNumber &&
         r.NotificationIntent == item.notificationIntent && r.ReportedAt != kZeroTime &&
         delivery_ok;
}

// One guarded update of the claimed row: it must still be in flight under this lease.
template <typename... Ps>
base::Error Mark(const base::Context& ctx, base::pg::Pool& pool, const resultOutboxItem& item,
                 std::string_view set, const Ps&... values) {
  // Parameters $1 and $2 are the row id and the lease token, so placeholders in set start at $3
  // and follow the order of values. The text of set becomes part of the SQL, so variable data
  // belongs in values. Every outcome clears the lease.
  auto changed = pool.Exec(
      ctx,
      "UPDATE line_gateway_result_outbox SET lease_token = NULL, "
      "lease_until = NULL, " +
          std::string(set) + " WHERE id = $1 AND status = 'IN_FLIGHT' AND lease_token = $2",
      Param::Uuid(item.id.ToString()), Param::Uuid(item.leaseToken.ToString()), values...);
  if (!changed) return base::Wrap(changed.error(), "mark line result");
  // No changed row means the lease was taken over in the meantime; the outcome is dropped and the
  // newer holder's state stays.
  return *changed == 1 ? base::Error() : ErrResultOutboxLeaseLost;
}

}  // namespace

std::chrono::seconds resultRetryDelay(int attempt) {
  // The doubling that first passes 30 minutes (32) still counts; only after it the hour.
  std::chrono::seconds delay = kFirstRetryDelay;
  // Attempt 1 skips the loop and waits 60 seconds; attempt 3 doubles twice to 240. Attempt 6
  // reaches 1920, and attempt 7 finds 1920 above 1800 and returns 3600. Returning there also keeps
  // a large attempt number from overflowing the product.
  for (int n = 2; n <= attempt; ++n) {
    if (delay > kLongestDoubledDelay) return kLongRetryDelay;
    delay *= 2;
  }
  return delay;
}

ResultErrorClass classifyResultError(const base::Error& err) {
  if (const GatewayError* g = AsGatewayError(err)) {
    // The status is tested before the code, so a 503 that carries VALIDATION_ERROR is tried again
    // although that code is in the final list.
    if (g->Status == 429) return {.Retry = true, .Code = "RATE_LIMITED"};
    if (g->Status >= 500 && g->Status <= 599) return {.Retry = true, .Code = "SERVICE_UNAVAILABLE"};
    for (std::string_view code : kFinalResultCodes) {
      if (g->Code == code) return {.Retry = false, .Code = g->Code};
    }
    return {.Retry = false, .Code = "GATEWAY_ERROR"};
  }
  // These two errors carry no gateway status. A refused request would be built from the same
  // stored row next time, so it is not repeated.
  if (base::Is(err, ErrInvalidRequest)) return {.Retry = false, .Code = "INVALID_REQUEST"};
  if (base::Is(err, ErrMalformedResponse)) return {.Retry = false, .Code = "MALFORMED_RESPONSE"};
  // Anything unrecognised, such as getting no answer at all, counts as temporary.
  return {.Retry = true, .Code = "SERVICE_UNAVAILABLE"};
}

// RunOnce calls the reporter without testing it, so it must not be null.
ResultOutboxWorker::ResultOutboxWorker(base::pg::Pool pool,
                                       std::shared_ptr<const ResultReporter> reporter,
                                       base::Clock clock)
    : pool_(std::move(pool)), reporter_(std::move(reporter)), clock_(std::move(clock)) {}

base::Error ResultOutboxWorker::RunOnce(const base::Context& ctx) {
  // One reading of the clock serves the due test, the lease end and the retry time. A retry
  // therefore counts from the start of the run: attempt 3 becomes due 240 seconds after now,
  // however long the report took.
  const base::Time now = clock_();
  auto claimed = Claim(ctx, pool_, now);
  if (!claimed) return claimed.error();
  if (!claimed->has_value()) return {};
  const resultOutboxItem& item = **claimed;
  const ResultRequest req{.SourceHash = item.sourceHash,
                          .LocalInquiryID = item.localInquiryID,
                          .ResultRevision = item.resultRevision,
                          .State = item.state,
                          .QuoteNumber = item.quoteNumber,
                          .NotificationIntent = item.notificationIntent};
  // The key comes from the row and stays the same over all attempts, which lets the gateway
  // recognise a repeated report.
  auto reported = reporter_->ReportResult(ctx, item.gatewayRFQID, item.idempotencyKey, req);

  // An outcome the gateway gave is recorded even while the run is being stopped.
  auto [record, cancel] = base::WithTimeout(base::Context::Background(), kOutcomeRecordLimit);
  base::Error err;
  if (!reported) {
    const ResultErrorClass c = classifyResultError(reported.error());
    if (c.Retry) {
      err =
          Mark(record, pool_, item, "status = 'RETRY', last_error_code = $3, next_attempt_at = $4",
               c.Code, OutboxTimeParam(now + resultRetryDelay(item.attemptCount)));
    } else {
      // FAILED rows match neither half of the claim's condition, so next_attempt_at no longer
      // schedules anything here.
      err =
          Mark(record, pool_, item, "status = 'FAILED', last_error_code = $3, next_attempt_at = $4",
               c.Code, OutboxTimeParam(now));
    }
  } else if (!Matches(item, *reported)) {
    // The gateway did answer, but for something other than what was sent. The row ends as FAILED,
    // because a mismatch is not treated as temporary.
    err = Mark(record, pool_, item,
               "status = 'FAILED', last_error_code = 'MALFORMED_RESPONSE', next_attempt_at = $3",
               OutboxTimeParam(now));
  } else {
    // Params rather than std::optional, whose empty copies g++ 12 at -O2 reads as uninitialized.
    const Param state = reported->Delivery ? Param(reported->Delivery->State) : Param();
    const Param revision = reported->Delivery ? Param(reported->Delivery->ResultRevision) : Param();
    // The gateway's own report time goes into both reported_at and next_attempt_at. Without a
    // delivery both delivery columns become NULL; the cast gives $5 a type even then.
    err = Mark(record, pool_, item,
               "status = 'DELIVERED', last_error_code = NULL, reported_at = $3, "
               "next_attempt_at = $3, delivery_state = $4, delivery_revision = $5::integer",
               OutboxTimeParam(reported->ReportedAt), state, revision);
  }
  cancel();
  return err;
}

base::Error ResultOutboxStore::EnqueueResult(const base::Context& ctx, base::pg::Tx& tx,
                                             const base::uuid::Uuid& source_inquiry_todo_id,
                                             std::string_view quote_number,
                                             std::string_view notification_intent,
                                             base::Time saved_at) {
  // These refusals come before the first query, so they leave the transaction untouched.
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
  // Covers two cases alike: the inquiry has no LINE import, or its import has no acknowledged
  // attempt with the present source hash. An acknowledgement of earlier content does not count.
  if (rows->empty()) return ErrResultSourceNotAcked;
  base::pg::RowScanner s((*rows)[0]);
  const base::uuid::Uuid import_id = s.Id();
  const base::uuid::Uuid rfq_id = s.Id();
  const auto source_hash = s.Get<std::string>();
  // One more than the highest revision of the import, whatever became of the earlier results: 1
  // when there are none, 3 after 1 and 2.
  const auto revision = s.Get<std::int64_t>();
  if (base::Error err = s.Finish("LINE import")) return err;
  // The RFQ id and source hash are copied into the row, so a later change to the import does not
  // alter what is reported. The idempotency key is made once here, for this result and all its
  // attempts.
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
