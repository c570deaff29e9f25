// Test support: preview rows written by hand, in the columns the detail sheet puts them in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "internal/publicworks/workbook/preview.h"

namespace publicworks::workbook::testing {

// A detail row: item number, description, unit, quantity and unit price in columns A to E, an
// empty code remark in G.
inline DetailRowPreview DetailRow(std::int64_t row, std::string item, std::string name,
                                  std::string unit = "", std::string quantity = "",
                                  std::string price = "") {
  DetailRowPreview d;
  d.source_row = row;
  d.item_number = {"A", std::move(item)};
  d.description = {"B", std::move(name)};
  d.unit = {"C", std::move(unit)};
  d.quantity = {"D", std::move(quantity)};
  d.unit_price = {"E", std::move(price)};
  d.code_remark = {"G", ""};
  return d;
}

}  // namespace publicworks::workbook::testing
