/*
 * Prepares what is sent when a conversation goes on after an intent was already settled.
 * FreezeQueryIntentVersion stores an intent with the count and hash of the messages it was made
 * from. BuildContinuityInput later uses that pair to prove that the current conversation starts
 * with the same messages, and then passes on the old intent and just the messages after them.
 * Validation accepts only values already in canonical form, so the builder has to trim and
 * canonicalize first, and the budget is checked last, on the finished input.
 */
#include <string>

#include "base/unicode/unicode.h"
#include "llmharness/internal.h"

namespace llmharness {

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::unicode::TrimSpace(s)); }

// True only for the canonical spelling itself: "zh_hant_tw" is refused here, although
// BuildContinuityInput accepts it and turns it into "zh-Hant-TW".
bool validLocale(std::string_view locale) {
  base::Result<std::string> canonical = canonicalLocale(locale);
  return !locale.empty() && canonical && *canonical == locale;
}

// Checks and repairs nothing. ContinuityInputHash relies on it too, for inputs that may not come
// from BuildContinuityInput.
base::Error validateContinuityInput(const ContinuityInput& in) {
  if (in.contract_version != kContinuityInputContract ||
      !validLocalInquiryID(in.local_inquiry_id) || in.task_type.empty() ||
      !isTrimmed(in.task_type) || !validHash(in.source_conversation_hash)) {
    return ErrInvalidContract;
  }
  if (in.new_messages.empty()) return ErrInvalidContract;
  for (const NormalizedMessage& m : in.new_messages) {
    if ((m.role != "USER" && m.role != "ASSISTANT") || !validRequiredText(m.content)) {
      return ErrInvalidContract;
    }
  }
  if (!validLocale(in.locale)) return ErrInvalidContract;
  if (!in.previous_query_intent) return {};
  if (base::Error err = validateFinalIntent(*in.previous_query_intent)) return err;
  // The input names one task and one locale, so an intent made for another cannot be carried
  // along.
  if (in.previous_query_intent->task_type != in.task_type ||
      in.previous_query_intent->locale != in.locale) {
    return ErrInvalidContract;
  }
  return {};
}

base::Error validateFrozenQueryIntentVersion(const FrozenQueryIntentVersion& f) {
  // The count must be positive because BuildContinuityInput casts it to size_t, where a negative
  // one would become huge.
  if (!validLocalInquiryID(f.local_inquiry_id) || f.task_type.empty() || !isTrimmed(f.task_type) ||
      f.source_message_count <= 0 || !validHash(f.source_conversation_hash)) {
    return ErrInvalidContract;
  }
  if (!validLocale(f.locale)) return ErrInvalidContract;
  if (base::Error err = validateFinalIntent(f.query_intent)) return err;
  // Task, locale and hash are held both in the version and in its intent, and the two copies must
  // agree.
  if (f.query_intent.task_type != f.task_type || f.query_intent.locale != f.locale ||
      f.query_intent.conversation_hash != f.source_conversation_hash) {
    return ErrInvalidContract;
  }
  return {};
}

base::Error enforceContinuityBudget(const ContinuityInput& in, ContinuityInputBudget budget) {
  // Comes before the limits, so a malformed input gives ErrInvalidContract even when it is also
  // too large.
  if (base::Error err = validateContinuityInput(in)) return err;
  // All three zero stands for the default budget. A budget with just some zeros, such as {0, 4000,
  // 65536}, is not filled in but refused below.
  if (budget.max_messages == 0 && budget.max_message_runes == 0 && budget.max_input_bytes == 0) {
    budget = DefaultContinuityInputBudget;
  }
  if (budget.max_messages <= 0 || budget.max_message_runes <= 0 || budget.max_input_bytes <= 0) {
    return ErrInvalidContract;
  }
  if (static_cast<std::int64_t>(in.new_messages.size()) > budget.max_messages) {
    return ErrContinuityBudget;
  }
  for (const NormalizedMessage& m : in.new_messages) {
    // Counts code points, not bytes: a message of two CJK characters counts 2, though it takes 6
    // bytes in UTF-8.
    if (static_cast<std::int64_t>(base::unicode::RuneCount(m.content)) > budget.max_message_runes) {
      return ErrContinuityBudget;
    }
  }
  base::Result<std::string> bytes = canonicalJSON(continuityValue(in));
  if (!bytes) return ErrInvalidContract;
  if (static_cast<std::int64_t>(bytes->size()) > budget.max_input_bytes) return ErrContinuityBudget;
  return {};
}

}  // namespace

