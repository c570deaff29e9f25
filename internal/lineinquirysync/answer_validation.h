// The gates an AI answer passes on its way to a LINE customer: the answer task's output is
// checked before it becomes a draft (nothing is repaired except the follow-up template), the text
// finally sent gets the fixed AI notice, and the failures of generation and delivery are sorted
// into the answer job's error codes and retry decisions. Pure functions, safe for concurrent use.
// Lengths count code points.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "internal/lineinquirysync/answer_contracts.h"
#include "llmharness/llmharness.h"

namespace lineinquirysync {

inline const base::Error ErrAnswerOutput =
    base::Sentinel("line sync answer model output is invalid");

inline constexpr std::string_view kAINotice = "【AI 自動回覆】內容僅供參考，請以專人確認為準。";

// One cited source as stored with a draft and shown to the reviewer.
struct AnswerCitationSource {
  std::string ID, Kind, Label, Text;
  friend bool operator==(const AnswerCitationSource&, const AnswerCitationSource&) = default;
};

struct ValidatedAnswer {
  std::string Message;
  std::vector<std::string> Citations;
  std::vector<AnswerCitationSource> Sources;
};

struct AcceptedCitations {
  std::vector<std::string> IDs;
  std::vector<AnswerCitationSource> Sources;
};

// ErrAnswerOutput for any broken rule.
base::Result<ValidatedAnswer> validateGeneratedAnswer(
    const AnswerAnalysis& output, const llmharness::RetrievalSnapshot& snapshot);
base::Result<AcceptedCitations> validateAnswerCitations(
    const std::vector<std::string>& citations, const llmharness::RetrievalSnapshot& snapshot);
bool validRetrievalCitationSource(const llmharness::RetrievalSource& source);
bool validAnswerPoints(const std::vector<std::string>& points);
bool validInquiryAnswerMessage(std::string_view text);

// The text to send for a stored message, with the notice in front; none when the message may
// not be sent.
std::optional<std::string> outboundInquiryAnswer(std::string_view message);
std::string withAIMarker(std::string_view text);

struct AnswerErrorClass {
  std::string Code;
  bool Retry = false;
  friend bool operator==(const AnswerErrorClass&, const AnswerErrorClass&) = default;
};
// A failed generation.
AnswerErrorClass classifyAnswerModelError(const base::Error& err);
// A failed delivery.
AnswerErrorClass classifyAnswerError(const base::Error& err);

}  // namespace lineinquirysync
