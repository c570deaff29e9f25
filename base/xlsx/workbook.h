// Reading XLSX workbooks for their raw cell values: the stored text of each cell (numbers as
// stored, without number formats; shared and inline strings as their text) and whether it holds
// a formula. The budget import reads uploads with it, the export reads its own files back, and
// the demonstration data is proven with it.
//
// Sheets are streamed, never held whole, and rows come sparse: only the cells that hold a value
// or a formula, so that a sheet of one cell far to the right on every row costs what its cells
// cost, not rows × columns. Shared strings are read once, when the workbook is opened.
//
// A Workbook belongs to one thread at a time; the bytes it was opened over must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/zip/zip.h"

namespace base::xlsx {

// The sheet grid of the file format.
inline constexpr int kMaxColumns = 16384;  // XFD
inline constexpr int kMaxRows = 1048576;

// "A" for 1, "IV" for 256; empty outside 1..kMaxColumns.
std::string ColumnName(int column);
// "C12"; empty when either number is outside the grid.
std::string CellName(int column, int row);

struct CellPosition {
  int column = 0;
  int row = 0;
};
// The column and row of an A1 name such as "C12" (upper-case letters, no "$").
base::Result<CellPosition> ParseCellName(std::string_view name);

struct SheetInfo {
  std::string name;
  bool visible = true;  // neither "hidden" nor "veryHidden"
  std::string part;     // the worksheet's part name, empty when the workbook names none
};

struct Cell {
  int column = 0;     // 1 for column A
  std::string value;  // raw text, possibly empty when the cell holds a formula
  bool formula = false;
};

struct Row {
  int number = 0;           // 1-based
  std::vector<Cell> cells;  // left to right, each with a non-empty value or a formula
};

class Workbook {
 public:
  // Opens the package, lists the sheets of xl/workbook.xml and reads the shared strings.
  static base::Result<Workbook> Open(std::string_view bytes, base::zip::Limits limits = {});
  ~Workbook();
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;

  // In workbook order.
  const std::vector<SheetInfo>& Sheets() const noexcept;

  // Calls visit for each row of sheet index (of Sheets()) that has a cell with a value or a
  // formula, top to bottom; an error of visit stops the walk and is returned. Rows or cells out
  // of order, positions outside the grid, and shared-string indexes that are not a whole number
  // from 0 to below the table's size are errors of the sheet.
  base::Error ReadRows(std::size_t index, const std::function<base::Error(Row&)>& visit) const;

 private:
  struct State;
  explicit Workbook(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace base::xlsx
