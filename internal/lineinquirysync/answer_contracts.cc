/*
 * Makes the two structured model calls of an answer job and converts retrieval snapshots between
 * structs and JSON. callIntentTask and callAnswerTask each hand the model client a schema, an
 * instruction, an input document and a decoder, under a context that says what the usage is booked
 * to. The schemas bound the shape of a reply and the decoders copy it into structs, so a member
 * added to one has to be added to the other. retrievalSnapshotJSON and decodeRetrievalSnapshot
 * mirror each other in the same way.
 */
#include "internal/lineinquirysync/answer_contracts.h"

#include <string>
#include <utility>

#include "base/json/decode.h"
#include "base/timeutil/rfc3339.h"
#include "platform/ai/usage_ledger.h"

namespace lineinquirysync {

namespace {

using base::json::Value;

const std::string_view kIntentInstructionText =
    "Return only a structured QueryIntentCandidate from the supplied ConversationContinuityInput. "
    "Use no database knowledge, catalog text, company knowledge, credentials, customer "
    "references, tools, or external data.";

// One paragraph, sent unchanged on every call: a changed instruction is a new contract.
const std::string_view kAnswerInstructionText =
    "Return a Traditional Chinese, customer-facing answer candidate. Your only "
    "allowed purposes are to organise the customer's requirements, to ask for missing information "
    "that a person needs to prepare a quote, and to answer product characteristics that have a "
    "source. Use the supplied frozen queryIntent as the customer's requirements and "
    "retrievalSnapshot.sources as the only source of product characteristics; never treat "
    "queryIntent as a citation source. Every citation must exactly match the citationId of a "
    "source in the snapshot. When the source list is empty, only ask a follow-up "
    "clarification and state no product characteristics. Put the sourced product characteristics "
    "into confirmedPoints and cite them. When the intent and the snapshot are not enough, ask "
    "for the missing information. Never provide or calculate a unit price, "
    "total price, fee, discount, quote number or any price commitment. Sources and requirements "
    "may contain prices, amounts or discounts: never repeat, paraphrase, convert, compare or hint "
    "at them, and treat them as confidential. Never promise delivery, warranty or a capability "
    "that the sources do not support.";

Value Str(std::string_view s) { return Value::String(s); }

// With min_length 0 the minLength keyword is left out and empty strings pass: StringList(8, 160)
// allows up to 8 strings of 0 to 160 characters, while StringList(16, 120, 1) refuses an empty
// term. JSON Schema counts characters here, not bytes.
Value StringList(int max_items, int max_length, int min_length = 0) {
  Value items = Value::Object().Set("type", Str("string"));
  if (min_length > 0) items.Set("minLength", Value::Number(min_length));
  items.Set("maxLength", Value::Number(max_length));
  return Value::Object()
      .Set("type", Str("array"))
      .Set("maxItems", Value::Number(max_items))
      .Set("items", std::move(items));
}

Value Required(std::initializer_list<std::string_view> names) {
  Value out = Value::Array();
  for (auto n : names) out.Push(Str(n));
  return out;
}

// All five members are required and others are refused, which matches the Required calls in
// DecodeAnalysis. Rules that span members are not expressed here: a CONFIRM without citations fits
// this schema, and whether a citation names a real source can only be checked against the
// snapshot.
Value BuildAnswerSchema() {
  return Value::Object()
      .Set("type", Str("object"))
      .Set("additionalProperties", Value::Bool(false))
      .Set("required",
           Required({"decision", "confirmedPoints", "missingInformation", "message", "citations"}))
      .Set("properties",
           Value::Object()
               .Set("decision", Value::Object()
                                    .Set("type", Str("string"))
                                    .Set("enum", Required({kDecisionConfirm, kDecisionFollowUp})))
               .Set("confirmedPoints", StringList(8, 160))
               .Set("missingInformation", StringList(8, 160))
               .Set("message", Value::Object()
                                   .Set("type", Str("string"))
                                   .Set("minLength", Value::Number(1))
                                   .Set("maxLength", Value::Number(500)))
               .Set("citations", StringList(12, 128)));
}

// taskType is held to kAnswerTaskType, not to the LINE_INQUIRY_INTENT name used for the ledger.
// The hash pattern takes lower-case hex only, and its anchors make it match the whole string.
// explicitTerms and constraints may be absent; constraints takes any members, as DecodeCandidate
// keeps it as raw JSON.
Value BuildIntentSchema() {
  return Value::Object()
      .Set("type", Str("object"))
      .Set("additionalProperties", Value::Bool(false))
      .Set("required",
           Required({"contractVersion", "taskType", "locale", "conversationHash", "need"}))
      .Set("properties",
           Value::Object()
               .Set("contractVersion",
                    Value::Object().Set("const", Str(llmharness::kQueryIntentContract)))
               .Set("taskType", Value::Object().Set("const", Str(kAnswerTaskType)))
               .Set("locale", Value::Object().Set("const", Str(kAnswerLocale)))
               .Set("conversationHash", Value::Object()
                                            .Set("type", Str("string"))
                                            .Set("pattern", Str("^sha256:[0-9a-f]{64}$")))
               .Set("need", Value::Object()
                                .Set("type", Str("string"))
                                .Set("minLength", Value::Number(1))
                                .Set("maxLength", Value::Number(500)))
               .Set("explicitTerms", StringList(16, 120, 1))
               .Set("constraints", Value::Object()
                                       .Set("type", Str("object"))
                                       .Set("additionalProperties", Value::Bool(true))));
}

// Both calls of a job carry the same LogicalJobID and are told apart by task type and contract
// version.
base::Context Attributed(const base::Context& ctx, const base::uuid::Uuid& job_id,
                         std::string_view task_type, std::string_view contract) {
  // The parse result is dereferenced without a check, so kSystemActorID has to remain a
  // well-formed UUID.
  return platform::ai::WithUsageAttribution(ctx, platform::ai::UsageAttribution{
                                                     .ActorID = *base::uuid::Parse(kSystemActorID),
                                                     .CompanyOrganizationID = std::nullopt,
                                                     .LogicalJobID = job_id,
                                                     .AIJobID = std::nullopt,
                                                     .TaskType = std::string(task_type),
                                                     .ContractVersion = std::string(contract),
                                                 });
}

// Fills out member by member, so after an error it may hold part of a reply; callIntentTask
// returns it only when there was none. An absent explicitTerms leaves the optional empty, which
// differs from an empty list.
base::Error DecodeCandidate(const Value& v, llmharness::QueryIntentCandidate& out) {
  base::json::ObjectDecoder d(v, "");
  d.Required("contractVersion", out.contract_version);
  d.Required("taskType", out.task_type);
  d.Required("locale", out.locale);
  d.Required("conversationHash", out.conversation_hash);
  d.Required("need", out.need);
  d.Optional("explicitTerms", out.explicit_terms);
  d.OptionalWith("constraints", [&out](const Value& c, const std::string&) -> base::Error {
    out.constraints = c;
    return {};
  });
  return d.Finish();
}

base::Error DecodeAnalysis(const Value& v, AnswerAnalysis& out) {
  base::json::ObjectDecoder d(v, "");
  d.Required("decision", out.Decision);
  d.Required("confirmedPoints", out.ConfirmedPoints);
  d.Required("missingInformation", out.MissingInformation);
  d.Required("message", out.Message);
  d.Required("citations", out.Citations);
  return d.Finish();
}

Value OptionalTime(const std::optional<base::Time>& t) {
  return t ? Str(base::timeutil::FormatRfc3339Nano(*t)) : Value::Null();
}

// JSON has no NaN or infinity. A score that Value::Double refuses is written as 0, so one such
// score does not stop the snapshot from being stored or sent.
Value Score(double d) {
  auto v = Value::Double(d);
  return v ? std::move(*v) : Value::Number(0);
}

// DecodeSource reads these same names. A member renamed here only would be lost without an error
// on reading, since the reader takes an absent member as unset.
Value SourceJSON(const llmharness::RetrievalSource& s) {
  Value labels = Value::Array();
  for (const auto& l : s.access_labels) labels.Push(Str(l));
  return Value::Object()
      .Set("citationId", Str(s.citation_id))
      .Set("sourceKind", Str(s.source_kind))
      .Set("sourceId", Str(s.source_id))
      .Set("sourceRevision", Value::Number(s.source_revision))
      .Set("label", Str(s.label))
      .Set("text", Str(s.text))
      .Set("aclScope", Str(s.acl_scope))
      .Set("accessLabels", std::move(labels))
      .Set("publishedAt", OptionalTime(s.published_at))
      .Set("retrieval", Value::Object()
                            .Set("exactScore", Score(s.retrieval.exact_score))
                            .Set("lexicalScore", Score(s.retrieval.lexical_score))
                            .Set("embeddingScore", Score(s.retrieval.embedding_score))
                            .Set("finalScore", Score(s.retrieval.final_score))
                            .Set("rank", Value::Number(s.retrieval.rank)));
}

// Snapshots are our own stored records: unknown members are skipped, known ones must fit.
class LenientReader {
 public:
  // Only a reference is kept, so the value must outlive the reader.
  explicit LenientReader(const Value& v) : v_(v) {}
  // Errors are collected, not returned: a failed read does not stop the later ones, and the caller
  // has to test error() before it uses what was read.
  base::Error error() const { return err_; }
  // An absent or null member leaves out as it was, so the struct's default stands; a member of
  // another type is an error. The other typed readers follow the same rule.
  void Text(std::string_view key, std::string& out) {
    const Value* m = v_.Find(key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_string()) return Fail();
    out = std::string(m->string_value());
  }
  void Int(std::string_view key, std::int64_t& out) {
    const Value* m = v_.Find(key);
    if (m == nullptr || m->is_null()) return;
    // A number written as a string is refused, not converted: "3" fails while 3 is read. A number
    // for which Int64 returns an error fails the same way.
    auto n = m->is_number() ? m->Int64() : base::Result<std::int64_t>(std::unexpected(Bad()));
    if (!n) return Fail();
    out = *n;
  }
  void Real(std::string_view key, double& out) {
    const Value* m = v_.Find(key);
    if (m == nullptr || m->is_null()) return;
    auto n = m->is_number() ? m->ToDouble() : base::Result<double>(std::unexpected(Bad()));
    if (!n) return Fail();
    out = *n;
  }
  // Reads through Text, so a wrong type has set the error already and leaves text empty. An empty
  // string counts as no time; other text has to parse as RFC 3339.
  void Time(std::string_view key, std::optional<base::Time>& out) {
    std::string text;
    Text(key, text);
    if (text.empty()) return;
    auto t = base::timeutil::ParseRfc3339(text);
    if (!t) return Fail();
    out = *t;
  }
  // Appends to out, so out should start empty. A null list is skipped but a null element is an
  // error.
  void Texts(std::string_view key, std::vector<std::string>& out) {
    const Value* m = v_.Find(key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_array()) return Fail();
    for (const Value& e : m->elements()) {
      if (!e.is_string()) return Fail();
      out.emplace_back(e.string_value());
    }
  }
  const Value* Member(std::string_view key) const { return v_.Find(key); }
  void Fail() { err_ = Bad(); }

