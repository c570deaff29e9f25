/*
 * Turns a PrintSpec into the HTML frame of the printed page and the CSS that goes with it.
 * RenderSpec validates first, then renderSpecHTML and renderSpecCSS each walk the spec once. The
 * markup holds titles, labels and empty elements marked with ids, not the values of a quote. Both
 * halves meet in the data attributes and the spec- class names, so a name changed in one must
 * change in the other. The Append and render helpers write to the end of the caller's string,
 * which makes call order the output order.
 */
#include "internal/printdesign/render.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/strings/strings.h"
#include "internal/printdesign/normalize.h"
#include "internal/printdesign/validate.h"
#include "internal/printdesign/vocabulary.h"

namespace printdesign {

namespace {

// Ids go into the markup as they are: validation admits only vocabulary ids, which need no
// escaping. Titles and labels are escaped.

// "spec-field-" and the element id with every "." as "-".
void AppendFieldClass(std::string& out, std::string_view element_id) {
  // "line.unit_price" becomes "spec-field-line-unit_price". A dot left in a class name would have
  // to be escaped in a CSS selector, where it starts another class; underscores can stay.
  out += "spec-field-";
  for (char c : element_id) out.push_back(c == '.' ? '-' : c);
}

void AppendImage(std::string& out, std::string_view element_id, std::string_view alt) {
  out += "<img class=\"";
  AppendFieldClass(out, element_id);
  out += "\" data-element-id=\"";
  out += element_id;
  out += "\" alt=\"";
  base::strings::AppendHtmlEscaped(out, alt);
  out += "\"></img>";
}

// `renderSpecElement`: one field of a stack or keyValue placement.
void renderSpecElement(std::string& out, std::string_view element_id) {
  // An element with an alt text is an image and gets no label or paragraph.
  if (const std::optional<std::string_view> alt = ImageAltText(element_id)) {
    AppendImage(out, element_id, *alt);
    return;
  }
  out += "<p class=\"";
  AppendFieldClass(out, element_id);
  const std::string_view label = ElementLabel(element_id);
  // Without a label the paragraph itself carries the element id. With one, the id moves to a
  // second span, so the label stays outside the element that the id marks.
  if (label.empty()) {
    out += "\" data-element-id=\"";
    out += element_id;
    out += "\"></p>";
    return;
  }
  out += "\"><span>";
  base::strings::AppendHtmlEscaped(out, label);
  out += "</span><span data-element-id=\"";
  out += element_id;
  out += "\"></span></p>";
}

// Unlike renderSpecElement, this leaves out the label even where the element has one.
void AppendHeadingElement(std::string& out, std::string_view element_id) {
  if (const std::optional<std::string_view> alt = ImageAltText(element_id)) {
    AppendImage(out, element_id, *alt);
    return;
  }
  out += "<p class=\"";
  AppendFieldClass(out, element_id);
  out += "\"><span data-element-id=\"";
  out += element_id;
  out += "\"></span></p>";
}

// An image never gets a separator before it; the element after one does.
void AppendInlineElements(std::string& out, std::span<const std::string_view> elements) {
  out += "<p class=\"spec-block-inline\">";
  for (std::size_t n = 0; n < elements.size(); ++n) {
    if (const std::optional<std::string_view> alt = ImageAltText(elements[n])) {
      AppendImage(out, elements[n], *alt);
      continue;
    }
    // n is the position in the list, not the number of texts so far: text, text, image, text gives
    // two separators, before the second and the last text, and a text right after a leading image
    // gets one too.
    if (n > 0) out += "<span class=\"spec-sep\"></span>";
    out += "<span class=\"";
    AppendFieldClass(out, elements[n]);
    out += "\" data-element-id=\"";
    out += elements[n];
    out += "\"></span>";
  }
  out += "</p>";
}

// `renderBlockHTML`.
void renderBlockHTML(std::string& out, std::string_view block_id, std::string_view render,
                     std::span<const std::string_view> elements) {
  out += "<section data-block-id=\"";
  out += block_id;
  out += "\">";
  if (render == "inline") {
    AppendInlineElements(out, elements);
  } else if (render == "heading") {
    for (std::string_view id : elements) AppendHeadingElement(out, id);
  } else {
    // Stack and keyValue both end up here and give the same markup.
    for (std::string_view id : elements) renderSpecElement(out, id);
  }
  out += "</section>";
}

void AppendPlacement(std::string& out, const SpecBlockPlacement& placement) {
  if (placement.elements.empty()) {
    renderBlockHTML(out, placement.block_id, placement.render,
                    defaultElementsForBlock(placement.block_id));
    return;
  }
  // Views into the placement's own strings, which outlive the call; no id is copied.
  std::vector<std::string_view> ids;
  ids.reserve(placement.elements.size());
  for (const SpecElement& element : placement.elements) ids.push_back(element.element_id);
  renderBlockHTML(out, placement.block_id, placement.render, ids);
}

void AppendSections(std::string& out, const std::vector<SpecSection>& sections) {
  for (const SpecSection& section : sections) {
    if (!section.title.empty()) {
      out += "<h3 class=\"spec-section-title\">";
      base::strings::AppendHtmlEscaped(out, section.title);
      out += "</h3>";
    }
    // A single column is written without the row and column wrappers, its blocks directly in the
    // flow. Two columns give one spec-row holding two spec-col boxes, which the fixed CSS makes
    // equally wide.
    if (section.columns.size() == 1) {
      for (const SpecBlockPlacement& placement : section.columns[0].blocks) {
        AppendPlacement(out, placement);
      }
      continue;
    }
    out += "<div class=\"spec-row\">";
    for (const SpecColumn& column : section.columns) {
      out += "<div class=\"spec-col\">";
      for (const SpecBlockPlacement& placement : column.blocks) AppendPlacement(out, placement);
      out += "</div>";
    }
    out += "</div>";
  }
}

// `renderSpecLineTable`.
void renderSpecLineTable(std::string& out, const SpecLineTable& table) {
  // Writes the header row and an empty body. The table is marked with data-repeat-id instead of
  // holding rows, and its header cells follow the order of the spec's columns.
  out +=
      "<section data-block-id=\"line_items\"><table class=\"spec-lines\" "
      "data-repeat-id=\"quote.lines\"><thead><tr>";
  for (const SpecLineColumn& column : table.columns) {
    out += "<th data-element-id=\"";
    out += column.element_id;
    out += "\">";
    base::strings::AppendHtmlEscaped(out, LineColumnLabel(column.element_id));
    out += "</th>";
  }
  out += "</tr></thead><tbody></tbody></table></section>";
}

void AppendMainFlow(std::string& out, const PrintSpec& spec) {
  AppendSections(out, spec.sections);
  renderSpecLineTable(out, spec.line_table);
}

// `renderSidebarAside`: sidebar blocks always show their default elements in stack mode.
void renderSidebarAside(std::string& out, const SpecLayout& layout) {
  out += "<aside class=\"spec-sidebar\">";
  for (const std::string& block_id : layout.sidebar_blocks) {
    renderBlockHTML(out, block_id, "stack", defaultElementsForBlock(block_id));
  }
  out += "</aside>";
}

void renderSidebarMain(std::string& out, const PrintSpec& spec) {
  out += "<div class=\"spec-main\">";
  AppendMainFlow(out, spec);
  out += "</div>";
}

std::string renderSpecHTML(const PrintSpec& spec) {
  std::string out;
  out.reserve(4096);
  out += "<div data-print-root=\"varnestra\">";
  const std::string& arrangement = spec.layout.arrangement;
  // The root is a flex row in the sidebar arrangements, so the order in the markup decides the
  // side: aside first puts it on the left, aside last on the right.
  if (arrangement == "sidebar-left") {
    renderSidebarAside(out, spec.layout);
    renderSidebarMain(out, spec);
  } else if (arrangement == "sidebar-right") {
    renderSidebarMain(out, spec);
    renderSidebarAside(out, spec.layout);
  } else {
    AppendMainFlow(out, spec);
  }
  out += "</div>";
  return out;
}

// `specStyleDecls`: "property: value" pairs, normalised, in byte order, joined by "; ". Sorting
// the finished texts (not the keys as written) keeps the output the same however the client
// spelled or ordered the properties.
std::string specStyleDecls(const SpecStyle& style) {
  // {"Width": "36%", "text-align": " RIGHT "} gives "text-align: right; width: 36%". There is no
  // separator at the end; the callers add the closing "; }" themselves.
  std::vector<std::string> decls;
  decls.reserve(style.size());
  for (const auto& [property, value] : style) {
    decls.push_back(Normalize(property) + ": " + Normalize(value));
  }
  std::sort(decls.begin(), decls.end());
  std::string out;
  for (const std::string& decl : decls) {
    if (!out.empty()) out += "; ";
    out += decl;
  }
  return out;
}

// `selector { declarations; }` and a line feed, when the style has any entry.
void AppendStyleRule(std::string& out, std::string_view selector, const SpecStyle& style) {
  // Without this an empty style would leave a rule holding nothing but a stray semicolon.
  if (style.empty()) return;
  out += selector;
  out += " { ";
  out += specStyleDecls(style);
  out += "; }\n";
}

// For data-block-id, totals and a right-aligned style this writes [data-block-id="totals"] {
// text-align: right; }. The selector is not tied to a section or block, so an element's style
// applies wherever its id occurs on the page.
void AppendAttributeRule(std::string& out, std::string_view attribute, std::string_view id,
                         const SpecStyle& style) {
  if (style.empty()) return;
  // '[' as a char: g++ 12 at -O2 takes "[" + a temporary string for overlapping copies (a false
  // -Wrestrict).
  AppendStyleRule(out, '[' + std::string(attribute) + "=\"" + std::string(id) + "\"]", style);
}

// The header rule, a class plus an element name, outranks the single attribute selector of a
// column style. A column with text-align right therefore still has a centred heading, while its
// width does take effect.
constexpr std::string_view kFixedRules =
    ".spec-lines { width: 100%; border-collapse: collapse; }\n"
    ".spec-lines th, .spec-lines td { padding: 1mm; vertical-align: top; }\n"
    ".spec-lines th { font-weight: bold; text-align: center; }\n"
    ".spec-kv-label { width: 35%; }\n"
    ".spec-sep { padding-right: 4mm; }\n"
    ".spec-row { display: flex; flex-direction: row; gap: 4mm; }\n"
    ".spec-col { flex: 1; }\n";

// Begins with "; " because it continues a declaration list that renderSpecCSS has left open: "9pt"
// and "1.5" give "; font-size: 9pt; line-height: 1.5". An empty field adds nothing, so the root
// rule then does not set that property.
std::string RootExtra(const SpecTypography& typography) {
  std::string extra;
  if (!typography.font_size.empty()) extra += "; font-size: " + Normalize(typography.font_size);
  if (!typography.line_height.empty()) {
    extra += "; line-height: " + Normalize(typography.line_height);
  }
  return extra;
}

// `renderSidebarCSS`.
void renderSidebarCSS(std::string& out, const SpecStyle& sidebar_style) {
  // The sidebar keeps a fixed 32% of the width, and the main part grows into the rest. The empty
  // style has its own branch so that no lone semicolon is written.
  if (sidebar_style.empty()) {
    out += ".spec-sidebar { flex: 0 0 32%; }\n";
  } else {
    out += ".spec-sidebar { flex: 0 0 32%; " + specStyleDecls(sidebar_style) + "; }\n";
  }
  out += ".spec-main { flex: 1; }\n";
}

// `renderBlockStyles`; column styles give no rule.
void renderBlockStyles(std::string& out, const std::vector<SpecSection>& sections) {
  for (const SpecSection& section : sections) {
    for (const SpecColumn& column : section.columns) {
      for (const SpecBlockPlacement& placement : column.blocks) {
        // The block's rule comes before those of its elements. A placement showing default
        // elements has an empty list here and so gives no element rules.
        AppendAttributeRule(out, "data-block-id", placement.block_id, placement.style);
        for (const SpecElement& element : placement.elements) {
          AppendAttributeRule(out, "data-element-id", element.element_id, element.style);
        }
      }
    }
  }
}

// `renderLineTableStyles`.
void renderLineTableStyles(std::string& out, const SpecLineTable& table) {
  AppendStyleRule(out, ".spec-lines", table.style);
  for (const SpecLineColumn& column : table.columns) {
    AppendAttributeRule(out, "data-element-id", column.element_id, column.style);
  }
}

std::string renderSpecCSS(const PrintSpec& spec) {
  std::string out;
  out.reserve(2048);
  out += "@page { size: A4 portrait; margin: " + Normalize(spec.page.margin_mm) + "; }\n";
  // Everything but "stack" counts as a sidebar here, whereas renderSpecHTML asks for the two
  // sidebar names, so a new arrangement has to be handled in both.
  const bool sidebar = spec.layout.arrangement != "stack";
  out += sidebar ? "[data-print-root=\"varnestra\"] { font-family: sans-serif; display: flex; "
                   "flex-direction: row; align-items: stretch"
                 : "[data-print-root=\"varnestra\"] { font-family: sans-serif";
  out += RootExtra(spec.typography);
  out += "; }\n";
  // Must come before the spec's own rules: the table style also uses the .spec-lines selector, and
  // between equal selectors CSS lets the later one win.
  out += kFixedRules;
  if (sidebar) renderSidebarCSS(out, spec.layout.sidebar_style);
  renderBlockStyles(out, spec.sections);
  renderLineTableStyles(out, spec.line_table);
  return out;
}

}  // namespace

base::Result<RenderedSpec> RenderSpec(const PrintSpec& spec) {
  // The helpers write ids unescaped and take style values as they find them, apart from trimming
  // and lower-casing, so they rely on this check having passed. On failure the caller gets the
  // validation error and no partial output.
  if (base::Error err = ValidateSpec(spec)) return base::Fail(std::move(err));
  return RenderedSpec{std::string(kWebPrintSchemaVersion), renderSpecHTML(spec),
                      renderSpecCSS(spec)};
}

}  // namespace printdesign
