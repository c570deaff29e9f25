// The two model tasks behind a LINE answer draft: the intent task turns the customer conversation
// into a query intent, the answer task writes the customer-facing draft from the price-blind
// intent and retrieval snapshot. Both are one structured completion each, attributed in the usage
// ledger to the LINE sync system user (kSystemActorID) and to the answer job. The schemas and
// instructions are built once and never change; every function here is safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/uuid/uuid.h"
#include "internal/lineinquirysync/importer.h"
#include "llmharness/llmharness.h"
#include "platform/ai/model.h"

namespace lineinquirysync {

inline constexpr std::string_view kIntentSchemaName = "line_inquiry_intent";
inline constexpr std::string_view kIntentContractVersion = "line-inquiry-intent-v1";
inline constexpr std::string_view kIntentUsageTaskType = "LINE_INQUIRY_INTENT";
inline constexpr std::string_view kAnswerSchemaName = "line_inquiry_answer";
inline constexpr std::string_view kAnswerContractVersion = "line-inquiry-answer-v2";
inline constexpr std::string_view kAnswerTaskType = "LINE_INQUIRY_ANSWER";
inline constexpr std::string_view kAnswerLocale = "zh-Hant-TW";

inline constexpr std::string_view kDecisionConfirm = "CONFIRM";
inline constexpr std::string_view kDecisionFollowUp = "FOLLOW_UP";

extern const std::string_view kIntentInstruction;
extern const std::string_view kAnswerInstruction;

const base::json::Value& answerSchema();
const base::json::Value& lineInquiryIntentSchema();
const llmharness::TaskDefinition& lineInquiryIntentDefinition();

// What the answer task returns; validated further before it becomes a draft.
struct AnswerAnalysis {
  std::string Decision;
  std::vector<std::string> ConfirmedPoints;
  std::vector<std::string> MissingInformation;
  std::string Message;
  std::vector<std::string> Citations;
};

// The intent task: ctx already carries the conversation key; job_id is the answer job. Errors of
// the model client come back unchanged.
base::Result<llmharness::QueryIntentCandidate> callIntentTask(
    const base::Context& ctx, platform::ai::ModelClient& model, const base::uuid::Uuid& job_id,
    const llmharness::ContinuityInput& input);

// The answer task over the masked intent and the price-blind snapshot.
base::Result<AnswerAnalysis> callAnswerTask(
    const base::Context& ctx, platform::ai::ModelClient& model, const base::uuid::Uuid& job_id,
    const llmharness::QueryIntent& masked_intent, const llmharness::RetrievalSnapshot& snapshot,
    const base::uuid::Uuid& local_inquiry_id, std::int64_t answer_revision);

// The answer task's input document (`answerModelInput`).
base::json::Value answerModelInput(const llmharness::QueryIntent& masked_intent,
                                   const llmharness::RetrievalSnapshot& snapshot,
                                   const base::uuid::Uuid& local_inquiry_id,
                                   std::int64_t answer_revision);

// A retrieval snapshot as JSON in its contract member order, and back. The reader ignores
// members it does not know, so that snapshots stored by a later release still read.
base::json::Value retrievalSnapshotJSON(const llmharness::RetrievalSnapshot& snapshot);
base::Result<llmharness::RetrievalSnapshot> decodeRetrievalSnapshot(const base::json::Value& v);

}  // namespace lineinquirysync
