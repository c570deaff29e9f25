/*
 * Decides whether a print spec may be rendered and, if not, says which part is at fault.
 * ValidateSpec runs the page settings, the layout, the sections, the line table and at last the
 * coverage of required blocks and elements, and stops at the first error. Each style goes through
 * validateSpecStyle, which normalises property and value, refuses unsafe tokens and then applies
 * the grammar that the vocabulary assigns to the property. The coverage step must stay last, since
 * it uses the results of vocabulary lookups without testing them for null. The checks keep no
 * state between calls and leave the spec as it is.
 */
#include "internal/printdesign/validate.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings/quote.h"
#include "base/unicode/unicode.h"
#include "internal/printdesign/normalize.h"
#include "internal/printdesign/vocabulary.h"

namespace printdesign {

namespace {

using base::strings::Quote;

constexpr std::size_t kMaxSections = 8;
// ValidateSections writes this limit into its message as the literal "1–3", so the two have to
// change together.
constexpr std::size_t kMaxColumnsPerSection = 3;
constexpr std::size_t kMaxElementsPerPlacement = 40;
constexpr std::size_t kMaxLineColumns = 9;
// Counted in code points of the trimmed title.
constexpr std::size_t kMaxTitleRunes = 60;

// Wraps ErrInvalidSpec, so callers can test for that error with base::Is while the message keeps
// the detail.
base::Error Invalid(std::string detail) {
  return base::WithMessage(ErrInvalidSpec, "invalid print spec: " + detail);
}

// ---- Value grammars -------------------------------------------------------------------------

struct CssNumber {
  // Not negative when it comes from parseCSSNumber, which accepts no sign. Several limits below
  // therefore check only the upper end.
  double value = 0;
  // A view into the parsed text, valid only as long as that text is.
  std::string_view unit;  // px, pt, mm, em, rem, %, or empty
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

double ReadDouble(std::string_view digits) {
  double value = 0;
  // On a range error from_chars leaves value unchanged, so the error code decides and not the
  // number. The text needs no terminating zero here, whereas strtod does, hence the copy below.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc()) return value;
  // Out of range: strtod gives infinity for a number too large for a double and the nearest
  // subnormal or zero for one too small, as Go reads them; the caller refuses infinity.
  return std::strtod(std::string(digits).c_str(), nullptr);
}

// The whole text as an unsigned decimal number (no sign, no leading point, no exponent) and an
// optional unit; nullopt when it is not one, or too large for a double.
std::optional<CssNumber> parseCSSNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsDigit(text[i])) ++i;
  // At least one digit must come first, so ".5mm" and "-5mm" both end here.
  if (i == 0) return std::nullopt;
  // The point is taken only with a digit after it. "1.5em" reads 1.5 and leaves "em"; for "12."
  // the point stays in the unit, which is then unknown, and the text is refused.
  if (i + 1 < text.size() && text[i] == '.' && IsDigit(text[i + 1])) {
    i += 2;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  const std::string_view unit = text.substr(i);
  // The empty unit lets a bare number through, and each caller decides what that means: a
  // multiplier for a line height, only zero for spacing, a refusal for a font size. An exponent
  // such as in "1e3" leaves "e3" as the unit and fails.
  constexpr std::string_view kUnits[] = {"", "px", "pt", "mm", "em", "rem", "%"};
  if (!OneOf(kUnits, unit)) return std::nullopt;
  const double value = ReadDouble(text.substr(0, i));
  // Catches the infinity from ReadDouble, for instance for a 1 followed by 400 zeros.
  if (value > std::numeric_limits<double>::max()) return std::nullopt;
  return CssNumber{value, unit};
}

// Both ends are included.
bool Within(double value, double low, double high) { return value >= low && value <= high; }

// `safeHexColor` and `borderColorPattern`: "#" and three to eight hex digits.
bool safeHexColor(std::string_view value) {
  // The sizes 4 to 9 count the "#" as well.
  if (value.size() < 4 || value.size() > 9 || value[0] != '#') return false;
  for (char c : value.substr(1)) {
    // Only lower-case letters match, so the value must be normalised first: "#ABC" passes as
    // "#abc".
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The limits depend on the unit, and a number without a unit, or with em, rem or %, is refused.
bool safeFontSize(std::string_view value) {
  const std::optional<CssNumber> n = parseCSSNumber(value);
  if (!n) return false;
  if (n->unit == "mm") return Within(n->value, 2, 25);
  if (n->unit == "pt") return Within(n->value, 6, 72);
  if (n->unit == "px") return Within(n->value, 8, 96);
  return false;
}

bool safeLineHeight(std::string_view value) {
  const std::optional<CssNumber> n = parseCSSNumber(value);
  // A bare number is a multiple of the font size and has only a lower bound: 0.8 passes, 0.79 does
  // not. Text that is no number falls through to safeFontSize, which refuses it as well.
  if (n && n->unit.empty()) return n->value >= 0.8;
  return safeFontSize(value);
}

// Besides "auto" a unit is required, so a bare "0" is refused here although spacing accepts it.
bool safeDimension(std::string_view value) {
  if (value == "auto") return true;
  const std::optional<CssNumber> n = parseCSSNumber(value);
  if (!n) return false;
  if (n->unit == "%") return Within(n->value, 5, 100);
  if (n->unit == "mm") return Within(n->value, 2, 300);
  if (n->unit == "em" || n->unit == "rem") return Within(n->value, 0.5, 100);
  if (n->unit == "pt") return Within(n->value, 6, 900);
  if (n->unit == "px") return Within(n->value, 8, 1200);
  return false;
}

// The runs of non-blank characters, as Go's strings.Fields splits them.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const base::unicode::Rune r = base::unicode::DecodeRune(text.substr(i));
    // Bytes that do not decode count as part of a word, so they reach the number grammar and are
    // refused there instead of acting as a separator.
    const bool space = r.valid && base::unicode::IsSpace(r.code_point);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // Advances by the length of the decoded character, so that a blank of several bytes is crossed
    // as a whole. For "16mm 18mm" the first word is pushed at i = 4 and the second starts at i =
    // 5.
    i += r.length;
  }
  // A word that runs to the end of the text has no blank after it to push it in the loop.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool SafeSpacingWord(std::string_view word) {
  const std::optional<CssNumber> n = parseCSSNumber(word);
  if (!n) return false;
  // A number without a unit is a length only when it is zero: "0" passes, "5" does not.
  if (n->unit.empty()) return n->value == 0;
  if (n->unit == "%") return n->value <= 25;
  if (n->unit == "em" || n->unit == "rem") return n->value <= 10;
  if (n->unit == "mm") return n->value <= 30;
  if (n->unit == "pt") return n->value <= 90;
  if (n->unit == "px") return n->value <= 120;
  return false;
}

bool safeSpacing(std::string_view value) {
  const std::vector<std::string_view> words = Words(value);
  // One to four words, as in the CSS shorthand for the sides of a box. Each word is checked alone
  // and units may be mixed.
  if (words.empty() || words.size() > 4) return false;
  for (std::string_view word : words) {
    if (!SafeSpacingWord(word)) return false;
  }
  return true;
}

bool SafeBorderWidth(std::string_view word) {
  const std::optional<CssNumber> n = parseCSSNumber(word);
  if (!n) return false;
  // A unit is required here, so "0 solid #000" is refused and a border is switched off with
  // "none".
  if (n->unit == "px" || n->unit == "pt") return n->value <= 3;
  if (n->unit == "mm") return n->value <= 1;
  return false;
}

bool safeBorder(std::string_view value) {
  if (value == "none") return true;
  const std::vector<std::string_view> words = Words(value);
  constexpr std::string_view kLineStyles[] = {"solid", "dashed", "dotted"};
  // The order is fixed as width, line style, color: "1px solid #000" passes, "solid 1px #000" does
  // not. The size test comes first, so the indexing stays within the vector.
  return words.size() == 3 && SafeBorderWidth(words[0]) && OneOf(kLineStyles, words[1]) &&
         safeHexColor(words[2]);
}

bool safePageMargin(std::string_view value) {
  const std::vector<std::string_view> words = Words(value);
  if (words.empty() || words.size() > 4) return false;
  for (std::string_view word : words) {
    const std::optional<CssNumber> n = parseCSSNumber(word);
    // Millimetres only, with each side from 5 to 30. The message in ValidateVersionPageTypography
    // repeats these two numbers.
    if (!n || n->unit != "mm" || !Within(n->value, 5, 30)) return false;
  }
  return true;
}

// ---- Style objects --------------------------------------------------------------------------

// Checked in this order; the first one found names the fault.
constexpr std::string_view kUnsafeTokens[] = {
    "url(",    "javascript:", "data:",      "@import", "expression(", "behavior:", "-moz-binding",
    "</style", "<script",     "!important", "\\",      "/*",          "*/",
};

// `negativeCSSNumberPattern`: a minus at the start or after a blank, tab, line feed, form feed,
// carriage return, "(", ":" or ",", then a number, then a lower-case letter, "%" or the end.
bool HasNegativeNumber(std::string_view v) {
  for (std::size_t at = v.find('-'); at != std::string_view::npos; at = v.find('-', at + 1)) {
    // A minus inside a word, as in "sans-serif", is no sign and is skipped. For "0 -2px" the minus
    // at 2 follows a blank, the digit 2 is read and the "p" after it makes the result true.
    if (at > 0 && std::string_view(" \t\n\f\r(:,").find(v[at - 1]) == std::string_view::npos) {
      continue;
    }
    std::size_t i = at + 1;
    const std::size_t digits = i;
    while (i < v.size() && IsDigit(v[i])) ++i;
    if (i == digits) continue;
    if (i + 1 < v.size() && v[i] == '.' && IsDigit(v[i + 1])) {
      i += 2;
      while (i < v.size() && IsDigit(v[i])) ++i;
    }
    if (i == v.size() || (v[i] >= 'a' && v[i] <= 'z') || v[i] == '%') return true;
  }
  return false;
}

// Where a style or a placement sits, written out only when a message needs it: building the
// text for every place of a valid spec would cost more than checking it.
struct Place {
  // Selects the form String writes and, with it, which of the indexes below are used.
  enum class Kind { kSidebar, kColumn, kBlock, kElement, kLineColumn, kLineTable };

