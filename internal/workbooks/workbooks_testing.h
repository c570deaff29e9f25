// Test support: whether LibreOffice opens a workbook the export wrote, by converting it to PDF
// headless, so that a file a spreadsheet program would refuse or want to repair fails a test;
// and what the PDF shows, so that a test can see text the page cuts off.
// soffice is heavy: tests that call this carry the ctest property RUN_SERIAL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace workbooks::testing {

// Converts bytes (a file of that extension, "xlsx") to PDF with `soffice --headless` in a private
// temporary folder and profile, which it removes afterwards. Fails with soffice's output when it
// cannot be found, fails, runs past two minutes or writes no PDF.
base::Error ConvertsWithLibreOffice(std::string_view bytes, std::string_view extension);

// One word of a PDF page as pdftotext -bbox gives it: its page (from 1), its box in points from
// the page's top left corner, and its text.
struct PdfWord {
  int page = 0;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::string text;
};

// Converts as ConvertsWithLibreOffice does and gives the words of the PDF in pdftotext's reading
// order. Fails also when pdftotext (Debian's poppler-utils) cannot be found or fails.
base::Result<std::vector<PdfWord>> PdfWordsWithLibreOffice(std::string_view bytes,
                                                           std::string_view extension);

// An item name of sixty characters, Latin and CJK, as long as names in published budgets run:
// several lines in any name column of the exported workbooks.
inline constexpr std::string_view kLongItemName =
    "110V 插座迴路 (含配管配線及接地) 依圖施作，含開關箱、插座蓋板、PVC 線槽、五金另料、搬運、"
    "清理及測試調整費用";

// text with its spaces left out, as CellText gives it.
std::string WithoutSpaces(std::string_view text);

// What a cell of a printed table shows: the words of the first page that holds all four labels,
// from the top of row_label down to the top of next_row_label (texts in the first column of the
// cell's row and of the row below) and from the left of column_label to the left of
// next_column_label (the headers of the cell's column and of the next), in reading order and
// with their spaces left out. A line that the row cuts off or that runs into the next row is not
// part of it. Fails when no page holds the labels.
base::Result<std::string> CellText(const std::vector<PdfWord>& words, std::string_view row_label,
                                   std::string_view next_row_label, std::string_view column_label,
                                   std::string_view next_column_label);

}  // namespace workbooks::testing
