#include "internal/lineinquirysync/forbidden_content.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <string>

#include "base/unicode/unicode.h"

namespace lineinquirysync {
namespace {

// Sought in the lower-cased text; any one of them makes it forbidden.
constexpr std::array<std::string_view, 27> kForbiddenSubstrings = {
    "價格",   "報價", "單價",   "總價",  "金額",  "費用",     "價錢", "折扣", "優惠價",
    "新台幣", "美元", "人民幣", "nt$",   "ntd",   "twd",      "usd",  "rmb",  "cny",
    "$",      "￥",   "¥",      "quote", "price", "discount", "承諾", "保證", "一定",
};

constexpr std::array<std::string_view, 5> kForbiddenPatternTexts = {
    R"((?i)(nt\$|ntd|twd|usd|rmb|cny)\s*[0-9０-９])",
    R"([$￥¥]\s*[0-9０-９])",
    R"([0-9０-９零〇一二三四五六七八九十百千萬亿億兩两][0-9０-９零〇一二三四五六七八九十百千萬亿億兩两,，.]*\s*(元|塊|美元|美金|新台幣|人民幣))",
    R"([0-9０-９一二三四五六七八九]\s*折)",
    R"((?i)\bq-[0-9])",
};

// Compiled on first use and kept for the life of the process (never destroyed, so that a check
// during static destruction still finds them). The substrings are sought as one alternation of
// literals: a single pass over the text finds whether any of them occurs, where 27 searches
// would each walk it again.
struct CompiledPatterns {
  std::unique_ptr<const RE2> substrings;
  std::array<std::unique_ptr<const RE2>, 5> prices;
};

const CompiledPatterns& Compiled() {
  static const auto* compiled = [] {
    auto* c = new CompiledPatterns();
    RE2::Options options;
    options.set_log_errors(false);
    std::string alternation;
    for (std::string_view forbidden : kForbiddenSubstrings) {
      if (!alternation.empty()) alternation += '|';
      alternation += RE2::QuoteMeta(forbidden);
    }
    c->substrings = std::make_unique<const RE2>(alternation, options);
    for (size_t i = 0; i < kForbiddenPatternTexts.size(); ++i) {
      c->prices[i] = std::make_unique<const RE2>(kForbiddenPatternTexts[i], options);
    }
    return c;
  }();
  return *compiled;
}

}  // namespace

bool containsForbiddenAnswerContent(std::string_view text) {
  const CompiledPatterns& c = Compiled();
  if (RE2::PartialMatch(base::unicode::ToLower(text), *c.substrings)) return true;
  for (const auto& pattern : c.prices) {
    if (RE2::PartialMatch(text, *pattern)) return true;
  }
  return false;
}

}  // namespace lineinquirysync