  // A kind that needs fewer indexes leaves the rest at zero, and String does not print them.
  explicit Place(Kind k, std::size_t i = 0, std::size_t j = 0, std::size_t n = 0,
                 std::string_view id = {})
      : kind(k), section(i), column(j), block(n), element_id(id) {}

  Kind kind;
  std::size_t section, column, block;
  // A view of an id in the spec, so a Place must not outlive the spec it was made for.
  std::string_view element_id;  // kElement and kLineColumn

  std::string String() const {
    switch (kind) {
      case Kind::kSidebar:
        return "layout.sidebarStyle";
      case Kind::kColumn:
        return fmt::format("sections[{}].columns[{}]", section, column);
      case Kind::kBlock:
        return fmt::format("sections[{}].columns[{}].blocks[{}]", section, column, block);
      case Kind::kElement:
        return fmt::format("sections[{}].columns[{}].blocks[{}] element[{}]", section, column,
                           block, Quote(element_id));
      case Kind::kLineColumn:
        return "lineTable.columns[" + Quote(element_id) + "]";
      case Kind::kLineTable:
        return "lineTable";
    }
    return {};
  }
};

Place BlockPlace(std::size_t i, std::size_t j, std::size_t k) {
  return Place(Place::Kind::kBlock, i, j, k);
}

// `rejectUnsafeStyleValue`.
base::Error rejectUnsafeStyleValue(const Place& place, std::string_view property,
                                   std::string_view value) {
  // The value is already normalised, so comparing with lower-case tokens also finds tokens written
  // in upper case.
  for (std::string_view token : kUnsafeTokens) {
    if (value.find(token) != std::string_view::npos) {
      return Invalid(fmt::format("{} style: property {} contains unsafe token {}", place.String(),
                                 Quote(property), Quote(token)));
    }
  }
  // Braces and semicolons could end a declaration or a rule in the generated CSS.
  if (value.find_first_of("{};") != std::string_view::npos) {
    return Invalid(fmt::format("{} style: property {} contains illegal characters", place.String(),
                               Quote(property)));
  }
  if (HasNegativeNumber(value)) {
    return Invalid(
        fmt::format("{} style: property {} has negative value", place.String(), Quote(property)));
  }
  return {};
}

// `validateSpecStyleValue`: property and value are normalised.
base::Error validateSpecStyleValue(const Place& place, StyleGrammar grammar,
                                   std::string_view property, std::string_view value) {
  // Stays false unless a case accepts the value, so a grammar without a case here refuses
  // everything.
  bool ok = false;
  std::string_view fault = "is unsafe";
  switch (grammar) {
    case StyleGrammar::kHexColor:
      ok = safeHexColor(value);
      fault = "must be a hex color (#rgb / #rrggbb)";
      break;
    case StyleGrammar::kBorder:
      ok = safeBorder(value);
      break;
    case StyleGrammar::kSpacing:
      ok = safeSpacing(value);
      break;
    case StyleGrammar::kDimension:
      ok = safeDimension(value);
      break;
    case StyleGrammar::kFontSize:
      ok = safeFontSize(value);
      break;
    case StyleGrammar::kLineHeight:
      ok = safeLineHeight(value);
      break;
    case StyleGrammar::kFontWeight:
      ok = OneOf(allowedFontWeights, value);
      fault = "is not allowed";
      break;
    case StyleGrammar::kFontStyle:
      ok = OneOf(allowedFontStyles, value);
      fault = "is not allowed";
      break;
    case StyleGrammar::kTextAlign:
      ok = OneOf(allowedTextAlignValues, value);
      fault = "is not allowed";
      break;
    case StyleGrammar::kVerticalAlign:
      ok = OneOf(allowedVerticalAlignValues, value);
      fault = "is not allowed";
      break;
  }
  if (ok) return {};
  return Invalid(fmt::format("{} style: {} {} {}", place.String(), property, Quote(value), fault));
}

// `validateSpecStyle`.
base::Error validateSpecStyle(const SpecStyle& style, const Place& place) {
  for (const auto& [property, value] : style) {
    // The normalised name is used for the lookup, so " Color " finds the same grammar as "color".
    // The message below quotes the property as the document spells it.
    const std::string name = Normalize(property);
    const std::optional<StyleGrammar> grammar = FindStyleProperty(name);
    if (!grammar) {
      return Invalid(
          fmt::format("{} style: property {} is not allowed", place.String(), Quote(property)));
    }
    const std::string normalized = Normalize(value);
    // The token check comes before the grammar so that its more specific message wins: "url(x)" as
    // a color is reported for the token and not as a bad hex color.
    if (base::Error err = rejectUnsafeStyleValue(place, property, normalized)) return err;
    if (base::Error err = validateSpecStyleValue(place, *grammar, name, normalized)) return err;
  }
  return {};
}

// ---- Document -------------------------------------------------------------------------------

// A set of vocabulary entries (blocks or elements) by their index in the vocabulary table; every
// id is checked against the table before it is added.
class VocabularySet {
 public:
  // False when the entry was in the set already.
  bool Insert(std::size_t index) {
    // index must be below 64, since shifting a 64-bit value by 64 or more is undefined.
    const std::uint64_t bit = std::uint64_t{1} << index;
    const bool fresh = (bits_ & bit) == 0;
    bits_ |= bit;
    return fresh;
  }
  bool Contains(std::size_t index) const { return (bits_ & (std::uint64_t{1} << index)) != 0; }

