// The versioned contracts of the pipeline that answers customer inquiries with model drafts: the
// normalised conversation, the continuity input a model derives a query intent from, the query
// intent (the model's candidate, the finalised intent and its frozen version) and the retrieval
// snapshot that records which knowledge an answer may cite. Each contract has construction,
// validation, deep copying and a stable "sha256:" hash of its canonical JSON.
//
// Hashes are stored and compared across releases, so the canonical bytes never change. Every
// function is pure and deterministic and may run on any number of threads at once; results share
// nothing mutable with the arguments. On error a function returns no value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/timeutil/time.h"

namespace llmharness {

inline const base::Error ErrInvalidContract = base::Sentinel("invalid harness contract");
inline const base::Error ErrInvalidConversation = base::Sentinel("invalid conversation");
inline const base::Error ErrContinuityBudget =
    base::Sentinel("conversation continuity input exceeds budget");
inline const base::Error ErrInvalidProviderOutput = base::Sentinel("invalid provider output");

inline constexpr std::string_view kConversationContract = "conversation-v1";
inline constexpr std::string_view kContinuityInputContract = "conversation-continuity-input-v1";
inline constexpr std::string_view kQueryIntentContract = "query-intent-v1";
inline constexpr std::string_view kRetrievalSnapshotContract = "retrieval-snapshot-v1";

using MessageRole = std::string;  // "USER" or "ASSISTANT" once normalised

struct Message {
  MessageRole role;
  std::string content;
};

struct NormalizedMessage {
  MessageRole role;
  std::string content;
  friend bool operator==(const NormalizedMessage&, const NormalizedMessage&) = default;
};

struct NormalizedConversation {
  std::string contract_version;
  std::vector<NormalizedMessage> messages;
};

// Lists and objects may be absent (written as null) or present and empty ([] and {}); the
// difference shows in hashes. An absent free object is a null Value.
struct QueryIntent {
  std::string contract_version;
  std::string task_type;
  std::string locale;
  std::string conversation_hash;
  std::string need;
  std::optional<std::vector<std::string>> explicit_terms;
  base::json::Value constraints;  // a JSON object of free form, or null
  friend bool operator==(const QueryIntent&, const QueryIntent&) = default;
};

// The model's raw output; its JSON leaves out empty explicitTerms and constraints.
struct QueryIntentCandidate {
  std::string contract_version;
  std::string task_type;
  std::string locale;
  std::string conversation_hash;
  std::string need;
  std::optional<std::vector<std::string>> explicit_terms;
  base::json::Value constraints;
};

// What the caller expects a candidate to match.
struct QueryIntentContext {
  std::string task_type;
  std::string locale;
  std::string conversation_hash;
};

using JSONSchema = base::json::Value;  // a JSON Schema document held as a JSON object
using IntentValidator = std::function<base::Error(const QueryIntent&)>;
using OutcomeKind = std::string;

struct TaskDefinition {
  std::string task_type;
  JSONSchema intent_schema;  // checked when it has at least one member
  IntentValidator validate_intent;
  std::vector<OutcomeKind> allowed_outcome_kinds;  // for the task's users; not read here
};

// SourceKind values.
inline constexpr std::string_view kSourcePriceUnit = "PRICE_UNIT";
inline constexpr std::string_view kSourceCatalogItem = "CATALOG_ITEM";
inline constexpr std::string_view kSourceItemReference = "ITEM_REFERENCE";
inline constexpr std::string_view kSourceArticleParagraph = "ARTICLE_PARAGRAPH";
inline constexpr std::string_view kSourceCostAnalysisSummary = "COST_ANALYSIS_SUMMARY";
using SourceKind = std::string;
using CatalogRetrievalMode = std::string;

struct CitationRef {
  std::string citation_id;
};

struct RetrievalScore {
  double exact_score = 0;
  double lexical_score = 0;
  double embedding_score = 0;
  double final_score = 0;
  std::int64_t rank = 0;
};

struct RetrievalSource {
  std::string citation_id;
  SourceKind source_kind;
  std::string source_id;
  std::int64_t source_revision = 0;
  std::string label;
  std::string text;
  std::string acl_scope;
  std::vector<std::string> access_labels;
  std::optional<base::Time> published_at;  // none: not set
  RetrievalScore retrieval;
};

struct RetrievalSnapshot {
  std::string retrieval_snapshot_id;
  std::string contract_version;
  std::int64_t retrieval_generation = 0;
  std::string query_intent_hash;
  std::string source_conversation_hash;
  std::optional<base::Time> created_at;
  std::string created_by_job_id;
  std::string index_version;
  std::string ranking_policy_version;
  std::string embedding_model_id;
  std::string lexical_policy_id;
  std::optional<std::vector<RetrievalSource>> sources;  // in rank order
};

// ErrInvalidConversation for no messages or any message that does not normalise; none is
// dropped or reordered.
base::Result<NormalizedConversation> NormalizeConversation(const std::vector<Message>& messages);
// ErrInvalidConversation unless already normalised: hashing does not normalise.
base::Result<std::string> ConversationHash(const NormalizedConversation& conversation);
// The candidate checked against the context and the definition, normalised into an intent.
// ErrInvalidContract, ErrInvalidProviderOutput (the schema refused it), or the definition's
// own validator's error.
base::Result<QueryIntent> FinalizeQueryIntent(const QueryIntentCandidate& candidate,
                                              const QueryIntentContext& context,
                                              const TaskDefinition& definition);
// ErrInvalidContract unless the intent is finalised as given.
base::Result<std::string> QueryIntentHash(const QueryIntent& intent);
// The canonical JSON of a free value (object members sorted by key bytes, the harness's
// escapes); fails only for numbers that are not finite doubles.
base::Result<std::string> CanonicalJSON(const base::json::Value& v);
// A validated deep copy; ErrInvalidContract otherwise.
base::Result<RetrievalSnapshot> NewRetrievalSnapshot(const RetrievalSnapshot& snapshot);

// The size budget of a continuity input. All three 0 stands for the default.
struct ContinuityInputBudget {
  std::int64_t max_messages = 0;       // most new messages
  std::int64_t max_message_runes = 0;  // most code points in one new message
  std::int64_t max_input_bytes = 0;    // most bytes of the input's canonical JSON
};
inline constexpr ContinuityInputBudget DefaultContinuityInputBudget{16, 4000, 65536};

// The whole input of the model call that derives a query intent: the previous intent stands for
// the messages it came from, so only the messages after them are sent again.
struct ContinuityInput {
  std::string contract_version;
  std::string local_inquiry_id;
  std::string task_type;
  std::string locale;
  std::string source_conversation_hash;
  std::optional<QueryIntent> previous_query_intent;
  std::vector<NormalizedMessage> new_messages;
  friend bool operator==(const ContinuityInput&, const ContinuityInput&) = default;
};

// An intent tied to the conversation it was derived from.
struct FrozenQueryIntentVersion {
  std::string local_inquiry_id;
  std::string task_type;
  std::string locale;
  std::string source_conversation_hash;
  std::int64_t source_message_count = 0;
  QueryIntent query_intent;
  friend bool operator==(const FrozenQueryIntentVersion&,
                         const FrozenQueryIntentVersion&) = default;
};

// ErrInvalidConversation, ErrInvalidContract, or ErrContinuityBudget for an input over budget
// (never shortened).
base::Result<ContinuityInput> BuildContinuityInput(
    std::string_view local_inquiry_id, std::string_view task_type, std::string_view locale,
    const std::vector<Message>& messages, const std::optional<FrozenQueryIntentVersion>& previous,
    ContinuityInputBudget budget);
base::Result<std::string> ContinuityInputHash(const ContinuityInput& input);
// The records as JSON values in their contract member order, as a model receives them.
base::json::Value QueryIntentJSON(const QueryIntent& intent);
base::json::Value ContinuityInputJSON(const ContinuityInput& input);

base::Result<FrozenQueryIntentVersion> FreezeQueryIntentVersion(
    std::string_view local_inquiry_id, const QueryIntent& intent,
    const NormalizedConversation& conversation);

}  // namespace llmharness