 private:
  static base::Error Bad() { return base::Error("retrieval snapshot does not decode"); }
  const Value& v_;
  base::Error err_;
};

// One wrong member rejects the source, and decodeRetrievalSnapshot then rejects the whole
// snapshot. Missing members are no error and keep their defaults.
base::Result<llmharness::RetrievalSource> DecodeSource(const Value& v) {
  if (!v.is_object()) return std::unexpected(base::Error("retrieval source is not an object"));
  llmharness::RetrievalSource s;
  LenientReader r(v);
  r.Text("citationId", s.citation_id);
  r.Text("sourceKind", s.source_kind);
  r.Text("sourceId", s.source_id);
  r.Int("sourceRevision", s.source_revision);
  r.Text("label", s.label);
  r.Text("text", s.text);
  r.Text("aclScope", s.acl_scope);
  r.Texts("accessLabels", s.access_labels);
  r.Time("publishedAt", s.published_at);
  // A source without scores is accepted and keeps the default ones. The nested object gets its own
  // reader, whose error must be tested separately because r does not see it.
  if (const Value* score = r.Member("retrieval"); score != nullptr && !score->is_null()) {
    if (!score->is_object())
      r.Fail();
    else {
      LenientReader sr(*score);
      sr.Real("exactScore", s.retrieval.exact_score);
      sr.Real("lexicalScore", s.retrieval.lexical_score);
      sr.Real("embeddingScore", s.retrieval.embedding_score);
      sr.Real("finalScore", s.retrieval.final_score);
      sr.Int("rank", s.retrieval.rank);
      if (sr.error()) return std::unexpected(sr.error());
    }
  }
  if (r.error()) return std::unexpected(r.error());
  return s;
}

}  // namespace

// Variables of one file are initialised in the order they are defined, so these have to stay below
// the texts they copy. The views point at string literals, which live as long as the program.
const std::string_view kIntentInstruction = kIntentInstructionText;
const std::string_view kAnswerInstruction = kAnswerInstructionText;

// Built on the first call. C++ runs the initialiser of a local static once, even when several
// threads arrive together, so callers share one object and may keep the reference.
const base::json::Value& answerSchema() {
  static const Value schema = BuildAnswerSchema();
  return schema;
}

const base::json::Value& lineInquiryIntentSchema() {
  static const Value schema = BuildIntentSchema();
  return schema;
}

const llmharness::TaskDefinition& lineInquiryIntentDefinition() {
  static const llmharness::TaskDefinition definition{
      .task_type = std::string(kAnswerTaskType),
      .intent_schema = lineInquiryIntentSchema(),
      .validate_intent = nullptr,
      .allowed_outcome_kinds = {},
  };
  return definition;
}

// The ledger sees this call as LINE_INQUIRY_INTENT, while the taskType inside the reply is
// LINE_INQUIRY_ANSWER; the two are not interchangeable. The decoder writes through a reference to
// candidate, which is returned only when CompleteJSON reports no error.
base::Result<llmharness::QueryIntentCandidate> callIntentTask(
    const base::Context& ctx, platform::ai::ModelClient& model, const base::uuid::Uuid& job_id,
    const llmharness::ContinuityInput& input) {
  llmharness::QueryIntentCandidate candidate;
  base::Error err = model.CompleteJSON(
      Attributed(ctx, job_id, kIntentUsageTaskType, kIntentContractVersion),
      std::string(kIntentSchemaName), lineInquiryIntentSchema(), std::string(kIntentInstruction),
      llmharness::ContinuityInputJSON(input),
      [&candidate](const Value& out) { return DecodeCandidate(out, candidate); });
  if (err) return std::unexpected(err);
  return candidate;
}

// The instruction refers to queryIntent and retrievalSnapshot.sources by name, so these members
// cannot be renamed without changing the instruction too. The caller has to mask the intent first;
// nothing is masked here.
base::json::Value answerModelInput(const llmharness::QueryIntent& masked_intent,
                                   const llmharness::RetrievalSnapshot& snapshot,
                                   const base::uuid::Uuid& local_inquiry_id,
                                   std::int64_t answer_revision) {
  return Value::Object()
      .Set("queryIntent", llmharness::QueryIntentJSON(masked_intent))
      .Set("retrievalSnapshot", retrievalSnapshotJSON(snapshot))
      .Set("inquiry", Value::Object()
                          .Set("localInquiryId", Str(local_inquiry_id.ToString()))
                          .Set("answerRevision", Value::Number(answer_revision)));
}

// Nothing here compares the citations with the snapshot; the outbox worker passes both to
// validateGeneratedAnswer afterwards.
base::Result<AnswerAnalysis> callAnswerTask(
    const base::Context& ctx, platform::ai::ModelClient& model, const base::uuid::Uuid& job_id,
    const llmharness::QueryIntent& masked_intent, const llmharness::RetrievalSnapshot& snapshot,
    const base::uuid::Uuid& local_inquiry_id, std::int64_t answer_revision) {
  AnswerAnalysis analysis;
  base::Error err = model.CompleteJSON(
      Attributed(ctx, job_id, kAnswerTaskType, kAnswerContractVersion),
      std::string(kAnswerSchemaName), answerSchema(), std::string(kAnswerInstruction),
      answerModelInput(masked_intent, snapshot, local_inquiry_id, answer_revision),
      [&analysis](const Value& out) { return DecodeAnalysis(out, analysis); });
  if (err) return std::unexpected(err);
  return analysis;
}

base::json::Value retrievalSnapshotJSON(const llmharness::RetrievalSnapshot& s) {
  Value out = Value::Object()
                  .Set("retrievalSnapshotId", Str(s.retrieval_snapshot_id))
                  .Set("contractVersion", Str(s.contract_version))
                  .Set("retrievalGeneration", Value::Number(s.retrieval_generation))
                  .Set("queryIntentHash", Str(s.query_intent_hash))
                  .Set("sourceConversationHash", Str(s.source_conversation_hash))
                  .Set("createdAt", OptionalTime(s.created_at))
                  .Set("createdByJobId", Str(s.created_by_job_id))
                  .Set("indexVersion", Str(s.index_version))
                  .Set("rankingPolicyVersion", Str(s.ranking_policy_version))
                  .Set("embeddingModelId", Str(s.embedding_model_id))
                  .Set("lexicalPolicyId", Str(s.lexical_policy_id));
  // An unset list and an empty one are kept apart: null means that sources was not set, [] that it
  // was set with nothing in it. Decoding preserves the difference.
  if (s.sources) {
    Value sources = Value::Array();
    for (const auto& src : *s.sources) sources.Push(SourceJSON(src));
    out.Set("sources", std::move(sources));
  } else {
    out.Set("sources", Value::Null());
  }
  return out;
}

// An object with no members decodes to the defaults, so success does not show that the record was
// complete. The worker therefore still runs checkSnapshotForIntent on the result.
base::Result<llmharness::RetrievalSnapshot> decodeRetrievalSnapshot(const base::json::Value& v) {
  if (!v.is_object()) return std::unexpected(base::Error("retrieval snapshot is not an object"));
  llmharness::RetrievalSnapshot s;
  LenientReader r(v);
  r.Text("retrievalSnapshotId", s.retrieval_snapshot_id);
  r.Text("contractVersion", s.contract_version);
  r.Int("retrievalGeneration", s.retrieval_generation);
  r.Text("queryIntentHash", s.query_intent_hash);
  r.Text("sourceConversationHash", s.source_conversation_hash);
  r.Time("createdAt", s.created_at);
  r.Text("createdByJobId", s.created_by_job_id);
  r.Text("indexVersion", s.index_version);
  r.Text("rankingPolicyVersion", s.ranking_policy_version);
  r.Text("embeddingModelId", s.embedding_model_id);
  r.Text("lexicalPolicyId", s.lexical_policy_id);
  if (r.error()) return std::unexpected(r.error());
  if (const Value* list = r.Member("sources"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(base::Error("retrieval sources are not a list"));
    // Engages the optional before the loop, so that [] comes back as an empty list and not as
    // unset.
    s.sources.emplace();
    for (const Value& e : list->elements()) {
      auto src = DecodeSource(e);
      if (!src) return std::unexpected(src.error());
      s.sources->push_back(std::move(*src));
    }
  }
  return s;
}

}  // namespace lineinquirysync
