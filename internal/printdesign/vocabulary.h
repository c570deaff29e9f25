// The fixed vocabulary a print spec names: blocks (groups of elements placed as a whole), elements
// (data slots the web application fills), their labels, render modes, arrangements and the CSS
// properties a style may set. Ids are compared byte for byte, without trimming or case folding.
//
// Constant tables, read by any number of threads without locking.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace printdesign {

inline constexpr std::string_view kLineItemsBlock = "line_items";

struct BlockDefinition {
  std::string_view id;
  bool required;
};

struct elementDefinition {
  std::string_view block_id;
  bool required;
};

// The blocks in vocabulary order. line_items is met by the line table, never placed.
inline constexpr BlockDefinition blockDefinitions[] = {
    {"document_identity", true}, {"seller_identity", true}, {"customer_project", true},
    {kLineItemsBlock, true},     {"totals", true},          {"terms_notes", false},
    {"reporter_contact", false}, {"signoff", false},        {"footer", false},
};

struct NamedElement {
  std::string_view id;
  elementDefinition definition;
};

// The elements in vocabulary order; the ones of line_items are the line-table columns.
inline constexpr NamedElement elementDefinitions[] = {
    {"quote.number", {"document_identity", true}},
    {"quote.version", {"document_identity", true}},
    {"quote.date", {"document_identity", true}},
    {"quote.valid_until", {"document_identity", false}},
    {"seller.name", {"seller_identity", true}},
    {"seller.tax_id", {"seller_identity", true}},
    {"seller.address", {"seller_identity", false}},
    {"seller.phone", {"seller_identity", false}},
    {"seller.email", {"seller_identity", false}},
    {"seller.logo", {"seller_identity", false}},
    {"seller.stamp", {"seller_identity", false}},
    {"reporter.name", {"reporter_contact", false}},
    {"reporter.phone", {"reporter_contact", false}},
    {"reporter.email", {"reporter_contact", false}},
    {"signoff.stamp", {"signoff", false}},
    {"customer.name", {"customer_project", true}},
    {"customer.tax_id", {"customer_project", false}},
    {"customer.address", {"customer_project", false}},
    {"customer.contact", {"customer_project", false}},
    {"customer.phone", {"customer_project", false}},
    {"customer.email", {"customer_project", false}},
    {"project.name", {"customer_project", false}},
    {"line.sequence", {kLineItemsBlock, true}},
    {"line.code", {kLineItemsBlock, false}},
    {"line.name", {kLineItemsBlock, true}},
    {"line.specification", {kLineItemsBlock, false}},
    {"line.quantity", {kLineItemsBlock, true}},
    {"line.unit", {kLineItemsBlock, true}},
    {"line.unit_price", {kLineItemsBlock, true}},
    {"line.total", {kLineItemsBlock, true}},
    {"line.note", {kLineItemsBlock, false}},
    {"totals.net", {"totals", true}},
    {"totals.tax", {"totals", true}},
    {"totals.gross", {"totals", true}},
    {"terms.payment", {"terms_notes", false}},
    {"terms.work", {"terms_notes", false}},
    {"terms.public_note", {"terms_notes", false}},
    {"terms.installments", {"terms_notes", false}},
    {"footer.page", {"footer", false}},
};

inline constexpr std::string_view allowedRenderModes[] = {"heading", "stack", "keyValue", "inline"};
inline constexpr std::string_view allowedArrangements[] = {"stack", "sidebar-left",
                                                           "sidebar-right"};
inline constexpr std::string_view allowedFontWeights[] = {"400", "700", "bold", "normal"};
inline constexpr std::string_view allowedFontStyles[] = {"normal", "italic"};
inline constexpr std::string_view allowedTextAlignValues[] = {"left", "center", "right"};
inline constexpr std::string_view allowedVerticalAlignValues[] = {"top", "middle", "bottom",
                                                                  "baseline"};

// The grammar a style property's value must meet (validate.h).
enum class StyleGrammar {
  kHexColor,
  kBorder,
  kSpacing,
  kDimension,
  kFontSize,
  kLineHeight,
  kFontWeight,
  kFontStyle,
  kTextAlign,
  kVerticalAlign,
};

struct StyleProperty {
  std::string_view name;
  StyleGrammar grammar;
};

inline constexpr StyleProperty allowedSpecStyleProperties[] = {
    {"color", StyleGrammar::kHexColor},
    {"background-color", StyleGrammar::kHexColor},
    {"border", StyleGrammar::kBorder},
    {"border-top", StyleGrammar::kBorder},
    {"border-right", StyleGrammar::kBorder},
    {"border-bottom", StyleGrammar::kBorder},
    {"border-left", StyleGrammar::kBorder},
    {"padding", StyleGrammar::kSpacing},
    {"padding-top", StyleGrammar::kSpacing},
    {"padding-right", StyleGrammar::kSpacing},
    {"padding-bottom", StyleGrammar::kSpacing},
    {"padding-left", StyleGrammar::kSpacing},
    {"width", StyleGrammar::kDimension},
    {"font-size", StyleGrammar::kFontSize},
    {"line-height", StyleGrammar::kLineHeight},
    {"font-weight", StyleGrammar::kFontWeight},
    {"font-style", StyleGrammar::kFontStyle},
    {"text-align", StyleGrammar::kTextAlign},
    {"vertical-align", StyleGrammar::kVerticalAlign},
};

// The block's definition, or nullptr when id is not a block.
const BlockDefinition* FindBlock(std::string_view id) noexcept;
// The element's entry of elementDefinitions, or nullptr when id is not an element.
const NamedElement* FindElement(std::string_view id) noexcept;
// True for the elements of line_items (the ids that begin with "line.").
bool IsLineElement(std::string_view id) noexcept;
// The grammar of a trimmed, lower-cased property name, or nullopt when a style may not set it.
std::optional<StyleGrammar> FindStyleProperty(std::string_view name) noexcept;
// True when value is one of the texts of set.
bool OneOf(std::span<const std::string_view> set, std::string_view value) noexcept;

// The block's elements that are not line elements, required ones first, each group in ascending
// byte order: what a placement without explicit elements, or a sidebar block, shows. Empty for
// line_items and for an id that is not a block.
std::span<const std::string_view> defaultElementsForBlock(std::string_view block_id);

// The text printed before an element's slot (`specElementLabels`); empty for the unlabelled ones.
std::string_view ElementLabel(std::string_view element_id) noexcept;
// The header label of a line-table column (`specLineColumnLabels`); empty for other ids.
std::string_view LineColumnLabel(std::string_view element_id) noexcept;
// The alt text of the three image slots (seller.logo, seller.stamp, signoff.stamp); nullopt for
// every other element.
std::optional<std::string_view> ImageAltText(std::string_view element_id) noexcept;

}  // namespace printdesign
