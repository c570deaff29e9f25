/*
 * Builds one workbook that uses the writer's setters together and has LibreOffice convert it,
 * which checks the package against a program other than the project's own reader. Each of the
 * three sheets gets the same content, under names that need care in XML and in quoted references.
 * The test needs soffice on PATH and fails without it.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/decimal/decimal.h"
#include "internal/workbooks/fixed_value_writer.h"
#include "internal/workbooks/workbooks_testing.h"

namespace workbooks {
namespace {

// Every operation of the writer in one workbook, which LibreOffice must open as it is.
TEST(FixedValueWriterLibreOfficeTest, AWorkbookOfEveryOperationConverts) {
  auto w = FixedValueWriter::New("預算書");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_FALSE(w->AddSheet("O'Neil"));
  ASSERT_FALSE(w->AddSheet("R&D \"x\""));
  for (const char* sheet : {"預算書", "O'Neil", "R&D \"x\""}) {
    SCOPED_TRACE(sheet);
    ASSERT_FALSE(w->SetText(sheet, "A1", "工程名稱 <&> \"quoted\" _x0041_"));
    ASSERT_FALSE(w->SetText(sheet, "A2", std::string("tab\tline\ncr\rctl\x01", 17)));
    for (int row = 3; row <= 60; ++row) {
      const std::string r = std::to_string(row);
      ASSERT_FALSE(w->SetInteger(sheet, "A" + r, row));
      // Sixteen digits, so mostly text, like column D. Where the sum ends in 0, as in row 4 with
      // 1234567890123460, 15 significant digits remain and the cell is numeric.
      ASSERT_FALSE(w->SetInteger(sheet, "B" + r, 1234567890123456 + row));
      ASSERT_FALSE(w->SetDecimal(sheet, "C" + r, base::decimal::Decimal(6884420596 + row, -2)));
      ASSERT_FALSE(
          w->SetDecimal(sheet, "D" + r, base::decimal::Decimal(1234567890123456 + row, -16)));
      ASSERT_FALSE(w->SetText(sheet, "E" + r, "item " + r));
    }
    ASSERT_FALSE(w->Merge(sheet, "A1", "E1"));
    ASSERT_FALSE(w->SetColumnWidth(sheet, "A", "B", 10));
    ASSERT_FALSE(w->SetColumnWidth(sheet, "C", "E", 18.25));
    ASSERT_FALSE(w->SetDimension(sheet, "A1:E60"));
    ASSERT_FALSE(w->SetWrappedRange(sheet, "A1", "E60"));
    ASSERT_FALSE(w->SetPrintTitleRows(sheet, 1, 2));
    // Only O'Neil starts with an O, so one sheet is landscape and the others portrait.
    ASSERT_FALSE(w->SetA4PrintOptions(sheet, {.Landscape = sheet[0] == 'O'}));
  }
  auto bytes = w->Bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  base::Error err = testing::ConvertsWithLibreOffice(*bytes, "xlsx");
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace workbooks
