/*
 * Answers vocabulary questions by scanning the constant tables from the top and comparing whole
 * ids, so a miss costs one full pass and comes back as nullptr, nullopt, false or an empty view.
 * The default element lists are the exception: they are derived from the block and element tables
 * on the first request and then kept for the life of the process. Results point into static
 * storage, so callers hold them without copying or freeing.
 */
#include "internal/printdesign/vocabulary.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace printdesign {

namespace {

struct Label {
  std::string_view element_id;
  std::string_view text;
};

// The colons differ on purpose: full-width after the four quote elements and the seller's tax id,
// plain after the others, as the quotes customers already hold print them.
constexpr Label specElementLabels[] = {
    {"quote.number", "報價編號："},    {"quote.version", "版本："},
    {"quote.date", "報價日期："},      {"quote.valid_until", "有效期限："},
    {"seller.tax_id", "統一編號："},   {"seller.address", "通訊地址:"},
    {"seller.phone", "聯絡電話:"},     {"seller.email", "E-mail:"},
    {"customer.name", "客戶名稱:"},    {"customer.tax_id", "統一編號:"},
    {"customer.address", "聯絡地址:"}, {"customer.contact", "聯絡人:"},
    {"customer.phone", "聯絡電話:"},   {"customer.email", "E-mail:"},
    {"project.name", "專案名稱:"},     {"totals.net", "總計 (未稅):"},
    {"totals.tax", "稅額:"},           {"totals.gross", "總計 (含稅):"},
};

// Has an entry for each line_items element; a column added to elementDefinitions but not here
// would get an empty header label.
constexpr Label specLineColumnLabels[] = {
    {"line.sequence", "項次"},      {"line.code", "編號"},     {"line.name", "品項"},
    {"line.specification", "規格"}, {"line.quantity", "數量"}, {"line.unit", "單位"},
    {"line.unit_price", "單價"},    {"line.total", "小計"},    {"line.note", "備註"},
};

constexpr Label kImageAltTexts[] = {
    {"seller.logo", "Company logo"},
    {"seller.stamp", "Company stamp"},
    {"signoff.stamp", "Company stamp"},
};

// An empty result means a miss, so a table entry with empty text could not be told from an absent
// one.
std::string_view FindLabel(std::span<const Label> labels, std::string_view id) noexcept {
  for (const Label& label : labels) {
    if (label.element_id == id) return label.text;
  }
  return {};
}

using DefaultElements = std::map<std::string_view, std::vector<std::string_view>, std::less<>>;

DefaultElements BuildDefaultElements() {
  DefaultElements out;
  for (const BlockDefinition& block : blockDefinitions) {
    std::vector<std::string_view> required;
    std::vector<std::string_view> optional;
    for (const NamedElement& element : elementDefinitions) {
      // Skipping line elements leaves line_items with an entry whose list is empty.
      if (element.definition.block_id != block.id || IsLineElement(element.id)) continue;
      (element.definition.required ? required : optional).push_back(element.id);
    }
    // Each group is sorted before they are joined; one sort over both would mix them. For
    // document_identity the result is quote.date, quote.number, quote.version, then the optional
    // quote.valid_until, which a joint sort would put before quote.version.
    std::sort(required.begin(), required.end());
    std::sort(optional.begin(), optional.end());
    required.insert(required.end(), optional.begin(), optional.end());
    out.emplace(block.id, std::move(required));
  }
  return out;
}

}  // namespace

const BlockDefinition* FindBlock(std::string_view id) noexcept {
  for (const BlockDefinition& block : blockDefinitions) {
    // The loop variable must stay a reference, or this would return the address of a local copy.
    if (block.id == id) return &block;
  }
  return nullptr;
}

const NamedElement* FindElement(std::string_view id) noexcept {
  for (const NamedElement& element : elementDefinitions) {
    if (element.id == id) return &element;
  }
  return nullptr;
}

bool IsLineElement(std::string_view id) noexcept {
  const NamedElement* element = FindElement(id);
  // Membership comes from the table, not the prefix: an unlisted id such as "line.foo" is false.
  return element != nullptr && element->definition.block_id == kLineItemsBlock;
}

std::optional<StyleGrammar> FindStyleProperty(std::string_view name) noexcept {
  for (const StyleProperty& property : allowedSpecStyleProperties) {
    if (property.name == name) return property.grammar;
  }
  return std::nullopt;
}

bool OneOf(std::span<const std::string_view> set, std::string_view value) noexcept {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::span<const std::string_view> defaultElementsForBlock(std::string_view block_id) {
  // Built on first use from the element table, so the order cannot drift from it.
  static const DefaultElements kDefaults = BuildDefaultElements();
  const auto found = kDefaults.find(block_id);
  if (found == kDefaults.end()) return {};
  // The span views a vector in the static map, which nothing changes once built, so it stays valid
  // after the return.
  return found->second;
}

std::string_view ElementLabel(std::string_view element_id) noexcept {
  return FindLabel(specElementLabels, element_id);
}

std::string_view LineColumnLabel(std::string_view element_id) noexcept {
  return FindLabel(specLineColumnLabels, element_id);
}

std::optional<std::string_view> ImageAltText(std::string_view element_id) noexcept {
  for (const Label& label : kImageAltTexts) {
    if (label.element_id == element_id) return label.text;
  }
  return std::nullopt;
}

}  // namespace printdesign
