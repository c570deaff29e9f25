// FixedValueWriter is the one way the server writes XLSX workbooks: one workbook held in memory,
// every cell a fixed value (never a formula), and every number written so that the spreadsheet
// keeps all of its digits: up to 15 significant digits a numeric cell, from 16 on a text cell
// with the same digits. Around that, the few layout operations our exports need.
//
// Spreadsheet programs fit a row to its wrapped text only when they lay the row out themselves,
// and LibreOffice does not when it opens a file: a row of the default height shows the first line
// of a long name and cuts the rest. So every row whose wrapped text needs more than one line is
// written with the height of its lines (WrappedTextHeight).
//
// Every operation names its sheet and cells (A1 notation); the writer keeps no cursor. A bad
// reference, an unknown sheet or a name the format refuses is an error and changes nothing.
// A writer belongs to one thread from creation to destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/decimal/decimal.h"
#include "base/errors/errors.h"

namespace workbooks {

struct A4PrintOptions {
  bool Landscape = false;
  std::int64_t FitToWidth = 1;   // pages across
  std::int64_t FitToHeight = 0;  // pages down; 0 leaves it open
};

// The significant digits of a plain number text ("-0.0120" → 3; "1200" → 2; "0" → 1).
int significantDigitCount(std::string_view text);

// The height in points of a row that shows text wrapped in a column of column_width character
// units (SetColumnWidth's unit) in the workbook's font, Calibri 11: one default row height
// (15 points) for each line. The text is measured in Calibri's widths, a CJK character as about
// two digits, and broken at line feeds, at spaces and beside CJK characters, inside a word only
// when the word is wider than the column; the estimate errs towards a line too many rather than
// one too few. At most Excel's tallest row, 409 points.
double WrappedTextHeight(std::string_view text, double column_width);

class FixedValueWriter {
 public:
  ~FixedValueWriter();
  FixedValueWriter(FixedValueWriter&&) noexcept;
  FixedValueWriter& operator=(FixedValueWriter&&) noexcept;

  // A workbook with exactly one sheet of that name. "initial sheet name is required" for "";
  // a name the format refuses (over 31 characters, one of : \ / ? * [ ], an apostrophe at either
  // end, blank) is refused as well.
  static base::Result<FixedValueWriter> New(std::string_view initial_sheet);

  // Appends a sheet; a sheet of that name (letter case ignored) already there is no error and
  // adds nothing.
  base::Error AddSheet(std::string_view sheet);

  base::Error SetText(std::string_view sheet, std::string_view cell, std::string_view text);
  base::Error SetInteger(std::string_view sheet, std::string_view cell, std::int64_t value);
  // The value's plain text (no exponent, no trailing fractional zeros) is what the file holds.
  base::Error SetDecimal(std::string_view sheet, std::string_view cell,
                         const base::decimal::Decimal& value);

  // Columns given by their letters ("C", "G").
  base::Error SetColumnWidth(std::string_view sheet, std::string_view first_column,
                             std::string_view last_column, double width);
  base::Error Merge(std::string_view sheet, std::string_view first_cell,
                    std::string_view last_cell);
  // "A1:I7".
  base::Error SetDimension(std::string_view sheet, std::string_view range);
  // Top-aligned wrapped text over the rectangle, in place of whatever style its cells had. Its
  // text cells set the heights of their rows (WrappedTextHeight; the cell of a merge one row high
  // by the merge's width, a merge over several rows not at all).
  base::Error SetWrappedRange(std::string_view sheet, std::string_view first_cell,
                              std::string_view last_cell);
  // "invalid print title rows" unless 1 <= first <= last; a second call for one sheet is refused.
  base::Error SetPrintTitleRows(std::string_view sheet, std::int64_t first, std::int64_t last);
  base::Error SetA4PrintOptions(std::string_view sheet, A4PrintOptions options);

  // The complete .xlsx file as the workbook stands; may be called more than once.
  base::Result<std::string> Bytes();

 private:
  struct Book;
  explicit FixedValueWriter(std::unique_ptr<Book> book);
  std::unique_ptr<Book> book_;
};

inline const base::Error ErrInitialSheetNameRequired =
    base::Sentinel("initial sheet name is required");
inline const base::Error ErrInvalidPrintTitleRows = base::Sentinel("invalid print title rows");

}  // namespace workbooks
