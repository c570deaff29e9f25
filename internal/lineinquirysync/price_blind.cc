/*
 * Replaces price-like text with "*" and narrows snapshots to two kinds of knowledge source. Every
 * masked text goes through redactPrices; maskQueryIntent applies it to an intent's fields and
 * priceBlindSnapshot to the sources it keeps. checkSnapshotForIntent ties the two together: it
 * expects an intent that is already masked, compares hashes with it, and only then blinds the
 * snapshot. The compiled patterns are the only shared state, and they are not changed once built.
 */
#include "internal/lineinquirysync/price_blind.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <utility>

#include "internal/lineinquirysync/answer_validation.h"

namespace lineinquirysync {

namespace {

using base::json::Value;

constexpr std::string_view kRedacted = "*";

// Applied in this order: a currency word before a number must be taken whole before the number
// pattern could take the number alone.
constexpr std::array<std::string_view, 4> kPriceRedactionPatterns = {
    R"((?i)(?:\bnt\$|\bntd|\bnt\b|twd|usd|rmb|cny|新台幣|新臺幣|台幣|臺幣|美金|美元|人民幣|[$￥¥])\s*[0-9０-９][0-9０-９,，.]*)",
    R"((?i)[0-9０-９零〇一二三四五六七八九十百千萬万亿億兩两][0-9０-９零〇一二三四五六七八九十百千萬万亿億兩两,，.]*\s*(?:元|塊|圓|美元|美金|新台幣|新臺幣|台幣|臺幣|人民幣|ntd|twd|usd|rmb|cny|dollars?))",
    R"([0-9０-９一二三四五六七八九十點.]+\s*折)",
    R"((?i)\bq-[0-9][0-9a-z-]*)",
};

// Never destroyed, so that a worker still redacting during static destruction finds them.
const std::array<std::unique_ptr<const RE2>, 4>& PriceRedactionPatterns() {
  // The initialiser of a function-local static runs once even when several threads arrive
  // together, and a const RE2 can be matched from many threads at once.
  static const auto* patterns = [] {
    auto* out = new std::array<std::unique_ptr<const RE2>, 4>();
    RE2::Options options;
    options.set_log_errors(false);
    for (std::size_t i = 0; i < kPriceRedactionPatterns.size(); ++i) {
      (*out)[i] = std::make_unique<const RE2>(kPriceRedactionPatterns[i], options);
    }
    return out;
  }();
  return *patterns;
}

// Rebuilds arrays and objects recursively, with element order and object keys kept. Numbers,
// booleans and null come back as they are, so {"budget":"3萬元","floors":3} becomes
// {"budget":"*","floors":3}.
Value RedactValue(const Value& v) {
  switch (v.type()) {
    case base::json::Type::kString:
      return Value::String(redactPrices(v.string_value()));
    case base::json::Type::kArray: {
      Value out = Value::Array();
      for (const Value& e : v.elements()) out.Push(RedactValue(e));
      return out;
    }
    case base::json::Type::kObject: {
      Value out = Value::Object();
      for (const auto& m : v.members()) out.Set(m.key.view(), RedactValue(m.value));
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

std::string redactPrices(std::string_view text) {
  std::string out(text);
  // Each pattern works on the output of the one before. "NT$ 1,200元" becomes "*元" in the first
  // pass; with the number pattern first it would become "NT$ *".
  for (const auto& pattern : PriceRedactionPatterns()) {
    RE2::GlobalReplace(&out, *pattern, kRedacted);
  }
  return out;
}

llmharness::QueryIntent maskQueryIntent(const llmharness::QueryIntent& intent) {
  llmharness::QueryIntent out = intent;
  out.need = redactPrices(intent.need);
  // An absent term list stays absent, and terms that become equal are not merged.
  if (out.explicit_terms) {
    for (auto& term : *out.explicit_terms) term = redactPrices(term);
  }
  if (!intent.constraints.is_null()) out.constraints = RedactValue(intent.constraints);
  return out;
}

llmharness::RetrievalSnapshot priceBlindSnapshot(const llmharness::RetrievalSnapshot& snapshot) {
  llmharness::RetrievalSnapshot out = snapshot;
  if (!snapshot.sources) return out;
  // Empties the copied list before refilling it in the original order. If no source qualifies, the
  // list is present but empty, which differs from an absent one.
  out.sources.emplace();
  for (const auto& source : *snapshot.sources) {
    if (source.source_kind != llmharness::kSourceItemReference &&
        source.source_kind != llmharness::kSourceArticleParagraph) {
      continue;
    }
    // Rank, score and ids are copied unchanged, so ranks may have gaps after sources are dropped.
    llmharness::RetrievalSource kept = source;
    kept.label = redactPrices(source.label);
    kept.text = redactPrices(source.text);
    out.sources->push_back(std::move(kept));
  }
  return out;
}

base::Result<llmharness::RetrievalSnapshot> checkSnapshotForIntent(
    const llmharness::RetrievalSnapshot& snapshot, const llmharness::QueryIntent& masked_intent) {
  auto copy = llmharness::NewRetrievalSnapshot(snapshot);
  if (!copy) return std::unexpected(ErrAnswerOutput);
  auto hash = llmharness::QueryIntentHash(masked_intent);
  // The test of hash comes first because an intent that cannot be hashed leaves no value to
  // compare.
  if (!hash || copy->query_intent_hash != *hash ||
      copy->source_conversation_hash != masked_intent.conversation_hash) {
    return std::unexpected(ErrAnswerOutput);
  }
  return priceBlindSnapshot(*copy);
}

std::string retrievalTenantKey(const smartvarnestra::AIContext& context) {
  if (!context.company_organization_id) return "unbound";
  return "company:" + context.company_organization_id->ToString();
}

}  // namespace lineinquirysync
