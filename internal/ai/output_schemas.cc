// The output schemas of the discount, material and item-numbering jobs, which the schema
// catalogue lists beside the inquiry decomposition's.
#include "base/json/reader.h"
#include "internal/ai/inquiry_service.h"

namespace ai {
namespace {

// Text that does not parse yields a default Value and no error, so a slip in a literal shows up
// first in whoever uses the schema.
base::json::Value Fixed(std::string_view text) {
  auto v = base::json::Parse(text);
  return v ? std::move(*v) : base::json::Value();
}

}  // namespace

// The keys must match those DecodeMaterialCandidate reads. There is no minItems, so an empty
// candidates array is a valid answer.
base::json::Value materialCandidateSchema() {
  return Fixed(R"({"type":"object","additionalProperties":false,"required":["candidates"],
    "properties":{"candidates":{"type":"array","items":{"type":"object",
    "additionalProperties":false,"required":["itemId","reason","uncertainty"],
    "properties":{"itemId":{"type":"string"},"reason":{"type":"string"},
    "uncertainty":{"type":"string"}}}}}})");
}

// percentage is text, which keeps its decimals exact: "12.5" matches, while "05" and "12." do not.
// The backslash is doubled because the raw literal holds JSON, whose own escaping leaves a single
// one for the pattern.
base::json::Value discountSuggestionSchema() {
  return Fixed(R"({"type":"object","additionalProperties":false,
    "properties":{"suggestions":{"type":"array","items":{"type":"object",
    "additionalProperties":false,"properties":{"proposalId":{"type":"string"},
    "name":{"type":"string"},
    "percentage":{"type":"string","pattern":"^(0|[1-9][0-9]?|100)(\\.[0-9]{1,6})?$"},
    "eligibleRowIds":{"type":"array","items":{"type":"string"}},
    "condition":{"type":"string"},"included":{"type":"string"},"excluded":{"type":"string"},
    "uncertainty":{"type":"string"}},
    "required":["proposalId","name","percentage","eligibleRowIds","condition","included",
    "excluded","uncertainty"]}}},"required":["suggestions"]})");
}

base::json::Value itemNumberingProposalSchema() {
  // prefix and suffix may be empty; otherwise they must begin and end with a character that is
  // neither whitespace nor a control character. "No 1" passes, " A" does not.
  constexpr std::string_view kLevelFields =
      R"("prefix":{"type":"string","pattern":"^(?:$|[^\\s\\x00-\\x1F\\x7F](?:[^\\x00-\\x1F\\x7F]*[^\\s\\x00-\\x1F\\x7F])?)$"},
      "suffix":{"type":"string","pattern":"^(?:$|[^\\s\\x00-\\x1F\\x7F](?:[^\\x00-\\x1F\\x7F]*[^\\s\\x00-\\x1F\\x7F])?)$"},
      "separator":{"type":"string","enum":[".","-","_"," "]})";
  // The same rule without the empty alternative, so a token has at least one character.
  constexpr std::string_view kToken =
      R"({"type":"string","pattern":"^[^\\s\\x00-\\x1F\\x7F](?:[^\\x00-\\x1F\\x7F]*[^\\s\\x00-\\x1F\\x7F])?$"})";
  // Shared by both level shapes, so a built-in style must still send tokens, which its maxItems of
  // 0 forces to be [].
  const std::string required = R"(["style","prefix","suffix","separator","tokens"])";
  const std::string builtin =
      R"({"type":"object","additionalProperties":false,"required":)" + required +
      R"(,"properties":{"style":{"type":"string","enum":["ARABIC","CHINESE_SIMPLE",)"
      R"("CHINESE_FINANCIAL","HEAVENLY_STEM","LATIN_UPPER","LATIN_LOWER"]},)" +
      std::string(kLevelFields) + R"(,"tokens":{"type":"array","maxItems":0,"items":)" +
      std::string(kToken) + "}}}";
  // CUSTOM is absent from the built-in enum, so a level can match one shape at most, as oneOf
  // demands. Here tokens needs at least one entry and no repeats.
  const std::string custom =
      R"({"type":"object","additionalProperties":false,"required":)" + required +
      R"(,"properties":{"style":{"const":"CUSTOM"},)" + std::string(kLevelFields) +
      R"(,"tokens":{"type":"array","minItems":1,"uniqueItems":true,"items":)" +
      std::string(kToken) + "}}}";
  const std::string proposal =
      R"({"type":"object","additionalProperties":false,"required":["mode","levels"],)"
      R"("properties":{"mode":{"const":"GENERATED"},"levels":{"type":"array","minItems":1,)"
      R"("items":{"oneOf":[)" +
      builtin + "," + custom + "]}}}}";
  // Both keys are required, so an answer without a proposal must say null and cannot leave the key
  // out.
  return Fixed(R"({"type":"object","additionalProperties":false,"required":["result","proposal"],)"
               R"("properties":{"result":{"type":"string","enum":["PROPOSED","NEEDS_MANUAL"]},)"
               R"("proposal":{"anyOf":[)" +
               proposal + R"(,{"type":"null"}]}}})");
}

}  // namespace ai
