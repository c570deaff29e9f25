// Documents shared by the package's tests.
#pragma once

#include "internal/printdesign/design.h"

namespace printdesign {

// The smallest valid document: stack arrangement, no typography, three one-column sections
// (document_identity as a heading; seller_identity above customer_project; totals), no explicit
// elements, and the six required line columns.
inline PrintSpec MinimalSpec() {
  PrintSpec spec;
  spec.spec_version = std::string(kPrintSpecVersion);
  spec.page.margin_mm = "12mm";
  spec.layout.arrangement = "stack";
  spec.sections = {
      {"", {{{{"document_identity", "heading", {}, {}}}, {}}}},
      {"", {{{{"seller_identity", "stack", {}, {}}, {"customer_project", "stack", {}, {}}}, {}}}},
      {"", {{{{"totals", "stack", {}, {}}}, {}}}},
  };
  for (const char* id : {"line.sequence", "line.name", "line.quantity", "line.unit",
                         "line.unit_price", "line.total"}) {
    spec.line_table.columns.push_back({id, {}});
  }
  return spec;
}

}  // namespace printdesign