 private:
  // One bit per table entry. Blocks and elements use separate tables and so need separate sets, or
  // bit 0 would stand for both first entries.
  std::uint64_t bits_ = 0;
};
// Fails the build when a table outgrows the 64 bits of VocabularySet.
static_assert(std::size(elementDefinitions) <= 64 && std::size(blockDefinitions) <= 64);

// The pointer must come from a successful lookup in the same table. The subtraction is undefined
// for null or for a pointer to elsewhere.
std::size_t IndexOf(const BlockDefinition* block) {
  return static_cast<std::size_t>(block - blockDefinitions);
}
std::size_t IndexOf(const NamedElement* element) {
  return static_cast<std::size_t>(element - elementDefinitions);
}

base::Error ValidateVersionPageTypography(const PrintSpec& spec) {
  // Compared exactly, with no trimming or change of case.
  if (spec.spec_version != kPrintSpecVersion) {
    return Invalid(fmt::format("unsupported specVersion {} (want {})", Quote(spec.spec_version),
                               Quote(kPrintSpecVersion)));
  }
  const std::string_view margin = spec.page.margin_mm;
  // A blank margin gets its own message instead of being reported as out of range.
  if (base::unicode::TrimSpace(margin).empty()) return Invalid("page.marginMm is required");
  if (!safePageMargin(Normalize(margin))) {
    return Invalid(
        fmt::format("page.marginMm {} is out of range (5–30 mm per side)", Quote(margin)));
  }
  const SpecTypography& typography = spec.typography;
  // Empty means not set and is accepted. A value of blanks only is not empty, becomes empty when
  // normalised and is refused.
  if (!typography.font_size.empty() && !safeFontSize(Normalize(typography.font_size))) {
    return Invalid(fmt::format("typography.fontSize {} is unsafe", Quote(typography.font_size)));
  }
  if (!typography.line_height.empty() && !safeLineHeight(Normalize(typography.line_height))) {
    return Invalid(
        fmt::format("typography.lineHeight {} is unsafe", Quote(typography.line_height)));
  }
  return {};
}

// Ties the sidebar fields to the arrangement: a sidebar needs at least one block, and "stack"
// allows neither blocks nor a style. A repeat within the sidebar is found here, a block in both
// sidebar and sections only in ValidateCoverage.
base::Error ValidateLayout(const SpecLayout& layout) {
  const std::string& arrangement = layout.arrangement;
  if (!OneOf(allowedArrangements, arrangement)) {
    return Invalid(fmt::format(
        "layout.arrangement {} is not valid (must be stack, sidebar-left, or sidebar-right)",
        Quote(arrangement)));
  }
  if (arrangement != "stack" && layout.sidebar_blocks.empty()) {
    return Invalid(
        fmt::format("layout.sidebarBlocks is required for arrangement {}", Quote(arrangement)));
  }
  if (arrangement == "stack" && !layout.sidebar_blocks.empty()) {
    return Invalid(
        fmt::format("layout.sidebarBlocks must be absent for arrangement {}", Quote(arrangement)));
  }
  if (arrangement == "stack" && !layout.sidebar_style.empty()) {
    return Invalid(
        fmt::format("layout.sidebarStyle must be absent for arrangement {}", Quote(arrangement)));
  }
  if (base::Error err = validateSpecStyle(layout.sidebar_style, Place(Place::Kind::kSidebar))) {
    return err;
  }
  VocabularySet named;
  for (std::size_t i = 0; i < layout.sidebar_blocks.size(); ++i) {
    const std::string& id = layout.sidebar_blocks[i];
    const BlockDefinition* block = FindBlock(id);
    if (block == nullptr) {
      return Invalid(fmt::format("layout.sidebarBlocks[{}] unknown blockId {}", i, Quote(id)));
    }
    // The line table has a field of its own in the spec, so its block can be placed neither here
    // nor in a section.
    if (id == kLineItemsBlock) {
      return Invalid(fmt::format("layout.sidebarBlocks[{}]: line_items cannot be in sidebar", i));
    }
    if (!named.Insert(IndexOf(block))) {
      return Invalid(fmt::format("layout.sidebarBlocks[{}]: duplicate blockId {}", i, Quote(id)));
    }
  }
  return {};
}

// An empty list is valid and stands for the block's default elements. ValidatePlacement has
// checked the block id before, so the comparison below is with a known block.
base::Error ValidateElements(const SpecBlockPlacement& placement, const Place& place) {
  if (placement.elements.size() > kMaxElementsPerPlacement) {
    return Invalid(fmt::format("too many elements in {} ({} > {})", place.String(),
                               placement.elements.size(), kMaxElementsPerPlacement));
  }
  VocabularySet listed;
  for (std::size_t n = 0; n < placement.elements.size(); ++n) {
    const SpecElement& element = placement.elements[n];
    const std::string& id = element.element_id;
    // Trimming only detects a blank id. The lookup below gets the id as it was written.
    if (base::unicode::TrimSpace(id).empty()) {
      return Invalid(fmt::format("{} element[{}] missing elementId", place.String(), n));
    }
    const NamedElement* entry = FindElement(id);
    if (entry == nullptr) {
      return Invalid(
          fmt::format("{} element[{}] unknown elementId {}", place.String(), n, Quote(id)));
    }
    const std::string_view block_id = entry->definition.block_id;
    // Comes before the general ownership check, which a line element would fail too, because no
    // placement may name line_items. Here the message can point to lineTable.
    if (block_id == kLineItemsBlock) {
      return Invalid(fmt::format("{} element[{}] {} is a line element; use lineTable",
                                 place.String(), n, Quote(id)));
    }
    if (block_id != placement.block_id) {
      return Invalid(fmt::format("element {} belongs to block {}, not {}", Quote(id),
                                 Quote(block_id), Quote(placement.block_id)));
    }
    if (!listed.Insert(IndexOf(entry))) {
      return Invalid(fmt::format("duplicate element {} in {}", Quote(id), place.String()));
    }
    // The copy keeps the section, column and block indexes of the placement, so a style error in
    // the element gives its full path.
    Place element_place = place;
    element_place.kind = Place::Kind::kElement;
    element_place.element_id = id;
    if (base::Error err = validateSpecStyle(element.style, element_place)) return err;
  }
  return {};
}

base::Error ValidatePlacement(const SpecBlockPlacement& placement, const Place& place) {
  // Each step relies on the one before: the id is present, then known, then not the line table.
  // Style and elements come last.
  if (base::unicode::TrimSpace(placement.block_id).empty()) {
    return Invalid(place.String() + " missing blockId");
  }
  if (FindBlock(placement.block_id) == nullptr) {
    return Invalid(fmt::format("{} unknown blockId {}", place.String(), Quote(placement.block_id)));
  }
  if (placement.block_id == kLineItemsBlock) {
    return Invalid(place.String() + ": line_items must be expressed via lineTable, not sections");
  }
  if (!OneOf(allowedRenderModes, placement.render)) {
    return Invalid(fmt::format("{}: render {} is not valid (heading/stack/keyValue/inline)",
                               place.String(), Quote(placement.render)));
  }
  if (base::Error err = validateSpecStyle(placement.style, place)) return err;
  return ValidateElements(placement, place);
}

base::Error ValidateSections(const std::vector<SpecSection>& sections) {
  if (sections.empty()) return Invalid("sections must not be empty");
  if (sections.size() > kMaxSections) {
    return Invalid(fmt::format("too many sections ({} > {})", sections.size(), kMaxSections));
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SpecSection& section = sections[i];
    // An empty title means none was given, so only a title made of blanks is an error.
    if (!section.title.empty()) {
      const std::string_view title = base::unicode::TrimSpace(section.title);
      if (title.empty()) {
        return Invalid(fmt::format("sections[{}].title must not be blank if provided", i));
      }
      // Code points, not bytes: a Chinese title of 60 characters is 180 bytes.
      if (base::unicode::RuneCount(title) > kMaxTitleRunes) {
        return Invalid(fmt::format("sections[{}].title exceeds {} runes", i, kMaxTitleRunes));
      }
    }
    // Tested before the column loop, so a section without columns is an error and not just
    // skipped.
    if (section.columns.empty() || section.columns.size() > kMaxColumnsPerSection) {
      return Invalid(
          fmt::format("sections[{}] must have 1–3 columns, got {}", i, section.columns.size()));
    }
    for (std::size_t j = 0; j < section.columns.size(); ++j) {
      const SpecColumn& column = section.columns[j];
      const Place place(Place::Kind::kColumn, i, j);
      if (column.blocks.empty()) return Invalid(place.String() + " must have at least one block");
      // Column styles are checked like the others, although the renderer writes no rule for them.
      if (base::Error err = validateSpecStyle(column.style, place)) return err;
      for (std::size_t k = 0; k < column.blocks.size(); ++k) {
        if (base::Error err = ValidatePlacement(column.blocks[k], BlockPlace(i, j, k))) return err;
      }
    }
  }
  return {};
}

base::Error ValidateLineTable(const SpecLineTable& table) {
  const std::vector<SpecLineColumn>& columns = table.columns;
  if (columns.empty()) return Invalid("lineTable.columns must not be empty");
  if (columns.size() > kMaxLineColumns) {
    return Invalid(fmt::format("lineTable has too many columns ({})", columns.size()));
  }
  // Needs the empty test above, since columns[0] would not exist otherwise. The message shows
  // whatever id was found first, even an empty or unknown one.
  if (columns[0].element_id != "line.sequence") {
    return Invalid(fmt::format("lineTable first column must be line.sequence, got {}",
                               Quote(columns[0].element_id)));
  }
  VocabularySet listed;
  for (std::size_t n = 0; n < columns.size(); ++n) {
    const std::string& id = columns[n].element_id;
    if (base::unicode::TrimSpace(id).empty()) {
      return Invalid(fmt::format("lineTable.columns[{}] missing elementId", n));
    }
    const NamedElement* entry = FindElement(id);
    if (entry == nullptr) {
      return Invalid(fmt::format("lineTable.columns[{}] unknown elementId {}", n, Quote(id)));
    }
    // The counterpart of the check in ValidateElements: the line table takes only elements of
    // line_items, and placements take none of them.
    if (entry->definition.block_id != kLineItemsBlock) {
      return Invalid(fmt::format("lineTable.columns[{}] {} is not a line element (belongs to {})",
                                 n, Quote(id), Quote(entry->definition.block_id)));
    }
    if (!listed.Insert(IndexOf(entry))) {
      return Invalid(fmt::format("duplicate column {} in lineTable", Quote(id)));
    }
    const Place place(Place::Kind::kLineColumn, 0, 0, 0, id);
    if (base::Error err = validateSpecStyle(columns[n].style, place)) return err;
  }
  if (base::Error err = validateSpecStyle(table.style, Place(Place::Kind::kLineTable))) {
    return err;
  }
  // The position e is the same index that IndexOf gave when the column was added, so no second
  // lookup by id is needed.
  for (std::size_t e = 0; e < std::size(elementDefinitions); ++e) {
    const NamedElement& element = elementDefinitions[e];
    if (element.definition.block_id == kLineItemsBlock && element.definition.required &&
        !listed.Contains(e)) {
      return Invalid(fmt::format("lineTable missing required column {}", Quote(element.id)));
    }
  }
  return {};
}

// Steps 7 to 9: each block once, every required block placed, every required element shown.
// Every id here has passed the checks above, so each lookup finds its entry.
base::Error ValidateCoverage(const PrintSpec& spec) {
  VocabularySet blocks;
  // The results are not looked at, because ValidateLayout has refused repeats within the sidebar.
  // Adding these blocks first makes a later use in a section count as the second one.
  for (const std::string& id : spec.layout.sidebar_blocks) blocks.Insert(IndexOf(FindBlock(id)));
  for (std::size_t i = 0; i < spec.sections.size(); ++i) {
    const SpecSection& section = spec.sections[i];
    for (std::size_t j = 0; j < section.columns.size(); ++j) {
      const SpecColumn& column = section.columns[j];
      for (std::size_t k = 0; k < column.blocks.size(); ++k) {
        const std::string& id = column.blocks[k].block_id;
        if (!blocks.Insert(IndexOf(FindBlock(id)))) {
          return Invalid(fmt::format("{}: block {} used more than once",
                                     BlockPlace(i, j, k).String(), Quote(id)));
        }
      }
    }
  }
  for (std::size_t b = 0; b < std::size(blockDefinitions); ++b) {
    const BlockDefinition& block = blockDefinitions[b];
    // line_items is left out because it can never be in this set. Its required columns are checked
    // in ValidateLineTable.
    if (block.required && block.id != kLineItemsBlock && !blocks.Contains(b)) {
      return Invalid(fmt::format("missing required block {}", Quote(block.id)));
    }
  }

  // `collectSpecElements`.
  VocabularySet shown;
  auto show = [&shown](std::string_view element_id) {
    shown.Insert(IndexOf(FindElement(element_id)));
  };
  auto show_defaults = [&show](std::string_view block_id) {
    for (std::string_view id : defaultElementsForBlock(block_id)) show(id);
  };
  // Sidebar blocks carry no element list, so they show their defaults.
  for (const std::string& id : spec.layout.sidebar_blocks) show_defaults(id);
  for (const SpecSection& section : spec.sections) {
    for (const SpecColumn& column : section.columns) {
      for (const SpecBlockPlacement& placement : column.blocks) {
        // An explicit list replaces the defaults and does not add to them. Placing a block with a
        // list that leaves out one of its required elements therefore fails below, even though the
        // block itself is present.
        if (placement.elements.empty()) show_defaults(placement.block_id);
        for (const SpecElement& element : placement.elements) show(element.element_id);
      }
    }
  }
  for (const SpecLineColumn& column : spec.line_table.columns) show(column.element_id);
  for (std::size_t e = 0; e < std::size(elementDefinitions); ++e) {
    // The first gap in table order is reported, so a spec that lacks several elements gives the
    // same message each time.
    if (elementDefinitions[e].definition.required && !shown.Contains(e)) {
      return Invalid(fmt::format("missing required element {}", Quote(elementDefinitions[e].id)));
    }
  }
  return {};
}

}  // namespace

// Returns an empty error for a valid spec. When several parts are wrong the order below decides
// which is reported: a bad margin hides a bad section.
base::Error ValidateSpec(const PrintSpec& spec) {
  if (base::Error err = ValidateVersionPageTypography(spec)) return err;
  if (base::Error err = ValidateLayout(spec.layout)) return err;
  if (base::Error err = ValidateSections(spec.sections)) return err;
  if (base::Error err = ValidateLineTable(spec.line_table)) return err;
  return ValidateCoverage(spec);
}

}  // namespace printdesign
