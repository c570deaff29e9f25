// RenderSpec: a valid print spec as the pair the web application prints with, an HTML skeleton
// with one empty slot per shown element and a CSS text for the page, the base typography, the
// layout and every style the layout document sets. The skeleton's hooks are the contract with the
// web application, which fills the slots with one quote's data, repeats the line table's body row
// per quote line and prints in the browser:
//   data-print-root="varnestra"   the outer div
//   data-block-id                 each section (line_items for the line table)
//   data-element-id               each slot
//   data-repeat-id="quote.lines"  the line table, whose body is empty
// and the classes spec-section-title, spec-row, spec-col, spec-sidebar, spec-main,
// spec-block-inline, spec-sep, spec-lines and spec-field-<element id with "." as "-">.
//
// Pure and deterministic (equal documents give equal bytes); safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "internal/printdesign/design.h"

namespace printdesign {

// Stored and served beside every rendered skeleton.
inline constexpr std::string_view kWebPrintSchemaVersion = "varnestra-web-print-v1";

struct RenderedSpec {
  std::string schema_version;  // kWebPrintSchemaVersion
  std::string html;            // no line breaks of its own
  std::string css;             // one rule per line, each ending in "\n"
};

// The rendering of spec, or ValidateSpec's error unchanged (nothing partial).
base::Result<RenderedSpec> RenderSpec(const PrintSpec& spec);

}  // namespace printdesign
