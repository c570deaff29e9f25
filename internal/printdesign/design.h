// The print spec v2 document: how a saved quote is laid out on paper (page margins, base
// typography, an optional sidebar, up to eight sections of one to three columns placing named
// blocks, and the table of quote lines). It holds no markup and no quote data, only names from the
// fixed vocabulary of vocabulary.h; ValidateSpec (validate.h) decides whether a document may be
// used and RenderSpec (render.h) turns it into the HTML skeleton and CSS the web application
// prints with.
//
// Documents are plain values, safe to read from any number of threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"

namespace printdesign {

// The one document version this server reads.
inline constexpr std::string_view kPrintSpecVersion = "varnestra-print-spec-v2";

// Every validation error wraps this; callers test for it to tell a bad spec from other failures.
inline const base::Error ErrInvalidSpec = base::Sentinel("invalid print spec");

// CSS property name to value, both as the client wrote them (validation and rendering trim and
// lower-case them). Ordered by property, which is the order a written document lists them in.
using SpecStyle = std::map<std::string, std::string, std::less<>>;

struct SpecPage {
  std::string margin_mm;  // "marginMm": one to four millimetre values, CSS margin order

  friend bool operator==(const SpecPage&, const SpecPage&) = default;
};

struct SpecTypography {
  std::string font_size;    // "fontSize", may be empty
  std::string line_height;  // "lineHeight", may be empty

  friend bool operator==(const SpecTypography&, const SpecTypography&) = default;
};

struct SpecLayout {
  std::string arrangement;                  // "stack", "sidebar-left" or "sidebar-right"
  std::vector<std::string> sidebar_blocks;  // "sidebarBlocks", block ids in order
  SpecStyle sidebar_style;                  // "sidebarStyle"

  friend bool operator==(const SpecLayout&, const SpecLayout&) = default;
};

struct SpecElement {
  std::string element_id;  // "elementId"
  SpecStyle style;

  friend bool operator==(const SpecElement&, const SpecElement&) = default;
};

struct SpecBlockPlacement {
  std::string block_id;               // "blockId"
  std::string render;                 // a render mode
  std::vector<SpecElement> elements;  // empty: the block's default elements
  SpecStyle style;

  friend bool operator==(const SpecBlockPlacement&, const SpecBlockPlacement&) = default;
};

struct SpecColumn {
  std::vector<SpecBlockPlacement> blocks;  // top to bottom
  SpecStyle style;                         // validated, never rendered

  friend bool operator==(const SpecColumn&, const SpecColumn&) = default;
};

struct SpecSection {
  std::string title;                // printed above the section when not empty
  std::vector<SpecColumn> columns;  // left to right

  friend bool operator==(const SpecSection&, const SpecSection&) = default;
};

struct SpecLineColumn {
  std::string element_id;  // "elementId", a line element
  SpecStyle style;

  friend bool operator==(const SpecLineColumn&, const SpecLineColumn&) = default;
};

struct SpecLineTable {
  std::vector<SpecLineColumn> columns;  // left to right
  SpecStyle style;

  friend bool operator==(const SpecLineTable&, const SpecLineTable&) = default;
};

struct PrintSpec {
  std::string spec_version;  // "specVersion"
  SpecPage page;
  SpecTypography typography;
  SpecLayout layout;
  std::vector<SpecSection> sections;  // in print order
  SpecLineTable line_table;           // "lineTable"

  friend bool operator==(const PrintSpec&, const PrintSpec&) = default;
};

// Reads a document strictly: a member that the document does not define, at any depth, or a value
// of the wrong type (a number as a style value, say) is an error naming its JSON pointer below
// path. Absent or null members read as empty. The keys of a style object are not checked here:
// ValidateSpec does that.
base::Error FromJson(const base::json::Value& v, const std::string& path, PrintSpec& out);

// The document with its members in declaration order, optional members left out when empty and
// style entries in ascending byte order of the property.
base::json::Value ToJson(const PrintSpec& spec);

}  // namespace printdesign
