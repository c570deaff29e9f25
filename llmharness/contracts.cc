/*
 * Turns raw conversations and proposed query intents into normalised records, and hashes such
 * records. NormalizeConversation and FinalizeQueryIntent take untidy input and either return a
 * cleaned copy or fail as a whole. ConversationHash and QueryIntentHash check the normal form
 * again and refuse what departs from it, rather than hash two spellings of the same text
 * differently. NewRetrievalSnapshot checks and copies without normalising. The text checks build
 * on normalizeText and hasDisallowedControl, and compiled schemas are kept between calls.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "base/json/writer.h"
#include "base/jsonschema/schema.h"
#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"
#include "llmharness/internal.h"
#include "llmharness/kept_answers.h"

namespace llmharness {

namespace {

using base::json::Value;

std::string_view Trim(std::string_view s) { return base::unicode::TrimSpace(s); }

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool ValidValue(const Value& v) {
  switch (v.type()) {
    case base::json::Type::kString:
      return !hasDisallowedControl(v.string_value());
    case base::json::Type::kArray:
      return std::all_of(v.elements().begin(), v.elements().end(), ValidValue);
    case base::json::Type::kObject:
      return validJSONObject(v);
    default:
      return true;
  }
}

bool AnyUuid(std::string_view text) { return base::uuid::ParseAnyForm(text).has_value(); }

bool InUnit(double d) { return std::isfinite(d) && d >= 0 && d <= 1; }

// Label, text and scope must already be normalised, while the citation id and access labels may
// carry outer white space. The lexical score needs only to be finite, so 7.5 passes, where the
// other three scores must lie from 0 to 1.
bool ValidSource(const RetrievalSource& s) {
  static constexpr std::string_view kKinds[] = {kSourcePriceUnit, kSourceCatalogItem,
                                                kSourceItemReference, kSourceArticleParagraph,
                                                kSourceCostAnalysisSummary};
  const RetrievalScore& r = s.retrieval;
  return AnyUuid(s.source_id) &&
         std::find(std::begin(kKinds), std::end(kKinds), s.source_kind) != std::end(kKinds) &&
         s.source_revision > 0 && s.published_at.has_value() && !Trim(s.citation_id).empty() &&
         !hasDisallowedControl(s.citation_id) && validRequiredText(s.label) &&
         validRequiredText(s.text) && validRequiredText(s.acl_scope) && !s.access_labels.empty() &&
         validStringSlice(s.access_labels) && InUnit(r.exact_score) && InUnit(r.embedding_score) &&
         InUnit(r.final_score) && std::isfinite(r.lexical_score) && r.rank > 0;
}

bool validRetrievalSnapshot(const RetrievalSnapshot& s) {
  if (!AnyUuid(s.retrieval_snapshot_id) || !AnyUuid(s.created_by_job_id)) return false;
  if (s.contract_version != kRetrievalSnapshotContract || s.retrieval_generation <= 0 ||
      !validHash(s.query_intent_hash) || !validHash(s.source_conversation_hash) || !s.created_at) {
    return false;
  }
  for (const std::string* t :
       {&s.index_version, &s.ranking_policy_version, &s.embedding_model_id, &s.lexical_policy_id}) {
    if (!validRequiredText(*t)) return false;
  }
  if (!s.sources) return true;
  std::set<std::string_view> citations;
  std::set<std::int64_t> ranks;
  for (const RetrievalSource& source : *s.sources) {
    if (!ValidSource(source)) return false;
    if (!citations.insert(source.citation_id).second) return false;
    // Ranks must differ but need not be consecutive or in list order: 5 followed by 2 passes.
    if (!ranks.insert(source.retrieval.rank).second) return false;
  }
  return true;
}

// A task's schema is compiled once and kept under its canonical text, since every intent of the
// task is checked against it; only so many are kept.
std::optional<base::jsonschema::Schema> CompiledSchema(const Value& document) {
  static KeptAnswers<std::optional<base::jsonschema::Schema>> kept(64);
  return kept.Get(
      base::json::Canonical(document), [&]() -> std::optional<base::jsonschema::Schema> {
        auto compiled =
            base::jsonschema::Compile(document, {.refused_keywords = {}, .assert_formats = false});
        if (!compiled) return std::nullopt;
        return std::move(*compiled);
      });
}

// The candidate against the definition's schema, registered under the package's own
// identifier so that relative references resolve against it; "format" only annotates.
base::Error CheckSchema(const QueryIntentCandidate& candidate, const JSONSchema& schema) {
  // The identifier is added to a copy, leaving the task's definition as it was, and before
  // CompiledSchema derives its key, so the key covers it.
  Value document = schema;
  if (document.Find("$id") == nullptr) document.Set("$id", Value::String("urn:llmharness:schema"));
  const std::optional<base::jsonschema::Schema> compiled = CompiledSchema(document);
  // The two errors keep the sides apart: a schema that does not compile breaks the contract, while
  // a candidate that does not match it is bad provider output.
  if (!compiled) return ErrInvalidContract;
  if (!compiled->IsValid(candidateValue(candidate))) return ErrInvalidProviderOutput;
  return {};
}

// The schema check comes last, so ErrInvalidProviderOutput is returned only for a candidate that
// keeps every other rule here. locale is written before the later checks run, so its value counts
// only when no error is returned.
base::Error validateQueryIntentCandidate(const QueryIntentCandidate& c,
                                         const QueryIntentContext& context,
                                         const TaskDefinition& definition, std::string& locale) {
  const std::string_view task = Trim(c.task_type);
  if (c.contract_version != kQueryIntentContract || task.empty()) return ErrInvalidContract;
  if (Trim(context.task_type).empty() || Trim(context.task_type) != task ||
      Trim(definition.task_type) != task) {
    return ErrInvalidContract;
  }
  if (!validHash(c.conversation_hash) || c.conversation_hash != context.conversation_hash) {
    return ErrInvalidContract;
  }
  base::Result<std::string> expected = canonicalLocale(context.locale);
  if (!expected || expected->empty()) return ErrInvalidContract;
  // The candidate may leave its locale blank, the context may not. Tags are compared in canonical
  // form, so zh-hant-tw agrees with a context of zh_hant_tw, while en-US does not.
  base::Result<std::string> given = canonicalLocale(c.locale);
  if (!given || (!given->empty() && *given != *expected)) return ErrInvalidContract;
  locale = *expected;
  // The control check reads the raw text, so a need of a, CR, LF, b is refused although
  // normalising would turn it into a, LF, b. Explicit terms are normalised before their check and
  // may hold a CR.
  if (normalizeText(c.need).empty() || hasDisallowedControl(c.need)) return ErrInvalidContract;
  if (c.explicit_terms && !validStringSlice(*c.explicit_terms)) return ErrInvalidContract;
  if (!validJSONObject(c.constraints)) return ErrInvalidContract;
  // Null and {} both mean that there is no schema to check; a schema of another type, such as an
  // array or true, is a contract error.
  if (definition.intent_schema.is_object() && !definition.intent_schema.members().empty()) {
    return CheckSchema(c, definition.intent_schema);
  }
  if (!definition.intent_schema.is_null() && !definition.intent_schema.is_object()) {
    return ErrInvalidContract;
  }
  return {};
}

}  // namespace

// A CR LF pair is consumed in one step, so it yields one LF: a, CR, CR, LF, b becomes a, LF, LF,
// b. Applying the function to its own result changes nothing, which the comparisons in
// validRequiredText and validateFinalIntent rely on.
std::string normalizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return std::string(Trim(out));
}

bool hasDisallowedControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so
    // without the cast non-ASCII text would be refused.
    const unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F;
  });
}

bool validRequiredText(std::string_view text) {
  return !text.empty() && normalizeText(text) == text && !hasDisallowedControl(text);
}

// Looser than validRequiredText: each string is normalised first, so one with outer spaces passes.
// An empty list passes as well.
bool validStringSlice(const std::vector<std::string>& list) {
  return std::all_of(list.begin(), list.end(), [](const std::string& s) {
    const std::string n = normalizeText(s);
    return !n.empty() && !hasDisallowedControl(n);
  });
}

bool validJSONObject(const Value& v) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const base::json::Member& m : v.members()) {
    if (Trim(m.key.view()).empty() || hasDisallowedControl(m.key.view())) return false;
    if (!ValidValue(m.value)) return false;
  }
  return true;
}

// Duplicates are judged after normalising and the sort goes by bytes, so B comes before a. Blank
// strings are dropped without an error; callers that must refuse them run validStringSlice first.
std::vector<std::string> normalizeUniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& s : list) {
    std::string n = normalizeText(s);
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool validLocalInquiryID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsLowerHex(text[i])) return false;
  }
  return text != "00000000-0000-0000-0000-000000000000";
}

bool isTrimmed(std::string_view text) { return Trim(text) == text; }

bool validHash(std::string_view text) {
  // The whole of "^sha256:[0-9a-f]{64}$".
  constexpr std::string_view kPrefix = "sha256:";
  return text.size() == kPrefix.size() + 64 && text.starts_with(kPrefix) &&
         std::all_of(text.begin() + kPrefix.size(), text.end(), IsLowerHex);
}

bool validNormalizedConversation(const NormalizedConversation& c) {
  if (c.contract_version != kConversationContract || c.messages.empty()) return false;
  return std::all_of(c.messages.begin(), c.messages.end(), [](const NormalizedMessage& m) {
    return (m.role == "USER" || m.role == "ASSISTANT") && validRequiredText(m.content);
  });
}

base::Error validateFinalIntent(const QueryIntent& i) {
  base::Result<std::string> locale = canonicalLocale(i.locale);
  if (!locale || *locale != i.locale) return ErrInvalidContract;
  if (i.contract_version != kQueryIntentContract || i.task_type.empty() ||
      !isTrimmed(i.task_type)) {
    return ErrInvalidContract;
  }
  if (!validHash(i.conversation_hash)) return ErrInvalidContract;
  const std::string need = normalizeText(i.need);
  if (need.empty() || need != i.need) return ErrInvalidContract;
  if (i.explicit_terms) {
    // Comparing with the normalised list catches outer spaces, duplicates and wrong order in one
    // step: b, a would normalise to a, b.
    if (!validStringSlice(*i.explicit_terms) ||
        normalizeUniqueStrings(*i.explicit_terms) != *i.explicit_terms) {
      return ErrInvalidContract;
    }
  }
  if (!validJSONObject(i.constraints)) return ErrInvalidContract;
  return {};
}

QueryIntent copyIntent(const QueryIntent& i) {
  QueryIntent out = i;  // Value copies are deep
  // Absent and empty terms encode differently, so the copy of an intent with an empty list has
  // another hash than the intent.
  if (out.explicit_terms && out.explicit_terms->empty()) out.explicit_terms.reset();
  if (out.constraints.is_null()) out.constraints = Value::Object();
  return out;
}

base::Result<NormalizedConversation> NormalizeConversation(const std::vector<Message>& messages) {
  if (messages.empty()) return base::Fail(ErrInvalidConversation);
  NormalizedConversation out{std::string(kConversationContract), {}};
  out.messages.reserve(messages.size());
  for (const Message& m : messages) {
    std::string role(Trim(m.role));
    for (char& c : role) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (role != "USER" && role != "ASSISTANT") return base::Fail(ErrInvalidConversation);
    std::string content = normalizeText(m.content);
    // Checked after normalising, so a CR in the content is no reason to refuse it. One bad message
    // fails the whole conversation.
    if (content.empty() || hasDisallowedControl(content)) {
      return base::Fail(ErrInvalidConversation);
    }
    out.messages.push_back({std::move(role), std::move(content)});
  }
  return out;
}

base::Result<std::string> ConversationHash(const NormalizedConversation& conversation) {
  if (!validNormalizedConversation(conversation)) return base::Fail(ErrInvalidConversation);
  return canonicalJSONHash(conversationValue(conversation));
}

base::Result<QueryIntent> FinalizeQueryIntent(const QueryIntentCandidate& candidate,
                                              const QueryIntentContext& context,
                                              const TaskDefinition& definition) {
  std::string locale;
  if (base::Error err = validateQueryIntentCandidate(candidate, context, definition, locale)) {
    return base::Fail(err);
  }
  // The locale is the context's canonical one, even when the candidate gave its own. Absent terms
  // become an empty list and null constraints an empty object, so a finalised intent has both
  // present.
  QueryIntent intent{
      .contract_version = std::string(kQueryIntentContract),
      .task_type = std::string(Trim(candidate.task_type)),
      .locale = locale,
      .conversation_hash = candidate.conversation_hash,
      .need = normalizeText(candidate.need),
      .explicit_terms =
          normalizeUniqueStrings(candidate.explicit_terms.value_or(std::vector<std::string>{})),
      .constraints = candidate.constraints.is_null() ? Value::Object() : candidate.constraints,
  };
  // The task's own check runs last and sees the normalised intent; its error is passed on as it
  // is.
  if (definition.validate_intent) {
    if (base::Error err = definition.validate_intent(intent)) return base::Fail(err);
  }
  return intent;
}

base::Result<std::string> QueryIntentHash(const QueryIntent& intent) {
  if (base::Error err = validateFinalIntent(intent)) return base::Fail(err);
  return canonicalJSONHash(intentValue(intent));
}

base::Result<RetrievalSnapshot> NewRetrievalSnapshot(const RetrievalSnapshot& snapshot) {
  if (!validRetrievalSnapshot(snapshot)) return base::Fail(ErrInvalidContract);
  return snapshot;  // every member is a value: the copy shares nothing
}

}  // namespace llmharness
