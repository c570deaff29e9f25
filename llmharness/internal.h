// The package's own rules, shared by its sources and tests: text rules, the canonical JSON
// encoding and its hash, the BCP 47 locale, the record encodings, and the copy rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"
#include "llmharness/llmharness.h"

namespace llmharness {

// CR LF and then lone CR become LF; White_Space trimmed from both ends.
std::string normalizeText(std::string_view text);
// A code point below U+0020 other than LF and TAB, or U+007F; invalid bytes count as U+FFFD.
bool hasDisallowedControl(std::string_view text);
bool validRequiredText(std::string_view text);
bool validStringSlice(const std::vector<std::string>& list);
bool validJSONObject(const base::json::Value& v);  // null (absent) is valid
std::vector<std::string> normalizeUniqueStrings(const std::vector<std::string>& list);
bool validLocalInquiryID(std::string_view text);
bool isTrimmed(std::string_view text);
bool validHash(std::string_view text);
// "" for an empty (trimmed) text; ErrInvalidContract for a tag that is not well-formed or holds
// a subtag that is not known.
base::Result<std::string> canonicalLocale(std::string_view text);

// The canonical bytes of v: no white space, members in the order v holds them, the harness's
// escapes, numbers as doubles in shortest round-trip form. ErrInvalidContract-free: fails only
// for numbers that are not finite doubles.
base::Result<std::string> canonicalJSON(const base::json::Value& v);
// "sha256:" + hex of canonicalJSON(v).
base::Result<std::string> canonicalJSONHash(const base::json::Value& v);
// A deep copy of a free JSON value with every object's members sorted by key bytes.
base::json::Value sortedCopy(const base::json::Value& v);

// The records as JSON values, members in their contract order (free objects sorted).
base::json::Value conversationValue(const NormalizedConversation& c);
base::json::Value intentValue(const QueryIntent& intent);
base::json::Value candidateValue(const QueryIntentCandidate& candidate);
base::json::Value continuityValue(const ContinuityInput& input);

// The intent check shared by hashing, continuity and freezing.
base::Error validateFinalIntent(const QueryIntent& intent);
bool validNormalizedConversation(const NormalizedConversation& c);
// The copy of an intent that continuity inputs and frozen versions hold: empty terms become
// absent, absent constraints present and empty.
QueryIntent copyIntent(const QueryIntent& intent);

}  // namespace llmharness
