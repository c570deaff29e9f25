/*
 * Derives a query intent from a conversation and freezes it, so that the same conversation yields
 * the same intent again. frozenQueryIntent hashes the normalised conversation and looks for a
 * stored version; a match is verified and returned without a model call. Otherwise the latest
 * earlier version goes into the model's input, and the finished result is stored through
 * StoreVersion. The table holds at most one version per inquiry and conversation hash, which
 * settles races between workers. Failed checks end in ErrAnswerOutput, while errors of the queries
 * and the model call pass through unchanged.
 */
#include "internal/lineinquirysync/frozen_intent.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/row_scanner.h"
#include "internal/lineinquirysync/answer_contracts.h"
#include "internal/lineinquirysync/answer_validation.h"
#include "internal/lineinquirysync/price_blind.h"

namespace lineinquirysync {

namespace {

using base::pg::Param;

// One stored row. The first two fields describe the conversation the intent came from;
// stable_input_hash is taken from the model input built for it, which can also hold an earlier
// version.
struct StoredIntentVersion {
  std::string source_conversation_hash;
  std::int64_t source_message_count = 0;
  std::string stable_input_hash;
  llmharness::QueryIntent intent;
};

base::Error IntentVersionUnreadable() {
  return base::WithMessage(ErrAnswerOutput,
                           std::string(ErrAnswerOutput.Message()) + ": query intent version");
}

// Columns: source_conversation_hash, source_message_count, stable_input_hash, query_intent.
constexpr std::string_view kIntentVersionColumns =
    "source_conversation_hash, source_message_count, stable_input_hash, query_intent::text";

// Reads the first row only; no rows is a normal answer, an empty optional, and not an error.
// Columns are taken by position, so the order of the Get calls must follow kIntentVersionColumns.
base::Result<std::optional<StoredIntentVersion>> ScanIntentVersion(base::pg::Rows& rows) {
  if (rows.empty()) return std::optional<StoredIntentVersion>();
  base::pg::RowScanner s(rows[0]);
  StoredIntentVersion v;
  v.source_conversation_hash = s.Get<std::string>();
  // The column is read as a 32-bit value and widened; StoreVersion narrows the count the same way
  // on insert.
  v.source_message_count = s.Get<std::int32_t>();
  v.stable_input_hash = s.Get<std::string>();
  const std::string intent_json = s.Get<std::string>();
  if (base::Error err = s.Finish("query intent version")) return base::Fail(err);
  auto parsed = base::json::Parse(intent_json);
  if (!parsed) return base::Fail(IntentVersionUnreadable());
  auto intent = decodeQueryIntent(*parsed);
  if (!intent) return base::Fail(IntentVersionUnreadable());
  v.intent = std::move(*intent);
  return std::optional<StoredIntentVersion>(std::move(v));
}

// Equal as the harness compares intents: by their canonical hash, which the key order of jsonb
// cannot change.
bool SameIntent(const llmharness::QueryIntent& a, const llmharness::QueryIntent& b) {
  // An intent that cannot be hashed equals nothing, not even itself, so the callers refuse it.
  auto ha = llmharness::QueryIntentHash(a);
  auto hb = llmharness::QueryIntentHash(b);
  return ha && hb && *ha == *hb;
}

// At most one row can match, because the ON CONFLICT target of the insert requires a unique index
// on these two columns.
base::Result<std::optional<StoredIntentVersion>> FindVersion(const base::Context& ctx,
                                                             base::pg::Pool& pool,
                                                             const base::uuid::Uuid& inquiry_id,
                                                             const std::string& hash) {
  auto rows =
      pool.QueryPrepared(ctx,
                         "SELECT " + std::string(kIntentVersionColumns) +
                             " FROM line_inquiry_query_intent_versions "
                             "WHERE local_inquiry_todo_id = $1 AND source_conversation_hash = $2",
                         Param::Uuid(inquiry_id.ToString()), hash);
  if (!rows) return base::Fail(rows.error());
  return ScanIntentVersion(*rows);
}

// The stored version of this very conversation when there is one, else the latest earlier one
// (the most messages below the current count, then the newest): one look-up, since a generation
// needs the second only when the first is missing. exact says which of the two came back.
struct VersionLookUp {
  std::optional<StoredIntentVersion> version;
  bool exact = false;
};

base::Result<VersionLookUp> FindVersionOrEarlier(const base::Context& ctx, base::pg::Pool& pool,
                                                 const base::uuid::Uuid& inquiry_id,
                                                 const std::string& hash,
                                                 std::int64_t message_count) {
  // DESC puts true before false, so a row with this hash leads and LIMIT 1 keeps it. Without one,
  // a current count of 5 and stored counts of 3, 4 and 5 give the row with 4: the strict
  // comparison leaves out a different conversation of equal length.
  static const std::string select =
      "SELECT " + std::string(kIntentVersionColumns) +
      ", source_conversation_hash = $2 AS exact FROM line_inquiry_query_intent_versions "
      "WHERE local_inquiry_todo_id = $1 AND (source_conversation_hash = $2 "
      "OR source_message_count < $3) ORDER BY source_conversation_hash = $2 DESC, "
      "source_message_count DESC, created_at DESC, id DESC LIMIT 1";
  auto rows =
      pool.QueryPrepared(ctx, select, Param::Uuid(inquiry_id.ToString()), hash, message_count);
  if (!rows) return base::Fail(rows.error());
  VersionLookUp out;
  if (rows->empty()) return out;
  // exact follows the four columns of kIntentVersionColumns, hence index 4; a column added there
  // moves it.
  constexpr std::size_t kExactColumn = 4;
  auto exact = (*rows)[0].Get<bool>(kExactColumn);
  if (!exact) return base::Fail(exact.error());
  auto version = ScanIntentVersion(*rows);
  if (!version) return base::Fail(version.error());
  out.version = std::move(*version);
  out.exact = *exact;
  return out;
}

// Inserts the version, or takes the one another worker stored first, and hands back the stored
// intent, not the argument. Both paths go through the same comparison, so the caller gets an
// intent only if the row agrees with what was just derived.
base::Result<llmharness::QueryIntent> StoreVersion(
    const base::Context& ctx, base::pg::Pool& pool, const base::Clock& clock,
    const base::uuid::Uuid& inquiry_id, const llmharness::FrozenQueryIntentVersion& frozen,
    const std::string& stable_input_hash) {
  const std::string intent_json =
      base::json::Write(llmharness::QueryIntentJSON(frozen.query_intent));
  // The row as stored comes back with the insert; only when another worker stored one first is
  // it read on its own.
  static const std::string insert =
      "INSERT INTO line_inquiry_query_intent_versions (id, company_organization_id, "
      "local_inquiry_todo_id, task_type, locale, source_conversation_hash, source_message_count, "
      "query_intent, stable_input_hash, created_at) VALUES ($1, "
      "(SELECT organization_id FROM company_binding LIMIT 1), $2, $3, $4, $5, $6, $7::jsonb, $8, "
      "$9) ON CONFLICT (local_inquiry_todo_id, source_conversation_hash) DO NOTHING RETURNING " +
      std::string(kIntentVersionColumns);
  // The arguments fill $1 to $9 in order; the organisation comes from the subquery and takes no
  // parameter. DO NOTHING with RETURNING gives no row on a conflict, which is how a lost race
  // shows below.
  auto inserted = pool.QueryPrepared(
      ctx, insert, Param::Uuid(base::uuid::NewV4().ToString()), Param::Uuid(inquiry_id.ToString()),
      frozen.task_type, frozen.locale, frozen.source_conversation_hash,
      static_cast<std::int32_t>(frozen.source_message_count), intent_json, stable_input_hash,
      Param::Timestamptz(clock().UnixMicros()));
  if (!inserted) return base::Fail(inserted.error());
  auto stored = inserted->empty()
                    ? FindVersion(ctx, pool, inquiry_id, frozen.source_conversation_hash)
                    : ScanIntentVersion(*inserted);
  if (!stored) return base::Fail(stored.error());
  // Another worker may have stored its own derivation first; only an equal one is usable.
  if (!stored->has_value() || (*stored)->stable_input_hash != stable_input_hash ||
      !SameIntent((*stored)->intent, frozen.query_intent)) {
    // A differing stable_input_hash is enough for refusal, even when the intents are equal. A row
    // that vanished between insert and read ends here too.
    return base::Fail(ErrAnswerOutput);
  }
  return std::move((*stored)->intent);
}

}  // namespace

// The first five members must be present; the other two may be missing and then keep their
// defaults. The results of the single steps come out at Finish, so the intent must not be used
// before it.
base::Result<llmharness::QueryIntent> decodeQueryIntent(const base::json::Value& v) {
  llmharness::QueryIntent intent;
  base::json::ObjectDecoder d(v, "");
  d.Required("contractVersion", intent.contract_version);
  d.Required("taskType", intent.task_type);
  d.Required("locale", intent.locale);
  d.Required("conversationHash", intent.conversation_hash);
  d.Required("need", intent.need);
  d.Optional("explicitTerms", intent.explicit_terms);
  d.OptionalWith("constraints", [&intent](const base::json::Value& c, const std::string&) {
    if (!c.is_object()) return base::Error("constraints are not an object");
    intent.constraints = c;
    return base::Error();
  });
  if (base::Error err = d.Finish()) return base::Fail(err);
  return intent;
}

// Merges customer text messages and delivered answers by time. On equal times side puts the
// customer's message (0) before the answer (1), and tie with COLLATE "C" orders the rest byte by
// byte whatever the database locale, so that repeated reads of the same rows give the same
// sequence to hash.
base::Result<std::vector<llmharness::Message>> readConversationTimeline(
    const base::Context& ctx, base::pg::Pool& pool, const base::uuid::Uuid& inquiry_id) {
  auto rows = pool.QueryPrepared(
      ctx,
      "SELECT role, content FROM ("
      "SELECT 'USER' AS role, m.message_text AS content, m.received_at AS at, 0 AS side, "
      "m.gateway_message_id::text AS tie FROM line_gateway_import_messages m "
      "JOIN line_gateway_imports i ON i.id = m.line_gateway_import_id "
      "WHERE i.local_inquiry_todo_id = $1 AND m.message_kind = 'TEXT' "
      "UNION ALL SELECT 'ASSISTANT', o.message, o.reported_at, 1, o.id::text "
      "FROM line_gateway_answer_outbox o WHERE o.local_inquiry_todo_id = $1 "
      "AND o.status = 'DELIVERED' AND o.reported_at IS NOT NULL AND o.message IS NOT NULL"
      ") t ORDER BY at, side, tie COLLATE \"C\"",
      Param::Uuid(inquiry_id.ToString()));
  if (!rows) return base::Fail(rows.error());
  std::vector<llmharness::Message> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    base::pg::RowScanner s(row);
    llmharness::Message m;
    m.role = s.Get<std::string>();
    // redactPrices runs before the text leaves, so for this timeline the hash and the model input
    // are both made from its result. A change in what it returns can give old conversations a new
    // hash, and their stored versions are then no longer found as exact.
    m.content = redactPrices(s.Get<std::string>());
    if (base::Error err = s.Finish("conversation message")) return base::Fail(err);
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<llmharness::QueryIntent> frozenQueryIntent(
    const base::Context& ctx, base::pg::Pool& pool, const base::Clock& clock,
    platform::ai::ModelClient& model, const base::uuid::Uuid& job_id,
    const base::uuid::Uuid& inquiry_id, const std::vector<llmharness::Message>& timeline) {
  auto conversation = llmharness::NormalizeConversation(timeline);
  if (!conversation) return base::Fail(ErrAnswerOutput);
  auto hash = llmharness::ConversationHash(*conversation);
  if (!hash) return base::Fail(ErrAnswerOutput);
  const std::string inquiry = inquiry_id.ToString();
  const auto count = static_cast<std::int64_t>(conversation->messages.size());

  auto found = FindVersionOrEarlier(ctx, pool, inquiry_id, *hash, count);
  if (!found) return base::Fail(found.error());
  // exact is set only after a row was scanned, so version has a value here.
  if (found->exact) {
    StoredIntentVersion& stored = *found->version;
    // Freezing the stored intent against the current conversation must reproduce the stored hash,
    // count and intent. A row that fails this is refused and not derived anew, since the unique
    // key would keep a second row for this conversation out of the table.
    auto again = llmharness::FreezeQueryIntentVersion(inquiry, stored.intent, *conversation);
    if (!again || again->source_conversation_hash != stored.source_conversation_hash ||
        again->source_message_count != stored.source_message_count ||
        !SameIntent(again->query_intent, stored.intent)) {
      return base::Fail(ErrAnswerOutput);
    }
    return std::move(stored.intent);
  }

  std::optional<llmharness::FrozenQueryIntentVersion> previous;
  if (found->version) {
    const StoredIntentVersion& e = *found->version;
    // The model input gets the result of maskQueryIntent; the stored row stays as it is.
    previous = llmharness::FrozenQueryIntentVersion{
        .local_inquiry_id = inquiry,
        .task_type = e.intent.task_type,
        .locale = e.intent.locale,
        .source_conversation_hash = e.source_conversation_hash,
        .source_message_count = e.source_message_count,
        .query_intent = maskQueryIntent(e.intent),
    };
  }
  auto input = llmharness::BuildContinuityInput(inquiry, kAnswerTaskType, kAnswerLocale, timeline,
                                                previous, llmharness::DefaultContinuityInputBudget);
  if (!input) return base::Fail(ErrAnswerOutput);
  auto stable_hash = llmharness::ContinuityInputHash(*input);
  if (!stable_hash) return base::Fail(ErrAnswerOutput);

  // The only model call, reached just when no exact version exists. Its error goes to the caller
  // as it is, unlike the ErrAnswerOutput of the steps around it.
  auto candidate = callIntentTask(ctx, model, job_id, *input);
  if (!candidate) return base::Fail(candidate.error());
  auto intent = llmharness::FinalizeQueryIntent(*candidate,
                                                {.task_type = std::string(kAnswerTaskType),
                                                 .locale = std::string(kAnswerLocale),
                                                 .conversation_hash = *hash},
                                                lineInquiryIntentDefinition());
  if (!intent) return base::Fail(ErrAnswerOutput);
  auto frozen = llmharness::FreezeQueryIntentVersion(inquiry, *intent, *conversation);
  if (!frozen) return base::Fail(ErrAnswerOutput);
  return StoreVersion(ctx, pool, clock, inquiry_id, *frozen, *stable_hash);
}

}  // namespace lineinquirysync