base::Result<ContinuityInput> BuildContinuityInput(
    std::string_view local_inquiry_id, std::string_view task_type, std::string_view locale,
    const std::vector<Message>& messages, const std::optional<FrozenQueryIntentVersion>& previous,
    ContinuityInputBudget budget) {
  base::Result<NormalizedConversation> conversation = NormalizeConversation(messages);
  if (!conversation) return base::Fail(conversation.error());
  base::Result<std::string> current = ConversationHash(*conversation);
  if (!current) return base::Fail(current.error());
  base::Result<std::string> canonical = canonicalLocale(locale);
  // A blank locale can canonicalize to an empty string without an error, so both are tested.
  if (!canonical || canonical->empty()) return base::Fail(ErrInvalidContract);
  const std::string id = Trimmed(local_inquiry_id);
  const std::string task = Trimmed(task_type);
  if (!validLocalInquiryID(id) || task.empty()) return base::Fail(ErrInvalidContract);

  // Starts as a first request that carries the whole conversation. The hash covers all messages
  // and stays so even when the list is cut down below.
  ContinuityInput in{
      .contract_version = std::string(kContinuityInputContract),
      .local_inquiry_id = id,
      .task_type = task,
      .locale = *canonical,
      .source_conversation_hash = *current,
      .previous_query_intent = std::nullopt,
      .new_messages = conversation->messages,
  };
  if (previous) {
    if (base::Error err = validateFrozenQueryIntentVersion(*previous)) return base::Fail(err);
    if (previous->local_inquiry_id != id || previous->task_type != task ||
        previous->locale != *canonical) {
      return base::Fail(ErrInvalidContract);
    }
    const std::size_t n = static_cast<std::size_t>(previous->source_message_count);
    // At least one message must have been added: a version frozen at 3 messages needs 4 or more
    // now. This also keeps the iterator arithmetic below within the vector.
    if (conversation->messages.size() <= n) return base::Fail(ErrInvalidContract);
    // Hashes the first n messages again as a conversation of their own; an edit to one of them
    // changes the hash and the request is refused.
    NormalizedConversation seen{std::string(kConversationContract),
                                {conversation->messages.begin(),
                                 conversation->messages.begin() + static_cast<std::ptrdiff_t>(n)}};
    base::Result<std::string> seen_hash = ConversationHash(seen);
    if (!seen_hash || *seen_hash != previous->source_conversation_hash) {
      return base::Fail(ErrInvalidContract);
    }
    in.previous_query_intent = copyIntent(previous->query_intent);
    // With n = 3 and five messages, those at index 3 and 4 remain.
    in.new_messages.assign(conversation->messages.begin() + static_cast<std::ptrdiff_t>(n),
                           conversation->messages.end());
  }
  if (base::Error err = enforceContinuityBudget(in, budget)) return base::Fail(err);
  return in;
}

// Validates but applies no budget, so an input built with a larger budget can still be hashed.
base::Result<std::string> ContinuityInputHash(const ContinuityInput& input) {
  if (base::Error err = validateContinuityInput(input)) return base::Fail(err);
  return canonicalJSONHash(continuityValue(input));
}

base::Result<FrozenQueryIntentVersion> FreezeQueryIntentVersion(
    std::string_view local_inquiry_id, const QueryIntent& intent,
    const NormalizedConversation& conversation) {
  if (base::Error err = validateFinalIntent(intent)) return base::Fail(err);
  // The id is not trimmed here, unlike in BuildContinuityInput: the caller must pass it in its
  // exact form.
  if (!validLocalInquiryID(local_inquiry_id) || !validNormalizedConversation(conversation)) {
    return base::Fail(ErrInvalidContract);
  }
  base::Result<std::string> hash = ConversationHash(conversation);
  if (!hash) return base::Fail(ErrInvalidContract);
  // The intent must have been made from exactly this conversation, or the stored count would point
  // at the wrong message.
  if (*hash != intent.conversation_hash) return base::Fail(ErrInvalidContract);
  return FrozenQueryIntentVersion{
      .local_inquiry_id = std::string(local_inquiry_id),
      .task_type = intent.task_type,
      .locale = intent.locale,
      .source_conversation_hash = *hash,
      .source_message_count = static_cast<std::int64_t>(conversation.messages.size()),
      .query_intent = copyIntent(intent),
  };
}

}  // namespace llmharness
