/*
 * Decides whether a model's answer may become a draft, what text is finally sent, and how failures
 * are classed for retry. validateGeneratedAnswer checks the decision, both point lists and the
 * message, then resolves the citations against the retrieval snapshot, and with no citation it
 * swaps the message for a fixed follow-up sentence. outboundInquiryAnswer later runs the message
 * gate again on the text it is given and adds the notice. The classifiers stand apart and look
 * only at the error passed in. Nothing here holds mutable state between calls.
 */
#include "internal/lineinquirysync/answer_validation.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/unicode/unicode.h"
#include "internal/lineinquirysync/forbidden_content.h"
#include "internal/lineinquirysync/gateway_client.h"
#include "platform/ai/model.h"

namespace lineinquirysync {

namespace {

// These limits are inclusive, and the point limit applies to confirmed points and missing items
// separately, so each list may hold 8.
constexpr std::size_t kMaxAnswerPoints = 8;
constexpr std::size_t kMaxPointRunes = 160;
constexpr std::size_t kMaxCitations = 12;
constexpr std::size_t kMaxLabelRunes = 300;
constexpr std::size_t kMaxSourceTextRunes = 20000;
// Covers the whole outgoing text: the notice, one line feed and the body.
constexpr std::size_t kMaxOutboundRunes = 500;
constexpr std::string_view kAIMarkerSuffix = "(AI)";
constexpr std::string_view kFollowUpPrefix = "已收到您的詢價，請補充：";
constexpr std::string_view kFollowUpSeparator = "、";
constexpr std::string_view kFollowUpSuffix = "。補充後我們會再確認需求。";

bool IsTrimmedText(std::string_view text) { return base::unicode::TrimSpace(text) == text; }

// Scanning bytes is enough because every byte of a multi-byte UTF-8 character is 0x80 or above and
// so can't match the ranges refused here.
bool FreeOfControls(std::string_view text, bool allow_line_feed) {
  for (unsigned char c : text) {
    if (c == '\n' && allow_line_feed) continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Both bounds are inclusive. Malformed UTF-8 fails before anything is counted, so a true result
// also vouches for the encoding.
bool RunesBetween(std::string_view text, std::size_t lo, std::size_t hi) {
  if (!base::unicode::ValidUtf8(text)) return false;
  const std::size_t n = base::unicode::RuneCount(text);
  return n >= lo && n <= hi;
}

// The first n code points of valid UTF-8 text.
std::string_view FirstRunes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (; i < text.size() && n > 0; --n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: a Chinese character starting with 0xE5
    // advances i by 3, an ASCII letter by 1. Cutting at i therefore doesn't split a character.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

// The result points into the snapshot, so it is valid only as long as the snapshot is. Null means
// an absent source list or an unknown id; the first match wins.
const llmharness::RetrievalSource* FindSource(const llmharness::RetrievalSnapshot& snapshot,
                                              std::string_view id) {
  if (!snapshot.sources) return nullptr;
  for (const auto& s : *snapshot.sources) {
    if (s.citation_id == id) return &s;
  }
  return nullptr;
}

base::Error Refused() { return ErrAnswerOutput; }

}  // namespace

// An empty list passes; whether a list may be empty depends on the decision and is settled in
// validateGeneratedAnswer. An empty string inside the list fails on the lower bound of 1.
bool validAnswerPoints(const std::vector<std::string>& points) {
  if (points.size() > kMaxAnswerPoints) return false;
  for (const auto& p : points) {
    if (!RunesBetween(p, 1, kMaxPointRunes) || !IsTrimmedText(p) || !FreeOfControls(p, true) ||
        containsForbiddenAnswerContent(p)) {
      return false;
    }
  }
  return true;
}

bool validInquiryAnswerMessage(std::string_view text) {
  return validAnswerMessage(text) && !containsForbiddenAnswerContent(text);
}

bool validRetrievalCitationSource(const llmharness::RetrievalSource& s) {
  if (s.source_kind != llmharness::kSourceItemReference &&
      s.source_kind != llmharness::kSourceArticleParagraph) {
    return false;
  }
  return IsTrimmedText(s.label) && IsTrimmedText(s.text) &&
         RunesBetween(s.label, 1, kMaxLabelRunes) && RunesBetween(s.text, 1, kMaxSourceTextRunes) &&
         FreeOfControls(s.citation_id, false) && FreeOfControls(s.label, false) && FreeOfControls(s.text, true);
}

base::Result<AcceptedCitations> validateAnswerCitations(
    const std::vector<std::string>& citations, const llmharness::RetrievalSnapshot& snapshot) {
  if (citations.size() > kMaxCitations) return std::unexpected(Refused());
  AcceptedCitations out;
  // Holds views into the caller's citations, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& id : citations) {
    if (id.empty() || !IsTrimmedText(id) || !FreeOfControls(id, false)) {
      return std::unexpected(Refused());
    }
    const llmharness::RetrievalSource* source = FindSource(snapshot, id);
    // The null test must come first since the last operand dereferences source. insert reports
    // false for an id already seen, so a repeated citation refuses the whole answer instead of
    // being dropped.
    if (source == nullptr || !seen.insert(id).second || !validRetrievalCitationSource(*source)) {
      return std::unexpected(Refused());
    }
    out.IDs.push_back(id);
    // Copies the source's fields, so the draft keeps what was cited after the snapshot is gone.
    // IDs and Sources grow together and share the model's order.
    out.Sources.push_back({source->citation_id, source->source_kind, source->label, source->text});
  }
  return out;
}

base::Result<ValidatedAnswer> validateGeneratedAnswer(
    const AnswerAnalysis& output, const llmharness::RetrievalSnapshot& snapshot) {
  const bool confirm = output.Decision == kDecisionConfirm;
  if (!confirm && output.Decision != kDecisionFollowUp) return std::unexpected(Refused());
  if (!validAnswerPoints(output.ConfirmedPoints) || !validAnswerPoints(output.MissingInformation)) {
    return std::unexpected(Refused());
  }
  // The two sides must agree: a confirmation needs an empty missing list, a follow-up needs at
  // least one entry. A follow-up with an empty list gives false != true and is refused.
  if (confirm != output.MissingInformation.empty()) return std::unexpected(Refused());
  const std::string message(base::unicode::TrimSpace(output.Message));
  // Runs even when the template below will replace the message, so forbidden wording refuses the
  // answer either way.
  if (!validInquiryAnswerMessage(message)) return std::unexpected(Refused());
  auto accepted = validateAnswerCitations(output.Citations, snapshot);
  if (!accepted) return std::unexpected(accepted.error());

  if (!accepted->IDs.empty()) {
    if (confirm && output.ConfirmedPoints.empty()) return std::unexpected(Refused());
    return ValidatedAnswer{message, std::move(accepted->IDs), std::move(accepted->Sources)};
  }
  // Without a source the model may only ask; its own wording is replaced so that nothing
  // unsourced reaches the customer.
  if (confirm || !output.ConfirmedPoints.empty()) return std::unexpected(Refused());
  std::string follow_up(kFollowUpPrefix);
  for (std::size_t i = 0; i < output.MissingInformation.size(); ++i) {
    if (i > 0) follow_up += kFollowUpSeparator;
    follow_up += output.MissingInformation[i];
  }
  follow_up += kFollowUpSuffix;
  // The items passed one by one, but the joined sentence is a new text with its own length and
  // neighbouring words, so it goes through the message gate as well.
  if (!validInquiryAnswerMessage(follow_up)) return std::unexpected(Refused());
  return ValidatedAnswer{std::move(follow_up), {}, {}};
}

std::string withAIMarker(std::string_view text) {
  std::string_view body = base::unicode::TrimSpace(text);
  // Trimming after each cut lets stacked markers go: "好(AI) (AI)" becomes "好(AI)", then "好".
  // Without these two loops, text that was already marked would collect more markers.
  while (body.ends_with(kAIMarkerSuffix)) {
    body = base::unicode::TrimSpace(body.substr(0, body.size() - kAIMarkerSuffix.size()));
  }
  while (body.starts_with(kAINotice)) {
    body = base::unicode::TrimSpace(body.substr(kAINotice.size()));
  }
  if (body.empty()) return std::string(kAINotice);
  // The notice has 25 code points and the line feed 1, which leaves 500 - 25 - 1 = 474 for the
  // body. The subtraction is unsigned, so the notice must stay shorter than 500.
  const std::size_t room = kMaxOutboundRunes - base::unicode::RuneCount(kAINotice) - 1;
  std::string out(kAINotice);
  out += '\n';
  out += FirstRunes(body, room);
  return out;
}

std::optional<std::string> outboundInquiryAnswer(std::string_view message) {
  if (!validInquiryAnswerMessage(message)) return std::nullopt;
  return withAIMarker(message);
}

AnswerErrorClass classifyAnswerModelError(const base::Error& err) {
  if (base::Is(err, platform::ai::ErrModelUnavailable) ||
      base::Is(err, platform::ai::ErrProviderTimeout) ||
      base::Is(err, platform::ai::ErrProviderQuota)) {
    return {"AI_UNAVAILABLE", true};
  }
  return {"AI_OUTPUT_INVALID", false};
}

// A gateway status is judged first. Passing trouble shares one retryable code; any other status
// keeps the gateway's own code and is final, so a 409 with RFQ_SOURCE_STALE comes out unchanged
// with no retry.
AnswerErrorClass classifyAnswerError(const base::Error& err) {
  if (const GatewayError* g = AsGatewayError(err)) {
    const int s = g->Status;
    if (s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599)) {
      return {"SERVICE_UNAVAILABLE", true};
    }
    return {g->Code, false};
  }
  if (base::Is(err, ErrUnavailable)) return {"SERVICE_UNAVAILABLE", true};
  return {"ANSWER_FAILED", false};
}

}  // namespace lineinquirysync
