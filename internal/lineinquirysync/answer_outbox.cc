/*
 * Runs the queue of answer jobs in line_gateway_answer_outbox. Enqueue and Reconcile insert jobs,
 * at most one per import and source hash. Each RunOnce claims one due job under a lease and either
 * generates a draft or sends a confirmed one to the gateway. A stored draft waits in
 * AWAITING_REVIEW, which the claim does not pick up; sending starts from SEND_PENDING. Updates of
 * a claimed job match its id, status and lease token, so a worker whose job was claimed again by
 * another changes nothing.
 */
#include "internal/lineinquirysync/answer_outbox.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/pg/row_scanner.h"
#include "base/strings/strings.h"
#include "base/timeutil/rfc3339.h"
#include "internal/lineinquirysync/answer_contracts.h"
#include "internal/lineinquirysync/answer_validation.h"
#include "internal/lineinquirysync/frozen_intent.h"
#include "internal/lineinquirysync/price_blind.h"

namespace lineinquirysync {

namespace {

using base::json::Value;
using base::pg::Param;

// A claim made at 12:00:00 holds its job until 12:05:00. From then on ClaimAnswer may hand the job
// to another worker even if the first is still busy, so the lease should be longer than a run
// takes.
constexpr std::chrono::seconds kAnswerLease{300};
constexpr std::chrono::seconds kAnswerOutcomeRecordLimit{5};

Param AnswerTime(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }

// 71 is 7 for the prefix plus 64 hex digits. Only upper-case A to F pass, unlike the conversation
// hash in the intent schema, which is lower case; a hash in the wrong case makes Enqueue refuse
// the import.
bool GatewaySourceHash(std::string_view h) {
  if (h.size() != 71 || !h.starts_with("sha256:")) return false;
  for (char c : h.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

class DisabledAnswerWorker : public AnswerRunWorker {
 public:
  base::Error Enqueue(const base::Context&, const RFQ&, const ImportResult&) override { return {}; }
  base::Error Reconcile(const base::Context&) override { return {}; }
  base::Result<AnswerRunSummary> RunOnce(const base::Context&) override {
    return AnswerRunSummary{};
  }
};

// Holds the row as it is after the claim, so status is one of the two IN_FLIGHT values and
// attemptCount includes the present attempt. MarkAnswer compares id, status and leaseToken with
// the row, so they must not be changed on the way.
struct answerOutboxItem {
  base::uuid::Uuid id;
  base::uuid::Uuid leaseToken;
  base::uuid::Uuid gatewayRFQID;
  std::string sourceHash;
  base::uuid::Uuid localInquiryID;
  std::int64_t answerRevision = 0;
  std::optional<std::string> decision;
  std::optional<std::string> message;
  std::string status;
  std::string idempotencyKey;
  int attemptCount = 0;
  std::string retrievalData;  // empty when the job has no snapshot yet
};

// Inserts a job unless the version has one; the revision follows the import's highest.
base::Error InsertJob(const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& import_id,
                      const std::string& rfq_id, const std::string& source_hash,
                      const std::string& inquiry_id, const std::string& input_document,
                      base::Time now) {
  // The first job of an import gets 0 + 1 = 1, and with a highest revision of 3 the next gets 4. A
  // conflict on import and source hash inserts nothing and still counts as success. Reconcile has
  // the import row locked, as Enqueue's own statement does, which keeps the two from computing the
  // same revision at once.
  auto inserted = tx.ExecPrepared(
      ctx,
      "INSERT INTO line_gateway_answer_outbox (id, line_gateway_import_id, gateway_rfq_id, "
      "source_hash, local_inquiry_todo_id, answer_revision, input_document, idempotency_key, "
      "created_at, next_attempt_at) SELECT $1, $2, $3, $4, $5, "
      "COALESCE((SELECT max(answer_revision) FROM line_gateway_answer_outbox "
      "WHERE line_gateway_import_id = $2), 0) + 1, $6::jsonb, $7, $8, $8 "
      "ON CONFLICT (line_gateway_import_id, source_hash) DO NOTHING",
      base::uuid::NewV4(), import_id, Param::Uuid(rfq_id), source_hash, Param::Uuid(inquiry_id),
      input_document, base::uuid::NewV4().ToString(), AnswerTime(now));
  if (!inserted) return inserted.error();
  return {};
}

// Returns an empty optional when no job could be claimed. The claim itself counts the attempt, so
// a worker that dies on the way has still used one, and a job that keeps stopping its worker runs
// out of attempts.
base::Result<std::optional<answerOutboxItem>> ClaimAnswer(const base::Context& ctx,
                                                          base::pg::Pool& pool, base::Time now) {
  // In-flight rows whose lease ran out with every attempt used, and confirmed drafts that
  // generation left without an attempt: neither can be claimed again, so they end here, each
  // through its partial index, so that finished jobs are never read. They and the claim are one
  // statement, one transaction; they cannot meet the same row, since the claim takes only rows
  // with attempts left. The one row returned names the ended jobs' inquiries and the claimed job,
  // whose columns are null when nothing was due.
  const base::uuid::Uuid token = base::uuid::NewV4();
  // The parameters are $1 now, $2 the token, $3 the lease end and $4 the attempt limit. The due
  // conditions appear twice: the arrays gather ids, and the outer copy is what PostgreSQL tests
  // again when a row changed before it was locked. SKIP LOCKED lets parallel workers pass over a
  // row that another is claiming. A lapsed AI_IN_FLIGHT job goes back to generation, a lapsed
  // SEND_IN_FLIGHT one to sending.
  auto rows = pool.QueryPrepared(
      ctx,
      "WITH lapsed AS (UPDATE line_gateway_answer_outbox SET status = 'FAILED', "
      "last_error_code = 'LINE_ANSWER_MAX_ATTEMPTS', lease_token = NULL, lease_until = NULL, "
      "next_attempt_at = $1 WHERE status IN ('AI_IN_FLIGHT', 'SEND_IN_FLIGHT') "
      "AND lease_until <= $1 AND attempt_count >= $4 RETURNING local_inquiry_todo_id), "
      "unsent AS (UPDATE line_gateway_answer_outbox SET status = 'FAILED', "
      "last_error_code = 'LINE_ANSWER_MAX_ATTEMPTS', lease_token = NULL, lease_until = NULL, "
      "next_attempt_at = $1 WHERE status = 'SEND_PENDING' AND attempt_count >= $4 "
      "RETURNING local_inquiry_todo_id), "
      "candidate AS (SELECT id FROM line_gateway_answer_outbox WHERE id = ANY(ARRAY("
      "SELECT id FROM line_gateway_answer_outbox WHERE status IN ('AI_PENDING', 'SEND_PENDING') "
      "AND next_attempt_at <= $1) || ARRAY(SELECT id FROM line_gateway_answer_outbox "
      "WHERE status IN ('AI_IN_FLIGHT', 'SEND_IN_FLIGHT') AND lease_until <= $1)) "
      "AND ((status IN ('AI_PENDING', 'SEND_PENDING') AND next_attempt_at <= $1) "
      "OR (status IN ('AI_IN_FLIGHT', 'SEND_IN_FLIGHT') AND lease_until <= $1)) "
      "AND attempt_count < $4 ORDER BY next_attempt_at, id LIMIT 1 FOR UPDATE SKIP LOCKED), "
      "claimed AS (UPDATE line_gateway_answer_outbox o SET status = CASE WHEN o.status IN "
      "('AI_PENDING', 'AI_IN_FLIGHT') THEN 'AI_IN_FLIGHT' ELSE 'SEND_IN_FLIGHT' END, "
      "lease_token = $2, lease_until = $3, attempt_count = o.attempt_count + 1 FROM candidate "
      "WHERE o.id = candidate.id RETURNING o.id::text, o.gateway_rfq_id::text, o.source_hash, "
      "o.local_inquiry_todo_id::text, o.answer_revision, o.decision, o.message, o.status, "
      "o.idempotency_key, o.attempt_count, COALESCE(o.retrieval_snapshot::text, '') AS retrieval) "
      "SELECT claimed.*, (SELECT string_agg(e.local_inquiry_todo_id::text, ',') FROM (SELECT "
      "local_inquiry_todo_id FROM lapsed UNION ALL SELECT local_inquiry_todo_id FROM unsent) e) "
      "FROM (SELECT 1) one LEFT JOIN claimed ON true",
      AnswerTime(now), token, AnswerTime(now + kAnswerLease), kAnswerMaxAttempts);
  if (!rows) return base::Fail(rows.error());
  // The one-row subselect on the left of the join yields a row even when nothing was claimed, and
  // LIMIT 1 keeps it to one.
  if (rows->size() != 1) return base::Fail(base::Error("claim of a line answer returned no row"));
  const base::pg::Row& row = (*rows)[0];
  // claimed has eleven columns, 0 to 10, and the list of ended inquiries follows them. A column
  // added to RETURNING moves this index, and the reads below have to follow the same order.
  constexpr std::size_t kEndedColumn = 11;
  auto ended = row.Get<std::optional<std::string>>(kEndedColumn);
  if (!ended) return base::Fail(ended.error());
  if (*ended) {
    for (std::string_view inquiry : base::strings::Split(**ended, ',')) {
      base::log::Info("line sync: answer for inquiry {} failed: LINE_ANSWER_MAX_ATTEMPTS", inquiry);
    }
  }
  std::optional<answerOutboxItem> item;
  if (!row.IsNull(0)) {
    base::pg::RowScanner s(row);
    answerOutboxItem it;
    it.id = s.Id();
    it.leaseToken = token;
    it.gatewayRFQID = s.Id();
    it.sourceHash = s.Get<std::string>();
    it.localInquiryID = s.Id();
    it.answerRevision = s.Get<std::int32_t>();
    it.decision = s.Get<std::optional<std::string>>();
    it.message = s.Get<std::optional<std::string>>();
    it.status = s.Get<std::string>();
    it.idempotencyKey = s.Get<std::string>();
    it.attemptCount = s.Get<std::int32_t>();
    it.retrievalData = s.Get<std::string>();
    if (base::Error err = s.Finish("claimed line answer")) return base::Fail(err);
    item = std::move(it);
  }
  return item;
}

// One guarded update of the claimed row; exactly one row must change.
template <typename... Ps>
base::Error MarkAnswer(const base::Context& ctx, base::pg::Pool& pool, const answerOutboxItem& item,
                       std::string_view set, const Ps&... values) {
  // $1 to $3 belong to the guard, so placeholders in set start at $4, in the order of values. Each
  // outcome gives up the lease in the same update that changes the status.
  auto changed = pool.ExecPrepared(ctx,
                                   "UPDATE line_gateway_answer_outbox SET lease_token = NULL, "
                                   "lease_until = NULL, " +
                                       std::string(set) +
                                       " WHERE id = $1 AND status = $2 AND lease_token = $3",
                                   item.id, item.status, item.leaseToken, values...);
  if (!changed) return base::Wrap(changed.error(), "mark line answer");
  // No changed row means that the status or the token no longer matches, as when the lease ran out
  // and another worker claimed the job. This outcome is then dropped and the row is left to its
  // later holder.
  return *changed == 1 ? base::Error() : ErrAnswerOutboxLeaseLost;
}

base::Error MarkFailed(const base::Context& ctx, base::pg::Pool& pool, const answerOutboxItem& item,
                       const std::string& code, base::Time now) {
  return MarkAnswer(ctx, pool, item,
                    "status = 'FAILED', last_error_code = $4, next_attempt_at = $5", code,
                    AnswerTime(now));
}

base::Error MarkRetry(const base::Context& ctx, base::pg::Pool& pool, const answerOutboxItem& item,
                      const std::string& code, base::Time now) {
  const base::Time next = now + answerRetryDelay(item.attemptCount);
  // On the last attempt the job ends with the general code, and the code of the error that caused
  // it is not stored.
  if (item.attemptCount >= kAnswerMaxAttempts) {
    return MarkAnswer(ctx, pool, item,
                      "status = 'FAILED', last_error_code = 'LINE_ANSWER_MAX_ATTEMPTS', "
                      "next_attempt_at = $4",
                      AnswerTime(next));
  }
  // The decision column tells the stage: StoreDraft fills it, so a generation job without a draft
  // goes back to AI_PENDING and a sending job to SEND_PENDING with its draft kept.
  return MarkAnswer(ctx, pool, item,
                    "status = CASE WHEN decision IS NULL THEN 'AI_PENDING' ELSE 'SEND_PENDING' "
                    "END, last_error_code = $4, next_attempt_at = $5",
                    code, AnswerTime(next));
}

Value StringArray(const std::vector<std::string>& list) {
  Value out = Value::Array();
  for (const auto& s : list) out.Push(Value::String(s));
  return out;
}

}  // namespace

// n counts the attempt that just failed. The wait doubles from 1 minute and then stays at an hour:
// n = 2 gives 1 << 1 = 2 minutes, n = 5 gives 1 << 4 = 16, and n = 6 or more gives 60. Zero and
// negative counts wait 1 minute, which also keeps the shift count from going negative.
std::chrono::seconds answerRetryDelay(int n) {
  if (n <= 1) return std::chrono::minutes(1);
  if (n <= 5) return std::chrono::minutes(1 << (n - 1));
  return std::chrono::hours(1);
}

std::shared_ptr<AnswerRunWorker> NewDisabledAnswerWorker() {
  return std::make_shared<DisabledAnswerWorker>();
}

AnswerWorker::AnswerWorker(AnswerWorkerDeps deps) : d_(std::move(deps)) {}

// Succeeds both when it adds the job and when this version has one already, so a second call makes
// no second job. ErrAnswerNotEligible covers an unusable result, an import that is not eligible or
// not acknowledged, and one whose candidate is out of date.
base::Error AnswerWorker::Enqueue(const base::Context& ctx, const RFQ& rfq,
                                  const ImportResult& result) {
  if (!result.AnswerEligible || result.GatewayRFQID == base::uuid::Nil() ||
      result.LocalInquiryID == base::uuid::Nil() || !GatewaySourceHash(result.SourceHash)) {
    return ErrAnswerNotEligible;
  }
  // The input document holds text messages only, in the order of rfq.Messages. A message without
  // text is stored with an empty string, and an import with no text messages still gets a job,
  // with an empty list.
  Value messages = Value::Array();
  for (const Message& m : rfq.Messages) {
    if (m.Kind != "TEXT") continue;
    messages.Push(
        Value::Object()
            .Set("id", Value::String(m.ID))
            .Set("kind", Value::String(m.Kind))
            .Set("text", Value::String(m.Text.value_or("")))
            .Set("receivedAt", Value::String(base::timeutil::FormatRfc3339Nano(m.ReceivedAt))));
  }
  const std::string document =
      base::json::Write(Value::Object().Set("messages", std::move(messages)));

  // One statement is one transaction: the import row is locked by the select, and the job is
  // inserted under that lock only when the import's candidate is current. Its one row, when there
  // is one, tells whether it was; the insert does nothing when the version has its job already.
  // The casts name every type, so that the statement reads the same whoever binds it. An import's
  // jobs all carry its inquiry, which has an index; naming the bound inquiry lets the planner see
  // from the value that the import has few jobs, where the import id alone comes from the select
  // and, in a table whose jobs belong mostly to one import, would look like that one.
  auto rows = d_.pool.QueryPrepared(
      ctx,
      "WITH import AS (SELECT i.id, i.gateway_rfq_id, i.local_inquiry_todo_id, i.source_hash, "
      "i.answer_candidate_source_hash IS NOT DISTINCT FROM i.source_hash AS current "
      "FROM line_gateway_imports i WHERE i.gateway_rfq_id = $1::uuid "
      "AND i.local_inquiry_todo_id = $2::uuid AND i.source_hash = $3::text "
      "AND i.answer_eligible_at IS NOT NULL AND EXISTS (SELECT 1 FROM "
      "line_gateway_ack_attempts a WHERE a.line_gateway_import_id = i.id AND a.source_hash = "
      "i.source_hash AND a.acked_at IS NOT NULL) FOR UPDATE OF i), "
      "job AS (INSERT INTO line_gateway_answer_outbox (id, line_gateway_import_id, "
      "gateway_rfq_id, source_hash, local_inquiry_todo_id, answer_revision, input_document, "
      "idempotency_key, created_at, next_attempt_at) SELECT $4::uuid, import.id, "
      "import.gateway_rfq_id, import.source_hash, import.local_inquiry_todo_id, "
      "COALESCE((SELECT max(o.answer_revision) FROM line_gateway_answer_outbox o "
      "WHERE o.local_inquiry_todo_id = $2::uuid AND o.line_gateway_import_id = import.id), 0) + 1, "
      "$5::jsonb, $6::text, "
      "$7::timestamptz, $7::timestamptz FROM import WHERE import.current "
      "ON CONFLICT (line_gateway_import_id, source_hash) DO NOTHING) "
      "SELECT current FROM import",
      result.GatewayRFQID, result.LocalInquiryID, result.SourceHash, base::uuid::NewV4(), document,
      base::uuid::NewV4().ToString(), AnswerTime(d_.clock()));
  if (!rows) return rows.error();
  if (rows->empty()) return ErrAnswerNotEligible;
  auto current = (*rows)[0].Get<bool>(0);
  if (!current) return current.error();
  return *current ? base::Error() : ErrAnswerNotEligible;
}

// The imports that Reconcile gives a job: eligible, acknowledged in their current version, and
// without a job for it. Nearly every import has its job, so the job is looked for first: OFFSET 0
// keeps that test a filter of the import scan, and only the few imports without one are then
// joined to their acknowledgements.
constexpr std::string_view kUnqueuedImports =
    "FROM line_gateway_imports i WHERE i.answer_eligible_at IS NOT NULL "
    "AND i.answer_candidate_source_hash = i.source_hash AND i.answer_supported "
    "AND NOT EXISTS (SELECT 1 FROM line_gateway_answer_outbox o WHERE "
    "o.line_gateway_import_id = i.id AND o.source_hash = i.source_hash OFFSET 0) "
    "AND EXISTS (SELECT 1 FROM line_gateway_ack_attempts a WHERE a.line_gateway_import_id = "
    "i.id AND a.source_hash = i.source_hash AND a.acked_at IS NOT NULL) ";

base::Error AnswerWorker::Reconcile(const base::Context& ctx) {
  // Runs nearly always find every import queued already (Enqueue does it as each is imported).
  // One statement outside a transaction tells so; only when it finds one does the transaction
  // below open, select again and lock.
  static const std::string probe = "SELECT 1 " + std::string(kUnqueuedImports) + "LIMIT 1";
  // The probe locks nothing and its answer may be out of date at once, which is why the
  // transaction repeats the conditions.
  auto any = d_.pool.QueryPrepared(ctx, probe);
  if (!any) return any.error();
  if (any->empty()) return {};
  auto tx = d_.pool.Begin(ctx);
  if (!tx) return tx.error();
  // Builds the same messages array as Enqueue, with the same four members, but from the stored
  // messages and ordered by time and id. jsonb_agg over no rows is NULL, hence the fallback to an
  // empty array. FOR UPDATE holds the import rows until the commit, so their version cannot change
  // while the jobs are inserted.
  static const std::string select =
      "SELECT i.id::text, i.gateway_rfq_id::text, i.local_inquiry_todo_id::text, i.source_hash, "
      "COALESCE((SELECT jsonb_agg(jsonb_build_object('id', m.gateway_message_id::text, 'kind', "
      "m.message_kind, 'text', m.message_text, 'receivedAt', m.received_at) ORDER BY "
      "m.received_at, m.gateway_message_id) FROM line_gateway_import_messages m WHERE "
      "m.line_gateway_import_id = i.id AND m.message_kind = 'TEXT'), '[]'::jsonb)::text " +
      std::string(kUnqueuedImports) + "ORDER BY i.updated_at, i.id FOR UPDATE OF i";
  auto rows = tx->QueryPrepared(ctx, select);
  if (!rows) return rows.error();
  const base::Time now = d_.clock();
  for (const auto& row : *rows) {
    base::pg::RowScanner s(row);
    const base::uuid::Uuid import_id = s.Id();
    const std::string rfq_id = s.Get<std::string>();
    const std::string inquiry_id = s.Get<std::string>();
    const std::string source_hash = s.Get<std::string>();
    const std::string messages = s.Get<std::string>();
    if (base::Error err = s.Finish("answer reconcile candidate")) return err;
    // messages is JSON text already, so it is placed in the document as it is. An error returns
    // before the commit, and then none of this run's jobs are kept.
    if (base::Error err = InsertJob(ctx, *tx, import_id, rfq_id, source_hash, inquiry_id,
                                    "{\"messages\":" + messages + "}", now)) {
      return err;
    }
  }
  return tx->Commit(ctx);
}

namespace {

struct GeneratedDraft {
  std::string decision;
  std::vector<std::string> points, missing;
  ValidatedAnswer answer;
};

// The first run selects the sources and stores them; later runs read the stored copy, so a retry
// works from the same sources even if a new selection would differ. On both paths the snapshot has
// to pass checkSnapshotForIntent before it is used.
base::Result<llmharness::RetrievalSnapshot> AnswerSnapshot(const base::Context& ctx,
                                                           AnswerWorkerDeps& d,
                                                           const answerOutboxItem& item,
                                                           const llmharness::QueryIntent& masked) {
  if (!item.retrievalData.empty()) {
    auto parsed = base::json::Parse(item.retrievalData);
    if (!parsed) return base::Fail(ErrAnswerOutput);
    auto decoded = decodeRetrievalSnapshot(*parsed);
    if (!decoded) return base::Fail(ErrAnswerOutput);
    return checkSnapshotForIntent(*decoded, masked);
  }
  if (!d.retrieval) return base::Fail(ErrAnswerOutput);
  smartvarnestra::AIContext knowledge;
  if (d.knowledge) {
    auto read = d.knowledge->ReadAIContext(ctx);
    if (!read) return base::Fail(read.error());
    knowledge = std::move(*read);
  }
  auto selected = d.retrieval->Select(ctx, retrievalTenantKey(knowledge), masked, knowledge);
  if (!selected) return base::Fail(selected.error());
  auto blind = checkSnapshotForIntent(*selected, masked);
  if (!blind) return blind;
  // Stored before the answer call, so the snapshot survives a failure of that call. The guard
  // matches the lease as MarkAnswer does, and retrieval_snapshot IS NULL keeps a stored snapshot
  // from being replaced; either mismatch is reported as a lost lease.
  auto changed = d.pool.ExecPrepared(
      ctx,
      "UPDATE line_gateway_answer_outbox SET retrieval_snapshot = $4::jsonb, "
      "retrieval_snapshot_id = $5, retrieval_snapshot_contract_version = $6, "
      "retrieval_generation = $7, retrieval_query_intent_hash = $8, "
      "retrieval_source_conversation_hash = $9 WHERE id = $1 AND status = $2 AND lease_token = $3 "
      "AND retrieval_snapshot IS NULL",
      item.id, item.status, item.leaseToken, base::json::Write(retrievalSnapshotJSON(*blind)),
      Param::Uuid(blind->retrieval_snapshot_id), blind->contract_version,
      blind->retrieval_generation, blind->query_intent_hash, blind->source_conversation_hash);
  if (!changed) return base::Fail(changed.error());
  if (*changed != 1) return base::Fail(ErrAnswerOutboxLeaseLost);
  return blind;
}

// The steps build on each other: the timeline gives the intent, the masked intent selects the
// snapshot, and both go into the answer call, whose output is validated against that snapshot. An
// error at a step ends the run and goes to RunOnce, which classifies it.
base::Result<GeneratedDraft> Generate(const base::Context& parent, AnswerWorkerDeps& d,
                                      const answerOutboxItem& item) {
  if (!d.models) return base::Fail(platform::ai::ErrAINotConfigured);
  auto model = d.models(parent);
  if (!model) return base::Fail(model.error());
  // The inquiry id keys the conversation, so later attempts and later revisions for the inquiry
  // use the same one.
  const base::Context ctx =
      platform::ai::WithAGYConversation(parent, item.localInquiryID.ToString());
  auto timeline = readConversationTimeline(ctx, d.pool, item.localInquiryID);
  if (!timeline) return base::Fail(timeline.error());
  auto intent =
      frozenQueryIntent(ctx, d.pool, d.clock, **model, item.id, item.localInquiryID, *timeline);
  if (!intent) return base::Fail(intent.error());
  // From here on only the masked copy is used: retrieval, the snapshot check and the answer call
  // do not get the original.
  const llmharness::QueryIntent masked = maskQueryIntent(*intent);
  auto snapshot = AnswerSnapshot(ctx, d, item, masked);
  if (!snapshot) return base::Fail(snapshot.error());
  auto output = callAnswerTask(ctx, **model, item.id, masked, *snapshot, item.localInquiryID,
                               item.answerRevision);
  if (!output) return base::Fail(output.error());
  auto valid = validateGeneratedAnswer(*output, *snapshot);
  if (!valid) return base::Fail(valid.error());
  return GeneratedDraft{output->Decision, output->ConfirmedPoints, output->MissingInformation,
                        std::move(*valid)};
}

base::Error StoreDraft(const base::Context& ctx, base::pg::Pool& pool, const answerOutboxItem& item,
                       const GeneratedDraft& draft, base::Time now) {
  Value sources = Value::Array();
  for (const auto& s : draft.answer.Sources) {
    sources.Push(Value::Object()
                     .Set("id", Value::String(s.ID))
                     .Set("kind", Value::String(s.Kind))
                     .Set("label", Value::String(s.Label))
                     .Set("text", Value::String(s.Text)));
  }
  // The placeholders $4 to $10 follow the order of the values below. attempt_count is not reset
  // here, so the attempts spent on generation stay counted in the row.
  return MarkAnswer(ctx, pool, item,
                    "status = 'AWAITING_REVIEW', decision = $4, confirmed_points = $5::jsonb, "
                    "missing_information = $6::jsonb, message = $7, citations = $8::jsonb, "
                    "citation_sources = $9::jsonb, last_error_code = NULL, next_attempt_at = $10",
                    draft.decision, base::json::Write(StringArray(draft.points)),
                    base::json::Write(StringArray(draft.missing)), draft.answer.Message,
                    base::json::Write(StringArray(draft.answer.Citations)),
                    base::json::Write(sources), AnswerTime(now));
}

// The reply has to repeat the request and name a pending push for the same revision, so that a
// reply about another job cannot mark this one as delivered. A zero ReportedAt is refused, as the
// value is stored in reported_at.
bool RepeatsRequest(const answerOutboxItem& item, const AnswerResponse& r) {
  const std::string decision = item.decision.value_or("");
  return r.RFQID == item.gatewayRFQID.ToString() && r.SourceHash == item.sourceHash &&
         r.LocalInquiryID == item.localInquiryID.ToString() &&
         r.AnswerRevision == item.answerRevision && r.Decision == decision &&
         r.ReportedAt != kZeroTime && r.Delivery.MessageKind == "INQUIRY_ANSWER_PUSH" &&
         r.Delivery.State == "PENDING" && r.Delivery.AnswerRevision == item.answerRevision;
}

}  // namespace

// Handles at most one job per call. The summary is returned only when the outcome was recorded: if
// that update fails, the caller gets the error, and a job still held here stays in flight until
// its lease runs out.
base::Result<AnswerRunSummary> AnswerWorker::RunOnce(const base::Context& ctx) {
  const base::Time now = d_.clock();
  auto claimed = ClaimAnswer(ctx, d_.pool, now);
  if (!claimed) return base::Fail(claimed.error());
  if (!claimed->has_value()) return AnswerRunSummary{};
  const answerOutboxItem& item = **claimed;
  AnswerRunSummary summary;

  if (item.status == "AI_IN_FLIGHT") {
    auto draft = Generate(ctx, d_, item);
    // The context starts from Background, so a cancelled caller does not keep the result from
    // being recorded. It is made after Generate, so generation uses up none of its 5 seconds.
    auto [record, cancel] =
        base::WithTimeout(base::Context::Background(), kAnswerOutcomeRecordLimit);
    base::Error err;
    if (draft) {
      err = StoreDraft(record, d_.pool, item, *draft, d_.clock());
      summary.Generated = 1;
    } else {
      const AnswerErrorClass c = classifyAnswerModelError(draft.error());
      err = c.Retry ? MarkRetry(record, d_.pool, item, c.Code, now)
                    : MarkFailed(record, d_.pool, item, c.Code, now);
      summary.Errors = 1;
    }
    cancel();
    if (err) return base::Fail(err);
    return summary;
  }

  auto [record, cancel] = base::WithTimeout(base::Context::Background(), kAnswerOutcomeRecordLimit);
  base::Error err;
  // An empty result ends the job as FAILED, without a call to the gateway and without a retry. A
  // missing message is passed on as an empty string.
  const std::optional<std::string> outbound = outboundInquiryAnswer(item.message.value_or(""));
  if (!outbound) {
    err = MarkFailed(record, d_.pool, item, "ANSWER_CONTENT_BLOCKED", now);
    summary.Errors = 1;
  } else {
    const AnswerRequest req{.SourceHash = item.sourceHash,
                            .LocalInquiryID = item.localInquiryID.ToString(),
                            .AnswerRevision = item.answerRevision,
                            .Decision = item.decision.value_or(""),
                            .Message = *outbound};
    // A lease can run out after the gateway took an earlier attempt, so one job may be sent twice.
    // The key was fixed when the job was inserted and is the same each time, which lets the
    // receiver recognise the repeat.
    auto reported =
        d_.reporter->ReportAnswer(ctx, item.gatewayRFQID.ToString(), item.idempotencyKey, req);
    if (!reported) {
      const AnswerErrorClass c = classifyAnswerError(reported.error());
      err = c.Retry ? MarkRetry(record, d_.pool, item, c.Code, now)
                    : MarkFailed(record, d_.pool, item, c.Code, now);
      summary.Errors = 1;
    } else if (!RepeatsRequest(item, *reported)) {
      err = MarkFailed(record, d_.pool, item, "MALFORMED_RESPONSE", now);
      summary.Errors = 1;
    } else {
      // Stores the text that was actually sent, which replaces the draft's message, and takes the
      // time from the gateway's reply and not from the local clock.
      err = MarkAnswer(record, d_.pool, item,
                       "status = 'DELIVERED', last_error_code = NULL, reported_at = $4, "
                       "next_attempt_at = $4, message = $5",
                       AnswerTime(reported->ReportedAt), *outbound);
      summary.Succeeded = 1;
    }
  }
  cancel();
  if (err) return base::Fail(err);
  return summary;
}

}  // namespace lineinquirysync
